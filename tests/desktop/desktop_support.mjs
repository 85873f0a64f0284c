// Helpers of the desktop checks: temporary homes, child programs under a virtual screen, the
// program's folders, polling, WebKitWebDriver sessions, PNG inspection.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

export const BIN = process.env.QUORIX_BIN;
export const AUTOMATION_BIN = process.env.QUORIX_AUTOMATION_BIN;
export const SOURCE_DIR = process.env.QUORIX_SOURCE_DIR ?? path.resolve(import.meta.dirname, '../..');
export const ARTIFACTS = process.env.QUORIX_ARTIFACTS ?? path.join(os.tmpdir(), 'quorix-desktop-artifacts');
export const ARCH = process.env.QUORIX_ARCH ?? os.machine();
export const IDENTIFIER = 'com.lanchuanfang.quorix';

const require = createRequire(path.join(SOURCE_DIR, 'package.json'));
export const { PNG } = require('pngjs');

// The test entry, when it is built and the programs a window test needs (WebKitWebDriver, Xvfb
// and `tools`) are installed; null otherwise, and the window tests are skipped.
export function automationBinary(tools = []) {
  if (!AUTOMATION_BIN || !fs.existsSync(AUTOMATION_BIN)) return null;
  const have = (t) => spawnSync('sh', ['-c', `command -v ${t}`]).status === 0;
  return ['WebKitWebDriver', 'Xvfb', ...tools].every(have) ? AUTOMATION_BIN : null;
}

