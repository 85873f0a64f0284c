// The story-bible page's cards: their pictures (drawn, refined, picked from the library, unlinked,
// shown large), the lock and the text of a card; a card action's result goes to the chapter it
// was started for.
import { feedback } from '@/composables/useFeedback';
import { computed } from 'vue';
import type { CastChoice } from '@/components/dialogRules';
import {
  type BibleJob,
  generatePortrait,
  generateScenePicture,
  outcomeNotice,
  refineLook,
} from './bibleActions';
import {
  cardActionMark,
  type CardKind,
  emptyPickText,
  linkPicture,
  missingPictureIndexes,
  pickChoicesOf,
  setCardText,
  toggleLocked,
  unlinkPicture,
} from './biblePage';
import { announceStored, type BibleCore } from './biblePageCore';
import { docKey, STORAGE_REFUSED_TEXT } from './bibleView';

export function useBibleCards(core: BibleCore) {
  const {
    library,
    bookId,
    chapterNo,
    doc,
    busy,
    lightbox,
    pick,
    life,
    onPage,
    docVersion,
    book,
    usable,
    bible,
    currentKey,
    warn,
    done,
    change,
    changeOpen,
  } = core;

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
      base: () => (life.alive && docKey(id, no) === currentKey.value && usable.value ? doc.value : null),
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
        if (life.alive && docKey(job.bookId, job.chapterNo) === currentKey.value) doc.value = out.doc;
        else announceStored(docKey(job.bookId, job.chapterNo));
      }
      if (onPage()) {
        const n = outcomeNotice(action, item.name, out);
        feedback.toast(n.type, n.message);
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
      feedback.toast('info', '都配齐了，没有要补的');
      return;
    }
    const key = currentKey.value;
    for (const i of todo) {
      if (!life.alive || currentKey.value !== key) return;
      await (kind === 'character' ? generateCharacter(i) : generateScene(i));
    }
  }

  const pickChoices = computed<CastChoice[]>(() =>
    pick.value ? pickChoicesOf(pick.value.kind, library.characters, library.assets) : [],
  );

  function openPick(kind: CardKind, index: number) {
    if (!pickChoicesOf(kind, library.characters, library.assets).length) {
      feedback.toast('info', emptyPickText(kind));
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

  return {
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
  };
}
