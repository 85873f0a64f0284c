import { describe, expect, it } from 'vitest';
import type { Edl } from './edl';
import { clip, doc } from '../../tests/kits/edlTestKit';
import { EditUndoStack } from './undo';

/** Document number n: one clip starting at n. */
const version = (n: number): Edl => doc([clip('c1', 0, 1, n)]);
const at = (d: Edl | undefined) => d?.tracks[0].clips[0].at;

describe('EditUndoStack', () => {
  it('keeps the last 50 steps of 51, dropping the oldest', () => {
    const stack = new EditUndoStack();
    for (let n = 0; n <= 50; n++) stack.push(version(n));
    expect(stack.depth()).toBe(50);
    let current = version(51);
    const seen: Array<number | undefined> = [];
    while (stack.canUndo()) {
      const prev = stack.undo(current);
      seen.push(at(prev));
      current = prev!;
    }
    expect(seen).toEqual(Array.from({ length: 50 }, (_, i) => 50 - i));
    expect(stack.undo(current)).toBeUndefined();

    // Redo walks the same 50 steps forward again, back to the newest document.
    const forward: Array<number | undefined> = [];
    while (stack.canRedo()) {
      current = stack.redo(current)!;
      forward.push(at(current));
    }
    expect(forward).toEqual(Array.from({ length: 50 }, (_, i) => i + 2));
    expect(stack.redo(current)).toBeUndefined();
    expect(stack.depth()).toBe(50);
  });

  it('forgets the undone steps on a new edit', () => {
    const stack = new EditUndoStack();
    stack.push(version(0));
    stack.push(version(1));
    const back = stack.undo(version(2))!;
    expect(at(back)).toBe(1);
    expect(stack.canRedo()).toBe(true);
    stack.push(back);
    expect(stack.canRedo()).toBe(false);
    expect(stack.redo(version(9))).toBeUndefined();
    expect(stack.depth()).toBe(2);
  });

  it('returns the very documents it was given, and empties on reset', () => {
    const stack = new EditUndoStack(3);
    const first = version(0);
    stack.push(first);
    const current = version(1);
    expect(stack.undo(current)).toBe(first);
    expect(stack.redo(first)).toBe(current);
    stack.reset();
    expect([stack.canUndo(), stack.canRedo(), stack.depth()]).toEqual([false, false, 0]);
  });

  it.each([
    [0, 1],
    [-5, 1],
    [2.7, 2],
    [Number.NaN, 50],
  ])('a limit of %s keeps %s', (limit, kept) => {
    const stack = new EditUndoStack(limit);
    expect(stack.limit).toBe(kept);
    for (let n = 0; n < 60; n++) stack.push(version(n));
    expect(stack.depth()).toBe(kept);
    expect(at(stack.past[0])).toBe(60 - kept);
  });
});
