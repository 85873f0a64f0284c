// @vitest-environment happy-dom
import { beforeEach, describe, expect, it } from 'vitest';
import { MARK_PREF_KEY, loadMarkPref, normalizeMarkPref, saveMarkPref } from './markPref';

const platform = { mode: 'platform', text: '' };
const forty = '一二三四五六七八九十'.repeat(4);

beforeEach(() => localStorage.clear());

describe('stored preference', () => {
  it('is stored normalised and cut to 30 characters', () => {
    saveMarkPref({ mode: 'custom', text: forty, extra: 1 });
    expect(JSON.parse(localStorage.getItem(MARK_PREF_KEY)!)).toEqual({
      mode: 'custom',
      text: forty.slice(0, 30),
    });
    expect(loadMarkPref()).toEqual({ mode: 'custom', text: forty.slice(0, 30) });
  });

  it.each([
    [JSON.stringify({ mode: 'CUSTOM', text: '我的' }), { mode: 'custom', text: '我的' }],
    [JSON.stringify({ mode: 'other', text: '我的' }), platform],
    ['not json', platform],
    [null, platform],
  ])('reads %j', (stored, expected) => {
    if (stored !== null) localStorage.setItem(MARK_PREF_KEY, stored);
    expect(loadMarkPref()).toEqual(expected);
  });

  it('normalises any value', () => {
    expect(normalizeMarkPref(null)).toEqual(platform);
    expect(normalizeMarkPref({ mode: 'custom' })).toEqual({ mode: 'custom', text: '' });
  });
});
