// The creation archive in the real program: WebKitWebDriver starts the test-only entry on a private
// virtual screen with a temporary HOME; the page's own archive code (bundled from web/) prepares
// the archive folder through the program, exports a novel into it through the file-system
// plug-in, and the re-import scan finds it again.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { after, before, test } from 'node:test';

import { AUTOMATION_BIN, SOURCE_DIR, openWindow, tempHome } from './desktop_support.mjs';

const require = createRequire(path.join(SOURCE_DIR, 'package.json'));
const esbuild = require('esbuild');

let win, home, root, mounts;

function bundle() {
  const out = esbuild.buildSync({
    entryPoints: [path.join(SOURCE_DIR, 'tests/desktop/archivePage.ts')],
    bundle: true,
    format: 'iife',
    write: false,
    target: 'es2022',
    define: {
      'process.env.NODE_ENV': '"production"',
      __VUE_OPTIONS_API__: 'true',
      __VUE_PROD_DEVTOOLS__: 'false',
      __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: 'false',
    },
    logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}

before(async () => {
  assert.ok(AUTOMATION_BIN && fs.existsSync(AUTOMATION_BIN), `test program not built: ${AUTOMATION_BIN}`);
  home = tempHome('quorix-archive-check-');
  // A data disk of its own, mounted inside the temporary HOME (the program reads this mount table).
  const disk = path.join(home, 'disk');
  fs.mkdirSync(disk);
  root = path.join(disk, 'VELORA');
  mounts = path.join(home, 'mounts');
  fs.writeFileSync(mounts, `/dev/root / ext4 rw 0 0\n/dev/sdz1 ${disk} ext4 rw,relatime 0 0\n`);
  win = await openWindow(AUTOMATION_BIN, { home, name: 'archive', env: { QUORIX_MOUNT_TABLE: mounts } });
  await win.driver.execute(bundle());
});

after(async () => {
  await win?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test('the archive folder is prepared, a novel is exported into it and re-import finds it', async () => {
  const book = {
    id: 'book-1741314000000',
    title: '桌面归档',
    category: '都市',
    synopsis: '真实窗口里的导出',
    createdAt: '2025-03-01T00:00:00.000Z',
    updatedAt: '2025-03-07T00:00:00.000Z',
    chapters: [
      { no: 1, title: '开端', content: '第一章的正文。', wordCount: 6 },
      { no: 2, title: '', content: '第二章的正文。', wordCount: 6 },
    ],
  };
  const r = await win.driver.page(
    `
    const a = window.__archiveCheck;
    localStorage.removeItem('quorix_novels');
    localStorage.removeItem('quorix_archive_cfg');
    const cfg = await a.ensureArchiveRoot();
    const folder = await a.archiveNovel(arguments[0]);
    const scan = await a.scanArchive();
    const result = await a.importFromArchive({ novels: scan.novels });
    return { cfg, folder, scan, result, shelf: a.listBooks() };`,
    book,
  );
  assert.ok(!r.error, r.error);
  const { cfg, folder, scan, result, shelf } = r.value;
  assert.deepEqual({ root: cfg.root, manual: cfg.manual }, { root, manual: false });

  // On a machine without an archive folder the program chose the data disk and prepared VELORA.
  for (const sub of ['小说', '视频', '素材', '案例库'])
    assert.ok(fs.statSync(path.join(root, sub)).isDirectory(), sub);

  // The export landed on disk, with the page's names and texts.
  assert.ok(folder.startsWith(path.join(root, '小说', '桌面归档_')), folder);
  assert.deepEqual(fs.readdirSync(folder).sort(), [
    '作品信息.json',
    '全书_桌面归档.md',
    '第01章_开端.md',
    '第02章_未命名.md',
  ]);
  assert.equal(
    fs.readFileSync(path.join(folder, '第01章_开端.md'), 'utf8'),
    '# 第1章 开端\n\n第一章的正文。\n',
  );
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(folder, '作品信息.json'), 'utf8')), {
    id: book.id,
    title: '桌面归档',
    category: '都市',
    chapterCount: 2,
    wordCount: 12,
    createdAt: book.createdAt,
    updatedAt: book.updatedAt,
  });
  assert.equal(fs.readdirSync(folder).filter((f) => f.endsWith('.tmp')).length, 0);

  // The scan finds it and the import brings it back onto the shelf.
  assert.equal(scan.root, root);
  assert.deepEqual(scan.errors, []);
  assert.equal(scan.novels.length, 1);
  assert.equal(scan.novels[0].title, '桌面归档');
  assert.equal(scan.novels[0].id, book.id);
  assert.equal(scan.novels[0].hasContent, true);
  assert.deepEqual(result, { imported: 1, skipped: 0, failed: 0, messages: ['《桌面归档》：已导入 2 章'] });
  assert.deepEqual(
    shelf.map((b) => [b.id, b.chapters.map((c) => c.content)]),
    [[book.id, ['第一章的正文。', '第二章的正文。']]],
  );
});

test('outside the granted folders the page cannot write', async () => {
  const r = await win.driver.page(
    `return await window.__QUORIX__.plugin('fs', 'write_text_file', { path: arguments[0], data: 'x' });`,
    path.join(home, 'outside.txt'),
  );
  assert.match(r.error ?? '', /forbidden path/);
  assert.equal(fs.existsSync(path.join(home, 'outside.txt')), false);
});
