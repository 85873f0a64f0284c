// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, effectScope, h } from 'vue';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter, RouterView } from 'vue-router';
import { type PollTimer, usePoll } from './usePoll';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('usePoll', () => {
  it('calls once an interval, keeps going through failures, and a second start adds no loop', async () => {
    const scope = effectScope();
    let calls = 0;
    const poll = scope.run(() =>
      usePoll(() => {
        calls += 1;
        if (calls % 2) throw new Error('网络断开');
      }, 100),
    )!;
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    poll.start();
    poll.start();
    await vi.advanceTimersByTimeAsync(500);
    expect([calls, vi.getTimerCount(), poll.running.value]).toEqual([5, 1, true]);
    scope.stop();
    await vi.advanceTimersByTimeAsync(500);
    expect([calls, vi.getTimerCount(), poll.running.value]).toEqual([5, 0, false]);
  });

  it('skips a tick while the previous call still runs', async () => {
    const poll = effectScope().run(() => {
      let calls = 0;
      const p = usePoll(() => {
        calls += 1;
        return new Promise((r) => setTimeout(r, 250));
      }, 100);
      return { p, calls: () => calls };
    })!;
    poll.p.start();
    await vi.advanceTimersByTimeAsync(1000);
    // Calls start at 100 ms, then at the first tick after each 250 ms wait: 400, 700, 1000.
    expect(poll.calls()).toBe(4);
    poll.p.stop();
  });

  it('stops when the page’s route is left', async () => {
    let calls = 0;
    const Page = defineComponent({
      setup() {
        usePoll(() => void (calls += 1), 100).start();
        return () => h('div', 'page');
      },
    });
    const router = createRouter({
      history: createMemoryHistory(),
      routes: [
        { path: '/a', component: Page },
        { path: '/b', component: defineComponent({ render: () => h('div', 'b') }) },
      ],
    });
    await router.push('/a');
    const w = mount(defineComponent({ render: () => h(RouterView) }), { global: { plugins: [router] } });
    await vi.advanceTimersByTimeAsync(300);
    await router.push('/b');
    await flushPromises();
    const before = calls;
    await vi.advanceTimersByTimeAsync(500);
    expect([before, calls]).toEqual([3, 3]);
    w.unmount();
  });

  it('runs the fixed form at once on `now`, then on its interval', async () => {
    let calls = 0;
    const scope = effectScope();
    const poll = scope.run(() => usePoll(() => void (calls += 1), 100))!;
    await poll.now();
    await vi.advanceTimersByTimeAsync(250);
    expect([calls, vi.getTimerCount(), poll.running.value]).toEqual([3, 1, true]);
    scope.stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});

/** A clock the test moves: the waits set and cleared, each fired by `fire`. */
function testTimer() {
  const waits = new Map<number, { fn: () => void; ms: number }>();
  let next = 1;
  const timer: PollTimer = {
    set: (fn, ms) => (waits.set(next, { fn, ms }), next++),
    clear: (h) => void waits.delete(h as number),
  };
  return {
    timer,
    /** The waits pending, in ms. */
    pending: () => [...waits.values()].map((w) => w.ms),
    async fire() {
      const [id, w] = [...waits][0]!;
      waits.delete(id);
      w.fn();
      await flushPromises();
    },
  };
}

describe('usePoll with a delay read after each call', () => {
  it.each<[string, Array<number | null>, number[][], boolean]>([
    ['each wait is the delay read once the call has ended', [10, 20, 30], [[10], [20], [30]], true],
    ['a null delay ends the poll', [10, null], [[10], []], false],
    ['a null delay at the start sets no wait', [null], [[]], false],
  ])('%s', async (_name, delays, seen, runningAtEnd) => {
    const t = testTimer();
    let calls = 0;
    const scope = effectScope();
    // The delay depends on what the calls brought: the n-th entry after n calls.
    const poll = scope.run(() =>
      usePoll(() => void (calls += 1), { delay: () => delays[calls] ?? null, timer: t.timer }),
    )!;
    poll.start();
    const pending = [t.pending()];
    while (pending.length < seen.length) {
      await t.fire();
      pending.push(t.pending());
    }
    expect([pending, poll.running.value]).toEqual([seen, runningAtEnd]);
    scope.stop();
    expect(t.pending()).toEqual([]);
  });

  it('`restart` sets the wait afresh; one set while a call runs is replaced when the call ends', async () => {
    const t = testTimer();
    let finish: () => void = () => undefined;
    let calls = 0;
    const poll = effectScope().run(() =>
      usePoll(
        () => {
          calls += 1;
          return new Promise<void>((r) => (finish = r));
        },
        { delay: () => 50, timer: t.timer },
      ),
    )!;
    poll.start();
    poll.restart();
    expect(t.pending()).toEqual([50]);
    await t.fire();
    poll.restart();
    // The wait set meanwhile fires into the running call: no second call, no second wait.
    await t.fire();
    expect([calls, t.pending()]).toEqual([1, []]);
    finish();
    await flushPromises();
    expect([calls, t.pending()]).toEqual([1, [50]]);
    poll.stop();
    expect([t.pending(), poll.running.value]).toEqual([[], false]);
  });

  it('`now` runs the call at once and then waits; a failing call keeps the poll going', async () => {
    const t = testTimer();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    let calls = 0;
    const poll = effectScope().run(() =>
      usePoll(
        () => {
          calls += 1;
          throw new Error('网络断开');
        },
        { delay: () => 70, timer: t.timer },
      ),
    )!;
    await poll.now();
    expect([calls, t.pending(), poll.running.value]).toEqual([1, [70], true]);
    await t.fire();
    expect([calls, t.pending()]).toEqual([2, [70]]);
    poll.stop();
  });

  it('runs on setTimeout when no timer is given', async () => {
    let calls = 0;
    const scope = effectScope();
    const poll = scope.run(() => usePoll(() => void (calls += 1), { delay: () => 100 }))!;
    poll.start();
    await vi.advanceTimersByTimeAsync(350);
    expect([calls, vi.getTimerCount()]).toEqual([3, 1]);
    scope.stop();
    expect(vi.getTimerCount()).toBe(0);
  });
});
