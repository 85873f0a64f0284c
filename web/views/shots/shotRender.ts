// Rendering a chapter's board on the service: the price of the board and its hints, the batch
// submission (the whole board as one render job) and the single-shot one, the two loops that
// follow a job until it ends, the archive queue of finished shots and the works item of a shot.
// Everything the flows touch outside this module comes in through `RenderDeps` and
// `RenderContext`, so the flows run on fake timers and fake services in the tables.
import { errorTextOf } from '@/api/errors';
import { chapterClipsTitle } from '@/archive/fileNames';
import type { Bible } from '@/domain/bible';
import { appendStyleSuffix } from '@/domain/bibleStyle';
import type { AiCostRequest } from '@/components/dialogRules';
import type {
  OffPeakQuote,
  RenderJob,
  RenderJobRequest,
  StudioClock,
  StudioModel,
  StudioQuote,
  StudioQuoteRequest,
  StudioTask,
} from '@/api/studio';
import { archiveDownloadingText, type ShotArchiveItem } from '@/archive/renderQueue';
import { buildShotSpec, type BoardShot } from './boardShot';
import { fitBoardAt, packClips } from './boardTiers';
import type { CastGate, CastRef } from './castGate';

export const JOB_POLL_INTERVAL_MS = 4_000;
export const JOB_FOLLOW_TIMEOUT_MS = 1_800_000;

// ---- records -------------------------------------------------------------------------------------

export type BatchStage = 'idle' | 'quoting' | 'submitting' | 'queued' | 'done' | 'failed';
export type RowStatus = 'submitted' | 'succeed' | 'failed';
export type RunStatus = 'quoting' | 'submitting' | 'rendering' | 'succeed' | 'failed';

export interface BatchRow {
  /** The board shot the row renders (0-based); follows the shot when the board is edited. */
  index: number;
  label: string;
  /** "pending-{i}" before the job exists, "{jobId}-{i}" (i the job's own shot index) after. */
  taskId: string;
  status: RowStatus;
  url: string;
  err: string;
}

export interface ShotRun {
  status: RunStatus;
  note?: string;
  taskId?: string;
  jobId?: string;
  url?: string;
  parts?: number;
}

export interface RenderJobShotSpec {
  index: number;
  shotId: string;
  prompt: string;
  duration: number;
  referenceImage: string | null;
  castRefs: CastRef[];
  negativePrompt?: string;
}

export interface RenderState {
  stage: BatchStage;
  jobId: string;
  jobPending: boolean;
  /** The batch job was queued for the off-peak window: it runs later, unfollowed. */
  offPeak: boolean;
  failMsg: string;
  rows: BatchRow[];
  runs: Record<string, ShotRun>;
  /** The compose bar's revision counter. */
  rev: number;
  resultOpen: boolean;
  /** The direct URL of a just-finished single shot. */
  directUrl: string;
  shownItem: StudioTask | null;
}

export function createRenderState(): RenderState {
  return {
    stage: 'idle',
    jobId: '',
    jobPending: false,
    offPeak: false,
    failMsg: '',
    rows: [],
    runs: {},
    rev: 0,
    resultOpen: false,
    directUrl: '',
    shownItem: null,
  };
}

export interface BoardQuote {
  credits: number;
  seconds: number;
  rate: number;
  perShot: number[];
}

export type ToastType = 'success' | 'info' | 'warning' | 'error';
export interface RenderToast {
  type: ToastType;
  text: string;
  duration?: number;
}

export interface RenderSelection {
  modelKey: string;
  qualityKey: string;
  seconds: number;
  count: number;
  timing: 'now' | 'offpeak';
}

export interface RenderChapter {
  bookId: string;
  bookTitle: string;
  chapterTitle: string;
  chapterNo: number;
  /** "{book title} · {chapter title}"; may be empty. */
  label: string;
}

/** What the page knows at the moment a flow reads it. */
export interface RenderContext {
  board(): BoardShot[];
  setBoard(shots: BoardShot[]): void;
  chapter(): RenderChapter;
  bible(): Bible | null;
  selection(): RenderSelection;
  model(): Pick<StudioModel, 'key' | 'label' | 'durations'> | null;
  promptLimit(): number;
  maxInflight(): number;
  offPeakQuote(): OffPeakQuote | null;
  /** The board's audit headline and level label; null for an empty board. */
  audit(): { headline: string; levelLabel: string } | null;
  /** The shots whose cast misses a portrait. */
  castGaps(): Array<{ index: number; gate: CastGate }>;
  castRefs(shot: BoardShot): CastRef[];
  firstFrame(shot: BoardShot): Promise<string | null>;
  setShownCredits(credits: number): void;
  offPeakSaving(): number;
}

