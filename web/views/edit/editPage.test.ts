import { describe, expect, it } from 'vitest';
import type { Edl } from '../../domain/edl';
import { edlFromSource, moveClip } from '../../domain/edlOps';
import { EditUndoStack } from '../../domain/undo';
import type { ClipDiagnosis } from '../../desktop/commands';
import type { RenderJob, StudioTask } from '@/api/studio';
import { asset, clip, doc, layout } from '../../../tests/kits/edlTestKit';
import {
  applyOperation,
  batchHeadTrim,
  batchTransition,
  buildSourceList,
  clipBadges,
  defaultProjectName,
  diagnosisView,
  duplicateQuestion,
  exportErrorText,
  exportSummary,
  exportTitle,
  gapsOf,
  gapTitle,
  hasUnsavedChanges,
  isAllowedAssetPath,
  issueLine,
  issueTexts,
  jobSources,
  mergeSources,
  mtimeText,
  originalLengthNote,
  parseProject,
  projectJson,
  saveAsName,
  saveAsPrefill,
  saveName,
  assetIsSource,
  sourceShotKey,
  snapshotOf,
  sourcesForAssets,
  sourcesOnTimeline,
  speedEntry,
  splitTarget,
  studioSources,
  takeInHandoff,
  trimmedToast,
  unsavedQuestion,
  type EditPageSource,
} from './editPage';

const src = (taskId: string, more: Partial<EditPageSource> = {}): EditPageSource => ({
  kind: 'video',
  taskId,
  status: 'succeed',
  title: taskId,
  seconds: 5,
  videoUrl: `https://cdn.example/${taskId}.mp4`,
  createdAt: 0,
  ...more,
});

describe('the source list', () => {
  it('takes succeeded videos with an address from the studio', () => {
    const items: StudioTask[] = [
      { taskId: 'a', kind: 'video', taskStatus: 'succeed', videoUrl: '/m/a.mp4', title: 'A', seconds: 6 },
      { taskId: 'b', kind: 'video', taskStatus: 'failed', videoUrl: '/m/b.mp4' },
      { taskId: 'c', kind: 'image', taskStatus: 'succeed', videoUrl: '/m/c.png' },
      { taskId: 'd', kind: 'video', taskStatus: 'succeed' },
      { taskId: 'e', kind: 'video', taskStatus: 'succeed', localVideoUrl: '/local/e.mp4', duration: 3 },
    ];
    expect(studioSources(items).map((s) => [s.taskId, s.seconds])).toEqual([
      ['a', 6],
      ['e', 3],
    ]);
  });

  it('names a job shot "rj-{job}-{i}" with its title and resolved address', () => {
    const job: RenderJob = {
      jobId: 'j7',
      status: 'done',
      title: '',
      chapterNo: 2,
      finishedAt: 500,
      shots: [
        { index: 0, status: 'succeed', videoUrl: '/v/0.mp4', seconds: 4, doneAt: 100 },
        { index: 1, status: 'failed' },
        { index: 2, status: 'succeed', downloadUrl: '/v/2.mp4', duration: 3 },
      ],
    };
    const list = jobSources(job, (p) => 'http://svc' + p);
    expect(list.map((s) => [s.taskId, s.title, s.shotIndex, s.videoUrl, s.seconds, s.createdAt])).toEqual([
      ['rj-j7-0', '队列作业 · 镜头1', 1, 'http://svc/v/0.mp4', 4, 100],
      ['rj-j7-2', '队列作业 · 镜头3', 3, 'http://svc/v/2.mp4', 3, 500],
    ]);
    expect(list[0]!.externalFrom).toBe('renderQueue');
  });

  it.each([
    [
      'every source has a shot number: by shot, then oldest first',
      [
        src('x', { shotIndex: 2, createdAt: 1 }),
        src('y', { shotIndex: 1, createdAt: 5 }),
        src('z', { shotIndex: 1, chapterNo: 2, createdAt: 2 }),
      ],
      ['z', 'y', 'x'],
    ],
    [
      'one without: newest first',
      [
        src('x', { shotIndex: 2, createdAt: 1 }),
        src('y', { createdAt: 5 }),
        src('z', { shotIndex: 1, createdAt: 2 }),
      ],
      ['y', 'z', 'x'],
    ],
  ])('sorts when %s', (_n, list, want) => {
    expect(buildSourceList(list, []).map((s) => s.taskId)).toEqual(want);
  });

  it('leaves the order alone when reading the jobs failed', () => {
    const list = [src('x', { createdAt: 1 }), src('y', { createdAt: 5 })];
    expect(buildSourceList(list, null).map((s) => s.taskId)).toEqual(['x', 'y']);
  });

  it('merges copies of a shot by key, the higher score winning and the gaps filled', () => {
    const merged = mergeSources([
      src('studio-1', { chapterNo: 3, shotIndex: 1, seconds: 0, modelLabel: 'M', bookTitle: 'B' }),
      src('rj-j-0', { chapterNo: 3, shotIndex: 1, shotPart: 1, localVideoUrl: '/l/0.mp4', seconds: 4 }),
      src('other', { chapterNo: 3, shotIndex: 1, shotPart: 2 }),
      src('t1', { bookTitle: 'B', chapterTitle: 'C', shotIndex: 5 }),
      src('t2', { bookTitle: 'B', chapterTitle: 'C', shotIndex: 5, ratio: '9:16' }),
      src('n1'),
      src('n2'),
    ]);
    expect(merged.map((s) => s.taskId)).toEqual(['rj-j-0', 'other', 't2', 'n1', 'n2']);
    expect(merged[0]).toMatchObject({
      seconds: 4,
      modelLabel: 'M',
      bookTitle: 'B',
      localVideoUrl: '/l/0.mp4',
    });
  });
});

