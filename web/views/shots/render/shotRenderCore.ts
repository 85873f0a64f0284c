// The shot renderer's shared core: the page's render state, its context and services, the life of
// the renderer (no read after it was disposed), the toast, and what the flows share: the price of a
// shot and of the board, a shot's first frame, the cost question, the archive of a finished shot,
// the remembered off-peak batch and the rows brought up to a job.
import type { OffPeakQuote, RenderJob } from '@/api/studio';
import { chapterClipsTitle } from '@/archive/fileNames';
import type { AiCostRequest } from '@/components/dialogRules';
import type { BoardShot } from '../board/boardShot';
import { packClips } from '../board/boardTiers';
import type { CastRef } from './castGate';
import { readFailure } from './shotRenderRules';
import type {
  BoardQuote,
  RenderContext,
  RenderDeps,
  RenderSelection,
  RenderState,
  RowStatus,
  ToastType,
} from './shotRenderTypes';

export function createRenderCore(state: RenderState, ctx: RenderContext, deps: RenderDeps) {
  const life = { alive: true };

  const toast = (type: ToastType, text: string, duration?: number) =>
    deps.feedback.toast(type, text, duration ? { duration } : undefined);
  const refreshQuietly = () => {
    void deps.refreshBalance().catch(() => undefined);
  };
  const balanceNow = async (): Promise<number | undefined> => {
    try {
      const b = await deps.refreshBalance();
      return typeof b === 'number' && Number.isFinite(b) ? b : undefined;
    } catch {
      return undefined;
    }
  };
  const durations = () => ctx.model()?.durations ?? [];

  /** The price of one shot: one quote for each clip it is packed into; `shouldStop` is asked
   * before each quote, and a stopped shot says so. */
  async function quoteShot(shot: BoardShot, sel: RenderSelection, shouldStop?: () => boolean) {
    const clips = packClips(shot.duration, durations()).clips;
    const out = { clips, credits: 0, seconds: 0, rate: 0, quotes: 0, stopped: false };
    for (const clip of clips) {
      if (shouldStop?.()) return { ...out, stopped: true };
      const q = await deps.quote({ modelKey: sel.modelKey, qualityKey: sel.qualityKey, seconds: clip });
      out.credits += Number(q?.credits) || 0;
      out.seconds += Number(q?.seconds) || 0;
      out.rate = Number(q?.creditsPerSecond) || 0;
      out.quotes += 1;
    }
    return out;
  }

  /** The first frame of a shot that has no cast portraits; one that cannot be drawn sends the
   * shot as text to video. */
  async function frameFor(
    shot: BoardShot,
    refs: readonly CastRef[],
    failNote: string,
  ): Promise<string | null> {
    if (refs.length) return null;
    try {
      return await ctx.firstFrame(shot);
    } catch (e) {
      deps.log(failNote, e);
      return null;
    }
  }

  /** Asks the user to confirm a price, showing the balance when it can be read. */
  async function confirmCost(req: AiCostRequest): Promise<boolean> {
    const balance = await balanceNow();
    if (balance !== undefined) req.balance = balance;
    return deps.confirm(req);
  }

  async function quoteBoard(
    shouldStop?: () => boolean,
    board: readonly BoardShot[] = ctx.board(),
  ): Promise<BoardQuote> {
    const sel = ctx.selection();
    const out: BoardQuote = { credits: 0, seconds: 0, rate: 0, perShot: [] };
    for (const shot of board) {
      const q = await quoteShot(shot, sel, shouldStop);
      out.seconds += q.seconds;
      if (q.quotes) out.rate = q.rate;
      if (q.stopped) return out;
      out.credits += q.credits;
      out.perShot.push(q.credits);
    }
    return out;
  }

  /** The off-peak price of `board` as it is sent; the page's last quote when it cannot be read. */
  async function offPeakQuoteOf(
    board: readonly BoardShot[],
    sel: RenderSelection,
  ): Promise<OffPeakQuote | null> {
    try {
      return await deps.quoteOffPeak({
        shotSeconds: sel.seconds,
        modelKey: sel.modelKey,
        quality: sel.qualityKey,
        durations: board.map((s) => s.duration),
      });
    } catch {
      return ctx.offPeakQuote();
    }
  }

  function archiveShot(index: number, url: string, jobId?: string) {
    const ch = ctx.chapter();
    const job = jobId || state.jobId;
    const title = chapterClipsTitle(ch.bookTitle, ch.chapterNo, ch.chapterTitle) || ch.label || 'AI短剧';
    deps.enqueueArchive({
      key: job ? `${job}:${index}` : `local:${ch.chapterNo}:${index}`,
      url,
      title,
      episodeNo: ch.chapterNo,
      shotNo: index + 1,
    });
  }

  /**
   * A remembered off-peak batch is read before anything new is paid for: while it is queued or
   * running the answer is the refusal text; once done, cancelled or gone it is forgotten.
   */
  async function offPeakRefusal(text: (jobId: string) => string): Promise<string> {
    if (!state.offPeak || !state.jobId) return '';
    const jobId = state.jobId;
    let job: RenderJob;
    try {
      job = await deps.readJob(jobId);
    } catch (e) {
      if (readFailure(e) === 'gone') {
        if (state.jobId === jobId) {
          state.offPeak = false;
          state.jobId = '';
          state.rows = [];
        }
        return '';
      }
      return text(jobId);
    }
    if (job?.status === 'queued' || job?.status === 'running') return text(jobId);
    if (state.jobId === jobId) {
      state.offPeak = false;
      applyJobShots(job);
    }
    return '';
  }

  /** Brings the rows up to the job's shots; a shot that finished since the last read moves the
   *  compose bar's revision, so the bar lists the new clip. */
  function applyJobShots(job: RenderJob): void {
    const shots = job?.shots ?? [];
    if (!shots.length) return;
    const jobId = state.jobId;
    const rows = new Map(state.rows.map((r) => [r.taskId, r]));
    let finished = false;
    for (const js of shots) {
      const row = rows.get(`${jobId}-${js.index}`);
      if (!row) continue;
      const status: RowStatus =
        js.status === 'succeed' ? 'succeed' : js.status === 'failed' ? 'failed' : 'submitted';
      const hadUrl = !!row.url;
      if (row.status !== status) {
        if (status !== 'submitted') finished = true;
        row.status = status;
      }
      if (js.videoUrl && row.url !== js.videoUrl) row.url = js.videoUrl;
      if (js.error && row.err !== js.error) row.err = js.error;
      if (!hadUrl && row.url && status === 'succeed') archiveShot(js.index, deps.resolveUrl(row.url), jobId);
    }
    if (finished) state.rev += 1;
  }

  return {
    state,
    ctx,
    deps,
    life,
    toast,
    refreshQuietly,
    durations,
    quoteShot,
    frameFor,
    confirmCost,
    quoteBoard,
    offPeakQuoteOf,
    archiveShot,
    offPeakRefusal,
    applyJobShots,
  };
}

export type RenderCore = ReturnType<typeof createRenderCore>;
