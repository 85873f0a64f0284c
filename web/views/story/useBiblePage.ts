// The story-bible page's state and actions: the open chapter's document, its derivation (one
// chapter or the rest of the book), the card actions and links, the style editor, and the hand-on
// to the shot studio. Every change is stored at once. A result that arrives late is stored into
// the chapter it was started for and shown only while that chapter is open.
import { computed, h, onBeforeUnmount, onMounted, reactive, ref, shallowRef, watch } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import { ElMessage, ElMessageBox } from 'element-plus';
import { rememberBibleBook } from '@/stores/nav';
import { fetchCapabilities } from '@/stores/app';
import {
  deleteBibleDoc,
  getBibleDoc,
  getBibleDocOrDraft,
  saveBibleDoc,
  type BibleDoc,
} from '@/stores/bibles';
import { useLibraryStore } from '@/stores/library';
import { countWords, listBooks, type Book } from '@/stores/novels';
import {
  bibleProgress,
  normalizeBible,
  summarizeBibleIssues,
  type Bible,
  type BibleSection,
  type StylePreset,
} from '@/domain/bible';
import { deriveBible } from './bibleDerive';
import {
  generatePortrait,
  generateScenePicture,
  outcomeNotice,
  refineLook,
  type BibleJob,
} from './bibleActions';
import {
  cardActionMark,
  emptyPickText,
  linkPicture,
  missingPictureIndexes,
  pickChoicesOf,
  setCardText,
  splitDocKey,
  toggleLocked,
  unlinkPicture,
  type CardKind,
} from './biblePage';
import { applyStylePreset, styleBriefText } from '@/domain/bibleStyle';
import {
  STORAGE_REFUSED_TEXT,
  applyCategory,
  batchConfirmText,
  batchEndText,
  bibleQueryOf,
  chaptersToDerive,
  commitStyleText,
  completeBible,
  completionText,
  docKey,
  dropDanglingLinks,
  droppedLinksText,
  isUsableBible,
  deriveDoneText,
  lockQuota,
  noTextWarning,
  queryNeedsRewrite,
  readBibleQuery,
  runBatch,
  shootChoice,
  shootingRows,
  shotsQuery,
  updateChapterBible,
  videoSpecLine,
  type BatchState,
  type ChapterChange,
} from './bibleView';
import type { CastChoice, LightboxItem } from '@/components/dialogRules';

// The view is mounted afresh for every chapter (the route query changes), so what runs belongs
// to the module: a batch runs on across chapter switches and stops only when the user leaves the
// page; a derivation and the card actions under way show on whichever view is open; a result
// stored after its view went away is announced so that the view of that chapter reloads it.
const sharedBatch = ref<BatchState | null>(null);
const sharedDeriving = ref(false);
const sharedBusy = reactive(new Set<string>());
const storedLate = ref<{ key: string; seq: number } | null>(null);
let lateSeq = 0;
function announceStored(key: string): void {
  storedLate.value = { key, seq: ++lateSeq };
}

