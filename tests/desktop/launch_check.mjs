// Starts the real program on private virtual screens with a temporary HOME and checks what a
// user and the log see: the start-up lines, the log file, the workspace folder, the window's
// title and size (clamped on a small screen), and a screenshot with the page drawn.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import {
  ARCH,
  ARTIFACTS,
  BIN,
  appDirs,
  freshCores,
  distinctColours,
  homeEnv,
  listWindows,
  records,
  screenshot,
  start,
  startXvfb,
  tempHome,
  waitFor,
  watchProgram,
} from './desktop_support.mjs';

const TITLE = '澜川坊 · AI 短剧智能体';
// The program's one version, package.json's.
const VERSION = JSON.parse(
  fs.readFileSync(path.resolve(import.meta.dirname, '../../package.json'), 'utf8'),
).version;
const STARTUP = [
  ['INFO', `澜川坊 AI 短剧智能体 v${VERSION} 启动`],
  ['INFO', `运行平台: linux ${ARCH} | quorix-shell 1.0.0`],
  ['INFO', '本地工作区已就绪'],
];

// Under Xvfb there is no GPU: the page is painted by the CPU, with no GL compositing (the web
// process's GPU painting threads have crashed in Mesa's software driver).
const SOFTWARE_GL = ['INFO', '本机没有 GPU 渲染节点，网页改用 CPU 绘制，不做硬件合成'];

// The names of the threads of the program's web processes (children named WebKitWebProcess).
function webProcessThreads(pid) {
  const names = [];
  for (const p of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
      const [, comm, rest] = /^\d+ \((.*)\) (.*)$/s.exec(stat) ?? [];
      if (!comm?.startsWith('WebKitWebProces') || Number(rest.split(' ')[1]) !== pid) continue;
      for (const t of fs.readdirSync(`/proc/${p}/task`))
        names.push(fs.readFileSync(`/proc/${p}/task/${t}/comm`, 'utf8').trim());
    } catch {
      // the process has just ended
    }
  }
  return names;
}

// Starts the program on a screen of its own and waits until the page is drawn and the log holds
// a line starting with each of `lines` (written by then, not only soon after).
async function launch(width, height, name, lines = []) {
  assert.ok(BIN && fs.existsSync(BIN), `program not built: ${BIN}`);
  const home = tempHome(`quorix-launch-${name}-`);
  const screen = await startXvfb(width, height);
  const cores = freshCores(`launch-${name}`);
  const app = start([BIN], homeEnv(home, { DISPLAY: screen.display }), { cores });
  // A program that ends before the checks are done fails them at once, with its report.
  const watch = watchProgram(app.child.pid, {
    binary: BIN,
    cores,
    name: `launch-${name}`,
    out: app.out,
    child: app.child,
  });
  const until = (what, probe) => waitFor(what, probe, 60000, 200, watch.signal);
  try {
    const win = await until('the main window with its final title', () =>
      listWindows(screen.display).find((w) => w.title === TITLE && w.width > 100),
    );
    // The page has been drawn once the window holds more than its background colour.
    const shotFile = path.join(ARTIFACTS, `launch-${name}.png`);
    await until('the page to be drawn', () => {
      const png = screenshot(screen.display, width, height, shotFile);
      return distinctColours(png, win.x, win.y, win.width, win.height) > 8;
    });
    await until('the start-up lines in the log', () => {
      const out = records(app.out.stdout).map(([, m]) => m);
      return [...STARTUP.map(([, m]) => m), ...lines].every((l) => out.some((m) => m.startsWith(l)));
    });
    const windows = listWindows(screen.display).filter((w) => w.title === TITLE);
    const threads = webProcessThreads(app.child.pid);
    return {
      threads,
      home,
      dirs: appDirs(home),
      stdout: app.out.stdout,
      windows,
      shotFile,
      exitedEarly: app.child.exitCode,
    };
  } finally {
    watch.stop();
    await app.stop();
    await screen.stop();
  }
}

test('start-up on a large screen: log lines, log file, workspace, title, 1280 x 800 centred', async () => {
  const r = await launch(1920, 1080, 'large', [SOFTWARE_GL[1]]);
  const out = records(r.stdout);
  assert.deepEqual(out.slice(0, 3), STARTUP);
  assert.ok(
    out.some(([l, m]) => l === SOFTWARE_GL[0] && m === SOFTWARE_GL[1]),
    'CPU painting under Xvfb',
  );
  // ... and the page's web process runs no GPU painting thread, compositor or software GL driver.
  assert.ok(r.threads.length > 0, 'the web process was found');
  assert.deepEqual(
    r.threads.filter((t) => /SkiaGPUWorker|Compositor|llvmpipe/.test(t)),
    [],
  );
  assert.ok(!out.some(([, m]) => m.startsWith('窗口超出工作区')), 'no clamp line when the window fits');
  // The log file holds the same records in the same line format.
  const file = fs.readFileSync(r.dirs.logFile, 'utf8');
  assert.deepEqual(records(file).slice(0, 3), STARTUP);
  assert.deepEqual(fs.readdirSync(r.dirs.logs), ['澜川坊AI短剧.log']);
  assert.ok(fs.statSync(r.dirs.workspace).isDirectory());
  // The web view keeps its data in its own folder of the local application data.
  assert.ok(fs.statSync(r.dirs.webviewData).isDirectory());
  assert.equal(r.windows.length, 1);
  const [w] = r.windows;
  assert.equal(`${w.width}x${w.height}`, '1280x800');
  assert.equal(w.x, (1920 - 1280) / 2);
  assert.equal(w.y, (1080 - 800) / 2);
  assert.ok(fs.statSync(r.shotFile).size > 1000);
  fs.rmSync(r.home, { recursive: true, force: true });
});

