// The render-jobs page's logic without a browser: failure classification with its floor and the
// fix-all plan, titles, groups, status words, the automatic-download pick, the hand-off of a
// selection, and the page's refresh cadence on a fake clock with the services stood in.
import { describe, expect, it, vi } from 'vitest';
import { toRaw } from 'vue';
import { ApiError } from '../../../api';
import { setApiErrorUi, setApiSessionSource } from '@/api/client';
import { elementErrorUi } from '@/api/errorUi';
import type { RenderJob, RenderJobShot } from '@/api/studio';
import {
  AUTO_MAX_AGE_MS,
  IDLE_REFRESH_MS,
  LIVE_REFRESH_MS,
  autoDownloadJobs,
  bannerOf,
  batchTitle,
  archiveTitle,
  classifyFailure,
  classifyShots,
  createRenderJobsPage,
  failureSummary,
  failureSummaryLine,
  fixAllPlan,
  focusGroups,
  focusOf,
  formatJobTime,
  groupJobs,
  groupShots,
  groupStatusWord,
  groupTitle,
  handoffClipOf,
  jobStatusWord,
  loadFailureText,
  lowerBoundOf,
  matchesFilter,
  needsDetail,
  progressPercent,
  selectionBarText,
  selectionHandoff,
  shotArchiveText,
  shotStatusWord,
  type RenderJobsDeps,
  type SelectedClip,
} from './renderJobs';
import { noticesThrough } from '@/composables/useFeedback';

const job = (o: Partial<RenderJob> = {}): RenderJob => ({ jobId: 'j1', status: 'done', ...o });
const shot = (o: Partial<RenderJobShot> = {}): RenderJobShot => ({ index: 0, status: 'succeed', ...o });

describe('failure classification', () => {
  it.each<[string, string, number, number, number | null, string]>([
    // error, duration, floor → fix seconds, retry label
    ['本剧已锁定上游，它最短支持 5~10 秒', '', 3, 0, 5, '改成 5 秒重出'],
    ['本剧已锁定上游，全站已锁定，支持 5~10 秒', '', 3, 0, null, '重出这一镜'],
    ['没有符合本镜需求的上游', '', 3, 0, null, '重出这一镜'],
    ['本剧已锁定上游', '', 3, 0, 4, '改成 4 秒重出'],
    ['装不下 2 秒', '', 2, 0, 3, '改成 3 秒重出'],
    ['装不下2秒：A 支持 4 ~ 10 秒，B 支持 6~8 秒', '', 2, 0, 4, '改成 4 秒重出'],
    ['装不下 2 秒，支持 4~10 秒', '', 2, 6, 6, '改成 6 秒重出'],
    ['kling 不在允许清单', '', 5, 0, null, '重出这一镜'],
    ['upstream 500', '', 5, 0, null, '重出这一镜'],
  ])('%s', (error, _n, duration, floor, fix, label) => {
    const c = classifyFailure(error, duration, floor)!;
    expect(c.fixSeconds).toBe(fix);
    expect(c.retryLabel).toBe(label);
  });

  it('says why and what to do with the lengths filled in; nothing for an empty error', () => {
    expect(classifyFailure('本剧已锁定上游，它最短支持 5~10 秒', 3)).toEqual({
      why: '本剧锁定了上游，可它最短支持 5 秒，装不下这 3 秒的镜',
      advice: '改成 5 秒就能出；或让管理员打开后台「锁定期内允许更换上游」',
      fixSeconds: 5,
      retryLabel: '改成 5 秒重出',
    });
    expect(classifyFailure('装不下 2 秒', undefined)?.why).toBe('这镜要 0 秒，能用的上游最短只支持 3 秒');
    expect(classifyFailure('', 3)).toBeNull();
    expect(classifyFailure(undefined, 3)).toBeNull();
    expect(lowerBoundOf('支持 0~3 秒 支持 7 ~ 9 秒')).toBe(7);
  });

  it('counts a summary; every fixable shot offers the largest length, and fixing all retries both with it', () => {
    const shots = [
      shot({ index: 0, status: 'failed', duration: 3, error: '本剧已锁定上游，它最短支持 4~10 秒' }),
      shot({ index: 1, status: 'failed', duration: 3, error: '装不下 3 秒，支持 6~10 秒' }),
      shot({ index: 2, status: 'failed', error: '本剧已锁定上游 全站已锁定' }),
      shot({ index: 3, status: 'failed', error: '型号不在允许清单' }),
      shot({ index: 4, status: 'failed', error: '' }),
      shot({ index: 5, status: 'failed', error: 'boom' }),
      shot({ index: 6, status: 'succeed' }),
    ];
    const s = failureSummary(shots);
    expect(s).toEqual({ total: 6, fixable: 2, pinned: 1, noModel: 1, other: 2, seconds: 6 });
    expect(failureSummaryLine(s)).toBe(
      '6 镜没出成：2 镜的秒数短于上游下限 —— 点上面那颗按钮补齐后重出 ' +
        '1 镜是本剧锁定的上游出不了 —— 等它可用后逐镜「重出」，或让管理员开锁 ' +
        '1 镜是网关把型号派给了不对的厂商（系统侧）—— 本次不用你处理，网关更新后这批会正常出片 ' +
        '2 镜见下面的原文 ',
    );
    const classes = classifyShots(shots);
    expect(classes.get(0)?.fixSeconds).toBe(6);
    expect(classes.get(1)?.fixSeconds).toBe(6);
    expect(fixAllPlan(shots)).toEqual({ indices: [0, 1], seconds: 6 });
    expect(failureSummaryLine(failureSummary([shot()]))).toBe('');
  });
});

