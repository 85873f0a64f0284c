// The story-bible page's style editor (restored, a preset or the book's category written in), the
// completion of the bible, the jump to a section and the hand-on to the shot studio.
import { feedback } from '@/composables/useFeedback';
import type { BibleSection, StylePreset } from '@/domain/bible';
import { applyStylePreset } from '@/domain/bibleStyle';
import type { BibleCore } from './biblePageCore';
import {
  applyCategory,
  completeBible,
  completionText,
  noTextWarning,
  shootChoice,
  shotsQuery,
} from './bibleView';

export function useBibleStyle(core: BibleCore) {
  const {
    router,
    chapterNo,
    doc,
    styleText,
    styleSaved,
    shoot,
    book,
    usable,
    bible,
    category,
    warn,
    done,
    store,
    changeOpen,
    commitStyle,
  } = core;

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
      feedback.toast('info', completionText(out.missingPictures), { duration: 6000 });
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

  return { restoreStyle, usePreset, useCategory, complete, goSection, startShooting, goShoot };
}
