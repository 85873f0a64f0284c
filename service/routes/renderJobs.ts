// Render jobs (batches of shots rendered by the service) and the off-peak quote; every charged
// shot is also a pricing decision that the administrators' monitor (admin.ts) lists.
//
// Each detail read moves a job one step: the shot in work finishes, then the next waiting shot is
// handed over (charged at its billed length); with none left the job is done. An off-peak job
// ("mode": "offpeak") waits, queued, for the off-peak window of the service's clock (../clock)
// and is charged the off-peak price of each shot, as the off-peak quote names it; once begun it
// runs to its end. A finished shot is
// a real clip under /media/render/<jobId>/<index>.mp4 and a works item "<jobId>-<index>"; a failed
// one gives its credits back and leaves a failed works item. Markers in a shot's prompt script it:
//   "[fail:<text>]"  fails with that text (every time)
//   "[min:N]"        fails with "本剧已锁定上游，它最短支持 N~10 秒" while its length is under N s
//   "[stuck]"        stays in work
//   "[blackhead:S]"  its clip opens with S seconds of black picture
//
// Control channel:
//   POST /__standin/render-jobs/created-at   {jobId, createdAt (ms)}
//   POST /__standin/render-jobs/seed         {userId?, title?, bookTitle?, chapterTitle?, chapterNo?,
//                                             shots: [{prompt, seconds}]}: a finished job, every shot
//                                             rendered (no credits taken); answers {jobId}

import { Failure } from '../kit';
import { KeptMap, keptMaps, type StandinContext, type StandinRequest } from '../context';
import { creditLedger } from './credits';
import { pricingDecisions } from './admin';
import { blackHeadMarker, clipMaker } from './media';
import { peakHourOf, serviceClock } from '../clock';
import { STANDIN_MODELS, failMarker, priceOf, upsertWork, workRecord, worksOf, worksStore } from './studio';

type ShotStatus = 'pending' | 'submitted' | 'succeed' | 'failed' | 'cancelled';

interface JobShot {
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

interface Job {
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

function text(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}

function minMarker(prompt: string): number | null {
  const m = /\[min:(\d{1,2})\]/.exec(prompt);
  return m ? Number(m[1]) : null;
}

export function register(ctx: StandinContext): void {
  const ledger = creditLedger(ctx);
  const works = worksStore(ctx);
  const clips = clipMaker(ctx);
  const jobs = new KeptMap<Job>();
  const decisions = pricingDecisions(ctx);
  const clock = serviceClock(ctx);
  let next = 1;
  ctx.onReset(() => {
    jobs.clear();
  });
  ctx.keep(
    'renderJobs',
    keptMaps(
      { jobs },
      {
        save: () => ({ next }),
        load: (rows) => (next = Number(rows.next ?? 1)),
      },
    ),
  );

  const own = (req: StandinRequest): Job => {
    const job = jobs.get(req.params.jobId!);
    if (!job || job.userId !== req.user!.userId) throw new Failure(4040);
    return job;
  };

  const isLive = (job: Job) => job.status === 'queued' || job.status === 'running';

  const inOffPeakWindow = () => peakHourOf(new Date(clock.now())) === 'off-peak';

  /** What a shot of `mode` costs and bills at `duration` seconds. */
  function shotPrice(model: string, quality: string | undefined, duration: number, mode: Job['mode']) {
    const price = priceOf(model, quality, duration);
    return mode === 'offpeak' ? { ...price, credits: offPeakCredits(price.credits) } : price;
  }

  function summary(job: Job) {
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

  const detail = (job: Job) => ({ ...summary(job), shots: job.shots.map((s) => ({ ...s })) });

  function workOf(job: Job, shot: JobShot, fields: Record<string, unknown>) {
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
      modelLabel: STANDIN_MODELS.find((m) => m.key === job.upstreamModel)?.label ?? '',
      createdAt: shot.doneAt,
      ...fields,
    });
  }