describe('titles, groups and words', () => {
  it.each<[Partial<RenderJob>, string, string]>([
    [
      { bookTitle: '雨夜', chapterNo: 3, chapterTitle: '重逢', title: 't' },
      '雨夜 · 第3章 · 重逢',
      '雨夜 · 重逢',
    ],
    [{ bookTitle: '雨夜', chapterNo: 1, chapterTitle: '开端' }, '雨夜 · 开端', '雨夜 · 开端'],
    [{ bookTitle: '雨夜', chapterNo: 4 }, '雨夜 · 第4章', '雨夜 · 第4章'],
    [{ chapterTitle: '开端', chapterNo: 2 }, '第2章 · 开端', '未命名故事 · 开端'],
    [{ title: '独立一批', projectId: 'p' }, '独立一批', '独立一批'],
    [{ projectId: 'shot_b_1' }, 'shot_b_1', 'AI短剧'],
    [{}, 'j1', 'AI短剧'],
  ])('batch and archive title of %j', (fields, batch, archive) => {
    expect(batchTitle(job(fields))).toBe(batch);
    expect(archiveTitle(job(fields))).toBe(archive);
  });

  it('groups by book and chapter, newest first, with sums and titles', () => {
    const jobs = [
      job({
        jobId: 'a',
        bookTitle: '雨夜',
        chapterNo: 3,
        chapterTitle: '重逢',
        createdAt: 10,
        total: 4,
        succeed: 2,
      }),
      job({ jobId: 'b', bookTitle: '雨夜', chapterNo: 3, createdAt: 30, total: 2, failed: 1, netCredits: 7 }),
      job({ jobId: 'c', title: '散镜', createdAt: 20 }),
      job({ jobId: 'd', createdAt: 5 }),
    ];
    const groups = groupJobs(jobs);
    expect(groups.map((g) => [g.key, g.jobs.map((j) => j.jobId), groupTitle(g)])).toEqual([
      ['雨夜#3', ['b', 'a'], '雨夜 · 第3章 · 重逢'],
      ['job:c', ['c'], '散镜'],
      ['job:d', ['d'], 'd'],
    ]);
    expect(groups[0]).toMatchObject({ newestAt: 30, total: 6, succeed: 2, failed: 1, netCredits: 7 });
  });

  it('shows the newer job of a group where two rendered the same index', () => {
    const [g] = groupJobs([
      job({ jobId: 'old', bookTitle: 'B', chapterNo: 1, createdAt: 1 }),
      job({ jobId: 'new', bookTitle: 'B', chapterNo: 1, createdAt: 2 }),
    ]);
    const shots: Record<string, RenderJobShot[]> = {
      old: [shot({ index: 1 }), shot({ index: 2 })],
      new: [shot({ index: 2, status: 'failed' })],
    };
    expect(groupShots(g!, (id) => shots[id]).map(({ job: j, shot: s }) => `${j.jobId}:${s.index}`)).toEqual([
      'old:1',
      'new:2',
    ]);
  });

  it.each<[Partial<RenderJob>, boolean, string]>([
    [{ status: 'cancelled', succeed: 3 }, false, '已取消'],
    [{ status: 'running' }, false, '生成中'],
    [{ status: 'queued' }, false, '排队中'],
    [{ status: 'done', succeed: 0, failed: 3 }, false, '全部失败'],
    [{ status: 'done', succeed: 2 }, true, '下载中'],
    [{ status: 'done', succeed: 2 }, false, '已完成'],
  ])('job status of %j', (fields, unsaved, word) => {
    expect(jobStatusWord(job(fields), unsaved)).toBe(word);
  });

  it('words a group over its jobs; shots and progress', () => {
    const g = (...js: Partial<RenderJob>[]) =>
      groupJobs(js.map((f, i) => job({ jobId: `g${i}`, bookTitle: 'B', chapterNo: 1, ...f })))[0]!;
    expect(groupStatusWord(g({ status: 'cancelled' }, { status: 'cancelled' }))).toBe('已取消');
    expect(groupStatusWord(g({ status: 'cancelled' }, { status: 'done', succeed: 1 }))).toBe('已完成');
    expect(groupStatusWord(g({ status: 'queued' }, { status: 'running' }))).toBe('生成中');
    expect(groupStatusWord(g({ status: 'done', succeed: 0 }))).toBe('全部失败');
    expect(groupStatusWord(g({ status: 'done', succeed: 1 }), () => true)).toBe('下载中');
    expect(['pending', 'submitted', 'succeed', 'failed', 'cancelled'].map(shotStatusWord)).toEqual([
      '等待中',
      '生成中',
      '已完成',
      '失败',
      '已取消',
    ]);
    expect(progressPercent(job({ total: 3, succeed: 1, failed: 1 }))).toBe(67);
    expect(progressPercent(job({}))).toBe(0);
    expect(formatJobTime(new Date(2025, 2, 7, 8, 5).getTime())).toBe('3-07 08:05');
  });

  it.each<[Partial<RenderJob>, string[]]>([
    [{ status: 'running', succeed: 1 }, ['all', 'live']],
    [{ status: 'done', succeed: 1, failed: 1 }, ['all', 'done', 'bad']],
    [{ status: 'cancelled', succeed: 0 }, ['all']],
  ])('filters %j', (fields, keys) => {
    expect((['all', 'live', 'done', 'bad'] as const).filter((f) => matchesFilter(job(fields), f))).toEqual(
      keys,
    );
  });

  it('keeps the groups of the focused book and chapter', () => {
    const groups = groupJobs([
      job({ jobId: 'a', bookTitle: 'B', chapterNo: 2, projectId: 'shot_book-1_2' }),
      job({ jobId: 'b', bookTitle: 'B', chapterNo: 3, projectId: 'shot_book-1_3' }),
      job({ jobId: 'c', bookTitle: 'C', chapterNo: 2, projectId: 'shot_book-2_2' }),
    ]);
    const keys = (q: Record<string, unknown>) => focusGroups(groups, focusOf(q)).map((g) => g.key);
    expect(keys({})).toHaveLength(3);
    expect(keys({ book: 'book-1' })).toEqual(['B#2', 'B#3']);
    expect(keys({ book: 'book-1', chapter: '3', job: 'b' })).toEqual(['B#3']);
    expect(keys({ book: 'book-9' })).toEqual([]);
  });
});

