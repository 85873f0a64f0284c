import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '@/api';
import type { Bible } from '@/domain/bible';
import { aiCostView, type AiCostRequest } from '@/components/dialogRules';
import type { RenderJob, RenderJobRequest, StudioQuoteRequest } from '@/api/studio';
import type { BoardShot } from '../board/boardShot';
import type { CastGate } from './castGate';
import {
  JOB_FOLLOW_TIMEOUT_MS,
  cardRuns,
  JOB_POLL_INTERVAL_MS,
  createPriceRefresher,
  createRenderState,
  createShotRenderer,
  doneAfterDelete,
  doneAfterMove,
  inflightCount,
  priceHint,
  readFailure,
  resultHeading,
  rowArchiveText,
  rowStateText,
  rowsAfterDelete,
  rowsAfterMove,
  runsAfterDelete,
  runsAfterMove,
  timingHint,
  type RenderContext,
  type RenderDeps,
  type RenderState,
} from './shotRender';
import { recordedNotices, type ShownToast } from '../../../../tests/kits/recordedNotices';

// ---- a fake page ----------------------------------------------------------------------------------

const bible: Bible = {
  characters: [],
  scenes: [],
  style: { look: '', palette: '', suffix: '电影感，冷色调' },
};

function shots(n: number, seconds = 5): BoardShot[] {
  return Array.from({ length: n }, (_x, i) => ({ prompt: `第${i + 1}镜画面。`, duration: seconds }));
}

interface Harness {
  state: RenderState;
  deps: RenderDeps;
  ctx: RenderContext;
  toasts: ShownToast[];
  dialogs: AiCostRequest[];
  created: RenderJobRequest[];
  quotes: StudioQuoteRequest[];
  offPeakQuotes: number[][];
  reads: string[];
  archived: string[];
  archivedTitles: string[];
  board: BoardShot[];
  clock: { t: number };
}

type JobScript = (n: number, jobId: string) => RenderJob | Error;

function harness(
  opts: {
    board?: BoardShot[];
    jobs?: JobScript;
    confirm?: boolean;
    timing?: 'now' | 'offpeak';
    count?: number;
    maxInflight?: number;
    quoteFails?: boolean;
    offPeakFails?: boolean;
    createFails?: Error;
    gaps?: Array<{ index: number; gate: CastGate }>;
  } = {},
): Harness {
  const h: Harness = {
    state: createRenderState(),
    toasts: [],
    dialogs: [],
    created: [],
    quotes: [],
    offPeakQuotes: [],
    reads: [],
    archived: [],
    archivedTitles: [],
    board: opts.board ?? shots(3),
    clock: { t: 0 },
  } as unknown as Harness;
  let reads = 0;
  let jobNo = 0;
  h.deps = {
    clock: {
      now: () => h.clock.t,
      sleep: async (ms) => {
        h.clock.t += ms;
      },
    },
    quote: async (req) => {
      h.quotes.push(req);
      if (opts.quoteFails) throw new ApiError({ code: 5031 });
      return {
        credits: req.seconds * 2,
        seconds: req.seconds,
        creditsPerSecond: 2,
        modelLabel: '',
        qualityLabel: '',
        creditsEach: 0,
      };
    },
    quoteOffPeak: async (q) => {
      h.offPeakQuotes.push(q.durations);
      if (opts.offPeakFails) throw new ApiError({ code: 5031 });
      // 7 for each 10 of the price for now, rounded up, as the service prices it.
      const now = q.durations.map((d) => d * 2);
      return {
        offPeakCheaper: true,
        windowLabel: '00:00–08:00',
        savePercent: 30,
        totalCredits: now.reduce((n, c) => n + c, 0),
        offPeakTotalCredits: now.reduce((n, c) => n + Math.ceil(c * 0.7), 0),
        saveCredits: 3,
      };
    },
    createJob: async (req) => {
      h.created.push(req);
      if (opts.createFails) throw opts.createFails;
      jobNo += 1;
      return { jobId: `job${jobNo}`, total: req.shots.length, note: '低谷时段开跑' };
    },
    readJob: async (id) => {
      h.reads.push(id);
      reads += 1;
      const r = (opts.jobs ?? doneAfter(2))(reads, id);
      if (r instanceof Error) throw r;
      return r;
    },
    listTasks: async () => ({ items: [] }),
    getTask: async (id) => ({ taskId: id }),
    confirm: async (req) => {
      h.dialogs.push(req);
      return opts.confirm ?? true;
    },
    refreshBalance: async () => 1000,
    feedback: recordedNotices(h.toasts),
    notifyJobsChanged: () => undefined,
    enqueueArchive: (item) => {
      h.archived.push(item.key);
      h.archivedTitles.push(item.title);
    },
    resolveUrl: (u) => `http://svc${u}`,
    log: () => undefined,
  };
  h.ctx = {
    board: () => h.board,
    setBoard: (b) => (h.board = b),
    chapter: () => ({
      bookId: 'b1',
      bookTitle: '长夜',
      chapterTitle: '雨夜',
      chapterNo: 1,
      label: '长夜 · 雨夜',
    }),
    bible: () => bible,
    selection: () => ({
      modelKey: 'm1',
      qualityKey: 'std',
      seconds: 5,
      count: opts.count ?? 1,
      timing: opts.timing ?? 'now',
    }),
    model: () => ({ key: 'm1', label: '型号一', durations: [5, 10] }),
    promptLimit: () => 512,
    maxInflight: () => opts.maxInflight ?? 3,
    offPeakQuote: () => null,
    audit: () => null,
    castGaps: () => opts.gaps ?? [],
    castRefs: () => [],
    firstFrame: async () => null,
    setShownCredits: () => undefined,
    offPeakSaving: () => 0,
  };
  return h;
}

const job = (status: string, shotStatus: string[], extra: Partial<RenderJob> = {}): RenderJob => ({
  jobId: 'x',
  status,
  total: shotStatus.length,
  shots: shotStatus.map((s, index) => ({
    index,
    status: s,
    ...(s === 'succeed' ? { videoUrl: `/media/render/x/${index}.mp4` } : {}),
    ...(s === 'failed' ? { error: '上游拒绝' } : {}),
  })),
  ...extra,
});

/** Running for `n - 1` reads, then done with every shot finished. */
const doneAfter =
  (n: number, final = ['succeed', 'succeed', 'succeed']): JobScript =>
  (k) =>
    k >= n
      ? job('done', final)
      : job(
          'running',
          final.map(() => 'submitted'),
        );

const err = (code: number) => new ApiError({ code, message: `错误${code}` });
const netErr = () => new ApiError({ code: undefined, kind: 'network', message: '网络断了' });

