// Render jobs (batches of shots rendered by the service) and the off-peak quote; every charged
// shot is also a pricing decision that the administrators' monitor (admin.ts) lists.
//
// Each detail read moves a job one step: the shot in work finishes, then the next waiting shot is
// handed over (charged at its billed length); with none left the job is done. An off-peak job
// ("mode": "offpeak") waits, queued, for the off-peak window of the service's clock (../clock)
// and is charged the off-peak price of each shot, as the off-peak quote names it; once begun it
// runs to its end. A finished shot is a real clip under /media/render/<jobId>/<index>.mp4 and a
// works item "<jobId>-<index>"; a failed one gives its credits back and leaves a failed works
// item. Markers in a shot's prompt script it:
//   "[fail:<text>]"  fails with that text (every time)
//   "[min:N]"        fails with "本剧已锁定上游，它最短支持 N~10 秒" while its length is under N s
//   "[stuck]"        stays in work
//   "[blackhead:S]"  its clip opens with S seconds of black picture
// A job's creation time and finished jobs are scripted (../scripting/renderJobs.ts).

import {
  bodyOf,
  del,
  Failure,
  get,
  KeptMap,
  keptMapsAndCounter,
  memberOf,
  post,
  SIGNED_IN,
  trimmedOf,
  type RouteTable,
  type ServiceContext,
  type ServiceRequest,
} from '../context.js';
import { creditLedger, type CreditLedger } from './credits.js';
import { pricingDecisions } from './admin.js';
import { blackHeadMarker, clipMaker, type ClipMaker } from './media.js';
import { peakHourOf, serviceClock, type ServiceClock } from '../clock.js';
import {
  VIDEO_MODELS,
  failMarker,
  priceOf,
  upsertWork,
  workRecord,
  worksOf,
  worksStore,
  type WorksStore,
} from './studio.js';

type ShotStatus = 'pending' | 'submitted' | 'succeed' | 'failed' | 'cancelled';

export interface JobShot {
  index: number;
  shotId: string;
  prompt: string;
  /** The asked length (0: the model's shortest). */
  duration: number;
  status: ShotStatus;
  /** The billed and rendered length, once handed over. */
  seconds: number;
  error: string;
  chargedCredits: number;
  doneAt: number;
  videoUrl: string;
  downloadUrl: string;
}

export interface Job {
  jobId: string;
  userId: string;
  status: 'queued' | 'running' | 'done' | 'cancelled';
  title: string;
  bookTitle: string;
  chapterTitle: string;
  chapterNo: number;
  projectId: string;
  bookId: string;
  createdAt: number;
  finishedAt: number;
  mode: 'now' | 'offpeak';
  note: string;
  upstreamModel: string;
  qualityTier: string;
  shots: JobShot[];
}

export const OFF_PEAK_WINDOW = '00:00–08:00';
const OFF_PEAK_SHARE = 0.7;

/** The off-peak price of what costs `credits` now. */
const offPeakCredits = (credits: number) => Math.ceil(credits * OFF_PEAK_SHARE);

function minMarker(prompt: string): number | null {
  const m = /\[min:(\d{1,2})\]/.exec(prompt);
  return m ? Number(m[1]) : null;
}

type Rec = Record<string, unknown>;

/** A new job's shot from what a client sent (4000 for one without a prompt or a bad length). */
function shotOf(raw: unknown, i: number): JobShot {
  const s = (raw ?? {}) as Rec;
  const prompt = trimmedOf(s.prompt);
  if (!prompt) throw new Failure(4000, `第 ${i + 1} 镜没有 prompt`);
  const duration = s.duration === undefined || s.duration === null ? 0 : Number(s.duration);
  if (!Number.isInteger(duration) || duration < 0 || duration > 60)
    throw new Failure(4000, `第 ${i + 1} 镜的 duration 必须是 0~60 的整数`);
  return {
    index: Number.isInteger(s.index) && (s.index as number) >= 0 ? (s.index as number) : i,
    shotId: trimmedOf(s.shotId) || `shot-${i}`,
    prompt,
    duration,
    status: 'pending',
    seconds: 0,
    error: '',
    chargedCredits: 0,
    doneAt: 0,
    videoUrl: '',
    downloadUrl: '',
  };
}