describe('shots, downloads and hand-offs', () => {
  it('reads details of jobs without shots, live ones and those whose cache is behind', () => {
    expect(needsDetail(job(), undefined)).toBe(true);
    expect(needsDetail(job({ status: 'running' }), [])).toBe(true);
    expect(needsDetail(job({ succeed: 2 }), [shot()])).toBe(true);
    expect(needsDetail(job({ succeed: 1, failed: 1 }), [shot(), shot({ index: 1, status: 'failed' })])).toBe(
      false,
    );
  });

  it('picks at most three young jobs with unsaved shots, in list order', () => {
    const now = 1_000 * AUTO_MAX_AGE_MS;
    const jobs = [
      job({ jobId: 'old', succeed: 2, createdAt: now - AUTO_MAX_AGE_MS - 3_600_000 }),
      job({ jobId: 'saved', succeed: 2, createdAt: now }),
      job({ jobId: 'cancelled', status: 'cancelled', succeed: 2, createdAt: now }),
      job({ jobId: 'marked', succeed: 2, createdAt: now }),
      job({ jobId: 'none', succeed: 0, createdAt: now }),
      ...['a', 'b', 'c', 'd'].map((id) => job({ jobId: id, succeed: 1, createdAt: now - 1000 })),
    ];
    const picked = autoDownloadJobs(jobs, {
      now,
      archivedCount: (id) => (id === 'saved' ? 2 : 0),
      nothingLeft: new Set(['marked']),
    });
    expect(picked.map((j) => j.jobId)).toEqual(['a', 'b', 'c']);
  });

  it('builds editor clips and the selection label and bar', () => {
    const a = job({ jobId: 'a', bookTitle: '雨夜', chapterNo: 3, chapterTitle: ' 重逢 ', createdAt: 2 });
    const b = job({ jobId: 'b', bookTitle: '雨夜', chapterNo: 2, createdAt: 1 });
    const clip = handoffClipOf(a, shot({ index: 1, videoUrl: 'https://x/v.mp4', duration: 5 }));
    expect(clip).toEqual({
      taskId: 'a:1',
      title: '雨夜 · 第3章 · 重逢 · 镜头2',
      videoUrl: 'https://x/v.mp4',
      seconds: 5,
      bookTitle: '雨夜',
      chapterNo: 3,
      chapterTitle: '重逢',
      shotIndex: 2,
    });
    const sel: SelectedClip[] = [
      { clip, batch: batchTitle(a), createdAt: 2 },
      {
        clip: handoffClipOf(b, shot({ index: 0, downloadUrl: 'https://x/d.mp4', seconds: 58 })),
        batch: batchTitle(b),
        createdAt: 1,
      },
    ];
    const h = selectionHandoff(sel);
    expect(h.clips.map((c) => c.taskId)).toEqual(['b:0', 'a:1']);
    expect(h.label).toBe('雨夜 · 第2章 等 2 批');
    expect(selectionHandoff(sel.slice(0, 1)).label).toBe('雨夜 · 第3章 · 重逢');
    expect(selectionBarText(sel)).toBe('已选 2 段 · 约 1 分 3 秒');
    expect(selectionBarText(sel.slice(0, 1))).toBe('已选 1 段 · 约 5 秒');
  });

  it('words the archive state of a shot and the banner', () => {
    const view = (status: string, progress = -1, note = '') => ({
      status: () => status as never,
      progress: () => progress,
      note: () => note,
    });
    const ready = shot({ videoUrl: 'u' });
    expect(shotArchiveText(ready, 'k', view('done'))).toBe('已下载到本机');
    expect(shotArchiveText(shot({ status: 'pending' }), 'k', view('done'))).toBe('本机已有上一版');
    expect(shotArchiveText(ready, 'k', view('downloading', 40))).toBe('下载中 40%');
    expect(shotArchiveText(ready, 'k', view('downloading', -1))).toBe('下载中…');
    expect(shotArchiveText(ready, 'k', view('queued'))).toBe('排队待存…');
    expect(shotArchiveText(ready, 'k', view('failed', -1, '磁盘满了'))).toBe('磁盘满了');
    expect(shotArchiveText(ready, 'k', view('failed'))).toBe('没存到本机');
    expect(shotArchiveText(ready, 'k', view(''))).toBe('待下载');
    expect(shotArchiveText(shot({ status: 'failed' }), 'k', view(''))).toBe('');

    const stats = { pending: 0, done: 0, failed: 0, activeLabel: '', activePct: -1 };
    expect(bannerOf({ ...stats, activeLabel: '镜头 2', activePct: 30, pending: 3, failed: 1 }, true)).toEqual(
      {
        kind: 'active',
        text: '正在下载到本机 · 镜头 2 30%',
        queued: '队列还有 3 镜',
        failed: '失败 1',
      },
    );
    expect(bannerOf({ ...stats, pending: 1 }, true)?.text).toBe('正在下载到本机 · …');
    expect(bannerOf({ ...stats, done: 4 }, true)?.text).toBe('本次已下载 4 镜到本机');
    expect(bannerOf(stats, false)?.kind).toBe('notReady');
    expect(bannerOf(stats, true)).toBeNull();
  });
});