// ---- the follow loops -------------------------------------------------------------------------------

describe('followBatchJob: answers of the job read', () => {
  function queued(h: Harness, jobId = 'job1') {
    h.state.jobId = jobId;
    h.state.jobPending = true;
    h.state.stage = 'queued';
    h.state.rows = [0, 1, 2].map((i) => ({
      index: i,
      label: `镜头${i + 1}`,
      taskId: `${jobId}-${i}`,
      status: 'submitted' as const,
      url: '',
      err: '',
    }));
  }

  it.each<[string, Error, boolean]>([
    ['5000 server error', err(5000), true],
    ['5020 upstream unreachable', err(5020), true],
    ['time-out', new ApiError({ code: undefined, kind: 'timeout', message: '超时' }), true],
    ['network', netErr(), true],
  ])('%s keeps polling with the read-failure line and keeps the rows', async (_n, e) => {
    const h = harness({ jobs: (k) => (k <= 2 ? e : job('done', ['succeed', 'succeed', 'succeed'])) });
    queued(h);
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    const seen: string[] = [];
    const orig = h.deps.clock.sleep;
    h.deps.clock.sleep = async (ms) => {
      seen.push(h.state.failMsg);
      await orig(ms);
    };
    await r.followBatchJob('job1');
    expect(seen[0]).toBe(`查询队列作业失败：${e.message}`);
    expect(h.reads).toHaveLength(3);
    expect(h.state.stage).toBe('done');
    expect(h.state.rows.map((x) => x.status)).toEqual(['succeed', 'succeed', 'succeed']);
    expect(h.toasts.some((t) => t.text.includes('不在了'))).toBe(false);
  });

  it('4040 resets the batch with the warning naming the job', async () => {
    const h = harness({ jobs: () => err(4040) });
    queued(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followBatchJob('job1');
    expect(h.state).toMatchObject({ jobId: '', jobPending: false, stage: 'idle', rows: [], failMsg: '' });
    expect(h.toasts).toEqual([
      {
        type: 'warning',
        duration: 9000,
        text: '作业 job1 在服务端已经不在了（已删除或已过期清理）—— 本页的批次进度已重置，可以重新排',
      },
    ]);
  });

  it('4011 stops following and keeps the batch as it stood', async () => {
    const h = harness({ jobs: () => err(4011) });
    queued(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followBatchJob('job1');
    expect(h.reads).toHaveLength(1);
    expect(h.state).toMatchObject({ jobId: 'job1', jobPending: true, stage: 'queued' });
    expect(h.state.rows).toHaveLength(3);
  });

  it('done with 2 of 3: stage done, the message, the success toast, two shots archived', async () => {
    const h = harness({ jobs: doneAfter(2, ['succeed', 'failed', 'succeed']) });
    queued(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followBatchJob('job1');
    expect(h.state.stage).toBe('done');
    expect(h.state.jobPending).toBe(false);
    expect(h.state.failMsg).toBe(
      '作业结束—— 已出 2/3 镜，1 镜失败（积分已退回）。 到「视频剪辑」把这几段接成一条长片',
    );
    expect(h.toasts.at(-1)).toEqual({
      type: 'success',
      duration: 9000,
      text: '作业 job1 结束：成功 2/3 镜。到「视频剪辑」→「加入视频」可接成一条长片',
    });
    expect(h.archived).toEqual(['job1:0', 'job1:2']);
    // the chapter's folder, the same one the render-jobs page saves this chapter's shots under
    expect(h.archivedTitles).toEqual(['长夜 · 雨夜', '长夜 · 雨夜']);
    expect(h.state.rows[1]).toMatchObject({ status: 'failed', err: '上游拒绝' });
  });

  it('cancelled with none rendered: failed stage and an error toast', async () => {
    const h = harness({ jobs: () => job('cancelled', ['cancelled', 'cancelled', 'cancelled']) });
    queued(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followBatchJob('job1');
    expect(h.state.stage).toBe('failed');
    expect(h.toasts.at(-1)?.type).toBe('error');
  });

  it('stops after 30 minutes with the info toast, the job left running', async () => {
    const h = harness({ jobs: () => job('running', ['submitted', 'submitted', 'submitted']) });
    queued(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followBatchJob('job1');
    expect(h.reads).toHaveLength(JOB_FOLLOW_TIMEOUT_MS / JOB_POLL_INTERVAL_MS + 1);
    expect(h.state).toMatchObject({ stage: 'idle', jobPending: false, jobId: 'job1' });
    expect(h.toasts.at(-1)).toEqual({
      type: 'info',
      duration: 8000,
      text: '作业 job1 还在服务端跑（本页不再跟着刷新）—— 跑完后到「视频剪辑」接片',
    });
  });

  it('reads once per interval and no more after dispose', async () => {
    const h = harness({ jobs: () => job('running', ['submitted', 'submitted', 'submitted']) });
    queued(h);
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    const times: number[] = [];
    const read = h.deps.readJob;
    h.deps.readJob = (id) => {
      times.push(h.clock.t);
      if (times.length === 3) r.dispose();
      return read(id);
    };
    await r.followBatchJob('job1');
    expect(times).toEqual([0, 4000, 8000]);
    expect(h.state.jobPending).toBe(true);
  });

  it('the compose bar revision moves with each read that brought a finished shot, and at the end', async () => {
    const script: string[][] = [
      ['submitted', 'submitted', 'submitted'],
      ['succeed', 'submitted', 'submitted'],
      ['succeed', 'submitted', 'submitted'],
      ['succeed', 'failed', 'submitted'],
    ];
    const h = harness({
      jobs: (k) =>
        k <= script.length ? job('running', script[k - 1]) : job('done', ['succeed', 'failed', 'succeed']),
    });
    queued(h);
    const revs: number[] = [];
    const orig = h.deps.clock.sleep;
    h.deps.clock.sleep = async (ms) => {
      revs.push(h.state.rev);
      await orig(ms);
    };
    await createShotRenderer(h.state, h.ctx, h.deps).followBatchJob('job1');
    expect(revs).toEqual([0, 1, 1, 2]);
    // the last shot and the end of the batch
    expect(h.state.rev).toBe(4);
  });

  it('a second follow of the same job while one runs starts no second loop', async () => {
    const h = harness({ jobs: doneAfter(3) });
    queued(h);
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    await Promise.all([r.followBatchJob('job1'), r.followBatchJob('job1')]);
    expect(h.reads).toHaveLength(3);
  });
});

describe('followShotJob', () => {
  function rendering(h: Harness, index = 1, jobId = 'js') {
    h.state.runs[String(index)] = { status: 'rendering', jobId, taskId: jobId, parts: 1 };
  }
  const one = (status: string, error?: string): RenderJob => ({
    jobId: 'js',
    status: status === 'succeed' || status === 'failed' ? 'done' : 'running',
    shots: [
      {
        index: 1,
        status,
        ...(status === 'succeed' ? { videoUrl: '/v/1.mp4' } : {}),
        ...(error ? { error } : {}),
      },
    ],
  });

  it.each<[string, RenderJob, object]>([
    ['succeed', one('succeed'), { status: 'succeed', url: '/v/1.mp4' }],
    ['failed with a text', one('failed', '内容违规'), { status: 'failed', note: '内容违规' }],
    ['failed without a text', one('failed'), { status: 'failed', note: '上游渲染失败' }],
  ])('%s', async (_n, answer, expected) => {
    const h = harness({ jobs: () => answer });
    rendering(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followShotJob('js');
    expect(h.state.runs['1']).toMatchObject(expected);
  });

  it('a finished shot is archived under job:index, shown and the stage done', async () => {
    const h = harness({ jobs: () => one('succeed') });
    rendering(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followShotJob('js');
    expect(h.archived).toEqual(['js:1']);
    expect(h.state).toMatchObject({ stage: 'done', directUrl: 'http://svc/v/1.mp4', resultOpen: true });
  });

  it.each<[string, Error, 'removed' | 'kept', number]>([
    ['4040 removes the run', err(4040), 'removed', 1],
    ['5000 keeps polling', err(5000), 'kept', 3],
    ['network keeps polling', netErr(), 'kept', 3],
    ['4011 stops and keeps', err(4011), 'kept', 1],
  ])('%s', async (_n, e, fate, reads) => {
    const h = harness({ jobs: (k) => (k < 3 ? e : one('running')) });
    rendering(h);
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    const read = h.deps.readJob;
    h.deps.readJob = (id) => {
      if (h.reads.length === 2) r.dispose();
      return read(id);
    };
    await r.followShotJob('js');
    expect(h.reads).toHaveLength(reads);
    if (fate === 'removed') {
      expect(h.state.runs['1']).toBeUndefined();
      expect(h.toasts[0].text).toBe(
        '镜头2 的作业 js 在服务端已经不在了（已删除或已过期清理）—— 这一镜的状态已清掉',
      );
    } else expect(h.state.runs['1']).toMatchObject({ status: 'rendering' });
  });

  it('stops quietly at 30 minutes, the run left rendering', async () => {
    const h = harness({ jobs: () => one('submitted') });
    rendering(h);
    await createShotRenderer(h.state, h.ctx, h.deps).followShotJob('js');
    expect(h.state.runs['1'].status).toBe('rendering');
    expect(h.toasts).toEqual([]);
    expect(h.reads).toHaveLength(JOB_FOLLOW_TIMEOUT_MS / JOB_POLL_INTERVAL_MS + 1);
  });
});

describe('cardRuns: what the cards show', () => {
  const row = (index: number, status: 'submitted' | 'succeed' | 'failed', extra = {}) => ({
    index,
    label: `镜头${index + 1}`,
    taskId: `job1-${index}`,
    status,
    url: '',
    err: '',
    ...extra,
  });
  it.each<[string, Parameters<typeof cardRuns>[0], Record<number, unknown>]>([
    ['nothing run', { runs: {}, rows: [], jobId: '' }, {}],
    [
      'a followed batch: out, done with its clip, failed with its reason',
      {
        runs: {},
        jobId: 'job1',
        rows: [
          row(0, 'submitted'),
          row(1, 'succeed', { url: '/m/1.mp4' }),
          row(2, 'failed', { err: '上游拒绝' }),
        ],
      },
      {
        0: { status: 'rendering', taskId: 'job1-0', jobId: 'job1' },
        1: { status: 'succeed', taskId: 'job1-1', jobId: 'job1', url: '/m/1.mp4' },
        2: { status: 'failed', taskId: 'job1-2', jobId: 'job1', note: '上游拒绝' },
      },
    ],
    [
      'a shot run again on its own after the batch shows its own run',
      {
        runs: { '1': { status: 'rendering', jobId: 'job2', taskId: 'job2' } },
        jobId: 'job1',
        rows: [row(0, 'succeed', { url: '/m/0.mp4' }), row(1, 'failed', { err: 'x' })],
      },
      {
        0: { status: 'succeed', taskId: 'job1-0', jobId: 'job1', url: '/m/0.mp4' },
        1: { status: 'rendering', jobId: 'job2', taskId: 'job2' },
      },
    ],
  ])('%s', (_n, state, want) => {
    expect(cardRuns(state)).toEqual(want);
  });

  it('a new batch drops the single runs before it, so every card follows the batch', async () => {
    const h = harness({ jobs: doneAfter(2, ['succeed', 'succeed', 'succeed']) });
    h.state.runs = {
      '0': { status: 'failed', note: '上游拒绝' },
      '2': { status: 'succeed', url: '/old.mp4' },
    };
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.state.runs).toEqual({});
    expect(Object.values(cardRuns(h.state)).map((r) => r.status)).toEqual(['succeed', 'succeed', 'succeed']);
  });
});

describe('readFailure', () => {
  it.each<[string, unknown, string]>([
    ['4040', err(4040), 'gone'],
    ['HTTP 404 without a kind', { httpStatus: 404 }, 'gone'],
    ['5000', err(5000), 'retry'],
    ['5020', err(5020), 'retry'],
    ['4290', err(4290), 'retry'],
    ['network', netErr(), 'retry'],
    ['a plain error', new Error('x'), 'retry'],
    ['4011', err(4011), 'stop'],
    ['4030', err(4030), 'stop'],
  ])('%s → %s', (_n, e, want) => expect(readFailure(e)).toBe(want));
});

// ---- the batch ------------------------------------------------------------------------------------

describe('submitBoard', () => {
  it('refusals, in order, send nothing', async () => {
    const cases: Array<[string, (h: Harness) => void, string]> = [
      [
        'batch followed',
        (h) => {
          h.state.jobId = 'j0';
          h.state.jobPending = true;
        },
        '上一批还在服务端出片（作业 j0）—— 等它跑完再排下一批',
      ],
      [
        'single run active',
        (h) => (h.state.runs['0'] = { status: 'rendering', jobId: 'a' }),
        '有镜头正在逐镜提交 —— 等它出完再整批排（否则那一镜会花两份钱）',
      ],
      ['no shots', (h) => (h.board = []), '还没有镜头 —— 先点「AI 拆分镜」把这一章的正文拆成镜头'],
      ['blank shot', (h) => (h.board[1].prompt = '  '), '还有镜头没写画面内容'],
    ];
    for (const [, set, text] of cases) {
      const h = harness();
      set(h);
      await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
      expect(h.toasts).toEqual([{ type: 'warning', text }]);
      expect(h.quotes).toHaveLength(0);
      expect(h.created).toHaveLength(0);
    }
  });

  it('the cast gate: a 14 s error listing four shots and the ellipsis', async () => {
    const gap = (i: number, names: string[]) => ({
      index: i,
      gate: { ready: [], missing: names.map((n) => ({ id: n, name: n })), names, ok: false },
    });
    const h = harness({
      board: shots(5),
      gaps: [gap(0, ['林默', '阿青']), gap(1, ['张福']), gap(2, ['甲']), gap(3, ['乙']), gap(4, ['丙'])],
    });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.toasts).toEqual([
      {
        type: 'error',
        duration: 14000,
        text: '有 5 镜的出场角色还没有定妆照：第 1 镜缺「林默、阿青」；第 2 镜缺「张福」；第 3 镜缺「甲」；第 4 镜缺「乙」 …。先到「剧情设定」里给这些角色生成/上传定妆照（或把他们从本镜正文里去掉）再出片 —— 缺脸出片必然是错的，钱照扣。',
      },
    ]);
  });

  it('a pricing failure: failed stage and message', async () => {
    const h = harness({ quoteFails: true });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.state.stage).toBe('failed');
    expect(h.state.failMsg).toBe('无法获取报价：该型号暂未定价，本次已拒绝（未扣积分）');
  });

  it('declined: stage idle, nothing created', async () => {
    const h = harness({ confirm: false });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.state.stage).toBe('idle');
    expect(h.created).toHaveLength(0);
    expect(h.dialogs[0]).toMatchObject({
      title: '批量生成',
      credits: 30,
      shots: 3,
      unitLabel: '镜',
      balance: 1000,
    });
  });

  it('two copies of a 3-shot board: the dialog counts the 3 shots, not the copies', async () => {
    const h = harness({ confirm: false, count: 2 });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.dialogs[0]).toMatchObject({ credits: 30, shots: 3, unitLabel: '镜' });
  });

  it('a shot deleted while the board is priced: the board priced is the board sent', async () => {
    const h = harness();
    const quote = h.deps.quote;
    h.deps.quote = async (req) => {
      // The page's board loses a shot while the quotes are under way.
      if (h.board.length === 3) h.board = h.board.slice(0, 2);
      return quote(req);
    };
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.quotes).toHaveLength(3);
    expect(h.dialogs[0]).toMatchObject({ credits: 30, shots: 3 });
    expect(h.dialogs[0].lines![0]).toBe('提交方式：批量生成 · 3 镜一次全部交进服务端队列');
    expect(h.created[0].shots.map((x) => String((x as { prompt: string }).prompt).slice(0, 6))).toEqual([
      '第1镜画面。',
      '第2镜画面。',
      '第3镜画面。',
    ]);
  });

  it('a failed submission clears its rows', async () => {
    const h = harness({ createFails: err(4021) });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.state).toMatchObject({ stage: 'failed', jobPending: false, rows: [] });
    expect(h.state.failMsg).toBe('排入渲染队列失败：错误4021');
  });

  it('the confirmation lines, in order, with the fit line', async () => {
    const h = harness({ board: [{ prompt: '一', duration: 12 }] });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    const lines = h.dialogs[0].lines!;
    expect(lines[0]).toBe('提交方式：批量生成 · 2 镜一次全部交进服务端队列');
    expect(lines[1]).toBe('出片方式：一镜一条镜头素材（关掉客户端也照跑）');
    expect(lines[2]).toMatch(/^按上游计费档位逐镜计（不足最短档的按最短档算），合计 \d+ 秒$/);
    expect(lines[3]).toMatch(/^镜头已按型号档位整理：/);
    expect(lines.slice(4)).toEqual([
      '单价 2 积分/秒',
      '整片不用在这儿干等 —— 全部出完后在「出片任务」页或剪辑页一键合成',
      '报价与实扣同源；生成失败按原路退还',
      '生成计划：立即开跑 —— 排进服务端队列，一镜一镜出（按上游上限自动串行，不会一次打满）；想排到夜里再跑就切「生成计划 → 低谷时段」',
    ]);
  });

  it('rows pending-{i} while submitting, then {jobId}-{i}, rev + 1, followed to the end', async () => {
    const h = harness();
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    let during: string[] = [];
    const create = h.deps.createJob;
    h.deps.createJob = (req) => {
      during = h.state.rows.map((x) => x.taskId);
      return create(req);
    };
    await r.submitBoard();
    expect(during).toEqual(['pending-0', 'pending-1', 'pending-2']);
    expect(h.state.rows.map((x) => x.taskId)).toEqual(['job1-0', 'job1-1', 'job1-2']);
    // once at submission, once when the three shots came back, once at the end of the batch
    expect(h.state.rev).toBe(3);
    expect(h.state.stage).toBe('done');
    expect(h.toasts[0]).toEqual({
      type: 'success',
      duration: 6000,
      text: '3 镜已入队（作业 job1）—— 服务端一镜一镜出',
    });
  });

  it('a 3 x 12 s board under tiers 5 and 10 is priced as 10, 5, 10, 5, 10, 5', async () => {
    const h = harness({ board: shots(3, 12) });
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    const q = await r.quoteBoard();
    expect(h.quotes.map((x) => x.seconds)).toEqual([10, 5, 10, 5, 10, 5]);
    expect(q).toEqual({ credits: 90, seconds: 45, rate: 2, perShot: [30, 30, 30] });
  });
});