  function refund(job: Job, shot: JobShot) {
    if (shot.chargedCredits > 0)
      ledger.refund(
        job.userId,
        shot.chargedCredits,
        `出片失败退回 ${job.jobId} 镜头${shot.index + 1}`,
        'render',
      );
    shot.chargedCredits = 0;
  }

  function finish(job: Job, shot: JobShot) {
    shot.doneAt = Date.now();
    const min = minMarker(shot.prompt);
    const error =
      failMarker(shot.prompt) ??
      (min !== null && (shot.duration || shot.seconds) < min
        ? `本剧已锁定上游，它最短支持 ${min}~10 秒`
        : null);
    if (error !== null) {
      Object.assign(shot, { status: 'failed', error, videoUrl: '', downloadUrl: '' });
      refund(job, shot);
      upsertWork(works, job.userId, workOf(job, shot, { error, refunded: true, credits: 0 }));
      return;
    }
    const url = `/media/render/${encodeURIComponent(job.jobId)}/${shot.index}.mp4`;
    Object.assign(shot, { status: 'succeed', error: '', videoUrl: url, downloadUrl: url });
    upsertWork(
      works,
      job.userId,
      workOf(job, shot, { videoUrl: url, downloadUrl: url, credits: shot.chargedCredits }),
    );
  }

  function handOver(job: Job, shot: JobShot) {
    const price = shotPrice(job.upstreamModel, job.qualityTier, shot.duration, job.mode);
    const base = priceOf(job.upstreamModel, job.qualityTier, shot.duration).credits;
    shot.seconds = price.seconds;
    try {
      ledger.charge(job.userId, price.credits, `出片 ${job.jobId} 镜头${shot.index + 1}`, 'render');
    } catch {
      Object.assign(shot, { status: 'failed', error: '积分不足，这一镜没有提交', doneAt: Date.now() });
      upsertWork(works, job.userId, workOf(job, shot, { error: shot.error, refunded: true }));
      return;
    }
    Object.assign(shot, { status: 'submitted', chargedCredits: price.credits });
    decisions.unshift({
      at: Date.now(),
      taskId: `${job.jobId}-${shot.index}`,
      peakHour: peakHourOf(new Date(clock.now())),
      baseCost: base,
      dynamicCost: price.credits,
      coef: job.mode === 'offpeak' ? OFF_PEAK_SHARE : 1,
      voucherApplied: null,
      voucherIssued: null,
    });
  }

