// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, effectScope, h } from 'vue';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter, RouterView } from 'vue-router';
import { usePoll } from './usePoll';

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
});