describe('an off-peak batch', () => {
  const queuedJob = () => job('queued', ['pending', 'pending']);

  it.each<[string, Parameters<typeof harness>[0], number[][], number, string, string]>([
    [
      'off-peak: the off-peak price of the board as it is sent',
      { timing: 'offpeak' },
      [[5, 5]],
      14,
      '（2 镜 × 7/镜）',
      '生成计划：低谷时段自动开跑（00:00–08:00），比立即生成省 6 积分；这期间可以关掉客户端',
    ],
    [
      'off-peak, its price unread: the price for now',
      { timing: 'offpeak', offPeakFails: true },
      [[5, 5]],
      20,
      '（2 镜 × 10/镜）',
      '生成计划：低谷时段自动开跑；这期间可以关掉客户端',
    ],
    [
      'now: the price for now, each shot its own',
      { timing: 'now' },
      [],
      20,
      '（2 镜 × 10/镜）',
      '生成计划：立即开跑 —— 排进服务端队列，一镜一镜出（按上游上限自动串行，不会一次打满）；想排到夜里再跑就切「生成计划 → 低谷时段」',
    ],
  ])('the box asks %s', async (_n, opts, offPeakReads, credits, unit, plan) => {
    const h = harness({ ...opts, board: shots(2), confirm: false });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(h.offPeakQuotes).toEqual(offPeakReads);
    const box = h.dialogs[0]!;
    expect(aiCostView(box)).toMatchObject({ headline: `预计消耗 ${credits} 积分`, unitPrice: unit });
    expect(box.lines!.at(-1)).toBe(plan);
    expect(h.created).toHaveLength(0);
  });

  it('its price unread, the box takes the page’s last off-peak quote', async () => {
    const h = harness({ timing: 'offpeak', board: shots(2), confirm: false, offPeakFails: true });
    h.ctx.offPeakQuote = () => ({
      offPeakCheaper: true,
      windowLabel: '22:00–06:00',
      savePercent: 40,
      totalCredits: 20,
      offPeakTotalCredits: 12,
      saveCredits: 4,
    });
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    expect(aiCostView(h.dialogs[0]!).headline).toBe('预计消耗 12 积分');
    expect(h.dialogs[0]!.lines!.at(-1)).toBe(
      '生成计划：低谷时段自动开跑（22:00–06:00），比立即生成省 8 积分；这期间可以关掉客户端',
    );
  });

  it('is followed from the queue to its end like any other, and blocks a batch and a shot meanwhile', async () => {
    const script: JobScript = (k) =>
      k <= 3
        ? queuedJob()
        : k === 4
          ? job('running', ['succeed', 'submitted'])
          : job('done', ['succeed', 'succeed']);
    const h = harness({ timing: 'offpeak', board: shots(2), jobs: script });
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    let balances = 0;
    h.deps.refreshBalance = async () => ++balances && 1000;
    const seen: string[] = [];
    const sleep = h.deps.clock.sleep;
    h.deps.clock.sleep = async (ms) => {
      seen.push(`${h.state.stage} ${h.state.jobPending} ${h.state.rows.map((x) => x.status).join(',')}`);
      if (seen.length === 1) {
        await r.submitBoard();
        await r.submitShot(0);
      }
      await sleep(ms);
    };
    await r.submitBoard();
    expect(h.created.map((c) => c.mode)).toEqual(['offpeak']);
    expect(seen).toEqual([
      'idle true submitted,submitted',
      'idle true submitted,submitted',
      'idle true submitted,submitted',
      'idle true succeed,submitted',
    ]);
    expect(h.toasts.map((t) => t.text)).toEqual([
      '2 镜已排入低谷队列（作业 job1）。低谷时段开跑，这期间可以关掉客户端。',
      '上一批还在服务端出片（作业 job1）—— 等它跑完再排下一批',
      '上一批还在服务端出片（作业 job1）—— 等它跑完再单独提交',
      '作业 job1 结束：成功 2/2 镜。到「视频剪辑」→「加入视频」可接成一条长片',
    ]);
    expect(h.state).toMatchObject({ stage: 'done', jobPending: false, offPeak: false, jobId: 'job1' });
    expect(h.state.rows.map((x) => x.status)).toEqual(['succeed', 'succeed']);
    expect(h.archived).toEqual(['job1:0', 'job1:1']);
    // At the box, after the submission, and at the job's end.
    expect(balances).toBe(3);
  });

  it('still queued after 30 minutes: no longer followed, remembered, and still blocking', async () => {
    const h = harness({ timing: 'offpeak', board: shots(2), jobs: queuedJob });
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    await r.submitBoard();
    expect(h.state).toMatchObject({ stage: 'idle', jobPending: false, jobId: 'job1', offPeak: true });
    expect(h.state.rows.map((x) => x.status)).toEqual(['submitted', 'submitted']);
    await r.submitBoard();
    await r.submitShot(0);
    expect(h.created).toHaveLength(1);
    expect(h.toasts.slice(-2).map((t) => t.text)).toEqual([
      '上一批还在服务端出片（作业 job1）—— 等它跑完再排下一批',
      '上一批还在服务端出片（作业 job1）—— 等它跑完再单独提交',
    ]);
  });

  it.each<[string, JobScript]>([
    ['done', () => job('done', ['succeed', 'succeed', 'succeed'])],
    ['cancelled', () => job('cancelled', ['cancelled', 'cancelled', 'cancelled'])],
    ['gone', () => err(4040)],
  ])('is forgotten once %s, and the next batch goes ahead', async (_n, jobs) => {
    const h = harness({ timing: 'offpeak', jobs });
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    await r.submitBoard();
    await r.submitBoard();
    expect(h.created).toHaveLength(2);
  });
});

