// The shipped web font in the real desktop window on a machine without any system CJK font:
// fontconfig is given a private configuration that lists only the font folders holding no
// Chinese face, so every Chinese character on screen must come from the front end's own font.
// The terms dialog's buttons and the sidebar's labels are then checked for ink on the screen
// (QUORIX_SHELL_SHOTS names the folder of the pictures; a temporary folder otherwise).

import { afterAll, describe, expect, it } from 'vitest';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { homeEnv, listWindows, screenshot, type DecodedPng } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';

const SCREEN = { width: 1366, height: 868 };

/** Font files fontconfig knows for a query (`fc-list QUERY file`), under `env`. */
function fontFiles(query: string, env: NodeJS.ProcessEnv): string[] {
  const r = spawnSync('fc-list', [query, 'file'], { env, encoding: 'utf8' });
  return (r.stdout ?? '')
    .split('\n')
    .map((l) => l.replace(/:\s*$/, '').trim())
    .filter(Boolean);
}

/** A fontconfig file listing the system's font folders that hold no Chinese face. */
function fontConfigWithoutCjk(folder: string): string {
  const env = { ...process.env };
  delete env.FONTCONFIG_FILE;
  const cjkDirs = new Set(fontFiles(':lang=zh-cn', env).map((f) => dirname(f)));
  const dirs = [...new Set(fontFiles(':', env).map((f) => dirname(f)))].filter((d) => !cjkDirs.has(d));
  const file = join(folder, 'fonts.conf');
  writeFileSync(
    file,
    `<?xml version="1.0"?>
<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">
<fontconfig>
${dirs.map((d) => `  <dir>${d}</dir>`).join('\n')}
  <cachedir>${join(folder, 'cache')}</cachedir>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
</fontconfig>
`,
  );
  return file;
}

interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** A label on the screen: its text, its box and the box of each of its Chinese characters. */
interface Label extends Rect {
  text: string;
  chars: (Rect & { ch: string })[];
}

/** The pixels of a rectangle of the screen, as [r, g, b] rows. */
function pixelsOf(png: DecodedPng, r: Rect): number[][][] {
  const rows: number[][][] = [];
  for (let y = Math.max(0, Math.round(r.y)); y < Math.min(png.height, Math.round(r.y + r.height)); y++) {
    const row: number[][] = [];
    for (let x = Math.max(0, Math.round(r.x)); x < Math.min(png.width, Math.round(r.x + r.width)); x++) {
      const i = (y * png.width + x) * 4;
      row.push([png.data[i], png.data[i + 1], png.data[i + 2]]);
    }
    rows.push(row);
  }
  return rows;
}

/** The most common colour of a rectangle: the background of the text inside it. */
function background(png: DecodedPng, r: Rect): number[] {
  const counts = new Map<string, number>();
  for (const row of pixelsOf(png, r))
    for (const p of row) counts.set(p.join(), (counts.get(p.join()) ?? 0) + 1);
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1])[0][0]
    .split(',')
    .map(Number);
}

/** Which pixels of a rectangle are ink: clearly apart from the background colour. */
function inkMask(png: DecodedPng, r: Rect, bg: number[]): boolean[][] {
  return pixelsOf(png, r).map((row) =>
    row.map((p) => p.reduce((d, v, k) => d + Math.abs(v - bg[k]), 0) > 90),
  );
}

const share = (mask: boolean[][]) => mask.flat().filter(Boolean).length / Math.max(1, mask.flat().length);

/** How unlike two ink masks are: the pixels inked in one only, over those inked in either. */
function unlikeness(a: boolean[][], b: boolean[][]): number {
  let either = 0;
  let one = 0;
  for (let y = 0; y < Math.min(a.length, b.length); y++) {
    for (let x = 0; x < Math.min(a[y].length, b[y].length); x++) {
      if (a[y][x] || b[y][x]) either++;
      if (a[y][x] !== b[y][x]) one++;
    }
  }
  return either ? one / either : 0;
}

/**
 * Every label has ink, every Chinese character of it too, and no two different characters are
 * drawn alike: a face without the character draws the same empty box for each of them.
 */
