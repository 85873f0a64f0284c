// What the shot renderer works on: its limits, the records of a batch and of single-shot runs, the
// page's state, and what the renderer is given by the page (`RenderContext`) and by the services
// (`RenderDeps`), so the flows run on fake timers and fake services in the tables.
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
import type { ShotArchiveItem } from '@/archive/renderQueue';
import type { AiCostRequest } from '@/components/dialogRules';
import type { Notices, ToastType } from '@/composables/useFeedback';
import type { Bible } from '@/domain/bible';
import type { BoardShot } from '../board/boardShot';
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
  /** The 0-based index the run's job knows its shot by: the shot's board position when the job
   *  was sent. The run's key follows the shot on board edits, this stays; a run stored without it
   *  reads its key. */
  jobIndex?: number;
  /** The submission a run belongs to while it is priced and sent, so the answers find the run
   *  wherever its shot moved meanwhile. Kept in memory only. */
  ticket?: string;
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
  /** The batch job was queued for the off-peak window: it runs later, followed like any other. */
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

export type { ToastType };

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
  /** The off-peak price of shots of these lengths. */
  quoteOffPeak(q: {
    shotSeconds: number;
    modelKey: string;
    quality: string;
    durations: number[];
  }): Promise<OffPeakQuote>;
  createJob(req: RenderJobRequest): Promise<{ jobId: string; total: number; note: string }>;
  readJob(jobId: string): Promise<RenderJob>;
  listTasks(q: { bookTitle: string; chapterNo: number }): Promise<{ items: StudioTask[] }>;
  getTask(taskId: string): Promise<StudioTask>;
  confirm(req: AiCostRequest): Promise<boolean>;
  /** Refreshes the balance; its answer (a number when known). Errors are the caller's to ignore. */
  refreshBalance(): Promise<unknown>;
  feedback: Notices;
  notifyJobsChanged(): void;
  enqueueArchive(item: ShotArchiveItem): void;
  resolveUrl(url: string): string;
  log(message: string, detail?: unknown): void;
}
