// The editor's sources: the list of finished works and render jobs, opening one, taking in the
// hand-off from another page, refreshing the media addresses, adding sources to the timeline and
// going back to the restore point. It alone writes the list, its loading flag, the source open and
// the hand-off's label.
import { computed, ref } from 'vue';
import { feedback } from '@/composables/useFeedback';
import { resolveMediaUrl } from '../../api';
import { appendSource, edlFromSource, refreshAssetPaths } from '../../domain/edlOps';
import type { EditHandoff } from '@/stores/handoffs/editHandoff';
import { handoffToEditSources } from '@/stores/handoffs/editHandoff';
import { probeLength } from '@/archive/mediaCache';
import { resolveMediaPath } from '@/archive/renderQueue';
import { getRenderJob, listRenderJobs, listStudioWorks } from '@/api/studio';
import {
  addedToast,
  assetIsSource,
  buildSourceList,
  duplicateQuestion,
  jobSources,
  sourcesForAssets,
  sourcesOnTimeline,
  studioSources,
  takeInHandoff,
  type EditPageSource,
} from './sourceList';
import { PROBE_TIMEOUT_MS, TEXTS } from './editPage';
import { type LeaveAction } from './projectFile';
import { readOnlyRef } from '@/composables/useSection';
import type { EditCore } from './editCore';
import type { EditTimeline } from './editTimeline';

type Sized = { seconds: number; videoUrl?: string | null; localVideoUrl?: string | null };

/** A source's length: the one it was listed with, or probed from its video. */
export const lengthOf = async (s: Sized) =>
  s.seconds > 0
    ? s.seconds
    : probeLength(resolveMediaPath(s.localVideoUrl || s.videoUrl || ''), PROBE_TIMEOUT_MS);

async function readSourcesNow(): Promise<EditPageSource[]> {
  const works = await listStudioWorks({ silent: true });
  const studio = studioSources(works?.items ?? []);
  let jobs: EditPageSource[] | null = [];
  try {
    const list = await listRenderJobs({ status: 'done', limit: 3, silent: true });
    const details = await Promise.all(
      (list?.list ?? []).slice(0, 3).map((j) => getRenderJob(j.jobId, { silent: true })),
    );
    jobs = details.flatMap((d) => jobSources(d, resolveMediaUrl));
  } catch {
    jobs = null;
  }
  return buildSourceList(studio, jobs);
}

export interface SourcesNeeds {
  /** The page's question before what is on the timeline is given up (the projects' rule). */
  mayLeave(action: LeaveAction): Promise<boolean>;
  /** A hand-off names the project it would be saved as. */
  nameProject(name: string): void;
}