describe('the identity of a shot', () => {
  const work = src('rj-1-0', { externalJobId: 'rj-1', shotIndex: 1 });
  const listed = src('rj-rj-1-0', { externalJobId: 'rj-1', shotIndex: 1 });
  it.each([
    ['a hand-off shot and the service work item', 'rj-1:0', work, true],
    ['a hand-off shot and the source-list entry', 'rj-1:0', listed, true],
    ['a saved source-list id and the work item', 'rj-rj-1-0', work, true],
    ['a saved work-item id and the source-list entry', 'rj-1-0', listed, true],
    ['another shot of the job', 'rj-1:1', work, false],
    ['the same shot number of another job', 'rj-2:0', work, false],
    ['a studio task by its id', 'st-3', src('st-3'), true],
    ['another studio task', 'st-3', src('st-4'), false],
    ['a studio task that looks like a job shot', 'st:2', src('st-2'), false],
  ])('%s: %s', (_n, assetId, source, want) => expect(assetIsSource(assetId, source)).toBe(want));

  it('finds a handed-over asset in the list and counts it as on the timeline', () => {
    const edl = doc([clip('c1', 0, 2, 0, { assetId: 'rj-1:0' })], [asset('rj-1:0', 4, 'https://old/0.mp4')]);
    const list = [
      src('rj-1-0', { externalJobId: 'rj-1', shotIndex: 1, videoUrl: 'https://new/0.mp4' }),
      src('rj-1-1', { externalJobId: 'rj-1', shotIndex: 2 }),
    ];
    expect(sourcesForAssets(edl, list).map((s) => [s.taskId, s.videoUrl])).toContainEqual([
      'rj-1:0',
      'https://new/0.mp4',
    ]);
    expect(sourcesOnTimeline(edl, list).map((s) => s.taskId)).toEqual(['rj-1-0']);
  });

  it('gives the job id to the shots of a job', () => {
    const [s] = jobSources(
      { jobId: 'rj-4', status: 'done', shots: [{ index: 2, status: 'succeed', videoUrl: '/v.mp4' }] },
      (p) => p,
    );
    expect([s!.taskId, sourceShotKey(s!)]).toEqual(['rj-rj-4-2', 'rj-4:2']);
  });
});

