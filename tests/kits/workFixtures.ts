// Works for the store tests (in Node and in the browser test page): one episode of shots, the
// fields a test does not name filled with plain values.
import type { ShotStatus, Work, WorkEpisode, WorkShot } from '../../web/stores/workTypes';

/** A shot of `status`: a 5 s close-up pushing in, with no texts and an id of its own. */
export function testShot(status: ShotStatus, extra: Partial<WorkShot> = {}): WorkShot {
  return {
    id: `s-${Math.random()}`,
    shotNo: 1,
    shotType: '近景',
    cameraMove: '推',
    duration: 5,
    description: '',
    prompt: '',
    status,
    ...extra,
  };
}

/** Episode 1 with `shots` and no texts. */
export function testEpisode(shots: WorkShot[], extra: Partial<WorkEpisode> = {}): WorkEpisode {
  return { no: 1, title: '', hook: '', twist: '', synopsis: '', shots, ...extra };
}

/** A drama work being storyboarded: one episode with a done and a pending shot. */
export function testWork(id: string, extra: Partial<Work> = {}): Work {
  return {
    id,
    title: `作品${id}`,
    category: '都市',
    mode: 'drama',
    stage: 'storyboarding',
    episodes: [testEpisode([testShot('done'), testShot('pending')])],
    createdAt: '2025-01-01T00:00:00.000Z',
    updatedAt: '',
    ...extra,
  };
}
