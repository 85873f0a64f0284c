// Store `works`: the list of work summaries, the work being edited, the user's own categories and
// the healing of works left in an interrupted rendering state.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { apiPost } from '../api/client';
import { scheduleWorkArchive } from './archiveHooks';
import { DRAMA_GENRES } from './appDefaults';
import { readLocal, writeLocal } from '../api/storage';
import { deleteWork, listWorks, loadWork, saveWork, sortByUpdated } from './worksPersistence';
import type { Work, WorkSummary } from './workTypes';

export { WORK_STAGE_LABELS } from './workTypes';
export type { Work, WorkSummary } from './workTypes';

export const CUSTOM_CATEGORIES_KEY = 'quorix_custom_categories';
export const WORK_PRESET_CATEGORIES: readonly string[] = Object.freeze([...DRAMA_GENRES]);
export const UNCATEGORIZED = '未分类';
export const CLOUD_COPY_INTERVAL_MS = 15_000;

function readCustomCategories(): string[] {
  const text = readLocal(CUSTOM_CATEGORIES_KEY);
  if (text === null) return [];
  try {
    const list: unknown = JSON.parse(text);
    return Array.isArray(list) ? list.filter((x): x is string => typeof x === 'string') : [];
  } catch {
    return [];
  }
}

// ---- cloud copy --------------------------------------------------------------------------
// At most one copy of a work per 15 s. A save inside the window is not lost: the latest one is
// sent when the window ends, so the service always ends up with the last saved state.

interface CloudCopyState {
  lastSentAt: number;
  pending: Work | null;
  timer: ReturnType<typeof setTimeout> | null;
}

const cloudCopies = new Map<string, CloudCopyState>();

function postCloudCopy(work: Work): void {
  apiPost('/api/v1/works', work, { silent: true }).catch(() => undefined);
}

function sendCloudCopy(work: Work): void {
  const snapshot = JSON.parse(JSON.stringify(work)) as Work;
  const now = Date.now();
  let state = cloudCopies.get(snapshot.id);
  if (!state) {
    state = { lastSentAt: -Infinity, pending: null, timer: null };
    cloudCopies.set(snapshot.id, state);
  }
  if (now - state.lastSentAt >= CLOUD_COPY_INTERVAL_MS && !state.timer) {
    state.lastSentAt = now;
    postCloudCopy(snapshot);
    return;
  }
  state.pending = snapshot;
  if (state.timer) return;
  const s = state;
  s.timer = setTimeout(
    () => {
      s.timer = null;
      const latest = s.pending;
      s.pending = null;
      if (!latest) return;
      s.lastSentAt = Date.now();
      postCloudCopy(latest);
    },
    Math.max(0, s.lastSentAt + CLOUD_COPY_INTERVAL_MS - now),
  );
}

/** Test support: forgets the cloud-copy windows and their pending copies. */
export function resetCloudCopies(): void {
  for (const s of cloudCopies.values()) if (s.timer) clearTimeout(s.timer);
  cloudCopies.clear();
}

// ---- store -------------------------------------------------------------------------------

