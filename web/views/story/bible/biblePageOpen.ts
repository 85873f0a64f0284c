// The story-bible page's opening: a chapter or book opened from the route, the open chapter stored
// before another is opened, the reloads when a result lands late or a batch ends, and the ways out
// of the page.
import { feedback } from '@/composables/useFeedback';
import { onBeforeUnmount, onMounted, watch } from 'vue';
import { normalizeBible } from '@/domain/bible';
import { fetchCapabilities } from '@/stores/app';
import { type BibleDoc, getBibleDoc } from '@/stores/bibles';
import { rememberBibleBook } from '@/stores/nav';
import { listBooks } from '@/stores/novels';
import { type BibleCore, storedLate } from './biblePageCore';
import {
  bibleQueryOf,
  dropDanglingLinks,
  droppedLinksText,
  isUsableBible,
  queryNeedsRewrite,
  readBibleQuery,
  videoSpecLine,
} from './bibleView';

export function useBibleOpening(core: BibleCore) {
  const {
    route,
    router,
    library,
    books,
    bookId,
    chapterNo,
    doc,
    batch,
    specLine,
    life,
    onPage,
    docVersion,
    usable,
    currentKey,
    styleDirty,
    loadStyleEditor,
    store,
    commitStyle,
  } = core;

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
        feedback.toast('info', droppedLinksText(out.dropped));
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

  // ---- lifecycle ----------------------------------------------------------------------------------

  // A result stored for the open chapter by a view that is gone: read the document again.
  watch(storedLate, (late) => {
    if (!late || !life.alive || late.key !== currentKey.value) return;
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
        if (life.alive) specLine.value = videoSpecLine(caps);
      })
      .catch(() => undefined);
  });

  onBeforeUnmount(() => {
    // Another chapter or book of this page (the query changed): the open one is stored first.
    if (onPage()) leaveChapter();
    else commitStyle();
    life.alive = false;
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

  return { chooseChapter, openBook, goNovel, goLibrary, otherBook };
}
