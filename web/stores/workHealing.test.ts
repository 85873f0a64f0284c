import { describe, expect, it } from 'vitest';
import {
  INTERRUPTED_TEXT,
  allSettled,
  flatShots,
  healProjectOnOpen,
  isLive,
  settleIfBatchOver,
} from './workHealing';
import { testEpisode, testShot, testWork } from '../../tests/kits/workFixtures';
import type { ShotStatus, Work, WorkStage } from './workTypes';

type S = [ShotStatus, string?]; // status and render job id

function work(stage: WorkStage, ...shots: S[]): Work {
  return testWork('w1', {
    title: 't',
    category: '',
    stage,
    episodes: [
      testEpisode(
        shots.map(([status, renderJobId], i) =>
          testShot(status, {
            id: `s${i}`,
            shotNo: i + 1,
            shotType: '',
            cameraMove: '',
            ...(renderJobId ? { renderJobId } : {}),
          }),
        ),
      ),
    ],
    createdAt: '',
  });
}

const never = () => false;

describe('healProjectOnOpen', () => {
  it.each<[string, Work, WorkStage, number]>([
    [
      'done, failed and an orphaned rendering shot',
      work('rendering', ['done'], ['failed'], ['rendering']),
      'failed',
      1,
    ],
    ['all pending without a job', work('rendering', ['pending'], ['pending']), 'rendering', 0],
    [
      'done and a pending shot that holds a job',
      work('rendering', ['done'], ['pending', 'job-1']),
      'rendering',
      0,
    ],
    ['failed and a pending shot without a job', work('rendering', ['failed'], ['pending']), 'failed', 0],
    ['done and a pending shot without a job', work('rendering', ['done'], ['pending']), 'rendering', 0],
    ['done with all settled, one failed', work('done', ['done'], ['failed']), 'failed', 0],
    ['failed with all done', work('failed', ['done'], ['done']), 'done', 0],
    ['scripting is left alone', work('scripting', ['done']), 'scripting', 0],
    [
      'a rendering shot owned by a job stays',
      work('rendering', ['failed'], ['rendering', 'job-2']),
      'rendering',
      0,
    ],
  ])('%s', (_label, w, stage, interrupted) => {
    const before = w.stage;
    const r = healProjectOnOpen(w, never);
    expect(w.stage).toBe(stage);
    expect(r).toEqual({ interrupted, changed: interrupted > 0 || stage !== before });
  });

  it('marks an interrupted shot failed with the interruption text', () => {
    const w = work('rendering', ['rendering']);
    healProjectOnOpen(w, never);
    expect(w.episodes[0].shots[0]).toMatchObject({ status: 'failed', error: INTERRUPTED_TEXT });
  });

  it('leaves a live render alone', () => {
    const w = work('rendering', ['failed'], ['rendering']);
    expect(healProjectOnOpen(w, (id) => id === 's1')).toEqual({ interrupted: 0, changed: false });
    expect(settleIfBatchOver(w, (id) => id === 's1')).toBeNull();
  });

  it('reads missing lists as empty, and no shot is live in this page', () => {
    const bare = { id: 'x', stage: 'rendering', episodes: [{ no: 1 }] } as unknown as Work;
    expect(flatShots(bare)).toEqual([]);
    expect(flatShots({} as Work)).toEqual([]);
    expect(allSettled([])).toBe(false);
    expect(settleIfBatchOver(bare, never)).toBeNull();
    expect(isLive('s0')).toBe(false);
  });
});