describe('taking in a hand-off', () => {
  const handoff = {
    label: '第一章 合并',
    at: 0,
    clips: [
      { taskId: 'j:0', title: '镜头1', videoUrl: 'https://v/0.mp4', seconds: 2 },
      { taskId: 'j:1', title: '镜头2', videoUrl: 'https://v/1.mp4', seconds: 0 },
      { taskId: 'j:2', title: '镜头3', videoUrl: 'https://v/2.mp4', seconds: 3 },
    ],
  };

  it('skips a clip without a length, counts it and keeps the hand-off ids', () => {
    const r = takeInHandoff(handoff, [2, 0, 3], (p) => p);
    expect(r.used).toEqual(['j:0', 'j:2']);
    expect(r.skipped).toBe(1);
    expect(r.edl!.assets.map((a) => a.id)).toEqual(['j:0', 'j:2']);
    expect(layout(r.edl!).map((c) => c[3])).toEqual([0, 2]);
    expect(r.label).toEqual({ label: '第一章 合并', n: 2 });
    expect(r.toast).toBe('已把 2 段按镜序接上时间轴（另有 1 段取不到时长，没接进来）');
  });

  it('names the project after the label cut to 24, else the first title', () => {
    const long = takeInHandoff({ ...handoff, label: 'a/'.repeat(20) }, [2, 2, 2], (p) => p);
    expect(long.projectName).toBe('a_'.repeat(12));
    const untitled = takeInHandoff({ ...handoff, label: '' }, [2, 2, 2], (p) => p);
    expect(untitled.label.label).toBe('镜头1');
    expect(untitled.toast).toBe('已把 3 段按镜序接上时间轴');
  });

  it('builds nothing when no clip has a length', () => {
    expect(takeInHandoff(handoff, [0, 0, 0], (p) => p).edl).toBeNull();
  });
});

describe('operations', () => {
  const base = doc([clip('c1', 0, 2, 0), clip('c2', 2, 4, 2)]);

  it('pushes the old document on a change and recomputes the issues', () => {
    const undo = new EditUndoStack();
    const r = applyOperation(base, undo, (d) => moveClip(d, 'v1', 'c2', 1));
    expect(r.kind).toBe('changed');
    expect(undo.depth()).toBe(1);
    if (r.kind === 'changed') expect(r.issues).toEqual(['有两段叠在一起了 —— 点上方「贴齐」']);
  });

  it('does nothing for an unchanged result', () => {
    const undo = new EditUndoStack();
    expect(applyOperation(base, undo, (d) => d)).toEqual({ kind: 'unchanged' });
    expect(undo.depth()).toBe(0);
  });

  it.each([
    ['a model refusal shows its message', () => moveClip(base, 'v1', 'c1', -1), '入点 -1 为负'],
    [
      'another failure gets the prefix',
      () => {
        throw new TypeError('boom');
      },
      '这一步没成功：boom',
    ],
  ])('%s', (_n, op, message) => {
    const undo = new EditUndoStack();
    expect(applyOperation(base, undo, op)).toEqual({ kind: 'refused', level: 'warning', message });
    expect(undo.depth()).toBe(0);
  });

  it.each([
    ['an overlap', doc([clip('a', 0, 2, 0), clip('b', 0, 2, 1)]), '有两段叠在一起了 —— 点上方「贴齐」'],
    [
      'a range past the asset',
      doc([clip('a', 0, 12, 0)]),
      '有一段裁到素材末尾之外了 —— 把它的右把手往里拖一点',
    ],
    ['an empty range', doc([clip('a', 2, 2, 0)]), '有一段长度变成 0 了 —— 撤销一步，或把它删掉'],
    [
      'a missing asset',
      doc([clip('a', 0, 2, 0, { assetId: 'Z' })]),
      '有一段对应的素材找不到了 —— 重新「加入视频」一次',
    ],
    [
      'a cut with a length',
      doc([clip('a', 0, 2, 0, { transitionIn: { type: 'cut', dur: 0.3 } })]),
      '硬切带了转场时长 —— 重新点一次「硬切」',
    ],
    ['a negative start', doc([clip('a', 0, 2, -1)]), '入点 -1 为负'],
  ])('names %s', (_n, edl, want) => expect(issueTexts(edl)).toEqual([want]));

  it('joins the issue line', () => {
    expect(issueLine(['x', 'y'])).toBe('⚠ x；y');
    expect(issueLine([])).toBe('');
  });

  it('badges a clip in order', () => {
    const c = clip('a', 0, 2, 0, {
      speed: 2,
      transitionIn: { type: 'dip', dur: 0.3 },
      filter: 'bw',
      text: ' 台词 ',
    });
    expect(clipBadges(c)).toEqual(['2×', '闪黑', '黑白', '字']);
    expect(clipBadges(clip('b', 0, 2, 0, { text: '  ' }))).toEqual([]);
  });

  it('lists gaps with their title', () => {
    const gaps = gapsOf(doc([clip('a', 0, 2, 0.5), clip('b', 0, 1, 3)]));
    expect(gaps.map((g) => [g.at, g.dur])).toEqual([
      [0, 0.5],
      [2.5, 0.5],
    ]);
    expect(gapTitle(gaps[0]!)).toBe('空隙 0.50 秒 —— 成片里是黑场，点「贴齐」消掉');
  });

  it.each([
    [1, 'ok'],
    [0.03, '播放头太靠近片段边缘了 —— 往里挪一点再切'],
    [1.97, '播放头太靠近片段边缘了 —— 往里挪一点再切'],
    [2.5, '播放头落在空隙上 —— 先把它挪到要切的位置'],
  ])('splitting at %s: %s', (t, want) => {
    const r = splitTarget(doc([clip('a', 0, 2, 0), clip('b', 0, 2, 3)]), t);
    expect(r.ok ? 'ok' : r.message).toBe(want);
  });

  it('opens a source of 2, 2 and 2 s shots as three clips of 6.0s', () => {
    const edl = edlFromSource({
      taskId: 's',
      title: 's',
      seconds: 6,
      videoUrl: 'u',
      shots: [{ duration: 2 }, { duration: 2 }, { duration: 2 }],
    });
    expect(edl.tracks[0]!.clips).toHaveLength(3);
    expect(originalLengthNote(edl, 6)).toBe('');
    expect(originalLengthNote(doc([clip('a', 0, 2, 0)]), 6)).toBe('（原 6.0s）');
  });
});

