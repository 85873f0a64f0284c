// Persistence of works: the backend's workspace in the desktop window, local storage in a browser.
import { toRaw } from 'vue';
import { isDesktop } from '../desktop/bridge';
import { deleteWorkCommand, listWorksCommand, loadWorkCommand, saveWorkCommand } from '../desktop/commands';
import { readLocal, writeLocalStrict } from '../api/storage';
import type { Work, WorkSummary } from './workTypes';

export const WORKS_KEY = 'quorix_works';

// Decided once, when the page loads this module.
const onDesktop = isDesktop();

/**
 * Works the desktop answered from page storage because `load_work` failed. Such a copy may be older
 * than the workspace file, so it is never saved back over it.
 */
const fallbackCopies = new WeakSet<object>();
export const FALLBACK_COPY_REFUSED = '作品读取自本机缓存的旧副本，未写回工作区，以免覆盖较新的版本';

export function summarizeWork(work: Work): WorkSummary {
  const episodes = Array.isArray(work.episodes) ? work.episodes : [];
  const shots = episodes.flatMap((ep) => (ep && Array.isArray(ep.shots) ? ep.shots : []));
  return {
    id: work.id,
    title: work.title,
    category: work.category || '未分类',
    stage: work.stage,
    mode: work.mode,
    episodeCount: episodes.length,
    shotCount: shots.length,
    doneShotCount: shots.filter((s) => s?.status === 'done').length,
    createdAt: work.createdAt,
    updatedAt: work.updatedAt,
  };
}

/** Newest first by `updatedAt`, compared as locale-aware texts. */
export function sortByUpdated<T extends { updatedAt?: unknown }>(list: T[]): T[] {
  const t = (x: T) => (typeof x.updatedAt === 'string' ? x.updatedAt : '');
  return list.sort((a, b) => t(b).localeCompare(t(a)));
}

function readLocalWorks(): Work[] {
  const text = readLocal(WORKS_KEY);
  if (text === null) return [];
  try {
    const list: unknown = JSON.parse(text);
    return Array.isArray(list)
      ? (list.filter((w) => w && typeof w === 'object' && !Array.isArray(w)) as Work[])
      : [];
  } catch {
    return [];
  }
}

function writeLocalWorks(list: Work[]): void {
  writeLocalStrict(WORKS_KEY, JSON.stringify(list));
}

function localSummaries(): WorkSummary[] {
  return sortByUpdated(readLocalWorks().map(summarizeWork));
}

function localSave(work: Work): WorkSummary {
  const list = readLocalWorks();
  const copy = JSON.parse(JSON.stringify(work)) as Work;
  const i = list.findIndex((w) => w.id === work.id);
  if (i >= 0) list[i] = copy;
  else list.push(copy);
  writeLocalWorks(list);
  return summarizeWork(copy);
}

function localDelete(id: string): void {
  const list = readLocalWorks();
  const rest = list.filter((w) => w.id !== id);
  if (rest.length !== list.length) writeLocalWorks(rest);
}

export async function listWorks(): Promise<WorkSummary[]> {
  if (!onDesktop) return localSummaries();
  try {
    return sortByUpdated(await listWorksCommand());
  } catch (err) {
    console.warn('list_works 命令不可用，降级 localStorage', err);
    return localSummaries();
  }
}

/**
 * Stores the work. On the desktop a failed `save_work` is the failure of the save: a copy kept only
 * in this page's storage would not be listed by the workspace and would seem lost.
 */
export async function saveWork(work: Work): Promise<WorkSummary> {
  if (!onDesktop) return localSave(work);
  if (fallbackCopies.has(toRaw(work))) throw new Error(FALLBACK_COPY_REFUSED);
  return saveWorkCommand(work);
}

export async function loadWork(id: string): Promise<Work> {
  if (!onDesktop) {
    const found = readLocalWorks().find((w) => w.id === id);
    if (!found) throw new Error('作品不存在: ' + id);
    return found;
  }
  try {
    return (await loadWorkCommand(id)) as Work;
  } catch (err) {
    const found = readLocalWorks().find((w) => w.id === id);
    if (!found) throw err;
    fallbackCopies.add(found);
    return found;
  }
}

/**
 * Deletes the work. On the desktop a failed `delete_work` is the failure of the delete: the file is
 * still in the workspace and the work would come back with the next listing.
 */
export async function deleteWork(id: string): Promise<void> {
  if (!onDesktop) {
    localDelete(id);
    return;
  }
  await deleteWorkCommand(id);
  // A copy that an older version kept in page storage would still be found by loadWork.
  localDelete(id);
}
