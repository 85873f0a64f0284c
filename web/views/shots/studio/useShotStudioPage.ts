// The shot studio's state and actions: one chapter of one book, its board from the board cache or
// from an AI split, the studio options and the selection on the bar, the rendering, and the way
// back and on. A split that answers after the user moved on is stored under its own chapter and
// never shown; a scheduled save keeps the chapter it was made for. The page is put together here
// from its core and its sections (the selection on the bar, the board, the cast and the banner),
// each the one writer of its own state, which the template takes as they are; the rendering, the
// ways on and the life cycle are here.
import { computed, onBeforeUnmount, onMounted, useTemplateRef, watch } from 'vue';
import type { AiCostRequest } from '@/components/dialogRules';
import { useSection } from '@/composables/useSection';
import { prepareArchive, verifyArchivedShots } from '@/archive/renderQueue';
import { renderJobsQuery } from '@/stores/handoffs/jobSource';
import { createShotStudioCore } from './shotStudioCore';
import { useShotStudioSections } from './shotStudioSections';
import { batchTitle } from '../render/shotRender';
import { chapterQuery, jobsPageJob, pickedChapter } from './shotStudio';
import { maxInflightOf } from './studioSelection';
import { useShotRendering } from '../render/useShotRendering';

export const SPLITTING_HINT = '正在按剧情设定拆分镜，拆完就能生成…';

export function useShotStudioPage() {
  const core = createShotStudioCore();
  const { router, credits, routeState, life } = core;
  const { selection, cast, board, banner } = useShotStudioSections(core);
  const { bookId, chapterNo, label, info, text, bible } = board;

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
    // The renderer's changes of the shots go through the board.
    board: computed({ get: () => board.shots.value, set: board.setShots }),
    bible: () => bible.value,
    selection: selection.chosen,
    model: () => selection.model.value,
    promptLimit: () => selection.promptLimit.value,
    maxInflight: () => maxInflightOf(selection.options.value),
    cast: () => cast.cast.value,
    subjects: () => cast.subjects.value,
    audit: () => board.audit.value,
    confirm: (r) => costRef.value?.open(r) ?? Promise.resolve(false),
  });
  const renderState = rendering.state;
  const resultTitle = computed(
    () => batchTitle(label.value, selection.chosen.value?.count ?? 1) || label.value,
  );
  watch(board.key, () => void rendering.restore());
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
      board.load();
      board.clear();
      if (text.value) void board.split(false);
    },
  );
  watch(
    () => routeState.value.job,
    () => void banner.readJobTotal(),
  );

  onMounted(async () => {
    board.load();
    void verifyArchivedShots().catch(() => 0);
    await selection.loadOptions(true);
    if (!life.alive) return;
    void credits.fetchBalance().catch(() => {});
    void selection.loadSuppliers();
    void prepareArchive().catch(() => false);
    void banner.readJobTotal();
    window.addEventListener('focus', selection.onFocus);
    if (text.value) void board.split(false);
  });

  onBeforeUnmount(() => {
    window.removeEventListener('focus', selection.onFocus);
    void board.saver.flush();
  });

  return useSection({
    selection: useSection(selection),
    board: useSection(board),
    cast: useSection(cast),
    banner: useSection(banner),
    rendering,
    renderState,
    resultTitle,
    pickChapter,
    toBible,
    toNovel,
    toJobs,
    cancelFocus,
    toEdit,
  });
}