// ---- the page on a fake clock -------------------------------------------------------------------

interface Timer {
  fn: () => void;
  at: number;
}

function fakePage(
  list: () => RenderJob[],
  options: { listDelay?: Promise<void>; detailDelay?: Promise<void> } = {},
) {
  let now = 1_000_000;
  const timers = new Map<number, Timer>();
  let nextTimer = 1;
  const calls: string[] = [];
  const toast = vi.fn();
  const deps: RenderJobsDeps = {
    listRenderJobs: vi.fn(async () => {
      calls.push('list');
      await options.listDelay;
      return { list: list(), queue: null };
    }),
    getRenderJob: vi.fn(async (id: string) => {
      calls.push(`get ${id}`);
      if (options.detailDelay) await options.detailDelay;
      const j = list().find((x) => x.jobId === id)!;
      return {
        ...j,
        shots: [
          shot({ index: 0, status: j.status === 'done' ? 'succeed' : 'submitted', videoUrl: `/m/${id}.mp4` }),
        ],
      };
    }),
    cancelRenderJob: vi.fn(async () => ({ note: '' })),
    retryRenderJob: vi.fn(async () => ({ note: '' })),
    retryRenderJobShot: vi.fn(async () => ({ note: '' })),
    deleteRenderJob: vi.fn(async () => null),
    notifyJobsChanged: vi.fn(),
    writeEditHandoff: vi.fn(() => true),
    prepareArchive: async () => true,
    verifyArchivedShots: async () => 0,
    enqueueArchive: () => true,
    enqueueArchiveMany: vi.fn((items: readonly unknown[]) => items.length),
    isArchived: () => false,
    archivedKeys: () => [],
    archivedCountForJob: () => 0,
    archivedDir: () => '',
    forgetArchived: () => undefined,
    onArchiveDone: () => undefined,
    archiveFailedCount: () => 0,
    revealDir: async () => undefined,
    feedback: noticesThrough(toast),
    confirm: async () => true,
    toEditor: vi.fn(),
    toShotStudio: () => undefined,
    now: () => now,
    setTimer: (fn, ms) => {
      const id = nextTimer++;
      timers.set(id, { fn, at: now + ms });
      return id;
    },
    clearTimer: (h) => void timers.delete(h as number),
  };
  const page = createRenderJobsPage(deps);
  const settle = () => new Promise((r) => setTimeout(r, 0));
  return {
    page,
    deps,
    /** The page's toasts. */
    toast,
    calls,
    timers,
    /** The wait of the one pending timer. */
    pendingWait: () => {
      expect(timers.size).toBe(1);
      return [...timers.values()][0]!.at - now;
    },
    async advance(ms: number) {
      now += ms;
      for (const [id, t] of [...timers]) {
        if (t.at <= now) {
          timers.delete(id);
          t.fn();
        }
      }
      for (let i = 0; i < 5; i++) await settle();
    },
    settle: async () => {
      for (let i = 0; i < 5; i++) await settle();
    },
  };
}