test('start-up on a 1024 x 600 screen: the window is clamped to the work area and centred', async () => {
  const r = await launch(1024, 600, 'small', ['窗口超出工作区']);
  const out = records(r.stdout);
  assert.deepEqual(out.slice(0, 3), STARTUP);
  assert.deepEqual(
    out.find(([, m]) => m.startsWith('窗口超出工作区')),
    ['INFO', '窗口超出工作区，整窗已钳制：客户区 1016x592 + 装饰 0x0 ≤ 工作区 1024x600（缩放 1.00）'],
  );
  const [w] = r.windows;
  assert.equal(`${w.width}x${w.height}`, '1016x592');
  assert.equal(w.x, 4);
  assert.equal(w.y, 4);
  fs.rmSync(r.home, { recursive: true, force: true });
});

test('a program that cannot reach its screen ends, and the check says how and why at once', async () => {
  const home = tempHome('quorix-launch-noscreen-');
  const cores = freshCores('launch-noscreen');
  // A display nobody serves: the program gives up at once with its own words.
  const app = start([BIN], homeEnv(home, { DISPLAY: ':65000' }), { cores });
  const watch = watchProgram(app.child.pid, {
    binary: BIN,
    cores,
    name: 'launch-noscreen',
    out: app.out,
    child: app.child,
  });
  try {
    const ended = await waitFor('the report', () => false, 60000, 200, watch.signal).catch((e) => e);
    assert.match(ended.message, /^the program quorix \(pid \d+\) ended by exit status 1\n/);
    assert.match(
      ended.message,
      /its last lines on standard error:\n {2}quorix-shell 应用启动失败: 无法连接图形显示/,
    );
    assert.doesNotMatch(ended.message, /no core/);
  } finally {
    watch.stop();
    await app.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// Starts the program (`argv`, the program last) on `screen` with `home`, and waits for its
// window with the final title to be mapped at a place no window in `taken` has; answers the
// window, the program and the watch (which the caller stops).
async function startOn(screen, home, name, { argv = [BIN], taken = [] } = {}) {
  const cores = freshCores(`launch-${name}`);
  const app = start(argv, homeEnv(home, { DISPLAY: screen.display }), { cores });
  const watch = watchProgram(app.child.pid, {
    binary: BIN,
    cores,
    name: `launch-${name}`,
    out: app.out,
    child: app.child,
  });
  try {
    const win = await waitFor(
      `the window of ${name}`,
      () =>
        listWindows(screen.display).find(
          (w) => w.title === TITLE && w.width > 100 && !taken.some((t) => t.id === w.id),
        ),
      60000,
      200,
      watch.signal,
    );
    return { app, watch, win };
  } catch (e) {
    watch.stop();
    await app.stop();
    throw e;
  }
}

test('a second copy on the same screen opens its window a step aside; a place given up is taken again', async () => {
  assert.ok(BIN && fs.existsSync(BIN), `program not built: ${BIN}`);
  const home = tempHome('quorix-launch-copies-');
  const screen = await startXvfb(1920, 1080);
  const running = [];
  const stop = async (r) => {
    r.watch.stop();
    await r.app.stop();
  };
  try {
    const first = await startOn(screen, home, 'copy-1');
    running.push(first);
    const second = await startOn(screen, home, 'copy-2', { taken: [first.win] });
    running.push(second);
    const centred = { x: (1920 - 1280) / 2, y: (1080 - 800) / 2 };
    const at = (r) => ({ x: r.win.x, y: r.win.y });
    assert.deepEqual(at(first), centred);
    assert.deepEqual(at(second), { x: centred.x + 40, y: centred.y + 40 });
    assert.equal(`${second.win.width}x${second.win.height}`, '1280x800');
    await waitFor('the line of the second window', () =>
      second.app.out.stdout.includes('这块屏幕上已开着本程序的其他窗口，本窗口错开放在第 2 个位置'),
    );
    assert.ok(!first.app.out.stdout.includes('错开'), first.app.out.stdout);

    // The first copy ends: the next copy takes its centred place, the second stays where it is.
    await stop(running.shift());
    const third = await startOn(screen, home, 'copy-3', { taken: [second.win] });
    running.push(third);
    assert.deepEqual(at(third), centred);
    const now = listWindows(screen.display).filter((w) => w.title === TITLE);
    assert.deepEqual(
      now.map((w) => ({ x: w.x, y: w.y })).sort((a, b) => a.x - b.x),
      [centred, { x: centred.x + 40, y: centred.y + 40 }],
    );
  } finally {
    for (const r of running) await stop(r);
    await screen.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('the program raises its own soft limit of open files when it starts', async () => {
  const home = tempHome('quorix-launch-files-');
  const screen = await startXvfb(1280, 800);
  // Started with a soft limit of 1024, below what a long edit's inputs take.
  const run = await startOn(screen, home, 'files', {
    argv: ['/bin/sh', '-c', 'ulimit -S -n 1024 && exec "$0"', BIN],
  });
  try {
    const limits = fs.readFileSync(`/proc/${run.app.child.pid}/limits`, 'utf8');
    assert.match(fs.readFileSync(`/proc/${run.app.child.pid}/comm`, 'utf8'), /^quorix/);
    const [, soft, hard] = /^Max open files\s+(\d+)\s+(\d+)/m.exec(limits) ?? [];
    assert.ok(soft && hard, limits);
    assert.equal(Number(soft), Math.min(Number(hard), 65536), limits);
    assert.ok(Number(soft) > 1024, limits);
  } finally {
    run.watch.stop();
    await run.app.stop();
    await screen.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
