// The editor's timeline: zoom, the playhead, selection, dragging clips and their edges, scrubbing
// the ruler, the width it is shown in, and the tools over the whole track (split at the playhead,
// delete, snap, the batch trims). It alone writes these; the player moves the playhead through it.
import { computed, reactive, ref } from 'vue';
import {
  clipLength,
  EDL_EPS,
  editLength,
  mainTrack,
  type EdlClip,
  type EdlTransitionType,
} from '../../domain/edl';
import {
  deleteClips,
  dragTrimEdges,
  moveOrReorderClip,
  placeTaken,
  snapTrack,
  splitClip,
} from '../../domain/edlOps';
import { batchHeadTrim, batchTransition, splitTarget } from './timelineTools';
import { TEXTS } from './editPage';
import { readOnlyRef } from '@/composables/useSection';
import type { EditCore } from './editCore';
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

/** The player's controls, registered by the player while it is shown. */
export interface PlayerControls {
  toggle: () => void;
  playing: () => boolean;
}

const NO_PLAYER: PlayerControls = { toggle: () => undefined, playing: () => false };

export interface TimelineNeeds {
  /** A clip was selected (the diagnosis of another asset goes). */
  selected(clip: EdlClip): void;
}

export function useEditTimeline(core: EditCore, needs: TimelineNeeds) {
  const { clips, apply, trackId, toast, edl } = core;
  const zoom = ref(ZOOM_DEFAULT);
  const playhead = ref(0);
  const selectedId = ref<string | null>(null);
  const drag = ref<DragState | null>(null);
  const width = ref(0);
  /** The batch tools' entries (the tools panel fills them) and their status line. */
  const batch = reactive({
    headTrim: 0.5,
    transType: 'fade' as EdlTransitionType,
    transDur: 0.4,
    status: '',
  });
  let player = NO_PLAYER;

  const selected = computed(() => clips.value.find((c) => c.id === selectedId.value) ?? null);

  /** The snap targets of the drag under way (they stay put while it lasts). */
  let dragTargets: SnapTargets | null = null;
  let dragLength = 0;

  const setZoom = (z: number) => (zoom.value = clampZoom(z));
  const zoomInOut = (dir: 1 | -1) => (zoom.value = dir > 0 ? zoomIn(zoom.value) : zoomOut(zoom.value));
  const fitToWidth = () => (zoom.value = fitZoom(width.value, core.length.value));
  /** The width the timeline is shown in, as its panel measures it. */
  const setWidth = (w: number) => (width.value = w);

  function select(clip: EdlClip) {
    selectedId.value = clip.id;
    needs.selected(clip);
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
    playhead.value = Math.min(Math.max(0, t), core.length.value);
  }

  /** Where the player is (it follows the clips as they play). */
  function setPlayhead(t: number) {
    playhead.value = t;
  }

  /** The player's controls while it is shown; the answer takes them back. */
  function attachPlayer(controls: PlayerControls): () => void {
    player = controls;
    return () => {
      if (player === controls) player = NO_PLAYER;
    };
  }
  const togglePlay = () => player.toggle();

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
      const taken = placeTaken(core.track.value!, d.clipId, d.previewAt);
      if (apply((doc) => moveOrReorderClip(doc, tid, d.clipId, d.previewAt)))
        toast('success', taken ? TEXTS.movedReordered : TEXTS.movedGap);
      return;
    }
    if (Math.abs(d.delta) <= EDL_EPS) return;
    apply((doc) => dragTrimEdges(doc, tid, d.clipId, d.kind as 'left' | 'right', d.delta));
  }

  // ---- tools -------------------------------------------------------------------------------------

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

  // ---- following the document ---------------------------------------------------------------------

  core.follow({
    fresh() {
      selectedId.value = null;
      playhead.value = 0;
      drag.value = null;
      batch.status = '';
    },
    edited(doc) {
      batch.status = '';
      if (selectedId.value && !mainTrack(doc)?.clips.some((c) => c.id === selectedId.value))
        selectedId.value = null;
      playhead.value = clampPlayhead(playhead.value, editLength(doc));
    },
    stepped(moved) {
      drag.value = null;
      if (moved) playhead.value = clampPlayhead(playhead.value, core.length.value);
    },
  });

  return {
    zoom: readOnlyRef(zoom),
    playhead: readOnlyRef(playhead),
    selectedId: readOnlyRef(selectedId),
    selected,
    drag: readOnlyRef(drag),
    /** The batch form: its entries are the tools panel's to fill, the object stays. */
    batch: computed(() => batch),
    setZoom,
    zoomInOut,
    fitToWidth,
    setWidth,
    select,
    pressClip,
    pressRuler,
    scrubTo,
    setPlayhead,
    attachPlayer,
    togglePlay,
    pointerMove,
    pointerUp,
    split,
    removeSelected,
    snap,
    headTrim,
    cutTransitions,
  };
}

export type EditTimeline = ReturnType<typeof useEditTimeline>;