describe('refresh cadence', () => {
  it('refreshes after 5 s while a job is live, after 30 s once none is, and stops on leaving', async () => {
    const jobs = [job({ jobId: 'a', status: 'running', createdAt: 999_000 })];
    const f = fakePage(() => jobs);
    await f.page.start();
    expect(f.pendingWait()).toBe(LIVE_REFRESH_MS);
    jobs[0] = job({ jobId: 'a', status: 'done', succeed: 1, total: 1, createdAt: 999_000 });
    await f.advance(LIVE_REFRESH_MS);
    expect(f.pendingWait()).toBe(IDLE_REFRESH_MS);
    f.page.dispose();
    expect(f.timers.size).toBe(0);
  });

  it('reads one list and at most four details per refresh, the first four in need', async () => {
    const jobs = Array.from({ length: 9 }, (_, i) =>
      job({ jobId: `j${i}`, status: 'running', createdAt: 999_000 }),
    );
    const f = fakePage(() => jobs);
    await f.page.start();
    // Opening reads every job in need, four at a time.
    expect(f.calls.filter((c) => c.startsWith('get'))).toHaveLength(9);
    f.calls.length = 0;
    await f.advance(LIVE_REFRESH_MS);
    expect(f.calls.filter((c) => c === 'list')).toHaveLength(1);
    expect(f.calls.filter((c) => c.startsWith('get'))).toEqual(['get j0', 'get j1', 'get j2', 'get j3']);
    f.page.dispose();
  });

  it('reads the expanded job on top of the four in need', async () => {
    const jobs = Array.from({ length: 9 }, (_, i) =>
      job({ jobId: `j${i}`, status: 'running', createdAt: 999_000 }),
    );
    const f = fakePage(() => jobs);
    await f.page.start();
    await f.page.actions.toggleExpand('j7');
    f.calls.length = 0;
    await f.advance(LIVE_REFRESH_MS);
    expect(f.calls.filter((c) => c.startsWith('get'))).toEqual([
      'get j7',
      'get j0',
      'get j1',
      'get j2',
      'get j3',
    ]);
    f.page.dispose();
  });

  it('starts nothing when the list answers after the page was left', async () => {
    let release: () => void = () => undefined;
    const delay = new Promise<void>((r) => (release = r));
    const f = fakePage(() => [job({ jobId: 'a', status: 'done', succeed: 1, createdAt: 999_000 })], {
      listDelay: delay,
    });
    const started = f.page.start();
    await f.settle();
    f.page.dispose();
    release();
    await started;
    await f.settle();
    expect(f.calls).toEqual(['list']);
    expect(f.timers.size).toBe(0);
    expect(f.deps.enqueueArchiveMany).not.toHaveBeenCalled();
  });

  it('queues the shots of three of four finished jobs in a pass, as automatic items', async () => {
    const jobs = ['a', 'b', 'c', 'd'].map((id) =>
      job({ jobId: id, status: 'done', succeed: 1, total: 1, createdAt: 999_000 }),
    );
    const f = fakePage(() => jobs);
    await f.page.start();
    await f.settle();
    const queued = () =>
      (f.deps.enqueueArchiveMany as ReturnType<typeof vi.fn>).mock.calls.map((c) =>
        (c[0] as { key: string }[]).map((i) => i.key).join(','),
      );
    expect(queued()).toEqual(['a:0', 'b:0', 'c:0']);
    expect((f.deps.enqueueArchiveMany as ReturnType<typeof vi.fn>).mock.calls[0]![1]).toEqual({ auto: true });
    f.page.dispose();
  });
});

describe('handing a batch to the editor', () => {
  it('hands it over once the read in flight answers, when the click comes before the first read did', async () => {
    let release: () => void = () => undefined;
    const f = fakePage(
      () => [job({ jobId: 'a', status: 'done', succeed: 1, total: 1, createdAt: 999_000 })],
      {
        detailDelay: new Promise<void>((r) => (release = r)),
      },
    );
    const started = f.page.start();
    await f.settle();
    expect(f.calls).toEqual(['list', 'get a']);
    const clicked = f.page.actions.jobToEditor('a');
    release();
    await Promise.all([started, clicked]);
    // One read served the page and the click.
    expect(f.calls).toEqual(['list', 'get a']);
    expect(f.deps.toEditor).toHaveBeenCalledTimes(1);
    const handoff = (f.deps.writeEditHandoff as ReturnType<typeof vi.fn>).mock.calls[0]![0] as {
      clips: { taskId: string }[];
    };
    expect(handoff.clips.map((c) => c.taskId)).toEqual(['a:0']);
    f.page.dispose();
  });
});

