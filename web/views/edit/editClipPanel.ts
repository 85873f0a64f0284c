// The editor's clip panel: speed, caption, filter and transition of the selected clip, and the
// edit's mark (inherited, the platform's, or the user's own text).
import type { Edl, EdlFilterName, EdlTransitionType } from '../../domain/edl';
import { setClipFilter, setClipSpeed, setClipText, setTransition } from '../../domain/edlOps';
import { platformMarkText } from '../../stores/markPref';
import { DEFAULT_TRANSITION_SEC, transitionBound } from './editPage';
import type { EditCore } from './editCore';

export function useEditClipPanel(core: EditCore) {
  const { state, selected, apply, trackId } = core;
  const { edl, markChanged, exportResult } = state;

  const onSelected = (fn: (doc: Edl, tid: string, id: string) => Edl) => {
    const id = state.selectedId.value;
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

  // ---- the mark ----------------------------------------------------------------------------------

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
    exportResult.value = null;
  }

  return { setSpeed, setText, setFilter, setTransitionType, setTransitionDur, setMarkMode, setMarkText };
}