describe('the unsaved rule', () => {
  const edl = doc([clip('a', 0, 2, 0)]);
  const edited = doc([clip('a', 0, 1.5, 0)]);
  it.each([
    ['nothing open', 'empty', null, '', 0, false, false],
    ['a source, no edits', 'source', edl, '', 0, false, false],
    ['a source with an edit', 'source', edited, '', 1, false, true],
    ['a source with only a mark change', 'source', edl, '', 0, true, true],
    ['a project as saved', 'project', edl, snapshotOf(edl), 3, false, false],
    ['a project edited', 'project', edited, snapshotOf(edl), 0, false, true],
    ['a project edited and undone back', 'project', edl, snapshotOf(edl), 0, false, false],
    [
      'a project with a mark change',
      'project',
      { ...edl, mark: { mode: 'custom', text: 'x' } } as Edl,
      snapshotOf(edl),
      0,
      false,
      true,
    ],
    ['a hand-off never saved', 'handoff', edl, '', 0, false, true],
    ['a hand-off as saved', 'handoff', edl, snapshotOf(edl), 0, false, false],
    ['a hand-off edited', 'handoff', edited, snapshotOf(edl), 0, false, true],
  ] as const)('%s', (_n, shape, doc_, snapshot, undoDepth, markChanged, want) => {
    expect(hasUnsavedChanges({ shape, edl: doc_, snapshot, undoDepth, markChanged })).toBe(want);
  });

  it('asks with the action word', () => {
    expect(unsavedQuestion('openSource')).toBe('当前时间轴还有改动没保存，换一条片就全没了。');
    expect(unsavedQuestion('openProject')).toBe('当前时间轴还有改动没保存，打开另一个工程就全没了。');
  });
});

