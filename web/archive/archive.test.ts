// The creation archive's settings, folder functions and writers over a temporary folder behind
// the page bridge; the files written are compared with the golden files in tests/fixtures/archive.
process.env.TZ = 'Asia/Shanghai';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FIXED_NOW,
  freshArchiveEnv,
  readFolders,
  readTree,
  type ArchiveEnv,
} from '../../tests/kits/archiveTestKit';

const GOLDEN = path.resolve(__dirname, '../../tests/fixtures/archive/export');
const PNG_1PX =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

let env: ArchiveEnv;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
  vi.setSystemTime(FIXED_NOW);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'info').mockImplementation(() => undefined);
});
afterEach(() => {
  env?.archive.cancelPendingArchives();
  env?.bridge?.uninstall();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

export const SAMPLE_BOOK = {
  id: 'book-1741314000000',
  title: '雨夜/归人',
  category: '都市',
  synopsis: '一个关于回家的故事。',
  createdAt: '2025-03-01T02:00:00.000Z',
  updatedAt: '2025-03-06T08:00:00.000Z',
  chapters: [
    { no: 7, title: '', content: '第七章的正文。', wordCount: 6 },
    { no: 1, title: '雨夜', content: '雨下了一整夜。\n她推开门。', wordCount: 10 },
    { no: 2, title: '空白', content: '   ', wordCount: 0 },
  ],
};

export const SAMPLE_WORK = {
  id: 'work_01',
  title: '重生之县城',
  category: '都市',
  mode: 'drama',
  stage: 'rendering',
  scriptSource: 'ai',
  request: { prompt: '县城女孩逆袭' },
  createdAt: '2025-03-02T00:00:00.000Z',
  updatedAt: '2025-03-06T09:00:00.000Z',
  episodes: [
    {
      no: 1,
      title: '开端',
      hook: '她收到一封信',
      twist: '',
      synopsis: '回到 1998 年',
      shots: [
        {
          id: 's1',
          shotNo: 1,
          shotType: '特写',
          cameraMove: '缓推',
          duration: 3,
          description: '信封上的字',
          prompt: 'close-up of a letter',
          negativePrompt: 'blur',
          status: 'done',
          videoUrl: 'data:video/mp4;base64,AAECAw==',
        },
        {
          id: 's2',
          shotNo: 2,
          shotType: '中景',
          cameraMove: '固定',
          duration: 5,
          description: '她站在门口',
          prompt: 'a girl at the door',
          status: 'pending',
        },
      ],
    },
  ],
};

async function desktopWithRoot(extra: Record<string, unknown> = {}): Promise<string> {
  env = await freshArchiveEnv();
  const root = path.join(env.bridge.home, 'picked');
  fs.mkdirSync(root);
  env.storage.setItem('quorix_archive_cfg', JSON.stringify({ root, manual: true, ...extra }));
  await env.archive.ensureArchiveRoot();
  return root;
}

describe('archive settings', () => {
  it('reads unreadable settings as no root, automatic archive off', async () => {
    env = await freshArchiveEnv();
    env.storage.setItem('quorix_archive_cfg', '{not json');
    expect(env.archive.getArchiveConfig()).toEqual({ root: null, auto: false });
    expect(env.archive.saveArchiveConfig({ auto: true })).toEqual({ root: null, auto: true });
    expect(env.archive.getArchiveConfig()).toEqual({ root: null, auto: true });
  });

  it.each([
    [{ root: '/data/Mine', manual: true }, '/data/Mine'],
    [{ root: 'D:\\velora' }, 'D:\\velora'],
    [{ root: '/media/disk/VELORA/' }, '/media/disk/VELORA/'],
    [{ root: '/media/disk/Other' }, null],
    [{ root: null, manual: true }, null],
  ])('keeps %j as %j', async (cfg, kept) => {
    env = await freshArchiveEnv();
    env.storage.setItem('quorix_archive_cfg', JSON.stringify(cfg));
    expect(env.archive.keptArchiveRoot()).toBe(kept);
  });

  it('a hand-picked root survives restarts; an automatic root that is not a VELORA folder is chosen again', async () => {
    const root = await desktopWithRoot();
    expect(env.archive.getArchiveConfig()).toMatchObject({ root, manual: true });
    expect(readFolders(root)).toEqual(['小说', '案例库', '素材', '视频']);

    env.storage.setItem('quorix_archive_cfg', JSON.stringify({ root, manual: false }));
    const cfg = await env.archive.ensureArchiveRoot();
    expect(cfg).toMatchObject({ root: env.bridge.detectedRoot, manual: false });
    const asked = env.bridge.calls.filter((c) => c.name === 'ensure_archive_root').map((c) => c.args.current);
    expect(asked).toEqual([root, null]);
  });

  it('picking a folder grants it and creates the three creation folders', async () => {
    env = await freshArchiveEnv();
    env.bridge.pickedFolder = path.join(env.bridge.home, 'hand');
    await expect(env.archive.pickArchiveRoot()).resolves.toMatchObject({
      root: env.bridge.pickedFolder,
      manual: true,
    });
    expect(readFolders(env.bridge.pickedFolder)).toEqual(['小说', '素材', '视频']);
    env.bridge.pickedFolder = null;
    await expect(env.archive.pickArchiveRoot()).rejects.toThrow('未选择目录');
  });

  it.each([
    ['without a stored root', null],
    ['with a root stored by an earlier desktop run', '/home/someone/归档'],
  ])(
    'in a browser every folder function and writer refuses with the archive notice, %s',
    async (_n, root) => {
      env = await freshArchiveEnv({ desktop: false });
      if (root) env.storage.setItem('quorix_archive_cfg', JSON.stringify({ root, manual: true }));
      const text = '本地创作档案要把作品写进你自己电脑的文件夹，浏览器没有权限访问本地目录。';
      const a = env.archive;
      for (const call of [
        () => a.ensureArchiveRoot(),
        () => a.redetectArchiveRoot(),
        () => a.pickArchiveRoot(),
        () => a.revealArchiveRoot(),
        () => a.archiveNovel(SAMPLE_BOOK),
        () => a.archiveWork(SAMPLE_WORK as never),
        () => a.archiveAsset({ type: 'copy', name: '文案', text: '一句话' }),
        () => a.archiveCharacter({ name: '苏晚', imageUrl: PNG_1PX }),
        () => a.archiveAll([SAMPLE_BOOK], [SAMPLE_WORK as never], [], []),
      ]) {
        await expect(call()).rejects.toMatchObject({
          code: 'DESKTOP_ONLY',
          capability: 'archive',
          message: text,
        });
      }
      await expect(env.archive.grantArchiveRoot()).resolves.toBe(false);
      expect(env.archive.hasArchiveRoot()).toBe(false);
    },
  );

  it('where the automatic folder was made is told once; a hand-picked folder is not told', async () => {
    env = await freshArchiveEnv();
    expect(env.archive.takeArchiveRootNotice()).toBeNull();
    const cfg = await env.archive.ensureArchiveRoot();
    expect(env.archive.takeArchiveRootNotice()).toBe(
      `本地创作档案的文件夹已建在：${cfg.root}（可在「个人中心」更换）`,
    );
    expect(env.archive.takeArchiveRootNotice()).toBeNull();
    await env.archive.ensureArchiveRoot();
    expect(env.archive.takeArchiveRootNotice()).toBeNull();
    env.bridge.pickedFolder = path.join(env.bridge.home, 'hand');
    await env.archive.pickArchiveRoot();
    expect(env.archive.takeArchiveRootNotice()).toBeNull();
  });

  it('reveal needs a root and hands it to the program', async () => {
    env = await freshArchiveEnv();
    await expect(env.archive.revealArchiveRoot()).rejects.toThrow('尚未设置归档目录');
    const root = await desktopWithRoot();
    await env.archive.revealArchiveRoot();
    expect(env.bridge.revealed).toEqual([root]);
  });
});

describe('archive writers', () => {
  it('write the golden files', async () => {
    const root = await desktopWithRoot();
    const result = await env.archive.archiveAll(
      [SAMPLE_BOOK],
      [SAMPLE_WORK as never],
      [
        { type: 'copy', name: '卖点文案', text: '三秒抓住眼球' },
        { type: 'product', name: '香薰/蜡烛', dataUrl: PNG_1PX },
        { type: 'scene', name: '坏图', dataUrl: 'not a data url' },
      ],
      [
        { name: '苏晚', style: '职场精英', imageUrl: PNG_1PX },
        { name: '无图', style: '', imageUrl: 'https://example.invalid/x.png' },
      ],
    );
    expect(result).toEqual({ novels: 1, works: 1, assets: 3, errors: [] });
    const tree = readTree(root);
    if (process.env.UPDATE_GOLDEN) {
      fs.rmSync(GOLDEN, { recursive: true, force: true });
      for (const [rel, content] of Object.entries(tree)) {
        const p = path.join(GOLDEN, rel);
        fs.mkdirSync(path.dirname(p), { recursive: true });
        if (content.startsWith('base64:')) fs.writeFileSync(p, Buffer.from(content.slice(7), 'base64'));
        else fs.writeFileSync(p, content);
      }
    }
    expect(tree).toEqual(readTree(GOLDEN));
    expect(env.archive.getArchiveConfig().lastArchiveAt).toBe(FIXED_NOW.toISOString());
  });

  it('a second archive on the same day writes into the same folders; another day gets new ones', async () => {
    const root = await desktopWithRoot();
    await env.archive.archiveNovel(SAMPLE_BOOK);
    await env.archive.archiveNovel({ ...SAMPLE_BOOK, id: 'other' });
    expect(readFolders(path.join(root, '小说'))).toEqual(['雨夜_归人_2025-03-07']);
    vi.setSystemTime(new Date('2025-03-08T09:00:00+08:00'));
    await env.archive.archiveNovel(SAMPLE_BOOK);
    expect(readFolders(path.join(root, '小说'))).toEqual(['雨夜_归人_2025-03-07', '雨夜_归人_2025-03-08']);
  });

  it('the time of the last archive moves only when something was written', async () => {
    env = await freshArchiveEnv();
    const r = await env.archive.archiveAll([SAMPLE_BOOK], [], [], [{ name: '无图', imageUrl: '' }]);
    expect(r).toEqual({
      novels: 0,
      works: 0,
      assets: 0,
      errors: ['故事《雨夜/归人》：尚未设置归档目录', '角色「无图」：尚未设置归档目录'],
    });
    expect(env.archive.getArchiveConfig().lastArchiveAt).toBeUndefined();

    await desktopWithRoot({ auto: true });
    const none = await env.archive.archiveAll([], [], [{ type: 'scene', name: '空' }], []);
    expect(none).toEqual({ novels: 0, works: 0, assets: 0, errors: [] });
    expect(env.archive.getArchiveConfig().lastArchiveAt).toBeUndefined();
    // A character without a picture archives nothing, so the time stays unset.
    env.archive.autoArchiveAsset({ name: '无图', imageUrl: 'https://example.invalid/a.png' });
    await vi.runAllTimersAsync();
    expect(env.archive.getArchiveConfig().lastArchiveAt).toBeUndefined();
  });

  it('a refused write names the folder in Chinese, not in the words of the shell', async () => {
    env = await freshArchiveEnv();
    const root = path.join(env.bridge.home, 'not-granted');
    env.storage.setItem('quorix_archive_cfg', JSON.stringify({ root, manual: true }));
    const r = await env.archive.archiveAll([SAMPLE_BOOK], [], [], []);
    expect(r.errors).toEqual([`故事《雨夜/归人》：建文件夹失败：${root}/小说/雨夜_归人_2025-03-07`]);
    expect(console.warn).toHaveBeenCalledWith(
      '[archive] 文件操作失败',
      'mkdir',
      expect.stringMatching(/^forbidden path/),
    );
  });

  it('a failed shot download is skipped and does not fail the work', async () => {
    const root = await desktopWithRoot();
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => new Response('gone', { status: 404 })),
    );
    const work = structuredClone(SAMPLE_WORK);
    work.episodes[0]!.shots[0]!.videoUrl = 'https://cdn.example.invalid/1.mp4';
    const dir = await env.archive.archiveWork(work as never);
    expect(Object.keys(readTree(dir))).toEqual(['作品信息.json', '分镜剧本.md']);
    expect(dir.startsWith(root)).toBe(true);
    vi.unstubAllGlobals();
  });

  const CLIP = Buffer.concat([Buffer.from([0, 0, 0, 24]), Buffer.from('ftypisom'), Buffer.alloc(5000, 9)]);
  it.each<[string, Buffer | string, string, boolean]>([
    ['a clip', CLIP, 'video/mp4', true],
    ['an HTML page answered with 200', '<html><body>登录</body></html>', 'text/html', false],
    [
      'bytes that are no media',
      'just some text, long enough to be judged',
      'application/octet-stream',
      false,
    ],
  ])(
    'a shot fetched over the network is streamed into its file only when it is media: %s',
    async (_n, body, type, kept) => {
      await desktopWithRoot();
      vi.stubGlobal(
        'fetch',
        vi.fn(
          async () =>
            new Response(typeof body === 'string' ? body : new Uint8Array(body), {
              status: 200,
              headers: { 'content-type': type },
            }),
        ),
      );
      const work = structuredClone(SAMPLE_WORK);
      work.episodes[0]!.shots[0]!.videoUrl = 'https://cdn.example.invalid/1.mp4';
      const dir = await env.archive.archiveWork(work as never);
      const clips = fs.readdirSync(dir).filter((f) => f !== '作品信息.json' && f !== '分镜剧本.md');
      if (kept) {
        expect(clips).toHaveLength(1);
        expect(clips[0]).toMatch(/\.mp4$/);
        expect(fs.readFileSync(path.join(dir, clips[0]!)).equals(CLIP)).toBe(true);
      } else expect(clips).toEqual([]);
      expect(env.bridge!.calls.some((c) => c.name === 'fs.write_file')).toBe(false);
      vi.unstubAllGlobals();
    },
  );
});

