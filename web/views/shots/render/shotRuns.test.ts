import { beforeEach, describe, expect, it } from 'vitest';
import { ApiError } from '@/api';
import type { RenderJob, StudioTask } from '@/api/studio';
import { installMemoryStorage } from '../../../../tests/standin/memoryStorage';
import { createRenderState, type BatchRow, type RenderState, type ShotRun } from './shotRender';
import {
  BATCH_GONE_TEXT,
  RUN_CACHE_KEY,
  RUN_CACHE_ROWS,
  RUN_SAVE_DELAY_MS,
  batchToFollow,
  createRunSaver,
  deletedWorksText,
  doneShotsOf,
  jobsDeletedText,
  loadDoneShots,
  onJobsDeleted,
  onShotDeleted,
  onShotMoved,
  onWorksDeleted,
  readShotRunState,
  reconcileShotRuns,
  restoreShotRuns,
  runCacheKey,
  runsMovedText,
  staleRunsText,
  syncedText,
  worksDeletedText,
  writeShotRunState,
  type RunsDeps,
  type ShotRunState,
} from './shotRuns';
import { recordedNotices, type ShownToast } from '../../../../tests/kits/recordedNotices';

beforeEach(() => {
  installMemoryStorage();
});

const err = (code: number) => new ApiError({ code, message: `错误${code}` });
const netErr = () => new ApiError({ code: undefined, kind: 'network', message: '网络断了' });

const stored = () =>
  JSON.parse(localStorage.getItem(RUN_CACHE_KEY) ?? '{}') as Record<string, { at: number }>;

function stateWith(patch: Partial<RenderState>): RenderState {
  return Object.assign(createRenderState(), patch);
}

function fakeTimers() {
  let t = 1000;
  const queue: Array<{ fn: () => void; at: number; id: number }> = [];
  let id = 0;
  return {
    set(fn: () => void, ms: number) {
      queue.push({ fn, at: t + ms, id: ++id });
      return id;
    },
    clear(h: unknown) {
      const i = queue.findIndex((q) => q.id === h);
      if (i >= 0) queue.splice(i, 1);
    },
    now: () => t,
    advance(ms: number) {
      t += ms;
      for (const q of queue.filter((x) => x.at <= t)) {
        queue.splice(queue.indexOf(q), 1);
        q.fn();
      }
    },
  };
}

describe('the run cache', () => {
  it('key: book id trimmed, chapter floored and at least 1', () => {
    expect(runCacheKey(' b1 ', 2.7)).toBe('b1::2');
    expect(runCacheKey('b1', 0)).toBe('b1::1');
    expect(runCacheKey('', 3)).toBe('::3');
  });

  it('"::1" (no book) is never written', () => {
    writeShotRunState('::1', {
      jobId: 'j',
      jobPending: true,
      stage: 'queued',
      failMsg: '',
      runs: {},
      batch: [],
    });
    expect(localStorage.getItem(RUN_CACHE_KEY)).toBeNull();
  });

  it('an entry of another version reads as absent', () => {
    localStorage.setItem(RUN_CACHE_KEY, JSON.stringify({ 'b::1': { ver: 2, jobId: 'x' } }));
    expect(readShotRunState('b::1')).toBeNull();
    localStorage.setItem(RUN_CACHE_KEY, '{not json');
    expect(readShotRunState('b::1')).toBeNull();
  });

  it('a 31st chapter written pushes out the oldest', () => {
    for (let i = 1; i <= RUN_CACHE_ROWS + 1; i++)
      writeShotRunState(
        `b::${i}`,
        { jobId: `j${i}`, jobPending: false, stage: 'idle', failMsg: '', runs: {}, batch: [] },
        100 + i,
      );
    const keys = Object.keys(stored());
    expect(keys).toHaveLength(RUN_CACHE_ROWS);
    expect(keys).not.toContain('b::1');
    expect(keys).toContain('b::31');
  });

  it('the saver writes 400 ms after the last change, skips an empty state and flushes on leaving', () => {
    const timers = fakeTimers();
    const saver = createRunSaver(timers);
    const s = stateWith({ runs: { 0: { status: 'rendering', jobId: 'j' } } });
    saver.schedule('b', 1, s);
    timers.advance(RUN_SAVE_DELAY_MS - 1);
    saver.schedule('b', 1, s);
    timers.advance(RUN_SAVE_DELAY_MS - 1);
    expect(localStorage.getItem(RUN_CACHE_KEY)).toBeNull();
    timers.advance(1);
    expect(readShotRunState('b::1')?.runs['0']).toEqual({ status: 'rendering', jobId: 'j' });

    // An empty state does not overwrite the stored one.
    saver.schedule('b', 1, createRenderState());
    timers.advance(RUN_SAVE_DELAY_MS);
    expect(readShotRunState('b::1')?.runs['0']).toBeDefined();

    // No book: nothing.
    saver.schedule('', 1, s);
    saver.flush();
    expect(Object.keys(stored())).toEqual(['b::1']);

    // Leaving writes at once.
    saver.schedule('b', 2, stateWith({ jobId: 'jb', jobPending: true, stage: 'queued' }));
    saver.flush();
    expect(readShotRunState('b::2')).toMatchObject({
      jobId: 'jb',
      jobPending: true,
      stage: 'queued',
      ver: 1,
    });
  });
});

