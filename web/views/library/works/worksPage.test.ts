import { describe, expect, it } from 'vitest';
import type { StudioTask } from '@/api/studio';
import type { MyCaseWork } from '@/stores/caseMarket';
import type { LocalOutput } from '@/archive/localOutputs';
import {
  buildWorksTree,
  fileSizeText,
  localOutputPlacement,
  localPlayToast,
  localWorkEntries,
  hueOf,
  isCancelText,
  isShownWork,
  marketStateOf,
  missingItems,
  nextReloadDelay,
  orderWorks,
  originText,
  pictureViewerList,
  submitPrefill,
  workEntries,
  workKind,
  workName,
  workPlacement,
  workSubLine,
  workThumb,
  worksChapterKey,
  worksCrumbs,
  worksKindKey,
  worksWorkKey,
} from './worksPage';

const video = (taskId: string, extra: Partial<StudioTask> = {}): StudioTask => ({
  taskId,
  kind: 'video',
  taskStatus: 'succeed',
  videoUrl: `/v/${taskId}.mp4`,
  createdAt: 1000,
  ...extra,
});
const picture = (taskId: string, extra: Partial<StudioTask> & { assetKind?: string } = {}): StudioTask => ({
  taskId,
  kind: 'image',
  images: [{ url: `/p/${taskId}.png` }],
  createdAt: 1000,
  ...extra,
});

describe('shown works', () => {
  it.each([
    ['a finished video', video('a'), true],
    ['a video still processing', video('a', { taskStatus: 'processing' }), false],
    ['a video without an address', video('a', { videoUrl: '' }), false],
    ['a video with a local address only', video('a', { videoUrl: '', localVideoUrl: '/l.mp4' }), true],
    ['a picture', picture('p'), true],
    ['a picture without images', picture('p', { images: [] }), false],
  ])('%s', (_n, t, shown) => expect(isShownWork(t)).toBe(shown));

  it.each([
    [video('a'), 'video'],
    [picture('p', { assetKind: ' scene ' }), 'scene'],
    [picture('p', { assetKind: 'video' }), 'image'],
    [picture('p', { assetKind: 'episode' }), 'image'],
    [picture('p', { assetKind: 'edit' }), 'image'],
    [picture('p', { assetKind: 'poster' }), 'image'],
  ])('kind %#', (t, kind) => expect(workKind(t)).toBe(kind));
});

describe('placement', () => {
  it.each([
    [
      { bookTitle: ' 雾城 ', chapterNo: 2 },
      { work: '雾城', no: 2, chap: '' },
    ],
    [{ chapterTitle: '尾声' }, { work: '未归类', no: 0, chap: '尾声' }],
    [{ title: '雾城 · 雨夜' }, { work: '雾城', no: 0, chap: '雨夜' }],
    [{ title: ' · 雨夜' }, { work: '未归类', no: 0, chap: '雨夜' }],
    [{ title: '独立短片' }, { work: '独立短片', no: 0, chap: '' }],
    [{}, { work: '未归类', no: 0, chap: '' }],
  ])('%j', (extra, place) => expect(workPlacement(video('a', extra))).toEqual(place));
});

