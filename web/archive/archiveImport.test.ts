// Export, scan and import round trip over a temporary archive folder behind the page bridge:
// dated snapshots of one book merged, an id clash avoided, a renamed newer work left alone.
process.env.TZ = 'Asia/Shanghai';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { freshArchiveEnv, type ArchiveEnv } from '../../tests/kits/archiveTestKit';

let env: ArchiveEnv;
let root: string;

const chapter = (no: number, title: string, content: string) => ({
  no,
  title,
  content,
  wordCount: content.length,
});

const STORY = {
  id: 'book-1740787200000',
  title: '雨夜归人',
  category: '都市',
  synopsis: '回家的故事',
  createdAt: '2025-03-01T00:00:00.000Z',
};

async function archiveOn(day: string, fn: () => Promise<unknown>) {
  vi.setSystemTime(new Date(`${day}T12:00:00+08:00`));
  await fn();
}

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
  env = await freshArchiveEnv();
  root = path.join(env.bridge.home, 'archive');
  fs.mkdirSync(root);
  env.storage.setItem('quorix_archive_cfg', JSON.stringify({ root, manual: true }));
  await env.archive.ensureArchiveRoot();
}, 120_000); // the first fresh import of the modules is slow on a busy machine
afterEach(() => {
  env.bridge.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function exportEverything() {
  const { archiveNovel, archiveWork } = env.archive;
  // Three dated snapshots of one book, each richer than the one before.
  await archiveOn('2025-03-05', () =>
    archiveNovel({
      ...STORY,
      updatedAt: '2025-03-05T01:00:00.000Z',
      chapters: [chapter(1, '雨', '第一章正文')],
    }),
  );
  await archiveOn('2025-03-06', () =>
    archiveNovel({
      ...STORY,
      updatedAt: '2025-03-06T01:00:00.000Z',
      chapters: [chapter(1, '雨', '第一章正文'), chapter(2, '门', '第二章正文')],
    }),
  );
  await archiveOn('2025-03-07', () =>
    archiveNovel({
      ...STORY,
      updatedAt: '2025-03-07T01:00:00.000Z',
      chapters: [
        chapter(1, '雨', '第一章正文'),
        chapter(2, '门', '第二章正文'),
        chapter(3, '归', '第三章正文'),
      ],
    }),
  );
  // A book whose id the application uses for a different book.
  await archiveNovel({
    id: 'book-100',
    title: '旧城往事',
    category: '年代',
    synopsis: '',
    createdAt: '2024-01-01T00:00:00.000Z',
    updatedAt: '2024-02-01T00:00:00.000Z',
    chapters: [chapter(1, '', '往事正文')],
  });
  // A work that was renamed in the application after this snapshot, and one the application lacks.
  const shots = [{ id: 's1', shotNo: 1, status: 'pending', prompt: 'p' }];
  await archiveWork({
    id: 'work_a',
    title: '旧名字',
    mode: 'drama',
    stage: 'rendering',
    createdAt: '2025-03-01T00:00:00.000Z',
    updatedAt: '2025-03-02T00:00:00.000Z',
    episodes: [{ no: 1, title: '一', shots }],
  });
  await archiveWork({
    id: 'work_b',
    title: '新作品',
    mode: 'product',
    stage: 'done',
    createdAt: '2025-03-03T00:00:00.000Z',
    updatedAt: '2025-03-04T00:00:00.000Z',
    episodes: [{ no: 1, title: '一', shots: [...shots, { ...shots[0], id: 's2', shotNo: 2 }] }],
  });
  // Folders written by hand: a book without its information file, one with headings only, and a
  // work folder whose information lacks an id.
  const loose = path.join(root, '小说', '散稿_2025-01-02');
  fs.mkdirSync(loose);
  fs.writeFileSync(path.join(loose, '第01章_开头.md'), '# 第1章 开头\n\n散稿正文\n');
  const hollow = path.join(root, '小说', '空本子_2025-01-03');
  fs.mkdirSync(hollow);
  fs.writeFileSync(
    path.join(hollow, '全书_空本子.md'),
    '# 空本子\n\n> 分类：x\n\n## 第1章 一\n\n\n\n---\n\n## 第2章 二\n\n\n',
  );
  const noId = path.join(root, '视频', '无名_2025-01-04');
  fs.mkdirSync(noId);
  fs.writeFileSync(path.join(noId, '作品信息.json'), JSON.stringify({ title: '无名', episodes: [] }));
}

describe('re-import', () => {
  it('scans, merges snapshots, avoids an id clash and never overwrites a renamed newer work', async () => {
    await exportEverything();
    vi.setSystemTime(new Date('2025-03-10T12:00:00+08:00'));
    // The application on this machine: a different book under book-100, and work_a renamed later.
    env.novels.saveBook(
      {
        id: 'book-100',
        title: '别的书',
        category: '',
        synopsis: '',
        chapters: [chapter(1, '', '别的')],
        createdAt: '2023-01-01T00:00:00.000Z',
        updatedAt: '2023-01-02T00:00:00.000Z',
      },
      { keepUpdatedAt: true, skipArchive: true },
    );
    await env.works.saveWork({
      id: 'work_a',
      title: '新名字',
      category: '',
      mode: 'drama',
      stage: 'done',
      episodes: [],
      createdAt: '2025-03-01T00:00:00.000Z',
      updatedAt: '2025-03-09T00:00:00.000Z',
    });

    const scan = await env.imports.scanArchive();
    expect(scan.errors).toEqual([]);
    const novels = Object.fromEntries(scan.novels.map((n) => [n.title, n]));
    expect(Object.keys(novels).sort()).toEqual(['散稿', '旧城往事', '空本子', '雨夜归人'].sort());

    const story = novels['雨夜归人']!;
    expect(story).toMatchObject({
      id: STORY.id,
      snapshotCount: 3,
      dirName: '雨夜归人_2025-03-07',
      chapterCount: 3,
      updatedAt: '2025-03-07T01:00:00.000Z',
      synopsis: '回家的故事',
      hasContent: true,
      inApp: false,
    });
    expect(env.imports.itemMetaLine(story)).toBe('3 章 · 15 字 · 2025-03-07 09:00 · 已合并 3 份快照');

    const clash = novels['旧城往事']!;
    expect(clash.idChanged).toBe(true);
    expect(clash.id).not.toBe('book-100');
    expect(env.imports.itemMetaLine(clash)).toContain(' · id 已自动避让冲突');

    expect(novels['散稿']).toMatchObject({
      id: 'book-archive-散稿_2025-01-02',
      chapterCount: 1,
      hasContent: false,
    });
    expect(novels['空本子']).toMatchObject({ chapterCount: 2, hasContent: false });
    expect(env.imports.itemStatus(novels['空本子']!)).toBe('无正文');

    expect(scan.works.map((w) => w.id).sort()).toEqual(['work_a', 'work_b']);
    const renamed = scan.works.find((w) => w.id === 'work_a')!;
    expect(renamed).toMatchObject({ title: '旧名字', inApp: true, newerInApp: true });
    expect(env.imports.itemStatus(renamed)).toBe('已导入·应用内更新');
    expect(env.imports.isPreselected(renamed)).toBe(false);

    const preselected = [...scan.novels, ...scan.works].filter(env.imports.isPreselected);
    expect(preselected.map((i) => i.title).sort()).toEqual(['新作品', '旧城往事', '雨夜归人'].sort());

    // Importing everything, the renamed work included: it is skipped, the others come back.
    const result = await env.imports.importFromArchive({ novels: scan.novels, works: scan.works });
    // "散稿" has no information file, so the scan cannot tell that it has text; read back it has.
    expect(result).toMatchObject({ imported: 4, skipped: 1, failed: 1 });
    expect(result.messages).toEqual([
      ...scan.novels.map((n) =>
        n.title === '空本子'
          ? '《空本子》：归档目录里没有可解析的章节正文'
          : `《${n.title}》：已导入 ${n.title === '雨夜归人' ? 3 : 1} 章`,
      ),
      ...scan.works.map((w) =>
        w.id === 'work_a' ? '「旧名字」：应用内已有更新的版本，已跳过' : '「新作品」：已导入 1 集 / 2 镜',
      ),
    ]);

    const shelf = env.novels.listBooks();
    const back = shelf.find((b) => b.id === STORY.id)!;
    expect(back).toMatchObject({
      title: '雨夜归人',
      synopsis: '回家的故事',
      updatedAt: '2025-03-07T01:00:00.000Z',
    });
    expect(back.chapters.map((c) => [c.no, c.title, c.content])).toEqual([
      [1, '雨', '第一章正文'],
      [2, '门', '第二章正文'],
      [3, '归', '第三章正文'],
    ]);
    expect(shelf.find((b) => b.id === 'book-100')!.title).toBe('别的书');
    expect(shelf.find((b) => b.id === clash.id)!.title).toBe('旧城往事');
    expect((await env.works.loadWork('work_a')).title).toBe('新名字');
    expect((await env.works.loadWork('work_b')).title).toBe('新作品');

    // Imported books are not archived back at once.
    expect(fs.readdirSync(path.join(root, '小说')).length).toBe(6);

    // Scanning again shows what came back as imported.
    const again = await env.imports.scanArchive();
    const status = Object.fromEntries(
      [...again.novels, ...again.works].map((i) => [i.title, env.imports.itemStatus(i)]),
    );
    expect(status).toEqual({
      雨夜归人: '已导入·应用内更新',
      旧城往事: '已导入·应用内更新',
      散稿: '已导入·应用内更新',
      空本子: '无正文',
      旧名字: '已导入·应用内更新',
      新作品: '已导入·应用内更新',
    });
    expect(env.imports.scanSubtitle(again)).toBe('共发现 6 部作品 · 可导入 0 部');
  });

  it('the probe asks for a root first and stays silent when there is none', async () => {
    env.storage.removeItem('quorix_archive_cfg');
    env.bridge.failing.set('ensure_archive_root', '没有检测到 C 盘以外的可用磁盘');
    await expect(env.imports.probeArchiveImports()).resolves.toBeNull();
    env.bridge.failing.clear();
    fs.mkdirSync(path.join(env.bridge.detectedRoot, '视频', '作品_2025-01-01'), { recursive: true });
    fs.writeFileSync(
      path.join(env.bridge.detectedRoot, '视频', '作品_2025-01-01', '作品信息.json'),
      JSON.stringify({ id: 'w1', title: '作品', episodes: [] }),
    );
    await expect(env.imports.probeArchiveImports()).resolves.toEqual({
      novels: 0,
      works: 1,
      root: env.bridge.detectedRoot,
    });
  });

  it.each([
    ['第03章_归途.md', 3, '归途'],
    ['第12章.md', 12, ''],
    ['全书_x.md', 0, '全书_x'],
  ])('file name %s reads as chapter %i titled %j', (name, no, title) => {
    expect(env.imports.chapterNoFromFileName(name)).toBe(no);
    expect(env.imports.chapterTitleFromFileName(name)).toBe(title);
  });

  it('a chapter file loses its heading line only', () => {
    expect(env.imports.stripChapterHeading('#  第 3 章 归途\n\n正文\n## 第4章 不是开头')).toBe(
      '正文\n## 第4章 不是开头',
    );
  });
});