describe('names', () => {
  const ctx = { mergeLabel: null, projectName: '', sourceTitle: '雨夜 · 第一镜' };
  it.each([
    [' a/b ', ctx, 'a_b'],
    ['', { ...ctx, projectName: '旧工程' }, '旧工程'],
    ['', ctx, '雨夜 · 第一镜'],
    ['', { ...ctx, mergeLabel: '合并标签' }, '合并标签'],
    ['', { ...ctx, sourceTitle: '' }, '未命名工程'],
    ['', { ...ctx, sourceTitle: '长'.repeat(30) }, '长'.repeat(24)],
  ])('saving %j names it %s', (given, c, want) => expect(saveName(given, c)).toBe(want));

  it('prefills save-as and refuses an empty name', () => {
    expect(saveAsPrefill({ ...ctx, projectName: 'P' })).toBe('P 副本');
    expect(saveAsPrefill(ctx)).toBe('雨夜 · 第一镜 副本');
    expect(saveAsName('  / ')).toBe('_');
    expect(saveAsName('   ')).toBeNull();
    expect(saveAsName('...')).toBeNull();
    expect(defaultProjectName(ctx)).toBe('雨夜 · 第一镜');
  });

  it.each([
    [{ mergeLabel: 'M', projectName: 'P', sourceTitle: 'S', projectOpen: true }, 'M'],
    [{ mergeLabel: null, projectName: 'P', sourceTitle: 'S', projectOpen: true }, 'P'],
    [{ mergeLabel: null, projectName: 'P', sourceTitle: 'S', projectOpen: false }, 'S'],
    [{ mergeLabel: null, projectName: '', sourceTitle: '', projectOpen: false }, '成片'],
    [{ mergeLabel: 'x'.repeat(30), projectName: '', sourceTitle: '', projectOpen: false }, 'x'.repeat(24)],
  ])('titles the export %j as %s', (c, want) => expect(exportTitle(c)).toBe(want));

  it('shows a modification time zero-padded, nothing for 0', () => {
    const local = (ms: number) => new Date(new Date(ms).toISOString().replace('Z', ''));
    expect(mtimeText(Date.UTC(2026, 0, 5, 7, 3), local)).toBe('2026-01-05 07:03');
    expect(mtimeText(Date.UTC(2026, 0, 5, 7, 3) / 1000, local)).toBe('2026-01-05 07:03');
    expect(mtimeText(0)).toBe('');
  });

  it('writes a project as two-space JSON', () => {
    const edl = doc([clip('a', 0, 2, 0)]);
    expect(projectJson(edl)).toBe(JSON.stringify(edl, null, 2));
  });
});

describe('opening a project', () => {
  const roots = { cacheDir: '/home/u/.local/share/app/media-cache', archiveRoot: '/data/VELORA' };
  const good = (path: string) => doc([clip('c1', 0, 2, 0)], [asset('A', 10, path)]);
  const open = (edl: unknown) => parseProject(JSON.stringify(edl), roots);

  it.each([
    ['https://cdn.example/a.mp4', true],
    ['http://127.0.0.1:9/a.mp4', true],
    ['/home/u/.local/share/app/media-cache/A.mp4', true],
    ['/data/VELORA/视频/a.mp4', true],
    ['视频/a.mp4', false],
    ['file:///data/VELORA/a.mp4', false],
    ['ftp://x/a.mp4', false],
    ['concat:/data/VELORA/a.mp4|/etc/passwd', false],
    ['/etc/passwd', false],
    ['/data/VELORA-other/a.mp4', false],
    ['/data/VELORA/../etc/a.mp4', false],
    ['/data/VELORA', false],
    [' /data/VELORA/a.mp4', false],
  ])('an asset at %s may be opened: %s', (path, want) => {
    expect(isAllowedAssetPath(path, roots)).toBe(want);
    const r = open(good(path));
    expect(r.ok).toBe(want);
    if (!r.ok) expect(r.message).toBe('工程文件有问题：素材「A」的地址不能用');
  });

  it.each([
    ['broken JSON', '{"assets": [', '工程文件有问题：不是有效的 JSON'],
    [
      'a NaN start',
      JSON.stringify(good('https://a/b.mp4')).replace('"at":0', '"at":"NaN"'),
      '工程文件有问题：片段「c1」的 at 不是数字',
    ],
    [
      'a duplicate clip id',
      JSON.stringify(doc([clip('c1', 0, 2, 0), clip('c1', 2, 4, 2)], [asset('A', 10, 'https://a/b.mp4')])),
      '工程文件有问题：片段「c1」重复了',
    ],
    [
      'a duplicate asset id',
      JSON.stringify(
        doc([clip('c1', 0, 2, 0)], [asset('A', 10, 'https://a/b.mp4'), asset('A', 5, 'https://a/c.mp4')]),
      ),
      '工程文件有问题：素材「A」重复了',
    ],
    [
      'an unknown filter',
      JSON.stringify(
        doc([clip('c1', 0, 2, 0, { filter: 'sepia' as never })], [asset('A', 10, 'https://a/b.mp4')]),
      ),
      '工程文件有问题：片段「c1」的滤镜不认识',
    ],
    [
      'an overlap',
      JSON.stringify(doc([clip('c1', 0, 2, 0), clip('c2', 0, 2, 1)], [asset('A', 10, 'https://a/b.mp4')])),
      '工程文件有问题：有两段叠在一起了 —— 点上方「贴齐」',
    ],
  ])('refuses %s', (_n, textIn, message) => {
    expect(parseProject(textIn, roots)).toEqual({ ok: false, message });
  });

  it('opens a sound project as it was saved', () => {
    const edl = good('https://a/b.mp4');
    expect(parseProject(projectJson(edl), roots)).toEqual({ ok: true, edl });
  });
});

