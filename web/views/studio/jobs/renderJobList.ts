// The render-jobs page's list: the jobs as last read and the service's queue, whether and how the
// read went, the filter, the open chapter groups, the archive folder's readiness, the jobs marked
// as having nothing left to save, and the actions under way. It alone writes these; the page's
// components read them through `state`, which cannot be written.
import { reactive, readonly, toRaw } from 'vue';
import type { RenderJob } from '@/api/studio';
import { keepUnchangedJobs, type JobFilter } from './renderJobsModel';

export function createJobList() {
  const state = reactive({
    jobs: [] as RenderJob[],
    queue: null as unknown,
    loaded: false,
    loading: false,
    loadError: '',
    filter: 'all' as JobFilter,
    openGroups: {} as Record<string, boolean>,
    archiveReady: false,
    nothingLeft: {} as Record<string, boolean>,
    busy: {} as Record<string, boolean>,
  });

  const jobById = (id: string) => state.jobs.find((j) => j.jobId === id);

  function setLoading(on: boolean) {
    state.loading = on;
  }

  /** A list read: the jobs that did not change keep their records (and so their rows). */
  function received(list: unknown, queue: unknown) {
    state.jobs = Array.isArray(list) ? keepUnchangedJobs(toRaw(state.jobs), list as RenderJob[]) : [];
    state.queue = queue ?? null;
    state.loadError = '';
    state.loaded = true;
  }

  function loadFailed(text: string) {
    state.loadError = text;
  }

  /** A job's own counts from its detail answer, newer than the list's. */
  function mergeSummary(jobId: string, summary: Partial<RenderJob>) {
    const i = state.jobs.findIndex((j) => j.jobId === jobId);
    if (i >= 0) state.jobs[i] = { ...state.jobs[i]!, ...summary };
  }

  function setFilter(filter: JobFilter) {
    state.filter = filter;
  }

  function toggleGroup(key: string) {
    state.openGroups[key] = !state.openGroups[key];
  }

  function openGroup(key: string) {
    state.openGroups[key] = true;
  }

  function setArchiveReady(ready: boolean) {
    state.archiveReady = ready;
  }

  /** Marks a job whose shots are all saved: automatic passes leave it alone until it changes. */
  function markNothingLeft(jobId: string) {
    state.nothingLeft[jobId] = true;
  }

  /** Clears the "nothing left to save" mark of a job whose shots change (or that is gone). */
  function clearMark(jobId: string) {
    delete state.nothingLeft[jobId];
  }

  const nothingLeftIds = () => new Set(Object.keys(state.nothingLeft).filter((k) => state.nothingLeft[k]));

  /** Runs an action once at a time per key (a job, a shot or a group), marked busy meanwhile. */
  async function busyWith<T>(key: string, fn: () => Promise<T>): Promise<T | undefined> {
    if (state.busy[key]) return undefined;
    state.busy[key] = true;
    try {
      return await fn();
    } finally {
      delete state.busy[key];
    }
  }

  return {
    state: readonly(state) as Readonly<typeof state>,
    jobById,
    setLoading,
    received,
    loadFailed,
    mergeSummary,
    setFilter,
    toggleGroup,
    openGroup,
    setArchiveReady,
    markNothingLeft,
    clearMark,
    nothingLeftIds,
    busyWith,
  };
}

export type JobList = ReturnType<typeof createJobList>;
