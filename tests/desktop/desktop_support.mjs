// Helpers of the desktop checks: temporary homes, child programs under a virtual screen, the
// program's folders, polling, PNG inspection.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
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

// The environment of a child that runs with `home` as its home folder.
export function homeEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, LANG: 'C.UTF-8' };
  for (const k of Object.keys(env)) if (k.startsWith('XDG_')) delete env[k];
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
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

// Starts a program (argument vector, no shell); collects its output.
export function start(argv, env) {
  const child = spawn(argv[0], argv.slice(1), { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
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

// A free X display number for a private virtual screen.
export function freeDisplay() {
  for (let n = 90 + Math.floor(Math.random() * 100); n < 400; n++) {
    if (!fs.existsSync(`/tmp/.X${n}-lock`) && !fs.existsSync(`/tmp/.X11-unix/X${n}`)) return n;
  }
  throw new Error('no free X display');
}

// A private Xvfb screen of the given size; resolves once it accepts clients.
export async function startXvfb(width, height) {
  const n = freeDisplay();
  const x = start(
    ['Xvfb', `:${n}`, '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    process.env,
  );
  const display = `:${n}`;
  await waitFor(`Xvfb ${display}`, () => fs.existsSync(`/tmp/.X11-unix/X${n}`), 20000, 100);
  await waitFor(
    `Xvfb ${display} answering`,
    () => spawnSync('xwininfo', ['-root'], { env: { ...process.env, DISPLAY: display } }).status === 0,
    20000,
    100,
  );
  return { display, stop: () => x.stop() };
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

// The whole screen as a PNG file, taken with ffmpeg's X11 grabber.
export function screenshot(display, width, height, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const r = spawnSync(
    'ffmpeg',
    [
      '-loglevel',
      'error',
      '-y',
      '-f',
      'x11grab',
      '-video_size',
      `${width}x${height}`,
      '-i',
      display,
      '-frames:v',
      '1',
      file,
    ],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`screenshot failed: ${r.stderr}`);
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
  const r = spawnSync(
    'ffmpeg',
    [
      '-loglevel',
      'error',
      '-y',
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
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`ffmpeg failed: ${r.stderr}`);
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
