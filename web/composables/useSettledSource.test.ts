// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick, ref } from 'vue';
import { useSettledSource } from './useSettledSource';

/** An element with the media states a test sets; its events are dispatched by the test. */
function fakeVideo(state: { readyState: number; networkState: number; error: unknown }) {
  const el = new EventTarget() as unknown as HTMLVideoElement;
  Object.defineProperties(el, {
    readyState: { get: () => state.readyState },
    networkState: { get: () => state.networkState },
    error: { get: () => state.error },
  });
  return el;
}

const LOADING = 2;
const NO_SOURCE = 3;

/** The composable on an element in `start`, wanting 'a' first. */
function settled(start: { readyState: number; networkState: number }, patienceMs?: number) {
  vi.useFakeTimers();
  const state = { ...start, error: null as unknown };
  const video = ref<HTMLVideoElement | null>(fakeVideo(state));
  const wanted = ref<string | undefined>('a');
  const scope = effectScope();
  const { shown } = scope.run(() => useSettledSource(video, wanted, patienceMs))!;
  return { state, video, wanted, shown, scope };
}

afterEach(() => vi.useRealTimers());

describe('useSettledSource', () => {
  // What the element shows after the wanted source changes twice, then after `then` happens.
  it.each([
    ['an element with its metadata switches at once', { readyState: 1, networkState: 1 }, null, 'c', 'c'],
    [
      'an element with no source switches at once',
      { readyState: 0, networkState: NO_SOURCE },
      null,
      'c',
      'c',
    ],
    [
      'an element still opening waits for its metadata',
      { readyState: 0, networkState: LOADING },
      'loadedmetadata',
      'a',
      'c',
    ],
    [
      'an element still opening waits for its failure',
      { readyState: 0, networkState: LOADING },
      'error',
      'a',
      'c',
    ],
    [
      'an element still opening waits for letting go',
      { readyState: 0, networkState: LOADING },
      'emptied',
      'a',
      'c',
    ],
    [
      'an element still opening is given up on after the patience',
      { readyState: 0, networkState: LOADING },
      'patience',
      'a',
      'c',
    ],
  ] as const)('%s', async (_name, start, then, before, after) => {
    const { state, video, wanted, shown, scope } = settled(start, 5000);
    wanted.value = 'b';
    await nextTick();
    wanted.value = 'c';
    await nextTick();
    expect(shown.value).toBe(before);
    if (then === 'patience') vi.advanceTimersByTime(5000);
    else if (then) {
      if (then === 'loadedmetadata') state.readyState = 1;
      if (then === 'error') state.error = { code: 4 };
      if (then === 'emptied') state.networkState = NO_SOURCE;
      video.value!.dispatchEvent(new Event(then));
    }
    expect(shown.value).toBe(after);
    scope.stop();
  });

  it('stops listening and waiting when its scope ends', async () => {
    const { state, video, wanted, shown, scope } = settled({ readyState: 0, networkState: LOADING });
    wanted.value = 'b';
    await nextTick();
    scope.stop();
    state.readyState = 1;
    video.value!.dispatchEvent(new Event('loadedmetadata'));
    vi.runAllTimers();
    expect(shown.value).toBe('a');
  });
});