function expectDrawn(png: DecodedPng, labels: Label[], texts: string[]) {
  expect(labels.map((l) => l.text)).toEqual(texts);
  const glyphs = new Map<string, boolean[][]>();
  const blank: string[] = [];
  for (const label of labels) {
    const bg = background(png, label);
    if (share(inkMask(png, label, bg)) < 0.04) blank.push(label.text);
    for (const c of label.chars) {
      const mask = inkMask(png, c, bg);
      if (share(mask) < 0.04) blank.push(`${c.ch} in ${label.text}`);
      if (!glyphs.has(c.ch)) glyphs.set(c.ch, mask);
    }
  }
  expect(blank, 'drawn without ink').toEqual([]);
  const alike: string[] = [];
  const chars = [...glyphs.keys()];
  for (let i = 0; i < chars.length; i++) {
    for (let j = i + 1; j < chars.length; j++) {
      if (unlikeness(glyphs.get(chars[i])!, glyphs.get(chars[j])!) < 0.3) alike.push(chars[i] + chars[j]);
    }
  }
  expect(alike.length, `different characters drawn alike: ${alike.slice(0, 12).join(' ')} …`).toBe(0);
}

describe.skipIf(!desktopShellAvailable(['fc-list']))(
  'the web font in the desktop window without system CJK fonts',
  { timeout: 120_000 },
  () => {
    const fontConfig = fontConfigWithoutCjk(mkdtempSync(join(tmpdir(), 'quorix-fontconfig-')));
    afterAll(() => rmSync(dirname(fontConfig), { recursive: true, force: true }));
    // The stand-in as the service and a main line chosen; the terms not yet accepted.
    const shell = useDesktopShell({
      name: 'quorix-font-desktop',
      screen: SCREEN,
      env: { FONTCONFIG_FILE: fontConfig },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       localStorage.removeItem('quorix_compliance_version');
       location.hash = '#/login';`,
    });
    const { inPage, until } = shell;

    /**
     * The screen once the fonts are loaded and drawn, with the labels `selector` matches placed
     * on the screen.
     */
    async function captureLabels(
      name: string,
      selector: string,
    ): Promise<{ png: DecodedPng; labels: Label[] }> {
      const labels = await inPage<Label[]>(
        `await document.fonts.ready;
       await new Promise((r) => setTimeout(r, 1000));
       await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
       const box = (r) => ({ x: r.x, y: r.y, width: r.width, height: r.height });
       return [...document.querySelectorAll(args[0])].map((e) => {
         const chars = [];
         const walk = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
         for (let t = walk.nextNode(); t; t = walk.nextNode()) {
           for (let i = 0; i < t.data.length; i++) {
             if (!/\\p{Script=Han}/u.test(t.data[i])) continue;
             const range = document.createRange();
             range.setStart(t, i);
             range.setEnd(t, i + 1);
             chars.push({ ch: t.data[i], ...box(range.getBoundingClientRect()) });
           }
         }
         return { text: e.textContent.trim(), ...box(e.getBoundingClientRect()), chars };
       });`,
        selector,
      );
      const png = screenshot(shell.win.screen.display, SCREEN.width, SCREEN.height, join(shell.shots, name));
      // The page's origin on the screen: the program's window, placed by no window manager.
      const top = listWindows(shell.win.screen.display).sort(
        (a, b) => b.width * b.height - a.width * a.height,
      )[0];
      const move = <T extends Rect>(r: T): T => ({ ...r, x: r.x + (top?.x ?? 0), y: r.y + (top?.y ?? 0) });
      return { png, labels: labels.map((l) => ({ ...move(l), chars: l.chars.map(move) })) };
    }

    it('leaves the window no system font with Chinese characters', () => {
      expect(fontFiles(':lang=zh-cn', homeEnv(shell.home, { FONTCONFIG_FILE: fontConfig }))).toEqual([]);
      expect(fontFiles(':', homeEnv(shell.home, { FONTCONFIG_FILE: fontConfig })).length).toBeGreaterThan(0);
    });

    it("draws the terms dialog's buttons, then the sidebar's labels", async () => {
      await until('the terms dialog', `return !!document.querySelector('.compliance-actions button');`);
      const terms = await captureLabels('fonts-terms.png', '.compliance-actions button > span');
      expectDrawn(terms.png, terms.labels, ['不同意并退出', '我已阅读并同意 · 进入创作']);

      await inPage(`localStorage.setItem('quorix_compliance_version', 'v1.2'); location.hash = '#/login';`);
      await shell.win.driver.reload();
      await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await until(
        'the main layout',
        `return location.hash === '#/home' && !!document.querySelector('.sidebar-item-title');`,
      );
      const layout = await captureLabels('fonts-layout.png', '.sidebar-item-title');
      expectDrawn(layout.png, layout.labels, [
        '创作中心',
        '故事创作',
        '剧情设定',
        '出片任务',
        '视频剪辑',
        '作品库',
        '素材库',
        '案例库',
        '作品市场',
        '积分中心',
        '个人中心',
        '系统设置',
      ]);
    });
  },
);
