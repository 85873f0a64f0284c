// The shot studio's board: the chapter the route names, loaded with its bible, and its shots; the
// board cache that keeps the chapter a scheduled save was made for, the AI split whose late answer
// is never shown on another chapter, and what is read from the chapter and the board (its length,
// the head's lines, the audit). It alone writes the chapter and the shots.
import { computed, ref, shallowRef, watch } from 'vue';
import { readOnlyRef } from '@/composables/useSection';
import type { StudioModel } from '@/api/studio';
import type { Bible } from '@/domain/bible';
import { createBoardSaver, type ChapterSignature } from '../board/boardCache';
import type { BoardShot } from '../board/boardShot';
import { fitBoardAt } from '../board/boardTiers';
import { auditBoard, shotAuditInput } from '../board/shotAudit';
import {
  boardSeconds,
  type BibleInfo,
  type ChapterEntry,
  type ChapterInfo,
  chapterKey,
  chapterShots,
  draftNote,
  fitBadge,
  headLine,
  loadChapter,
  runSplitFlow,
  tellFit,
  totalSeconds,
} from './shotStudio';
import type { ShotStudioCast } from './shotStudioCast';
import type { ShotStudioCore } from './shotStudioCore';
import type { ShotStudioSelection } from './shotStudioOptions';

export function useShotStudioBoard(
  core: ShotStudioCore,
  selection: ShotStudioSelection,
  cast: ShotStudioCast,
) {
  const { library, routeState, life, feedback } = core;
  const { durations, promptLimit, model } = selection;

  const bookId = ref('');
  const chapterNo = ref(1);
  const label = ref('');
  const info = ref<ChapterInfo | null>(null);
  const text = ref('');
  const bible = shallowRef<Bible | null>(null);
  const bibleInfo = ref<BibleInfo | null>(null);
  const chapters = ref<ChapterEntry[]>([]);
  const loadError = ref('');
  const signature = ref<ChapterSignature>({ text: '', bible: '' });
  const shots = ref<BoardShot[]>([]);
  const fromAi = ref(false);
  /** The chapter a split is under way for ('' for none). */
  const splitKey = ref('');
  const splitErr = ref('');

  const key = computed(() => chapterKey(bookId.value, chapterNo.value));
  const splitBusy = computed(() => splitKey.value !== '' && splitKey.value === key.value);
  const plan = computed(() => chapterShots(text.value));
  const total = computed(() =>
    totalSeconds(shots.value, plan.value.timing.seconds, selection.chosen.value?.seconds ?? 5),
  );
  const badge = computed(() => fitBadge(plan.value.timing.seconds, shots.value.length));
  const head = computed(() => headLine(label.value, bibleInfo.value));
  const draft = computed(() => draftNote(bibleInfo.value));
  const scriptSource = computed(() => label.value);
  const audit = computed(() =>
    shots.value.length
      ? auditBoard(
          shots.value.map((x) =>
            shotAuditInput(x, bible.value, promptLimit.value, {
              label: model.value?.label,
              nativeAudio: model.value?.nativeAudio,
            }),
          ),
        )
      : null,
  );

  // ---- the board cache ---------------------------------------------------------------------------
  const saver = createBoardSaver();

  function applyBoard(next: BoardShot[], ai: boolean) {
    shots.value = next;
    fromAi.value = ai;
  }

  watch(
    shots,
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

  // ---- the shots ---------------------------------------------------------------------------------

  /** The shots as the board panel or the renderer changed them. */
  function setShots(next: BoardShot[]) {
    shots.value = next;
  }

  /** Another model was chosen: the shots are fitted to its lengths, and the fit is told. */
  function fitToModel(m: StudioModel) {
    const fit = fitBoardAt('model', shots.value, m.durations, m.label);
    if (fit) {
      shots.value = fit.shots;
      tellFit(feedback, fit.message);
    }
  }

  /** Another chapter is open: the shots of the one before go. */
  function clear() {
    shots.value = [];
    fromAi.value = false;
    splitErr.value = '';
  }

  // ---- loading -----------------------------------------------------------------------------------
  function load() {
    const previousBook = bookId.value;
    void saver.flush();
    const r = routeState.value;
    bookId.value = r.bookId;
    chapterNo.value = r.chapterNo;
    const bookChanged = !!previousBook && previousBook !== r.bookId;
    const loaded = loadChapter(r.bookId, r.chapterNo, library, bookChanged ? [] : cast.subjects.value);
    label.value = loaded.label;
    info.value = loaded.info;
    text.value = loaded.text;
    bible.value = loaded.bible;
    bibleInfo.value = loaded.bibleInfo;
    chapters.value = loaded.chapters;
    loadError.value = loaded.error;
    signature.value = loaded.signature;
    cast.chapterLoaded(loaded, bookChanged);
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
          shotMax: plan.value.shotMax,
          shotTarget: plan.value.shotTarget,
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

  return {
    bookId: readOnlyRef(bookId),
    chapterNo: readOnlyRef(chapterNo),
    label: readOnlyRef(label),
    info: readOnlyRef(info),
    text: readOnlyRef(text),
    bible: readOnlyRef(bible),
    chapters: readOnlyRef(chapters),
    loadError: readOnlyRef(loadError),
    shots: readOnlyRef(shots),
    splitErr: readOnlyRef(splitErr),
    key,
    splitBusy,
    total,
    badge,
    head,
    draft,
    scriptSource,
    audit,
    saver,
    setShots,
    fitToModel,
    clear,
    load,
    split,
  };
}

export type ShotStudioBoard = ReturnType<typeof useShotStudioBoard>;
