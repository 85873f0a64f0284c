// The editor's clip panel: speed, caption, filter and transition of the selected clip, and the
// edit's mark (inherited, the platform's, or the user's own text) beside the one the settings give.
import { ref } from 'vue';
import type { Edl, EdlFilterName, EdlTransitionType } from '../../domain/edl';
import {
  setClipFilter,
  setClipSpeed,
  setClipText,
  setTransition,
  type EdlMarkMode,
} from '../../domain/edlOps';
import { loadMarkPref, type MarkPref } from '../../stores/markPref';
import { DEFAULT_TRANSITION_SEC, transitionBound } from './editPage';
import { readOnlyRef } from '@/composables/useSection';
import type { EditCore } from './editCore';
import type { EditTimeline } from './editTimeline';

export function useEditClipPanel(core: EditCore, timeline: EditTimeline) {
  const { apply, trackId } = core;
  const { selected } = timeline;
  /** The mark of the settings, which an inherited mark follows. */
  const globalMark = ref<MarkPref>(loadMarkPref());

  const onSelected = (fn: (doc: Edl, tid: string, id: string) => Edl) => {
    const id = timeline.selectedId.value;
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

  // ---- the mark (changed through the edit list, outside the undo stack) ----------------------------

  const setMarkMode = (mode: EdlMarkMode) => core.changedMark(core.list.markMode(mode));
  const setMarkText = (text: string) => core.changedMark(core.list.markText(text));

  return {
    /** The clip the panel edits: the selected one. */
    clip: selected,
    globalMark: readOnlyRef(globalMark),
    setSpeed,
    setText,
    setFilter,
    setTransitionType,
    setTransitionDur,
    setMarkMode,
    setMarkText,
  };
}

export type EditClipPanel = ReturnType<typeof useEditClipPanel>;
