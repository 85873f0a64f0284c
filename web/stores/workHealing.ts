// Stage healing of stored works: shots left "rendering" by a closed page become failed, and a work
// whose shots have all settled takes the stage they add up to.
import type { Work, WorkShot, WorkStage } from './workTypes';

export type IsLive = (shotId: string) => boolean;

// Renders running in this page, by shot id. Nothing in this front end starts one that it would
// register here, so every shot reads as not live.
const liveShots = new Set<string>();

export const isLive: IsLive = (shotId) => liveShots.has(shotId);

export const INTERRUPTED_TEXT = '上次生成被中断（客户端关闭或切走了页面），点「重试」重跑即可';

export function isSettled(shot: WorkShot): boolean {
  return shot?.status === 'done' || shot?.status === 'failed';
}

export function allSettled(shots: readonly WorkShot[]): boolean {
  return shots.length > 0 && shots.every(isSettled);
}

export function settledStage(shots: readonly WorkShot[]): WorkStage {
  return shots.some((s) => s?.status === 'failed') ? 'failed' : 'done';
}

export function flatShots(work: Work): WorkShot[] {
  const episodes = Array.isArray(work?.episodes) ? work.episodes : [];
  return episodes.flatMap((ep) =>
    ep && Array.isArray(ep.shots) ? ep.shots.filter((s) => s && typeof s === 'object') : [],
  );
}

export function interruptStaleRendering(work: Work, live: IsLive): number {
  let n = 0;
  for (const shot of flatShots(work)) {
    if (shot.status === 'rendering' && !shot.renderJobId && !live(shot.id)) {
      shot.status = 'failed';
      shot.error = INTERRUPTED_TEXT;
      n++;
    }
  }
  return n;
}

export function settleIfBatchOver(work: Work, live: IsLive): WorkStage | null {
  const shots = flatShots(work);
  if (shots.length === 0 || !['rendering', 'done', 'failed'].includes(work.stage)) return null;
  if (allSettled(shots)) return settledStage(shots);
  if (work.stage !== 'rendering') return null;
  const active = (s: WorkShot) =>
    ((s.status === 'rendering' || s.status === 'pending') && !!s.renderJobId) ||
    (s.status === 'rendering' && live(s.id));
  if (shots.some(active)) return null;
  if (!shots.some(isSettled)) return null;
  return shots.some((s) => s.status === 'failed') ? 'failed' : null;
}

export function healProjectOnOpen(work: Work, live: IsLive): { interrupted: number; changed: boolean } {
  const interrupted = interruptStaleRendering(work, live);
  const stage = settleIfBatchOver(work, live);
  const stageChanged = stage !== null && stage !== work.stage;
  if (stageChanged) work.stage = stage;
  return { interrupted, changed: interrupted > 0 || stageChanged };
}
