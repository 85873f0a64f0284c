// The shot studio's shared core: the open chapter and its board, the studio options and the
// selection on the bar, what is read from them, and the page's life.
import { computed, ref, shallowRef } from 'vue';
import { useRoute, useRouter } from 'vue-router';
import type { Bible } from '@/domain/bible';
import { findMentionedNames } from '@/domain/castFrame';
import { useCreditsStore } from '@/stores/credits';
import { useLibraryStore } from '@/stores/library';
import type { ChapterSignature } from '../board/boardCache';
import type { BoardShot } from '../board/boardShot';
import { boardCastGaps, castListFor, castMissingMap, type Subject } from '../render/castGate';
import { auditBoard, shotAuditInput } from '../board/shotAudit';
import type { RulesBadge } from '../board/shotRules';
import {
  bannerPieces,
  bannerState,
  type BibleInfo,
  type ChapterEntry,
  type ChapterInfo,
  chapterKey,
  chapterShots,
  draftNote,
  fitBadge,
  headLine,
  readStudioRoute,
  totalSeconds,
} from './shotStudio';
import {
  barModels,
  barSuppliersOf,
  currentModel,
  durMaxOf,
  type MarkedSupplier,
  modelsOf,
  offeredModels,
  promptLimitOf,
  type StudioOptionsIn,
  type StudioSelection,
} from './studioSelection';
import { usePresence } from '@/composables/usePresence';

export function createShotStudioCore() {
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

  // The page's life, read by the parts of the page as `life.alive`.
  const presence = usePresence();
  const life = {
    get alive() {
      return presence.alive();
    },
  };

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

  return {
    route,
    router,
    library,
    credits,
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
    options,
    optionsLoading,
    optionsError,
    selection,
    suppliers,
    rulesBadge,
    panelKey,
    life,
    key,
    splitBusy,
    models,
    model,
    durations,
    durMax,
    promptLimit,
    shots,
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
  };
}

export type ShotStudioCore = ReturnType<typeof createShotStudioCore>;
