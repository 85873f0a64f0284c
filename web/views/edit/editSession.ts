// The editor page's state and actions: sources, opening, the hand-off, operations with undo, drags,
// tools, projects, diagnosis and export. The session is made of sections around one shared core,
// each the one writer of its own state, and hands them out as they are for the page's panels to
// take one each; every answer that comes after the page was left, or after a newer opening, is
// dropped. The document and what follows from it (issues, undo depths) are read-only here: the
// panels change it only by the sections' operations, which go through the edit list.
import { useSection } from '@/composables/useSection';
import { guardReload } from '@/desktop/pageReload';
import { takeEditHandoff } from '@/stores/handoffs/editHandoff';
import { useEditClipPanel } from './editClipPanel';
import { createEditCore } from './editCore';
import { useEditExport } from './editExport';
import { editKeys } from './editKeys';
import { useEditProjects } from './editProjectActions';
import { useEditSources } from './editSources';
import { useEditTimeline } from './editTimeline';

export type { DragState } from './editTimeline';

export function useEditSession() {
  const core = createEditCore();
  const { list } = core;
  // A selection drops the diagnosis of another asset, and the sources ask the projects' question
  // and hand them a hand-off's name: calls of the sections made after them, once all are made.
  const timeline = useEditTimeline(core, { selected: (clip) => output.clipSelected(clip) });
  const clipPanel = useEditClipPanel(core, timeline);
  const sources = useEditSources(core, timeline, {
    mayLeave: (action) => projects.mayLeave(action),
    nameProject: (name) => projects.nameProject(name),
  });
  const projects = useEditProjects(core, sources);
  const output = useEditExport(core, { timeline, projects, clipPanel });
  const keys = editKeys({
    undo: core.undo,
    redo: core.redo,
    togglePlay: timeline.togglePlay,
    removeSelected: timeline.removeSelected,
    pointerMove: timeline.pointerMove,
    pointerUp: timeline.pointerUp,
  });

  // Loading the page again (F5, Ctrl+R, a saved base) asks as leaving it does.
  let unguardReload: (() => void) | null = null;

  function mount() {
    keys.listen();
    unguardReload = guardReload({
      beforeReload: () => projects.mayLeave('reload'),
      unsaved: () => projects.unsaved.value,
    });
    void sources.loadSources(takeEditHandoff());
  }

  function unmount() {
    core.life.leave();
    unguardReload?.();
    unguardReload = null;
    keys.stop();
    output.stop();
  }

  return {
    /** The edit list, read-only, with what follows from it and its undo and redo. */
    list: useSection({
      edl: list.doc,
      issues: list.issues,
      undoDepth: list.undoDepth,
      redoDepth: list.redoDepth,
      track: core.track,
      clips: core.clips,
      length: core.length,
      undo: core.undo,
      redo: core.redo,
      /** Puts a document on screen as a fresh start (as an opening does). */
      showFresh: core.showFresh,
    }),
    sources: useSection(sources),
    timeline: useSection(timeline),
    clipPanel: useSection(clipPanel),
    projects: useSection(projects),
    output: useSection(output),
    mount,
    unmount,
  };
}

export type EditSession = ReturnType<typeof useEditSession>;
export type EditListView = EditSession['list'];
export type EditSourcesView = EditSession['sources'];
export type EditTimelineView = EditSession['timeline'];
export type EditClipPanelView = EditSession['clipPanel'];
export type EditProjectsView = EditSession['projects'];
export type EditOutputView = EditSession['output'];
