import { describe, expect, it } from 'vitest';
import { startWhenPlayable } from './autoplay';

function player(autoplay: boolean, paused = true) {
  const v = {
    autoplay,
    paused,
    currentSrc: 'blob:a',
    dataset: {} as DOMStringMap,
    plays: 0,
    play: async () => {
      v.plays += 1;
    },
  };
  return v;
}
const canPlay = (v: object) => startWhenPlayable({ target: v } as unknown as Event);

describe('a player that asks to start by itself', () => {
  it.each([
    // autoplay, paused, source changes before the second canplay, plays
    [true, true, false, 1],
    [true, true, true, 2],
    [false, true, false, 0],
    [true, false, false, 0],
  ])('autoplay %j, paused %j, new source %j: %i plays', (autoplay, paused, newSource, plays) => {
    const v = player(autoplay, paused);
    canPlay(v);
    // Paused by the user, then playable again after a seek: left paused, unless it is a new clip.
    if (newSource) v.currentSrc = 'blob:b';
    canPlay(v);
    expect(v.plays).toBe(plays);
  });
});
