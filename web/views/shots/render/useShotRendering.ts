// The shot studio's rendering on the page: the renderer of `shotRender.ts` with the real services,
// the shown price kept fresh, the run cache saved and restored per chapter, the change signals of
// the other pages, and the loops stopped when the page is left.
import { computed, onBeforeUnmount, reactive, ref, watch, type Ref } from 'vue';
import { feedback } from '@/composables/useFeedback';
import { apiGet, resolveMediaUrl } from '@/api';
import { useAppStore } from '@/stores/app';
import { useCreditsStore } from '@/stores/credits';
import { noteRenderJob, noteRenderJobs } from '@/stores/renderCharges';
import type { Bible } from '@/domain/bible';
import type { AiCostRequest } from '@/components/dialogRules';
import { findMentionedNames } from '@/domain/castFrame';
import { enqueueArchive } from '@/archive/renderQueue';
import {
  jobsChangedTick,
  jobsDeletedIds,
  notifyJobsChanged,
  worksChangedTick,
  worksDeletedItems,
} from '@/stores/handoffs/renderSync';
import { offPeakSaving as savingOf } from '@/components/studioBar/studioBar';
import {
  createRenderJob,
  getOffPeakQuote,
  getStudioTask,
  listStudioTasks,
  quoteStudioPrice,
  realClock,
  type OffPeakQuote,
  type RenderJob,
  type StudioModel,
} from '@/api/studio';
import type { BoardShot } from '../board/boardShot';
import { boardCastGaps, shotCastRefs, shotFirstFrame, type CastMember, type Subject } from './castGate';
import { studioFramePlanning } from './shotFrames';
import {
  createPriceRefresher,
  createRenderState,
  createShotRenderer,
  doneAfterDelete,
  doneAfterMove,
  priceHint,
  shownCredits,
  timingHint,
  type RenderChapter,
  type RenderDeps,
} from './shotRender';
import {
  batchToFollow,
  createRunSaver,
  loadDoneShots,
  onJobsDeleted,
  onShotDeleted,
  onShotMoved,
  onWorksDeleted,
  reconcileShotRuns,
  restoreShotRuns,
  runCacheKey,
  type RunsDeps,
} from './shotRuns';
import type { StudioSelection } from '../studio/studioSelection';
import { usePresence } from '@/composables/usePresence';

export interface ShotRenderingInput {
  bookId: Readonly<Ref<string>>;
  chapterNo: Readonly<Ref<number>>;
  chapter: () => RenderChapter;
  board: Ref<BoardShot[]>;
  bible: () => Bible | null;
  selection: Readonly<Ref<StudioSelection | null>>;
  model: () => StudioModel | null;
  promptLimit: () => number;
  maxInflight: () => number;
  cast: () => readonly CastMember[];
  subjects: () => readonly Subject[];
  audit: () => { headline: string; levelLabel: string } | null;
  confirm: (req: AiCostRequest) => Promise<boolean>;
}

/** A job read whose failures the page words itself (the follow loops poll every 4 s); the job
 *  read is noted for the balance, which follows its charges. */
const readJobQuietly = (jobId: string) =>
  apiGet<RenderJob>(`/api/v1/render/jobs/${encodeURIComponent(jobId)}`, { silent: true }).then(noteRenderJob);

