// The editor's projects: save, save as, list, open and delete the edit projects kept in the archive
// folder. It alone writes the list, the open project's name and the snapshot it was saved as, and
// so says what the timeline holds, whether it is saved, and asks before it is given up.
import { computed, ref } from 'vue';
import { feedback } from '@/composables/useFeedback';
import { mainTrack, type Edl } from '../../domain/edl';
import { refreshAssetPaths } from '../../domain/edlOps';
import { knownMediaCacheDir, mediaCacheDir } from '@/archive/mediaCache';
import { resolveMediaPath } from '@/archive/renderQueue';
import {
  deleteQuestion,
  hasUnsavedChanges,
  parseProject,
  projectJson,
  saveAsName,
  saveAsPrefill,
  saveName,
  snapshotOf,
  unsavedQuestion,
  type EditShape,
  type LeaveAction,
} from './projectFile';
import { exportErrorText } from './outputTexts';
import { sourcesForAssets } from './sourceList';
import { TEXTS } from './editPage';
import {
  deleteEditProject,
  listEditProjects,
  loadEditProject,
  saveEditProject,
  type EditProjectEntry,
} from './editProjects';
import { readOnlyRef } from '@/composables/useSection';
import type { EditCore } from './editCore';
import type { EditSources } from './editSources';

export function useEditProjects(core: EditCore, sources: EditSources) {
  const { life, toast, root, fail, edl, list } = core;
  const { current, mergeLabel, sourcesReading } = sources;
  const projects = ref<EditProjectEntry[]>([]);
  /** The project's name: the open one's, or the one a hand-off proposes. */
  const projectName = ref('');
  const projectOpen = ref(false);
  /** The document as last saved or opened (compact JSON). */
  const snapshot = ref('');
  const busyProject = ref(false);

  // ---- what the timeline holds, and whether it is saved ---------------------------------------------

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
      undoDepth: list.undoDepth.value,
      markChanged: list.markChanged.value,
    }),
  );
  const names = computed(() => ({
    mergeLabel: mergeLabel.value?.label ?? null,
    projectName: projectName.value,
    sourceTitle: current.value?.title ?? '',
  }));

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

  /** The name a hand-off proposes for saving it. */
  function nameProject(name: string) {
    projectName.value = name;
  }

  function savedAs(name: string, doc: Edl) {
    projectName.value = name;
    projectOpen.value = true;
    snapshot.value = snapshotOf(doc);
    core.restore.keep(doc);
    list.saved();
  }

  async function saveProject(given?: string) {
    const doc = edl.value;
    if (!doc || busyProject.value) return;
    busyProject.value = true;
    try {
      const r = await root('editProject');
      const name = saveName(given, names.value);
      await saveEditProject(r, name, projectJson(doc));
      if (!life.alive) return;
      savedAs(name, doc);
      toast('success', `已保存工程：${name}`);
    } catch (e) {
      fail(TEXTS.saveFailed, e);
    } finally {
      busyProject.value = false;
    }
  }

  /** The name the user gives in the save-as box, or null when the box was closed. */
  async function askSaveAsName(): Promise<string | null> {
    return feedback.prompt(TEXTS.saveAsPrompt, TEXTS.saveAsTitle, {
      inputValue: saveAsPrefill(names.value),
      inputValidator: (v: string) => (saveAsName(v) ? true : TEXTS.emptyName),
      confirmButtonText: '保存',
      cancelButtonText: '取消',
    });
  }

  async function saveProjectAs() {
    const doc = edl.value;
    if (!doc) return;
    const value = await askSaveAsName();
    if (value === null) return;
    const name = saveAsName(value);
    if (!name) return toast('warning', TEXTS.emptyName);
    try {
      const r = await root('editProject');
      await saveEditProject(r, name, projectJson(doc));
      if (!life.alive) return;
      savedAs(name, doc);
      toast('success', `已另存为：${name}`);
    } catch (e) {
      fail(TEXTS.saveAsFailed, e);
    }
  }

  async function listProjects(): Promise<boolean> {
    try {
      const r = await root('editProject');
      const entries = await listEditProjects(r);
      if (!life.alive) return false;
      projects.value = entries;
      return true;
    } catch (e) {
      fail(TEXTS.listFailed, e);
      return false;
    }
  }

  async function openProject(name: string): Promise<boolean> {
    if (!(await mayLeave('openProject'))) return false;
    const stillMine = core.openings.begin();
    try {
      const r = await root('editProject');
      const text = await loadEditProject(r, name);
      if (!stillMine()) return false;
      if (text === null) {
        toast('warning', TEXTS.projectGone);
        return false;
      }
      const cacheDir = knownMediaCacheDir() || (await mediaCacheDir().catch(() => ''));
      const parsed = parseProject(text, { cacheDir, archiveRoot: r });
      if (!parsed.ok) {
        fail('', parsed.message);
        return false;
      }
      const pending = sourcesReading();
      const reading = pending ? await pending : null;
      if (!stillMine()) return false;
      const refreshed = refreshAssetPaths(
        parsed.edl,
        sourcesForAssets(parsed.edl, reading ?? sources.items.value),
        resolveMediaPath,
      );
      core.clearForOpen();
      core.showFresh(refreshed.edl);
      core.restore.keep(refreshed.edl);
      snapshot.value = snapshotOf(refreshed.edl);
      projectName.value = name;
      projectOpen.value = true;
      toast('success', `已打开工程：${name}（${mainTrack(refreshed.edl)?.clips.length ?? 0} 段）`);
      if (refreshed.stale.length)
        toast('warning', `有 ${refreshed.stale.length} 条素材找不到对应作品，可能取不到画面`);
      return true;
    } catch (e) {
      fail(TEXTS.openFailed, e, { wording: exportErrorText });
      return false;
    }
  }

  async function removeProject(name: string) {
    if (
      !(await feedback.confirm(deleteQuestion(name), TEXTS.deleteTitle, {
        confirmButtonText: '删除',
        cancelButtonText: '取消',
        type: 'warning',
      }))
    )
      return;
    try {
      const r = await root('editProject');
      await deleteEditProject(r, name);
      if (!life.alive) return;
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

  core.follow({
    cleared() {
      projectName.value = '';
      projectOpen.value = false;
      snapshot.value = '';
    },
  });

  return {
    items: readOnlyRef(projects),
    name: readOnlyRef(projectName),
    isOpen: readOnlyRef(projectOpen),
    busy: readOnlyRef(busyProject),
    shape,
    unsaved,
    names,
    mayLeave,
    nameProject,
    saveProject,
    saveProjectAs,
    listProjects,
    openProject,
    removeProject,
  };
}

export type EditProjects = ReturnType<typeof useEditProjects>;
