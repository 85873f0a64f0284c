// The shot studio's state and actions: one chapter of one book, its board from the board cache or
// from an AI split, the studio options and the selection on the bar, the rendering, and the way
// back and on. A split that answers after the user moved on is stored under its own chapter and
// never shown; a scheduled save keeps the chapter it was made for.
import { computed, onBeforeUnmount, onMounted, reactive, ref, shallowRef, useTemplateRef, watch } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import { ElMessage } from 'element-plus';
import { apiGet } from '@/api/client';
import { fetchCapabilities } from '@/stores/app';
import { useCreditsStore } from '@/stores/credits';
import { useLibraryStore } from '@/stores/library';
import type { Bible } from '@/domain/bible';
import { findMentionedNames } from '@/domain/castFrame';
import { renderJobsQuery } from '@/stores/handoffs/jobSource';
import { prepareArchive, verifyArchivedShots } from '@/archive/renderQueue';
import type { RenderJob, StudioOptions } from '@/api/studio';
import { createBoardSaver, type ChapterSignature } from './boardCache';
import type { BoardShot } from './boardShot';
import { fitBoardAt } from './boardTiers';
import { boardCastGaps, castListFor, castMissingMap, type Subject } from './castGate';
import {
  adoptServerRules,
  currentShotRules,
  panelNeedsRebuild,
  rulesBadgeAfterOffer,
  rulesUpdatedToast,
  shouldReloadOnFocus,
  type RulesBadge,
} from './shotRules';
import {
  bannerPieces,
  bannerState,
  boardSeconds,
  chapterKey,
  chapterQuery,
  chapterShots,
  draftNote,
  fitBadge,
  jobTotalOf,
  jobsPageJob,
  pickedChapter,
  headLine,
  loadChapter,
  readStudioRoute,
  runSplitFlow,
  subjectsForBookChange,
  totalSeconds,
  type BibleInfo,
  type ChapterEntry,
  type ChapterInfo,
  type Toast,
} from './shotStudio';
import {
  correctForModel,
  currentModel,
  durMaxOf,
  barModels,
  barSuppliersOf,
  initialSelection,
  markSuppliers,
  offeredModels,
  modelForSupplier,
  modelsOf,
  optionsErrorText,
  promptLimitOf,
  secondsFromBar,
  type MarkedSupplier,
  type StudioOptionsIn,
  type StudioSelection,
} from './studioSelection';
import { auditBoard, shotAuditInput } from './shotAudit';
import type { AiCostRequest } from '@/components/dialogRules';
import { batchTitle } from './shotRender';
import { maxInflightOf } from './studioSelection';
import { useShotRendering } from './useShotRendering';

export const SPLITTING_HINT = '正在按剧情设定拆分镜，拆完就能生成…';