describe('export texts', () => {
  it.each([
    [
      'EDL 不自洽（1 处）：与 c1 在时间轴上重叠',
      '剪辑表有一处对不上（多半是两段叠在一起），点上方「贴齐」再试一次',
    ],
    ['E_INVALID_EDL', '剪辑表有一处对不上（多半是两段叠在一起），点上方「贴齐」再试一次'],
    ['时间轴在 2.000 秒处发生重叠，请先「贴齐」再导出', '有两段叠在一起了，点上方「贴齐」再导出'],
    ['源内终点 12 超出素材时长 10', '有一段裁到素材末尾之外了，把它的右把手往里拖一点'],
    [
      '时间轴在 2.000 秒处有 1.000 秒没被覆盖 —— 缺口必须由渲染计划显式给出，否则 ffmpeg 的 concat 会把它静默吃掉（成片凭空变短）',
      '时间轴在 2.000 秒处有 1.000 秒没被覆盖 —— 缺口必须由渲染计划显式给出，否则 ffmpeg 的 concat 会把它静默吃掉（成片凭空变短）',
    ],
    [
      '剪辑表自相矛盾：各段合计 5.000 秒，但总时长写的是 6.000 秒',
      '剪辑表自相矛盾：各段合计 5.000 秒，但总时长写的是 6.000 秒',
    ],
  ])('%s', (message, want) => expect(exportErrorText(message)).toBe(want));

  it('sums up a render', () => {
    expect(exportSummary({ output: '/o.mp4', durationSec: 6.04, segments: 3, fillers: 0, note: '' })).toBe(
      '成片 6.0 秒 · 3 段',
    );
    expect(exportSummary({ output: '/o.mp4', durationSec: 7, segments: 3, fillers: 1, note: '' })).toBe(
      '成片 7.0 秒 · 3 段 · 1 处空隙补黑场',
    );
  });
});

describe('diagnosis texts', () => {
  const diag = (
    more: Partial<ClipDiagnosis['suggest']>,
    defects: ClipDiagnosis['defects'] = [],
  ): ClipDiagnosis => ({
    path: '/c/a.mp4',
    duration: 5,
    fps: 25,
    size: '360x640',
    hasAudio: true,
    defects,
    suggest: {
      verdict: 'trim',
      inSec: 0.5,
      outSec: 4.95,
      keep: 4.45,
      midFrozen: 0,
      reasons: ['开头黑场'],
      ...more,
    },
  });

  it('offers the trim with the kept length and toasts the cut', () => {
    const d = diag({}, [
      { kind: 'black', label: '黑场', start: 0, end: 0.5, dur: 0.5, auto: true, note: '片头' },
      { kind: 'scene', label: '硬切', start: 2, end: 2, dur: 0, auto: false, note: '' },
      { kind: 'silence', label: '静音', start: 3, end: 4, dur: 1, auto: false, note: '' },
    ]);
    const v = diagnosisView(d);
    expect(v).toEqual({
      verdict: '✂ 可裁',
      midFrozen: '',
      reasons: ['开头黑场'],
      defects: ['黑场 0.00 ~ 0.50 秒 片头'],
      hints: '另有 2 处提示（硬切 等）—— 属正常表现，没有动它。',
      trimButton: '一键裁掉首尾瑕疵（保留 4.45 秒）',
      regenerate: '',
    });
    expect(trimmedToast(d)).toBe('已裁掉 0.55 秒，可继续微调后导出');
  });

  it.each([
    ['ok', '✔ 可用'],
    ['regenerate', '↻ 建议重生成'],
    ['invalid', '⚠ 探测失败'],
    ['other', 'other'],
  ])('labels %s', (verdict, label) => {
    const v = diagnosisView(diag({ verdict, midFrozen: 1.234 }));
    expect(v.verdict).toBe(label);
    expect(v.midFrozen).toBe('· 中段静止 1.23 秒');
    expect(v.trimButton).toBe('');
    expect(v.regenerate !== '').toBe(verdict === 'regenerate');
  });
});

