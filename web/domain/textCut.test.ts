// Cuts that never halve a character: a cut inside a surrogate pair steps back before the pair.
import { describe, expect, it } from 'vitest';
import { cutUtf16, sliceUtf16 } from './textCut';

describe('cutUtf16', () => {
  it.each([
    ['标题😀', 3, '标题'],
    ['标题😀', 4, '标题😀'],
    ['标题😀', 2, '标题'],
    ['😀😀', 1, ''],
    ['😀😀', 3, '😀'],
    ['abc', 0, ''],
    ['abc', -2, ''],
    ['abc', 2.7, 'ab'],
    ['abc', 10, 'abc'],
    // A half already alone is not a pair: the cut keeps the limit as it stands.
    ['a\ud83dbc', 2, 'a\ud83d'],
  ])('%j cut to %d is %j', (text, n, want) => {
    expect(cutUtf16(text, n)).toBe(want);
  });
});

describe('sliceUtf16', () => {
  it.each([
    ['😀标题😀', 1, 4, '标题'],
    ['😀标题😀', 0, 5, '😀标题'],
    ['😀标题😀', -120, 2, '😀'],
    ['😀标题😀', 2, 99, '标题😀'],
    ['😀', 1, 2, ''],
  ])('%j from %d to %d is %j', (text, a, b, want) => {
    expect(sliceUtf16(text, a, b)).toBe(want);
  });
});
