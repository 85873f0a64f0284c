// The render-jobs page's core: what the page is given (the service calls, the archive queue, its
// toasts, confirmations and routes), the page's three sections (the list, the detail and the
// selection, each owning its state) wired together, the polled list and the shots read, and the
// automatic saving of finished shots into the archive folder.
import { ApiError, showApiError } from '../../../api';
import type { Notices } from '@/composables/useFeedback';
import { usePoll } from '@/composables/usePoll';
import { usePresence } from '@/composables/usePresence';
import {
  cancelRenderJob,
  deleteRenderJob,
  getRenderJob,
  listRenderJobs,
  type RenderJob,
  type RenderJobShot,
  retryRenderJob,
  retryRenderJobShot,
} from '@/api/studio';
import {
  archivedCountForJob,
  archivedDir,
  type ArchiveDoneEvent,
  archivedShots,
  archiveNote,
  archiveProgress,
  archiveQueueStats,
  archiveStatus,
  enqueueArchive,
  enqueueArchiveMany,
  forgetArchived,
  onArchiveDone,
  prepareArchive,
  revealDir,
  verifyArchivedShots,
} from '@/archive/renderQueue';
import { type EditHandoff, type EditHandoffClip, writeEditHandoff } from '@/stores/handoffs/editHandoff';
import type { ShotStudioQuery } from '@/stores/handoffs/jobSource';
import { notifyJobsChanged } from '@/stores/handoffs/renderSync';
import { noteRenderJob, noteRenderJobs } from '@/stores/renderCharges';
import { createJobDetail } from './renderJobDetail';
import { createJobList } from './renderJobList';
import { createJobSelection } from './renderJobSelection';
import {
  type ArchiveView,
  autoDownloadJobs,
  needsDetail,
  refreshDelay,
  unsavedItems,
} from './renderJobShots';
import {
  CANCEL_TEXT,
  DETAIL_BATCH,
  HANDOFF_REFUSED_TEXT,
  isLiveJob,
  JOB_LIST_LIMIT,
  loadFailureText,
} from './renderJobsModel';

export interface ConfirmRequest {
  title: string;
  text: string;
  ok: string;
  cancel: string;
}