export function useBiblePage() {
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
  let alive = true;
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

  const warn = (message: string, duration = 3000) => ElMessage({ type: 'warning', message, duration });
  const done = (message: string) => ElMessage({ type: 'success', message });

  // ---- opening and storing ------------------------------------------------------------------------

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

  function open(id: string, no: number) {
    bookId.value = id;
    chapterNo.value = Math.max(1, Math.floor(no));
    books.value = listBooks();
    rememberBibleBook(id);
    let next = getBibleDoc(id, chapterNo.value);
    if (next && isUsableBible(next.bible)) {
      const out = dropDanglingLinks(
        normalizeBible(next.bible),
        (cid) => !!library.getCharacter(cid),
        (aid) => !!library.getAsset(aid),
      );
      if (out.dropped > 0) {
        next = store({ ...next, bible: out.bible as unknown as BibleDoc['bible'] });
        ElMessage({ type: 'info', message: droppedLinksText(out.dropped) });
      }
    }
    doc.value = next;
    loadStyleEditor();
    if (queryNeedsRewrite(route.query, id, chapterNo.value)) {
      void router.replace({ path: '/bible', query: bibleQueryOf(id, chapterNo.value) });
    }
  }

  function clearToShelf() {
    bookId.value = '';
    chapterNo.value = 1;
    doc.value = null;
    books.value = listBooks();
    loadStyleEditor();
  }

  /** Commits a pending style edit and stores the open document before another one is opened. */
  function leaveChapter() {
    commitStyle();
    if (doc.value && usable.value) doc.value = store(doc.value);
  }

  function chooseChapter(no: number) {
    if (no === chapterNo.value) return;
    leaveChapter();
    void router.replace({ path: '/bible', query: bibleQueryOf(bookId.value, no) });
  }

  function openBook(id: string) {
    void router.replace({ path: '/bible', query: bibleQueryOf(id, 1) });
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

  // ---- derivation -----------------------------------------------------------------------------

  async function derive() {
    if (deriving.value || batch.value?.running) return;
    const id = bookId.value;
    const no = chapterNo.value;
    deriving.value = true;
    try {
      const r = await deriveBible(id, no);
      docVersion.value++;
      if (r.ok && !alive) announceStored(docKey(id, no));
      if (!onPage()) return;
      if (!r.ok) {
        warn(r.error, 6000);
        return;
      }
      if (alive && docKey(id, no) === currentKey.value) {
        doc.value = r.doc;
        if (!styleDirty.value) loadStyleEditor();
      } else announceStored(docKey(id, no));
      if (r.persisted) done(deriveDoneText(r.elapsedMs));
      else warn('勘定成功，但本地存储写入失败 —— 刷新后可能会丢');
    } finally {
      deriving.value = false;
    }
  }

  async function deriveRest() {
    if (deriving.value || batch.value?.running || !book.value) return;
    const id = bookId.value;
    const title = book.value.title;
    const nos = pending.value;
    if (!nos.length) {
      ElMessage({ type: 'info', message: '这本书每一章都已经勘定过了' });
      return;
    }
    try {
      await ElMessageBox.confirm(
        h('div', { class: 'bible-confirm-text' }, batchConfirmText(title, nos)),
        '一键勘定全部章',
        {
          confirmButtonText: `开始勘定（${nos.length} 章）`,
          cancelButtonText: '算了',
          type: 'warning',
        },
      );
    } catch {
      return;
    }
    if (!onPage() || batch.value?.running) return;
    const out = await runBatch(nos, (no) => deriveBible(id, no), {
      stopped: () => !onPage(),
      onProgress: (s) => {
        batch.value = s;
        docVersion.value++;
      },
    });
    if (out.stoppedEarly || !onPage()) {
      batch.value = null;
      return;
    }
    if (out.failed.length) warn(batchEndText(title, out.total, out.failed), 8000);
    else done(batchEndText(title, out.total, []));
  }

  async function removeDoc() {
    try {
      await ElMessageBox.confirm(
        '会删掉这份剧情设定（配好的定妆照 / 场景图仍在素材库里，不会一起删）。书不受影响。',
        '删除剧情设定',
        { confirmButtonText: '删除', cancelButtonText: '算了', type: 'warning' },
      );
    } catch {
      return;
    }
    deleteBibleDoc(bookId.value, chapterNo.value);
    docVersion.value++;
    doc.value = null;
    loadStyleEditor();
    done('已删除');
  }

  // ---- pictures ---------------------------------------------------------------------------------

  function pictureOf(kind: CardKind, id: string | undefined): string {
    if (!id) return '';
    return (kind === 'character' ? library.getCharacter(id)?.imageUrl : library.getAsset(id)?.dataUrl) ?? '';
  }

  const busyKey = (id: string, no: number, what: string) => `${docKey(id, no)}|${what}`;
  const isBusy = (what: string) => busy.has(busyKey(bookId.value, chapterNo.value, what));

  /** The job of one card action on the open chapter; its result goes to that chapter. */
  function jobFor(index: number): BibleJob | null {
    const b = bible.value;
    if (!b) return null;
    const id = bookId.value;
    const no = chapterNo.value;
    return {
      bookId: id,
      chapterNo: no,
      index,
      bible: b,
      book: book.value,
      title: doc.value?.title ?? '',
      base: () => (alive && docKey(id, no) === currentKey.value && usable.value ? doc.value : null),
    };
  }

  async function runCardAction(action: 'portrait' | 'scene' | 'refine', index: number) {
    const job = jobFor(index);
    if (!job) return;
    const item = action === 'scene' ? job.bible.scenes[index] : job.bible.characters[index];
    if (!item) return;
    const what = cardActionMark(action, index);
    const key = busyKey(job.bookId, job.chapterNo, what);
    if (busy.has(key)) return;
    busy.add(key);
    try {
      const out =
        action === 'portrait'
          ? await generatePortrait(library, job)
          : action === 'scene'
            ? await generateScenePicture(library, job)
            : await refineLook(job);
      if (out.kind === 'done') {
        docVersion.value++;
        if (alive && docKey(job.bookId, job.chapterNo) === currentKey.value) doc.value = out.doc;
        else announceStored(docKey(job.bookId, job.chapterNo));
      }
      if (onPage()) {
        const n = outcomeNotice(action, item.name, out);
        ElMessage({ type: n.type, message: n.message });
      }
    } finally {
      busy.delete(key);
    }
  }

  const generateCharacter = (index: number) => runCardAction('portrait', index);
  const generateScene = (index: number) => runCardAction('scene', index);
  const refine = (index: number) => runCardAction('refine', index);

  async function generateMissing(kind: CardKind) {
    const b = bible.value;
    if (!b) return;
    const todo = missingPictureIndexes(b, kind);
    if (!todo.length) {
      ElMessage({ type: 'info', message: '都配齐了，没有要补的' });
      return;
    }
    const key = currentKey.value;
    for (const i of todo) {
      if (!alive || currentKey.value !== key) return;
      await (kind === 'character' ? generateCharacter(i) : generateScene(i));
    }
  }

  const pickChoices = computed<CastChoice[]>(() =>
    pick.value ? pickChoicesOf(pick.value.kind, library.characters, library.assets) : [],
  );

  function openPick(kind: CardKind, index: number) {
    if (!pickChoicesOf(kind, library.characters, library.assets).length) {
      ElMessage({ type: 'info', message: emptyPickText(kind) });
      return;
    }
    pick.value = { kind, index, bookId: bookId.value, chapterNo: chapterNo.value };
  }

  function picked(libId: string) {
    const p = pick.value;
    pick.value = null;
    if (!p) return;
    const out = change(p.bookId, p.chapterNo, linkPicture(p.kind, p.index, libId));
    if (out.status === 'stored' && !out.persisted) warn(STORAGE_REFUSED_TEXT);
    else if (out.status === 'stored') done('已配好');
  }

  function clearLink(kind: CardKind, index: number) {
    changeOpen(unlinkPicture(kind, index));
  }

  function openLightbox(kind: CardKind, index: number) {
    const b = bible.value;
    if (!b) return;
    const item = kind === 'character' ? b.characters[index] : b.scenes[index];
    const src = pictureOf(
      kind,
      kind === 'character' ? b.characters[index]?.characterId : b.scenes[index]?.assetId,
    );
    if (!item || !src) return;
    lightbox.list = [{ src, title: item.name, desc: 'style' in item ? item.style : item.desc }];
    lightbox.index = 0;
    lightbox.open = true;
  }

  function toggleLock(index: number) {
    changeOpen(toggleLocked(index));
  }

  function editText(kind: CardKind, index: number, text: string) {
    changeOpen(setCardText(kind, index, text));
  }

  // ---- style ------------------------------------------------------------------------------------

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

  function restoreStyle() {
    styleText.value = styleSaved.value;
  }

  function usePreset(p: StylePreset) {
    styleText.value = applyStylePreset(styleText.value, p);
    commitStyle();
    done(`已套用「${p.label}」风格`);
  }

  function useCategory() {
    const c = category.value;
    styleText.value = applyCategory(styleText.value, c);
    commitStyle();
    done(`已把题材「${c}」写进总纲`);
  }

  // ---- completion, issues, shooting -----------------------------------------------------------

  function complete() {
    const b = bible.value;
    if (!b) return;
    const out = completeBible(b);
    if (out.lockedNow > 0) {
      changeOpen((next) => {
        next.characters = completeBible(next).bible.characters;
        return true;
      });
    }
    if (out.missingPictures > 0)
      ElMessage({ type: 'info', message: completionText(out.missingPictures), duration: 6000 });
    else done(completionText(0));
  }

  function goSection(section: BibleSection) {
    document.getElementById(`bible-${section}`)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
  }

  function startShooting() {
    if (!doc.value) {
      const n = chapterNo.value;
      warn(`第 ${n} 章还没勘定 —— 先点「勘定第 ${n} 章」把这一章的角色和场景定下来，再开机拍`);
      return;
    }
    const choice = shootChoice(book.value, chapterNo.value);
    if (choice.kind === 'go') goShoot(choice.chapterNo);
    else {
      shoot.preselect = choice.preselect;
      shoot.open = true;
    }
  }

  function goShoot(no: number) {
    const current = doc.value;
    if (!current) return;
    if (usable.value) doc.value = store(current);
    const chapter = book.value?.chapters.find((c) => c.no === no);
    if (no === 0 || !chapter || !chapter.content?.trim()) warn(noTextWarning(no), 5000);
    shoot.open = false;
    void router.push({ path: '/shots', query: shotsQuery(current.bookId, no) });
  }

  // ---- lifecycle ----------------------------------------------------------------------------------

  // A result stored for the open chapter by a view that is gone: read the document again.
  watch(storedLate, (late) => {
    if (!late || !alive || late.key !== currentKey.value) return;
    doc.value = getBibleDoc(bookId.value, chapterNo.value);
    docVersion.value++;
    if (!styleDirty.value) loadStyleEditor();
  });

  // A batch that ends reloads the open chapter's document (it may be one the batch derived).
  watch(
    () => batch.value?.running,
    (now, before) => {
      if (!before || now || !bookId.value) return;
      doc.value = getBibleDoc(bookId.value, chapterNo.value);
      if (!styleDirty.value) loadStyleEditor();
    },
  );

  watch(
    () => route.query,
    (q) => {
      if (route.path !== '/bible') return;
      const next = readBibleQuery(q);
      if (!next.book) {
        if (bookId.value) {
          leaveChapter();
          clearToShelf();
        }
        return;
      }
      if (next.book === bookId.value && next.chapter === chapterNo.value) return;
      leaveChapter();
      open(next.book, next.chapter);
    },
  );

  onMounted(() => {
    const q = readBibleQuery(route.query);
    if (q.book) open(q.book, q.chapter);
    void fetchCapabilities()
      .then((caps) => {
        if (alive) specLine.value = videoSpecLine(caps);
      })
      .catch(() => undefined);
  });

  onBeforeUnmount(() => {
    // Another chapter or book of this page (the query changed): the open one is stored first.
    if (onPage()) leaveChapter();
    else commitStyle();
    alive = false;
  });

  const goNovel = () =>
    void router.push({ path: '/novel', query: bookId.value ? { book: bookId.value } : {} });
  const goLibrary = () =>
    void router.push({
      path: '/library',
      query: { from: 'bible', book: bookId.value, chapter: String(chapterNo.value) },
    });
  const otherBook = () => {
    leaveChapter();
    void router.push({ path: '/bible' });
  };

  return reactive({
    books,
    bookId,
    chapterNo,
    doc,
    deriving,
    batch,
    styleText,
    lightbox,
    pick,
    shoot,
    book,
    usable,
    bible,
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
    chooseChapter,
    openBook,
    derive,
    deriveRest,
    removeDoc,
    pictureOf,
    isBusy,
    generateCharacter,
    generateScene,
    refine,
    generateMissing,
    pickChoices,
    openPick,
    picked,
    clearLink,
    openLightbox,
    toggleLock,
    editText,
    commitStyle,
    restoreStyle,
    usePreset,
    useCategory,
    complete,
    goSection,
    startShooting,
    goShoot,
    goNovel,
    goLibrary,
    otherBook,
  });
}
