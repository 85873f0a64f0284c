// Helpers of the desktop checks: temporary homes, child programs under a virtual screen, the
// program's folders, polling, WebKitWebDriver sessions, PNG inspection.
import { execFile, spawn, spawnSync } from 'node:child_process';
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

// A promise that fails with the reason of `signal` once it is aborted (and never settles before);
// its `cancel` takes back the listener when the promise is no longer looked at.
export function whenAborted(signal) {
  let cancel = () => undefined;
  const p = new Promise((_ok, fail) => {
    if (signal.aborted) return fail(signal.reason);
    const on = () => fail(signal.reason);
    signal.addEventListener('abort', on, { once: true });
    cancel = () => signal.removeEventListener('abort', on);
  });
  p.catch(() => undefined);
  return Object.assign(p, { cancel });
}

// Polls `probe` until it returns a truthy value or `limitMs` passes (then throws `what`). With
// `signal` (the program's end, see watchProgram) the wait fails at once with its reason.
export async function waitFor(what, probe, limitMs = 60000, everyMs = 200, signal = undefined) {
  const end = Date.now() + limitMs;
  const stop = signal ? whenAborted(signal) : undefined;
  const race = (p) => (stop ? Promise.race([p, stop]) : p);
  let last;
  try {
    for (;;) {
      if (signal?.aborted) throw signal.reason;
      try {
        last = await race(probe());
        if (last) return last;
      } catch (e) {
        if (signal?.aborted) throw signal.reason;
        last = e;
      }
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}: ${last}`);
      await race(sleep(everyMs));
    }
  } finally {
    stop?.cancel();
  }
}

// The folder of the cores of a test's programs: build/test-artifacts/cores/<name>.
export function coresFolder(name) {
  return path.join(SOURCE_DIR, 'build', 'test-artifacts', 'cores', name);
}

// The crash report of the program `pid` of the test `name`.
function crashFile(name, pid) {
  return path.join(SOURCE_DIR, 'build', 'test-artifacts', 'crashes', `${name}-${pid}.txt`);
}

// Removes the cores and crash reports an earlier run of the test `name` left (so that a clone's
// build folder does not grow), and answers the folder of its cores.
export function freshCores(name) {
  const cores = coresFolder(name);
  fs.rmSync(cores, { recursive: true, force: true });
  const crashes = path.dirname(crashFile(name, 0));
  if (fs.existsSync(crashes))
    for (const f of fs.readdirSync(crashes))
      if (f.startsWith(`${name}-`) && /^\d+\.txt$/.test(f.slice(name.length + 1)))
        fs.rmSync(path.join(crashes, f));
  return cores;
}

// Raises the soft core size limit as far as the hard one allows, then runs `argv` in its place.
const CORE_LIMIT_RAISED = 'ulimit -S -c unlimited 2>/dev/null || ulimit -S -c "$(ulimit -H -c)"; exec "$@"';

// Starts a program (argument vector, no shell); collects its output, and with `fd3` also what it
// writes to a pipe on its descriptor 3. With `cores` (a folder) the program and what it starts
// run in that folder with the core size limit raised: with the kernel's plain core pattern
// ("core", a name relative to the working folder) a crash leaves its core there.
export function start(argv, env, { fd3 = false, cores = undefined } = {}) {
  const stdio = ['ignore', 'pipe', 'pipe', ...(fd3 ? ['pipe'] : [])];
  if (cores) fs.mkdirSync(cores, { recursive: true });
  const run = cores ? ['sh', '-c', CORE_LIMIT_RAISED, 'sh', ...argv] : argv;
  const child = spawn(run[0], run.slice(1), { env, stdio, detached: true, cwd: cores });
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
// several test files never race for one number. It never resets: an X server by default resets
// when its last client leaves, and a client connecting meanwhile is refused, so a probe
// (xwininfo, a screenshot) that came and went just before the program connected made the
// program's start fail ("无法连接图形显示") on a loaded machine.
export async function startXvfb(width, height) {
  const x = start(
    ['Xvfb', '-displayfd', '3', '-noreset', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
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

// Runs gdb in batch mode with `args` (after its own quiet options), writes what it printed to
// `file` and answers that text ('' when gdb is missing or printed nothing).
const GDB_OPTIONS = ['-batch', '-nx', '-ex', 'set pagination off'];
function haveGdb() {
  return spawnSync('sh', ['-c', 'command -v gdb']).status === 0;
}
function gdbTo(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
  return text;
}

// The first frames of thread `no` in a `thread apply all bt` text, one indented line each.
function threadFrames(text, no, count = 8) {
  const block = text.split(/\n(?=Thread \d+ )/).find((t) => t.startsWith(`Thread ${no} `)) ?? '';
  return block
    .split('\n')
    .filter((l) => /^#\d+/.test(l))
    .slice(0, count)
    .map((l) => '    ' + l.replace(/^(#\d+)\s+(0x[0-9a-f]+ in )?/, '$1 ').slice(0, 160));
}

// The threads' stacks of every process in the process group `pgid` (the driver, the program and
// its web processes), taken with gdb when it is installed, each written to `<dir>/<name>-<pid>.txt`.
// Answers the first frames of each process's main thread, for a hang's error text: a page that
// stopped answering shows there whether the program or the web process is stuck, and where.
export function dumpStacks(pgid, dir) {
  if (!haveGdb()) return 'no stacks: gdb is not installed';
  const ps = spawnSync('ps', ['-o', 'pid=,comm=', '-g', String(pgid)], { encoding: 'utf8' });
  const lines = [];
  // The driver itself comes last: it only waits for the others, and a failure's short text
  // should start with the program and its web processes.
  const rows = (ps.stdout ?? '')
    .trim()
    .split('\n')
    .map((row) => /^\s*(\d+)\s+(\S+)/.exec(row))
    .filter((m) => m && m[2] !== 'ps')
    .sort((a, b) => (a[1] === String(pgid)) - (b[1] === String(pgid)));
  for (const [, pid, name] of rows) {
    const r = spawnSync('gdb', [...GDB_OPTIONS, '-p', pid, '-ex', 'thread apply all bt 25'], {
      encoding: 'utf8',
      timeout: 60000,
    });
    const file = path.join(dir, `${name}-${pid}.txt`);
    const text = gdbTo(file, (r.stdout ?? '') + (r.stderr ?? ''));
    // The main thread is the last one gdb lists ("Thread 1").
    lines.push(`  ${name} (${pid}), main thread; all threads in ${file}:`, ...threadFrames(text, 1));
  }
  return lines.join('\n');
}

// Where this machine's kernel writes a core: {local: true} for a name relative to the crashing
// process's working folder (the cores folder the tests start their programs in), else the pattern.
export function corePattern() {
  let pattern = '';
  try {
    pattern = fs.readFileSync('/proc/sys/kernel/core_pattern', 'utf8').trim();
  } catch {
    // not Linux, or no /proc
  }
  return { pattern, local: pattern !== '' && !pattern.startsWith('|') && !pattern.includes('/') };
}

// The newest core in `dir` written since `since` (ms); null when there is none. (gdb's "Core was
// generated by" line in the report names the process that left it.)
function findCore(dir, since) {
  let names = [];
  try {
    names = fs.readdirSync(dir).filter((f) => f.startsWith('core'));
  } catch {
    return null;
  }
  const cores = names
    .map((f) => ({ file: path.join(dir, f), at: fs.statSync(path.join(dir, f)).mtimeMs }))
    .filter((c) => c.at >= since - 1000)
    .sort((a, b) => b.at - a.at);
  return cores[0]?.file ?? null;
}

const SIGNALS = {
  4: 'SIGILL',
  5: 'SIGTRAP',
  6: 'SIGABRT',
  7: 'SIGBUS',
  8: 'SIGFPE',
  9: 'SIGKILL',
  11: 'SIGSEGV',
  15: 'SIGTERM',
};
const SIGNAL_NUMBERS = Object.fromEntries(Object.entries(SIGNALS).map(([n, s]) => [s, Number(n)]));

// The state letter, exit status and start time of process `pid` (null when it is gone).
function procStat(pid) {
  let stat;
  try {
    stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return null;
  }
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  // After the name: state (field 3), start time (22) and exit code (52).
  return { state: fields[0], started: fields[19], exitCode: Number(fields[49]) };
}

// The children of process `pid` whose executable is `binary`.
function childrenRunning(pid, binary) {
  const want = fs.realpathSync(binary);
  const found = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid && fs.readlinkSync(`/proc/${d}/exe`) === want) found.push(Number(d));
    } catch {
      // the process ended while it was read
    }
  }
  return found;
}

// Watches the program `binary` running as process `pid` (started in the folder `cores`) until
// `stop`. When it ends, the watch makes the report: the signal (noted by the program in `out`,
// read from its core or from its exit status), `during()` (what the test was doing), and with a
// core gdb's backtrace of every thread, kept in build/test-artifacts/crashes/<name>-<pid>.txt
// with the first frames of the thread that took the signal in the text. `signal` is then
// aborted with that report as its reason; `ended()` answers the report's promise once the process
// is gone (looking at once), else null.
export function watchProgram(pid, { binary, cores, name, out, child = undefined, during = () => '' }) {
  const since = Date.now();
  const first = procStat(pid);
  const controller = new AbortController();
  let report = null;
  const gone = () => {
    const now = procStat(pid);
    if (now && now.started === first?.started && now.state !== 'Z' && now.state !== 'X') return false;
    if (!report) {
      clearInterval(timer);
      // A child of ours is reaped by node before /proc can be read: its own exit tells.
      let status = now?.state === 'Z' ? now.exitCode : null;
      if (status === null && child?.signalCode) status = SIGNAL_NUMBERS[child.signalCode] ?? null;
      if (status === null && child?.exitCode !== null && child?.exitCode !== undefined)
        status = child.exitCode << 8;
      report = crashReport({ pid, binary, cores, name, out, since, status, during: during() }).then((e) => {
        controller.abort(e);
        return e;
      });
    }
    return true;
  };
  const timer = setInterval(gone, 100);
  timer.unref?.();
  return {
    pid,
    signal: controller.signal,
    ended: () => (gone() ? report : null),
    stop: () => clearInterval(timer),
  };
}

async function crashReport({ pid, binary, cores, name, out, since, status, during }) {
  const noted = new RegExp(`quorix-automation ${pid}: fatal signal (\\d+) \\((\\w+)\\)`).exec(
    `${out?.stderr ?? ''}`,
  );
  let signal = noted?.[2] ?? null;
  if (!signal && status !== null) {
    if (status & 0x7f) signal = SIGNALS[status & 0x7f] ?? `signal ${status & 0x7f}`;
    else signal = `exit status ${status >> 8}`;
  }
  const lines = [];
  const where = corePattern();
  const core = where.local ? findCore(cores, since) : null;
  if (core && haveGdb()) {
    const file = crashFile(name, pid);
    const r = await new Promise((resolve) =>
      execFile(
        'gdb',
        [...GDB_OPTIONS, '-ex', 'thread apply all bt 40', binary, core],
        { encoding: 'utf8', timeout: 180000, maxBuffer: 64 * 1024 * 1024 },
        (_e, stdout, stderr) => resolve({ stdout: stdout ?? '', stderr: stderr ?? '' }),
      ),
    );
    const text = gdbTo(file, `${r.stdout}${r.stderr}`);
    signal ??= /Program terminated with signal (\w+)/.exec(text)?.[1] ?? null;
    const current = /\[Current thread is (\d+) /.exec(text)?.[1] ?? '1';
    lines.push(
      `the core: ${core}; every thread's backtrace in ${file}`,
      `the thread that took the signal (thread ${current}):`,
      ...threadFrames(text, current, 12),
    );
  } else if (core) {
    lines.push(`the core: ${core} (no backtrace: gdb is not installed)`);
  } else if (signal?.startsWith('exit status')) {
    // It ended by itself: there is no core to look for.
  } else if (!where.local) {
    lines.push(`no core in ${cores}: this machine's kernel.core_pattern is "${where.pattern}"; look there`);
  } else {
    const limit = spawnSync('sh', ['-c', 'ulimit -H -c'], { encoding: 'utf8' }).stdout.trim();
    lines.push(`no core in ${cores} (hard core size limit here: ${limit})`);
  }
  const how = signal ? `ended by ${signal}` : 'ended (neither a signal nor an exit status was seen)';
  // What the program wrote last often says why it stopped.
  const said = `${out?.stderr ?? ''}`.trim().split('\n').filter(Boolean).slice(-6);
  return new Error(
    [
      `the program ${path.basename(binary)} (pid ${pid}) ${how}${during ? ` during ${during}` : ''}`,
      ...lines,
      ...(said.length
        ? ['its last lines on standard error:', ...said.map((l) => `  ${l.slice(0, 240)}`)]
        : []),
    ].join('\n'),
  );
}