// ---- the golden request -------------------------------------------------------------------------------

describe('RenderJobRequest', () => {
  it('three shots: two with portraits, one with a first frame, the style suffix, count 2', async () => {
    const h = harness({
      count: 2,
      board: [
        { prompt: '林默推门进屋。', duration: 5 },
        { prompt: '阿青回头看他。', duration: 10 },
        { prompt: '窗外下着雨。', duration: 5 },
      ],
    });
    h.ctx.castRefs = (s) =>
      s.prompt.startsWith('窗')
        ? []
        : [
            { name: '林默', image: 'data:image/png;base64,AAA' },
            { name: '阿青', image: 'data:image/png;base64,BBB' },
          ];
    h.ctx.firstFrame = async () => 'data:image/jpeg;base64,FRAME';
    await createShotRenderer(h.state, h.ctx, h.deps).submitBoard();
    const tail = '本镜从动作进行中开始，不要定格起手';
    const refs = [
      { name: '林默', image: 'data:image/png;base64,AAA' },
      { name: '阿青', image: 'data:image/png;base64,BBB' },
    ];
    expect(h.created[0]).toEqual({
      projectId: 'shot_b1_1',
      title: '长夜 · 雨夜（1/2）',
      bookTitle: '长夜',
      chapterTitle: '雨夜',
      chapterNo: 1,
      mode: 'now',
      upstreamModel: 'm1',
      qualityTier: 'std',
      shots: [
        {
          index: 0,
          shotId: 'shot-0',
          prompt: `林默推门进屋。${tail}，电影感，冷色调`,
          duration: 5,
          referenceImage: null,
          castRefs: refs,
        },
        {
          index: 1,
          shotId: 'shot-1',
          prompt: `阿青回头看他。${tail}，电影感，冷色调`,
          duration: 10,
          referenceImage: null,
          castRefs: refs,
        },
        {
          index: 2,
          shotId: 'shot-2',
          prompt: `窗外下着雨。${tail}，电影感，冷色调`,
          duration: 5,
          referenceImage: 'data:image/jpeg;base64,FRAME',
          castRefs: [],
        },
      ],
    });
    // Two copies are named in the title; the dialog prices the board's three shots.
    expect(h.dialogs[0].shots).toBe(3);
  });

  it('a single shot: "{label} · 第NNN段", mode now, one shot', async () => {
    const h = harness({
      jobs: () => ({
        jobId: 'job1',
        status: 'done',
        shots: [{ index: 1, status: 'succeed', videoUrl: '/v.mp4' }],
      }),
    });
    await createShotRenderer(h.state, h.ctx, h.deps).submitShot(1);
    expect(h.created[0]).toMatchObject({ title: '长夜 · 雨夜 · 第002段', mode: 'now' });
    expect(h.created[0].shots).toHaveLength(1);
    expect(h.dialogs[0]).toMatchObject({
      title: '生成 镜头2',
      shots: 1,
      unitLabel: '条',
      confirmText: '提交这一镜',
      lines: [
        '这一镜：5 秒',
        '只提交这一镜 —— 其余镜头不动，出问题随时可单独重出',
        '报价与实扣同源；生成失败按原路退还',
      ],
    });
    expect(h.state.runs['1']).toMatchObject({ status: 'succeed', jobId: 'job1' });
    // once at submission, once when its clip came back
    expect(h.state.rev).toBe(2);
  });
});

