// The editor page's state and actions: sources, opening, the hand-off, operations with undo, drags,
// tools, projects, diagnosis and export. The page's components read and call one session; every
// answer that comes after the page was left, or after a newer opening, is dropped.
import { computed, reactive, ref, shallowRef } from 'vue';
import { ElMessage, ElMessageBox } from 'element-plus';
import { resolveMediaUrl } from '../../api';
import { ensureArchiveRoot } from '../../archive/archive';
import { isDesktop } from '../../desktop/bridge';
import type { ClipDiagnosis, ComposeProgress, RenderEdlResult } from '../../desktop/commands';
import { DesktopOnlyError, handleDesktopOnlyError } from '../../desktop/desktopOnly';
import {
  clipLength,
  EDL_EPS,
  editLength,
  mainTrack,
  timelineOrder,
  type Edl,
  type EdlClip,
  type EdlFilterName,
  type EdlTransitionType,
} from '../../domain/edl';
import {
  appendSource,
  deleteClips,
  dragTrimEdges,
  edlFromSource,
  keepSourceRange,
  moveOrReorderClip,
  placeTaken,
  refreshAssetPaths,
  setClipFilter,
  setClipSpeed,
  setClipText,
  setTransition,
  snapTrack,
  splitClip,
} from '../../domain/edlOps';
import { buildRenderEdlRequest } from '../../domain/renderPlan';
import { EditUndoStack } from '../../domain/undo';
import { loadMarkPref, platformMarkText, type MarkPref } from '../../stores/markPref';
import type { EditHandoff } from '@/stores/handoffs/editHandoff';
import { handoffToEditSources, takeEditHandoff } from '@/stores/handoffs/editHandoff';
import {
  knownMediaCacheDir,
  localMediaPath,
  mediaCacheDir,
  pinMedia,
  unpinMedia,
} from '@/archive/mediaCache';
import { probeLength } from '@/archive/mediaCache';
import { onComposeProgress, renderEdl, resolveMediaPath, revealDir } from '@/archive/renderQueue';
import { getRenderJob, listRenderJobs, listStudioWorks } from '@/api/studio';
import {
  addedToast,
  applyOperation,
  assetIsSource,
  batchHeadTrim,
  batchTransition,
  buildSourceList,
  DEFAULT_TRANSITION_SEC,
  defaultProjectName,
  deleteQuestion,
  duplicateQuestion,
  errorMessage,
  exportErrorText,
  exportSummary,
  exportTitle,
  hasUnsavedChanges,
  issueTexts,
  jobSources,
  parseProject,
  PROBE_TIMEOUT_MS,
  projectJson,
  projectNameOf,
  saveAsName,
  saveAsPrefill,
  saveName,
  snapshotOf,
  sourcesForAssets,
  sourcesOnTimeline,
  splitTarget,
  studioSources,
  takeInHandoff,
  TEXTS,
  transitionBound,
  trimmedToast,
  unsavedQuestion,
  type EditPageSource,
  type EditShape,
  type LeaveAction,
} from './editPage';
import {
  deleteEditProject,
  diagnoseClip,
  listEditProjects,
  loadEditProject,
  saveEditProject,
  type EditProjectEntry,
} from './editProjects';
import {
  clampPlayhead,
  clampZoom,
  fitZoom,
  pastThreshold,
  snapTargets,
  snapWithTargets,
  type SnapTargets,
  ZOOM_DEFAULT,
  zoomIn,
  zoomOut,
} from './timelineView';

type ToastType = 'success' | 'info' | 'warning' | 'error';

export interface DragState {
  kind: 'move' | 'left' | 'right' | 'scrub';
  clipId: string;
  x0: number;
  /** Client x of time 0 (scrubbing). */
  origin: number;
  origAt: number;
  active: boolean;
  /** The start a move would put the clip at. */
  previewAt: number;
  /** The drag in timeline seconds. */
  delta: number;
}