// ---- reconciliation ---------------------------------------------------------------------------

interface Fake {
  deps: RunsDeps;
  toasts: ShownToast[];
  followed: string[];
}

function fake(jobs: Record<string, RenderJob | Error | null>, items: StudioTask[] | Error = []): Fake {
  const f: Fake = { toasts: [], followed: [], deps: null as unknown as RunsDeps };
  f.deps = {
    readJob: async (id) => {
      const v = jobs[id];
      if (v instanceof Error) throw v;
      if (v === undefined) throw err(4040);
      return v as RenderJob;
    },
    listTasks: async () => {
      if (items instanceof Error) throw items;
      return { items };
    },
    feedback: recordedNotices(f.toasts),
    chapter: () => ({ bookTitle: '长夜', chapterNo: 1 }),
    followBatch: (id) => f.followed.push(id),
    isCurrent: () => true,
  };
  return f;
}

const rendering = (jobId: string): ShotRun => ({ status: 'rendering', jobId, taskId: jobId, parts: 1 });
const jobWith = (
  status: string,
  index: number,
  shot: Partial<{ status: string; videoUrl: string; error: string }>,
): RenderJob => ({
  jobId: 'x',
  status,
  shots: [{ index, status: 'submitted', ...shot }],
});

describe('reconcileShotRuns', () => {
  it.each<
    [
      string,
      ShotRun,
      Record<string, RenderJob | Error | null>,
      StudioTask[] | Error,
      ShotRun | undefined,
      ShownToast[],
    ]
  >([
    [
      'a submitting run is a left-over',
      { status: 'submitting' },
      {},
      [],
      undefined,
      [{ type: 'info', text: staleRunsText(1), duration: 9000 }],
    ],
    [
      'rendering without a job is a left-over',
      { status: 'rendering' },
      {},
      [],
      undefined,
      [{ type: 'info', text: staleRunsText(1), duration: 9000 }],
    ],
    [
      'rendering, job finished: succeed with the URL',
      rendering('j1'),
      { j1: jobWith('done', 0, { status: 'succeed', videoUrl: '/v.mp4' }) },
      [{ taskId: 't', externalJobId: 'j1' }],
      { status: 'succeed', jobId: 'j1', taskId: 'j1', parts: 1, url: '/v.mp4', note: '' },
      [{ type: 'success', text: syncedText(1), duration: 6000 }],
    ],
    [
      'rendering, shot failed without a text',
      rendering('j1'),
      { j1: jobWith('done', 0, { status: 'failed' }) },
      [],
      { status: 'failed', jobId: 'j1', taskId: 'j1', parts: 1, note: '上游渲染失败' },
      [{ type: 'success', text: syncedText(1), duration: 6000 }],
    ],
    [
      'job gone (4040)',
      rendering('j1'),
      { j1: err(4040) },
      [],
      undefined,
      [{ type: 'info', text: staleRunsText(1), duration: 9000 }],
    ],
    ['5000 keeps the run', rendering('j1'), { j1: err(5000) }, [], rendering('j1'), []],
    ['network keeps the run', rendering('j1'), { j1: netErr() }, [], rendering('j1'), []],
    ['4011 keeps the run', rendering('j1'), { j1: err(4011) }, [], rendering('j1'), []],
    [
      'no answer',
      rendering('j1'),
      { j1: null },
      [],
      undefined,
      [{ type: 'info', text: staleRunsText(1), duration: 9000 }],
    ],
    [
      'shot absent from the job',
      rendering('j1'),
      { j1: jobWith('running', 5, {}) },
      [],
      undefined,
      [{ type: 'info', text: staleRunsText(1), duration: 9000 }],
    ],
    [
      'job cancelled',
      rendering('j1'),
      { j1: jobWith('cancelled', 0, { status: 'cancelled' }) },
      [],
      undefined,
      [{ type: 'info', text: staleRunsText(1), duration: 9000 }],
    ],
    ['still running', rendering('j1'), { j1: jobWith('running', 0, {}) }, [], rendering('j1'), []],
    [
      'succeeded, its clip deleted from the works list',
      { status: 'succeed', jobId: 'j1', url: '/v.mp4' },
      {},
      [{ taskId: 't', externalJobId: 'other' }],
      undefined,
      [{ type: 'info', text: deletedWorksText(1), duration: 9000 }],
    ],
    [
      'succeeded, the listing failed: kept',
      { status: 'succeed', jobId: 'j1', url: '/v.mp4' },
      {},
      new Error('x'),
      { status: 'succeed', jobId: 'j1', url: '/v.mp4' },
      [],
    ],
  ])('%s', async (_n, run, jobs, items, want, toasts) => {
    const s = stateWith({ runs: { 0: run } });
    const f = fake(jobs, items);
    await reconcileShotRuns(s, f.deps);
    expect(s.runs['0']).toEqual(want);
    expect(f.toasts).toEqual(toasts);
  });

  it.each<[string, RenderJob | Error, boolean]>([
    ['4040: the batch is reset', err(4040), true],
    ['5000: the batch stays', err(5000), false],
    ['4011: the batch stays', err(4011), false],
    ['running: the batch stays', { jobId: 'jb', status: 'running' }, false],
  ])('the batch job, %s', async (_n, answer, gone) => {
    const s = stateWith({
      jobId: 'jb',
      jobPending: true,
      stage: 'queued',
      rows: [{ index: 0, label: '镜头1', taskId: 'jb-0', status: 'submitted', url: '', err: '' }],
    });
    const f = fake({ jb: answer });
    await reconcileShotRuns(s, f.deps);
    if (gone) {
      expect(s).toMatchObject({ jobId: '', jobPending: false, rows: [], stage: 'idle' });
      expect(f.toasts).toEqual([{ type: 'info', text: BATCH_GONE_TEXT, duration: 7000 }]);
    } else {
      expect(s).toMatchObject({ jobId: 'jb', jobPending: true, stage: 'queued' });
      expect(f.toasts).toEqual([]);
    }
  });
});