// ---- single shots ----------------------------------------------------------------------------------

describe('submitShot', () => {
  it.each<
    [
      string,
      Record<string, { status: 'quoting' | 'submitting' | 'rendering' | 'succeed'; parts?: number }>,
      number,
      boolean,
    ]
  >([
    [
      'three rendering reach 3',
      { 0: { status: 'rendering' }, 1: { status: 'rendering' }, 2: { status: 'rendering' } },
      3,
      true,
    ],
    ['one rendering in 3 parts reaches 3', { 0: { status: 'rendering', parts: 3 } }, 3, true],
    ['a quoting run counts 1', { 0: { status: 'quoting', parts: 5 }, 1: { status: 'rendering' } }, 2, false],
    [
      'succeeded runs do not count',
      { 0: { status: 'succeed' }, 1: { status: 'succeed' }, 2: { status: 'succeed' } },
      0,
      false,
    ],
  ])('in flight: %s', async (_n, runs, count, refused) => {
    const h = harness({ board: shots(5) });
    Object.assign(h.state.runs, runs);
    expect(inflightCount(h.state.runs)).toBe(count);
    await createShotRenderer(h.state, h.ctx, h.deps).submitShot(4);
    if (refused)
      expect(h.toasts[0]).toEqual({
        type: 'warning',
        duration: 8000,
        text: `同时最多盯 3 个在出（现在 ${count} 个）—— 等它们出完再点这一镜；想一次铺开整章，就用右下角「生成」（排进服务端队列，一镜一镜出，关掉客户端也照跑）`,
      });
    else expect(h.created).toHaveLength(1);
  });

  it('a locked run names its state and job', async () => {
    const h = harness();
    h.state.runs['0'] = { status: 'rendering', jobId: 'j9' };
    await createShotRenderer(h.state, h.ctx, h.deps).submitShot(0);
    expect(h.toasts[0].text).toMatch(/^镜头1 现在状态是「出片中」（作业 j9），所以这一镜的按钮是锁着的。/);
  });

  it('declined: the run is removed', async () => {
    const h = harness({ confirm: false });
    await createShotRenderer(h.state, h.ctx, h.deps).submitShot(0);
    expect(h.state.runs).toEqual({});
  });

  it.each<[string, Partial<Parameters<typeof harness>[0]>, string]>([
    ['pricing', { quoteFails: true }, '报价失败：该型号暂未定价，本次已拒绝（未扣积分）'],
    ['submission', { createFails: err(5000) }, '排入出片队列失败：错误5000'],
  ])('a %s failure ends in a failed run', async (_n, o, note) => {
    const h = harness(o);
    await createShotRenderer(h.state, h.ctx, h.deps).submitShot(0);
    expect(h.state.runs['0']).toEqual({ status: 'failed', note });
  });

  it('a shot beyond the longest tier is fitted and not sent', async () => {
    const h = harness({ board: [{ prompt: '长镜头', duration: 14 }] });
    await createShotRenderer(h.state, h.ctx, h.deps).submitShot(0);
    expect(h.board.length).toBe(2);
    expect(h.toasts[0].text).toMatch(/^这一镜的秒数超出当前型号能出的范围，已整理镜头表：/);
    expect(h.quotes).toHaveLength(0);
  });
});