export interface RenderDeps {
  clock: StudioClock;
  quote(req: StudioQuoteRequest): Promise<StudioQuote>;
  createJob(req: RenderJobRequest): Promise<{ jobId: string; total: number; note: string }>;
  readJob(jobId: string): Promise<RenderJob>;
  listTasks(q: { bookTitle: string; chapterNo: number }): Promise<{ items: StudioTask[] }>;
  getTask(taskId: string): Promise<StudioTask>;
  confirm(req: AiCostRequest): Promise<boolean>;
  /** Refreshes the balance; its answer (a number when known). Errors are the caller's to ignore. */
  refreshBalance(): Promise<unknown>;
  toast(t: RenderToast): void;
  notifyJobsChanged(): void;
  enqueueArchive(item: ShotArchiveItem): void;
  resolveUrl(url: string): string;
  log(message: string, detail?: unknown): void;
}

// ---- errors while following ------------------------------------------------------------------------

export type ReadFailure = 'gone' | 'retry' | 'stop';

const RETRY_KINDS = new Set(['network', 'timeout', 'server', 'upstream', 'rate', 'maintenance']);

/** What a failed job read means: only a not-found answer says the job is gone; a passing fault
 *  (network, 5xx, time-out, rate) is read again; anything else (signed out, refused) stops
 *  following and keeps what the page knows. */
export function readFailure(e: unknown): ReadFailure {
  const { kind, httpStatus } = (e ?? {}) as { kind?: unknown; httpStatus?: unknown };
  if (kind === 'not_found' || (kind === undefined && httpStatus === 404)) return 'gone';
  if (typeof kind === 'string' && RETRY_KINDS.has(kind)) return 'retry';
  if (kind === undefined && !(typeof httpStatus === 'number' && httpStatus > 0 && httpStatus < 500))
    return 'retry';
  return 'stop';
}

const messageOf = (e: unknown) => errorTextOf(e, '未知错误');

// ---- texts -----------------------------------------------------------------------------------------

export const RUN_LABELS: Record<RunStatus, string> = {
  quoting: '核价中',
  submitting: '提交中',
  rendering: '出片中',
  succeed: '已出片',
  failed: '失败',
};

export const batchBusyText = (jobId: string) => `上一批还在服务端出片（作业 ${jobId}）—— 等它跑完再排下一批`;
export const batchBusyShotText = (jobId: string) =>
  `上一批还在服务端出片（作业 ${jobId}）—— 等它跑完再单独提交`;
export const SHOT_RUNNING_TEXT = '有镜头正在逐镜提交 —— 等它出完再整批排（否则那一镜会花两份钱）';
export const NO_SHOTS_TEXT = '还没有镜头 —— 先点「AI 拆分镜」把这一章的正文拆成镜头';
export const BLANK_SHOT_TEXT = '还有镜头没写画面内容';
export const batchGoneText = (jobId: string) =>
  `作业 ${jobId} 在服务端已经不在了（已删除或已过期清理）—— 本页的批次进度已重置，可以重新排`;
export const readFailText = (message: string) => `查询队列作业失败：${message}`;
export const shotGoneText = (n: number, jobId: string) =>
  `镜头${n} 的作业 ${jobId} 在服务端已经不在了（已删除或已过期清理）—— 这一镜的状态已清掉`;
export const PEEK_MISSING_TEXT = '这一镜刚出，作品库还没登记上 —— 稍等一下再点';

export function castGapText(gaps: Array<{ index: number; gate: CastGate }>): string {
  const list = gaps
    .slice(0, 4)
    .map((g) => `第 ${g.index + 1} 镜缺「${g.gate.missing.map((m) => m.name).join('、')}」`)
    .join('；');
  const more = gaps.length > 4 ? ' …' : '';
  return `有 ${gaps.length} 镜的出场角色还没有定妆照：${list}${more}。先到「剧情设定」里给这些角色生成/上传定妆照（或把他们从本镜正文里去掉）再出片 —— 缺脸出片必然是错的，钱照扣。`;
}

/** A rate rounded to one decimal, without decimals when whole. */
export function rateText(rate: number): string {
  const r = Math.round((Number(rate) || 0) * 10) / 10;
  return Number.isInteger(r) ? String(r) : r.toFixed(1);
}

export function priceHint(input: {
  timing: 'now' | 'offpeak';
  offPeak: OffPeakQuote | null;
  rate: number;
  seconds: number;
  count: number;
}): string {
  if (input.timing === 'offpeak' && input.offPeak)
    return `低谷价：排在 ${input.offPeak.windowLabel} 自动开跑，本批合计 ${input.offPeak.offPeakTotalCredits || 0} 积分`;
  if (!input.rate) return '';
  const tail = input.count > 1 ? ` × ${input.count} 条 计` : ' 计';
  return `按 ${rateText(input.rate)} 积分/秒 × ${input.seconds} 秒${tail}`;
}

export function shownCredits(
  timing: 'now' | 'offpeak',
  offPeak: OffPeakQuote | null,
  quoted: number,
): number {
  if (timing === 'offpeak' && offPeak) return offPeak.offPeakTotalCredits ?? quoted;
  return quoted;
}

