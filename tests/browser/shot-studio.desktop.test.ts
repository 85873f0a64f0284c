// The shot studio in the real desktop window: with an archive folder, a split board is written as
// a file into the archive's ".boards" folder through the file-system plug-in, and after a reload
// it comes back from that file without a model call.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { desktopShellAvailable, fakeDataDisk, useDesktopShell } from './desktopShell';
import { controlHeaders } from '../standin/control';

const TEXT = Array.from(
  { length: 6 },
  (_x, i) => `雨巷第${i + 1}幕，林默沿着潮湿的青石板路慢慢走向远处那盏昏黄的路灯下面。`,
).join('');
const BOOK = {
  id: 'book-1767225600001',
  title: '桌面分镜',
  category: '未分类',
  synopsis: '',
  chapters: [{ no: 1, title: '开端', content: TEXT, wordCount: 0 }],
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
};
const REPLY = JSON.stringify(
  Array.from({ length: 6 }, (_x, i) => ({
    prompt: `雨巷镜${i + 1}：林默走在长街上`,
    shotType: '中景',
    lines: [],
  })),
);

describe.skipIf(!desktopShellAvailable())('shot studio in the desktop window', { timeout: 180_000 }, () => {
  const shell = useDesktopShell({
    name: 'quorix-shots-desktop',
    screen: { width: 1366, height: 868 },
    env: () => {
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
  const modelCalls = () => shell.standin.requestLog().filter((e) => e.path === '/api/v1/llm/chat').length;

  it('the split board lands in <root>/.boards/<book>__1.json and comes back from it after a reload', async () => {
    const res = await fetch(shell.standin.url + '/api/v1/standin/llm/script', {
      method: 'POST',
      headers: controlHeaders(shell.standin.controlSecret),
      body: JSON.stringify([{ match: '雨巷第1幕', content: REPLY }]),
    });
    expect(res.ok).toBe(true);
    await until('the sign-in page', `return !!document.querySelector('[data-testid=demo-login]');`);
    await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
    await until('the home page', `return location.hash === '#/home';`);
    await until(
      'the archive folder',
      `return !!JSON.parse(localStorage.getItem('quorix_archive_cfg') || '{}').root;`,
    );
    await inPage(`location.hash = '#/shots?book=${BOOK.id}&chapter=1';`);
    const board = `return (document.querySelector('[data-testid=board-pager]')?.textContent || '').includes('共 6 镜');`;
    await until('the split board', board);

    const file = join(shell.home, 'disk', 'VELORA', '.boards', `${BOOK.id}__1.json`);
    await shell.waitFor('the board file', () => existsSync(file));
    const text = readFileSync(file, 'utf8');
    expect(text).not.toContain('\n');
    const row = JSON.parse(text) as {
      bookId: string;
      chapterNo: number;
      ver: number;
      shots: Array<{ prompt: string }>;
    };
    expect(row).toMatchObject({ bookId: BOOK.id, chapterNo: 1, ver: 1 });
    expect(row.shots.map((s) => s.prompt)).toEqual(
      Array.from({ length: 6 }, (_x, i) => `雨巷镜${i + 1}：林默走在长街上`),
    );

    // Nothing in local storage: the board comes back from the file alone.
    shell.standin.clearLog();
    await inPage(`localStorage.removeItem('quorix_shot_cache_v1');`);
    // The driver's reload waits for the new page: the board below is the new page's.
    await shell.reload();
    await until('the stored board', board);
    expect(modelCalls()).toBe(0);
  });
});
