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
  distinctColours,
  homeEnv,
  listWindows,
  records,
  screenshot,
  start,
  startXvfb,
  tempHome,
  waitFor,
} from './desktop_support.mjs';

const TITLE = '澜川坊 · AI 短剧智能体';
const STARTUP = [
  ['INFO', '澜川坊 AI 短剧智能体 v0.1.0 启动'],
  ['INFO', `运行平台: linux ${ARCH} | quorix-shell 1.0.0`],
  ['INFO', '本地工作区已就绪'],
];

async function launch(width, height, name) {
  assert.ok(BIN && fs.existsSync(BIN), `program not built: ${BIN}`);
  const home = tempHome(`quorix-launch-${name}-`);
  const screen = await startXvfb(width, height);
  const app = start([BIN], homeEnv(home, { DISPLAY: screen.display }));
  try {
    const win = await waitFor('the main window with its final title', () =>
      listWindows(screen.display).find((w) => w.title === TITLE && w.width > 100),
    );
    // The page has been drawn once the window holds more than its background colour.
    const shotFile = path.join(ARTIFACTS, `launch-${name}.png`);
    await waitFor('the page to be drawn', () => {
      const png = screenshot(screen.display, width, height, shotFile);
      return distinctColours(png, win.x, win.y, win.width, win.height) > 8;
    });
    const windows = listWindows(screen.display).filter((w) => w.title === TITLE);
    return {
      home,
      dirs: appDirs(home),
      stdout: app.out.stdout,
      windows,
      shotFile,
      exitedEarly: app.child.exitCode,
    };
  } finally {
    await app.stop();
    await screen.stop();
  }
}

test('start-up on a large screen: log lines, log file, workspace, title, 1280 x 800 centred', async () => {
  const r = await launch(1920, 1080, 'large');
  const out = records(r.stdout);
  assert.deepEqual(out.slice(0, 3), STARTUP);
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
  const r = await launch(1024, 600, 'small');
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