export function useEditSources(core: EditCore, timeline: EditTimeline, needs: SourcesNeeds) {
  const { life, toast, fail, edl, openings } = core;
  const sources = ref<EditPageSource[]>([]);
  const loading = ref(false);
  const current = ref<EditPageSource | null>(null);
  /** The hand-off on the timeline: its label and how many clips it brought. */
  const mergeLabel = ref<{ label: string; n: number } | null>(null);
  // Counts the reads of the list: an answer for an older one is dropped.
  let loadSeq = 0;

  // The source list being read, if one is: a project opened meanwhile matches its assets against
  // that list, not against the one from before it (an empty one right after a reload).
  let sourcesInFlight: Promise<EditPageSource[]> | null = null;

  function readSources(): Promise<EditPageSource[]> {
    const reading = readSourcesNow();
    sourcesInFlight = reading;
    const settle = () => {
      if (sourcesInFlight === reading) sourcesInFlight = null;
    };
    reading.then(settle, settle);
    return reading;
  }

  /** The list being read, if one is (null when its read fails): a project opened now waits for it. */
  const sourcesReading = (): Promise<EditPageSource[] | null> | null =>
    sourcesInFlight ? sourcesInFlight.catch(() => null) : null;

  async function loadSources(handoff: EditHandoff | null) {
    const mine = ++loadSeq;
    // An opening the user starts while the list is read wins over the newest source.
    const noOpening = openings.since();
    loading.value = true;
    let list: EditPageSource[] | null = null;
    try {
      list = await readSources();
    } catch (e) {
      // The list is read silently: its failure is told here, once.
      if (mine === loadSeq) fail(TEXTS.loadFailed, e, { silent: true });
    } finally {
      if (mine === loadSeq) loading.value = false;
    }
    if (!life.alive || mine !== loadSeq) return;
    if (list) sources.value = list;
    // The hand-off was read once and is gone from storage: it is taken in even when the list
    // could not be read, as it carries its clips' addresses itself.
    if (handoff) await takeIn(handoff);
    else if (list && noOpening() && !edl.value && !current.value && list[0]) await openSource(list[0], false);
  }

  async function openSource(s: EditPageSource, ask = true) {
    if (ask && !(await needs.mayLeave('openSource'))) return;
    const stillMine = openings.begin();
    core.clearForOpen();
    current.value = s;
    const seconds = await lengthOf(s);
    if (!stillMine()) return;
    try {
      const doc = edlFromSource({ ...s, seconds }, 'v1', resolveMediaPath);
      core.showFresh(doc);
      core.restore.keep(doc);
    } catch (e) {
      fail('', e, { level: 'warning' });
    }
  }

  async function takeIn(handoff: EditHandoff) {
    const stillMine = openings.begin();
    const handed = handoffToEditSources(handoff);
    const lengths = await Promise.all(handed.map((h) => lengthOf(h)));
    if (!stillMine()) return;
    const r = takeInHandoff(handoff, lengths, resolveMediaPath);
    if (!r.edl) {
      toast('warning', TEXTS.handoffNone);
      if (sources.value[0]) await openSource(sources.value[0], false);
      return;
    }
    if (r.mergeError !== null) toast('warning', TEXTS.handoffMergeFailed + r.mergeError);
    core.clearForOpen();
    core.showFresh(r.edl);
    core.restore.keep(r.edl);
    const firstId = r.used[0]!;
    const firstClip = handoff.clips[0]!;
    current.value = sources.value.find((s) => assetIsSource(firstId, s)) ?? {
      kind: 'video',
      taskId: firstClip.taskId,
      status: 'succeed',
      title: firstClip.title,
      videoUrl: firstClip.videoUrl,
      seconds: lengths[0] || firstClip.seconds,
      createdAt: 0,
    };
    mergeLabel.value = r.label;
    needs.nameProject(r.projectName);
    timeline.fitToWidth();
    toast('success', r.toast);
  }

  async function restore() {
    if (!(await needs.mayLeave('restore'))) return;
    const point = core.restore.point();
    if (point) {
      core.showFresh(point);
    } else if (current.value) await openSource(current.value, false);
  }

  async function refresh() {
    const mine = ++loadSeq;
    loading.value = true;
    try {
      const list = await readSources();
      if (!life.alive || mine !== loadSeq) return;
      sources.value = list;
      if (current.value)
        current.value = list.find((s) => s.taskId === current.value!.taskId) ?? current.value;
      const doc = edl.value;
      if (!doc) return;
      const r = refreshAssetPaths(doc, sourcesForAssets(doc, list), resolveMediaPath);
      if (core.list.refresh(() => r.edl)) {
        toast('success', TEXTS.pathsRefreshed);
      } else if (r.stale.length)
        toast('warning', `有 ${r.stale.length} 条素材在库里找不到了，可能已经被清理`);
      else toast('success', TEXTS.pathsFresh);
    } catch (e) {
      // The list is read silently: its failure is told here, once.
      if (mine === loadSeq) fail(TEXTS.loadFailed, e, { silent: true });
    } finally {
      if (mine === loadSeq) loading.value = false;
    }
  }

  const onTimeline = computed(
    () => new Set(sourcesOnTimeline(edl.value, sources.value).map((s) => s.taskId)),
  );

  /** Asks before putting a source on the timeline a second time; true to go on. */
  async function mayAddAgain(chosen: EditPageSource[]): Promise<boolean> {
    const question = duplicateQuestion(chosen.filter((s) => onTimeline.value.has(s.taskId)));
    if (!question) return true;
    return feedback.confirm(question, TEXTS.duplicateTitle, {
      confirmButtonText: TEXTS.duplicateGo,
      cancelButtonText: '取消',
      type: 'warning',
    });
  }

  async function addSources(chosen: EditPageSource[]): Promise<boolean> {
    if (!chosen.length || !edl.value) return false;
    if (!(await mayAddAgain(chosen))) return false;
    const sameOpening = openings.since();
    const lengths = await Promise.all(chosen.map((s) => lengthOf(s)));
    if (!sameOpening() || !edl.value) return false;
    let added = 0;
    const before = core.length.value;
    let error: unknown = null;
    const ok = core.apply((doc) => {
      let next = doc;
      try {
        chosen.forEach((s, i) => {
          next = appendSource(next, core.trackId(), { ...s, seconds: lengths[i] ?? 0 }, resolveMediaPath);
          added++;
        });
      } catch (e) {
        error = e;
        throw e;
      }
      return next;
    });
    if (error !== null) {
      fail(TEXTS.addFailed, error);
      return false;
    }
    if (ok) toast('success', addedToast(added, core.length.value - before));
    return ok;
  }

  core.follow({
    cleared() {
      mergeLabel.value = null;
    },
  });

  return {
    items: readOnlyRef(sources),
    loading: readOnlyRef(loading),
    current: readOnlyRef(current),
    mergeLabel: readOnlyRef(mergeLabel),
    onTimeline,
    loadSources,
    openSource,
    restore,
    refresh,
    addSources,
    sourcesReading,
  };
}

export type EditSources = ReturnType<typeof useEditSources>;
