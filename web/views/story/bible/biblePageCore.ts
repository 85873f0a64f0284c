// The story-bible page's shared core: the open book and chapter, the document on screen and what is
// read from it, the page's life, its toasts, and storing a change into the chapter it belongs to
// (the open document when that chapter is open, else the stored one).
import { feedback } from '@/composables/useFeedback';
import { computed, reactive, ref, shallowRef } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import type { LightboxItem } from '@/components/dialogRules';
import { type Bible, bibleProgress, normalizeBible, summarizeBibleIssues } from '@/domain/bible';
import { styleBriefText } from '@/domain/bibleStyle';
import { type BibleDoc, getBibleDoc, getBibleDocOrDraft, saveBibleDoc } from '@/stores/bibles';
import { useLibraryStore } from '@/stores/library';
import { type Book, countWords, listBooks } from '@/stores/novels';
import { type CardKind, splitDocKey } from './biblePage';
import {
  type BatchState,
  type ChapterChange,
  chaptersToDerive,
  commitStyleText,
  docKey,
  isUsableBible,
  lockQuota,
  shootingRows,
  STORAGE_REFUSED_TEXT,
  updateChapterBible,
} from './bibleView';

// The view is mounted afresh for every chapter (the route query changes), so what runs belongs
// to the module: a batch runs on across chapter switches and stops only when the user leaves the
// page; a derivation and the card actions under way show on whichever view is open; a result
// stored after its view went away is announced so that the view of that chapter reloads it.
const sharedBatch = ref<BatchState | null>(null);
const sharedDeriving = ref(false);
const sharedBusy = reactive(new Set<string>());
export const storedLate = ref<{ key: string; seq: number } | null>(null);
let lateSeq = 0;
export function announceStored(key: string): void {
  storedLate.value = { key, seq: ++lateSeq };
}

export function createBibleCore() {
  const route = useRoute();
  const router = useRouter();
  const library = useLibraryStore();

  const books = shallowRef<Book[]>(listBooks());
  const bookId = ref('');
  const chapterNo = ref(1);
  const doc = shallowRef<BibleDoc | null>(null);
  const deriving = sharedDeriving;
  const batch = sharedBatch;
  const busy = sharedBusy;
  const styleText = ref('');
  const styleSaved = ref('');
  const styleKey = ref('');
  const lightbox = reactive({ open: false, list: [] as LightboxItem[], index: 0 });
  const pick = ref<{ kind: CardKind; index: number; bookId: string; chapterNo: number } | null>(null);
  const shoot = reactive({ open: false, preselect: 1 });
  const specLine = ref('');
  const life = { alive: true };
  /** Whether the user is still on this page (any chapter): results are reported only then. */
  const onPage = () => router.currentRoute.value.path === '/bible';
  // Bumped whenever a document is stored, so the strip reads the store again.
  const docVersion = ref(0);

  const book = computed(() => books.value.find((b) => b.id === bookId.value) ?? null);
  const usable = computed(() => !!doc.value && isUsableBible(doc.value.bible));
  const bible = computed<Bible | null>(() => (usable.value ? normalizeBible(doc.value!.bible) : null));
  const currentKey = computed(() => docKey(bookId.value, chapterNo.value));
  const draftFromFirst = computed(
    () =>
      !doc.value && chapterNo.value > 1 && getBibleDocOrDraft(bookId.value, chapterNo.value)?.draftFrom === 1,
  );
  const chapters = computed(() =>
    [...(book.value?.chapters ?? [])]
      .sort((a, b) => a.no - b.no)
      .map((c) => ({
        no: c.no,
        title: c.title,
        words: countWords(c.content),
        derived: docVersion.value >= 0 && !!getBibleDoc(bookId.value, c.no),
      })),
  );
  const issues = computed(() => (bible.value ? summarizeBibleIssues(bible.value) : []));
  const progress = computed(() =>
    bible.value ? bibleProgress(bible.value) : { done: 0, total: 1, ratio: 0 },
  );
  const quota = computed(() => (bible.value ? lockQuota(bible.value) : null));
  const rows = computed(() => (bible.value ? shootingRows(bible.value, specLine.value) : []));
  const category = computed(() => (book.value?.category ?? '').trim());
  const styleDirty = computed(() => styleText.value !== styleSaved.value);
  const canDerive = computed(() => !!book.value && !deriving.value && !batch.value?.running);
  const deriveTip = computed(() =>
    book.value ? '重新勘定（已配好的图会保留）' : '这本书已经不在书架上了，AI 没有正文可读',
  );
  const pending = computed(() =>
    book.value
      ? chaptersToDerive(book.value, (no) => docVersion.value >= 0 && !!getBibleDoc(bookId.value, no))
      : [],
  );

  const warn = (message: string, duration = 3000) => feedback.toast('warning', message, { duration });
  const done = (message: string) => feedback.toast('success', message);

  function loadStyleEditor() {
    const text = bible.value ? styleBriefText(bible.value) : '';
    styleText.value = text;
    styleSaved.value = text;
    styleKey.value = currentKey.value;
  }

  function store(next: BibleDoc): BibleDoc {
    const saved = saveBibleDoc(next);
    docVersion.value++;
    if (!saved.persisted) warn(STORAGE_REFUSED_TEXT);
    return saved.doc;
  }

  /** Changes one chapter's bible: the open document when the chapter is open, else the stored one. */
  function change(id: string, no: number, fn: ChapterChange) {
    const isOpen = docKey(id, no) === currentKey.value && usable.value;
    const out = updateChapterBible(id, no, fn, isOpen ? doc.value : null);
    if (out.status === 'stored') {
      docVersion.value++;
      if (isOpen) doc.value = out.doc;
    }
    return out;
  }

  function changeOpen(fn: ChapterChange) {
    const out = change(bookId.value, chapterNo.value, fn);
    if (out.status === 'stored' && !out.persisted) warn(STORAGE_REFUSED_TEXT);
  }

  /** Commits the style editor into the chapter it was loaded for. */
  function commitStyle() {
    const key = styleKey.value;
    const text = styleText.value;
    if (!key || text === styleSaved.value) return;
    const { bookId: id, chapterNo: no } = splitDocKey(key);
    const saved = styleSaved.value;
    const out = change(id, no, (next) => {
      const c = commitStyleText(next.style, text, saved);
      if (c.changed) next.style = c.style;
      return c.changed;
    });
    if (out.status === 'stored' && !out.persisted) {
      warn(STORAGE_REFUSED_TEXT);
      return;
    }
    if (key === currentKey.value) styleSaved.value = text;
  }

  return {
    route,
    router,
    library,
    books,
    bookId,
    chapterNo,
    doc,
    deriving,
    batch,
    busy,
    styleText,
    styleSaved,
    styleKey,
    lightbox,
    pick,
    shoot,
    specLine,
    life,
    onPage,
    docVersion,
    book,
    usable,
    bible,
    currentKey,
    draftFromFirst,
    chapters,
    issues,
    progress,
    quota,
    rows,
    category,
    styleDirty,
    canDerive,
    deriveTip,
    pending,
    warn,
    done,
    loadStyleEditor,
    store,
    change,
    changeOpen,
    commitStyle,
  };
}

export type BibleCore = ReturnType<typeof createBibleCore>;