describe('restoreShotRuns', () => {
  it('a stored pending batch is reconciled and followed again once', async () => {
    writeShotRunState('b::1', {
      jobId: 'jb',
      jobPending: true,
      stage: 'queued',
      failMsg: '全书已出 1/3 镜',
      runs: { 2: { status: 'submitting' } },
      batch: [{ index: 0, label: '镜头1', taskId: 'jb-0', status: 'succeed', url: '/a', err: '' }],
    });
    const s = createRenderState();
    const f = fake({ jb: { jobId: 'jb', status: 'running' } });
    expect(await restoreShotRuns(s, 'b::1', f.deps)).toBe(true);
    expect(s).toMatchObject({
      jobId: 'jb',
      jobPending: true,
      stage: 'queued',
      failMsg: '全书已出 1/3 镜',
      runs: {},
    });
    expect(s.rows).toHaveLength(1);
    expect(f.followed).toEqual(['jb']);
    expect(f.toasts.map((t) => t.text)).toEqual([staleRunsText(1)]);
  });

  // Each stored as an earlier build wrote it (the batch of a follow that ended before its job did).
  it.each<[string, Partial<ShotRunState>, RenderJob | Error, string[]]>([
    [
      'an off-peak batch waiting for its window',
      { jobPending: false, stage: 'idle', offPeak: true },
      { jobId: 'jb', status: 'queued' },
      ['jb'],
    ],
    [
      'a batch whose follow passed its 30 minutes',
      { jobPending: false, stage: 'idle' },
      { jobId: 'jb', status: 'running' },
      ['jb'],
    ],
    [
      'a batch whose job ended meanwhile',
      { jobPending: false, stage: 'idle' },
      { jobId: 'jb', status: 'done' },
      ['jb'],
    ],
    ['a batch whose job is gone', { jobPending: false, stage: 'idle', offPeak: true }, err(4040), []],
  ])('%s with shots still out is followed to its end: %j', async (_n, stored, answer, followed) => {
    writeShotRunState('b::1', {
      jobId: 'jb',
      jobPending: false,
      stage: 'idle',
      failMsg: '',
      runs: {},
      batch: [0, 1].map((i) => ({
        index: i,
        label: `镜头${i + 1}`,
        taskId: `jb-${i}`,
        status: 'submitted',
        url: '',
        err: '',
      })),
      ...stored,
    });
    const s = createRenderState();
    const f = fake({ jb: answer });
    expect(await restoreShotRuns(s, 'b::1', f.deps)).toBe(true);
    expect(f.followed).toEqual(followed);
  });

  it.each<[string, Partial<RenderState>, string | null]>([
    ['pending', { jobId: 'j', jobPending: true }, 'j'],
    ['a shot still out', { jobId: 'j', rows: [row('submitted'), row('succeed')] }, 'j'],
    ['every shot over', { jobId: 'j', rows: [row('failed'), row('succeed')] }, null],
    ['no batch job', { jobId: '', jobPending: true, rows: [row('submitted')] }, null],
  ])('the batch to follow: %s', (_n, fields, want) => {
    expect(batchToFollow(stateWith(fields))).toBe(want);
  });

  it('nothing stored: cleared, false, nothing followed', async () => {
    const s = stateWith({
      jobId: 'old',
      rows: [{ index: 0, label: '', taskId: '', status: 'submitted', url: '', err: '' }],
    });
    const f = fake({});
    expect(await restoreShotRuns(s, 'b::9', f.deps)).toBe(false);
    expect(s).toMatchObject({ jobId: '', rows: [], runs: {}, jobPending: false });
    expect(f.followed).toEqual([]);
  });

  it('a reconciliation that empties the state writes nothing: the entry keeps its content', async () => {
    writeShotRunState(
      'b::1',
      {
        jobId: '',
        jobPending: false,
        stage: 'idle',
        failMsg: '',
        runs: { 0: { status: 'quoting' } },
        batch: [],
      },
      5,
    );
    const s = createRenderState();
    await restoreShotRuns(s, 'b::1', fake({}).deps);
    const timers = fakeTimers();
    const saver = createRunSaver(timers);
    saver.schedule('b', 1, s);
    saver.flush();
    expect(readShotRunState('b::1')?.runs).toEqual({ 0: { status: 'quoting' } });
  });
});