/** A job's summary as lists answer it: its counts by status and the credits it holds. */
export function jobSummary(job: Job) {
  const count = (s: ShotStatus) => job.shots.filter((x) => x.status === s).length;
  const { userId: _owner, upstreamModel: _m, qualityTier: _q, shots: _s, ...rest } = job;
  return {
    ...rest,
    total: job.shots.length,
    succeed: count('succeed'),
    failed: count('failed'),
    cancelled: count('cancelled'),
    pending: count('pending') + count('submitted'),
    netCredits: job.shots.reduce((n, s) => n + s.chargedCredits, 0),
  };
}

const jobDetail = (job: Job) => ({ ...jobSummary(job), shots: job.shots.map((s) => ({ ...s })) });

const isLive = (job: Job) => job.status === 'queued' || job.status === 'running';

/** The render queue: the members' jobs, stepped on each read. */
export class RenderQueue {
  readonly jobs = new KeptMap<Job>();
  next = 1;

  constructor(
    readonly ledger: CreditLedger,
    readonly works: WorksStore,
    readonly clips: ClipMaker,
    readonly decisions: Rec[],
    readonly clock: ServiceClock,
  ) {}

  /** The member's own job (4040 for another's or none). */
  own(userId: string, jobId: string): Job {
    const job = this.jobs.get(jobId);
    if (!job || job.userId !== userId) throw new Failure(4040);
    return job;
  }

  private inOffPeakWindow(): boolean {
    return peakHourOf(new Date(this.clock.now())) === 'off-peak';
  }

  /** What a shot of `mode` costs and bills at `duration` seconds. */
  shotPrice(model: string, quality: string | undefined, duration: number, mode: Job['mode']) {
    const price = priceOf(model, quality, duration);
    return mode === 'offpeak' ? { ...price, credits: offPeakCredits(price.credits) } : price;
  }

  /** The works item of a shot of a job. */
  workOf(job: Job, shot: JobShot, fields: Rec): Rec {
    return workRecord({
      taskId: `${job.jobId}-${shot.index}`,
      taskStatus: shot.status,
      title: `${job.title || job.bookTitle || job.jobId} · 镜头${shot.index + 1}`,
      prompt: shot.prompt,
      shots: [{ prompt: shot.prompt, duration: shot.seconds }],
      shotIndex: shot.index + 1,
      shotPart: 1,
      externalFrom: 'renderQueue',
      externalJobId: job.jobId,
      bookTitle: job.bookTitle,
      chapterNo: job.chapterNo,
      chapterTitle: job.chapterTitle,
      seconds: shot.seconds,
      duration: shot.seconds,
      modelLabel: VIDEO_MODELS.find((m) => m.key === job.upstreamModel)?.label ?? '',
      createdAt: shot.doneAt,
      ...fields,
    });
  }

  private refund(job: Job, shot: JobShot): void {
    if (shot.chargedCredits > 0)
      this.ledger.refund(
        job.userId,
        shot.chargedCredits,
        `出片失败退回 ${job.jobId} 镜头${shot.index + 1}`,
        'render',
      );
    shot.chargedCredits = 0;
  }

  private finish(job: Job, shot: JobShot): void {
    shot.doneAt = Date.now();
    const min = minMarker(shot.prompt);
    const error =
      failMarker(shot.prompt) ??
      (min !== null && (shot.duration || shot.seconds) < min
        ? `本剧已锁定上游，它最短支持 ${min}~10 秒`
        : null);
    if (error !== null) {
      Object.assign(shot, { status: 'failed', error, videoUrl: '', downloadUrl: '' });
      this.refund(job, shot);
      upsertWork(this.works, job.userId, this.workOf(job, shot, { error, refunded: true, credits: 0 }));
      return;
    }
    const url = `/media/render/${encodeURIComponent(job.jobId)}/${shot.index}.mp4`;
    Object.assign(shot, { status: 'succeed', error: '', videoUrl: url, downloadUrl: url });
    upsertWork(
      this.works,
      job.userId,
      this.workOf(job, shot, { videoUrl: url, downloadUrl: url, credits: shot.chargedCredits }),
    );
  }

