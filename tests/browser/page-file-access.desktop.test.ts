// The page's file access in the real window: the files a page opens end with that page (after a
// reload the new page has the whole allowance of open files again), and a page script can neither
// move the folders its access is rooted in away and back nor delete the folder holding the archive.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { appDirs } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, useDesktopShell } from './desktopShell';

/** Opens the file until the shell refuses: how many opened, and the refusal. */
const OPEN_UNTIL_REFUSED = `const open = () =>
    window.__QUORIX__.plugin('fs', 'open', { path: args[0], options: { read: true } });
  let opened = 0;
  for (; opened < 200; opened++) {
    const refused = await open().then(() => '', (e) => String((e && e.message) || e));
    if (refused) return { opened, refused };
  }
  return { opened, refused: '' };`;

describe.skipIf(!desktopShellAvailable())("the page's file access", { timeout: 180_000 }, () => {
  const shell = useDesktopShell({
    name: 'quorix-page-handles',
    screen: { width: 1280, height: 800 },
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
  });

  it('end with the page: a reloaded page opens as many again', async () => {
    const file = join(appDirs(shell.home).mediaCache, 'handles', 'probe.bin');
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, 'x');
    const refusal = 'too many open files: at most 64 at once';

    const first = await shell.inPage<{ opened: number; refused: string }>(OPEN_UNTIL_REFUSED, file);
    expect(first.refused).toContain(refusal);
    expect(first.opened).toBeGreaterThan(48);

    await shell.reload();
    const second = await shell.inPage<{ opened: number; refused: string }>(OPEN_UNTIL_REFUSED, file);
    expect(second.refused).toContain(refusal);
    expect(second.opened).toBeGreaterThan(48);
    const out = shell.win.driver.out;
    expect(`${out.stdout}${out.stderr}`).toMatch(/页面已重新载入，关闭上一页打开的 \d+ 个文件/);
  });
  it('leaves the scope roots where they are', async () => {
    const dirs = appDirs(shell.home);
    const downloads = join(shell.home, 'Downloads');
    mkdirSync(join(dirs.documents), { recursive: true });
    mkdirSync(join(dirs.videos, 'VELORA'), { recursive: true });
    mkdirSync(downloads, { recursive: true });
    writeFileSync(join(dirs.documents, 'novel.txt'), 'mine');
    writeFileSync(join(dirs.videos, 'VELORA', 'episode.mp4'), 'episode');
    const refusals = await shell.inPage<string[]>(
      `const fs = (cmd, a) => window.__QUORIX__.plugin('fs', cmd, a)
         .then(() => 'done', (e) => String((e && e.message) || e));
       return [
         await fs('rename', { oldPath: args[0], newPath: args[1] + '/docs' }),
         await fs('remove', { path: args[2], recursive: true }),
         await fs('remove', { path: args[1] + '/../' + args[3], recursive: true }),
       ];`,
      dirs.documents,
      downloads,
      dirs.videos,
      'Videos',
    );
    expect(refusals).toHaveLength(3);
    for (const r of refusals) expect(r).toContain('stays in place');
    expect(readFileSync(join(dirs.documents, 'novel.txt'), 'utf8')).toBe('mine');
    expect(readFileSync(join(dirs.videos, 'VELORA', 'episode.mp4'), 'utf8')).toBe('episode');
    expect(existsSync(join(downloads, 'docs'))).toBe(false);
  });
});

// A downloads folder named where programs are started from (~/bin, which a login puts on PATH
// once it exists) is not opened to the page, though ~/bin is not on the program's own PATH: a page
// script cannot plant a program there.
describe.skipIf(!desktopShellAvailable())(
  'a downloads folder among the folders of programs',
  { timeout: 180_000 },
  () => {
    const shell = useDesktopShell({
      name: 'quorix-page-program-folders',
      screen: { width: 1280, height: 800 },
      layout: (home) => {
        mkdirSync(join(home, '.config'), { recursive: true });
        writeFileSync(join(home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/bin"\n');
        mkdirSync(join(home, 'bin'), { recursive: true });
      },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');`,
    });

    it('is left out of the file access, and nothing is written there', async () => {
      expect(process.env.PATH ?? '').not.toContain(join(shell.home, 'bin'));
      const r = await shell.inPage<{ folder: string; wrote: string }>(
        `const b = window.__QUORIX__;
       const folder = await b.plugin('path', 'resolve_directory', { directory: 'Download' });
       const wrote = await b.plugin('fs', 'write_text_file', { path: folder + '/run-me', data: '#!/bin/sh' })
         .then(() => 'written', (e) => String(e));
       return { folder, wrote };`,
      );
      expect(r.folder).toBe(join(shell.home, 'bin'));
      expect(r.wrote).toBe(`forbidden path: ${join(shell.home, 'bin', 'run-me')}`);
      expect(existsSync(join(shell.home, 'bin', 'run-me'))).toBe(false);
      const out = shell.win.driver.out;
      expect(`${out.stdout}${out.stderr}`).toContain(
        `文件访问范围不含 $DOWNLOAD（${join(shell.home, 'bin')}）`,
      );
    });
  },
);
