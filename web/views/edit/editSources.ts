// The editor's sources: the list of finished works and render jobs, opening one, taking in the
// hand-off from another page, refreshing the media addresses, adding sources to the timeline and
// going back to the restore point.
import { computed } from 'vue';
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
  PROBE_TIMEOUT_MS,
  sourcesForAssets,
  sourcesOnTimeline,
  studioSources,
  takeInHandoff,
  TEXTS,
  type EditPageSource,
} from './editPage';
import type { EditCore } from './editCore';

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

export function useEditSources(core: EditCore) {
  const { state, life, toast, fail, edl } = core;
  const { sources, loading, current } = state;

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
    const mine = ++life.loadSeq;
    // An opening the user starts while the list is read wins over the newest source.
    const opensBefore = life.openSeq;
    loading.value = true;
    let list: EditPageSource[] | null = null;
    try {
      list = await readSources();
    } catch (e) {
      // The list is read silently: its failure is told here, once.
      if (mine === life.loadSeq) fail(TEXTS.loadFailed, e, { silent: true });
    } finally {
      if (mine === life.loadSeq) loading.value = false;
    }
    if (!life.alive || mine !== life.loadSeq) return;
    if (list) sources.value = list;
    // The hand-off was read once and is gone from storage: it is taken in even when the list
    // could not be read, as it carries its clips' addresses itself.
    if (handoff) await takeIn(handoff);
    else if (list && life.openSeq === opensBefore && !edl.value && !current.value && list[0])
      await openSource(list[0], false);
  }

  async function openSource(s: EditPageSource, ask = true) {
    if (ask && !(await core.mayLeave('openSource'))) return;
    const mine = ++life.openSeq;
    core.clearForOpen();
    current.value = s;
    const seconds = await lengthOf(s);
    if (!life.alive || mine !== life.openSeq) return;
    try {
      const doc = edlFromSource({ ...s, seconds }, 'v1', resolveMediaPath);
      core.showFresh(doc);
      life.restorePoint = doc;
    } catch (e) {
      fail('', e, { level: 'warning' });
    }
  }

  async function takeIn(handoff: EditHandoff) {
    const mine = ++life.openSeq;
    const handed = handoffToEditSources(handoff);
    const lengths = await Promise.all(handed.map((h) => lengthOf(h)));
    if (!life.alive || mine !== life.openSeq) return;
    const r = takeInHandoff(handoff, lengths, resolveMediaPath);
    if (!r.edl) {
      toast('warning', TEXTS.handoffNone);
      if (sources.value[0]) await openSource(sources.value[0], false);
      return;
    }
    if (r.mergeError !== null) toast('warning', TEXTS.handoffMergeFailed + r.mergeError);
    core.clearForOpen();
    core.showFresh(r.edl);
    life.restorePoint = r.edl;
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
    state.mergeLabel.value = r.label;
    state.projectName.value = r.projectName;
    core.fitToWidth();
    toast('success', r.toast);
  }

  async function restore() {
    if (!(await core.mayLeave('restore'))) return;
    if (life.restorePoint) {
      core.showFresh(life.restorePoint);
    } else if (current.value) await openSource(current.value, false);
  }

  async function refresh() {
    const mine = ++life.loadSeq;
    loading.value = true;
    try {
      const list = await readSources();
      if (!life.alive || mine !== life.loadSeq) return;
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
      if (mine === life.loadSeq) fail(TEXTS.loadFailed, e, { silent: true });
    } finally {
      if (mine === life.loadSeq) loading.value = false;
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
    const mine = life.openSeq;
    const lengths = await Promise.all(chosen.map((s) => lengthOf(s)));
    if (!life.alive || mine !== life.openSeq || !edl.value) return false;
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

  return { loadSources, openSource, restore, refresh, onTimeline, addSources, sourcesReading };
}