  private handOver(job: Job, shot: JobShot): void {
    const price = this.shotPrice(job.upstreamModel, job.qualityTier, shot.duration, job.mode);
    const base = priceOf(job.upstreamModel, job.qualityTier, shot.duration).credits;
    shot.seconds = price.seconds;
    try {
      this.ledger.charge(job.userId, price.credits, `出片 ${job.jobId} 镜头${shot.index + 1}`, 'render');
    } catch {
      Object.assign(shot, { status: 'failed', error: '积分不足，这一镜没有提交', doneAt: Date.now() });
      upsertWork(this.works, job.userId, this.workOf(job, shot, { error: shot.error, refunded: true }));
      return;
    }
    Object.assign(shot, { status: 'submitted', chargedCredits: price.credits });
    this.decisions.unshift({
      at: Date.now(),
      taskId: `${job.jobId}-${shot.index}`,
      peakHour: peakHourOf(new Date(this.clock.now())),
      baseCost: base,
      dynamicCost: price.credits,
      coef: job.mode === 'offpeak' ? OFF_PEAK_SHARE : 1,
      voucherApplied: null,
      voucherIssued: null,
    });
  }

  /**
   * One step of a job: the shot in work finishes, the next waiting one is handed over. An
   * off-peak job not begun yet stays queued outside the window.
   */
  step(job: Job): void {
    if (job.mode === 'offpeak' && job.status === 'queued' && !this.inOffPeakWindow()) return;
    const inWork = job.shots.find((s) => s.status === 'submitted');
    if (inWork) {
      if (inWork.prompt.includes('[stuck]')) return;
      this.finish(job, inWork);
    }
    if (job.status !== 'cancelled') {
      let nextShot = job.shots.find((s) => s.status === 'pending');
      while (nextShot) {
        this.handOver(job, nextShot);
        if (nextShot.status === 'submitted') break;
        nextShot = job.shots.find((s) => s.status === 'pending');
      }
    }
    const open = job.shots.some((s) => s.status === 'pending' || s.status === 'submitted');
    if (!open) {
      if (job.status !== 'cancelled') job.status = 'done';
      if (!job.finishedAt) job.finishedAt = Date.now();
    } else if (job.status !== 'cancelled') job.status = 'running';
  }

  private requeue(job: Job): void {
    job.finishedAt = 0;
    if (job.status !== 'running') job.status = 'queued';
  }

  /** A new job of the shots sent (4021 when the balance does not cover them all). */
  create(userId: string, b: Rec) {
    const mode = b.mode === undefined ? 'now' : b.mode;
    if (mode !== 'now' && mode !== 'offpeak') throw new Failure(4000, 'mode 只能是 now 或 offpeak');
    if (!Array.isArray(b.shots) || b.shots.length === 0) throw new Failure(4000, 'shots 不能为空');
    if (b.shots.length > 200) throw new Failure(4000, '一批最多 200 镜');
    const shots = (b.shots as unknown[]).map(shotOf);
    if (new Set(shots.map((s) => s.index)).size !== shots.length) throw new Failure(4000, '镜头序号重复');
    const upstreamModel = trimmedOf(b.upstreamModel) || VIDEO_MODELS[0]!.key;
    const qualityTier = trimmedOf(b.qualityTier);
    const total = shots.reduce(
      (n, s) => n + this.shotPrice(upstreamModel, qualityTier, s.duration, mode).credits,
      0,
    );
    if (total > this.ledger.balanceOf(userId)) throw new Failure(4021);
    const projectId = trimmedOf(b.projectId);
    const parsed = /^shot_(.+)_(\d+)$/.exec(projectId);
    const jobId = `rj-${this.next++}`;
    const note = mode === 'offpeak' ? `排在 ${OFF_PEAK_WINDOW} 自动开跑` : '已入队，服务端一镜一镜出';
    this.jobs.set(jobId, {
      jobId,
      userId,
      status: 'queued',
      title: trimmedOf(b.title),
      bookTitle: trimmedOf(b.bookTitle),
      chapterTitle: trimmedOf(b.chapterTitle),
      chapterNo: Number(b.chapterNo) > 0 ? Math.floor(Number(b.chapterNo)) : 0,
      projectId,
      bookId: trimmedOf(b.bookId) || (parsed ? parsed[1]! : ''),
      createdAt: Date.now(),
      finishedAt: 0,
      mode,
      note,
      upstreamModel,
      qualityTier,
      shots,
    });
    return { jobId, total: shots.length, note };
  }

