// The library page's state and actions: the explorer over every record (by character, category
// and work) with its selection, search and paging, the row actions and batch deletion, the add
// form's intake, and the completion of a new character's reference views.
import { computed, nextTick, onMounted, reactive, ref, useTemplateRef, watch } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import { feedback } from '@/composables/useFeedback';
import { listBooks } from '@/stores/novels';
import { useLibraryStore, type CharacterPatch, type Gender, type LibraryCharacter } from '@/stores/library';
import type { LightboxItem } from '@/components/dialogRules';
import { useExplorer } from '@/composables/useExplorer';
import { takeLibraryPrompt } from '../cases/caseApply';
import {
  PAGE_SIZE,
  buildLibraryTree,
  entrySearchText,
  libraryCrumbs,
  libraryEntries,
  pageOf,
  searchCrumb,
  searchEntries,
  type LibraryEntry,
} from './explorer';
import { completionProgressText, completionResultText, missingViews } from './libraryPage';
import { backLabelOf, batchRemoveText, batchRemovedText, removeConfirmText, zoomOf } from './libraryRows';
import { usePresence } from '@/composables/usePresence';

export function useLibraryPage() {
  const route = useRoute();
  const router = useRouter();
  const store = useLibraryStore();
  const explorer = useExplorer({
    entries: () => libraryEntries(store.characters, store.assets),
    tree: (entries) => buildLibraryTree(entries, store.assets),
    find: (entries, query) => searchEntries(entries, query, (e) => entrySearchText(e, store.characters)),
    crumbsOf: (key, tree) => libraryCrumbs(key, tree, store.characters),
    searchCrumbsOf: searchCrumb,
  });
  const { selected, search, viewMode, batch, picked, entries, tree, query, list, crumbs } = explorer;
  const limit = ref(PAGE_SIZE);
  const showAll = ref(false);
  const formOpen = ref(false);
  // The add form and the explorer of the page's template (its `ref="form"` and `ref="shell"`).
  const form = useTemplateRef<{ fillDescription(text: string): void }>('form');
  const lightbox = ref<{ list: LightboxItem[]; index: number } | null>(null);
  const completing = ref('');
  const { alive } = usePresence();

  const fromBible = computed(() => route.query.from === 'bible');
  const queryBook = computed(() => (typeof route.query.book === 'string' ? route.query.book : ''));
  const queryChapter = computed(() => Number(route.query.chapter) || 1);

  const page = computed(() =>
    showAll.value ? pageOf(list.value, Infinity) : pageOf(list.value, limit.value),
  );
  watch([selected, query], () => {
    limit.value = PAGE_SIZE;
    showAll.value = false;
  });

  // ---- rows -------------------------------------------------------------------------------------------

  const ownerOf = (e: LibraryEntry) =>
    e.kind === 'asset' && e.item.characterId ? store.getCharacter(e.item.characterId) : undefined;
  const alternates = (c: LibraryCharacter) => store.alternateCountByCharacter[c.id] ?? 0;

  function zoom(e: LibraryEntry) {
    lightbox.value = zoomOf(list.value, e, (x) => ownerOf(x)?.name ?? '');
  }

  async function promote(e: LibraryEntry) {
    const owner = ownerOf(e);
    if (!owner) return void feedback.toast('warning', '这张图所属的角色已删除，无法设为主图');
    if (
      !(await feedback.confirm(
        `把这张换作「${owner.name}」的主形象？原主图会降级为备选，不会丢失。`,
        '换主形象',
        {
          confirmButtonText: '换过来',
          cancelButtonText: '取消',
        },
      ))
    )
      return;
    const r = store.promotePortrait(e.key);
    if (!r.ok) feedback.fail('', r.reason, { fallback: '换主图失败，请重试' });
  }

  async function remove(e: LibraryEntry) {
    const isChar = e.kind === 'character';
    const n = isChar ? alternates(e.item) : 0;
    const ask = removeConfirmText(isChar, n);
    if (
      !(await feedback.confirm(ask.text, ask.title, {
        confirmButtonText: '删除',
        cancelButtonText: '取消',
        type: 'warning',
      }))
    )
      return;
    const r = isChar ? store.removeCharacter(e.key) : store.removeAsset(e.key);
    if (!r.ok) feedback.fail('', r.reason);
  }

  function toggleRole(c: LibraryCharacter) {
    edit(c.id, { role: c.role === 'lead' ? 'support' : 'lead' });
  }

  /** A refused edit is reported, and the select it came from shows again what is stored. */
  function edit(key: string, patch: CharacterPatch, control?: HTMLSelectElement) {
    const r = store.updateCharacter(key, patch);
    if (r.ok) return;
    const c = store.getCharacter(key);
    if (control && c) control.value = patch.gender ? c.gender : c.ageRange;
    feedback.fail('', r.reason);
  }

  async function removePicked() {
    const chosen = entries.value.filter((e) => picked.value.has(e.key));
    const n = chosen.length;
    if (!n) return;
    const chars = chosen.filter((e) => e.kind === 'character');
    const assets = chosen.filter((e) => e.kind === 'asset');
    if (
      !(await feedback.confirm(batchRemoveText(n, chars.length), '批量删除素材', {
        confirmButtonText: `删除 ${n} 项`,
        cancelButtonText: '取消',
        type: 'warning',
        confirmButtonClass: 'el-button--danger',
      }))
    )
      return;
    const refused = [
      ...assets.map((a) => store.removeAsset(a.key)),
      ...chars.map((c) => store.removeCharacter(c.key)),
    ].find((r) => !r.ok);
    batch.value = false;
    picked.value = new Set();
    if (refused && !refused.ok) return void feedback.fail('', refused.reason);
    feedback.toast('success', batchRemovedText(chars.length, assets.length), { duration: 1800 });
  }

  // ---- view completion ----------------------------------------------------------------------------------

  async function complete(c: LibraryCharacter, variant?: { style: string; lookTag: string }) {
    const missing = missingViews(c.id, store.assets);
    if (!missing.length) return;
    if (completing.value) return void feedback.toast('info', '上一批参考图还在生成，稍等一下');
    completing.value = completionProgressText(c.name, 0, missing.length);
    try {
      const result = await store.enrichCharacterViews(
        c.id,
        variant ?? { style: c.style, lookTag: '' },
        c.gender as Gender,
        missing,
        (done, total) => {
          if (alive()) completing.value = completionProgressText(c.name, done, total);
        },
      );
      // Deleted meanwhile: the user is told nothing about the views of a character that is gone.
      if (!alive() || !store.getCharacter(c.id)) return;
      const r = completionResultText(c.name, result);
      feedback.toast(r.ok ? 'success' : 'warning', r.text);
    } finally {
      completing.value = '';
    }
  }

  function onSaved(character: LibraryCharacter | null, variant?: { style: string; lookTag: string }) {
    if (character) void complete(character, variant);
  }

  function zoomForm(items: LightboxItem[], index: number) {
    lightbox.value = { list: items, index };
  }

  const backLabel = computed(() => backLabelOf(queryBook.value ? listBooks() : [], queryBook.value));
  const backToBible = () =>
    void router.push(queryBook.value ? { path: '/bible', query: { book: queryBook.value } } : '/bible');

  onMounted(async () => {
    const intake = takeLibraryPrompt();
    if (!intake) return;
    formOpen.value = true;
    await nextTick();
    form.value?.fillDescription(intake.prompt);
    feedback.toast(
      'success',
      `已把《${intake.title || '买到的作品'}》的画面描述填进「新增素材」—— 点「AI 生成」就能照着出图`,
      { duration: 5000 },
    );
  });

  return reactive({
    store,
    selected,
    search,
    viewMode,
    limit,
    showAll,
    batch,
    picked,
    formOpen,
    lightbox,
    completing,
    fromBible,
    queryBook,
    queryChapter,
    tree,
    query,
    list,
    page,
    crumbs,
    select: explorer.select,
    ownerOf,
    alternates,
    zoom,
    promote,
    remove,
    toggleRole,
    edit,
    togglePicked: explorer.togglePicked,
    removePicked,
    complete,
    onSaved,
    zoomForm,
    backLabel,
    backToBible,
  });
}