describe('the selection across a refresh', () => {
  const done = (id: string, chapterNo: number, o: Partial<RenderJob> = {}) =>
    job({
      jobId: id,
      bookTitle: '雨夜',
      chapterNo,
      createdAt: 999_000 - chapterNo,
      total: 1,
      succeed: 1,
      ...o,
    });
  const ready = (id: string) => shot({ index: 0, videoUrl: `/m/${id}.mp4`, seconds: 5 });

  // What happens to the list between the picks and the hand-off → the picks kept.
  it.each<[string, (f: ReturnType<typeof fakePage>, jobs: RenderJob[]) => Promise<unknown>, string[]]>([
    ['the timer’s refresh', (f) => f.advance(IDLE_REFRESH_MS), ['a:0', 'b:0']],
    ['「刷新」', (f) => f.page.refreshNow(), ['a:0', 'b:0']],
    [
      'a refresh whose answer changed a picked job',
      (f, jobs) => {
        jobs[0] = done('a', 1, { netCredits: 7 });
        return f.advance(IDLE_REFRESH_MS);
      },
      ['a:0', 'b:0'],
    ],
    [
      'a refresh with a picked job expanded, its shots read again',
      async (f) => {
        await f.page.actions.toggleExpand('a');
        await f.advance(IDLE_REFRESH_MS);
      },
      ['a:0', 'b:0'],
    ],
    ['the list read again after another job’s retry', (f) => f.page.actions.retryJob('c'), ['a:0', 'b:0']],
    [
      'the list read again after a picked job was deleted',
      (f, jobs) => {
        jobs.splice(0, 1);
        return f.page.actions.deleteJob('a');
      },
      ['b:0'],
    ],
  ])('%s: the picks kept, and the editor gets them', async (_n, between, kept) => {
    const jobs = [done('a', 1), done('b', 2), done('c', 3, { succeed: 0, failed: 1 })];
    const f = fakePage(() => jobs);
    await f.page.start();
    f.page.groups.toggleSelect('a', ready('a'));
    f.page.groups.toggleSelect('b', ready('b'));
    expect(Object.keys(f.page.selection.selected)).toEqual(['a:0', 'b:0']);

    await between(f, jobs);
    await f.settle();
    expect(Object.keys(f.page.selection.selected)).toEqual(kept);
    f.page.groups.selectionToEditor();
    const handoff = (f.deps.writeEditHandoff as ReturnType<typeof vi.fn>).mock.calls[0]![0] as {
      clips: { taskId: string }[];
    };
    expect(handoff.clips.map((c) => c.taskId)).toEqual(kept);
    // Handed over, the picks are dropped.
    expect(f.page.selection.selected).toEqual({});
    f.page.dispose();
  });
});

describe('a refresh that changed little', () => {
  it('keeps the records and groups the answer left alone, and takes the changed ones with their sums', async () => {
    const done = (id: string, chapterNo: number, createdAt: number, succeed = 1) =>
      job({ jobId: id, bookTitle: '雨夜', chapterNo, createdAt, total: 2, succeed });
    let jobs = [done('a', 1, 999_000), done('b', 2, 998_000), done('c', 2, 997_000)];
    const f = fakePage(() => jobs.map((j) => ({ ...j })));
    await f.page.start();
    const records = () => f.page.list.jobs.map((j) => toRaw(j));
    const groups = () => new Map(groupJobs(f.page.list.jobs).map((g) => [g.key, g]));

    // The same answer again: every record and every group stays the one it was.
    const [records0, groups0] = [records(), groups()];
    await f.advance(IDLE_REFRESH_MS);
    expect(records()).toEqual(records0);
    records().forEach((r, i) => expect(r).toBe(records0[i]));
    groups().forEach((g, k) => expect(g).toBe(groups0.get(k)));

    // One job moved on: its record and its chapter's group are new, with the new sum.
    jobs = [jobs[0]!, done('b', 2, 998_000, 2), jobs[2]!];
    await f.advance(IDLE_REFRESH_MS);
    const [records1, groups1] = [records(), groups()];
    expect(records1[0]).toBe(records0[0]);
    expect(records1[1]).not.toBe(records0[1]);
    expect(records1[1]!.succeed).toBe(2);
    expect(records1[2]).toBe(records0[2]);
    expect(groups1.get('雨夜#1')).toBe(groups0.get('雨夜#1'));
    expect(groups1.get('雨夜#2')).not.toBe(groups0.get('雨夜#2'));
    expect(groups1.get('雨夜#2')!.succeed).toBe(3);

    // A job that left a chapter, and the same chapter seen through a filter: new groups each.
    jobs = [jobs[0]!, jobs[1]!];
    await f.advance(IDLE_REFRESH_MS);
    expect(
      groups()
        .get('雨夜#2')!
        .jobs.map((j) => j.jobId),
    ).toEqual(['b']);
    expect(groupJobs(f.page.list.jobs.filter((j) => j.jobId === 'a'))[0]).toBe(groups().get('雨夜#1'));
    f.page.dispose();
  });
});

