// The editor session's shared core: the page's state around the edit list (which alone holds and
// changes the document), the toast, and the life of the page (an answer that comes after the page
// was left, or after a newer opening, is dropped). The session's sections (sources, timeline, clip
// panel, projects, diagnosis, export, keys) each take this one core.
import { computed, reactive, ref, shallowRef } from 'vue';
import { feedback, noticesWith, type FailOptions } from '@/composables/useFeedback';
import { usePresence } from '@/composables/usePresence';
import { ensureArchiveRoot } from '../../archive/archive';
import { isDesktop } from '../../desktop/bridge';
import type { ClipDiagnosis, RenderEdlResult } from '../../desktop/commands';
import { DesktopOnlyError, handleDesktopOnlyError } from '../../desktop/desktopOnly';
import { editLength, mainTrack, timelineOrder, type Edl, type EdlTransitionType } from '../../domain/edl';
import { loadMarkPref, type MarkPref } from '../../stores/markPref';
import {
  hasUnsavedChanges,
  TEXTS,
  unsavedQuestion,
  type EditPageSource,
  type EditShape,
  type LeaveAction,
} from './editPage';
import { createEditList, type EditOperation } from './editList';
import type { EditProjectEntry } from './editProjects';
import { clampPlayhead, fitZoom, ZOOM_DEFAULT } from './timelineView';
import { UNKNOWN_ERROR } from '@/api/errors';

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

/** What the page shows and sets besides the document (the edit list has that); the session hands
 *  these out as they are. */
function editState() {
  return {
    sources: ref<EditPageSource[]>([]),
    loading: ref(false),
    current: ref<EditPageSource | null>(null),
    mergeLabel: ref<{ label: string; n: number } | null>(null),
    projectName: ref(''),
    projectOpen: ref(false),
    snapshot: ref(''),
    zoom: ref(ZOOM_DEFAULT),
    playhead: ref(0),
    selectedId: ref<string | null>(null),
    drag: ref<DragState | null>(null),
    diagnosis: shallowRef<{ assetId: string; result: ClipDiagnosis } | null>(null),
    diagnosing: ref(false),
    exporting: ref(false),
    progress: ref<{ percent: number; message: string } | null>(null),
    exportResult: shallowRef<(RenderEdlResult & { summary: string }) | null>(null),
    globalMark: ref<MarkPref>(loadMarkPref()),
    batch: reactive({
      headTrim: 0.5,
      transType: 'fade' as EdlTransitionType,
      transDur: 0.4,
      status: '',
    }),
    projects: ref<EditProjectEntry[]>([]),
    timelineWidth: ref(0),
    busyProject: ref(false),
    /** The player's controls, registered by the player. */
    player: {
      toggle: () => undefined,
      playing: () => false,
    } as { toggle: () => void; playing: () => boolean },
  };
}

export type EditState = ReturnType<typeof editState>;

export function createEditCore() {
  const state = editState();
  const list = createEditList();
  const edl = list.doc;
  const { current, mergeLabel, projectOpen, selectedId, playhead, drag } = state;

  /** The page's life and the counters that tell a newer opening or list read from an older one. */
  const presence = usePresence();
  const life = {
    /** True until the page is left (`leave`, or the component's unmount). */
    get alive() {
      return presence.alive();
    },
    leave: presence.leave,
    openSeq: 0,
    loadSeq: 0,
    /** What 复原 goes back to: the document as opened, loaded or last saved. */
    restorePoint: null as Edl | null,
    /** Ends the export's progress subscription, while one is under way. */
    stopProgress: null as (() => void) | null,
  };

  // The page's toasts stand one by one, and none comes after the page was left.
  const notices = noticesWith(feedback, { grouping: false }, () => life.alive);
  const toast = notices.toast;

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
      snapshot: state.snapshot.value,
      undoDepth: list.undoDepth.value,
      markChanged: list.markChanged.value,
    }),
  );
  const names = computed(() => ({
    mergeLabel: mergeLabel.value?.label ?? null,
    projectName: state.projectName.value,
    sourceTitle: current.value?.title ?? '',
  }));
  const trackId = () => track.value?.id ?? 'v1';

  /** Puts a document on screen as a fresh start: undo, selection, playhead and results cleared. */
  function showFresh(doc: Edl | null) {
    list.open(doc);
    selectedId.value = null;
    playhead.value = 0;
    drag.value = null;
    state.exportResult.value = null;
    state.batch.status = '';
  }

  /** Clears what belonged to the opening before: its name, its hand-off, its diagnosis. */
  function clearForOpen() {
    state.diagnosis.value = null;
    mergeLabel.value = null;
    state.projectName.value = '';
    projectOpen.value = false;
    state.snapshot.value = '';
    life.restorePoint = null;
    showFresh(null);
  }

  // ---- operations with undo ---------------------------------------------------------------------

  /** An edit through the edit list; a refusal is told. True when the document changed. */
  function apply(op: EditOperation): boolean {
    const r = list.apply(op);
    if (r.kind === 'refused') {
      toast(r.level, r.message);
      return false;
    }
    if (r.kind === 'unchanged') return false;
    state.exportResult.value = null;
    state.batch.status = '';
    if (selectedId.value && !mainTrack(r.edl)?.clips.some((c) => c.id === selectedId.value))
      selectedId.value = null;
    playhead.value = clampPlayhead(playhead.value, editLength(r.edl));
    return true;
  }

  function afterStep(moved: boolean) {
    drag.value = null;
    if (!moved || !edl.value) return;
    state.exportResult.value = null;
    playhead.value = clampPlayhead(playhead.value, editLength(edl.value));
  }
  const doUndo = () => edl.value && afterStep(list.undo());
  const doRedo = () => edl.value && afterStep(list.redo());

  /** A mark change (no undo); the last export no longer matches. */
  function changedMark(changed: boolean) {
    if (changed) state.exportResult.value = null;
  }

  function fitToWidth() {
    state.zoom.value = fitZoom(state.timelineWidth.value, length.value);
  }

  // ---- the unsaved question, the archive folder, failures ----------------------------------------

  async function mayLeave(action: LeaveAction): Promise<boolean> {
    if (!unsaved.value) return true;
    return feedback.confirm(unsavedQuestion(action), TEXTS.unsavedTitle, {
      confirmButtonText: TEXTS.unsavedGo,
      cancelButtonText: TEXTS.unsavedStay,
      type: 'warning',
      // Asked on leaving the page too, where the back key has already changed the address: the
      // box must outlive that change, not close on it as if the user had chosen to stay.
      closeOnHashChange: false,
    });
  }

  /** The archive folder projects and renders go to; only on the desktop. */
  async function root(capability: 'editProject' | 'render'): Promise<string> {
    if (!isDesktop()) throw new DesktopOnlyError(capability);
    const cfg = await ensureArchiveRoot();
    if (!cfg.root) throw new Error(TEXTS.noRoot);
    return cfg.root;
  }

  /** Reports a failure of the page's work (what only the desktop program does says so itself). */
  function fail(prefix: string, e: unknown, options: FailOptions = {}) {
    if (handleDesktopOnlyError(e)) return;
    notices.fail(prefix, e, { fallback: UNKNOWN_ERROR, ...options });
  }

  return {
    state,
    list,
    edl,
    changedMark,
    life,
    toast,
    track,
    clips,
    length,
    selected,
    shape,
    unsaved,
    names,
    trackId,
    showFresh,
    clearForOpen,
    apply,
    doUndo,
    doRedo,
    fitToWidth,
    mayLeave,
    root,
    fail,
  };
}

export type EditCore = ReturnType<typeof createEditCore>;