  /** The member's jobs, newest first (`status`, `limit` from the query), and the queue's counts. */
  list(userId: string, q: URLSearchParams) {
    const status = q.get('status');
    const limitText = q.get('limit');
    const limit = limitText === null ? 50 : Number(limitText);
    if (!Number.isInteger(limit) || limit < 1) throw new Failure(4000, 'limit 必须是正整数');
    const mine = [...this.jobs.values()].filter((j) => j.userId === userId);
    const list = mine
      .filter((j) => status === null || j.status === status)
      .sort((a, b) => b.createdAt - a.createdAt)
      .slice(0, Math.min(limit, 500))
      .map(jobSummary);
    return {
      list,
      queue: {
        running: mine.filter((j) => j.status === 'running').length,
        queued: mine.filter((j) => j.status === 'queued').length,
        offPeakWindow: OFF_PEAK_WINDOW,
      },
    };
  }

  /** A read of a job: it moves one step first. */
  detail(userId: string, jobId: string) {
    const job = this.own(userId, jobId);
    this.step(job);
    return jobDetail(job);
  }

  cancel(userId: string, jobId: string) {
    const job = this.own(userId, jobId);
    if (!isLive(job)) return { note: '这一批已经结束了，没有要取消的镜头' };
    const waiting = job.shots.filter((s) => s.status === 'pending');
    for (const s of waiting) s.status = 'cancelled';
    job.status = 'cancelled';
    if (!job.shots.some((s) => s.status === 'submitted')) job.finishedAt = Date.now();
    return { note: `已取消后续 ${waiting.length} 镜` };
  }

  retryFailed(userId: string, jobId: string) {
    const job = this.own(userId, jobId);
    const failed = job.shots.filter((s) => s.status === 'failed');
    if (failed.length === 0) return { note: '这一批没有失败的镜头' };
    for (const s of failed) Object.assign(s, { status: 'pending', error: '', doneAt: 0 });
    this.requeue(job);
    return { note: `已把 ${failed.length} 镜失败的重新排进队列` };
  }

  /** Queues a failed or cancelled shot again, at another length when `b.duration` says. */
  retryShot(userId: string, jobId: string, indexText: string, b: Rec) {
    const job = this.own(userId, jobId);
    if (!/^\d{1,4}$/.test(indexText)) throw new Failure(4000, '镜头序号必须是 0 或正整数');
    const shot = job.shots.find((s) => s.index === Number(indexText));
    if (!shot) throw new Failure(4040, '这一批没有这一镜');
    if (shot.status !== 'failed' && shot.status !== 'cancelled')
      throw new Failure(4001, '这一镜没有失败，不用重出');
    if (b.duration !== undefined) {
      const d = Number(b.duration);
      if (!Number.isInteger(d) || d < 1 || d > 60) throw new Failure(4000, 'duration 必须是 1~60 的整数');
      priceOf(job.upstreamModel, job.qualityTier, d);
      shot.duration = d;
    }
    Object.assign(shot, { status: 'pending', error: '', doneAt: 0 });
    if (job.status === 'cancelled') job.status = 'queued';
    this.requeue(job);
    return { note: `第 ${shot.index + 1} 镜已重新排队` };
  }

  /** Deletes a job and its works items. */
  remove(userId: string, jobId: string): void {
    const job = this.own(userId, jobId);
    this.jobs.delete(job.jobId);
    const list = worksOf(this.works, job.userId);
    for (let i = list.length - 1; i >= 0; i--) if (list[i]!.externalJobId === job.jobId) list.splice(i, 1);
  }

