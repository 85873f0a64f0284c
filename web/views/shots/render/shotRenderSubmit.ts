// The shot renderer's submissions: the whole board as one render job, one shot as a job of its own,
// and showing a finished shot's work.
import { type BoardShot, buildShotSpec } from '../board/boardShot';
import { fitBoardAt } from '../board/boardTiers';
import type { RenderCore } from './shotRenderCore';
import type { RenderFollow } from './shotRenderFollow';
import {
  active,
  cardRuns,
  inflightCount,
  renderJobRequest,
  rowLabel,
  runKeyOfTicket,
  shotSpecOf,
} from './shotRenderRules';
import {
  batchBusyShotText,
  batchBusyText,
  batchConfirmLines,
  batchTitle,
  BLANK_SHOT_TEXT,
  castGapText,
  NO_SHOTS_TEXT,
  PEEK_MISSING_TEXT,
  RUN_LABELS,
  SHOT_RUNNING_TEXT,
  offPeakQueuedText,
  shotTitle,
  shownCredits,
} from './shotRenderTexts';
import type { BoardQuote, RenderJobShotSpec, RenderSelection, ToastType } from './shotRenderTypes';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';
import { offPeakSaving } from '@/components/studioBar/studioBar';

export function useRenderSubmit(core: RenderCore, follow: RenderFollow) {
  const { state, ctx, deps, life, toast, refreshQuietly, durations } = core;
  const { quoteShot, quoteBoard, offPeakQuoteOf, frameFor, confirmCost, offPeakRefusal } = core;
  const { followBatchJob, followShotJob, findShotWork } = follow;

  // ---- the whole board ----------------------------------------------------------------------------

  /** Whether the board may not go now; a refusal is said in a toast. */
  async function boardRefused(): Promise<boolean> {
    if (state.stage === 'quoting' || state.stage === 'submitting') return true;
    const refuse = (type: ToastType, text: string, duration?: number) => {
      toast(type, text, duration);
      return true;
    };
    if (state.jobPending && state.jobId) return refuse('warning', batchBusyText(state.jobId));
    if (Object.values(state.runs).some(active)) return refuse('warning', SHOT_RUNNING_TEXT);
    if (!ctx.board().length) return refuse('warning', NO_SHOTS_TEXT);
    if (ctx.board().some((s) => !String(s.prompt ?? '').trim())) return refuse('warning', BLANK_SHOT_TEXT);
    const gaps = ctx.castGaps();
    if (gaps.length) return refuse('error', castGapText(gaps), 14_000);
    const held = await offPeakRefusal(batchBusyText);
    if (held) return refuse('warning', held);
    return !life.alive;
  }

  /** Prices the board and asks the user: the selection it was priced at, or null when the price
   *  could not be read or was refused. Off-peak, the price asked is the off-peak one of the board
   *  as it is sent, the price the service charges. */
  async function boardAgreed(board: readonly BoardShot[], fitLine: string): Promise<RenderSelection | null> {
    let quote: BoardQuote;
    try {
      quote = await quoteBoard(undefined, board);
    } catch (e) {
      state.stage = 'failed';
      state.failMsg = `无法获取报价：${errorTextOf(e, UNKNOWN_ERROR)}`;
      return null;
    }
    if (!life.alive) return null;
    const sel = ctx.selection();
    const offPeak = sel.timing === 'offpeak' ? await offPeakQuoteOf(board, sel) : ctx.offPeakQuote();
    if (!life.alive) return null;
    const credits = shownCredits(sel.timing, offPeak, quote.credits);
    const lines = batchConfirmLines({
      shots: board.length,
      billedSeconds: quote.seconds,
      rate: quote.rate,
      fitSummaryLine: fitLine,
      audit: ctx.audit(),
      timing: sel.timing,
      offPeak,
      saving: sel.timing === 'offpeak' ? offPeakSaving(offPeak, board.length) : ctx.offPeakSaving(),
    });
    ctx.setShownCredits(quote.credits);
    const ok = await confirmCost({
      title: '批量生成',
      credits,
      shots: board.length,
      // Each shot's own price is known for the price for now only.
      ...(credits === quote.credits ? { perItem: quote.perShot } : {}),
      unitLabel: '镜',
      lines,
      confirmText: '确认生成',
    });
    if (!ok || !life.alive) {
      if (state.stage === 'quoting') state.stage = 'idle';
      return null;
    }
    return sel;
  }

  /** Sends the board as one render job, each shot with its first frame where it needs one. */
  async function sendBoard(board: readonly BoardShot[], sel: RenderSelection, offPeak: boolean) {
    const specs: RenderJobShotSpec[] = [];
    for (let i = 0; i < board.length; i++) {
      const shot = board[i]!;
      const refs = ctx.castRefs(shot);
      const frame = await frameFor(shot, refs, '[shots] 首帧合成失败，本镜改走纯文生视频');
      specs.push(shotSpecOf(shot, i, ctx.promptLimit(), ctx.bible(), frame, refs));
    }
    const ch = ctx.chapter();
    return deps.createJob(
      renderJobRequest(ch, sel, batchTitle(ch.label, sel.count), offPeak ? 'offpeak' : 'now', specs),
    );
  }

  /** The board's job was taken: the rows name its shots, and the job is followed to its end (an
   *  off-peak one from the queue, its stage idle while it waits). */
  async function boardSent(answer: { jobId: string; total: number; note: string }, offPeak: boolean) {
    state.jobId = answer.jobId;
    state.offPeak = offPeak;
    // The batch renders every shot again: the cards follow its rows, not the single runs before it.
    state.runs = {};
    for (const row of state.rows) {
      row.taskId = `${answer.jobId}-${row.index}`;
      row.err = '';
    }
    state.rev += 1;
    deps.notifyJobsChanged();
    refreshQuietly();
    if (offPeak) {
      state.stage = 'idle';
      toast('success', offPeakQueuedText(answer.total, answer.jobId, answer.note), 8000);
    } else {
      state.stage = 'queued';
      state.resultOpen = true;
      toast('success', `${answer.total} 镜已入队（作业 ${answer.jobId}）—— 服务端一镜一镜出`, 6000);
    }
    await followBatchJob(answer.jobId);
  }

  async function submitBoard(): Promise<void> {
    if (await boardRefused()) return;
    const fit = fitBoardAt('batch', ctx.board(), durations());
    if (fit) {
      ctx.setBoard(fit.shots);
      toast(fit.message.type, fit.message.text, fit.message.duration);
    }
    state.shownItem = null;
    state.directUrl = '';
    state.failMsg = '';
    state.rows = [];
    state.stage = 'quoting';
    // The board as it is priced is the board that is sent: the panel is busy from here to the end
    // of the submission, and an edit that slips through changes neither the price nor the job.
    const board = ctx.board().slice();
    const sel = await boardAgreed(board, fit?.message.confirmLine ?? '');
    if (!sel) return;
    const offPeak = sel.timing === 'offpeak';
    state.stage = 'submitting';
    state.rows = board.map((_s, i) => ({
      index: i,
      label: rowLabel(i),
      taskId: `pending-${i}`,
      status: 'submitted',
      url: '',
      err: '',
    }));
    state.failMsg = '';
    let answer: { jobId: string; total: number; note: string };
    try {
      state.jobPending = true;
      answer = await sendBoard(board, sel, offPeak);
    } catch (e) {
      state.jobPending = false;
      state.stage = 'failed';
      state.rows = [];
      state.failMsg = `${offPeak ? '排入低谷队列' : '排入渲染队列'}失败：${errorTextOf(e, UNKNOWN_ERROR)}`;
      return;
    }
    await boardSent(answer, offPeak);
  }

  // ---- one shot ----------------------------------------------------------------------------------

  /** Whether shot `index` may not go now; a refusal is said in a toast (a fitted board too). */
  async function shotRefused(index: number, board: readonly BoardShot[], shot: BoardShot): Promise<boolean> {
    const refuse = (type: ToastType, text: string, duration?: number) => {
      toast(type, text, duration);
      return true;
    };
    const fit = fitBoardAt('single', board, durations());
    if (fit) {
      ctx.setBoard(fit.shots);
      return refuse(fit.message.type, fit.message.text, fit.message.duration);
    }
    const n = index + 1;
    const key = String(index);
    const current = state.runs[key];
    if (active(current)) {
      const job = current!.jobId ? `（作业 ${current!.jobId}）` : '';
      return refuse(
        'warning',
        `镜头${n} 现在状态是「${RUN_LABELS[current!.status]}」${job}，所以这一镜的按钮是锁着的。想看它到底在不在跑，去「出片任务」页找这个作业；如果那边已经没有了，回到本页（或换一次章再回来）就会自动把它清掉`,
        9000,
      );
    }
    if (state.jobPending && state.jobId) return refuse('warning', batchBusyShotText(state.jobId));
    const max = Math.max(1, Math.floor(ctx.maxInflight()) || 1);
    const count = inflightCount(state.runs);
    if (count >= max)
      return refuse(
        'warning',
        `同时最多盯 ${max} 个在出（现在 ${count} 个）—— 等它们出完再点这一镜；想一次铺开整章，就用右下角「生成」（排进服务端队列，一镜一镜出，关掉客户端也照跑）`,
        8000,
      );
    const gap = ctx.castGaps().find((g) => g.index === index);
    if (gap)
      return refuse(
        'error',
        `镜头${n} 的出场角色「${gap.gate.missing.map((m) => m.name).join('、')}」还没有定妆照 —— 请先到「剧情设定」里补齐再出片（缺脸出片必然是错的，钱照扣）`,
        12_000,
      );
    const spec = buildShotSpec(shot, ctx.promptLimit());
    if (!spec.prompt.trim()) return refuse('warning', `镜头${n} 还没写画面内容`);
    const held = await offPeakRefusal(batchBusyShotText);
    if (held) return refuse('warning', held);
    return !life.alive || active(state.runs[key]);
  }

  // A shot's submission names its run by a ticket: the user may delete or move shots while it is
  // priced, its first frame drawn and the job created, and each answer goes to the run wherever
  // it is then, or nowhere once the shot was deleted.
  let tickets = 0;
  const runAt = (ticket: string) => runKeyOfTicket(state.runs, ticket);

  /** Prices shot `index` and asks the user; false when the price could not be read, was refused,
   *  or the shot was deleted meanwhile. */
  async function shotAgreed(index: number, shot: BoardShot, sel: RenderSelection, ticket: string) {
    state.runs[String(index)] = { status: 'quoting', parts: 1, ticket };
    let clips: number[];
    let credits: number;
    try {
      ({ clips, credits } = await quoteShot(shot, sel));
    } catch (e) {
      const key = runAt(ticket);
      if (key !== null)
        state.runs[key] = { status: 'failed', note: `报价失败：${errorTextOf(e, UNKNOWN_ERROR)}` };
      return false;
    }
    const lines = [
      `这一镜：${clips.join(' + ')} 秒` +
        (clips.length > 1 ? `（内容超单条片上限，拆成 ${clips.length} 条接回来）` : ''),
      '只提交这一镜 —— 其余镜头不动，出问题随时可单独重出',
      '报价与实扣同源；生成失败按原路退还',
    ];
    const ok = await confirmCost({
      title: `生成 镜头${index + 1}`,
      credits,
      shots: 1,
      unitLabel: '条',
      lines,
      confirmText: '提交这一镜',
    });
    const key = runAt(ticket);
    if (!ok || !life.alive) {
      if (key !== null && state.runs[key]?.status === 'quoting') delete state.runs[key];
      return false;
    }
    return key !== null;
  }

  async function submitShot(index: number): Promise<void> {
    const board = ctx.board();
    const shot = board[index];
    if (!shot) return;
    if (await shotRefused(index, board, shot)) return;
    const sel = ctx.selection();
    const ticket = `shot-${++tickets}`;
    if (!(await shotAgreed(index, shot, sel, ticket))) return;
    const refs = ctx.castRefs(shot);
    const frame = await frameFor(shot, refs, '[shots] 单镜首帧合成失败，改走纯文生视频');
    // The shot is sent under the position it has now, the index its job will know it by.
    const sentKey = runAt(ticket);
    if (sentKey === null || !life.alive) return;
    const jobIndex = Number(sentKey);
    state.runs[sentKey] = { status: 'submitting', parts: 1, ticket, jobIndex };
    const ch = ctx.chapter();
    let answer: { jobId: string };
    try {
      answer = await deps.createJob(
        renderJobRequest(ch, sel, shotTitle(ch.label, jobIndex), 'now', [
          shotSpecOf(shot, jobIndex, ctx.promptLimit(), ctx.bible(), frame, refs),
        ]),
      );
    } catch (e) {
      const key = runAt(ticket);
      if (key !== null)
        state.runs[key] = { status: 'failed', note: `排入出片队列失败：${errorTextOf(e, UNKNOWN_ERROR)}` };
      return;
    }
    state.rev += 1;
    deps.notifyJobsChanged();
    // A shot deleted while its job was created: the job runs on the service (the render-jobs page
    // lists it), no card of this board is its.
    const key = runAt(ticket);
    if (key === null) return;
    state.runs[key] = { status: 'rendering', taskId: answer.jobId, jobId: answer.jobId, parts: 1, jobIndex };
    state.resultOpen = true;
    refreshQuietly();
    await followShotJob(answer.jobId);
  }

  async function peekShot(index: number): Promise<void> {
    const run = cardRuns(state)[index];
    if (!run || run.status !== 'succeed') return;
    const item = await findShotWork(index);
    const url = run.url ? deps.resolveUrl(run.url) : '';
    if (!item && !url) return toast('info', PEEK_MISSING_TEXT);
    state.shownItem = item;
    state.directUrl = url;
    state.resultOpen = true;
  }

  return { submitBoard, submitShot, peekShot };
}
