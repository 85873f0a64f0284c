// The remote service's generation tasks (options, price quote, submission, task state, lists,
// deletion), its render jobs (batches of shots it renders) and its price calls, a poller that waits
// for a task to finish, and the display functions of tasks.
import { apiDelete, apiGet, apiPost, type RequestOptions } from './index';

// ---- records ---------------------------------------------------------------------------------

export interface StudioQuoteRequest {
  modelKey: string;
  qualityKey: string;
  seconds: number;
  count?: number;
}

export interface StudioQuote {
  credits: number;
  seconds: number;
  creditsPerSecond: number;
  modelLabel: string;
  qualityLabel: string;
  creditsEach: number;
}

export interface StudioGenerateRequest {
  prompt: string;
  title: string;
  seconds: number;
  modelKey: string;
  qualityKey: string;
  referenceImage?: string;
  sound?: boolean;
  shotMode?: 'single';
  subjects?: string[];
  ratio?: string;
}

export interface StudioGenerateAnswer {
  taskId: string;
  balanceAfterDeduct: number;
}

export interface StudioQuality {
  key: string;
  label: string;
  creditsPerSecond: number;
  default?: boolean;
}

export interface StudioModel {
  key: string;
  label: string;
  supplierCode: string;
  qualities: StudioQuality[];
  durations: number[];
  nativeAudio?: boolean;
  creditsPerSecond?: number;
  recommended?: boolean;
  available?: boolean;
  unavailableReason?: string;
}

export interface StudioOptions {
  models: StudioModel[];
  suppliers: { code: string; label: string; recommended?: string; count?: number }[];
  defaults?: Record<string, unknown>;
  limits?: { maxCount?: number; maxShotPromptLen?: number; maxPromptLen?: number; maxInflight?: number };
  charge?: unknown;
  priceSource?: string;
  durationsHint?: string;
  rules?: unknown;
  rulesSource?: string;
}

export type StudioTaskStatus = 'submitted' | 'processing' | 'succeed' | 'failed';

export interface StudioTask {
  taskId: string;
  kind?: 'video' | 'image' | string;
  taskStatus?: StudioTaskStatus | string;
  title?: string;
  prompt?: string;
  shots?: { prompt?: string }[];
  shotIndex?: number;
  shotPart?: number;
  videoUrl?: string;
  localVideoUrl?: string;
  downloadUrl?: string;
  localDownloadUrl?: string;
  bookTitle?: string;
  chapterNo?: number;
  chapterTitle?: string;
  subjects?: string[];
  shotMode?: string;
  shotCount?: number;
  seconds?: number;
  duration?: number;
  ratio?: string;
  modelLabel?: string;
  qualityLabel?: string;
  supplierCode?: string;
  credits?: number;
  refunded?: boolean;
  archiveState?: string;
  externalFrom?: string;
  externalJobId?: string;
  error?: string;
  createdAt?: number | string;
  subjectName?: string;
  n?: number;
  aspectRatio?: string;
  images?: { url?: string; downloadUrl?: string }[];
}

export interface RenderJobRequest {
  projectId: string;
  title: string;
  bookTitle: string;
  chapterTitle: string;
  chapterNo: number;
  mode: 'now' | 'offpeak';
  upstreamModel: string;
  qualityTier: string;
  shots: unknown[];
}

export interface RenderJobShot {
  index: number;
  status: 'pending' | 'submitted' | 'succeed' | 'failed' | 'cancelled' | string;
  videoUrl?: string;
  downloadUrl?: string;
  seconds?: number;
  duration?: number;
  error?: string;
  chargedCredits?: number;
  doneAt?: number;
}

export interface RenderJob {
  jobId: string;
  status: 'queued' | 'running' | 'done' | 'cancelled' | string;
  title?: string;
  bookTitle?: string;
  chapterTitle?: string;
  chapterNo?: number;
  projectId?: string;
  bookId?: string;
  createdAt?: number;
  finishedAt?: number;
  total?: number;
  succeed?: number;
  failed?: number;
  cancelled?: number;
  pending?: number;
  netCredits?: number;
  mode?: string;
  note?: string;
  shots?: RenderJobShot[];
}

export interface RenderJobList {
  list: RenderJob[];
  queue: unknown;
}

export interface OffPeakQuote {
  offPeakCheaper: boolean;
  windowLabel: string;
  savePercent: number;
  totalCredits: number;
  offPeakTotalCredits: number;
  saveCredits: number;
}

/** The pricing engine's state as the administrators' page shows it. */
export type PricingMonitor = Record<string, unknown>;

// ---- paths and queries -------------------------------------------------------------------------

/** One path segment, encoded. */
const seg = (v: string | number) => encodeURIComponent(String(v));

