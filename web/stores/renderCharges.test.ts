// The balance following the charges of render jobs: which reads refresh it, one refresh for the
// reads of one moment, and the list read while a live job goes unread, on a fake clock.
import { describe, expect, it } from 'vitest';
import { CHARGE_WATCH_MS, createChargeFollower, type ChargeFollowDeps } from './renderCharges';

type Job = { jobId: string; status: string; netCredits?: number };

function fake(list: () => Job[] | Error = () => []) {
  let now = 0;
  const timers = new Map<number, { fn: () => void; at: number }>();
  let id = 0;
  const f = { refreshes: 0, lists: 0 };
  const deps: ChargeFollowDeps = {
    refreshBalance: async () => void f.refreshes++,
    listJobs: async () => {
      f.lists++;
      const v = list();
      if (v instanceof Error) throw v;
      return { list: v };
    },
    setTimer: (fn, ms) => {
      timers.set(++id, { fn, at: now + ms });
      return id;
    },
    clearTimer: (h) => void timers.delete(h as number),
    now: () => now,
  };
  const follower = createChargeFollower(deps);
  const settle = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };
  return {
    f,
    follower,
    timers,
    settle,
    async advance(ms: number) {
      now += ms;
      for (const [k, t] of [...timers]) {
        if (t.at > now) continue;
        timers.delete(k);
        t.fn();
      }
      await settle();
    },
  };
}

const live = (jobId: string, netCredits = 0): Job => ({ jobId, status: 'running', netCredits });

describe('reads that refresh the balance', () => {
  it.each<[string, Job[][], number]>([
    ['a live job seen the first time', [[live('a')]], 1],
    ['a queued one too', [[{ jobId: 'a', status: 'queued' }]], 1],
    ['a finished job seen the first time', [[{ jobId: 'a', status: 'done', netCredits: 40 }]], 0],
    ['the same job read again unchanged', [[live('a', 10)], [live('a', 10)]], 1],
    ['a charge since the last read', [[live('a', 10)], [live('a', 20)]], 2],
    ['its end since the last read', [[live('a', 40)], [{ jobId: 'a', status: 'done', netCredits: 40 }]], 2],
    [
      'a refund since the last read',
      [[{ jobId: 'a', status: 'done', netCredits: 40 }], [{ jobId: 'a', status: 'done', netCredits: 30 }]],
      1,
    ],
    ['three live jobs in one list', [[live('a'), live('b'), live('c')]], 1],
  ])('%s', async (_n, reads, refreshes) => {
    const t = fake();
    for (const jobs of reads) {
      t.follower.note(jobs);
      await t.settle();
    }
    expect(t.f.refreshes).toBe(refreshes);
  });

  it('reads of one moment refresh it once', async () => {
    const t = fake();
    t.follower.note([live('a', 10)]);
    await t.settle();
    t.follower.note([live('a', 20)]);
    t.follower.note([live('b')]);
    t.follower.note([live('a', 30)]);
    await t.settle();
    expect(t.f.refreshes).toBe(2);
  });
});

describe('a live job no page reads', () => {
  it('is read in the list after a while, and the balance follows its charges to its end', async () => {
    let job: Job = live('a', 10);
    const t = fake(() => [job]);
    t.follower.note([job]);
    await t.settle();
    expect(t.f.refreshes).toBe(1);
    await t.advance(CHARGE_WATCH_MS - 1);
    expect(t.f.lists).toBe(0);
    job = live('a', 20);
    await t.advance(1);
    expect([t.f.lists, t.f.refreshes]).toEqual([1, 2]);
    job = { jobId: 'a', status: 'done', netCredits: 40 };
    await t.advance(CHARGE_WATCH_MS);
    expect([t.f.lists, t.f.refreshes]).toEqual([2, 3]);
    // Nothing live: nothing more is read.
    expect(t.follower.watching()).toBe(false);
    await t.advance(CHARGE_WATCH_MS * 3);
    expect(t.f.lists).toBe(2);
  });

  it('is left to the page while the page reads it', async () => {
    const t = fake(() => [live('a')]);
    t.follower.note([live('a')]);
    for (let i = 0; i < 6; i++) {
      await t.advance(CHARGE_WATCH_MS / 2);
      t.follower.note([live('a')]);
    }
    expect(t.f.lists).toBe(0);
    await t.advance(CHARGE_WATCH_MS * 2);
    expect(t.f.lists).toBe(1);
  });

  it.each<[string, () => Job[] | Error]>([
    ['a list that fails (signed out)', () => new Error('4011')],
    ['a list without it (deleted)', () => [{ jobId: 'b', status: 'done' }]],
  ])('is watched no more after %s', async (_n, list) => {
    const t = fake(list);
    t.follower.note([live('a')]);
    await t.advance(CHARGE_WATCH_MS);
    expect(t.f.lists).toBe(1);
    expect(t.follower.watching()).toBe(false);
    await t.advance(CHARGE_WATCH_MS * 3);
    expect(t.f.lists).toBe(1);
  });
});