describe('deleting', () => {
  it('cancels a live job first, forgets its saved marks and signals its id', async () => {
    const jobs = [job({ jobId: 'j1', status: 'running', createdAt: 999_000 })];
    const f = fakePage(() => jobs);
    const forgotten: string[][] = [];
    f.deps.archivedKeys = () => ['j1:0', 'j1:3', 'j10:0'];
    f.deps.forgetArchived = (keys) => void forgotten.push([...keys]);
    await f.page.start();
    await f.page.actions.deleteJob('j1');
    expect(f.deps.cancelRenderJob).toHaveBeenCalledWith('j1');
    expect(f.deps.deleteRenderJob).toHaveBeenCalledWith('j1');
    expect(forgotten).toEqual([['j1:0', 'j1:3']]);
    expect(f.deps.notifyJobsChanged).toHaveBeenLastCalledWith({ deleted: ['j1'] });
    expect(f.toast).toHaveBeenCalledWith('success', '已删除');
    f.page.dispose();
  });
});

describe('a refused action', () => {
  const refused = () => new ApiError({ code: 4003, message: '这一批不是你的' });
  it.each<[string, keyof RenderJobsDeps, (f: ReturnType<typeof fakePage>) => Promise<void>, string]>([
    ['cancel', 'cancelRenderJob', (f) => f.page.actions.cancelJob('j1'), '取消失败：这一批不是你的'],
    ['retry', 'retryRenderJob', (f) => f.page.actions.retryJob('j1'), '重试失败：这一批不是你的'],
    [
      'retry a shot',
      'retryRenderJobShot',
      (f) => f.page.actions.retryShot('j1', 0),
      '重出失败：这一批不是你的',
    ],
    ['delete', 'deleteRenderJob', (f) => f.page.actions.deleteJob('j1'), '删除失败：这一批不是你的'],
  ])('%s: one toast with the action named', async (_n, call, act, text) => {
    const jobs = [job({ jobId: 'j1', status: 'done', succeed: 1, total: 1, createdAt: 999_000 })];
    const f = fakePage(() => jobs);
    (f.deps as unknown as Record<string, unknown>)[call] = vi.fn(async () => {
      throw refused();
    });
    await f.page.start();
    f.toast.mockClear();
    await act(f);
    expect(f.toast.mock.calls).toEqual([['error', text]]);
    expect(f.deps.notifyJobsChanged).not.toHaveBeenCalled();
    f.page.dispose();
  });
});

describe('a refused action on many jobs', () => {
  const expired = () => new ApiError({ code: 4011, message: '登录已过期，请重新登录' });
  const chapter = { bookTitle: '雨夜', chapterNo: 1, createdAt: 999_000 };
  const live = (jobId: string) => job({ jobId, status: 'running', total: 2, ...chapter });
  const failed = (jobId: string) =>
    job({ jobId, status: 'done', succeed: 1, failed: 1, total: 2, ...chapter });
  const group = (f: ReturnType<typeof fakePage>) => groupJobs(f.page.list.jobs)[0]!;
  const tooShort = (index: number) =>
    shot({ index, status: 'failed', duration: 3, error: '装不下 3 秒，支持 6~10 秒' });

  // An ended session refuses every call: the count says what went, and the client's sign-in
  // prompt says why, once however many calls it refused.
  it.each<
    [string, RenderJob[], keyof RenderJobsDeps, (f: ReturnType<typeof fakePage>) => Promise<void>, unknown[]]
  >([
    [
      'cancel a chapter',
      [live('a'), live('b')],
      'cancelRenderJob',
      (f) => f.page.groups.cancelGroup(group(f)),
      ['warning', '已取消 0/2 批'],
    ],
    [
      'retry a chapter',
      [failed('a'), failed('b')],
      'retryRenderJob',
      (f) => f.page.groups.retryGroup(group(f)),
      ['warning', '重试没成功，稍后再点一次', { duration: 6000 }],
    ],
    [
      'delete a chapter',
      [failed('a'), live('b')],
      'deleteRenderJob',
      (f) => f.page.groups.deleteGroup(group(f)),
      ['warning', '已删除 0/2 批'],
    ],
    [
      'cancel before deleting a chapter',
      [live('a')],
      'cancelRenderJob',
      (f) => f.page.groups.deleteGroup(group(f)),
      ['success', '已删除 1/1 批'],
    ],
    [
      'fix all',
      [failed('a')],
      'retryRenderJobShot',
      async (f) => {
        // The page's own first reads end before the service starts answering the short shots.
        await f.settle();
        f.deps.getRenderJob = vi.fn(async () => ({
          ...f.page.list.jobs[0]!,
          shots: [tooShort(0), tooShort(1)],
        }));
        await f.page.actions.toggleExpand('a');
        await f.page.actions.fixAll('a');
      },
      ['warning', '已把 0/2 镜改成 6 秒并重新排队', { duration: 6000 }],
    ],
  ])('%s: the count toast and one sign-in prompt', async (_n, jobs, call, act, toast) => {
    const f = fakePage(() => jobs);
    (f.deps as unknown as Record<string, unknown>)[call] = vi.fn(async () => {
      throw expired();
    });
    const alerts: string[] = [];
    const toasts: string[] = [];
    setApiErrorUi({
      toast: (_t, text) => void toasts.push(text),
      alert: (_text, title) => void alerts.push(title),
    });
    setApiSessionSource({ getToken: () => 'token', clearSession: () => undefined });
    try {
      await f.page.start();
      f.toast.mockClear();
      await act(f);
      expect(f.toast.mock.calls).toEqual([toast]);
      expect(alerts).toEqual(['会话过期']);
      expect(toasts).toEqual([]);
    } finally {
      setApiSessionSource(null);
      setApiErrorUi(elementErrorUi);
      f.page.dispose();
    }
  });
});