/** A number as query text when it is a finite number above 0. */
function countParam(v: unknown): string | undefined {
  return typeof v === 'number' && Number.isFinite(v) && v > 0 ? String(v) : undefined;
}

function textParam(v: unknown): string | undefined {
  return typeof v === 'string' && v !== '' ? v : undefined;
}

/** True for a whole number ≥ 0. */
export function isShotIndex(v: unknown): v is number {
  return typeof v === 'number' && Number.isInteger(v) && v >= 0;
}

// ---- generation tasks ----------------------------------------------------------------------------

export const fetchStudioOptions = (options: RequestOptions = {}) =>
  apiGet<StudioOptions>('/api/v1/studio/options', options);

export const quoteStudioPrice = (req: StudioQuoteRequest) =>
  apiPost<StudioQuote>('/api/v1/studio/quote', req, { silent: true });

export const submitStudioTask = (req: StudioGenerateRequest) =>
  apiPost<StudioGenerateAnswer>('/api/v1/studio/generate', req);

export const getStudioTask = (taskId: string) =>
  apiGet<StudioTask>(`/api/v1/studio/tasks/${seg(taskId)}`, { silent: true });

export function listStudioTasks(query: { bookTitle?: string; chapterNo?: number; limit?: number } = {}) {
  return apiGet<{ items: StudioTask[] }>('/api/v1/studio/list', {
    params: {
      bookTitle: textParam(query.bookTitle),
      chapterNo: countParam(query.chapterNo),
      limit: countParam(query.limit),
    },
  });
}

/** `silent`: a failure is the caller's to show. */
export const listStudioWorks = (options: { silent?: boolean } = {}) =>
  apiGet<{ items: StudioTask[] }>('/api/v1/studio/list', {
    params: { include: 'image' },
    silent: options.silent,
  });

/** `silent`: a failure is the caller's to show. */
export const deleteStudioTask = (taskId: string, options: { silent?: boolean } = {}) =>
  apiDelete<null>(`/api/v1/studio/tasks/${seg(taskId)}`, { silent: options.silent });

// ---- render jobs ------------------------------------------------------------------------------

export const createRenderJob = (req: RenderJobRequest) =>
  apiPost<{ jobId: string; total: number; note: string }>('/api/v1/render/jobs', req);

export function listRenderJobs(query: { status?: string; limit?: number; silent?: boolean } = {}) {
  return apiGet<RenderJobList>('/api/v1/render/jobs', {
    silent: query.silent,
    params: { status: textParam(query.status), limit: countParam(query.limit) },
  });
}

export const getRenderJob = (jobId: string, options: { silent?: boolean } = {}) =>
  apiGet<RenderJob>(`/api/v1/render/jobs/${seg(jobId)}`, { silent: options.silent });

export const cancelRenderJob = (jobId: string, options: { silent?: boolean } = {}) =>
  apiPost<{ note: string }>(`/api/v1/render/jobs/${seg(jobId)}/cancel`, undefined, {
    silent: options.silent,
  });

export const retryRenderJob = (jobId: string, options: { silent?: boolean } = {}) =>
  apiPost<{ note: string }>(`/api/v1/render/jobs/${seg(jobId)}/retry`, undefined, { silent: options.silent });

export const BAD_SHOT_INDEX_TEXT = '镜头序号不对，没有发出重试';

/** Re-queues one shot; `body` is an empty object or `{ duration }`. An index that is not a whole
 *  number ≥ 0 sends nothing and rejects. */
export function retryRenderJobShot(
  jobId: string,
  index: number,
  body: { duration?: number } = {},
  options: { silent?: boolean } = {},
) {
  if (!isShotIndex(index)) return Promise.reject(new Error(BAD_SHOT_INDEX_TEXT));
  return apiPost<{ note: string }>(`/api/v1/render/jobs/${seg(jobId)}/shots/${seg(index)}/retry`, body, {
    silent: options.silent,
  });
}

export const deleteRenderJob = (jobId: string, options: { silent?: boolean } = {}) =>
  apiDelete<null>(`/api/v1/render/jobs/${seg(jobId)}`, { silent: options.silent });

// ---- prices ------------------------------------------------------------------------------------

export function getOffPeakQuote(
  query: { shotSeconds?: number; modelKey?: string; quality?: string; durations?: number[] } = {},
) {
  const durations =
    Array.isArray(query.durations) && query.durations.length ? query.durations.join(',') : undefined;
  return apiGet<OffPeakQuote>('/api/v1/pricing/offpeak', {
    silent: true,
    params: {
      shotSeconds: countParam(query.shotSeconds),
      modelKey: textParam(query.modelKey),
      quality: textParam(query.quality),
      durations,
    },
  });
}

