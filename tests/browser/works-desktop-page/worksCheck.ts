// Injected into the real desktop window by the desktop test: the works store saves, lists and
// loads a work through the program's own page bridge.
import { createPinia, setActivePinia } from 'pinia';
import { useWorksStore } from '../../../web/stores/works';
import type { Work } from '../../../web/stores/workTypes';

declare global {
  interface Window {
    __worksCheck(work: Work): Promise<unknown>;
  }
}

window.__worksCheck = async (work) => {
  setActivePinia(createPinia());
  const store = useWorksStore();
  store.current = work;
  const saved = await store.saveCurrent();
  store.startNew();
  await store.refreshList();
  const listed = store.list.map((w) => ({ ...w }));
  const loaded = await store.openWork(work.id);
  const bad = { ...work, id: '../escape' };
  store.current = bad;
  const badSaved = await store.saveCurrent();
  return { saved, listed, loaded, badSaved, pageCopy: localStorage.getItem('quorix_works') };
};
