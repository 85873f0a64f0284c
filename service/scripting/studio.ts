// The video studio's scripting:
//   POST /api/v1/standin/studio/options  {charge?, priceSource?, defaultModel?}: fields laid over the
//        options answer until the next reset ({} puts the usual answer back)
//   POST /api/v1/standin/studio/works    {userId, works: [fields]}: work records for a member, newest
//        first as given; a finished video without an address gets a real clip
//        (/media/clips/s<shotIndex or 1>-<seconds or 2>s.mp4)
//   POST /__standin/studio/works         {userId?, items: [partial work records]}: puts finished works
//        in place (newest first), for pages that list them

import { bodyOf, doing, Failure, post, trimmedOf, type RouteTable, type ServiceContext } from '../context.js';
import { upsertWork, videoStudio, workRecord, type VideoStudio } from '../routes/studio.js';

type Rec = Record<string, unknown>;

/** Seeds work records for a member, newest first as given; answers their task ids. */
export function seedWorks(studio: VideoStudio, b: Rec): { taskIds: unknown[] } {
  const userId = trimmedOf(b.userId);
  if (!userId || !Array.isArray(b.works)) throw new Failure(4000, 'userId 与 works 必填');
  // One clock reading for the whole list, so the given order holds across a millisecond.
  const now = Date.now();
  const seeded = (b.works as Rec[]).map((w, i) => {
    const item = workRecord({
      taskId: `seed-${studio.next++}`,
      taskStatus: 'succeed',
      createdAt: now - i,
      ...w,
    });
    if (
      item.kind !== 'image' &&
      item.taskStatus === 'succeed' &&
      !('videoUrl' in w) &&
      !('localVideoUrl' in w)
    ) {
      const shot = Number(item.shotIndex) > 0 ? Math.min(9999, Math.floor(Number(item.shotIndex))) : 1;
      const seconds = Number(item.seconds) > 0 ? Math.min(99, Math.floor(Number(item.seconds))) : 2;
      const url = `/media/clips/s${shot}-${seconds}s.mp4`;
      item.videoUrl = url;
      if (!('downloadUrl' in w)) item.downloadUrl = url;
    }
    return item;
  });
  for (const item of [...seeded].reverse()) upsertWork(studio.works, userId, item);
  return { taskIds: seeded.map((w) => w.taskId) };
}

export function studioScripting(studio: VideoStudio): RouteTable {
  return {
    options: post(
      '/api/v1/standin/studio/options',
      doing((req) => studio.overlayOptions(bodyOf(req))),
      { signed: false },
    ),
    seedWorks: post('/api/v1/standin/studio/works', (req) => seedWorks(studio, bodyOf(req)), {
      signed: false,
    }),
    putWorks: post('/__standin/studio/works', (req) => {
      const b = bodyOf(req);
      const userId = trimmedOf(b.userId) || 'demo';
      const items = Array.isArray(b.items) ? (b.items as Rec[]) : [];
      for (const item of items)
        upsertWork(studio.works, userId, workRecord({ taskStatus: 'succeed', ...item }));
      return { count: items.length };
    }),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => studioScripting(ctx.model(videoStudio));