describe('tree, crumbs and order', () => {
  const tasks = [
    video('v3', { bookTitle: '甲', chapterNo: 1, shotIndex: 3, createdAt: 30 }),
    video('v1', { bookTitle: '甲', chapterNo: 1, shotIndex: 1, createdAt: 10 }),
    video('v2', { bookTitle: '甲', chapterNo: 1, shotIndex: 2, createdAt: 20 }),
    picture('p1', { bookTitle: '甲', chapterNo: 1, assetKind: 'portrait', createdAt: 5 }),
    video('x', { createdAt: 99 }),
    video('y', { title: '乙 · 番外', createdAt: 50 }),
  ];
  const entries = workEntries(tasks);
  const tree = buildWorksTree(entries);

  it('works by latest time, the ungrouped last; chapters then kinds in tree order', () => {
    const brief = (n: { label: string; count: number; children?: unknown[] }): unknown =>
      n.children?.length ? [n.label, n.count, (n.children as (typeof n)[]).map(brief)] : [n.label, n.count];
    expect(tree.nodes.map(brief)).toEqual([
      ['全部作品', 6],
      ['《乙》', 1, [['番外', 1, [['镜头视频', 1]]]]],
      [
        '《甲》',
        4,
        [
          [
            '第 1 章',
            4,
            [
              ['角色定妆照', 1],
              ['镜头视频', 3],
            ],
          ],
        ],
      ],
      ['未归类', 1, [['未标注章节', 1, [['镜头视频', 1]]]]],
    ]);
  });

  it('crumbs as deep as the key; an unknown key shows all', () => {
    expect(worksCrumbs(worksWorkKey('甲'), tree).map((c) => c.label)).toEqual(['全部作品', '《甲》']);
    expect(worksCrumbs(worksKindKey('甲', 1, 'video'), tree).map((c) => c.label)).toEqual([
      '全部作品',
      '《甲》',
      '第 1 章',
      '镜头视频',
    ]);
    expect(worksCrumbs(worksChapterKey('丙', 1), tree).map((c) => c.label)).toEqual(['全部作品']);
  });

  it('shots 3, 1, 2 list as 1, 2, 3; one unnumbered work makes it newest first', () => {
    const videos = tree.lists.get(worksKindKey('甲', 1, 'video'))!;
    expect(orderWorks(videos).map((e) => e.key)).toEqual(['v1', 'v2', 'v3']);
    expect(orderWorks(tree.lists.get(worksWorkKey('甲'))!).map((e) => e.key)).toEqual([
      'v3',
      'v2',
      'v1',
      'p1',
    ]);
  });

  it('origin, names and the hue', () => {
    expect(originText(entries[0]!)).toBe('《甲》 第 1 章 · 第 3 镜');
    expect(originText(entries[4]!)).toBe('未标注');
    const at = new Date(2026, 2, 4, 5, 6).getTime();
    expect(workName(video('n', { createdAt: at }))).toBe('未命名（03-04 05:06）');
    expect(workName(video('n', { createdAt: 0 }))).toBe('未命名');
    expect(workName(video('n', { title: '字'.repeat(40) }))).toBe('字'.repeat(20) + '…' + '字'.repeat(16));
    expect(hueOf('ab')).toBe((97 * 31 + 98) % 360);
  });
});