export function useShotRendering(input: ShotRenderingInput) {
  const app = useAppStore();
  const credits = useCreditsStore();
  const state = reactive(createRenderState());
  const offPeak = ref<OffPeakQuote | null>(null);
  // The shown price: its credits, its rate and the seconds it bills (a board's own seconds).
  const quoted = reactive({ credits: 0, rate: 0, seconds: 0 });
  const doneShots = ref<number[]>([]);
  const { alive } = usePresence();

  const castContext = () => ({
    cast: input.cast(),
    subjects: input.subjects(),
    staticShotNoFrame: (app.config as Record<string, unknown>).static_shot_no_frame,
    frame: studioFramePlanning,
  });

  const deps: RenderDeps = {
    clock: realClock,
    quote: quoteStudioPrice,
    quoteOffPeak: (q) => getOffPeakQuote(q),
    // A job just made is live: the balance follows its charges from now on.
    createJob: async (req) => {
      const answer = await createRenderJob(req);
      noteRenderJobs([{ jobId: answer.jobId, status: 'queued' }]);
      return answer;
    },
    readJob: readJobQuietly,
    listTasks: (q) => listStudioTasks(q),
    getTask: getStudioTask,
    confirm: input.confirm,
    refreshBalance: async () => {
      await credits.fetchBalance();
      return credits.account ? credits.balance : undefined;
    },
    feedback,
    notifyJobsChanged: () => notifyJobsChanged(),
    enqueueArchive: (item) => void enqueueArchive(item, { auto: true }),
    resolveUrl: (u) => resolveMediaUrl(u),
    log: (m, d) => console.warn(m, d),
  };

  const renderer = createShotRenderer(
    state,
    {
      board: () => input.board.value,
      setBoard: (b) => (input.board.value = b),
      chapter: input.chapter,
      bible: input.bible,
      selection: () => {
        const s = input.selection.value;
        return {
          modelKey: s?.modelKey ?? '',
          qualityKey: s?.qualityKey ?? '',
          seconds: s?.seconds ?? 5,
          count: s?.count ?? 1,
          timing: s?.timing ?? 'now',
        };
      },
      model: input.model,
      promptLimit: input.promptLimit,
      maxInflight: input.maxInflight,
      offPeakQuote: () => offPeak.value,
      audit: input.audit,
      castGaps: () => boardCastGaps(input.board.value, input.cast(), findMentionedNames),
      castRefs: (shot) => shotCastRefs(shot, castContext()),
      firstFrame: (shot) => shotFirstFrame(shot, castContext()),
      setShownCredits: (c) => (quoted.credits = c),
      offPeakSaving: () => savingOf(offPeak.value, input.board.value.length),
    },
    deps,
  );

  // ---- the shown price ----
  const refresher = createPriceRefresher(async (stale) => {
    const s = input.selection.value;
    if (!s?.modelKey) return;
    const shots = input.board.value;
    try {
      if (shots.length) {
        const q = await renderer.quoteBoard(stale);
        if (stale()) return;
        quoted.credits = q.credits;
        quoted.rate = q.rate;
        quoted.seconds = q.seconds;
      } else {
        const q = await quoteStudioPrice({
          modelKey: s.modelKey,
          qualityKey: s.qualityKey,
          seconds: s.seconds,
          count: s.count,
        });
        if (stale()) return;
        quoted.credits = Number(q?.credits) || 0;
        quoted.rate = Number(q?.creditsPerSecond) || 0;
        quoted.seconds = s.seconds;
      }
    } catch {
      if (stale()) return;
      quoted.credits = 0;
      quoted.rate = 0;
      quoted.seconds = 0;
    }
  });
  let offPeakSeq = 0;
  async function refreshOffPeak() {
    const s = input.selection.value;
    if (!s?.modelKey) return;
    const mine = ++offPeakSeq;
    const durations = input.board.value.map((x) => x.duration);
    try {
      const q = await getOffPeakQuote({
        shotSeconds: s.seconds,
        modelKey: s.modelKey,
        quality: s.qualityKey,
        ...(durations.length ? { durations } : {}),
      });
      if (alive() && mine === offPeakSeq) offPeak.value = q;
    } catch {
      if (alive() && mine === offPeakSeq) offPeak.value = null;
    }
  }
  watch(
    () => {
      const s = input.selection.value;
      return [
        s?.modelKey,
        s?.qualityKey,
        s?.seconds,
        s?.count,
        input.board.value.map((x) => x.duration).join(','),
      ];
    },
    () => {
      if (!alive()) return;
      void refresher.refresh();
      void refreshOffPeak();
    },
    { immediate: true },
  );

  const timing = () => input.selection.value?.timing ?? 'now';
  const saving = computed(() => savingOf(offPeak.value, input.board.value.length));
  const bar = computed(() => ({
    busy: state.stage === 'quoting' || state.stage === 'submitting',
    credits: shownCredits(timing(), offPeak.value, quoted.credits),
    priceHint: priceHint({
      timing: timing(),
      offPeak: offPeak.value,
      rate: quoted.rate,
      seconds: quoted.seconds || (input.selection.value?.seconds ?? 5),
      count: input.selection.value?.count ?? 1,
    }),
    timingHint: timingHint(offPeak.value, saving.value),
    offPeakSaveCredits: saving.value,
    offPeakSavePercent: offPeak.value?.savePercent ?? 0,
  }));

  // ---- the run cache ----
  const saver = createRunSaver();
  const chapterRef = () => ({ bookTitle: input.chapter().bookTitle, chapterNo: input.chapter().chapterNo });
  let restoreKey = '';
  const runsDeps = (key: string): RunsDeps => ({
    readJob: readJobQuietly,
    listTasks: (q) => listStudioTasks(q),
    feedback,
    chapter: chapterRef,
    followBatch: (jobId) => void renderer.followBatchJob(jobId),
    isCurrent: () => alive() && restoreKey === key,
  });

  async function refreshDoneShots() {
    const got = await loadDoneShots((q) => listStudioTasks(q), chapterRef(), state);
    if (got && alive()) doneShots.value = got;
  }

  async function restore() {
    saver.flush();
    const key = runCacheKey(input.bookId.value, input.chapterNo.value);
    restoreKey = key;
    state.stage = 'idle';
    state.failMsg = '';
    state.resultOpen = false;
    state.directUrl = '';
    state.shownItem = null;
    doneShots.value = [];
    const found = await restoreShotRuns(state, key, runsDeps(key));
    if (found && restoreKey === key) await refreshDoneShots();
  }

  watch(
    () => [state.runs, state.rows, state.jobId, state.jobPending, state.stage, state.offPeak],
    () => saver.schedule(input.bookId.value, input.chapterNo.value, state),
    { deep: true },
  );

  // ---- change signals ----
  watch(jobsChangedTick, () => {
    if (!alive()) return;
    const deleted = jobsDeletedIds.value;
    if (deleted.length) return onJobsDeleted(state, deleted, feedback);
    const deps = runsDeps(restoreKey);
    void reconcileShotRuns(state, deps).then(() => {
      const batch = batchToFollow(state);
      if (deps.isCurrent() && batch) deps.followBatch(batch);
    });
  });
  watch(worksChangedTick, () => {
    if (!alive()) return;
    onWorksDeleted(state, worksDeletedItems.value, feedback);
    state.rev += 1;
    void refreshDoneShots();
  });

  onBeforeUnmount(() => {
    refresher.stop();
    offPeakSeq += 1;
    renderer.dispose();
    saver.flush();
  });

  return {
    state,
    bar,
    doneShots,
    restore,
    submitBoard: () => renderer.submitBoard(),
    submitShot: (i: number) => renderer.submitShot(i),
    peekShot: (i: number) => renderer.peekShot(i),
    removeShot: (i: number) => {
      onShotDeleted(state, i, feedback);
      doneShots.value = doneAfterDelete(doneShots.value, i);
    },
    moveShot: (m: { from: number; to: number }) => {
      onShotMoved(state, m.from, m.to);
      if (m.from !== m.to) doneShots.value = doneAfterMove(doneShots.value, m.from, m.to);
    },
  };
}