export function tempHome(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// The program's folders for a home with no XDG variables set.
export function appDirs(home) {
  const data = path.join(home, '.local', 'share', IDENTIFIER);
  return {
    data,
    logs: path.join(data, 'logs'),
    logFile: path.join(data, 'logs', '澜川坊AI短剧.log'),
    workspace: path.join(data, 'workspace'),
    mediaCache: path.join(data, 'media-cache'),
    webviewData: path.join(data, 'EBWebView'),
    documents: path.join(home, 'Documents'),
    videos: path.join(home, 'Videos'),
  };
}

// The environment of a child that runs with `home` as its home folder (and the API base of its
// run only when `extra` names one).
export function homeEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, LANG: 'C.UTF-8' };
  for (const k of Object.keys(env)) if (k.startsWith('XDG_')) delete env[k];
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.QUORIX_API_BASE;
  return { ...env, ...extra };
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Polls `probe` until it returns a truthy value or `limitMs` passes (then throws `what`).
export async function waitFor(what, probe, limitMs = 60000, everyMs = 200) {
  const end = Date.now() + limitMs;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last}`);
    await sleep(everyMs);
  }
}

// Polls `count` until it reaches `target`; gives up only when the count has not moved for
// `stallMs` (each step of a slow machine takes longer, a hang makes none).
export async function waitForCount(what, count, target, stallMs = 60000, everyMs = 250) {
  let last = -1;
  let since = Date.now();
  for (;;) {
    const n = await count();
    if (n >= target) return n;
    if (n !== last) {
      last = n;
      since = Date.now();
    } else if (Date.now() - since > stallMs) {
      throw new Error(`timed out waiting for ${what}: ${n} of ${target}, none more in ${stallMs / 1000} s`);
    }
    await sleep(everyMs);
  }
}

// Starts a program (argument vector, no shell); collects its output, and with `fd3` also what it
// writes to a pipe on its descriptor 3.
export function start(argv, env, { fd3 = false } = {}) {
  const stdio = ['ignore', 'pipe', 'pipe', ...(fd3 ? ['pipe'] : [])];
  const child = spawn(argv[0], argv.slice(1), { env, stdio, detached: true });
  const out = { stdout: '', stderr: '', fd3: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  if (fd3) child.stdio[3].on('data', (d) => (out.fd3 += d));
  const exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  return {
    child,
    out,
    exited,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // already gone
      }
      const t = setTimeout(() => {
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // already gone
        }
      }, 5000);
      const r = await exited;
      clearTimeout(t);
      return r;
    },
  };
}

// A private Xvfb screen of the given size; resolves once it accepts clients. Xvfb takes the
// first free display itself and names it on descriptor 3, so screens started side by side by
// several test files never race for one number.
export async function startXvfb(width, height) {
  const x = start(
    ['Xvfb', '-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    process.env,
    { fd3: true },
  );
  const exited = () => x.child.exitCode !== null || x.child.signalCode !== null;
  let n;
  try {
    n = await waitFor(
      'Xvfb to name its display',
      () => {
        if (exited()) throw new Error(`Xvfb ended: ${x.out.stderr.trim()}`);
        return /^(\d+)\n/.exec(x.out.fd3)?.[1];
      },
      20000,
      100,
    );
  } catch (e) {
    await x.stop();
    throw e;
  }
  const display = `:${n}`;
  return { display, stop: () => x.stop() };
}

// A free TCP port on the loopback interface.
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// The threads' stacks of every process in the process group `pgid` (the driver, the program and
// its web processes), taken with gdb when it is installed, each written to `<dir>/<name>-<pid>.txt`.
// Answers the first frames of each process's main thread, for a hang's error text: a page that
// stopped answering shows there whether the program or the web process is stuck, and where.
export function dumpStacks(pgid, dir) {
  if (spawnSync('sh', ['-c', 'command -v gdb']).status !== 0) return 'no stacks: gdb is not installed';
  const ps = spawnSync('ps', ['-o', 'pid=,comm=', '-g', String(pgid)], { encoding: 'utf8' });
  const lines = [];
  fs.mkdirSync(dir, { recursive: true });
  for (const row of (ps.stdout ?? '').trim().split('\n')) {
    const m = /^\s*(\d+)\s+(\S+)/.exec(row);
    if (!m || m[2] === 'ps') continue;
    const [, pid, name] = m;
    const r = spawnSync(
      'gdb',
      ['-p', pid, '-batch', '-nx', '-ex', 'set pagination off', '-ex', 'thread apply all bt 25'],
      { encoding: 'utf8', timeout: 60000 },
    );
    const text = r.stdout ?? '';
    const file = path.join(dir, `${name}-${pid}.txt`);
    fs.writeFileSync(file, text + (r.stderr ?? ''));
    // The main thread is the last one gdb lists ("Thread 1").
    const main = text.split(/\n(?=Thread \d+ )/).find((t) => /^Thread 1 /.test(t)) ?? '';
    const frames = main
      .split('\n')
      .filter((l) => /^#\d+/.test(l))
      .slice(0, 8)
      .map((l) => '    ' + l.replace(/^(#\d+)\s+0x[0-9a-f]+ in /, '$1 ').slice(0, 160));
    lines.push(`  ${name} (${pid}), main thread; all threads in ${file}:`, ...frames);
  }
  return lines.join('\n');
}

// WebKitWebDriver on a free loopback port, started with `env` (the window it opens inherits it).
// `call` speaks the WebDriver protocol; `openSession` starts a test entry with --automation and
// waits for the bridge in its page; `execute` runs a script there; `page` runs an async function
// body in that page, with the call's arguments as `args`, and answers {value} or, when the page
// throws, {error: text}; `reload` loads the page afresh; `out` is what the driver and the programs
// it starts have written (a test entry writes the page's console lines to its standard output).
const CALL_LIMIT_MS = 120000;

export async function startWebDriver(env) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const proc = start(['WebKitWebDriver', `--port=${port}`], env);
  const driver = {
    session: null,
    out: proc.out,
    // Every call has a limit of its own: a driver that never answers (a page load that never
    // ends) fails the call, with its name, instead of holding the test until its own time-out.
    async call(method, url, body, limitMs = CALL_LIMIT_MS) {
      let r;
      try {
        r = await fetch(`${base}${url}`, {
          method,
          headers: { 'content-type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: AbortSignal.timeout(limitMs),
        });
      } catch (e) {
        if (e?.name === 'TimeoutError')
          throw new Error(`${method} ${url}: no answer in ${limitMs / 1000} s${driver.stacks()}`);
        throw e;
      }
      const json = await r.json();
      if (!r.ok) {
        const timedOut = /timeout/.test(json.value?.error ?? '');
        throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}${timedOut ? driver.stacks() : ''}`);
      }
      return json.value;
    },
    // For a page that stopped answering: where each process's main thread stands (once a driver,
    // the first time is the one that tells).
    stacksTaken: false,
    stacks() {
      if (driver.stacksTaken) return '';
      driver.stacksTaken = true;
      const dir = path.join(
        SOURCE_DIR,
        'build',
        'test-artifacts',
        'hangs',
        `${Date.now()}-${proc.child.pid}`,
      );
      return `\n-- the stacks --\n${dumpStacks(proc.child.pid, dir)}`;
    },
    execute(script, ...args) {
      return driver.call('POST', `/session/${driver.session}/execute/sync`, { script, args });
    },
    page(body, ...args) {
      const script = `const done = arguments[arguments.length - 1];
        (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
          .then((v) => done({ value: v === undefined ? null : v }), (e) => done({ error: typeof e === 'string' ? e : String((e && e.message) || e) }));`;
      return driver.call('POST', `/session/${driver.session}/execute/async`, { script, args });
    },
    async openSession(binary) {
      const created = await driver.call('POST', '/session', {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary, args: ['--automation'] },
            // A script answers within a minute and a page loads within one and a half (the
            // protocol's default for a load is five minutes); the calls' own limit is above both.
            timeouts: { script: 60000, pageLoad: 90000 },
          },
        },
      });
      driver.session = created.sessionId;
      await driver.waitForBridge();
      return driver.session;
    },
    // Reloads the session's page (WebDriver waits for the new document) and waits for its bridge.
    async reload() {
      await driver.call('POST', `/session/${driver.session}/refresh`, {});
      await driver.waitForBridge();
    },
    waitForBridge() {
      return waitFor('the bridge in the page', async () => {
        const r = await driver.page(
          `return typeof window.__QUORIX__ === 'object' && document.readyState === 'complete';`,
        );
        return r.value === true;
      });
    },
    async closeSession() {
      const session = driver.session;
      driver.session = null;
      if (!session) return;
      try {
        await driver.call('DELETE', `/session/${session}`);
      } catch {
        // The window or the driver may already be gone.
      }
    },
    async stop() {
      await driver.closeSession();
      await proc.stop();
    },
  };
  try {
    await waitFor('WebKitWebDriver', async () => (await fetch(`${base}/status`)).ok, 30000);
  } catch (e) {
    await proc.stop();
    throw e;
  }
  return driver;
}