describe('loadDoneShots', () => {
  it('distinct shot numbers − 1, ascending; a failure answers null', async () => {
    let asked: unknown;
    const list = async (q: unknown) => {
      asked = q;
      return {
        items: [
          { taskId: 'a', shotIndex: 3 },
          { taskId: 'b', shotIndex: 1 },
          { taskId: 'c', shotIndex: 3 },
          { taskId: 'd' },
          { taskId: 'e', shotIndex: 0 },
        ],
      };
    };
    expect(await loadDoneShots(list, { bookTitle: '长夜', chapterNo: 2 })).toEqual([0, 2]);
    expect(asked).toEqual({ bookTitle: '长夜', chapterNo: 2, limit: 500 });
    expect(
      await loadDoneShots(
        async () => {
          throw new Error('x');
        },
        { bookTitle: '长夜', chapterNo: 2 },
      ),
    ).toBeNull();
  });
});

describe('change signals', () => {
  it('jobs deleted: their runs go, and the batch when it was one of them', () => {
    const toasts: ShownToast[] = [];
    const s = stateWith({
      jobId: 'jb',
      jobPending: true,
      stage: 'queued',
      runs: { 0: rendering('j1'), 1: rendering('j2'), 2: { status: 'succeed', jobId: 'jb' } },
    });
    onJobsDeleted(s, ['j1', 'jb'], recordedNotices(toasts));
    expect(Object.keys(s.runs)).toEqual(['1']);
    expect(s).toMatchObject({ jobId: '', jobPending: false, stage: 'idle' });
    expect(toasts).toEqual([{ type: 'info', text: jobsDeletedText(2), duration: 7000 }]);
  });

  it('jobs deleted that none of the runs carry: nothing changes', () => {
    const toasts: ShownToast[] = [];
    const s = stateWith({ runs: { 0: rendering('j1') } });
    onJobsDeleted(s, ['zz'], recordedNotices(toasts));
    expect(s.runs['0']).toBeDefined();
    expect(toasts).toEqual([]);
  });

  it('works deleted: the run of the shot goes unless both carry different jobs', () => {
    const toasts: ShownToast[] = [];
    const s = stateWith({
      runs: {
        0: { status: 'succeed', jobId: 'j1' },
        1: { status: 'succeed', jobId: 'j2' },
        2: { status: 'succeed' },
      },
    });
    onWorksDeleted(
      s,
      [
        { taskId: 'a', jobId: 'j1', shotIndex: 1 },
        { taskId: 'b', jobId: 'jX', shotIndex: 2 },
        { taskId: 'c', shotIndex: 3 },
        { taskId: 'd', shotIndex: 0 },
      ],
      recordedNotices(toasts),
    );
    expect(Object.keys(s.runs)).toEqual(['1']);
    expect(toasts).toEqual([{ type: 'info', text: worksDeletedText(2), duration: 7000 }]);
  });
});