  /** The clip of a finished shot (404 for any other). */
  clip(req: ServiceRequest, jobId: string, file: string) {
    const job = this.jobs.get(jobId);
    const m = /^(\d{1,4})\.mp4$/.exec(file);
    const shot = m && job?.shots.find((s) => s.index === Number(m[1]));
    if (!job || !shot || shot.status !== 'succeed') throw new Failure(4040, undefined, 404);
    return this.clips.serve(req, {
      shot: shot.index + 1,
      seconds: shot.seconds,
      blackHead: blackHeadMarker(shot.prompt),
    });
  }
}

/** The off-peak quote of shots of the asked lengths (modelKey, quality, shotSeconds, durations). */
export function offPeakQuote(q: URLSearchParams) {
  const model = q.get('modelKey') ?? VIDEO_MODELS[0]!.key;
  const quality = q.get('quality') ?? undefined;
  const shotSeconds = q.get('shotSeconds') ?? '5';
  const durationsText = q.get('durations');
  const durations = durationsText ? durationsText.split(',').map((d) => d.trim()) : [shotSeconds];
  const each = (s: string) => priceOf(model, quality, Number(s)).credits;
  const cheap = offPeakCredits;
  const totalCredits = durations.reduce((n, d) => n + each(d), 0);
  const offPeakTotalCredits = durations.reduce((n, d) => n + cheap(each(d)), 0);
  return {
    offPeakCheaper: true,
    windowLabel: OFF_PEAK_WINDOW,
    savePercent: Math.round((1 - OFF_PEAK_SHARE) * 100),
    totalCredits,
    offPeakTotalCredits,
    saveCredits: each(shotSeconds) - cheap(each(shotSeconds)),
  };
}

export function renderQueue(ctx: ServiceContext): RenderQueue {
  const queue = new RenderQueue(
    ctx.model(creditLedger),
    ctx.model(worksStore),
    ctx.model(clipMaker),
    ctx.model(pricingDecisions),
    ctx.model(serviceClock),
  );
  ctx.onReset(() => queue.jobs.clear());
  ctx.keep('renderJobs', keptMapsAndCounter({ jobs: queue.jobs }, queue, 'next', 1));
  return queue;
}

export function renderJobRoutes(queue: RenderQueue): RouteTable {
  const jobId = (req: ServiceRequest) => req.params.jobId!;
  return {
    create: post('/api/v1/render/jobs', (req) => queue.create(memberOf(req), bodyOf(req)), SIGNED_IN),
    list: get('/api/v1/render/jobs', (req) => queue.list(memberOf(req), req.query), SIGNED_IN),
    detail: get('/api/v1/render/jobs/:jobId', (req) => queue.detail(memberOf(req), jobId(req)), SIGNED_IN),
    cancel: post(
      '/api/v1/render/jobs/:jobId/cancel',
      (req) => queue.cancel(memberOf(req), jobId(req)),
      SIGNED_IN,
    ),
    retryFailed: post(
      '/api/v1/render/jobs/:jobId/retry',
      (req) => queue.retryFailed(memberOf(req), jobId(req)),
      SIGNED_IN,
    ),
    retryShot: post(
      '/api/v1/render/jobs/:jobId/shots/:index/retry',
      (req) => queue.retryShot(memberOf(req), jobId(req), req.params.index!, bodyOf(req)),
      SIGNED_IN,
    ),
    remove: del(
      '/api/v1/render/jobs/:jobId',
      (req) => {
        queue.remove(memberOf(req), jobId(req));
        return null;
      },
      SIGNED_IN,
    ),
    clip: get('/media/render/:jobId/:file', (req) => queue.clip(req, jobId(req), req.params.file!), {
      signed: false,
    }),
    offPeakQuote: get('/api/v1/pricing/offpeak', (req) => offPeakQuote(req.query), { auth: 'optional' }),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => renderJobRoutes(ctx.model(renderQueue));
