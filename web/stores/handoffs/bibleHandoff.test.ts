import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MemoryStorage } from '@/../tests/standin/memoryStorage';
import { takeStudioBibleHandoff } from './bibleHandoff';

describe('takeStudioBibleHandoff', () => {
  let session: MemoryStorage;
  beforeEach(() => {
    session = new MemoryStorage();
    vi.stubGlobal('sessionStorage', session);
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    { name: 'nothing stored', raw: null, want: null },
    {
      name: 'a record',
      raw: JSON.stringify({ bookId: 'b', chapterNo: 2.7, title: '雨夜', bible: { characters: [] } }),
      want: { bookId: 'b', chapterNo: 2, title: '雨夜', bible: { characters: [] } },
    },
    {
      name: 'missing fields',
      raw: JSON.stringify({ chapterNo: 'x', bible: {} }),
      want: { bookId: '', chapterNo: 1, title: '', bible: {} },
    },
    {
      name: 'chapter 0 becomes 1',
      raw: JSON.stringify({ chapterNo: 0, bible: {} }),
      want: { bookId: '', chapterNo: 1, title: '', bible: {} },
    },
    { name: 'no object bible', raw: JSON.stringify({ bookId: 'b', bible: [] }), want: null },
    { name: 'not JSON', raw: '{oops', want: null },
  ])('$name, removed on its first read', ({ raw, want }) => {
    if (raw !== null) session.setItem('quorix_studio_bible', raw);
    expect(takeStudioBibleHandoff()).toEqual(want);
    expect(session.getItem('quorix_studio_bible')).toBeNull();
    expect(takeStudioBibleHandoff()).toBeNull();
  });
});