export function timingHint(offPeak: OffPeakQuote | null, saving: number): string {
  if (!offPeak) return '';
  if (!offPeak.offPeakCheaper) return `${offPeak.windowLabel} 自动开跑`;
  return `${offPeak.windowLabel} 自动开跑 · ${saving > 0 ? `省 ${saving} 积分` : `约省 ${offPeak.savePercent}%`}`;
}

export function batchTitle(label: string, count: number): string {
  return count > 1 ? `${label}（1/${count}）` : label;
}

export function shotTitle(label: string, index: number): string {
  const nnn = `第${String(index + 1).padStart(3, '0')}段`;
  return label ? `${label} · ${nnn}` : nnn;
}

export function batchConfirmLines(input: {
  shots: number;
  billedSeconds: number;
  rate: number;
  fitSummaryLine: string;
  audit: { headline: string; levelLabel: string } | null;
  timing: 'now' | 'offpeak';
  offPeak: OffPeakQuote | null;
  saving: number;
}): string[] {
  const lines = [
    `提交方式：批量生成 · ${input.shots} 镜一次全部交进服务端队列`,
    '出片方式：一镜一条镜头素材（关掉客户端也照跑）',
    `按上游计费档位逐镜计（不足最短档的按最短档算），合计 ${input.billedSeconds} 秒`,
  ];
  if (input.fitSummaryLine) lines.push(input.fitSummaryLine);
  lines.push(
    `单价 ${input.rate} 积分/秒`,
    '整片不用在这儿干等 —— 全部出完后在「出片任务」页或剪辑页一键合成',
    '报价与实扣同源；生成失败按原路退还',
  );
  if (input.audit) lines.push(`${input.audit.headline}（${input.audit.levelLabel}）`);
  if (input.timing === 'offpeak') {
    let plan = '生成计划：低谷时段自动开跑';
    if (input.offPeak) plan += `（${input.offPeak.windowLabel}）`;
    if (input.saving > 0) plan += `，比立即生成省 ${input.saving} 积分`;
    lines.push(plan + '；这期间可以关掉客户端');
  } else {
    const plan = '生成计划：立即开跑 —— 排进服务端队列，一镜一镜出（按上游上限自动串行，不会一次打满）';
    lines.push(
      plan +
        (input.saving > 0
          ? `；想省 ${input.saving} 积分就切「生成计划 → 低谷省积分」`
          : '；想排到夜里再跑就切「生成计划 → 低谷时段」'),
    );
  }
  return lines;
}

// ---- request ---------------------------------------------------------------------------------------

/** One shot as the render job receives it. */
export function shotSpecOf(
  shot: BoardShot,
  index: number,
  limit: number,
  bible: Bible | null,
  referenceImage: string | null,
  castRefs: CastRef[],
): RenderJobShotSpec {
  const spec = buildShotSpec(shot, limit);
  const out: RenderJobShotSpec = {
    index,
    shotId: `shot-${index}`,
    prompt: appendStyleSuffix(spec.prompt, bible),
    duration: Number.isFinite(shot.duration) ? shot.duration : 0,
    referenceImage: referenceImage || null,
    castRefs,
  };
  if (spec.negativePrompt) out.negativePrompt = spec.negativePrompt;
  return out;
}

export function renderJobRequest(
  chapter: RenderChapter,
  sel: Pick<RenderSelection, 'modelKey' | 'qualityKey'>,
  title: string,
  mode: 'now' | 'offpeak',
  shots: RenderJobShotSpec[],
): RenderJobRequest {
  return {
    projectId: `shot_${chapter.bookId}_${chapter.chapterNo}`,
    title,
    bookTitle: chapter.bookTitle,
    chapterTitle: chapter.chapterTitle,
    chapterNo: chapter.chapterNo,
    mode,
    upstreamModel: sel.modelKey,
    qualityTier: sel.qualityKey,
    shots,
  };
}

// ---- board edits ---------------------------------------------------------------------------------

/** The runs after shot `d` was deleted: its run dropped, the ones after it one lower. */
export function runsAfterDelete(
  runs: Record<string, ShotRun>,
  d: number,
): { runs: Record<string, ShotRun>; moved: number } {
  const out: Record<string, ShotRun> = {};
  let moved = 0;
  for (const [k, run] of Object.entries(runs)) {
    const i = Number(k);
    if (!Number.isInteger(i) || i === d) continue;
    if (i > d) {
      out[String(i - 1)] = run;
      moved++;
    } else out[k] = run;
  }
  return { runs: out, moved };
}

/** Where index `i` goes when the shot at `f` moves to `t`. */
export function movedIndex(i: number, f: number, t: number): number {
  if (i === f) return t;
  if (f < t && i > f && i <= t) return i - 1;
  if (f > t && i >= t && i < f) return i + 1;
  return i;
}

export function runsAfterMove(runs: Record<string, ShotRun>, f: number, t: number): Record<string, ShotRun> {
  const out: Record<string, ShotRun> = {};
  for (const [k, run] of Object.entries(runs)) {
    const i = Number(k);
    if (!Number.isInteger(i)) continue;
    out[String(movedIndex(i, f, t))] = run;
  }
  return out;
}

