// The novel studio in the real desktop window: a chapter edited on the page reaches the archive
// folder on disk after the one-second automatic save and the archive's own wait; a chapter edited
// just before F5 reaches it before the page loads again; one whose page ended before the archive's
// wait reaches it when the page starts again. The program's test entry runs on a private virtual
// screen with a data disk of its own, where it prepares the archive folder.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  desktopShellAvailable,
  fakeDataDisk,
  pressKeys,
  useDesktopShell,
  webProcesses,
} from './desktopShell';

const BOOK = {
  id: 'book-1767225600000',
  title: '桌面写作',
  category: '未分类',
  synopsis: '',
  chapters: [{ no: 1, title: '开端', content: '第一句。', wordCount: 0 }],
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
};

describe.skipIf(!desktopShellAvailable())('novel studio in the desktop window', { timeout: 180_000 }, () => {
  const shell = useDesktopShell({
    name: 'quorix-novel-desktop',
    screen: { width: 1366, height: 868 },
    env: () => {
      // A data disk inside the temporary HOME, named by the mount table the program reads.
      const { mounts } = fakeDataDisk(shell.home);
      return { QUORIX_MOUNT_TABLE: mounts };
    },
    prepare: `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       localStorage.setItem('quorix_archive_cfg', JSON.stringify({ auto: true }));
       localStorage.setItem('quorix_novels', ${JSON.stringify(JSON.stringify([BOOK]))});
       location.hash = '#/login';`,
  });
  const { inPage, until } = shell;

  it('an edited chapter reaches the archive folder after the automatic save and the archive wait', async () => {
    await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
    await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
    await until('the home page', `return location.hash === '#/home';`);
    await until(
      'the archive folder',
      `return !!JSON.parse(localStorage.getItem('quorix_archive_cfg') || '{}').root;`,
    );
    await inPage(`location.hash = '#/novel';`);
    await until('the chapter tree', `return !!document.querySelector('[data-testid=shelf-chapter] .ns-ch');`);
    await inPage(`document.querySelector('[data-testid=shelf-chapter] .ns-ch').click();`);
    await until('the editor', `return !!document.querySelector('[data-testid=chapter-content]');`);
    await inPage(`
      const t = document.querySelector('[data-testid=chapter-content]');
      t.value = '第一句。桌面窗口里写下的第二句。';
      t.dispatchEvent(new Event('input', { bubbles: true }));`);
    await until('the automatic save', `return !!document.querySelector('[data-testid=saved-at]');`);

    const root = join(shell.home, 'disk', 'VELORA', '小说');
    let file = '';
    await shell.waitFor('the chapter file in the archive', () => {
      if (!existsSync(root)) return false;
      const folder = readdirSync(root).find((f) => f.startsWith('桌面写作_'));
      if (!folder) return false;
      file = join(root, folder, '第01章_开端.md');
      return existsSync(file) && readFileSync(file, 'utf8').includes('第二句');
    });
    expect(readFileSync(file, 'utf8')).toBe('# 第1章 开端\n\n第一句。桌面窗口里写下的第二句。\n');
  });

  const chapterFile = () => {
    const root = join(shell.home, 'disk', 'VELORA', '小说');
    const folder = existsSync(root) ? readdirSync(root).find((f) => f.startsWith('桌面写作_')) : undefined;
    const file = folder ? join(root, folder, '第01章_开端.md') : '';
    return file && existsSync(file) ? readFileSync(file, 'utf8') : '';
  };
  /** Types `text` as the chapter's content, with the page's timers of `heldMs` held (never run). */
  const typeHolding = (text: string, heldMs: number) =>
    inPage(
      `const plain = window.setTimeout.bind(window);
       window.setTimeout = (fn, ms, ...rest) => (ms === args[1] ? 0 : plain(fn, ms, ...rest));
       const t = document.querySelector('[data-testid=chapter-content]');
       t.value = args[0];
       t.dispatchEvent(new Event('input', { bubbles: true }));
       window.__beforeReload = true;`,
      text,
      heldMs,
    );
  const openChapter = async () => {
    await until('the chapter tree', `return !!document.querySelector('[data-testid=shelf-chapter] .ns-ch');`);
    await inPage(`document.querySelector('[data-testid=shelf-chapter] .ns-ch').click();`);
    await until('the editor', `return !!document.querySelector('[data-testid=chapter-content]');`);
  };

  it('a chapter edited just before F5 reaches the archive folder before the page loads again', async () => {
    await openChapter();
    // The one-second save is held: the text still waits for it when F5 comes.
    const text = '第一句。按下 F5 之前刚写下的一句。';
    await typeHolding(text, 1000);
    expect(chapterFile()).not.toContain('F5');
    pressKeys(shell.win.screen.display, ['F5']);
    await until(
      'the page loaded again by F5',
      `return !window.__beforeReload && !!window.__QUORIX__ && document.readyState === 'complete';`,
    );
    expect(chapterFile()).toBe(`# 第1章 开端\n\n${text}\n`);
  });

  // Last: the driver's session ends with the page's process.
  it('a chapter whose page ended before the archive’s wait reaches the archive folder when the page starts again', async () => {
    await inPage(`location.hash = '#/novel';`);
    await openChapter();
    // The archive's three-second wait is held: only the store gets the text.
    const text = '第一句。页面结束之前写下的一句。';
    await typeHolding(text, 3000);
    await until(
      'the store',
      `return JSON.parse(localStorage.getItem('quorix_novels'))[0].chapters[0].content === args[0];`.replace(
        'args[0]',
        JSON.stringify(text),
      ),
    );
    expect(chapterFile()).not.toContain('页面结束');
    for (const pid of webProcesses(shell.home)) process.kill(pid, 'SIGKILL');
    await shell.waitFor('the chapter file written by the page started again', () =>
      chapterFile().includes('页面结束'),
    );
    expect(chapterFile()).toBe(`# 第1章 开端\n\n${text}\n`);
  });
});