// WebKitWebDriver on a free loopback port, started with `env` (the window it opens inherits it),
// in the folder `cores` with the core size limit raised (see `start`); `name` names the reports.
// `call` speaks the WebDriver protocol; `openSession` starts a test entry with --automation,
// watches its process (`program`, see watchProgram: once it has ended every call fails at once
// with the report, and `ended` is aborted with it) and waits for the bridge in its page; `execute`
// runs a script there; `page` runs an async function body in that page, with the call's
// arguments as `args`, and answers {value} or, when the page throws, {error: text}; `reload`
// loads the page afresh; `out` is what the driver and the programs it starts have written (a test
// entry writes the page's console lines to its standard output).
const CALL_LIMIT_MS = 120000;

const NEVER = new AbortController().signal;

export async function startWebDriver(env, { cores = coresFolder('webdriver'), name = 'webdriver' } = {}) {
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const proc = start(['WebKitWebDriver', `--port=${port}`], env, { cores });
  const driver = {
    session: null,
    out: proc.out,
    program: null,
    // What the test is doing, for the report of a program that ended (set by the test's kit).
    during: () => '',
    get ended() {
      return driver.program?.signal ?? NEVER;
    },
    // Every call has a limit of its own: a driver that never answers (a page load that never
    // ends) fails the call, with its name, instead of holding the test until its own time-out.
    async call(method, url, body, limitMs = CALL_LIMIT_MS) {
      const ended = driver.ended;
      if (ended.aborted) throw ended.reason;
      let r;
      let json;
      try {
        r = await fetch(`${base}${url}`, {
          method,
          headers: { 'content-type': 'application/json' },
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: AbortSignal.any([AbortSignal.timeout(limitMs), ended]),
        });
        json = await r.json();
      } catch (e) {
        if (ended.aborted) throw ended.reason;
        const death = driver.program?.ended();
        if (death) throw await death;
        if (e?.name === 'TimeoutError')
          throw new Error(`${method} ${url}: no answer in ${limitMs / 1000} s${driver.stacks()}`);
        throw e;
      }
      if (!r.ok) {
        // The driver answers a call of a program that has just ended with an error of its own:
        // the program's end is what the test is told.
        const death = driver.program?.ended();
        if (death) throw await death;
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
      const [pid] = childrenRunning(proc.child.pid, binary);
      if (pid)
        driver.program = watchProgram(pid, {
          binary,
          cores,
          name,
          out: proc.out,
          during: () => driver.during(),
        });
      else console.warn(`${name}: the program's process was not found; its end is not watched`);
      await driver.waitForBridge();
      return driver.session;
    },
    // Reloads the session's page (WebDriver waits for the new document) and waits for its bridge.
    async reload() {
      await driver.call('POST', `/session/${driver.session}/refresh`, {});
      await driver.waitForBridge();
    },
    // A program that ends meanwhile fails the wait at once with its report, as every other wait.
    waitForBridge() {
      return waitFor(
        'the bridge in the page',
        async () => {
          const r = await driver.page(
            `return typeof window.__QUORIX__ === 'object' && document.readyState === 'complete';`,
          );
          return r.value === true;
        },
        60000,
        200,
        driver.ended,
      );
    },
    async closeSession() {
      // Closing the session ends the program: that end is no crash.
      driver.program?.stop();
      driver.program = null;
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
// `name` names the folder of the program's cores (build/test-artifacts/cores/<name>) and its crash
// reports; an earlier run's are removed first unless `fresh` is false.
export async function openWindow(
  binary,
  { home, width = 1920, height = 1080, env = {}, name = 'window', fresh = true },
) {
  const cores = fresh ? freshCores(name) : coresFolder(name);
  const screen = await startXvfb(width, height);
  let driver;
  try {
    driver = await startWebDriver(homeEnv(home, { DISPLAY: screen.display, ...env }), { cores, name });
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
