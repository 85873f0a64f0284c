// The editor page's state and actions: sources, opening, the hand-off, operations with undo, drags,
// tools, projects, diagnosis and export. The page's components read and call one session, put
// together here from its sections around one shared core; every answer that comes after the page
// was left, or after a newer opening, is dropped. The document and what follows from it (issues,
// undo depths) are read-only here: the panels change it only by the session's operations, which go
// through the edit list.
import { computed, reactive } from 'vue';
import { clipLength } from '../../domain/edl';
import { guardReload } from '@/desktop/pageReload';
import { takeEditHandoff } from '@/stores/handoffs/editHandoff';
import { defaultProjectName, projectNameOf } from './editPage';
import { useEditClipPanel } from './editClipPanel';
import { createEditCore } from './editCore';
import { useEditExport } from './editExport';
import { editKeys } from './editKeys';
import { useEditProjects } from './editProjectActions';
import { useEditSources } from './editSources';
import { useEditTimeline } from './editTimeline';

export type { DragState } from './editCore';

export function useEditSession() {
  const core = createEditCore();
  const { state, life } = core;
  const sources = useEditSources(core);
  const timeline = useEditTimeline(core);
  const clipPanel = useEditClipPanel(core);
  const projects = useEditProjects(core, sources.sourcesReading);
  const output = useEditExport(core);
  const keys = editKeys({
    undo: core.doUndo,
    redo: core.doRedo,
    togglePlay: () => state.player.toggle(),
    removeSelected: timeline.removeSelected,
    pointerMove: timeline.pointerMove,
    pointerUp: timeline.pointerUp,
  });

  // Loading the page again (F5, Ctrl+R, a saved base) asks as leaving it does.
  let unguardReload: (() => void) | null = null;

  function mount() {
    keys.listen();
    unguardReload = guardReload({
      beforeReload: () => core.mayLeave('reload'),
      unsaved: () => core.unsaved.value,
    });
    void sources.loadSources(takeEditHandoff());
  }

  function unmount() {
    life.leave();
    unguardReload?.();
    unguardReload = null;
    keys.stop();
    life.stopProgress?.();
    life.stopProgress = null;
  }

  const { sourcesReading: _reading, onTimeline, ...sourceActions } = sources;
  const { list } = core;

  const session = reactive({
    // state
    ...state,
    // the edit list, read-only
    edl: list.doc,
    issues: list.issues,
    undoDepth: list.undoDepth,
    redoDepth: list.redoDepth,
    // derived
    track: core.track,
    clips: core.clips,
    length: core.length,
    selected: core.selected,
    shape: core.shape,
    unsaved: core.unsaved,
    names: core.names,
    onTimeline,
    defaultName: computed(() => defaultProjectName(core.names.value)),
    // actions
    mount,
    unmount,
    /** Puts a document on screen as a fresh start (as an opening does). */
    showFresh: core.showFresh,
    ...sourceActions,
    apply: core.apply,
    doUndo: core.doUndo,
    doRedo: core.doRedo,
    fitToWidth: core.fitToWidth,
    ...timeline,
    ...clipPanel,
    ...projects,
    ...output,
    mayLeave: core.mayLeave,
    projectNameOf,
    clipLength,
  });
  return session as ReadonlyFields<typeof session, 'edl' | 'issues' | 'undoDepth' | 'redoDepth'>;
}

type ReadonlyFields<T, K extends keyof T> = Omit<T, K> & { readonly [P in K]: T[P] };

export type EditSession = ReturnType<typeof useEditSession>;
