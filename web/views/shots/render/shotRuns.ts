// The shot studio's renders kept per chapter across visits (the run cache in local storage), their
// restore and reconciliation with the service when a chapter is opened again, the chapter's done
// shots, the change signals of the render-jobs and works pages, and the run map kept in step with
// board edits.
import { readLocal, writeLocal } from '@/api/storage';
import type { Notices } from '@/composables/useFeedback';
import type { DeletedWorkRef } from '@/stores/handoffs/renderSync';
import type { RenderJob, StudioTask } from '@/api/studio';
import {
  jobIndexOf,
  positionOfJobShot,
  readFailure,
  rowsAfterDelete,
  runKeyOfJob,
  rowsAfterMove,
  runsAfterDelete,
  runsAfterMove,
  type BatchRow,
  type BatchStage,
  type RenderState,
  type ShotRun,
} from './shotRender';

export const RUN_CACHE_KEY = 'quorix_shot_run_v1';
export const RUN_CACHE_ROWS = 30;
export const RUN_SAVE_DELAY_MS = 400;
export const DONE_SHOTS_LIMIT = 500;

export interface ShotRunState {
  jobId: string;
  jobPending: boolean;
  stage: BatchStage;
  failMsg: string;
  runs: Record<string, ShotRun>;
  batch: BatchRow[];
  /** The batch job waits for the off-peak window. */
  offPeak?: boolean;
  ver: 1;
  at: number;
}

export function runCacheKey(bookId: string, chapter: number): string {
  const n = Math.floor(Number(chapter));
  return `${(bookId ?? '').trim()}::${Number.isFinite(n) && n >= 1 ? n : 1}`;
}

function readAll(): Record<string, ShotRunState> {
  const text = readLocal(RUN_CACHE_KEY);
  if (!text) return {};
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, ShotRunState>) : {};
  } catch {
    return {};
  }
}

export function readShotRunState(key: string): ShotRunState | null {
  const row = readAll()[key];
  return row && typeof row === 'object' && row.ver === 1 ? row : null;
}

export function writeShotRunState(
  key: string,
  state: Omit<ShotRunState, 'ver' | 'at'>,
  now: number = Date.now(),
): void {
  if (!key || key.startsWith('::')) return;
  const all = readAll();
  all[key] = { ...JSON.parse(JSON.stringify(state)), ver: 1, at: now } as ShotRunState;
  const keys = Object.keys(all);
  if (keys.length > RUN_CACHE_ROWS) {
    const oldest = keys
      .filter((k) => k !== key)
      .sort((a, b) => (Number(all[a]?.at) || 0) - (Number(all[b]?.at) || 0))
      .slice(0, keys.length - RUN_CACHE_ROWS);
    for (const k of oldest) delete all[k];
  }
  try {
    writeLocal(RUN_CACHE_KEY, JSON.stringify(all));
  } catch {
    // Storage full or refused: the page works on in memory.
  }
}

/** The runs as stored: a submission's ticket names it on this page only. */
function storedRuns(runs: Record<string, ShotRun>): Record<string, ShotRun> {
  const out: Record<string, ShotRun> = {};
  for (const [k, run] of Object.entries(runs)) {
    if (run.ticket === undefined) out[k] = run;
    else {
      const { ticket: _ticket, ...rest } = run;
      out[k] = rest;
    }
  }
  return out;
}

/** The part of the page state that is stored; null when there is nothing to store. */
export function snapshotOf(state: RenderState): Omit<ShotRunState, 'ver' | 'at'> | null {
  if (!state.jobId && !state.rows.length && !Object.keys(state.runs).length) return null;
  return {
    jobId: state.jobId,
    jobPending: state.jobPending,
    stage: state.stage,
    failMsg: state.failMsg,
    runs: storedRuns(state.runs),
    batch: state.rows,
    offPeak: state.offPeak,
  };
}

export interface SaverTimers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
  now(): number;
}

const realTimers: SaverTimers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