describe('tool status texts', () => {
  const three = doc([clip('a', 0, 2, 0), clip('b', 0, 0.2, 2), clip('c', 0, 3, 2.2)]);
  it.each([
    ['nothing', three, 0, '先填一个大于 0 的秒数：整批按它掐掉每段开头'],
    ['a negative value', three, -1, '先填一个大于 0 的秒数：整批按它掐掉每段开头'],
    [
      'some at their shortest',
      three,
      0.5,
      '已给 2 段掐掉开头（每段最多 0.5 秒，合计短了 1.0 秒）；1 段已到最短、没动 · Ctrl+Z 可整体撤销',
    ],
    [
      'a value above 3 is 3',
      doc([clip('a', 0, 10, 0)]),
      5,
      '已给 1 段掐掉开头（每段最多 3 秒，合计短了 3.0 秒） · Ctrl+Z 可整体撤销',
    ],
    [
      'every clip at its shortest',
      doc([clip('a', 0, 0.2, 0)]),
      0.5,
      '每段都已经掐到最短了（再掐就不足 0.2 秒），这次没有改动',
    ],
  ])('head trim with %s', (_n, edl, seconds, want) => expect(batchHeadTrim(edl, seconds).status).toBe(want));

  it.each([
    [
      'fade',
      0.4,
      '已给 2 处切镜加上「淡入」0.4 秒（第 1 段不加） · 短段会自动收窄到本段时长 · Ctrl+Z 可整体撤销',
    ],
    [
      'dip',
      9,
      '已给 2 处切镜加上「闪黑」2.0 秒（第 1 段不加） · 短段会自动收窄到本段时长 · Ctrl+Z 可整体撤销',
    ],
    ['cut', 0.4, '所有切镜本来就是硬切，这次没有改动'],
  ] as const)('transition %s %s', (type, dur, want) =>
    expect(batchTransition(three, type, dur).status).toBe(want),
  );

  it('says when the cuts already carry the transition, and a NaN length is 0.4', () => {
    const faded = batchTransition(three, 'fade', Number.NaN).edl;
    expect(batchTransition(faded, 'fade', 0.4).status).toBe('所有切镜本来就是「淡入」0.4 秒，这次没有改动');
    expect(batchTransition(faded, 'cut', 0).status).toBe(
      '已把 2 处切镜改成硬切（第 1 段没有上一段，本来就没有入场转场）',
    );
  });

  it.each([
    ['', null],
    ['abc', null],
    ['0.1', 0.25],
    ['9', 4],
    [1.5, 1.5],
  ])('a speed entry %j is %s', (v, want) => expect(speedEntry(v)).toBe(want));

  it('asks before adding sources already on the timeline', () => {
    const s = (t: string) => src(t, { title: t });
    expect(duplicateQuestion([])).toBeNull();
    expect(duplicateQuestion([s('甲'), s('乙')])).toBe(
      '其中 2 条已经在时间轴上了：甲、乙。再加一遍会在末尾重复出现（同一镜放两次），确定要继续吗？',
    );
    expect(duplicateQuestion([s('甲'), s('乙'), s('丙'), s('丁')])).toContain('甲、乙、丙 等。');
  });
});
