// The profile page's archive card in the real desktop window: with no data disk the VELORA folder
// is made in the user's videos folder and the user is told where; on a fake data disk (the program
// reads QUORIX_MOUNT_TABLE) detection makes it there with its three sub-folders,
// archives a seeded book into it, and opens the folder through the desktop's opener (a fake
// xdg-open on PATH that notes what it was given); its badge 「已启用」 stands only beside a ticked
// 自动归档.

import { describe, expect, it } from 'vitest';
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { screenshot } from '../desktop/desktop_support.mjs';
import { desktopShellAvailable, fakeDataDisk, useDesktopShell } from './desktopShell';

const SCREEN = { width: 1366, height: 868 };

const BOOK = {
  id: 'book-1741314000000',
  title: '桌面归档',
  category: '都市',
  synopsis: '真实窗口里的归档',
  createdAt: '2025-03-01T00:00:00.000Z',
  updatedAt: '2025-03-07T00:00:00.000Z',
  chapters: [{ no: 1, title: '开端', content: '第一章的正文。', wordCount: 6 }],
};

describe.skipIf(!desktopShellAvailable())(
  'the account pages in the desktop window',
  { timeout: 180_000 },
  () => {
    let disk = '';
    const shell = useDesktopShell({
      name: 'quorix-account-desktop',
      screen: SCREEN,
      // The mount table names a data disk whose folder does not exist yet: until the test makes it,
      // the program finds no disk besides the system one.
      env: () => {
        const fake = fakeDataDisk(shell.home, false);
        disk = fake.disk;
        const mounts = fake.mounts;
        const bin = join(shell.home, 'bin');
        mkdirSync(bin, { recursive: true });
        writeFileSync(join(bin, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" >> "$HOME/opened.txt"\n', {
          mode: 0o755,
        });
        return { QUORIX_MOUNT_TABLE: mounts, PATH: `${bin}:${process.env.PATH}` };
      },
      prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       localStorage.setItem('quorix_archive_import_prompted', '1');
       localStorage.setItem('quorix_novels', ${JSON.stringify(JSON.stringify([BOOK]))});
       location.hash = '#/login';`,
    });
    const { inPage, until, shots } = shell;
    const text = (testid: string) =>
      inPage<string>(`return document.querySelector('[data-testid=${testid}]')?.innerText ?? '';`);

    it('makes VELORA in the videos folder without a data disk, then on the disk; archives and opens it', async () => {
      mkdirSync(shots, { recursive: true });
      await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
      await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
      await until('the main layout', `return location.hash === '#/home';`);
      // No disk besides the system one: the folder is made in the user's own videos folder, and
      // the user is told where.
      const inHome = join(shell.home, 'Videos', 'VELORA');
      await until(
        'the notice of where the folder was made',
        `return [...document.querySelectorAll('.el-message')].some((m) => m.innerText.includes(args[0]));`.replace(
          'args[0]',
          JSON.stringify(`本地创作档案的文件夹已建在：${inHome}`),
        ),
      );
      expect(['小说', '视频', '素材'].every((d) => existsSync(join(inHome, d)))).toBe(true);
      await inPage(`location.hash = '#/profile';`);
      await until('the archive root', `return !!document.querySelector('[data-testid=archive-root]');`);
      expect(await text('archive-root')).toBe(inHome);
      expect(await text('archive-origin')).toContain('由客户端自动创建');
      expect(await text('archive-card')).not.toMatch(/C 盘|\\/);

      // A data disk appears: detection again moves the folder onto it.
      mkdirSync(disk, { recursive: true });
      await inPage(
        `[...document.querySelectorAll('[data-testid=archive-card] button')].find((b) => b.innerText.trim() === '重新自动检测').click();`,
      );
      const root = join(disk, 'VELORA');
      await until(
        'the archive root on the disk',
        `return document.querySelector('[data-testid=archive-root]')?.innerText === args[0];`.replace(
          'args[0]',
          JSON.stringify(root),
        ),
      );
      expect(['小说', '视频', '素材'].every((d) => existsSync(join(root, d)))).toBe(true);

      await inPage(`document.querySelector('[data-testid=archive-all]').click();`);
      await until(
        'the archive notice',
        `return [...document.querySelectorAll('.el-message')].some((m) => m.innerText.includes('归档完成：故事 1 部 · 视频 0 部 · 素材 0 个'));`,
      );
      const novels = readdirSync(join(root, '小说'));
      expect(novels.some((n) => n.startsWith('桌面归档'))).toBe(true);
      await inPage(
        `await new Promise((r) => setTimeout(r, 500)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
      );
      await screenshot(
        shell.win.screen.display,
        SCREEN.width,
        SCREEN.height,
        join(shots, 'desktop-archive-card.png'),
      );

      await inPage(`document.querySelector('[data-testid=archive-reveal]').click();`);
      const opened = join(shell.home, 'opened.txt');
      await shell.waitFor(
        'the opener given the archive folder',
        () => existsSync(opened) && readFileSync(opened, 'utf8').trim().split('\n').includes(root),
      );
    });

    it('shows 「已启用」 only while 自动归档 is ticked', async () => {
      await inPage(`location.hash = '#/profile';`);
      await until('the archive root', `return !!document.querySelector('[data-testid=archive-root]');`);
      const badge = () =>
        inPage<string | null>(
          `return document.querySelector('[data-testid=archive-badge]')?.innerText ?? null;`,
        );
      const box = `[...document.querySelectorAll('[data-testid=archive-card] .el-checkbox')].find((b) => b.innerText.includes('自动归档'))`;
      const ticked = () => inPage<boolean>(`return ${box}.classList.contains('is-checked');`);
      expect(await ticked()).toBe(false);
      expect(await badge()).toBeNull();
      await inPage(`${box}.click();`);
      await until(
        'the badge',
        `return document.querySelector('[data-testid=archive-badge]')?.innerText === '已启用';`,
      );
      expect(await ticked()).toBe(true);
      await inPage(`${box}.click();`);
      await until('no badge', `return !document.querySelector('[data-testid=archive-badge]');`);
      expect(await ticked()).toBe(false);
    });

    it('offers no invite link in the window, whose page has no address a friend could open', async () => {
      await inPage(`location.hash = '#/referral';`);
      await until('the referral page', `return !!document.querySelector('[data-testid=copy-link]');`);
      const button = await inPage<{ disabled: boolean; title: string }>(
        `const b = document.querySelector('[data-testid=copy-link]'); return { disabled: b.disabled, title: b.title };`,
      );
      expect(button).toEqual({
        disabled: true,
        title: '桌面客户端没有可分享的网页地址，请复制邀请码或分享文案',
      });
    });
  },
);