/** Saves the state 400 ms after the last change, for the chapter it was made for. */
export function createRunSaver(timers: SaverTimers = realTimers) {
  let handle: unknown = null;
  let pending: { bookId: string; chapter: number; state: RenderState } | null = null;
  const write = () => {
    handle = null;
    const p = pending;
    pending = null;
    if (!p || !p.bookId.trim()) return;
    const snap = snapshotOf(p.state);
    if (snap) writeShotRunState(runCacheKey(p.bookId, p.chapter), snap, timers.now());
  };
  return {
    schedule(bookId: string, chapter: number, state: RenderState) {
      pending = { bookId, chapter, state };
      if (handle !== null) timers.clear(handle);
      handle = timers.set(write, RUN_SAVE_DELAY_MS);
    },
    flush() {
      if (handle !== null) timers.clear(handle);
      write();
    },
  };
}

// ---- restore and reconciliation ----------------------------------------------------------------

export interface RunsDeps {
  readJob(jobId: string): Promise<RenderJob>;
  listTasks(q: { bookTitle: string; chapterNo: number; limit?: number }): Promise<{ items: StudioTask[] }>;
  feedback: Notices;
  /** The chapter on screen, for the listing. */
  chapter(): { bookTitle: string; chapterNo: number };
  /** Follows the batch job again (one loop). */
  followBatch(jobId: string): void;
  /** Whether the page still shows the chapter the work began for. */
  isCurrent(): boolean;
}

export const staleRunsText = (n: number) =>
  `${n} 个镜头的出片状态是上一次留下的残影（服务端已没有对应作业），已经清掉 —— 这几镜现在可以重新点「生成」`;
export const deletedWorksText = (n: number) =>
  `有 ${n} 个镜头的成片已经在「作品库」里删掉了 —— 这几镜的出片状态已跟着清掉，现在可以重新点「生成」`;
export const syncedText = (n: number) => `${n} 个镜头在服务端已经出了结果，本页已同步过来`;
export const BATCH_GONE_TEXT = '上一批作业在服务端已经不在了（已删除/已清理），本页的批次进度已重置';

export async function reconcileShotRuns(state: RenderState, deps: RunsDeps): Promise<void> {
  // The runs are read now and answered later: the user may delete or move shots meanwhile, so the
  // outcome is put on each run where it is then (found by its job, else as the same record).
  const outcome = new Map<ShotRun, ShotRun | null>();
  let stale = 0;
  let synced = 0;
  let deleted = 0;
  let batchGone = false;
  const now = (run: ShotRun) => (outcome.has(run) ? outcome.get(run) : run);
  const runs = Object.entries(state.runs);
  for (const [, run] of runs) {
    // A run priced or sent without a ticket was left by an earlier visit; one with a ticket is a
    // submission under way on this page.
    if (
      ((run.status === 'quoting' || run.status === 'submitting') && !run.ticket) ||
      (run.status === 'rendering' && !run.jobId)
    ) {
      outcome.set(run, null);
      stale++;
    }
  }
  for (const [k, run] of runs) {
    if (outcome.has(run) || run.status !== 'rendering' || !run.jobId) continue;
    let job: RenderJob | null;
    try {
      job = await deps.readJob(run.jobId);
    } catch (e) {
      if (readFailure(e) === 'gone') {
        outcome.set(run, null);
        stale++;
      }
      continue;
    }
    const js = job?.shots?.find((s) => s.index === jobIndexOf(run, k));
    if (!job || !js) {
      outcome.set(run, null);
      stale++;
    } else if (js.status === 'succeed') {
      outcome.set(run, { ...run, status: 'succeed', url: js.videoUrl || run.url || '', note: '' });
      synced++;
    } else if (js.status === 'failed') {
      outcome.set(run, { ...run, status: 'failed', note: js.error || '上游渲染失败' });
      synced++;
    } else if (job.status === 'cancelled') {
      outcome.set(run, null);
      stale++;
    }
  }
  if (!deps.isCurrent()) return;
  try {
    const ch = deps.chapter();
    const { items } = await deps.listTasks({ bookTitle: ch.bookTitle, chapterNo: ch.chapterNo });
    const jobs = new Set((items ?? []).map((t) => t.externalJobId).filter((v): v is string => !!v));
    for (const [, run] of runs) {
      const r = now(run);
      if (r && r.status === 'succeed' && !(r.jobId && jobs.has(r.jobId))) {
        outcome.set(run, null);
        deleted++;
      }
    }
  } catch {
    // The listing failed: the finished runs stay as they are.
  }
  if (!deps.isCurrent()) return;
  if (state.jobId) {
    const jobId = state.jobId;
    try {
      await deps.readJob(jobId);
    } catch (e) {
      if (readFailure(e) === 'gone' && state.jobId === jobId) {
        state.jobId = '';
        state.jobPending = false;
        state.offPeak = false;
        state.rows = [];
        if (state.stage === 'queued' || state.stage === 'submitting') state.stage = 'idle';
        batchGone = true;
      }
    }
  }
  if (!deps.isCurrent()) return;
  for (const [run, next] of outcome) {
    const key = run.jobId
      ? runKeyOfJob(state.runs, run.jobId)
      : (Object.keys(state.runs).find((k) => state.runs[k] === run) ?? null);
    if (key === null) continue;
    if (next === null) delete state.runs[key];
    else state.runs[key] = { ...state.runs[key], ...next };
  }
  const { feedback } = deps;
  if (stale) feedback.toast('info', staleRunsText(stale), { duration: 9000 });
  if (deleted) feedback.toast('info', deletedWorksText(deleted), { duration: 9000 });
  if (synced) feedback.toast('success', syncedText(synced), { duration: 6000 });
  if (batchGone) feedback.toast('info', BATCH_GONE_TEXT, { duration: 7000 });
}