const rowLabel = (index: number) => `镜头${index + 1}`;

/**
 * What each card shows: its own single-shot run, or else its row of the batch (a row still out is
 * rendering while the batch is followed or pending). A single run started after the batch wins.
 */
export function cardRuns(state: Pick<RenderState, 'runs' | 'rows' | 'jobId'>): Record<number, ShotRun> {
  const out: Record<number, ShotRun> = {};
  for (const row of state.rows) {
    const status: RunStatus =
      row.status === 'succeed' ? 'succeed' : row.status === 'failed' ? 'failed' : 'rendering';
    out[row.index] = {
      status,
      taskId: row.taskId,
      ...(state.jobId ? { jobId: state.jobId } : {}),
      ...(row.url ? { url: row.url } : {}),
      ...(row.err ? { note: row.err } : {}),
    };
  }
  for (const [k, run] of Object.entries(state.runs)) out[Number(k)] = run;
  return out;
}

/** Batch rows after shot `d` was deleted: its row dropped, the later rows renumbered. The task id
 *  keeps naming the job's own shot. */
export function rowsAfterDelete(rows: readonly BatchRow[], d: number): BatchRow[] {
  return rows
    .filter((r) => r.index !== d)
    .map((r) => (r.index > d ? { ...r, index: r.index - 1, label: rowLabel(r.index - 1) } : r));
}

export function rowsAfterMove(rows: readonly BatchRow[], f: number, t: number): BatchRow[] {
  return rows
    .map((r) => {
      const i = movedIndex(r.index, f, t);
      return i === r.index ? r : { ...r, index: i, label: rowLabel(i) };
    })
    .sort((a, b) => a.index - b.index);
}

// ---- in flight -------------------------------------------------------------------------------------

/** Single-shot runs in flight: 1 per quoting run, `parts` per submitting or rendering one. */
export function inflightCount(runs: Record<string, ShotRun>): number {
  let n = 0;
  for (const run of Object.values(runs)) {
    if (run.status === 'quoting') n += 1;
    else if (run.status === 'submitting' || run.status === 'rendering')
      n += run.parts && run.parts > 0 ? run.parts : 1;
  }
  return n;
}

const active = (run: ShotRun | undefined) =>
  !!run && (run.status === 'quoting' || run.status === 'submitting' || run.status === 'rendering');

// ---- the controller ----------------------------------------------------------------------------------

export interface ShotRenderer {
  readonly state: RenderState;
  /** Prices `board` (the page's board when not given). */
  quoteBoard(shouldStop?: () => boolean, board?: readonly BoardShot[]): Promise<BoardQuote>;
  submitBoard(): Promise<void>;
  submitShot(index: number): Promise<void>;
  followBatchJob(jobId: string): Promise<void>;
  followShotJob(jobId: string, index: number): Promise<void>;
  peekShot(index: number): Promise<void>;
  findShotWork(index: number): Promise<StudioTask | null>;
  archiveShot(index: number, url: string, jobId?: string): void;
  /** Stops every loop: no read after the next wake-up. */
  dispose(): void;
  readonly alive: boolean;
}

