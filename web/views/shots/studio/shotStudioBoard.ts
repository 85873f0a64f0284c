// The shot studio's board: loading the chapter from the route, the board cache that keeps the
// chapter a scheduled save was made for, the AI split whose late answer is never shown on another
// chapter, and the size of the batch the route names.
import { watch } from 'vue';
import { apiGet } from '@/api/client';
import { feedback } from '@/composables/useFeedback';
import type { RenderJob } from '@/api/studio';
import { createBoardSaver } from '../board/boardCache';
import type { BoardShot } from '../board/boardShot';
import { boardSeconds, jobTotalOf, loadChapter, runSplitFlow, subjectsForBookChange } from './shotStudio';
import type { ShotStudioCore } from './shotStudioCore';

export function useShotStudioBoard(core: ShotStudioCore) {
  const {
    library,
    routeState,
    bookId,
    chapterNo,
    label,
    info,
    text,
    bible,
    bibleInfo,
    chapters,
    loadError,
    signature,
    board,
    fromAi,
    splitKey,
    splitErr,
    subjects,
    jobTotal,
    life,
    key,
    splitBusy,
    durations,
    promptLimit,
    shots,
  } = core;

  // ---- the board cache ---------------------------------------------------------------------------
  const saver = createBoardSaver();

  function applyBoard(next: BoardShot[], ai: boolean) {
    board.value = next;
    fromAi.value = ai;
  }

  watch(
    board,
    (next) => {
      saver.schedule({
        bookId: bookId.value,
        chapter: chapterNo.value,
        sig: signature.value,
        shots: next,
        fromAi: fromAi.value,
        total: boardSeconds(next),
      });
    },
    { deep: true },
  );

  // ---- loading -----------------------------------------------------------------------------------
  function load() {
    const previousBook = bookId.value;
    void saver.flush();
    const r = routeState.value;
    bookId.value = r.bookId;
    chapterNo.value = r.chapterNo;
    const bookChanged = !!previousBook && previousBook !== r.bookId;
    const loaded = loadChapter(r.bookId, r.chapterNo, library, bookChanged ? [] : subjects.value);
    label.value = loaded.label;
    info.value = loaded.info;
    text.value = loaded.text;
    bible.value = loaded.bible;
    bibleInfo.value = loaded.bibleInfo;
    chapters.value = loaded.chapters;
    loadError.value = loaded.error;
    signature.value = loaded.signature;
    subjects.value = subjectsForBookChange(subjects.value, loaded, bookChanged);
  }

  async function split(force: boolean) {
    if (splitBusy.value) return;
    const mine = key.value;
    splitKey.value = mine;
    try {
      await runSplitFlow(
        {
          bookId: bookId.value,
          chapterNo: chapterNo.value,
          text: text.value,
          signature: signature.value,
          bible: bible.value,
          shotMax: shots.value.shotMax,
          shotTarget: shots.value.shotTarget,
          promptLimit: promptLimit.value,
        },
        force,
        {
          durations: [...durations.value],
          isCurrent: () => life.alive && key.value === mine,
          feedback,
          apply: applyBoard,
          setError: (e) => (splitErr.value = e),
        },
      );
    } finally {
      if (splitKey.value === mine) splitKey.value = '';
    }
  }

  async function readJobTotal() {
    const id = routeState.value.job;
    if (!id) {
      jobTotal.value = 0;
      return;
    }
    try {
      const job = await apiGet<RenderJob>(`/api/v1/render/jobs/${encodeURIComponent(id)}`, { silent: true });
      if (routeState.value.job === id) jobTotal.value = jobTotalOf(job);
    } catch {
      if (routeState.value.job === id) jobTotal.value = 0;
    }
  }

  return { saver, load, split, readJobTotal };
}
