// The shot renderer's rules: how a failed read is taken, the job request of a board, the runs and
// rows after a shot is deleted or moved, what each card shows, what is in flight, and the price
// refresh whose late answers are dropped.
import type { RenderJobRequest } from '@/api/studio';
import type { Bible } from '@/domain/bible';
import { appendStyleSuffix } from '@/domain/bibleStyle';
import { type BoardShot, buildShotSpec } from '../board/boardShot';
import type { CastRef } from './castGate';
import type {
  BatchRow,
  RenderChapter,
  RenderJobShotSpec,
  RenderSelection,
  RenderState,
  RunStatus,
  ShotRun,
} from './shotRenderTypes';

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

/** The index a run's job knows its shot by (its key for a run stored before that was kept). */
export function jobIndexOf(run: ShotRun, key: string | number): number {
  const i = run.jobIndex;
  return typeof i === 'number' && Number.isInteger(i) && i >= 0 ? i : Number(key);
}

/** A run about to leave key `i`: a job's run keeps the index its job knows the shot by. */
const pinned = (run: ShotRun, i: number): ShotRun =>
  run.jobId && run.jobIndex === undefined ? { ...run, jobIndex: i } : run;

/** The key of the run `pick` takes, or null when none does. */
function runKeyOf(runs: Record<string, ShotRun>, pick: (run: ShotRun) => boolean): string | null {
  for (const [k, run] of Object.entries(runs)) if (run && pick(run)) return k;
  return null;
}

/** Where the run of single-shot job `jobId` is now (a single-shot job belongs to one run). */
export const runKeyOfJob = (runs: Record<string, ShotRun>, jobId: string) =>
  jobId ? runKeyOf(runs, (r) => r.jobId === jobId) : null;

/** Where the run of submission `ticket` is now. */
export const runKeyOfTicket = (runs: Record<string, ShotRun>, ticket: string) =>
  ticket ? runKeyOf(runs, (r) => r.ticket === ticket) : null;

/** A job's shot as the service names it: the job and the shot's index in it. */
export interface JobShotRef {
  jobId: string;
  jobIndex: number;
}

/** The batch job's own index of a row (kept in its task id), or null for a row not sent yet. */
export function rowJobIndex(row: Pick<BatchRow, 'taskId'>, jobId: string): number | null {
  if (!jobId || !row.taskId.startsWith(`${jobId}-`)) return null;
  const n = Number(row.taskId.slice(jobId.length + 1));
  return Number.isInteger(n) && n >= 0 ? n : null;
}

/** The job shot that card `index` shows: its own run's, else its batch row's; null for none. */
export function jobShotAt(
  state: Pick<RenderState, 'runs' | 'rows' | 'jobId'>,
  index: number,
): JobShotRef | null {
  const run = state.runs[String(index)];
  if (run) return run.jobId ? { jobId: run.jobId, jobIndex: jobIndexOf(run, index) } : null;
  const row = state.rows.find((r) => r.index === index);
  const jobIndex = row ? rowJobIndex(row, state.jobId) : null;
  return jobIndex === null ? null : { jobId: state.jobId, jobIndex };
}

/** Where a job's shot is on the board now: the card of its run or its batch row; null when
 *  neither names it. */
export function positionOfJobShot(
  state: Pick<RenderState, 'runs' | 'rows' | 'jobId'>,
  jobId: string,
  jobIndex: number,
): number | null {
  const k = runKeyOf(state.runs, (r) => r.jobId === jobId);
  if (k !== null) return jobIndexOf(state.runs[k]!, k) === jobIndex ? Number(k) : null;
  if (jobId !== state.jobId) return null;
  const row = state.rows.find((r) => rowJobIndex(r, jobId) === jobIndex);
  return row ? row.index : null;
}

/** The done shots after shot `d` was deleted: it dropped, the later ones one lower. */
export const doneAfterDelete = (done: readonly number[], d: number): number[] =>
  done.filter((i) => i !== d).map((i) => (i > d ? i - 1 : i));

export const doneAfterMove = (done: readonly number[], f: number, t: number): number[] =>
  done.map((i) => movedIndex(i, f, t)).sort((a, b) => a - b);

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
      out[String(i - 1)] = pinned(run, i);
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
    const to = movedIndex(i, f, t);
    out[String(to)] = to === i ? run : pinned(run, i);
  }
  return out;
}

/** The label of a batch row. */
export const rowLabel = (index: number) => `镜头${index + 1}`;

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

/** A single-shot run still under way (quoting, submitting or rendering). */
export const active = (run: ShotRun | undefined) =>
  !!run && (run.status === 'quoting' || run.status === 'submitting' || run.status === 'rendering');

/** A work's creation time in milliseconds (0 when unreadable). */
export function createdMs(v: unknown): number {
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