export const useWorksStore = defineStore('works', () => {
  const list = ref<WorkSummary[]>([]);
  const current = ref<Work | null>(null);
  const customCategories = ref<string[]>(readCustomCategories());
  const saving = ref(false);
  const lastSavedAt = ref<string | null>(null);
  const loaded = ref(false);

  const categories = computed(() => [...WORK_PRESET_CATEGORIES, ...customCategories.value, UNCATEGORIZED]);
  const totalWorks = computed(() => list.value.length);
  const categoryCounts = computed(() => {
    const counts: Record<string, number> = { 全部: list.value.length };
    for (const c of categories.value) counts[c] = 0;
    for (const w of list.value) {
      const c = w.category || UNCATEGORIZED;
      counts[c] = (counts[c] ?? 0) + 1;
    }
    return counts;
  });

  function mergeSummary(summary: WorkSummary): void {
    const i = list.value.findIndex((w) => w.id === summary.id);
    const next = [...list.value];
    if (i >= 0) next[i] = summary;
    else next.push(summary);
    list.value = sortByUpdated(next);
  }

  function storeCategories(): void {
    writeLocal(CUSTOM_CATEGORIES_KEY, JSON.stringify(customCategories.value));
  }

  async function refreshList(): Promise<void> {
    list.value = await listWorks();
    loaded.value = true;
  }

  async function saveCurrent(): Promise<boolean> {
    const work = current.value;
    if (!work) return false;
    saving.value = true;
    try {
      work.updatedAt = new Date().toISOString();
      const summary = await saveWork(work);
      mergeSummary(summary);
      lastSavedAt.value = new Date().toLocaleTimeString('zh-CN', { hour12: false });
      scheduleWorkArchive(work);
      sendCloudCopy(work);
      return true;
    } catch (err) {
      console.error('保存作品失败', err);
      return false;
    } finally {
      saving.value = false;
    }
  }

  async function openWork(id: string): Promise<Work> {
    const work = await loadWork(id);
    current.value = work;
    lastSavedAt.value = null;
    return work;
  }

  async function removeWork(id: string): Promise<void> {
    await deleteWork(id);
    list.value = list.value.filter((w) => w.id !== id);
    if (current.value?.id === id) current.value = null;
  }

  async function healWorkStages(): Promise<number> {
    const { healProjectOnOpen, isLive } = await import('./workHealing');
    let count = 0;
    for (const summary of [...list.value]) {
      if (current.value && summary.id === current.value.id) continue;
      try {
        const work = await loadWork(summary.id);
        if (work.id !== summary.id) {
          console.warn('跳过文件名与内容 id 不一致的文件', summary.id, work.id);
          continue;
        }
        if (!healProjectOnOpen(work, isLive).changed) continue;
        mergeSummary(await saveWork(work));
        count++;
      } catch (err) {
        console.warn('作品状态自愈失败', summary.id, err);
      }
    }
    return count;
  }

  async function setWorkCategory(id: string, category: string): Promise<void> {
    const work = await loadWork(id);
    work.category = category;
    work.updatedAt = new Date().toISOString();
    mergeSummary(await saveWork(work));
    if (current.value?.id === id) current.value.category = category;
  }

  function startNew(): void {
    current.value = null;
    lastSavedAt.value = null;
  }

  function addCategory(name: string): boolean {
    const n = (name ?? '').trim();
    if (!n || categories.value.includes(n)) return false;
    customCategories.value = [...customCategories.value, n];
    storeCategories();
    return true;
  }

  async function moveWorks(from: string, to: string): Promise<void> {
    for (const w of list.value.filter((x) => (x.category || UNCATEGORIZED) === from)) {
      try {
        await setWorkCategory(w.id, to);
      } catch (err) {
        console.warn('移动作品分类失败', w.id, err);
      }
    }
  }

  const isFixedCategory = (name: string) => WORK_PRESET_CATEGORIES.includes(name) || name === UNCATEGORIZED;

  async function removeCategory(name: string): Promise<boolean> {
    if (isFixedCategory(name)) return false;
    customCategories.value = customCategories.value.filter((c) => c !== name);
    storeCategories();
    await moveWorks(name, UNCATEGORIZED);
    return true;
  }

  async function renameCategory(oldName: string, newName: string): Promise<boolean> {
    const n = (newName ?? '').trim();
    if (isFixedCategory(oldName) || !n || n === oldName || categories.value.includes(n)) return false;
    customCategories.value = customCategories.value.map((c) => (c === oldName ? n : c));
    storeCategories();
    await moveWorks(oldName, n);
    return true;
  }

  return {
    list,
    current,
    customCategories,
    saving,
    lastSavedAt,
    loaded,
    categories,
    totalWorks,
    categoryCounts,
    refreshList,
    saveCurrent,
    openWork,
    removeWork,
    healWorkStages,
    setWorkCategory,
    startNew,
    addCategory,
    removeCategory,
    renameCategory,
  };
});