describe('videos made on this computer', () => {
  const output = (
    kind: LocalOutput['kind'],
    title: string,
    extra: Partial<LocalOutput> = {},
  ): LocalOutput => ({
    kind,
    path: `/home/u/Videos/VELORA/${kind}/${title}.mp4`,
    fileName: `${title}.mp4`,
    title,
    episodeNo: 0,
    size: 5 * 1024 * 1024,
    mtime: 500,
    ...extra,
  });
  const known = workEntries([
    video('v1', { bookTitle: '雾城: 上', chapterNo: 1, chapterTitle: '雨夜', shotIndex: 1, createdAt: 10 }),
    video('v2', { bookTitle: '雾城: 上', chapterNo: 1, chapterTitle: '雨夜', shotIndex: 2, createdAt: 20 }),
    video('w1', { bookTitle: '雾城: 上', chapterNo: 2, shotIndex: 1, createdAt: 30 }),
  ]);

  it.each<[string, LocalOutput, { work: string; no: number; chap: string }]>([
    [
      'an episode under its work, the title matched to the work’s own spelling',
      output('episode', '雾城_ 上', { episodeNo: 1 }),
      { work: '雾城: 上', no: 1, chap: '' },
    ],
    [
      'an episode of a work not listed',
      output('episode', '别的书', { episodeNo: 3 }),
      { work: '别的书', no: 3, chap: '' },
    ],
    [
      'an edit of a chapter named by its title',
      output('edit', '雾城_ 上 · 雨夜'),
      { work: '雾城: 上', no: 1, chap: '雨夜' },
    ],
    [
      'an edit of an untitled chapter',
      output('edit', '雾城_ 上 · 第2章'),
      { work: '雾城: 上', no: 2, chap: '' },
    ],
    [
      'an edit of a chapter not listed',
      output('edit', '雾城_ 上 · 尾声'),
      { work: '雾城: 上', no: 0, chap: '尾声' },
    ],
    ['an edit named after a work', output('edit', '雾城_ 上'), { work: '雾城: 上', no: 0, chap: '' }],
    ['an edit of its own name', output('edit', '成片'), { work: '未归类', no: 0, chap: '' }],
  ])('%s', (_n, o, place) => expect(localOutputPlacement(o, known)).toEqual(place));

  it('sit in the tree beside the shot clips as 成片 and 剪辑成片, first in their list', () => {
    const local = localWorkEntries(
      [
        output('episode', '雾城_ 上', { episodeNo: 1, mtime: 40 }),
        output('edit', '雾城_ 上 · 雨夜', { mtime: 50 }),
      ],
      known,
    );
    const tree = buildWorksTree([...local, ...known]);
    const chapter = tree.nodes.find((n) => n.label === '《雾城: 上》')!.children![0]!;
    expect([chapter.label, chapter.children!.map((k) => [k.label, k.count])]).toEqual([
      '第 1 章 · 雨夜',
      [
        ['镜头视频', 2],
        ['成片', 1],
        ['剪辑成片', 1],
      ],
    ]);
    const ordered = orderWorks(tree.lists.get(worksChapterKey('雾城: 上', 1))!);
    expect(ordered.map((e) => e.key)).toEqual([local[1]!.key, local[0]!.key, 'v1', 'v2']);
    expect(local.map((e) => [workName(e.task), workSubLine(e, 30_000)])).toEqual([
      ['第1集 · 雾城: 上', '本机文件 5.0 MB · 刚刚'],
      ['雾城_ 上 · 雨夜', '本机文件 5.0 MB · 刚刚'],
    ]);
    expect(worksCrumbs(worksKindKey('雾城: 上', 1, 'episode'), tree).map((c) => c.label)).toEqual([
      '全部作品',
      '《雾城: 上》',
      '第 1 章 · 雨夜',
      '成片',
    ]);
  });

  it.each([
    [0, '0 KB'],
    [100, '1 KB'],
    [820 * 1024, '820 KB'],
    [12.34 * 1024 * 1024, '12.3 MB'],
    [1.2 * 1024 * 1024 * 1024, '1.20 GB'],
  ])('size %d', (bytes, text) => expect(fileSizeText(bytes)).toBe(text));
});

describe('market state', () => {
  const sub = (status: string, submittedAt: string, statusLabel = ''): MyCaseWork => ({
    id: status + submittedAt,
    caseType: 'video',
    title: 't',
    status,
    statusLabel,
    submittedAt,
    localWorkId: 'w1',
  });
  it.each([
    ['none', [], { state: 'none' }],
    [
      'rejected then pending',
      [sub('rejected', '2026-01-01'), sub('reviewing', '2026-01-02', '审核中')],
      { state: 'submitted', label: '审核中' },
    ],
    [
      'pending then rejected',
      [sub('reviewing', '2026-01-01'), sub('rejected', '2026-01-02')],
      { state: 'submitted', label: '' },
    ],
    [
      'rejected twice',
      [sub('rejected', '2026-01-01', '甲'), sub('rejected', '2026-01-03', '乙')],
      { state: 'rejected', label: '乙' },
    ],
  ])('%s', (_n, list, state) => expect(marketStateOf('w1', list)).toEqual(state));
});

describe('submission', () => {
  it('a custom video brings its shots; a picture its handoff', () => {
    const v = submitPrefill(
      video('v', {
        prompt: ' 雨夜\n街头 ' + '长'.repeat(50),
        shotMode: 'custom',
        seconds: 8,
        shots: [{ prompt: 'a' }, { prompt: 'b', duration: 3 } as never],
      }),
    );
    expect(v.caseType).toBe('video');
    expect(v.title).toBe(('雨夜 街头 ' + '长'.repeat(50)).slice(0, 40) + '…');
    expect(v.shots).toEqual([
      { no: 1, desc: 'a', prompt: 'a' },
      { no: 2, desc: 'b', prompt: 'b', duration: 3 },
    ]);
    expect(v.fromLabel).toBe('来自作品库的这条视频 · 自定义分镜 2 镜（分镜一并提交）');
    // 39 characters and an emoji: the title keeps the whole emoji as its 40th character.
    const emoji = submitPrefill(video('e', { prompt: '雨'.repeat(39) + '🌧️' + '夜' }));
    expect(emoji.title).toBe('雨'.repeat(39) + '🌧' + '…');
    const p = submitPrefill(picture('p', { prompt: '杯子', n: 2 }));
    expect([p.caseType, p.shots, p.handoff, p.localWorkId]).toEqual([
      'image',
      [],
      { studio: { mode: 'image', prompt: '杯子' } },
      'p',
    ]);
  });

  it('missing items', () => {
    expect(
      missingItems({ title: ' ', summary: '', declareOriginal: null, declareUsedPlatformAi: 0 }),
    ).toEqual(['标题', '简介', '原创性声明 1 项']);
    expect(missingItems({ title: 't', summary: 's', declareOriginal: 1, declareUsedPlatformAi: 0 })).toEqual(
      [],
    );
  });
});