describe('an ended session while the page asks', () => {
  const expired = () => new ApiError({ code: 4011, message: '登录已过期，请重新登录', raw: { code: 4011 } });

  it.each([
    [
      'an ended session',
      expired(),
      '读不到任务列表：登录已过期，请重新登录 —— 请确认网关已启动（「系统设置」里可核对地址）。',
    ],
    [
      'a refusal',
      new ApiError({ code: 4031, message: '无权', raw: { code: 4031 } }),
      '读不到任务列表：无权 —— 请确认网关已启动（「系统设置」里可核对地址）。',
    ],
    [
      'no answer',
      new ApiError({ code: -1, kind: 'network', message: '无法连接到云端' }),
      '读不到任务列表：无法连接到云端 —— 请确认网关已启动（「系统设置」里可核对地址）。',
    ],
    [
      'a proxy page',
      new ApiError({ code: 5000, message: 'HTTP 502' }),
      '读不到任务列表：HTTP 502 —— 请确认网关已启动（「系统设置」里可核对地址）。',
    ],
    [
      'a script error',
      new Error('坏了'),
      '读不到任务列表：坏了 —— 请确认网关已启动（「系统设置」里可核对地址）。',
    ],
  ])('the list line for %s names its cause and the gateway', (_n, err, text) => {
    expect(loadFailureText(err)).toBe(text);
  });

  // The sign-in prompt of a refresh refused while a box asks waits for the answer: over the box,
  // it would take the click meant for the box.
  it.each([
    ['再想想', false],
    ['删除', true],
  ])('a refresh refused while the box asks prompts once, after %s', async (_n, answer) => {
    const jobs = [job({ jobId: 'a', status: 'done', succeed: 1, total: 1, createdAt: 999_000 })];
    const f = fakePage(() => jobs);
    const alerts: string[] = [];
    setApiErrorUi({ toast: () => undefined, alert: (_t, title) => void alerts.push(title) });
    setApiSessionSource({ getToken: () => (alerts.length ? null : 'token'), clearSession: () => undefined });
    let answerBox: (ok: boolean) => void = () => undefined;
    f.deps.confirm = () => new Promise<boolean>((r) => (answerBox = r));
    try {
      await f.page.start();
      f.deps.listRenderJobs = vi.fn(async () => {
        throw expired();
      });
      f.deps.deleteRenderJob = vi.fn(async () => {
        throw expired();
      });
      const deleting = f.page.actions.deleteJob('a');
      await f.page.refreshNow();
      expect([alerts, f.page.list.loadError]).toEqual([
        [],
        '读不到任务列表：登录已过期，请重新登录 —— 请确认网关已启动（「系统设置」里可核对地址）。',
      ]);
      answerBox(answer);
      await deleting;
      expect(alerts).toEqual(['会话过期']);
      expect(f.deps.deleteRenderJob).toHaveBeenCalledTimes(answer ? 1 : 0);
    } finally {
      setApiSessionSource(null);
      setApiErrorUi(elementErrorUi);
      f.page.dispose();
    }
  });
});

describe('fixing all', () => {
  it('asks once and retries every fixable shot with the largest length', async () => {
    const jobs = [job({ jobId: 'j1', status: 'done', succeed: 1, failed: 3, total: 4, createdAt: 999_000 })];
    const f = fakePage(() => jobs);
    const shots = [
      shot({ index: 0 }),
      shot({ index: 1, status: 'failed', duration: 3, error: '本剧已锁定上游，它最短支持 4~10 秒' }),
      shot({ index: 2, status: 'failed', duration: 3, error: '装不下 3 秒，支持 6~10 秒' }),
      shot({ index: 3, status: 'failed', error: '上游超时' }),
    ];
    f.deps.getRenderJob = vi.fn(async () => ({ ...jobs[0]!, shots }));
    const asked: unknown[] = [];
    f.deps.confirm = async (req) => (asked.push(req), true);
    await f.page.start();
    await f.page.actions.toggleExpand('j1');
    await f.page.actions.fixAll('j1');
    expect(asked).toEqual([
      {
        title: '把 2 镜补到 6 秒并重出？',
        text: '这 2 镜的秒数短于上游下限（最短要 6 秒），所以每一镜都被上游退了单。把它们统一改成 6 秒后重新出，其余镜头不动。',
        ok: '补到 6 秒并重出',
        cancel: '不动它',
      },
    ]);
    expect((f.deps.retryRenderJobShot as ReturnType<typeof vi.fn>).mock.calls).toEqual([
      ['j1', 1, { duration: 6 }],
      ['j1', 2, { duration: 6 }],
    ]);
    expect(f.toast).toHaveBeenCalledWith('success', '已把 2/2 镜改成 6 秒并重新排队', { duration: 6000 });
    f.page.dispose();
  });
});