/** The pricing engine's state; the administrator token goes in its header and nowhere else. */
export const getPricingMonitor = (token: string) =>
  apiGet<PricingMonitor>('/api/v1/admin/pricing/monitor', {
    silent: true,
    headers: { 'X-Admin-Token': token },
  });

// ---- waiting for a task --------------------------------------------------------------------------

export interface StudioClock {
  now(): number;
  sleep(ms: number): Promise<void>;
}

export const realClock: StudioClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

export interface WaitStudioTaskOptions {
  intervalMs?: number;
  timeoutMs?: number;
  onTick?: (task: StudioTask) => void;
  clock?: StudioClock;
  /** The read; `getStudioTask` unless given. */
  read?: (taskId: string) => Promise<StudioTask>;
  /** Stops the waiting: no read after it is aborted; the wait rejects with an "AbortError". */
  signal?: AbortSignal;
}

export const WAIT_INTERVAL_MS = 3_000;
export const WAIT_TIMEOUT_MS = 720_000;
export const WAIT_ERROR_PAUSE_MS = 1_500;

export function isRateLimitError(e: unknown): boolean {
  const { code, httpStatus } = (e ?? {}) as { code?: unknown; httpStatus?: unknown };
  if (code === 429 || code === 4290 || httpStatus === 429) return true;
  const msg = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return /429|too many requests|rate limit/i.test(msg);
}

/** A failure after which waiting longer cannot help: signed out, or the task is gone. */
export function isFinalReadError(e: unknown): boolean {
  if (!e || typeof e !== 'object') return false;
  const { kind, httpStatus } = e as { kind?: unknown; httpStatus?: unknown };
  return kind === 'auth' || kind === 'not_found' || httpStatus === 401 || httpStatus === 404;
}

function abortError(): Error {
  const e = new Error('已停止等待');
  e.name = 'AbortError';
  return e;
}

export function isAbortError(e: unknown): boolean {
  return !!e && typeof e === 'object' && (e as { name?: unknown }).name === 'AbortError';
}

const finished = (t: StudioTask) => t.taskStatus === 'succeed' || t.taskStatus === 'failed';

/**
 * Reads the task until it succeeded or failed, or until the time is up (then the last state read is
 * the answer). A failed first read, and a read that shows the session ended or the task gone,
 * reject with that error; other failed reads are waited out.
 */
export async function waitStudioTask(
  taskId: string,
  options: WaitStudioTaskOptions = {},
): Promise<StudioTask> {
  const clock = options.clock ?? realClock;
  const read = options.read ?? getStudioTask;
  const interval = options.intervalMs ?? WAIT_INTERVAL_MS;
  const deadline = clock.now() + (options.timeoutMs ?? WAIT_TIMEOUT_MS);
  const signal = options.signal;
  const stopIfAborted = () => {
    if (signal?.aborted) throw abortError();
  };
  stopIfAborted();
  let last = await read(taskId);
  stopIfAborted();
  options.onTick?.(last);
  while (clock.now() < deadline) {
    if (finished(last)) return last;
    await clock.sleep(interval);
    stopIfAborted();
    try {
      last = await read(taskId);
    } catch (e) {
      stopIfAborted();
      if (isFinalReadError(e)) throw e;
      if (!isRateLimitError(e)) await clock.sleep(WAIT_ERROR_PAUSE_MS);
      continue;
    }
    stopIfAborted();
    options.onTick?.(last);
  }
  return last;
}

// ---- display -----------------------------------------------------------------------------------

const collapse = (v: unknown) => (typeof v === 'string' ? v.replace(/\s+/g, ' ').trim() : '');

export function taskDisplayTitle(task: Pick<StudioTask, 'title' | 'prompt' | 'shots'>): string {
  return collapse(task?.title) || collapse(task?.prompt) || collapse(task?.shots?.[0]?.prompt);
}

export function shotPartLabel(task: Pick<StudioTask, 'shotIndex' | 'shotPart'>): string {
  const n = Math.floor(Number(task?.shotIndex));
  if (!Number.isFinite(n) || n <= 0) return '';
  const m = Math.floor(Number(task?.shotPart));
  return Number.isFinite(m) && m > 1 ? `第 ${n} 镜 · 第 ${m} 段` : `第 ${n} 镜`;
}

export function middleEllipsis(text: string, head = 16, tail = 12): string {
  const s = collapse(text);
  const chars = Array.from(s);
  if (chars.length <= head + tail + 1) return s;
  return chars.slice(0, head).join('') + '…' + chars.slice(chars.length - tail).join('');
}

export function pickTaskVideoUrl(
  task: Pick<StudioTask, 'videoUrl' | 'localVideoUrl'>,
  preferLocal = false,
): string {
  const remote = task?.videoUrl || '';
  const local = task?.localVideoUrl || '';
  return (preferLocal ? local || remote : remote || local) || '';
}