// The test entry `binary` in a window of its own: a private virtual screen, WebKitWebDriver with
// `home` as the home folder (and `env` added), and a session whose page has the bridge.
export async function openWindow(binary, { home, width = 1920, height = 1080, env = {} }) {
  const screen = await startXvfb(width, height);
  let driver;
  try {
    driver = await startWebDriver(homeEnv(home, { DISPLAY: screen.display, ...env }));
    await driver.openSession(binary);
  } catch (e) {
    await driver?.stop();
    await screen.stop();
    throw e;
  }
  return {
    screen,
    driver,
    async close() {
      await driver.stop();
      await screen.stop();
    },
  };
}

// Top-level windows on a display: [{id, title, width, height, x, y}].
export function listWindows(display) {
  const r = spawnSync('xwininfo', ['-root', '-tree'], {
    env: { ...process.env, DISPLAY: display },
    encoding: 'utf8',
  });
  const windows = [];
  for (const line of (r.stdout ?? '').split('\n')) {
    const m = /^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)/.exec(line);
    if (m) windows.push({ id: m[1], title: m[2], width: +m[3], height: +m[4], x: +m[5], y: +m[6] });
  }
  return windows;
}

// Runs ffmpeg quietly with `args` (overwriting its output); throws with its error text.
function ffmpeg(args, what) {
  const r = spawnSync('ffmpeg', ['-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${what} failed: ${r.stderr}`);
}

// The whole screen as a PNG file, taken with ffmpeg's X11 grabber.
export function screenshot(display, width, height, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(
    ['-f', 'x11grab', '-video_size', `${width}x${height}`, '-i', display, '-frames:v', '1', file],
    'screenshot',
  );
  return PNG.sync.read(fs.readFileSync(file));
}

// How many distinct colours a rectangle of a decoded PNG holds (a blank window has one).
export function distinctColours(png, x0, y0, w, h) {
  const seen = new Set();
  for (let y = y0; y < Math.min(png.height, y0 + h); y += 2) {
    for (let x = x0; x < Math.min(png.width, x0 + w); x += 2) {
      const i = (y * png.width + x) * 4;
      seen.add((png.data[i] << 16) | (png.data[i + 1] << 8) | png.data[i + 2]);
    }
  }
  return seen.size;
}

// A short H.264/AAC clip made by ffmpeg's lavfi sources.
export function makeClip(file, seconds = 3) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  ffmpeg(
    [
      '-f',
      'lavfi',
      '-i',
      `testsrc=size=320x240:rate=25:duration=${seconds}`,
      '-f',
      'lavfi',
      '-i',
      `sine=frequency=440:duration=${seconds}`,
      '-c:v',
      'libx264',
      '-pix_fmt',
      'yuv420p',
      '-c:a',
      'aac',
      '-shortest',
      '-movflags',
      '+faststart',
      file,
    ],
    'ffmpeg',
  );
}

export const LINE =
  /^\[(\d{4})-(\d\d)-(\d\d)\]\[(\d\d):(\d\d):(\d\d)\]\[(ERROR|WARN|INFO|DEBUG|TRACE)\]\[([^\]]+)\] (.*)$/;

// The program's own records (target quorix_lib) of a log text, as [level, message].
export function records(text) {
  return text
    .split('\n')
    .map((l) => LINE.exec(l))
    .filter((m) => m && m[8] === 'quorix_lib')
    .map((m) => [m[7], m[9]]);
}
