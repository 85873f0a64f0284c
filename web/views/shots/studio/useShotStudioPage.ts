// The shot studio's state and actions: one chapter of one book, its board from the board cache or
// from an AI split, the studio options and the selection on the bar, the rendering, and the way
// back and on. A split that answers after the user moved on is stored under its own chapter and
// never shown; a scheduled save keeps the chapter it was made for. The page is put together here
// from its core, its board and its options; the rendering, the ways on and the life cycle are here.
import { computed, onBeforeUnmount, onMounted, reactive, useTemplateRef, watch } from 'vue';
import type { AiCostRequest } from '@/components/dialogRules';
import { prepareArchive, verifyArchivedShots } from '@/archive/renderQueue';
import { renderJobsQuery } from '@/stores/handoffs/jobSource';
import { createShotStudioCore } from './shotStudioCore';
import { useShotStudioBoard } from './shotStudioBoard';
import { useShotStudioOptions } from './shotStudioOptions';
import { batchTitle } from '../render/shotRender';
import { chapterQuery, jobsPageJob, pickedChapter } from './shotStudio';
import { maxInflightOf } from './studioSelection';
import { useShotRendering } from '../render/useShotRendering';

export const SPLITTING_HINT = '正在按剧情设定拆分镜，拆完就能生成…';

export function useShotStudioPage() {
  const core = createShotStudioCore();
  const { saver, load, split, readJobTotal } = useShotStudioBoard(core);
  const { loadOptions, loadSuppliers, onFocus, setModel, setSupplier, setSeconds } =
    useShotStudioOptions(core);
  const {
    router,
    credits,
    routeState,
    bookId,
    chapterNo,
    label,
    info,
    text,
    bible,
    chapters,
    loadError,
    board,
    fromAi,
    splitErr,
    subjects,
    options,
    optionsLoading,
    optionsError,
    selection,
    rulesBadge,
    panelKey,
    life,
    key,
    splitBusy,
    model,
    durations,
    durMax,
    promptLimit,
    total,
    cast,
    castMissing,
    badge,
    head,
    draft,
    showBanner,
    banner,
    bannerText,
    focusIndex,
    scriptSource,
    barSuppliers,
    barModelList,
    audit,
    setSelection,
  } = core;

  // ---- navigation --------------------------------------------------------------------------------
  const toBible = () =>
    router.push({ path: '/bible', query: { book: bookId.value, chapter: String(chapterNo.value) } });
  const toNovel = () => router.push({ path: '/novel' });
  const cancelFocus = () =>
    router.replace({ path: '/shots', query: { book: bookId.value, chapter: String(chapterNo.value) } });
  function pickChapter(value: string) {
    const no = pickedChapter(value, chapterNo.value);
    if (no === null) return;
    void router.replace({ path: '/shots', query: { ...chapterQuery(routeState.value, no) } });
  }

  // ---- rendering -----------------------------------------------------------------------------------
  // The cost dialog of the page's template (its `ref="costRef"`).
  const costRef = useTemplateRef<{ open(r: AiCostRequest): Promise<boolean> }>('costRef');
  const rendering = useShotRendering({
    bookId,
    chapterNo,
    chapter: () => ({
      bookId: bookId.value,
      bookTitle: info.value?.bookTitle ?? '',
      chapterTitle: info.value?.chapterTitle ?? '',
      chapterNo: chapterNo.value,
      label: label.value,
    }),
    board,
    bible: () => bible.value,
    selection,
    model: () => model.value,
    promptLimit: () => promptLimit.value,
    maxInflight: () => maxInflightOf(options.value),
    cast: () => cast.value,
    subjects: () => subjects.value,
    audit: () => audit.value,
    confirm: (r) => costRef.value?.open(r) ?? Promise.resolve(false),
  });
  const renderState = rendering.state;
  const resultTitle = computed(() => batchTitle(label.value, selection.value?.count ?? 1) || label.value);
  watch(key, () => void rendering.restore());
  const toEdit = () => router.push({ path: '/edit' });
  // The head's button, the banner's and the result area's all open the jobs page on one batch.
  const toJobs = () =>
    router.push({
      path: '/jobs',
      query: {
        ...renderJobsQuery(
          bookId.value,
          chapterNo.value,
          jobsPageJob(renderState.jobId, routeState.value.job),
        ),
      },
    });

  // ---- life cycle --------------------------------------------------------------------------------
  watch(
    () => [routeState.value.bookId, routeState.value.chapterNo] as const,
    () => {
      load();
      board.value = [];
      fromAi.value = false;
      splitErr.value = '';
      if (text.value) void split(false);
    },
  );
  watch(
    () => routeState.value.job,
    () => void readJobTotal(),
  );

  onMounted(async () => {
    load();
    void verifyArchivedShots().catch(() => 0);
    await loadOptions(true);
    if (!life.alive) return;
    void credits.fetchBalance().catch(() => {});
    void loadSuppliers();
    void prepareArchive().catch(() => false);
    void readJobTotal();
    window.addEventListener('focus', onFocus);
    if (text.value) void split(false);
  });

  onBeforeUnmount(() => {
    window.removeEventListener('focus', onFocus);
    void saver.flush();
  });

  return reactive({
    optionsLoading,
    optionsError,
    loadError,
    head,
    draft,
    rulesBadge,
    badge,
    chapters,
    chapterNo,
    showBanner,
    banner,
    bannerText,
    board,
    info,
    renderState,
    resultTitle,
    rendering,
    panelKey,
    total,
    promptLimit,
    durMax,
    subjects,
    splitBusy,
    splitErr,
    scriptSource,
    castMissing,
    focusIndex,
    selection,
    barModelList,
    barSuppliers,
    model,
    durations,
    options,
    audit,
    split,
    setModel,
    setSupplier,
    setSeconds,
    setSelection,
    pickChapter,
    toBible,
    toNovel,
    toJobs,
    cancelFocus,
    toEdit,
  });
}