export function useShotStudioPage() {
  const route = useRoute();
  const router = useRouter();
  const library = useLibraryStore();
  const credits = useCreditsStore();

  // ---- page state ----------------------------------------------------------------------------------
  const routeState = computed(() => readStudioRoute(route.query));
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
  const board = ref<BoardShot[]>([]);
  const fromAi = ref(false);
  const splitKey = ref('');
  const splitErr = ref('');
  const subjects = ref<Subject[]>([]);
  const jobTotal = ref(0);

  const options = shallowRef<StudioOptionsIn | null>(null);
  const optionsLoading = ref(true);
  const optionsError = ref('');
  const selection = ref<StudioSelection | null>(null);
  const suppliers = ref<MarkedSupplier[]>([]);
  const rulesBadge = ref<RulesBadge | null>(null);
  const panelKey = ref(0);

  let alive = true;
  let lastFocusReload: number | null = null;
  let optionsInFlight = false;

  const key = computed(() => chapterKey(bookId.value, chapterNo.value));
  const splitBusy = computed(() => splitKey.value !== '' && splitKey.value === key.value);
  const models = computed(() => modelsOf(options.value));
  const model = computed(() => currentModel(models.value, selection.value?.modelKey ?? ''));
  const durations = computed(() => model.value?.durations ?? []);
  const durMax = computed(() => durMaxOf(model.value));
  const promptLimit = computed(() => promptLimitOf(options.value));
  const shots = computed(() => chapterShots(text.value));
  const total = computed(() =>
    totalSeconds(board.value, shots.value.timing.seconds, selection.value?.seconds ?? 5),
  );
  const cast = computed(() => castListFor(library.characters, info.value?.bookTitle ?? ''));
  const castMissing = computed(() =>
    castMissingMap(boardCastGaps(board.value, cast.value, findMentionedNames)),
  );
  const badge = computed(() => fitBadge(shots.value.timing.seconds, board.value.length));
  const head = computed(() => headLine(label.value, bibleInfo.value));
  const draft = computed(() => draftNote(bibleInfo.value));
  const showBanner = computed(() => routeState.value.fromJobs || routeState.value.shot > 0);
  const banner = computed(() =>
    bannerState({
      shot: routeState.value.shot,
      splitting: splitBusy.value,
      boardCount: board.value.length,
      jobTotal: jobTotal.value,
    }),
  );
  const bannerText = computed(() =>
    bannerPieces(banner.value, routeState.value.shot, board.value.length, jobTotal.value),
  );
  const focusIndex = computed(() => (banner.value === 'ok' ? routeState.value.shot - 1 : -1));
  const scriptSource = computed(() => label.value);

  const barSuppliers = computed(() => barSuppliersOf(suppliers.value));
  const barModelList = computed(() =>
    barModels(offeredModels(models.value, selection.value?.supplierCode ?? '')),
  );
  const audit = computed(() =>
    board.value.length
      ? auditBoard(
          board.value.map((x) =>
            shotAuditInput(x, bible.value, promptLimit.value, {
              label: model.value?.label,
              nativeAudio: model.value?.nativeAudio,
            }),
          ),
        )
      : null,
  );

  function setSelection(patch: Partial<StudioSelection>) {
    if (selection.value) selection.value = { ...selection.value, ...patch };
  }

  const toast = (t: Toast) => ElMessage({ type: t.type, message: t.text, duration: t.duration });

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
          isCurrent: () => alive && key.value === mine,
          toast,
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

  // ---- options and selection ---------------------------------------------------------------------
  async function loadOptions(first: boolean) {
    optionsInFlight = true;
    const versionBefore = currentShotRules().version;
    try {
      const o = (await apiGet<StudioOptions>('/api/v1/studio/options', { silent: true })) as StudioOptionsIn;
      if (!alive) return;
      const offer = adoptServerRules(o.rules);
      rulesBadge.value = rulesBadgeAfterOffer(offer, o.rulesSource);
      if (panelNeedsRebuild(versionBefore, first)) panelKey.value += 1;
      if (!first) {
        const note = rulesUpdatedToast(versionBefore, offer);
        if (note) ElMessage({ type: 'info', message: note });
        return;
      }
      options.value = o;
      selection.value = initialSelection(o);
      optionsError.value = '';
    } catch (e) {
      if (first) optionsError.value = optionsErrorText(e instanceof Error ? e.message : '');
    } finally {
      optionsInFlight = false;
      if (first) optionsLoading.value = false;
    }
  }

  async function loadSuppliers() {
    try {
      const caps = await fetchCapabilities();
      if (alive) suppliers.value = markSuppliers(options.value, caps);
    } catch {
      if (alive) suppliers.value = markSuppliers(options.value, null);
    }
  }

  function onFocus() {
    const now = Date.now();
    if (!shouldReloadOnFocus(optionsInFlight, lastFocusReload, now)) return;
    lastFocusReload = now;
    void loadOptions(false);
  }

  function setModel(keyOf: string) {
    const sel = selection.value;
    if (!sel || keyOf === sel.modelKey) return;
    const m = models.value.find((x) => x.key === keyOf) ?? null;
    if (!m) return;
    const fixed = correctForModel(m, sel.qualityKey, sel.seconds);
    selection.value = { ...sel, modelKey: m.key, supplierCode: m.supplierCode, ...fixed };
    const fit = fitBoardAt('model', board.value, m.durations, m.label);
    if (fit) {
      board.value = fit.shots;
      toast(fit.message);
    }
  }

  function setSupplier(code: string) {
    const sel = selection.value;
    if (!sel || code === sel.supplierCode) return;
    selection.value = { ...sel, supplierCode: code };
    const m = modelForSupplier(models.value, options.value?.suppliers ?? [], code);
    if (m) setModel(m.key);
  }

  function setSeconds(v: unknown) {
    if (selection.value)
      selection.value = { ...selection.value, seconds: secondsFromBar(v, selection.value.seconds) };
  }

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
    if (!alive) return;
    void credits.fetchBalance().catch(() => {});
    void loadSuppliers();
    void prepareArchive().catch(() => false);
    void readJobTotal();
    window.addEventListener('focus', onFocus);
    if (text.value) void split(false);
  });

  onBeforeUnmount(() => {
    alive = false;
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