// ---- board edits ---------------------------------------------------------------------------------

describe('re-indexing runs and rows', () => {
  const r = (s: string) => ({ status: 'succeed' as const, jobId: s });
  const row = (i: number) => ({
    index: i,
    label: `镜头${i + 1}`,
    taskId: `j-${i}`,
    status: 'failed' as const,
    url: '',
    err: '',
  });

  it('deleting shot 2 of 5 moves runs and rows of 3..5 to 2..4', () => {
    const runs = { 0: r('a'), 1: r('b'), 2: r('c'), 3: r('d'), 4: r('e') };
    expect(runsAfterDelete(runs, 1)).toEqual({
      // A run stored without its job's index keeps the one it had before moving.
      runs: {
        0: r('a'),
        1: { ...r('c'), jobIndex: 2 },
        2: { ...r('d'), jobIndex: 3 },
        3: { ...r('e'), jobIndex: 4 },
      },
      moved: 3,
    });
    const rows = rowsAfterDelete([0, 1, 2, 3, 4].map(row), 1);
    expect(rows.map((x) => [x.index, x.label, x.taskId])).toEqual([
      [0, '镜头1', 'j-0'],
      [1, '镜头2', 'j-2'],
      [2, '镜头3', 'j-3'],
      [3, '镜头4', 'j-4'],
    ]);
  });

  it.each<[number, number, Record<string, string>]>([
    [0, 2, { 0: 'b', 1: 'c', 2: 'a', 3: 'd' }],
    [2, 0, { 0: 'c', 1: 'a', 2: 'b', 3: 'd' }],
  ])('moving %i → %i', (f, t, want) => {
    const runs = { 0: r('a'), 1: r('b'), 2: r('c'), 3: r('d') };
    const got = runsAfterMove(runs, f, t);
    expect(Object.fromEntries(Object.entries(got).map(([k, v]) => [k, v.jobId]))).toEqual(want);
    const rows = rowsAfterMove([0, 1, 2, 3].map(row), f, t);
    expect(Object.fromEntries(rows.map((x) => [x.index, x.taskId.slice(2)]))).toEqual(
      Object.fromEntries(Object.entries(want).map(([k, v]) => [k, String('abcd'.indexOf(v))])),
    );
  });

  it('a failed row re-indexed after a delete re-renders its own shot', async () => {
    const h = harness({ board: shots(3) });
    h.state.rows = rowsAfterDelete([0, 1, 2].map(row), 0);
    h.board = h.board.slice(1);
    const target = h.state.rows.find((x) => x.taskId === 'j-2')!;
    await createShotRenderer(h.state, h.ctx, h.deps).submitShot(target.index);
    expect(h.created[0].shots[0]).toMatchObject({ prompt: expect.stringMatching(/^第3镜画面。/) });
  });
});