export interface RenderJobsDeps {
  listRenderJobs: typeof listRenderJobs;
  getRenderJob: typeof getRenderJob;
  cancelRenderJob: typeof cancelRenderJob;
  retryRenderJob: typeof retryRenderJob;
  retryRenderJobShot: typeof retryRenderJobShot;
  deleteRenderJob: typeof deleteRenderJob;
  notifyJobsChanged: typeof notifyJobsChanged;
  writeEditHandoff: (h: EditHandoff) => boolean;
  prepareArchive: () => Promise<boolean>;
  verifyArchivedShots: () => Promise<number>;
  enqueueArchive: typeof enqueueArchive;
  enqueueArchiveMany: typeof enqueueArchiveMany;
  isArchived: (key: string) => boolean;
  archivedKeys: () => string[];
  archivedCountForJob: (jobId: string) => number;
  archivedDir: (key: string) => string;
  forgetArchived: (keys: readonly string[]) => void;
  onArchiveDone: (cb: ((e: ArchiveDoneEvent) => void) | null) => void;
  archiveFailedCount: () => number;
  revealDir: (path: string) => Promise<void>;
  feedback: Notices;
  confirm: (req: ConfirmRequest) => Promise<boolean>;
  toEditor: () => void;
  toShotStudio: (query: ShotStudioQuery) => void;
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

/** The services of the application; the page adds its toasts, confirmations and routes. */
export function serviceDeps(): Omit<RenderJobsDeps, 'feedback' | 'confirm' | 'toEditor' | 'toShotStudio'> {
  return {
    // Every call is sent silently: the page says what failed, once, on its own line or in a toast
    // naming the action, and gives the client's standard prompt itself (see `promptFor`). The jobs
    // read are noted for the balance, which follows their charges.
    listRenderJobs: async (query) => {
      const answer = await listRenderJobs({ ...query, silent: true });
      noteRenderJobs(answer?.list, { whole: !query?.status });
      return answer;
    },
    getRenderJob: (jobId) => getRenderJob(jobId, { silent: true }).then(noteRenderJob),
    cancelRenderJob: (jobId) => cancelRenderJob(jobId, { silent: true }),
    retryRenderJob: (jobId) => retryRenderJob(jobId, { silent: true }),
    retryRenderJobShot: (jobId, index, body) => retryRenderJobShot(jobId, index, body, { silent: true }),
    deleteRenderJob: (jobId) => deleteRenderJob(jobId, { silent: true }),
    notifyJobsChanged,
    writeEditHandoff,
    prepareArchive,
    verifyArchivedShots,
    enqueueArchive,
    enqueueArchiveMany,
    isArchived: (key) => archivedShots.value[key] !== undefined,
    archivedKeys: () => Object.keys(archivedShots.value),
    archivedCountForJob,
    archivedDir,
    forgetArchived,
    onArchiveDone,
    archiveFailedCount: () => archiveQueueStats.failed,
    revealDir,
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

export const archiveView: ArchiveView = {
  status: archiveStatus,
  progress: archiveProgress,
  note: archiveNote,
};

/** The page's shared core: its sections and life, the list and the shots read from the service,
 *  the refresh timer, the automatic downloads, and the helpers every action uses. */
export function createRenderJobsCore(deps: RenderJobsDeps) {
  const list = createJobList();
  const detail = createJobDetail();
  const selection = createJobSelection();
  const { jobById, busyWith, clearMark } = list;
  // The page's life: over at dispose() or at the component's unmount, whichever comes first.
  const presence = usePresence();
  const alive = presence.alive;
  let started = false;
  // The detail reads in flight, by job.
  const fetching = new Map<string, Promise<RenderJobShot[] | null>>();
  const processing = new Set<string>();

  // One toast per refused action, naming the action (its calls are silent); an ended session or a
  // short balance still gets the client's standard prompt (sign in, top up), a dialog, not a toast.
  function fail(prefix: string, err: unknown): void {
    deps.feedback.fail(prefix, err, { silent: true });
    promptFor([err]);
  }

  // The page's questions open now, and the prompt held while one asks.
  let asking = 0;
  let held: ApiError | null = null;

  /** The client's standard prompt, once, for the first of these refusals that needs one (an
   *  action on many jobs counts what went, and still says why the rest did not). While the page
   *  asks a question, the prompt waits for the answer: a dialog over the question would take the
   *  click meant for it. */
  function promptFor(errors: readonly unknown[]): void {
    const err = errors.find(
      (e): e is ApiError => e instanceof ApiError && (e.kind === 'auth' || e.kind === 'credits'),
    );
    if (!err) return;
    if (asking > 0) held ??= err;
    else showApiError(err);
  }

  /** Asks the page's question; a prompt that came meanwhile shows once the question is answered,
   *  before what the answer starts (which, after an ended session, prompts no more). */
  async function ask(req: ConfirmRequest): Promise<boolean> {
    asking++;
    try {
      return await deps.confirm(req);
    } finally {
      asking--;
      const err = asking === 0 ? held : null;
      if (err) {
        held = null;
        showApiError(err);
      }
    }
  }

  /** Asks whether to cancel what is left of one batch or of a chapter's batches. */
  const askCancel = (title: string): Promise<boolean> =>
    ask({ title, text: CANCEL_TEXT, ok: '取消后续镜头', cancel: '不动它' });

  // ---- loading ----

  async function load(silent = false): Promise<boolean> {
    if (!silent) list.setLoading(true);
    try {
      const r = await deps.listRenderJobs({ limit: JOB_LIST_LIMIT });
      if (!alive()) return false;
      list.received(r?.list, r?.queue);
      return true;
    } catch (e) {
      if (!alive()) return false;
      list.loadFailed(loadFailureText(e));
      promptFor([e]);
      return false;
    } finally {
      if (!silent) list.setLoading(false);
    }
  }

  /**
   * Reads a job's shots into the cache. A job is never read twice at once: a caller that comes
   * while a read is in flight (a click on a batch whose first read has not answered yet) gets that
   * read's answer.
   */
  function fetchShots(jobId: string): Promise<RenderJobShot[] | null> {
    const inFlight = fetching.get(jobId);
    if (inFlight) return inFlight;
    const read = (async () => {
      let job: Awaited<ReturnType<typeof deps.getRenderJob>>;
      try {
        job = await deps.getRenderJob(jobId);
      } catch (e) {
        if (alive()) promptFor([e]);
        throw e;
      }
      if (!alive()) return null;
      const shots = Array.isArray(job?.shots) ? job.shots : [];
      detail.setShots(jobId, shots);
      // The detail answer carries the job's own counts, newer than the list's.
      if (jobById(jobId)) {
        const { shots: _s, ...summary } = job;
        list.mergeSummary(jobId, summary);
      }
      return shots;
    })();
    fetching.set(jobId, read);
    const forget = () => {
      if (fetching.get(jobId) === read) fetching.delete(jobId);
    };
    read.then(forget, forget);
    return read;
  }

  function jobsInNeed(): string[] {
    return list.state.jobs
      .filter((j) => needsDetail(j, detail.shotsOf(j.jobId)) && !fetching.has(j.jobId))
      .map((j) => j.jobId);
  }

  async function fetchDetails(ids: readonly string[], awaitEach: boolean): Promise<void> {
    for (let i = 0; i < ids.length && alive(); i += DETAIL_BATCH) {
      const batch = ids.slice(i, i + DETAIL_BATCH).map((id) => fetchShots(id).catch(() => null));
      if (!awaitEach) return void Promise.all(batch);
      await Promise.all(batch);
    }
  }

  // ---- automatic downloads ----

  async function processAuto(job: RenderJob): Promise<void> {
    processing.add(job.jobId);
    try {
      const cached = detail.shotsOf(job.jobId);
      const shots = cached && !needsDetail(job, cached) ? cached : await fetchShots(job.jobId);
      if (!alive() || !shots) return;
      const current = jobById(job.jobId) ?? job;
      const items = unsavedItems(current, shots, deps.isArchived);
      if (items.length) deps.enqueueArchiveMany(items, { auto: true });
      else list.markNothingLeft(job.jobId);
    } catch (e) {
      console.warn('[archive] 读逐镜失败，这一批下次再存', e instanceof Error ? e.message : e);
    } finally {
      processing.delete(job.jobId);
    }
  }

  function startAutoDownloads(): void {
    if (!alive() || !list.state.archiveReady) return;
    const picked = autoDownloadJobs(list.state.jobs, {
      now: deps.now(),
      archivedCount: deps.archivedCountForJob,
      nothingLeft: list.nothingLeftIds(),
    });
    for (const job of picked) if (!processing.has(job.jobId)) void processAuto(job);
  }

  // ---- refresh ----

  // The expanded job is read on top of the four in need (a job is never read twice at once).
  async function refreshTick(): Promise<void> {
    if (!alive()) return;
    await load(true);
    if (!alive()) return;
    const expanded = detail.state.expanded;
    if (expanded && jobById(expanded)) void fetchShots(expanded).catch(() => null);
    void fetchDetails(jobsInNeed().slice(0, DETAIL_BATCH), false);
    startAutoDownloads();
  }

  const refresh = usePoll(refreshTick, {
    delay: () => refreshDelay(list.state.jobs),
    timer: { set: deps.setTimer, clear: deps.clearTimer },
  });

  function schedule(): void {
    if (alive()) refresh.restart();
  }

  function onDone(e: ArchiveDoneEvent): void {
    if (!alive()) return;
    if (!e.ok) {
      if (deps.archiveFailedCount() <= 2)
        deps.feedback.toast('warning', `镜头${e.shotNo} 没存到本机：${e.note || '见逐镜列表'}`, {
          duration: 5000,
        });
      return;
    }
    detail.touch(e.key.slice(0, e.key.lastIndexOf(':')));
  }

  async function start(): Promise<void> {
    if (started) return;
    started = true;
    deps.onArchiveDone(onDone);
    const ok = await load(false);
    if (!alive()) return;
    list.setArchiveReady(await deps.prepareArchive().catch(() => false));
    if (!alive()) return;
    await deps.verifyArchivedShots().catch(() => 0);
    if (!alive()) return;
    if (ok) await fetchDetails(jobsInNeed(), true);
    if (!alive()) return;
    startAutoDownloads();
    schedule();
  }

  function dispose(): void {
    presence.leave();
    refresh.stop();
    deps.onArchiveDone(null);
  }

  /** The "刷新" button: at once, with the loading line. */
  async function refreshNow(): Promise<void> {
    if (await load(false)) void fetchDetails(jobsInNeed().slice(0, DETAIL_BATCH), false);
    if (!alive()) return;
    startAutoDownloads();
    schedule();
  }

  /** After a change: the list again, the job's (or the expanded job's) shots, and the signal when
   *  something changed. */
  async function afterChange(jobId?: string, changed = true): Promise<void> {
    await load(true);
    if (!alive()) return;
    const id = jobId ?? detail.state.expanded;
    if (id && jobById(id)) await fetchShots(id).catch(() => null);
    if (changed) deps.notifyJobsChanged({});
  }

  /** Deletes one job (cancelled first while live); answers whether it went. A refused cancel
   *  goes on to the delete; its reason is kept in `refusals` when given. */
  async function deleteOne(job: RenderJob, refusals?: unknown[]): Promise<boolean> {
    if (isLiveJob(job)) await deps.cancelRenderJob(job.jobId).catch((e) => void refusals?.push(e));
    await deps.deleteRenderJob(job.jobId);
    const prefix = job.jobId + ':';
    deps.forgetArchived(deps.archivedKeys().filter((k) => k.startsWith(prefix)));
    detail.forget(job.jobId);
    list.clearMark(job.jobId);
    selection.forgetJob(job.jobId);
    return true;
  }

  /** Hands clips to the editor and goes there; the selection is cleared. */
  function handOff(clips: EditHandoffClip[], label: string): void {
    if (!deps.writeEditHandoff({ clips, label, at: deps.now() })) {
      deps.feedback.toast('warning', HANDOFF_REFUSED_TEXT);
      return;
    }
    selection.clear();
    deps.toEditor();
  }

  return {
    deps,
    list,
    detail,
    selection,
    isAlive: alive,
    jobById,
    fail,
    promptFor,
    ask,
    askCancel,
    load,
    fetchShots,
    start,
    dispose,
    refreshNow,
    afterChange,
    busyWith,
    clearMark,
    deleteOne,
    handOff,
    scheduled: () => refresh.running.value,
  };
}

export type RenderJobsCore = ReturnType<typeof createRenderJobsCore>;
