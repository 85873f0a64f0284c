import { describe, expect, it } from 'vitest';
import { isCommitEnter, isImeComposing, isNotComposing } from './inlineEditKeys';

describe('inlineEditKeys', () => {
  it.each([
    ['plain Enter', { key: 'Enter' }, false, true],
    ['Enter while composing', { key: 'Enter', isComposing: true }, false, false],
    ['Enter with key code 229', { key: 'Enter', keyCode: 229 }, false, false],
    ['Shift+Enter in one line', { key: 'Enter', shiftKey: true }, false, true],
    ['Shift+Enter in several lines', { key: 'Enter', shiftKey: true }, true, false],
    ['Enter in several lines', { key: 'Enter' }, true, true],
    ['another key', { key: 'a' }, false, false],
  ])('%s', (_n, e, multiline, commit) => {
    expect(isCommitEnter(e, multiline)).toBe(commit);
    expect(isNotComposing(e)).toBe(!isImeComposing(e));
  });
});