// ---- price ---------------------------------------------------------------------------------------

describe('price and timing hints', () => {
  const op = {
    offPeakCheaper: true,
    windowLabel: '00:00–08:00',
    savePercent: 30,
    totalCredits: 100,
    offPeakTotalCredits: 70,
    saveCredits: 10,
  };
  it.each<[string, Parameters<typeof priceHint>[0], string]>([
    [
      'off-peak with a quote',
      { timing: 'offpeak', offPeak: op, rate: 2, seconds: 5, count: 1 },
      '低谷价：排在 00:00–08:00 自动开跑，本批合计 70 积分',
    ],
    ['no rate', { timing: 'now', offPeak: null, rate: 0, seconds: 5, count: 1 }, ''],
    [
      'one copy',
      { timing: 'now', offPeak: null, rate: 2.04, seconds: 5, count: 1 },
      '按 2 积分/秒 × 5 秒 计',
    ],
    [
      'copies',
      { timing: 'now', offPeak: null, rate: 1.25, seconds: 10, count: 3 },
      '按 1.3 积分/秒 × 10 秒 × 3 条 计',
    ],
  ])('%s', (_n, input, want) => expect(priceHint(input)).toBe(want));

  it.each<[string, typeof op | null, number, string]>([
    ['none', null, 0, ''],
    ['not cheaper', { ...op, offPeakCheaper: false }, 0, '00:00–08:00 自动开跑'],
    ['saving', op, 30, '00:00–08:00 自动开跑 · 省 30 积分'],
    ['percent', op, 0, '00:00–08:00 自动开跑 · 约省 30%'],
  ])('timing: %s', (_n, q, saving, want) => expect(timingHint(q, saving)).toBe(want));

  it('five quick clicks on a 60-shot board send at most one board of quotes plus five', async () => {
    const h = harness({ board: shots(60) });
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    const waiting: Array<() => void> = [];
    const release = () => waiting.splice(0).forEach((ok) => ok());
    const quote = h.deps.quote;
    h.deps.quote = async (req) => {
      await new Promise<void>((ok) => waiting.push(ok));
      return quote(req);
    };
    const refresher = createPriceRefresher(async (stale) => {
      await r.quoteBoard(stale);
    });
    const all: Promise<void>[] = [];
    for (let i = 0; i < 5; i++) {
      all.push(refresher.refresh());
      await Promise.resolve();
      h.board = shots(60, 5 + (i % 2));
    }
    const pump = setInterval(() => release(), 0);
    await Promise.all(all);
    clearInterval(pump);
    expect(h.quotes.length).toBeLessThanOrEqual(60 + 5);
    expect(h.quotes.length).toBeGreaterThanOrEqual(60);
  });

  it('a refresh stopped on leaving sends no more quotes and drops its answer; later ones do nothing', async () => {
    const h = harness({ board: shots(10) });
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    let gate: () => void = () => undefined;
    const quote = h.deps.quote;
    h.deps.quote = async (req) => {
      if (h.quotes.length === 2) await new Promise<void>((ok) => (gate = ok));
      return quote(req);
    };
    const shown: number[] = [];
    const refresher = createPriceRefresher(async (stale) => {
      const q = await r.quoteBoard(stale);
      if (!stale()) shown.push(q.credits);
    });
    const first = refresher.refresh();
    await vi.waitFor(() => expect(h.quotes).toHaveLength(2));
    refresher.stop();
    gate();
    await first;
    await refresher.refresh();
    expect(h.quotes).toHaveLength(3);
    expect(shown).toEqual([]);
  });
});

describe('peekShot', () => {
  it('nothing known yet: the info toast', async () => {
    const h = harness();
    h.state.runs['0'] = { status: 'succeed' };
    await createShotRenderer(h.state, h.ctx, h.deps).peekShot(0);
    expect(h.toasts).toEqual([{ type: 'info', text: '这一镜刚出，作品库还没登记上 —— 稍等一下再点' }]);
  });

  it('the works item: renderQueue first among the newest', async () => {
    const h = harness();
    h.deps.listTasks = vi.fn(async () => ({
      items: [
        { taskId: 'a', shotIndex: 1, createdAt: 3 },
        { taskId: 'b', shotIndex: 1, createdAt: 2, externalFrom: 'renderQueue' },
        { taskId: 'c', shotIndex: 2, createdAt: 9 },
      ],
    }));
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    expect((await r.findShotWork(0))?.taskId).toBe('b');
    h.deps.listTasks = async () => {
      throw new Error('x');
    };
    expect(await r.findShotWork(0)).toBeNull();
  });

  it('the archive key without a job is local:{chapter}:{index}', () => {
    const h = harness();
    createShotRenderer(h.state, h.ctx, h.deps).archiveShot(4, 'http://x/v.mp4');
    expect(h.archived).toEqual(['local:1:4']);
  });
});

describe('result area texts', () => {
  it.each<[string, string]>([
    ['done', '出片了'],
    ['failed', '没出成'],
    ['quoting', '正在核对本次要扣的积分…'],
    ['submitting', '正在提交出片任务…'],
    ['queued', '服务端正在逐镜出片（每镜一条片，按上游上限自动分批）…'],
  ])('heading of %s', (stage, text) => expect(resultHeading(stage as never)).toBe(text));

  it.each<[string, number, string]>([
    ['done', -1, '已存到本机'],
    ['downloading', 41.6, '下载中 42%'],
    ['downloading', -1, '下载中…'],
    ['queued', -1, '排队待存…'],
    ['failed', -1, '未存到本机'],
    ['', -1, '待下载'],
  ])('archive state %s %d', (s, p, text) => expect(rowArchiveText(s, p)).toBe(text));

  it('row states', () => {
    expect(rowStateText({ status: 'succeed', err: '' })).toBe('已完成');
    expect(rowStateText({ status: 'failed', err: '' })).toBe('失败');
    expect(rowStateText({ status: 'failed', err: '拒了' })).toBe('拒了');
    expect(rowStateText({ status: 'submitted', err: '' })).toBe('生成中…');
  });
});