export function useEditSession() {
  const sources = ref<EditPageSource[]>([]);
  const loading = ref(false);
  const current = ref<EditPageSource | null>(null);
  const edl = shallowRef<Edl | null>(null);
  const issues = ref<string[]>([]);
  const mergeLabel = ref<{ label: string; n: number } | null>(null);
  const projectName = ref('');
  const projectOpen = ref(false);
  const snapshot = ref('');
  let restorePoint: Edl | null = null;
  const undo = new EditUndoStack();
  const undoDepth = ref(0);
  const redoDepth = ref(0);
  const zoom = ref(ZOOM_DEFAULT);
  const playhead = ref(0);
  const selectedId = ref<string | null>(null);
  const drag = ref<DragState | null>(null);
  const diagnosis = shallowRef<{ assetId: string; result: ClipDiagnosis } | null>(null);
  const diagnosing = ref(false);
  const exporting = ref(false);
  const progress = ref<{ percent: number; message: string } | null>(null);
  const exportResult = shallowRef<(RenderEdlResult & { summary: string }) | null>(null);
  const globalMark = ref<MarkPref>(loadMarkPref());
  const markChanged = ref(false);
  const batch = reactive({
    headTrim: 0.5,
    transType: 'fade' as EdlTransitionType,
    transDur: 0.4,
    status: '',
  });
  const projects = ref<EditProjectEntry[]>([]);
  const timelineWidth = ref(0);
  const busyProject = ref(false);
  /** The player's controls, registered by the player. */
  const player: { toggle: () => void; playing: () => boolean } = {
    toggle: () => undefined,
    playing: () => false,
  };

  let alive = true;
  let openSeq = 0;
  let loadSeq = 0;
  let stopProgress: (() => void) | null = null;
  /** The snap targets of the drag under way (they stay put while it lasts). */
  let dragTargets: SnapTargets | null = null;
  let dragLength = 0;

  const toast = (type: ToastType, message: string) => {
    if (alive) ElMessage({ type, message, grouping: false });
  };

  // ---- derived ----------------------------------------------------------------------------------

  const track = computed(() => (edl.value ? mainTrack(edl.value) : undefined));
  const clips = computed(() => (track.value ? timelineOrder(track.value.clips) : []));
  const length = computed(() => (edl.value ? editLength(edl.value) : 0));
  const selected = computed(() => clips.value.find((c) => c.id === selectedId.value) ?? null);
  const shape = computed<EditShape>(() => {
    if (projectOpen.value) return 'project';
    if (mergeLabel.value) return 'handoff';
    if (edl.value || current.value) return 'source';
    return 'empty';
  });
  const unsaved = computed(() =>
    hasUnsavedChanges({
      shape: shape.value,
      edl: edl.value,
      snapshot: snapshot.value,
      undoDepth: undoDepth.value,
      markChanged: markChanged.value,
    }),
  );
  const names = computed(() => ({
    mergeLabel: mergeLabel.value?.label ?? null,
    projectName: projectName.value,
    sourceTitle: current.value?.title ?? '',
  }));

  function syncUndo() {
    undoDepth.value = undo.depth();
    redoDepth.value = undo.future.length;
  }

  /** Puts a document on screen as a fresh start: undo, selection, playhead and results cleared. */
  function showFresh(doc: Edl | null) {
    edl.value = doc;
    issues.value = doc ? issueTexts(doc) : [];
    undo.reset();
    syncUndo();
    selectedId.value = null;
    playhead.value = 0;
    drag.value = null;
    exportResult.value = null;
    markChanged.value = false;
    batch.status = '';
  }

  // ---- the unsaved question ------------------------------------------------------------------------

  async function mayLeave(action: LeaveAction): Promise<boolean> {
    if (!unsaved.value) return true;
    try {
      await ElMessageBox.confirm(unsavedQuestion(action), TEXTS.unsavedTitle, {
        confirmButtonText: TEXTS.unsavedGo,
        cancelButtonText: TEXTS.unsavedStay,
        type: 'warning',
      });
      return true;
    } catch {
      return false;
    }
  }

  // ---- sources --------------------------------------------------------------------------------------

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

  async function loadSources(handoff: EditHandoff | null) {
    const mine = ++loadSeq;
    // An opening the user starts while the list is read wins over the newest source.
    const opensBefore = openSeq;
    loading.value = true;
    let list: EditPageSource[] | null = null;
    try {
      list = await readSources();
    } catch (e) {
      if (alive && mine === loadSeq) toast('error', TEXTS.loadFailed + errorMessage(e));
    } finally {
      if (mine === loadSeq) loading.value = false;
    }
    if (!alive || mine !== loadSeq) return;
    if (list) sources.value = list;
    // The hand-off was read once and is gone from storage: it is taken in even when the list
    // could not be read, as it carries its clips' addresses itself.
    if (handoff) await takeIn(handoff);
    else if (list && openSeq === opensBefore && !edl.value && !current.value && list[0])
      await openSource(list[0], false);
  }

  const lengthOf = async (s: { seconds: number; videoUrl?: string | null; localVideoUrl?: string | null }) =>
    s.seconds > 0
      ? s.seconds
      : probeLength(resolveMediaPath(s.localVideoUrl || s.videoUrl || ''), PROBE_TIMEOUT_MS);

  function clearForOpen() {
    diagnosis.value = null;
    mergeLabel.value = null;
    projectName.value = '';
    projectOpen.value = false;
    snapshot.value = '';
    restorePoint = null;
    showFresh(null);
  }

  async function openSource(s: EditPageSource, ask = true) {
    if (ask && !(await mayLeave('openSource'))) return;
    const mine = ++openSeq;
    clearForOpen();
    current.value = s;
    const seconds = await lengthOf(s);
    if (!alive || mine !== openSeq) return;
    try {
      const doc = edlFromSource({ ...s, seconds }, 'v1', resolveMediaPath);
      showFresh(doc);
      restorePoint = doc;
    } catch (e) {
      toast('warning', errorMessage(e));
    }
  }

  async function takeIn(handoff: EditHandoff) {
    const mine = ++openSeq;
    const handed = handoffToEditSources(handoff);
    const lengths = await Promise.all(handed.map((h) => lengthOf(h)));
    if (!alive || mine !== openSeq) return;
    const r = takeInHandoff(handoff, lengths, resolveMediaPath);
    if (!r.edl) {
      toast('warning', TEXTS.handoffNone);
      if (sources.value[0]) await openSource(sources.value[0], false);
      return;
    }
    if (r.mergeError !== null) toast('warning', TEXTS.handoffMergeFailed + r.mergeError);
    clearForOpen();
    showFresh(r.edl);
    restorePoint = r.edl;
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
    projectName.value = r.projectName;
    fitToWidth();
    toast('success', r.toast);
  }

  // ---- operations ---------------------------------------------------------------------------------------

  function apply(op: (doc: Edl) => Edl): boolean {
    const doc = edl.value;
    if (!doc) return false;
    const r = applyOperation(doc, undo, op);
    if (r.kind === 'refused') {
      toast(r.level, r.message);
      return false;
    }
    if (r.kind === 'unchanged') return false;
    edl.value = r.edl;
    issues.value = r.issues;
    exportResult.value = null;
    batch.status = '';
    syncUndo();
    if (selectedId.value && !mainTrack(r.edl)?.clips.some((c) => c.id === selectedId.value))
      selectedId.value = null;
    playhead.value = clampPlayhead(playhead.value, editLength(r.edl));
    return true;
  }

  function swap(next: Edl | undefined) {
    drag.value = null;
    if (!next) return;
    edl.value = next;
    issues.value = issueTexts(next);
    exportResult.value = null;
    syncUndo();
    playhead.value = clampPlayhead(playhead.value, editLength(next));
  }
  const doUndo = () => edl.value && swap(undo.undo(edl.value));
  const doRedo = () => edl.value && swap(undo.redo(edl.value));

  const trackId = () => track.value?.id ?? 'v1';

  // ---- the timeline ------------------------------------------------------------------------------------

  function fitToWidth() {
    zoom.value = fitZoom(timelineWidth.value, length.value);
  }
  const setZoom = (z: number) => (zoom.value = clampZoom(z));
  const zoomInOut = (dir: 1 | -1) => (zoom.value = dir > 0 ? zoomIn(zoom.value) : zoomOut(zoom.value));

  function select(clip: EdlClip) {
    selectedId.value = clip.id;
    if (diagnosis.value && diagnosis.value.assetId !== clip.assetId) diagnosis.value = null;
  }

  function pressClip(clip: EdlClip, kind: 'move' | 'left' | 'right', clientX: number) {
    select(clip);
    drag.value = {
      kind,
      clipId: clip.id,
      x0: clientX,
      origin: 0,
      origAt: clip.at,
      active: false,
      previewAt: clip.at,
      delta: 0,
    };
  }

  function pressRuler(clientX: number, origin: number) {
    drag.value = {
      kind: 'scrub',
      clipId: '',
      x0: clientX,
      origin,
      origAt: 0,
      active: true,
      previewAt: 0,
      delta: 0,
    };
    scrubTo((clientX - origin) / zoom.value);
  }

  function scrubTo(t: number) {
    playhead.value = Math.min(Math.max(0, t), length.value);
  }

  function pointerMove(clientX: number) {
    const d = drag.value;
    if (!d) return;
    if (d.kind === 'scrub') return scrubTo((clientX - d.origin) / zoom.value);
    const dx = clientX - d.x0;
    if (!d.active && !pastThreshold(dx)) return;
    if (!d.active) {
      const clip = clips.value.find((c) => c.id === d.clipId);
      if (!clip) return;
      dragLength = clipLength(clip);
      if (d.kind === 'move') dragTargets = snapTargets(clip, clips.value, playhead.value);
    }
    const delta = dx / zoom.value;
    const previewAt = dragTargets
      ? snapWithTargets(dragTargets, d.origAt + delta, dragLength, zoom.value)
      : d.origAt;
    drag.value = { ...d, active: true, delta, previewAt };
  }

  function pointerUp() {
    const d = drag.value;
    drag.value = null;
    dragTargets = null;
    if (!d || d.kind === 'scrub' || !d.active || !edl.value) return;
    const tid = trackId();
    if (d.kind === 'move') {
      if (Math.abs(d.previewAt - d.origAt) <= EDL_EPS) return;
      const taken = placeTaken(track.value!, d.clipId, d.previewAt);
      if (apply((doc) => moveOrReorderClip(doc, tid, d.clipId, d.previewAt)))
        toast('success', taken ? TEXTS.movedReordered : TEXTS.movedGap);
      return;
    }
    if (Math.abs(d.delta) <= EDL_EPS) return;
    apply((doc) => dragTrimEdges(doc, tid, d.clipId, d.kind as 'left' | 'right', d.delta));
  }

  // ---- tools -------------------------------------------------------------------------------------------

  function split() {
    if (!edl.value) return;
    const t = splitTarget(edl.value, playhead.value);
    if (!t.ok) return toast('warning', t.message);
    apply((doc) => splitClip(doc, trackId(), t.clip.id, t.offset));
  }

  function removeSelected() {
    const id = selectedId.value;
    if (!id) return;
    apply((doc) => deleteClips(doc, trackId(), [id], true));
  }

  const snap = () => apply((doc) => snapTrack(doc, trackId()));

  function headTrim() {
    if (!edl.value) return;
    const r = batchHeadTrim(edl.value, Number(batch.headTrim));
    if (r.edl !== edl.value) apply(() => r.edl);
    batch.status = r.status;
  }

  function cutTransitions() {
    if (!edl.value || clips.value.length < 2) return;
    const r = batchTransition(edl.value, batch.transType, Number(batch.transDur));
    if (r.edl !== edl.value) apply(() => r.edl);
    batch.status = r.status;
  }

  // ---- the clip panel -----------------------------------------------------------------------------------

  const onSelected = (fn: (doc: Edl, tid: string, id: string) => Edl) => {
    const id = selectedId.value;
    if (id) apply((doc) => fn(doc, trackId(), id));
  };
  const setSpeed = (speed: number) => onSelected((doc, tid, id) => setClipSpeed(doc, tid, id, speed));
  const setText = (text: string) => {
    if (selected.value && selected.value.text !== text)
      onSelected((doc, tid, id) => setClipText(doc, tid, id, text));
  };
  const setFilter = (f: EdlFilterName) => onSelected((doc, tid, id) => setClipFilter(doc, tid, id, f));
  function setTransitionType(type: EdlTransitionType) {
    const c = selected.value;
    if (!c) return;
    const dur = type === 'cut' ? 0 : Math.min(DEFAULT_TRANSITION_SEC, transitionBound(c));
    onSelected((doc, tid, id) => setTransition(doc, tid, id, type, dur));
  }
  function setTransitionDur(value: number) {
    const c = selected.value;
    if (!c || !Number.isFinite(value)) return;
    const dur = Math.min(transitionBound(c), Math.max(0.05, value));
    const type = c.transitionIn.type === 'cut' ? 'fade' : c.transitionIn.type;
    onSelected((doc, tid, id) => setTransition(doc, tid, id, type, dur));
  }

  // ---- the mark --------------------------------------------------------------------------------------------

  function setMarkMode(mode: 'inherit' | 'platform' | 'custom') {
    const doc = edl.value;
    if (!doc) return;
    let next: Edl;
    if (mode === 'inherit') {
      if (!doc.mark) return;
      const { mark: _m, ...rest } = doc;
      next = rest;
    } else if (mode === 'platform') {
      if (doc.mark?.mode === 'platform') return;
      next = { ...doc, mark: { mode: 'platform', text: '' } };
    } else {
      if (doc.mark?.mode === 'custom') return;
      next = { ...doc, mark: { mode: 'custom', text: platformMarkText } };
    }
    edl.value = next;
    markChanged.value = true;
    exportResult.value = null;
  }

  function setMarkText(text: string) {
    const doc = edl.value;
    if (!doc || doc.mark?.mode !== 'custom' || doc.mark.text === text) return;
    edl.value = { ...doc, mark: { mode: 'custom', text } };
    markChanged.value = true;
  }

  // ---- projects --------------------------------------------------------------------------------------------

  async function root(capability: 'editProject' | 'render'): Promise<string> {
    if (!isDesktop()) throw new DesktopOnlyError(capability);
    const cfg = await ensureArchiveRoot();
    if (!cfg.root) throw new Error(TEXTS.noRoot);
    return cfg.root;
  }

  function fail(prefix: string, e: unknown, map: (m: string) => string = (m) => m) {
    if (handleDesktopOnlyError(e)) return;
    toast('error', prefix + map(errorMessage(e)));
  }

  function savedAs(name: string, doc: Edl) {
    projectName.value = name;
    projectOpen.value = true;
    snapshot.value = snapshotOf(doc);
    restorePoint = doc;
    markChanged.value = false;
  }

  async function saveProject(given?: string) {
    const doc = edl.value;
    if (!doc || busyProject.value) return;
    busyProject.value = true;
    try {
      const r = await root('editProject');
      const name = saveName(given, names.value);
      await saveEditProject(r, name, projectJson(doc));
      if (!alive) return;
      savedAs(name, doc);
      toast('success', `已保存工程：${name}`);
    } catch (e) {
      fail(TEXTS.saveFailed, e);
    } finally {
      busyProject.value = false;
    }
  }

  async function saveProjectAs() {
    const doc = edl.value;
    if (!doc) return;
    let value: string;
    try {
      const answer = await ElMessageBox.prompt(TEXTS.saveAsPrompt, TEXTS.saveAsTitle, {
        inputValue: saveAsPrefill(names.value),
        inputValidator: (v: string) => (saveAsName(v) ? true : TEXTS.emptyName),
        confirmButtonText: '保存',
        cancelButtonText: '取消',
      });
      value = (answer as { value: string }).value;
    } catch {
      return;
    }
    const name = saveAsName(value);
    if (!name) return toast('warning', TEXTS.emptyName);
    try {
      const r = await root('editProject');
      await saveEditProject(r, name, projectJson(doc));
      if (!alive) return;
      savedAs(name, doc);
      toast('success', `已另存为：${name}`);
    } catch (e) {
      fail(TEXTS.saveAsFailed, e);
    }
  }

  async function listProjects(): Promise<boolean> {
    try {
      const r = await root('editProject');
      const list = await listEditProjects(r);
      if (!alive) return false;
      projects.value = list;
      return true;
    } catch (e) {
      fail(TEXTS.listFailed, e);
      return false;
    }
  }

  async function openProject(name: string): Promise<boolean> {
    if (!(await mayLeave('openProject'))) return false;
    const mine = ++openSeq;
    try {
      const r = await root('editProject');
      const text = await loadEditProject(r, name);
      if (!alive || mine !== openSeq) return false;
      if (text === null) {
        toast('warning', TEXTS.projectGone);
        return false;
      }
      const cacheDir = knownMediaCacheDir() || (await mediaCacheDir().catch(() => ''));
      const parsed = parseProject(text, { cacheDir, archiveRoot: r });
      if (!parsed.ok) {
        toast('error', parsed.message);
        return false;
      }
      const reading = sourcesInFlight ? await sourcesInFlight.catch(() => null) : null;
      if (!alive || mine !== openSeq) return false;
      const refreshed = refreshAssetPaths(
        parsed.edl,
        sourcesForAssets(parsed.edl, reading ?? sources.value),
        resolveMediaPath,
      );
      clearForOpen();
      showFresh(refreshed.edl);
      restorePoint = refreshed.edl;
      snapshot.value = snapshotOf(refreshed.edl);
      projectName.value = name;
      projectOpen.value = true;
      toast('success', `已打开工程：${name}（${mainTrack(refreshed.edl)?.clips.length ?? 0} 段）`);
      if (refreshed.stale.length)
        toast('warning', `有 ${refreshed.stale.length} 条素材找不到对应作品，可能取不到画面`);
      return true;
    } catch (e) {
      fail(TEXTS.openFailed, e, exportErrorText);
      return false;
    }
  }

  async function removeProject(name: string) {
    try {
      await ElMessageBox.confirm(deleteQuestion(name), TEXTS.deleteTitle, {
        confirmButtonText: '删除',
        cancelButtonText: '取消',
        type: 'warning',
      });
    } catch {
      return;
    }
    try {
      const r = await root('editProject');
      await deleteEditProject(r, name);
      if (!alive) return;
      if (projectOpen.value && projectName.value === name) {
        projectName.value = '';
        projectOpen.value = false;
        snapshot.value = '';
      }
      toast('success', `已删除：${name}`);
      await listProjects();
    } catch (e) {
      fail(TEXTS.deleteFailed, e);
    }
  }

  // ---- restore, refresh, add --------------------------------------------------------------------------------

  async function restore() {
    if (!(await mayLeave('restore'))) return;
    if (restorePoint) {
      showFresh(restorePoint);
    } else if (current.value) await openSource(current.value, false);
  }

  async function refresh() {
    const mine = ++loadSeq;
    loading.value = true;
    try {
      const list = await readSources();
      if (!alive || mine !== loadSeq) return;
      sources.value = list;
      if (current.value)
        current.value = list.find((s) => s.taskId === current.value!.taskId) ?? current.value;
      const doc = edl.value;
      if (!doc) return;
      const r = refreshAssetPaths(doc, sourcesForAssets(doc, list), resolveMediaPath);
      if (r.edl !== doc) {
        edl.value = r.edl;
        toast('success', TEXTS.pathsRefreshed);
      } else if (r.stale.length)
        toast('warning', `有 ${r.stale.length} 条素材在库里找不到了，可能已经被清理`);
      else toast('success', TEXTS.pathsFresh);
    } catch (e) {
      if (alive && mine === loadSeq) toast('error', TEXTS.loadFailed + errorMessage(e));
    } finally {
      if (mine === loadSeq) loading.value = false;
    }
  }

  const onTimeline = computed(
    () => new Set(sourcesOnTimeline(edl.value, sources.value).map((s) => s.taskId)),
  );

  async function addSources(chosen: EditPageSource[]): Promise<boolean> {
    if (!chosen.length || !edl.value) return false;
    const dups = chosen.filter((s) => onTimeline.value.has(s.taskId));
    const question = duplicateQuestion(dups);
    if (question) {
      try {
        await ElMessageBox.confirm(question, TEXTS.duplicateTitle, {
          confirmButtonText: TEXTS.duplicateGo,
          cancelButtonText: '取消',
          type: 'warning',
        });
      } catch {
        return false;
      }
    }
    const mine = openSeq;
    const lengths = await Promise.all(chosen.map((s) => lengthOf(s)));
    if (!alive || mine !== openSeq || !edl.value) return false;
    let added = 0;
    const before = length.value;
    let error: unknown = null;
    const ok = apply((doc) => {
      let next = doc;
      try {
        chosen.forEach((s, i) => {
          next = appendSource(next, trackId(), { ...s, seconds: lengths[i] ?? 0 }, resolveMediaPath);
          added++;
        });
      } catch (e) {
        error = e;
        throw e;
      }
      return next;
    });
    if (error !== null) {
      toast('error', TEXTS.addFailed + errorMessage(error));
      return false;
    }
    if (ok) toast('success', addedToast(added, length.value - before));
    return ok;
  }

  // ---- diagnosis ---------------------------------------------------------------------------------------------

  async function diagnose() {
    const doc = edl.value;
    if (!doc || diagnosing.value) return;
    const assetId = selected.value?.assetId ?? doc.assets[0]?.id;
    const asset = doc.assets.find((a) => a.id === assetId);
    if (!asset) return;
    diagnosing.value = true;
    const pinned = pinMedia([asset.id]);
    try {
      if (!isDesktop()) throw new DesktopOnlyError('trim');
      const path = /^https?:/i.test(asset.path) ? await localMediaPath(asset.id, [asset.path]) : asset.path;
      if (!path) throw new Error('这条片子没能取到本机');
      const result = await diagnoseClip(path);
      if (!alive || edl.value === null) return;
      diagnosis.value = { assetId: asset.id, result };
    } catch (e) {
      if (alive) fail(TEXTS.diagnoseFailed, e);
    } finally {
      unpinMedia(pinned);
      diagnosing.value = false;
    }
  }

  function applyDiagnosisTrim() {
    const d = diagnosis.value;
    if (!d) return;
    const s = d.result.suggest;
    if (
      apply((doc) => keepSourceRange(doc, trackId(), s.inSec, s.outSec, { assetId: d.assetId, origin: 'ai' }))
    )
      toast('success', trimmedToast(d.result));
  }

  // ---- export ---------------------------------------------------------------------------------------------------

  async function exportEdit() {
    const doc = edl.value;
    if (!doc || exporting.value || clips.value.length === 0) return;
    exporting.value = true;
    exportResult.value = null;
    progress.value = { percent: 0, message: TEXTS.exportPreparing };
    let pinned: string[] = [];
    try {
      const outDir = await root('render');
      // Service links expire: each asset goes as its cached copy when the cache has or can fetch it.
      pinned = pinMedia(doc.assets.map((a) => a.id));
      const assets = await Promise.all(
        doc.assets.map(async (a) => {
          if (!/^https?:/i.test(a.path)) return a;
          const local = await localMediaPath(a.id, [a.path]).catch(() => null);
          return local ? { ...a, path: local } : a;
        }),
      );
      const req = buildRenderEdlRequest(
        { ...doc, assets },
        {
          title: exportTitle({ ...names.value, projectOpen: projectOpen.value }),
          outDir,
          globalMark: globalMark.value,
        },
      );
      const unlisten = await onComposeProgress((p: ComposeProgress) => {
        if (alive && exporting.value) progress.value = { percent: p.percent, message: p.message };
      });
      // Removed once: at the render's end, or when the page is left first.
      let listening = true;
      const stop = () => {
        if (listening) unlisten();
        listening = false;
      };
      if (!alive) {
        stop();
        return;
      }
      stopProgress = stop;
      try {
        const result = await renderEdl(req);
        if (!alive) return;
        const summary = exportSummary(result);
        exportResult.value = { ...result, summary };
        toast('success', TEXTS.exportDone + summary);
      } finally {
        stop();
        stopProgress = null;
      }
    } catch (e) {
      if (alive) fail(TEXTS.exportFailed, e, exportErrorText);
    } finally {
      unpinMedia(pinned);
      exporting.value = false;
      progress.value = null;
    }
  }

  async function revealOutput() {
    const out = exportResult.value?.output;
    if (!out) return;
    try {
      await revealDir(out);
    } catch (e) {
      fail(TEXTS.revealFailed, e);
    }
  }

  // ---- keys and lifecycle -------------------------------------------------------------------------------------------

  function isTyping(target: EventTarget | null): boolean {
    const el = target as HTMLElement | null;
    if (!el || !el.tagName) return false;
    return /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName) || el.isContentEditable;
  }

  /** A dialog or message box is up (one that is fading out no longer counts). */
  function dialogOpen(): boolean {
    const layers = document.querySelectorAll<HTMLElement>('.el-overlay, .modal-mask, [data-edit-dialog]');
    for (const el of layers) {
      if (/-leave-/.test(el.className)) continue;
      if (getComputedStyle(el).display === 'none') continue;
      return true;
    }
    return false;
  }

  function onKey(e: KeyboardEvent) {
    if (isTyping(e.target) || dialogOpen()) return;
    const mod = e.ctrlKey || e.metaKey;
    const key = e.key.toLowerCase();
    if (mod && key === 'z') {
      e.preventDefault();
      if (e.shiftKey) doRedo();
      else doUndo();
    } else if (mod && key === 'y') {
      e.preventDefault();
      doRedo();
    } else if (e.key === ' ' || e.code === 'Space') {
      e.preventDefault();
      player.toggle();
    } else if (e.key === 'Delete') {
      e.preventDefault();
      removeSelected();
    }
  }

  const onMove = (e: PointerEvent) => pointerMove(e.clientX);
  const onUp = () => pointerUp();

  function mount() {
    window.addEventListener('pointermove', onMove);
    window.addEventListener('pointerup', onUp);
    window.addEventListener('keydown', onKey);
    void loadSources(takeEditHandoff());
  }

  function unmount() {
    alive = false;
    window.removeEventListener('pointermove', onMove);
    window.removeEventListener('pointerup', onUp);
    window.removeEventListener('keydown', onKey);
    stopProgress?.();
    stopProgress = null;
  }

  return reactive({
    // state
    sources,
    loading,
    current,
    edl,
    issues,
    mergeLabel,
    projectName,
    projectOpen,
    snapshot,
    undoDepth,
    redoDepth,
    zoom,
    playhead,
    selectedId,
    drag,
    diagnosis,
    diagnosing,
    exporting,
    progress,
    exportResult,
    globalMark,
    batch,
    projects,
    timelineWidth,
    busyProject,
    player,
    // derived
    track,
    clips,
    length,
    selected,
    shape,
    unsaved,
    names,
    onTimeline,
    defaultName: computed(() => defaultProjectName(names.value)),
    // actions
    mount,
    unmount,
    loadSources,
    openSource,
    apply,
    doUndo,
    doRedo,
    fitToWidth,
    setZoom,
    zoomInOut,
    select,
    pressClip,
    pressRuler,
    scrubTo,
    pointerMove,
    pointerUp,
    split,
    removeSelected,
    snap,
    headTrim,
    cutTransitions,
    setSpeed,
    setText,
    setFilter,
    setTransitionType,
    setTransitionDur,
    setMarkMode,
    setMarkText,
    saveProject,
    saveProjectAs,
    listProjects,
    openProject,
    removeProject,
    restore,
    refresh,
    addSources,
    diagnose,
    applyDiagnosisTrim,
    exportEdit,
    revealOutput,
    mayLeave,
    projectNameOf,
    clipLength,
  });
}

export type EditSession = ReturnType<typeof useEditSession>;