describe('automatic archive', () => {
  it('three saves of one book within 3 s archive it once, with the last content', async () => {
    const root = await desktopWithRoot({ auto: true });
    for (const n of [1, 2, 3]) {
      env.novels.saveBook({ ...SAMPLE_BOOK, synopsis: `第${n}版` });
      await vi.advanceTimersByTimeAsync(1_000);
    }
    expect(readTree(root)).toEqual({});
    await vi.advanceTimersByTimeAsync(2_000);
    const whole = readTree(root)['小说/雨夜_归人_2025-03-07/全书_雨夜_归人.md'];
    expect(whole).toContain('**简介**：第3版');
    expect(env.archive.getArchiveConfig().lastArchiveAt).toBeDefined();
  });

  const chapterOne = (root: string) => readTree(root)['小说/雨夜_归人_2025-03-07/第01章_雨夜.md'];
  const owed = () => JSON.parse(env.storage.getItem('quorix_archive_owed_v1') ?? '[]') as string[];
  const edited = (text: string) => ({
    ...SAMPLE_BOOK,
    chapters: SAMPLE_BOOK.chapters.map((c) => (c.no === 1 ? { ...c, content: text } : c)),
  });

  it('a save still waiting for its delay is written at once before the page goes, and once only', async () => {
    const root = await desktopWithRoot({ auto: true });
    env.novels.saveBook(edited('刷新前写下的一句。'));
    expect(owed()).toEqual([SAMPLE_BOOK.id]);
    expect(readTree(root)).toEqual({});
    await env.archive.flushNovelArchives();
    expect(chapterOne(root)).toBe('# 第1章 雨夜\n\n刷新前写下的一句。\n');
    expect(owed()).toEqual([]);
    // The write the delay would have made is not made again.
    const file = path.join(root, '小说/雨夜_归人_2025-03-07/第01章_雨夜.md');
    fs.writeFileSync(file, 'x');
    await vi.runAllTimersAsync();
    expect(fs.readFileSync(file, 'utf8')).toBe('x');
  });

  it('a copy the page went without is written at the next start', async () => {
    const root = await desktopWithRoot({ auto: true });
    env.novels.saveBook(edited('关窗前写下的一句。'));
    // The page goes before the archive's delay is over: its timers go with it.
    env.archive.cancelPendingArchives();
    await vi.runAllTimersAsync();
    expect(readTree(root)).toEqual({});
    expect(owed()).toEqual([SAMPLE_BOOK.id]);
    expect(await env.archive.archiveOwedNovels(env.novels.listBooks())).toBe(1);
    expect(chapterOne(root)).toBe('# 第1章 雨夜\n\n关窗前写下的一句。\n');
    expect(owed()).toEqual([]);
    expect(await env.archive.archiveOwedNovels(env.novels.listBooks())).toBe(0);
  });

  it.each<[string, (root: string) => void, number, string[]]>([
    [
      'a book deleted since: owed nothing, nothing written',
      () => env.novels.deleteBook(SAMPLE_BOOK.id),
      0,
      [],
    ],
    [
      'the automatic archive turned off: still owed, nothing written',
      () => env.archive.saveArchiveConfig({ auto: false }),
      0,
      [SAMPLE_BOOK.id],
    ],
    [
      'a folder that cannot be made: still owed',
      (root) => {
        fs.mkdirSync(path.join(root, '小说'), { recursive: true });
        fs.writeFileSync(path.join(root, '小说/雨夜_归人_2025-03-07'), '');
      },
      0,
      [SAMPLE_BOOK.id],
    ],
  ])('at the next start, %s', async (_n, change, written, left) => {
    const root = await desktopWithRoot({ auto: true });
    env.novels.saveBook(edited('还欠着的一句。'));
    env.archive.cancelPendingArchives();
    change(root);
    expect(await env.archive.archiveOwedNovels(env.novels.listBooks())).toBe(written);
    expect(owed()).toEqual(left);
  });

  it('with the automatic archive off, saves archive nothing', async () => {
    const root = await desktopWithRoot();
    env.novels.saveBook(SAMPLE_BOOK);
    await vi.runAllTimersAsync();
    expect(readTree(root)).toEqual({});
  });

  it.each([
    ['a work still being written', { stage: 'scripting' }],
    ['a work without episodes', { episodes: [] }],
  ])('%s is not archived automatically but is by the bulk archive', async (_label, patch) => {
    const root = await desktopWithRoot({ auto: true });
    const work = { ...structuredClone(SAMPLE_WORK), ...patch };
    env.archive.scheduleWorkArchive(work as never);
    await vi.runAllTimersAsync();
    expect(readTree(root)).toEqual({});
    await env.archive.archiveAll([], [work as never], [], []);
    expect(Object.keys(readTree(root))).toContain('视频/重生之县城_2025-03-07/作品信息.json');
  });

  it('a work archives 5 s after its last save', async () => {
    const root = await desktopWithRoot({ auto: true });
    env.archive.scheduleWorkArchive(SAMPLE_WORK as never);
    await vi.advanceTimersByTimeAsync(4_999);
    expect(readTree(root)).toEqual({});
    await vi.advanceTimersByTimeAsync(1);
    expect(Object.keys(readTree(root))).toContain('视频/重生之县城_2025-03-07/分镜剧本.md');
  });
});