describe('board edits', () => {
  const row = (i: number) => ({
    index: i,
    label: `镜头${i + 1}`,
    taskId: `jb-${i}`,
    status: 'failed' as const,
    url: '',
    err: 'x',
  });

  it('deleting shot 2 of 5 moves runs and rows of shots 3..5 down, with the toast', () => {
    const toasts: ShownToast[] = [];
    const s = stateWith({
      runs: { 0: rendering('a'), 1: rendering('b'), 2: rendering('c'), 3: rendering('d'), 4: rendering('e') },
      rows: [0, 1, 2, 3, 4].map(row),
    });
    onShotDeleted(s, 1, recordedNotices(toasts));
    expect(Object.fromEntries(Object.entries(s.runs).map(([k, v]) => [k, v.jobId]))).toEqual({
      0: 'a',
      1: 'c',
      2: 'd',
      3: 'e',
    });
    expect(s.rows.map((r) => `${r.index}:${r.label}:${r.taskId}`)).toEqual([
      '0:镜头1:jb-0',
      '1:镜头2:jb-2',
      '2:镜头3:jb-3',
      '3:镜头4:jb-4',
    ]);
    expect(toasts).toEqual([{ type: 'info', text: runsMovedText(3), duration: 6000 }]);
  });

  it('deleting the last shot moves nothing and says nothing', () => {
    const toasts: ShownToast[] = [];
    const s = stateWith({ runs: { 0: rendering('a'), 1: rendering('b') } });
    onShotDeleted(s, 1, recordedNotices(toasts));
    expect(Object.keys(s.runs)).toEqual(['0']);
    expect(toasts).toEqual([]);
  });

  it('moving shot 1 to position 3 (0 → 2) moves runs and rows of 1 and 2 to 0 and 1', () => {
    const s = stateWith({
      runs: { 0: rendering('a'), 1: rendering('b'), 2: rendering('c') },
      rows: [0, 1, 2].map(row),
    });
    onShotMoved(s, 0, 2);
    expect(Object.fromEntries(Object.entries(s.runs).map(([k, v]) => [k, v.jobId]))).toEqual({
      0: 'b',
      1: 'c',
      2: 'a',
    });
    expect(s.rows.map((r) => `${r.index}:${r.taskId}`)).toEqual(['0:jb-1', '1:jb-2', '2:jb-0']);
  });
});

