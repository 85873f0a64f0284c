// The render queue's scripting:
//   POST /__standin/render-jobs/created-at   {jobId, createdAt (ms)}
//   POST /__standin/render-jobs/seed         {userId?, title?, bookTitle?, chapterTitle?, chapterNo?,
//                                             shots: [{prompt, seconds}]}: a finished job, every shot
//                                             rendered (no credits taken); answers {jobId}

import { bodyOf, doing, Failure, post, trimmedOf, type RouteTable, type ServiceContext } from '../context.js';
import { renderQueue, type Job, type RenderQueue } from '../routes/renderJobs.js';
import { upsertWork, VIDEO_MODELS } from '../routes/studio.js';

type Rec = Record<string, unknown>;

/** A finished job of the shots given, every one rendered and none charged; answers its id. */
export function seedJob(queue: RenderQueue, b: Rec): { jobId: string } {
  const list = Array.isArray(b.shots) ? (b.shots as Rec[]) : [];
  if (list.length === 0 || list.length > 50) throw new Failure(4000, 'shots 要有 1~50 镜');
  const jobId = `rj-${queue.next++}`;
  const now = Date.now();
  const job: Job = {
    jobId,
    userId: trimmedOf(b.userId) || 'demo',
    status: 'done',
    title: trimmedOf(b.title),
    bookTitle: trimmedOf(b.bookTitle),
    chapterTitle: trimmedOf(b.chapterTitle),
    chapterNo: Number(b.chapterNo) > 0 ? Math.floor(Number(b.chapterNo)) : 0,
    projectId: '',
    bookId: '',
    createdAt: now,
    finishedAt: now,
    mode: 'now',
    note: '',
    upstreamModel: VIDEO_MODELS[0]!.key,
    qualityTier: 'std',
    shots: list.map((s, index) => {
      const seconds = Number(s.seconds);
      if (!Number.isInteger(seconds) || seconds < 1 || seconds > 60)
        throw new Failure(4000, 'seconds 必须是 1~60 的整数');
      const url = `/media/render/${encodeURIComponent(jobId)}/${index}.mp4`;
      return {
        index,
        shotId: `shot-${index}`,
        prompt: trimmedOf(s.prompt) || `镜头${index + 1}`,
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
  queue.jobs.set(jobId, job);
  for (const shot of job.shots)
    upsertWork(
      queue.works,
      job.userId,
      queue.workOf(job, shot, { videoUrl: shot.videoUrl, downloadUrl: shot.downloadUrl }),
    );
  return { jobId };
}

export function renderJobScripting(queue: RenderQueue): RouteTable {
  return {
    createdAt: post(
      '/__standin/render-jobs/created-at',
      doing((req) => {
        const b = bodyOf(req);
        const job = queue.jobs.get(String(b.jobId));
        if (!job) throw new Failure(4040);
        const at = Number(b.createdAt);
        if (!Number.isFinite(at)) throw new Failure(4000, 'createdAt 必须是毫秒数');
        job.createdAt = at;
      }),
    ),
    seed: post('/__standin/render-jobs/seed', (req) => seedJob(queue, bodyOf(req))),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => renderJobScripting(ctx.model(renderQueue));
