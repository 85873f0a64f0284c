// The editor's projects: save, save as, list, open and delete the edit projects kept in the archive
// folder.
import { feedback } from '@/composables/useFeedback';
import { mainTrack, type Edl } from '../../domain/edl';
import { refreshAssetPaths } from '../../domain/edlOps';
import { knownMediaCacheDir, mediaCacheDir } from '@/archive/mediaCache';
import { resolveMediaPath } from '@/archive/renderQueue';
import {
  deleteQuestion,
  exportErrorText,
  parseProject,
  projectJson,
  saveAsName,
  saveAsPrefill,
  saveName,
  snapshotOf,
  sourcesForAssets,
  TEXTS,
  type EditPageSource,
} from './editPage';
import { deleteEditProject, listEditProjects, loadEditProject, saveEditProject } from './editProjects';
import type { EditCore } from './editCore';

export function useEditProjects(
  core: EditCore,
  sourcesReading: () => Promise<EditPageSource[] | null> | null,
) {
  const { state, life, toast, root, fail, edl } = core;
  const { projectName, projectOpen, snapshot, busyProject } = state;

  function savedAs(name: string, doc: Edl) {
    projectName.value = name;
    projectOpen.value = true;
    snapshot.value = snapshotOf(doc);
    life.restorePoint = doc;
    core.list.saved();
  }

  async function saveProject(given?: string) {
    const doc = edl.value;
    if (!doc || busyProject.value) return;
    busyProject.value = true;
    try {
      const r = await root('editProject');
      const name = saveName(given, core.names.value);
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
      inputValue: saveAsPrefill(core.names.value),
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
      const list = await listEditProjects(r);
      if (!life.alive) return false;
      state.projects.value = list;
      return true;
    } catch (e) {
      fail(TEXTS.listFailed, e);
      return false;
    }
  }

  async function openProject(name: string): Promise<boolean> {
    if (!(await core.mayLeave('openProject'))) return false;
    const mine = ++life.openSeq;
    const stillMine = () => life.alive && mine === life.openSeq;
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
        sourcesForAssets(parsed.edl, reading ?? state.sources.value),
        resolveMediaPath,
      );
      core.clearForOpen();
      core.showFresh(refreshed.edl);
      life.restorePoint = refreshed.edl;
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

  return { saveProject, saveProjectAs, listProjects, openProject, removeProject };
}
