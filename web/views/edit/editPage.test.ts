import { describe, expect, it } from 'vitest';
import { speedEntry } from './editPage';

describe("the clip panel's entries", () => {
  it.each([
    ['', null],
    ['abc', null],
    ['0.1', 0.25],
    ['9', 4],
    [1.5, 1.5],
  ])('a speed entry %j is %s', (v, want) => expect(speedEntry(v)).toBe(want));
});
