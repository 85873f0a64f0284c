import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { useCountdown } from './useCountdown';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('useCountdown', () => {
  it('counts whole seconds down to 0 and stops there', () => {
    const c = useCountdown();
    c.start(3);
    const seen = [c.left.value];
    for (let i = 0; i < 5; i++) {
      vi.advanceTimersByTime(1000);
      seen.push(c.left.value);
    }
    expect(seen).toEqual([3, 2, 1, 0, 0, 0]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('starting again restarts the count with one timer', () => {
    const c = useCountdown();
    c.start(5);
    vi.advanceTimersByTime(2000);
    c.start(10);
    expect([c.left.value, vi.getTimerCount()]).toEqual([10, 1]);
  });

  it('stops with its scope', () => {
    const scope = effectScope();
    const c = scope.run(() => useCountdown())!;
    c.start(30);
    scope.stop();
    vi.advanceTimersByTime(5000);
    expect([c.left.value, vi.getTimerCount()]).toEqual([30, 0]);
  });
});
