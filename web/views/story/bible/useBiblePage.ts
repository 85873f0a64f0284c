// The story-bible page's state and actions: the open chapter's document, its derivation (one
// chapter or the rest of the book), the card actions and links, the style editor, and the hand-on
// to the shot studio. Every change is stored at once. A result that arrives late is stored into
// the chapter it was started for and shown only while that chapter is open. The page is put
// together here from its sections around one shared core.
import { reactive } from 'vue';
import { useBibleCards } from './biblePageCards';
import { createBibleCore } from './biblePageCore';
import { useBibleDerive } from './biblePageDerive';
import { useBibleOpening } from './biblePageOpen';
import { useBibleStyle } from './biblePageStyle';

export function useBiblePage() {
  const core = createBibleCore();
  return reactive({
    books: core.books,
    bookId: core.bookId,
    chapterNo: core.chapterNo,
    doc: core.doc,
    deriving: core.deriving,
    batch: core.batch,
    styleText: core.styleText,
    lightbox: core.lightbox,
    pick: core.pick,
    shoot: core.shoot,
    book: core.book,
    usable: core.usable,
    bible: core.bible,
    draftFromFirst: core.draftFromFirst,
    chapters: core.chapters,
    issues: core.issues,
    progress: core.progress,
    quota: core.quota,
    rows: core.rows,
    category: core.category,
    styleDirty: core.styleDirty,
    canDerive: core.canDerive,
    deriveTip: core.deriveTip,
    pending: core.pending,
    commitStyle: core.commitStyle,
    ...useBibleOpening(core),
    ...useBibleDerive(core),
    ...useBibleCards(core),
    ...useBibleStyle(core),
  });
}