/**
 * The 0-based board positions of the works items: an item of a job a run or batch row of `state`
 * follows is at that card now; any other at the position it names (works name a shot by its
 * 1-based position when its job was sent).
 */
export function doneShotsOf(
  items: readonly StudioTask[],
  state: Pick<RenderState, 'runs' | 'rows' | 'jobId'>,
): number[] {
  const set = new Set<number>();
  for (const t of items) {
    const n = Math.floor(Number(t.shotIndex));
    if (!Number.isFinite(n) || n <= 0) continue;
    const at = t.externalJobId ? positionOfJobShot(state, t.externalJobId, n - 1) : null;
    set.add(at ?? n - 1);
  }
  return [...set].sort((a, b) => a - b);
}

/** The 0-based shots of the chapter that have a clip in the works list, placed by `doneShotsOf`
 *  for the state as it is when the list arrives; null on failure. */
export async function loadDoneShots(
  listTasks: RunsDeps['listTasks'],
  chapter: { bookTitle: string; chapterNo: number },
  state: Pick<RenderState, 'runs' | 'rows' | 'jobId'> = { runs: {}, rows: [], jobId: '' },
): Promise<number[] | null> {
  try {
    const { items } = await listTasks({ ...chapter, limit: DONE_SHOTS_LIMIT });
    return doneShotsOf(items ?? [], state);
  } catch {
    return null;
  }
}

/**
 * Whether the batch is to be followed: it is pending, or shots of it are still out. A batch whose
 * follow ended before the job did (an off-peak one waiting for its window, a follow past its 30
 * minutes, a page closed meanwhile) is followed again, so its rows reach the job's end.
 */
export function batchToFollow(state: Pick<RenderState, 'jobId' | 'jobPending' | 'rows'>): string | null {
  if (!state.jobId) return null;
  return state.jobPending || state.rows.some((r) => r.status === 'submitted') ? state.jobId : null;
}

/**
 * Puts the stored state of a chapter back on the page, reconciles it and follows a batch still
 * out again (`batchToFollow`). Answers whether an entry was found (then the done shots are to be
 * loaded).
 */
