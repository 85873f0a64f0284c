// The credit balance follows the charges of render jobs wherever the user is. The service charges
// a job's shots as it hands them over, long after the submission that refreshed the balance; every
// read of a render job (the render-jobs page's list and shots, the shot studio's follow loops) is
// noted here, and a job seen live for the first time, or whose state or charges changed since it
// was last seen, refreshes the balance once for the reads of one moment. While a job is known to
// be live and no page has read it for a while, the job list is read here.
import { listRenderJobs, type RenderJob } from '@/api/studio';
import { useCreditsStore } from './credits';

/** How long a live job may go unread before the list is read here. */
export const CHARGE_WATCH_MS = 10_000;
export const CHARGE_WATCH_LIMIT = 50;

type JobSeen = Pick<RenderJob, 'jobId' | 'status'> & Partial<Pick<RenderJob, 'netCredits'>>;

export interface ChargeFollowDeps {
  refreshBalance(): Promise<unknown>;
  listJobs(): Promise<{ list?: JobSeen[] } | null | undefined>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  now(): number;
}

const isLive = (status: unknown) => status === 'queued' || status === 'running';

export function createChargeFollower(deps: ChargeFollowDeps) {
  /** Per job, its state and charges as last seen. */
  const seen = new Map<string, { live: boolean; mark: string }>();
  let refreshQueued = false;
  let timer: unknown = null;
  let lastRead = -Infinity;

  function refreshSoon(): void {
    if (refreshQueued) return;
    refreshQueued = true;
    void Promise.resolve()
      .then(() => {
        refreshQueued = false;
        return deps.refreshBalance();
      })
      .catch(() => undefined);
  }

  const anyLive = () => [...seen.values()].some((s) => s.live);

  function watch(): void {
    if (timer !== null || !anyLive()) return;
    timer = deps.setTimer(() => void tick(), CHARGE_WATCH_MS);
  }

  async function tick(): Promise<void> {
    timer = null;
    if (!anyLive()) return;
    // A page reads the jobs itself.
    if (deps.now() - lastRead < CHARGE_WATCH_MS) return watch();
    let answer: Awaited<ReturnType<ChargeFollowDeps['listJobs']>>;
    try {
      answer = await deps.listJobs();
    } catch {
      // Signed out, or the service away: watched again from the next read of a page.
      seen.clear();
      return;
    }
    note(Array.isArray(answer?.list) ? answer.list : [], { whole: true });
  }

  /**
   * Notes jobs as read. `whole`: the list of the member's jobs, so a live job missing from it is
   * over (deleted) and watched no more.
   */
  function note(jobs: readonly JobSeen[], options: { whole?: boolean } = {}): void {
    lastRead = deps.now();
    let changed = false;
    const named = new Set<string>();
    for (const j of jobs) {
      if (!j || typeof j.jobId !== 'string' || !j.jobId) continue;
      named.add(j.jobId);
      const now = { live: isLive(j.status), mark: `${String(j.status)}|${Number(j.netCredits) || 0}` };
      const before = seen.get(j.jobId);
      seen.set(j.jobId, now);
      if (before ? before.mark !== now.mark : now.live) changed = true;
    }
    if (options.whole) for (const id of [...seen.keys()]) if (!named.has(id)) seen.delete(id);
    if (changed) refreshSoon();
    watch();
  }

  function stop(): void {
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
    seen.clear();
  }

  return { note, stop, watching: () => timer !== null };
}

let follower: ReturnType<typeof createChargeFollower> | null = null;

function appFollower() {
  follower ??= createChargeFollower({
    refreshBalance: () => useCreditsStore().fetchBalance(),
    listJobs: () => listRenderJobs({ limit: CHARGE_WATCH_LIMIT, silent: true }),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
  });
  return follower;
}

/** Notes render jobs as a page read them (a whole list, or one job's answer). */
export function noteRenderJobs(
  jobs: readonly JobSeen[] | null | undefined,
  options: { whole?: boolean } = {},
) {
  if (Array.isArray(jobs)) appFollower().note(jobs, options);
}

/** Notes one render job's answer and hands it on. */
export function noteRenderJob<T extends JobSeen>(job: T): T {
  if (job) appFollower().note([job]);
  return job;
}