  /** One step of a job: the shot in work finishes, the next waiting one is handed over. An
   *  off-peak job not begun yet stays queued outside the window. */
  function step(job: Job) {
    if (job.mode === 'offpeak' && job.status === 'queued' && !inOffPeakWindow()) return;
    const inWork = job.shots.find((s) => s.status === 'submitted');
    if (inWork) {
      if (inWork.prompt.includes('[stuck]')) return;
      finish(job, inWork);
    }
    if (job.status !== 'cancelled') {
      let nextShot = job.shots.find((s) => s.status === 'pending');
      while (nextShot) {
        handOver(job, nextShot);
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

  function requeue(job: Job) {
    job.finishedAt = 0;
    if (job.status !== 'running') job.status = 'queued';
  }

  ctx.post(
    '/api/v1/render/jobs',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const mode = b.mode === undefined ? 'now' : b.mode;
      if (mode !== 'now' && mode !== 'offpeak') throw new Failure(4000, 'mode 只能是 now 或 offpeak');
      if (!Array.isArray(b.shots) || b.shots.length === 0) throw new Failure(4000, 'shots 不能为空');
      if (b.shots.length > 200) throw new Failure(4000, '一批最多 200 镜');
      const shots = (b.shots as unknown[]).map((raw, i): JobShot => {
        const s = (raw ?? {}) as Record<string, unknown>;
        const prompt = text(s.prompt);
        if (!prompt) throw new Failure(4000, `第 ${i + 1} 镜没有 prompt`);
        const duration = s.duration === undefined || s.duration === null ? 0 : Number(s.duration);
        if (!Number.isInteger(duration) || duration < 0 || duration > 60)
          throw new Failure(4000, `第 ${i + 1} 镜的 duration 必须是 0~60 的整数`);
        return {
          index: Number.isInteger(s.index) && (s.index as number) >= 0 ? (s.index as number) : i,
          shotId: text(s.shotId) || `shot-${i}`,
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
      });
      if (new Set(shots.map((s) => s.index)).size !== shots.length) throw new Failure(4000, '镜头序号重复');
      const upstreamModel = text(b.upstreamModel) || STANDIN_MODELS[0]!.key;
      const qualityTier = text(b.qualityTier);
      const total = shots.reduce(
        (n, s) => n + shotPrice(upstreamModel, qualityTier, s.duration, mode).credits,
        0,
      );
      const userId = req.user!.userId;
      if (total > ledger.balanceOf(userId)) throw new Failure(4021);
      const projectId = text(b.projectId);
      const parsed = /^shot_(.+)_(\d+)$/.exec(projectId);
      const jobId = `rj-${next++}`;
      const note = mode === 'offpeak' ? `排在 ${OFF_PEAK_WINDOW} 自动开跑` : '已入队，服务端一镜一镜出';
      jobs.set(jobId, {
        jobId,
        userId,
        status: 'queued',
        title: text(b.title),
        bookTitle: text(b.bookTitle),
        chapterTitle: text(b.chapterTitle),
        chapterNo: Number(b.chapterNo) > 0 ? Math.floor(Number(b.chapterNo)) : 0,
        projectId,
        bookId: text(b.bookId) || (parsed ? parsed[1]! : ''),
        createdAt: Date.now(),
        finishedAt: 0,
        mode,
        note,
        upstreamModel,
        qualityTier,
        shots,
      });
      return { jobId, total: shots.length, note };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/render/jobs',
    (req) => {
      const status = req.query.get('status');
      const limitText = req.query.get('limit');
      const limit = limitText === null ? 50 : Number(limitText);
      if (!Number.isInteger(limit) || limit < 1) throw new Failure(4000, 'limit 必须是正整数');
      const mine = [...jobs.values()].filter((j) => j.userId === req.user!.userId);
      const list = mine
        .filter((j) => status === null || j.status === status)
        .sort((a, b) => b.createdAt - a.createdAt)
        .slice(0, Math.min(limit, 500))
        .map(summary);
      return {
        list,
        queue: {
          running: mine.filter((j) => j.status === 'running').length,
          queued: mine.filter((j) => j.status === 'queued').length,
          offPeakWindow: OFF_PEAK_WINDOW,
        },
      };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/render/jobs/:jobId',
    (req) => {
      const job = own(req);
      step(job);
      return detail(job);
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/render/jobs/:jobId/cancel',
    (req) => {
      const job = own(req);
      if (!isLive(job)) return { note: '这一批已经结束了，没有要取消的镜头' };
      const waiting = job.shots.filter((s) => s.status === 'pending');
      for (const s of waiting) s.status = 'cancelled';
      job.status = 'cancelled';
      if (!job.shots.some((s) => s.status === 'submitted')) job.finishedAt = Date.now();
      return { note: `已取消后续 ${waiting.length} 镜` };
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/render/jobs/:jobId/retry',
    (req) => {
      const job = own(req);
      const failed = job.shots.filter((s) => s.status === 'failed');
      if (failed.length === 0) return { note: '这一批没有失败的镜头' };
      for (const s of failed) Object.assign(s, { status: 'pending', error: '', doneAt: 0 });
      requeue(job);
      return { note: `已把 ${failed.length} 镜失败的重新排进队列` };
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/render/jobs/:jobId/shots/:index/retry',
    (req) => {
      const job = own(req);
      const indexText = req.params.index!;
      if (!/^\d{1,4}$/.test(indexText)) throw new Failure(4000, '镜头序号必须是 0 或正整数');
      const shot = job.shots.find((s) => s.index === Number(indexText));
      if (!shot) throw new Failure(4040, '这一批没有这一镜');
      if (shot.status !== 'failed' && shot.status !== 'cancelled')
        throw new Failure(4001, '这一镜没有失败，不用重出');
      const b = (req.body ?? {}) as Record<string, unknown>;
      if (b.duration !== undefined) {
        const d = Number(b.duration);
        if (!Number.isInteger(d) || d < 1 || d > 60) throw new Failure(4000, 'duration 必须是 1~60 的整数');
        priceOf(job.upstreamModel, job.qualityTier, d);
        shot.duration = d;
      }
      Object.assign(shot, { status: 'pending', error: '', doneAt: 0 });
      if (job.status === 'cancelled') job.status = 'queued';
      requeue(job);
      return { note: `第 ${shot.index + 1} 镜已重新排队` };
    },
    { auth: 'required' },
  );

  ctx.delete(
    '/api/v1/render/jobs/:jobId',
    (req) => {
      const job = own(req);
      jobs.delete(job.jobId);
      const list = worksOf(works, job.userId);
      for (let i = list.length - 1; i >= 0; i--) if (list[i]!.externalJobId === job.jobId) list.splice(i, 1);
      return null;
    },
    { auth: 'required' },
  );

  ctx.get(
    '/media/render/:jobId/:file',
    (req) => {
      const job = jobs.get(req.params.jobId!);
      const m = /^(\d{1,4})\.mp4$/.exec(req.params.file!);
      const shot = m && job?.shots.find((s) => s.index === Number(m[1]));
      if (!job || !shot || shot.status !== 'succeed') throw new Failure(4040, undefined, 404);
      return clips.serve(req, {
        shot: shot.index + 1,
        seconds: shot.seconds,
        blackHead: blackHeadMarker(shot.prompt),
      });
    },
    { signed: false },
  );

  ctx.get(
    '/api/v1/pricing/offpeak',
    (req) => {
      const q = req.query;
      const model = q.get('modelKey') ?? STANDIN_MODELS[0]!.key;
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
    },
    { auth: 'optional' },
  );

  ctx.control('POST', 'render-jobs/created-at', (b) => {
    const job = jobs.get(String(b.jobId));
    if (!job) throw new Failure(4040);
    const at = Number(b.createdAt);
    if (!Number.isFinite(at)) throw new Failure(4000, 'createdAt 必须是毫秒数');
    job.createdAt = at;
    return null;
  });

  ctx.control('POST', 'render-jobs/seed', (b) => {
    const list = Array.isArray(b.shots) ? (b.shots as Record<string, unknown>[]) : [];
    if (list.length === 0 || list.length > 50) throw new Failure(4000, 'shots 要有 1~50 镜');
    const jobId = `rj-${next++}`;
    const now = Date.now();
    const job: Job = {
      jobId,
      userId: text(b.userId) || 'demo',
      status: 'done',
      title: text(b.title),
      bookTitle: text(b.bookTitle),
      chapterTitle: text(b.chapterTitle),
      chapterNo: Number(b.chapterNo) > 0 ? Math.floor(Number(b.chapterNo)) : 0,
      projectId: '',
      bookId: '',
      createdAt: now,
      finishedAt: now,
      mode: 'now',
      note: '',
      upstreamModel: STANDIN_MODELS[0]!.key,
      qualityTier: 'std',
      shots: list.map((s, index) => {
        const seconds = Number(s.seconds);
        if (!Number.isInteger(seconds) || seconds < 1 || seconds > 60)
          throw new Failure(4000, 'seconds 必须是 1~60 的整数');
        const url = `/media/render/${encodeURIComponent(jobId)}/${index}.mp4`;
        return {
          index,
          shotId: `shot-${index}`,
          prompt: text(s.prompt) || `镜头${index + 1}`,
          duration: seconds,
          status: 'succeed' as const,
          seconds,
          error: '',
          chargedCredits: 0,
          doneAt: now + index,
          videoUrl: url,
          downloadUrl: url,
        };
      }),
    };
    jobs.set(jobId, job);
    for (const shot of job.shots)
      upsertWork(
        works,
        job.userId,
        workOf(job, shot, { videoUrl: shot.videoUrl, downloadUrl: shot.downloadUrl }),
      );
    return { jobId };
  });
}