describe('reload cadence', () => {
  it('while a video stays pending: 7 loads in all', () => {
    let loads = 0;
    let delay: number | null = 0;
    while (delay !== null && loads < 20) {
      loads += 1;
      delay = nextReloadDelay(loads, true);
    }
    expect(loads).toBe(7);
    expect([nextReloadDelay(1, false), nextReloadDelay(2, false)]).toEqual([3000, null]);
  });
});

describe('row texts and the picture viewer', () => {
  it.each([
    { task: video('v', { seconds: 8, credits: 12, createdAt: 0 }), want: '8s ·  · 12 积分' },
    { task: video('v', { seconds: 5, createdAt: 60_000 }), want: '5s · 刚刚' },
    { task: picture('p', { n: 3, createdAt: 60_000 - 5 * 60_000 }), want: '3 张 · 5 分钟前' },
  ])('$want', ({ task, want }) => {
    expect(workSubLine(workEntries([task])[0]!, 90_000)).toBe(want);
  });

  it.each([
    { name: 'a service picture', task: picture('p'), shown: true },
    {
      name: 'a page address',
      task: picture('p', { images: [{ url: 'data:text/html,<b>x</b>' }] }),
      shown: false,
    },
    { name: 'no picture', task: video('v'), shown: false },
  ])('thumbnail of $name', ({ task, shown }) => {
    expect(workThumb(task) !== '').toBe(shown);
  });

  it('titles each picture by its place and describes it by its work, chapter and subject', () => {
    const [e] = workEntries([
      picture('p', {
        images: [{ url: '/p/1.png' }, { url: '/p/2.png' }],
        bookTitle: '雨夜',
        chapterNo: 2,
        subjectName: '林晚',
        prompt: '街口',
      }),
    ]);
    const list = pictureViewerList(e!);
    expect(list.map((x) => x.title)).toEqual(['第 1 / 2 张', '第 2 / 2 张']);
    expect(list[0]!.desc).toBe('《雨夜》 ｜ 第 2 章 ｜ 主体：林晚 ｜ 街口');
    expect(pictureViewerList(workEntries([picture('q')])[0]!)[0]!.desc).toBe('');
  });
});

describe('downloads', () => {
  it.each([
    ['Download cancelled', true],
    ['用户取消了保存', true],
    ['disk full', false],
  ])('%s is a cancel: %s', (message, want) => {
    expect(isCancelText(message)).toBe(want);
  });
});

describe('playing a video on this computer', () => {
  it.each([
    [{ player: 'VLC' }, 'success', '已用VLC打开：第1集.mp4'],
    [{ player: '系统默认播放器' }, 'success', '已用系统默认播放器打开：第1集.mp4'],
    [{ player: 'ffplay' }, 'success', '已用ffplay打开：第1集.mp4'],
    // No player took the file: the command's words, never a success.
    [
      { error: '本机没有找到可用的视频播放器，已为你打开成片所在文件夹' },
      'warning',
      '本机没有找到可用的视频播放器，已为你打开成片所在文件夹',
    ],
    [{ error: '文件不存在: /a/第1集.mp4' }, 'warning', '文件不存在: /a/第1集.mp4'],
  ] as const)('%o says %s: %s', (outcome, type, message) => {
    expect(localPlayToast('第1集.mp4', outcome)).toMatchObject({ type, message });
  });
});