export function createShotRenderer(state: RenderState, ctx: RenderContext, deps: RenderDeps): ShotRenderer {
  let alive = true;
  let batchLoop = '';

  const toast = (type: ToastType, text: string, duration?: number) =>
    deps.toast(duration === undefined ? { type, text } : { type, text, duration });
  const refreshQuietly = () => {
    void deps.refreshBalance().catch(() => undefined);
  };
  const balanceNow = async (): Promise<number | undefined> => {
    try {
      const b = await deps.refreshBalance();
      return typeof b === 'number' && Number.isFinite(b) ? b : undefined;
    } catch {
      return undefined;
    }
  };
  const durations = () => ctx.model()?.durations ?? [];

  /** The price of one shot: one quote for each clip it is packed into; `shouldStop` is asked
   * before each quote, and a stopped shot says so. */
  async function quoteShot(shot: BoardShot, sel: RenderSelection, shouldStop?: () => boolean) {
    const clips = packClips(shot.duration, durations()).clips;
    const out = { clips, credits: 0, seconds: 0, rate: 0, quotes: 0, stopped: false };
    for (const clip of clips) {
      if (shouldStop?.()) return { ...out, stopped: true };
      const q = await deps.quote({ modelKey: sel.modelKey, qualityKey: sel.qualityKey, seconds: clip });
      out.credits += Number(q?.credits) || 0;
      out.seconds += Number(q?.seconds) || 0;
      out.rate = Number(q?.creditsPerSecond) || 0;
      out.quotes += 1;
    }
    return out;
  }

  /** The first frame of a shot that has no cast portraits; one that cannot be drawn sends the
   * shot as text to video. */
  async function frameFor(
    shot: BoardShot,
    refs: readonly CastRef[],
    failNote: string,
  ): Promise<string | null> {
    if (refs.length) return null;
    try {
      return await ctx.firstFrame(shot);
    } catch (e) {
      deps.log(failNote, e);
      return null;
    }
  }

  /** Asks the user to confirm a price, showing the balance when it can be read. */
  async function confirmCost(req: AiCostRequest): Promise<boolean> {
    const balance = await balanceNow();
    if (balance !== undefined) req.balance = balance;
    return deps.confirm(req);
  }

  async function quoteBoard(
    shouldStop?: () => boolean,
    board: readonly BoardShot[] = ctx.board(),
  ): Promise<BoardQuote> {
    const sel = ctx.selection();
    const out: BoardQuote = { credits: 0, seconds: 0, rate: 0, perShot: [] };
    for (const shot of board) {
      const q = await quoteShot(shot, sel, shouldStop);
      out.seconds += q.seconds;
      if (q.quotes) out.rate = q.rate;
      if (q.stopped) return out;
      out.credits += q.credits;
      out.perShot.push(q.credits);
    }
    return out;
  }

  function archiveShot(index: number, url: string, jobId?: string) {
    const ch = ctx.chapter();
    const job = jobId || state.jobId;
    const title = chapterClipsTitle(ch.bookTitle, ch.chapterNo, ch.chapterTitle) || ch.label || 'AI短剧';
    deps.enqueueArchive({
      key: job ? `${job}:${index}` : `local:${ch.chapterNo}:${index}`,
      url,
      title,
      episodeNo: ch.chapterNo,
      shotNo: index + 1,
    });
  }

  /**
   * A remembered off-peak batch is read before anything new is paid for: while it is queued or
   * running the answer is the refusal text; once done, cancelled or gone it is forgotten.
   */
  async function offPeakRefusal(text: (jobId: string) => string): Promise<string> {
    if (!state.offPeak || !state.jobId) return '';
    const jobId = state.jobId;
    let job: RenderJob;
    try {
      job = await deps.readJob(jobId);
    } catch (e) {
      if (readFailure(e) === 'gone') {
        if (state.jobId === jobId) {
          state.offPeak = false;
          state.jobId = '';
          state.rows = [];
        }
        return '';
      }
      return text(jobId);
    }
    if (job?.status === 'queued' || job?.status === 'running') return text(jobId);
    if (state.jobId === jobId) {
      state.offPeak = false;
      applyJobShots(job);
    }
    return '';
  }

  /** Brings the rows up to the job's shots; a shot that finished since the last read moves the
   *  compose bar's revision, so the bar lists the new clip. */
  function applyJobShots(job: RenderJob): void {
    const shots = job?.shots ?? [];
    if (!shots.length) return;
    const jobId = state.jobId;
    const rows = new Map(state.rows.map((r) => [r.taskId, r]));
    let finished = false;
    for (const js of shots) {
      const row = rows.get(`${jobId}-${js.index}`);
      if (!row) continue;
      const status: RowStatus =
        js.status === 'succeed' ? 'succeed' : js.status === 'failed' ? 'failed' : 'submitted';
      const hadUrl = !!row.url;
      if (row.status !== status) {
        if (status !== 'submitted') finished = true;
        row.status = status;
      }
      if (js.videoUrl && row.url !== js.videoUrl) row.url = js.videoUrl;
      if (js.error && row.err !== js.error) row.err = js.error;
      if (!hadUrl && row.url && status === 'succeed') archiveShot(js.index, deps.resolveUrl(row.url), jobId);
    }
    if (finished) state.rev += 1;
  }

  async function submitBoard(): Promise<void> {
    if (state.stage === 'quoting' || state.stage === 'submitting') return;
    if (state.jobPending && state.jobId) return toast('warning', batchBusyText(state.jobId));
    if (Object.values(state.runs).some(active)) return toast('warning', SHOT_RUNNING_TEXT);
    if (!ctx.board().length) return toast('warning', NO_SHOTS_TEXT);
    if (ctx.board().some((s) => !String(s.prompt ?? '').trim())) return toast('warning', BLANK_SHOT_TEXT);
    const gaps = ctx.castGaps();
    if (gaps.length) return toast('error', castGapText(gaps), 14_000);
    const held = await offPeakRefusal(batchBusyText);
    if (held) return toast('warning', held);
    if (!alive) return;

    const fit = fitBoardAt('batch', ctx.board(), durations());
    if (fit) {
      ctx.setBoard(fit.shots);
      toast(fit.message.type, fit.message.text, fit.message.duration);
    }
    state.shownItem = null;
    state.directUrl = '';
    state.failMsg = '';
    state.rows = [];
    state.stage = 'quoting';
    // The board as it is priced is the board that is sent: the panel is busy from here to the end
    // of the submission, and an edit that slips through changes neither the price nor the job.
    const board = ctx.board().slice();
    let quote: BoardQuote;
    try {
      quote = await quoteBoard(undefined, board);
    } catch (e) {
      state.stage = 'failed';
      state.failMsg = `无法获取报价：${messageOf(e)}`;
      return;
    }
    if (!alive) return;
    const sel = ctx.selection();
    const offPeak = sel.timing === 'offpeak';
    const lines = batchConfirmLines({
      shots: board.length,
      billedSeconds: quote.seconds,
      rate: quote.rate,
      fitSummaryLine: fit?.message.confirmLine ?? '',
      audit: ctx.audit(),
      timing: sel.timing,
      offPeak: ctx.offPeakQuote(),
      saving: ctx.offPeakSaving(),
    });
    ctx.setShownCredits(quote.credits);
    const ok = await confirmCost({
      title: '批量生成',
      credits: quote.credits,
      shots: board.length,
      unitLabel: '镜',
      lines,
      confirmText: '确认生成',
    });
    if (!ok || !alive) {
      if (state.stage === 'quoting') state.stage = 'idle';
      return;
    }
    state.stage = 'submitting';
    state.rows = board.map((_s, i) => ({
      index: i,
      label: rowLabel(i),
      taskId: `pending-${i}`,
      status: 'submitted',
      url: '',
      err: '',
    }));
    state.failMsg = '';
    let answer: { jobId: string; total: number; note: string };
    try {
      state.jobPending = true;
      const specs: RenderJobShotSpec[] = [];
      for (let i = 0; i < board.length; i++) {
        const shot = board[i];
        const refs = ctx.castRefs(shot);
        const frame = await frameFor(shot, refs, '[shots] 首帧合成失败，本镜改走纯文生视频');
        specs.push(shotSpecOf(shot, i, ctx.promptLimit(), ctx.bible(), frame, refs));
      }
      const ch = ctx.chapter();
      answer = await deps.createJob(
        renderJobRequest(ch, sel, batchTitle(ch.label, sel.count), offPeak ? 'offpeak' : 'now', specs),
      );
    } catch (e) {
      state.jobPending = false;
      state.stage = 'failed';
      state.rows = [];
      state.failMsg = `${offPeak ? '排入低谷队列' : '排入渲染队列'}失败：${messageOf(e)}`;
      return;
    }
    state.jobId = answer.jobId;
    state.offPeak = offPeak;
    // The batch renders every shot again: the cards follow its rows, not the single runs before it.
    state.runs = {};
    for (const row of state.rows) {
      row.taskId = `${answer.jobId}-${row.index}`;
      row.err = '';
    }
    state.rev += 1;
    deps.notifyJobsChanged();
    refreshQuietly();
    if (offPeak) {
      state.stage = 'idle';
      state.jobPending = false;
      toast(
        'success',
        `${answer.total} 镜已排入低谷队列（作业 ${answer.jobId}）。${answer.note}，这期间可以关掉客户端。`,
        8000,
      );
      return;
    }
    state.stage = 'queued';
    state.resultOpen = true;
    toast('success', `${answer.total} 镜已入队（作业 ${answer.jobId}）—— 服务端一镜一镜出`, 6000);
    await followBatchJob(answer.jobId);
  }

  async function followBatchJob(jobId: string): Promise<void> {
    if (!jobId || batchLoop === jobId) return;
    batchLoop = jobId;
    const started = deps.clock.now();
    try {
      while (alive && state.jobId === jobId) {
        let job: RenderJob | null = null;
        try {
          job = await deps.readJob(jobId);
        } catch (e) {
          if (!alive || state.jobId !== jobId) return;
          const why = readFailure(e);
          if (why === 'gone') {
            state.jobPending = false;
            state.jobId = '';
            state.offPeak = false;
            state.rows = [];
            state.stage = 'idle';
            state.failMsg = '';
            toast('warning', batchGoneText(jobId), 9000);
            return;
          }
          state.failMsg = readFailText(messageOf(e));
          if (why === 'stop') return;
        }
        if (!alive || state.jobId !== jobId) return;
        if (job) {
          applyJobShots(job);
          if (job.status === 'done' || job.status === 'cancelled') {
            state.jobPending = false;
            state.rev += 1;
            deps.notifyJobsChanged();
            const shots = job.shots ?? [];
            const succeed = shots.filter((s) => s.status === 'succeed').length;
            const failed = shots.filter((s) => s.status === 'failed').length;
            const total = job.total ?? shots.length;
            state.stage = succeed > 0 ? 'done' : 'failed';
            state.failMsg =
              `${job.note || '作业结束'}—— 已出 ${succeed}/${total} 镜` +
              (failed ? `，${failed} 镜失败（积分已退回）` : '') +
              '。 到「视频剪辑」把这几段接成一条长片';
            toast(
              succeed > 0 ? 'success' : 'error',
              `作业 ${jobId} 结束：成功 ${succeed}/${total} 镜。到「视频剪辑」→「加入视频」可接成一条长片`,
              9000,
            );
            refreshQuietly();
            return;
          }
          const over = state.rows.filter((r) => r.status !== 'submitted').length;
          const shots = job.shots ?? [];
          const jobOver = shots.filter((s) => s.status === 'succeed' || s.status === 'failed').length;
          state.failMsg = `全书已出 ${over}/${state.rows.length} 镜；服务端出片 ${jobOver}/${job.total ?? shots.length} 镜…（可以关掉这个页面，服务端会继续跑）`;
        }
        if (deps.clock.now() - started >= JOB_FOLLOW_TIMEOUT_MS) {
          state.jobPending = false;
          state.stage = 'idle';
          toast('info', `作业 ${jobId} 还在服务端跑（本页不再跟着刷新）—— 跑完后到「视频剪辑」接片`, 8000);
          return;
        }
        await deps.clock.sleep(JOB_POLL_INTERVAL_MS);
      }
    } finally {
      if (batchLoop === jobId) batchLoop = '';
    }
  }

  async function findShotWork(index: number): Promise<StudioTask | null> {
    const ch = ctx.chapter();
    try {
      const { items } = await deps.listTasks({ bookTitle: ch.bookTitle, chapterNo: ch.chapterNo });
      const mine = (items ?? [])
        .filter((t) => Number(t.shotIndex) === index + 1)
        .sort((a, b) => createdMs(b.createdAt) - createdMs(a.createdAt));
      return mine.find((t) => t.externalFrom === 'renderQueue') ?? mine[0] ?? null;
    } catch {
      return null;
    }
  }

  async function followShotJob(jobId: string, index: number): Promise<void> {
    const started = deps.clock.now();
    const mine = () => state.runs[String(index)]?.jobId === jobId;
    // The URL this loop has shown; a reconciliation may have taken the result over already.
    let shown = '';
    while (alive && mine()) {
      let job: RenderJob | null = null;
      try {
        job = await deps.readJob(jobId);
      } catch (e) {
        if (!alive || !mine()) return;
        const why = readFailure(e);
        if (why === 'gone') {
          delete state.runs[String(index)];
          toast('info', shotGoneText(index + 1, jobId), 7000);
          return;
        }
        if (why === 'stop') return;
      }
      if (!alive || !mine()) return;
      if (job) {
        const js = (job.shots ?? []).find((s) => s.index === index) ?? (job.shots ?? [])[0];
        const run = state.runs[String(index)];
        if (js && run) {
          if (js.status === 'succeed') {
            const url = js.videoUrl || run.url || '';
            const fresh = !!url && url !== shown;
            if (fresh) shown = url;
            state.runs[String(index)] = { ...run, status: 'succeed', url, note: '' };
            if (fresh) {
              state.rev += 1;
              archiveShot(index, deps.resolveUrl(url), jobId);
              state.directUrl = deps.resolveUrl(url);
              state.resultOpen = true;
              state.stage = 'done';
              state.failMsg = '';
              void findShotWork(index).then((item) => {
                if (alive && item && state.runs[String(index)]?.jobId === jobId) state.shownItem = item;
              });
            }
          } else if (js.status === 'failed') {
            state.runs[String(index)] = { ...run, status: 'failed', note: js.error || '上游渲染失败' };
          }
        }
        if (job.status === 'done' || job.status === 'cancelled') {
          deps.notifyJobsChanged();
          return;
        }
      }
      if (deps.clock.now() - started >= JOB_FOLLOW_TIMEOUT_MS) return;
      await deps.clock.sleep(JOB_POLL_INTERVAL_MS);
    }
  }

  async function submitShot(index: number): Promise<void> {
    const board = ctx.board();
    const shot = board[index];
    if (!shot) return;
    const fit = fitBoardAt('single', board, durations());
    if (fit) {
      ctx.setBoard(fit.shots);
      toast(fit.message.type, fit.message.text, fit.message.duration);
      return;
    }
    const n = index + 1;
    const key = String(index);
    const current = state.runs[key];
    if (active(current)) {
      const job = current!.jobId ? `（作业 ${current!.jobId}）` : '';
      return toast(
        'warning',
        `镜头${n} 现在状态是「${RUN_LABELS[current!.status]}」${job}，所以这一镜的按钮是锁着的。想看它到底在不在跑，去「出片任务」页找这个作业；如果那边已经没有了，回到本页（或换一次章再回来）就会自动把它清掉`,
        9000,
      );
    }
    if (state.jobPending && state.jobId) return toast('warning', batchBusyShotText(state.jobId));
    const max = Math.max(1, Math.floor(ctx.maxInflight()) || 1);
    const count = inflightCount(state.runs);
    if (count >= max)
      return toast(
        'warning',
        `同时最多盯 ${max} 个在出（现在 ${count} 个）—— 等它们出完再点这一镜；想一次铺开整章，就用右下角「生成」（排进服务端队列，一镜一镜出，关掉客户端也照跑）`,
        8000,
      );
    const gap = ctx.castGaps().find((g) => g.index === index);
    if (gap)
      return toast(
        'error',
        `镜头${n} 的出场角色「${gap.gate.missing.map((m) => m.name).join('、')}」还没有定妆照 —— 请先到「剧情设定」里补齐再出片（缺脸出片必然是错的，钱照扣）`,
        12_000,
      );
    const spec = buildShotSpec(shot, ctx.promptLimit());
    if (!spec.prompt.trim()) return toast('warning', `镜头${n} 还没写画面内容`);
    const held = await offPeakRefusal(batchBusyShotText);
    if (held) return toast('warning', held);
    if (!alive || active(state.runs[key])) return;

    state.runs[key] = { status: 'quoting', parts: 1 };
    const sel = ctx.selection();
    let clips: number[];
    let credits: number;
    try {
      ({ clips, credits } = await quoteShot(shot, sel));
    } catch (e) {
      state.runs[key] = { status: 'failed', note: `报价失败：${messageOf(e)}` };
      return;
    }
    const lines = [
      `这一镜：${clips.join(' + ')} 秒` +
        (clips.length > 1 ? `（内容超单条片上限，拆成 ${clips.length} 条接回来）` : ''),
      '只提交这一镜 —— 其余镜头不动，出问题随时可单独重出',
      '报价与实扣同源；生成失败按原路退还',
    ];
    const ok = await confirmCost({
      title: `生成 镜头${n}`,
      credits,
      shots: 1,
      unitLabel: '条',
      lines,
      confirmText: '提交这一镜',
    });
    if (!ok || !alive) {
      if (state.runs[key]?.status === 'quoting') delete state.runs[key];
      return;
    }
    const refs = ctx.castRefs(shot);
    const frame = await frameFor(shot, refs, '[shots] 单镜首帧合成失败，改走纯文生视频');
    state.runs[key] = { status: 'submitting', parts: 1 };
    const ch = ctx.chapter();
    let answer: { jobId: string };
    try {
      answer = await deps.createJob(
        renderJobRequest(ch, sel, shotTitle(ch.label, index), 'now', [
          shotSpecOf(shot, index, ctx.promptLimit(), ctx.bible(), frame, refs),
        ]),
      );
    } catch (e) {
      state.runs[key] = { status: 'failed', note: `排入出片队列失败：${messageOf(e)}` };
      return;
    }
    state.rev += 1;
    deps.notifyJobsChanged();
    state.runs[key] = { status: 'rendering', taskId: answer.jobId, jobId: answer.jobId, parts: 1 };
    state.resultOpen = true;
    refreshQuietly();
    await followShotJob(answer.jobId, index);
  }

  async function peekShot(index: number): Promise<void> {
    const run = cardRuns(state)[index];
    if (!run || run.status !== 'succeed') return;
    const item = await findShotWork(index);
    const url = run.url ? deps.resolveUrl(run.url) : '';
    if (!item && !url) return toast('info', PEEK_MISSING_TEXT);
    state.shownItem = item;
    state.directUrl = url;
    state.resultOpen = true;
  }

  return {
    state,
    quoteBoard,
    submitBoard,
    submitShot,
    followBatchJob,
    followShotJob,
    peekShot,
    findShotWork,
    archiveShot,
    dispose() {
      alive = false;
    },
    get alive() {
      return alive;
    },
  };
}