// ---- a run follows its shot -----------------------------------------------------------------------

describe('a single shot’s run while the board is edited', () => {
  type Edit = (st: RenderState) => void;
  const del =
    (d: number): Edit =>
    (st) =>
      (st.runs = runsAfterDelete(st.runs, d).runs);
  const move =
    (f: number, t: number): Edit =>
    (st) =>
      (st.runs = runsAfterMove(st.runs, f, t));
  /** Job "js" of board shot 1 (its index 1): running at the first read, its clip at the second. */
  const answers = (k: number): RenderJob => ({
    jobId: 'js',
    status: k >= 2 ? 'done' : 'running',
    shots: [
      { index: 1, status: k >= 2 ? 'succeed' : 'submitted', ...(k >= 2 ? { videoUrl: '/v/1.mp4' } : {}) },
    ],
  });
  const works = [
    { taskId: 'js-1', shotIndex: 2, externalJobId: 'js', externalFrom: 'renderQueue', createdAt: 1 },
    // The work of another job at each position the run may be at now.
    ...[1, 2, 3, 4].map((n) => ({
      taskId: `other-${n}`,
      shotIndex: n,
      externalJobId: 'other',
      createdAt: 9,
    })),
  ];

  it.each<[string, Edit, string | null, number]>([
    ['a shot before it deleted: the run and its clip are the card at 0', del(0), '0', 2],
    ['a shot after it deleted: the run stays at 1', del(2), '1', 2],
    ['its own shot deleted: the loop stops, nothing is archived', del(1), null, 1],
    ['moved 2 → 4: the run and its clip are the card at 3', move(1, 3), '3', 2],
    ['shot 1 moved after it: the run is the card at 0', move(0, 2), '0', 2],
  ])('%s', async (_n, edit, key, reads) => {
    const h = harness({ board: shots(4), jobs: answers });
    h.state.runs['1'] = { status: 'rendering', jobId: 'js', taskId: 'js', parts: 1, jobIndex: 1 };
    h.deps.listTasks = async () => ({ items: works });
    const read = h.deps.readJob;
    h.deps.readJob = async (id) => {
      const job = await read(id);
      if (h.reads.length === 1) edit(h.state);
      return job;
    };
    await createShotRenderer(h.state, h.ctx, h.deps).followShotJob('js');
    await new Promise((ok) => setTimeout(ok, 0));
    expect(h.reads).toHaveLength(reads);
    if (key === null) {
      expect(h.state.runs).toEqual({});
      expect(h.archived).toEqual([]);
      expect(h.state.shownItem).toBeNull();
      return;
    }
    expect(Object.keys(h.state.runs)).toEqual([key]);
    expect(h.state.runs[key]).toMatchObject({ status: 'succeed', url: '/v/1.mp4', jobIndex: 1 });
    // Saved under the job's own shot, as the batch and the render-jobs page save it.
    expect(h.archived).toEqual(['js:1']);
    expect(h.state.shownItem?.taskId).toBe('js-1');
  });

  it.each<[string, 'confirm' | 'create', Edit, Record<string, object>, number]>([
    ['deleted while the price is asked: nothing is sent', 'confirm', del(1), {}, 0],
    [
      'moved while the price is asked: sent under the position it has then',
      'confirm',
      move(1, 2),
      { 2: { status: 'rendering', jobId: 'job1', jobIndex: 2 } },
      1,
    ],
    ['deleted while the job is created: the answer is dropped, no loop', 'create', del(1), {}, 1],
    [
      'an earlier shot deleted while the job is created: the answer goes to the run at 0',
      'create',
      del(0),
      { 0: { status: 'rendering', jobId: 'job1', jobIndex: 1 } },
      1,
    ],
    [
      'a later shot deleted while the job is created: the run stays at 1',
      'create',
      del(2),
      { 1: { status: 'rendering', jobId: 'job1', jobIndex: 1 } },
      1,
    ],
  ])('the submission, %s', async (_n, when, edit, want, sent) => {
    const h = harness({
      board: shots(4),
      jobs: () => job('running', ['submitted', 'submitted', 'submitted']),
    });
    const r = createShotRenderer(h.state, h.ctx, h.deps);
    const confirm = h.deps.confirm;
    h.deps.confirm = async (req) => {
      if (when === 'confirm') edit(h.state);
      return confirm(req);
    };
    const create = h.deps.createJob;
    h.deps.createJob = async (req) => {
      const answer = await create(req);
      if (when === 'create') edit(h.state);
      return answer;
    };
    // The loop is stopped at its first read: only where the answer went is looked at here.
    h.deps.readJob = async () => {
      r.dispose();
      throw netErr();
    };
    await r.submitShot(1);
    expect(h.created).toHaveLength(sent);
    if (sent) expect(h.created[0].shots[0]).toMatchObject({ index: when === 'confirm' ? 2 : 1 });
    expect(Object.keys(h.state.runs)).toEqual(Object.keys(want));
    for (const [k, v] of Object.entries(want)) expect(h.state.runs[k]).toMatchObject(v);
  });

  it('peek: the works item of the card’s own job, not another job’s at its position', async () => {
    const h = harness({ board: shots(4) });
    h.state.runs['0'] = { status: 'succeed', jobId: 'js', jobIndex: 1, url: '/v/1.mp4' };
    h.deps.listTasks = async () => ({ items: works });
    await createShotRenderer(h.state, h.ctx, h.deps).peekShot(0);
    expect(h.state.shownItem?.taskId).toBe('js-1');
  });

  it.each<[string, number[], (d: number[]) => number[], number[]]>([
    ['delete 2 of [0, 1, 3]', [0, 1, 3], (d) => doneAfterDelete(d, 1), [0, 2]],
    ['move 0 → 2 of [0, 3]', [0, 3], (d) => doneAfterMove(d, 0, 2), [2, 3]],
    ['move 3 → 1 of [1, 3]', [1, 3], (d) => doneAfterMove(d, 3, 1), [1, 2]],
  ])('done shots follow the board: %s', (_n, done, edit, want) => {
    expect(edit(done)).toEqual(want);
  });
});
