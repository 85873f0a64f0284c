// The editor's timeline: zoom, selection, dragging clips and their edges, scrubbing the ruler, and
// the tools over the whole track (split at the playhead, delete, snap, the batch trims).
import { clipLength, EDL_EPS, type EdlClip } from '../../domain/edl';
import {
  deleteClips,
  dragTrimEdges,
  moveOrReorderClip,
  placeTaken,
  snapTrack,
  splitClip,
} from '../../domain/edlOps';
import { batchHeadTrim, batchTransition, splitTarget, TEXTS } from './editPage';
import type { EditCore } from './editCore';
import {
  clampZoom,
  pastThreshold,
  snapTargets,
  snapWithTargets,
  type SnapTargets,
  zoomIn,
  zoomOut,
} from './timelineView';

export function useEditTimeline(core: EditCore) {
  const { state, clips, apply, trackId, toast, edl } = core;
  const { zoom, playhead, drag, batch } = state;

  /** The snap targets of the drag under way (they stay put while it lasts). */
  let dragTargets: SnapTargets | null = null;
  let dragLength = 0;

  const setZoom = (z: number) => (zoom.value = clampZoom(z));
  const zoomInOut = (dir: 1 | -1) => (zoom.value = dir > 0 ? zoomIn(zoom.value) : zoomOut(zoom.value));

  function select(clip: EdlClip) {
    state.selectedId.value = clip.id;
    const diagnosis = state.diagnosis;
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
    playhead.value = Math.min(Math.max(0, t), core.length.value);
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
    const id = state.selectedId.value;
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

  return {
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
  };
}