function createdMs(v: unknown): number {
  if (typeof v === 'number') return v;
  const t = Date.parse(String(v ?? ''));
  return Number.isFinite(t) ? t : 0;
}

// ---- the shown price -----------------------------------------------------------------------------

/** A price refresh whose answer is dropped, and whose remaining quotes are not sent, once a newer
 *  refresh has begun. */
export function createPriceRefresher(run: (isStale: () => boolean) => Promise<void>): {
  refresh(): Promise<void>;
  /** Leaving the page: the refresh under way sends no more quotes and its answer is dropped;
   *  later refreshes do nothing. */
  stop(): void;
  readonly seq: number;
} {
  let seq = 0;
  let stopped = false;
  return {
    async refresh() {
      if (stopped) return;
      const mine = ++seq;
      await run(() => stopped || mine !== seq);
    },
    stop() {
      stopped = true;
      seq += 1;
    },
    get seq() {
      return seq;
    },
  };
}

// ---- the result area -------------------------------------------------------------------------------

export function resultHeading(stage: BatchStage): string {
  switch (stage) {
    case 'done':
      return '出片了';
    case 'failed':
      return '没出成';
    case 'quoting':
      return '正在核对本次要扣的积分…';
    case 'submitting':
      return '正在提交出片任务…';
    case 'queued':
      return '服务端正在逐镜出片（每镜一条片，按上游上限自动分批）…';
    default:
      return '';
  }
}

export function rowStateText(row: Pick<BatchRow, 'status' | 'err'>): string {
  if (row.status === 'succeed') return '已完成';
  if (row.status === 'failed') return row.err || '失败';
  return '生成中…';
}

/** A finished row's place in the archive queue. */
export function rowArchiveText(status: string, progress: number): string {
  switch (status) {
    case 'done':
      return '已存到本机';
    case 'downloading':
      return archiveDownloadingText(progress);
    case 'queued':
      return '排队待存…';
    case 'failed':
      return '未存到本机';
    default:
      return '待下载';
  }
}

export const PLAYER_GONE_TEXT = '这条片子暂时取不到（上游链接可能已过期）';
export const BAD_ROW_TEXT = '这一行没有镜头序号 —— 请点上面镜头卡标题行右侧的「生成」';