describe('runs of shots moved on the board', () => {
  const moved = (jobId: string, jobIndex: number): ShotRun => ({ ...rendering(jobId), jobIndex });

  it.each<[string, Record<string, ShotRun>, RenderJob, string, ShotRun['status'] | undefined]>([
    [
      'moved up by a delete: the job’s shot 1 is the card at 0',
      { 0: moved('j1', 1) },
      jobWith('done', 1, { status: 'succeed', videoUrl: '/v.mp4' }),
      '0',
      'succeed',
    ],
    [
      'moved down by a move: the job’s shot 0 is the card at 2',
      { 2: moved('j1', 0) },
      jobWith('done', 0, { status: 'failed', error: '违规' }),
      '2',
      'failed',
    ],
    [
      'still running after a move: kept where it is',
      { 3: moved('j1', 1) },
      jobWith('running', 1, {}),
      '3',
      'rendering',
    ],
    [
      'stored without the job’s index: its key names the shot',
      { 1: rendering('j1') },
      jobWith('done', 1, { status: 'succeed', videoUrl: '/v.mp4' }),
      '1',
      'succeed',
    ],
  ])('%s', async (_n, runs, answer, key, status) => {
    const s = stateWith({ runs });
    const f = fake({ j1: answer }, [{ taskId: 'j1-x', externalJobId: 'j1' }]);
    await reconcileShotRuns(s, f.deps);
    expect(Object.keys(s.runs)).toEqual([key]);
    expect(s.runs[key]?.status).toBe(status);
    expect(f.toasts.some((t) => t.text === staleRunsText(1))).toBe(false);
  });

  it('a submission under way on the page (it carries a ticket) is not a left-over; none is stored', async () => {
    const s = stateWith({
      runs: { 0: { status: 'submitting', ticket: 'shot-1', jobIndex: 0 }, 1: { status: 'quoting' } },
    });
    const f = fake({});
    await reconcileShotRuns(s, f.deps);
    expect(s.runs).toEqual({ 0: { status: 'submitting', ticket: 'shot-1', jobIndex: 0 } });
    writeShotRunState('b::1', {
      jobId: '',
      jobPending: false,
      stage: 'idle',
      failMsg: '',
      runs: s.runs,
      batch: [],
    });
    const saver = createRunSaver(fakeTimers());
    saver.schedule('b', 2, s);
    saver.flush();
    expect(readShotRunState('b::2')?.runs).toEqual({ 0: { status: 'submitting', jobIndex: 0 } });
    expect(s.runs['0']?.ticket).toBe('shot-1');
  });

  it.each<[string, Partial<RenderState>, StudioTask[], number[]]>([
    [
      'a clip of a run is at the run’s card, not at the position it was sent from',
      { runs: { 0: { status: 'succeed', jobId: 'j1', jobIndex: 1 } } },
      [{ taskId: 'j1-1', shotIndex: 2, externalJobId: 'j1' }],
      [0],
    ],
    [
      'a clip of a batch row is at the row’s card',
      {
        jobId: 'jb',
        rows: [{ index: 3, label: '镜头4', taskId: 'jb-0', status: 'succeed', url: '', err: '' }],
      },
      [{ taskId: 'jb-0', shotIndex: 1, externalJobId: 'jb' }],
      [3],
    ],
    [
      'a clip of a job no run follows, and one naming no job, stay at their own position',
      { runs: { 0: { status: 'succeed', jobId: 'j1', jobIndex: 1 } } },
      [
        { taskId: 'old-2', shotIndex: 3, externalJobId: 'old' },
        { taskId: 'w', shotIndex: 5 },
      ],
      [2, 4],
    ],
  ])('done shots: %s', (_n, patch, items, want) => {
    expect(doneShotsOf(items, stateWith(patch))).toEqual(want);
  });

  it('a deleted work takes the run of its job wherever the shot moved', () => {
    const toasts: ShownToast[] = [];
    const s = stateWith({
      runs: {
        0: { status: 'succeed', jobId: 'j1', jobIndex: 1 },
        1: { status: 'succeed', jobId: 'j2', jobIndex: 2 },
      },
    });
    onWorksDeleted(s, [{ taskId: 'j1-1', jobId: 'j1', shotIndex: 2 }], recordedNotices(toasts));
    expect(Object.keys(s.runs)).toEqual(['1']);
    expect(toasts).toEqual([{ type: 'info', text: worksDeletedText(1), duration: 7000 }]);
  });
});

function row(status: BatchRow['status'], index = 0): BatchRow {
  return { index, label: `镜头${index + 1}`, taskId: `j-${index}`, status, url: '', err: '' };
}