export async function restoreShotRuns(state: RenderState, key: string, deps: RunsDeps): Promise<boolean> {
  state.runs = {};
  state.rows = [];
  state.jobId = '';
  state.jobPending = false;
  state.offPeak = false;
  const saved = readShotRunState(key);
  if (!saved) return false;
  state.runs = saved.runs && typeof saved.runs === 'object' ? { ...saved.runs } : {};
  state.rows = Array.isArray(saved.batch) ? saved.batch.map((r) => ({ ...r })) : [];
  state.jobId = typeof saved.jobId === 'string' ? saved.jobId : '';
  state.jobPending = saved.jobPending === true;
  state.offPeak = saved.offPeak === true;
  if (saved.failMsg) state.failMsg = saved.failMsg;
  if (saved.stage && saved.stage !== 'idle') state.stage = saved.stage;
  await reconcileShotRuns(state, deps);
  const batch = batchToFollow(state);
  if (deps.isCurrent() && batch) deps.followBatch(batch);
  return true;
}

// ---- change signals -------------------------------------------------------------------------------

export const jobsDeletedText = (n: number) =>
  `刚被删掉的那批作业里有 ${n} 个镜头 —— 这几镜的状态已在本页同步清掉`;
export const worksDeletedText = (n: number) =>
  `${n} 个镜头的成片已从作品库里删掉 —— 本页这几镜的状态也已同步清掉`;
export const runsMovedText = (n: number) =>
  `删掉这一镜之后，后面 ${n} 个镜头的出片状态已跟着前移（镜号不会串位）`;

function resetBatch(state: RenderState): void {
  state.jobId = '';
  state.jobPending = false;
  state.offPeak = false;
  state.rows = [];
  state.stage = 'idle';
}

/** Render jobs deleted elsewhere: their runs go, and the batch when it was one of them. */
export function onJobsDeleted(state: RenderState, deleted: readonly string[], feedback: Notices): void {
  const gone = new Set(deleted);
  let removed = 0;
  const runs: Record<string, ShotRun> = {};
  for (const [k, run] of Object.entries(state.runs)) {
    if (run.jobId && gone.has(run.jobId)) removed++;
    else runs[k] = run;
  }
  const batchGone = !!state.jobId && gone.has(state.jobId);
  if (!removed && !batchGone) return;
  state.runs = runs;
  if (batchGone) resetBatch(state);
  if (removed) feedback.toast('info', jobsDeletedText(removed), { duration: 7000 });
}

/** Works deleted elsewhere: the runs of their shots go (unless the run belongs to another job). */
export function onWorksDeleted(
  state: RenderState,
  deleted: readonly DeletedWorkRef[],
  feedback: Notices,
): void {
  let removed = 0;
  for (const w of deleted) {
    const n = Math.floor(Number(w.shotIndex));
    if (!Number.isFinite(n) || n <= 0) continue;
    // The run of the work's own job wherever its shot moved; else the run at the work's position.
    const own = w.jobId ? runKeyOfJob(state.runs, w.jobId) : null;
    const k = own ?? String(n - 1);
    const run = state.runs[k];
    if (!run) continue;
    if (w.jobId && run.jobId && w.jobId !== run.jobId) continue;
    delete state.runs[k];
    removed++;
  }
  if (removed) feedback.toast('info', worksDeletedText(removed), { duration: 7000 });
}

// ---- board edits ----------------------------------------------------------------------------------

export function onShotDeleted(state: RenderState, d: number, feedback: Notices): void {
  const r = runsAfterDelete(state.runs, d);
  state.runs = r.runs;
  state.rows = rowsAfterDelete(state.rows, d);
  if (r.moved) feedback.toast('info', runsMovedText(r.moved), { duration: 6000 });
}

export function onShotMoved(state: RenderState, f: number, t: number): void {
  if (f === t) return;
  state.runs = runsAfterMove(state.runs, f, t);
  state.rows = rowsAfterMove(state.rows, f, t);
}
