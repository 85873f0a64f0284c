// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setAutoArchiveSchedulers } from './archiveHooks';
import {
  NOVELS_KEY,
  checkChapterReadiness,
  countWords,
  createBook,
  dedupeBooks,
  deleteBook,
  getBook,
  listBooks,
  newChapter,
  replaceAllBooks,
  saveBook,
  type Book,
  type Chapter,
} from './novels';

const CREATED = '2025-03-07T08:00:00.000Z';
const CANON = `book-${Date.parse(CREATED)}`;

function ch(no: number, content: string, title = ''): Chapter {
  return { no, title, content, wordCount: 0 };
}

function book(id: string, chapters: Chapter[], extra: Partial<Book> = {}): Book {
  return {
    id,
    title: '雨夜',
    category: '都市',
    synopsis: '',
    chapters,
    createdAt: CREATED,
    updatedAt: '2025-03-07T09:00:00.000Z',
    ...extra,
  };
}

const stored = (): Book[] => JSON.parse(localStorage.getItem(NOVELS_KEY) ?? '[]');
const ids = (list: { id: string }[]) => list.map((b) => b.id);

let archived: unknown[];
beforeEach(() => {
  localStorage.clear();
  archived = [];
  setAutoArchiveSchedulers({ novel: (b) => archived.push(b) });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  setAutoArchiveSchedulers({ novel: null });
  vi.restoreAllMocks();
});

describe('countWords', () => {
  it.each([
    ['', 0],
    ['hello world', 2],
    ['第1章', 2],
    ['你好 hello world', 4],
    ['abc1def', 2],
    ['㐀㐁 。，123', 0],
    [undefined, 0],
  ])('%j → %d', (t, n) => expect(countWords(t)).toBe(n));
});

describe('checkChapterReadiness', () => {
  const filler = (n: number) => '平'.repeat(n);
  const ready = `突然${filler(300)}原来如此`;

  it.each([
    [
      'a ready chapter',
      ready,
      { ready: true, wordOk: true, hookOk: true, twistOk: true, quoteOk: true, typoOk: true, typoCount: 0 },
    ],
    ['299 counted words', `突然${filler(293)}原来如此`, { ready: false, wordOk: false }],
    ['no hook in the first 80', `${filler(80)}突然${filler(300)}原来`, { hookOk: false }],
    ['twist word beyond the last 80', `突然原来${filler(300)}`, { twistOk: false }],
    ['shorter than 100 with a twist at the end', '突然平平？', { twistOk: false, hookOk: true }],
    ['an unbalanced quote', `突然「${filler(300)}原来`, { quoteOk: false }],
    ['misspellings', `突然必竟好象${filler(300)}原来`, { typoOk: false, typoCount: 2, ready: false }],
    ['no content', undefined, { ready: false, wordOk: false, quoteOk: true, typoOk: true }],
  ])('%s', (_l, content, expected) => {
    expect(checkChapterReadiness({ no: 1, content })).toMatchObject(expected);
  });
});

describe('dedupeBooks', () => {
  const small = book('book-2', [ch(1, '第一章的文字'), ch(2, '第二章')]);
  const large = book('book-3', [ch(1, '第一章的文字，更多'), ch(2, '第二章的内容'), ch(3, '第三章')]);

  it('drops a copy whose chapters are all in the keeper', () => {
    const r = dedupeBooks([small, large]);
    expect(ids(r.list)).toEqual(['book-3']);
    expect(r.dropped).toEqual([
      { id: 'book-2', title: '雨夜', chapters: 2, chars: 9, into: 'book-3', reason: 'subset' },
    ]);
    expect(r.keptBack).toEqual([]);
    expect(r.changed).toBe(true);
  });

  it('keeps both when the smaller copy holds text the larger lacks', () => {
    const diverged = book('book-2', [ch(1, '第一章的文字'), ch(2, '只在小副本里的文字')]);
    const r = dedupeBooks([diverged, large]);
    expect(ids(r.list)).toEqual(['book-2', 'book-3']);
    expect(r.keptBack).toMatchObject([{ id: 'book-2', into: 'book-3', reason: 'not-subset' }]);
    expect(r.changed).toBe(false);
  });

  it('with preferId of the smaller copy keeps both and reports the larger as prefer-unkeepable', () => {
    const r = dedupeBooks([small, large], { preferId: 'book-2' });
    expect(ids(r.list)).toEqual(['book-2', 'book-3']);
    expect(r.keptBack).toMatchObject([{ id: 'book-3', into: 'book-2', reason: 'prefer-unkeepable' }]);
    expect(r.changed).toBe(false);
  });

  it('with preferId of the larger copy keeps it even against the keeper order', () => {
    const twin = book('book-9', [...large.chapters], {});
    const r = dedupeBooks([twin, large], { preferId: 'book-9' });
    expect(ids(r.list)).toEqual(['book-9']);
    expect(r.dropped).toMatchObject([{ id: 'book-3', into: 'book-9' }]);
  });

  it.each([
    [
      'more chapters first',
      [book('book-5', [ch(1, 'a')]), book('book-6', [ch(1, 'a'), ch(2, '')])],
      'book-6',
    ],
    ['more characters first', [book('book-5', [ch(1, 'a')]), book('book-6', [ch(1, 'ab')])], 'book-6'],
    ['a canonical id first', [book('book-1', [ch(1, 'a')]), book(CANON, [ch(1, 'a')])], CANON],
    [
      'the smaller time stamp first',
      [book('book-20', [ch(1, 'a')]), book('book-10', [ch(1, 'a')])],
      'book-10',
    ],
    [
      'a stamp of 0 for other ids',
      [book('book-10', [ch(1, 'a')]), book('book-archive-x', [ch(1, 'a')])],
      'book-archive-x',
    ],
  ])('keeper: %s', (_l, list, keeper) => {
    expect(ids(dedupeBooks(list).list)).toEqual([keeper]);
  });

  it('merges the synopsis of the one newest copy and the newest time', () => {
    const keeper = book('book-3', [ch(1, 'abc')], {
      synopsis: '旧简介',
      updatedAt: '2025-03-07T09:00:00.000Z',
    });
    const newer = book('book-4', [ch(1, 'ab')], {
      synopsis: '新简介',
      updatedAt: '2025-03-08T09:00:00.000Z',
    });
    const r = dedupeBooks([keeper, newer]);
    expect(r.list).toEqual([{ ...keeper, synopsis: '新简介', updatedAt: '2025-03-08T09:00:00.000Z' }]);
    expect(r.mergedFields).toEqual([{ id: 'book-3', fields: ['synopsis', 'updatedAt'] }]);
    expect(keeper.synopsis).toBe('旧简介'); // the input is not touched
  });

  it('does not merge the synopsis when two copies share the newest time', () => {
    const t = '2025-03-09T00:00:00.000Z';
    const keeper = book('book-3', [ch(1, 'abc')], { synopsis: 'K' });
    const a = book('book-4', [ch(1, 'ab')], { synopsis: 'A', updatedAt: t });
    const b = book('book-5', [ch(1, 'a')], { synopsis: 'B', updatedAt: t });
    const r = dedupeBooks([keeper, a, b]);
    expect(r.list).toEqual([{ ...keeper, updatedAt: t }]);
    expect(r.mergedFields).toEqual([{ id: 'book-3', fields: ['updatedAt'] }]);
  });

  it('an empty chapter is contained only where its number exists', () => {
    const keeper = book('book-3', [ch(1, 'abc'), ch(2, 'x')]);
    expect(ids(dedupeBooks([book('book-4', [ch(2, '  ')]), keeper]).list)).toEqual(['book-3']);
    expect(ids(dedupeBooks([book('book-4', [ch(5, '')]), keeper]).list)).toEqual(['book-4', 'book-3']);
  });

  it('never merges books without createdAt, and keeps group order', () => {
    const a = book('book-1', [], { createdAt: '' });
    const b = book('book-2', [], { createdAt: ' ' });
    const other = book('book-7', [ch(1, 'x')], { title: '别的' });
    expect(ids(dedupeBooks([a, other, b]).list)).toEqual(['book-1', 'book-7', 'book-2']);
    const c = book('book-8', [ch(1, 'x')]);
    const d = book('book-9', [], {});
    expect(ids(dedupeBooks([c, other, d]).list)).toEqual(['book-8', 'book-7']);
  });

  it('reads a book without chapters as empty and a non-list as empty', () => {
    const bare = { id: 'book-4', title: '雨夜', createdAt: CREATED } as unknown as Book;
    const r = dedupeBooks([bare, book('book-3', [ch(1, 'a')])]);
    expect(ids(r.list)).toEqual(['book-3']);
    expect(r.dropped[0]).toMatchObject({ id: 'book-4', chapters: 0, chars: 0 });
    expect(dedupeBooks('nope' as unknown)).toEqual({
      list: [],
      dropped: [],
      keptBack: [],
      mergedFields: [],
      changed: false,
    });
  });

  it('matches titles and times after trimming', () => {
    const a = book('book-1', [ch(1, 'a')], { title: ' 雨夜 ', createdAt: ` ${CREATED}` });
    const b = book('book-2', [ch(1, 'ab')]);
    expect(ids(dedupeBooks([a, b]).list)).toEqual(['book-2']);
  });
});

describe('the shelf', () => {
  it('creates, saves with fresh word counts, lists newest first and schedules the archive', () => {
    vi.useFakeTimers({ now: new Date('2025-05-01T00:00:00.000Z'), toFake: ['Date'] });
    try {
      const a = createBook('  ');
      expect(a).toMatchObject({
        id: `book-${Date.parse('2025-05-01T00:00:00.000Z')}`,
        title: '未命名故事',
        category: '未分类',
        chapters: [],
      });
      vi.setSystemTime(new Date('2025-05-02T00:00:00.000Z'));
      const b = createBook('第二本', '悬疑');
      vi.setSystemTime(new Date('2025-05-03T00:00:00.000Z'));
      const saved = saveBook({
        ...a,
        chapters: [{ ...newChapter(1), content: '你好 world', wordCount: 999 }],
      });
      expect(saved.chapters[0].wordCount).toBe(3);
      expect(saved.updatedAt).toBe('2025-05-03T00:00:00.000Z');
      expect(ids(listBooks())).toEqual([a.id, b.id]);
      expect(archived).toHaveLength(3);
      expect(getBook(b.id).title).toBe('第二本');
      expect(() => getBook('book-0')).toThrow('故事不存在: book-0');
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps time stamps and skips the archive when asked', () => {
    const b = book('book-1', [ch(1, 'a')], { updatedAt: '2020-01-01T00:00:00.000Z', extra: { keep: true } });
    const saved = saveBook(b, { keepUpdatedAt: true, skipArchive: true });
    expect(saved.updatedAt).toBe('2020-01-01T00:00:00.000Z');
    expect(stored()[0].extra).toEqual({ keep: true });
    expect(archived).toEqual([]);
  });

  it('saving the larger copy removes the smaller; saving the smaller keeps both', () => {
    const small = book('book-2', [ch(1, '一')]);
    const large = book('book-3', [ch(1, '一二'), ch(2, '三')]);
    replaceAllBooks([small]);
    saveBook(large);
    expect(ids(stored())).toEqual(['book-3']);

    localStorage.setItem(NOVELS_KEY, JSON.stringify([large]));
    saveBook(small);
    expect(ids(stored()).sort()).toEqual(['book-2', 'book-3']);
    expect(console.warn).toHaveBeenCalledWith('[novelStore] 写侧放弃合并：1 条原样保留', [
      'prefer-unkeepable',
    ]);
  });

  it('delete and replace-all merge without preference and log the merge', () => {
    const small = book('book-2', [ch(1, '一')]);
    const large = book('book-3', [ch(1, '一二')]);
    const other = book('book-4', [], { title: '另一本' });
    localStorage.setItem(NOVELS_KEY, JSON.stringify([small, large, other]));
    deleteBook('book-4');
    expect(ids(stored())).toEqual(['book-3']);
    expect(console.warn).toHaveBeenCalledWith('[novelStore] 写侧拦截：同一部作品的多副本已合并 2 → 1', {
      dropped: 1,
      keptBack: 0,
    });
  });

  it('reads unreadable storage as an empty shelf and saves a book without chapters', () => {
    localStorage.setItem(NOVELS_KEY, '{not json');
    expect(listBooks()).toEqual([]);
    localStorage.setItem(NOVELS_KEY, JSON.stringify([null, 3, book('book-1', [])]));
    expect(ids(listBooks())).toEqual(['book-1']);
    const saved = saveBook({ id: 'book-5', title: 't', createdAt: CREATED } as unknown as Book);
    expect(saved.chapters).toEqual([]);
  });

  it('a refused write fails the save, leaves the shelf and schedules nothing', () => {
    const before = book('book-1', [ch(1, 'a')]);
    localStorage.setItem(NOVELS_KEY, JSON.stringify([before]));
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    expect(() => saveBook(book('book-2', [ch(1, 'b')], { title: '新书' }))).toThrow('quota');
    setItem.mockRestore();
    expect(stored()).toEqual([before]);
    expect(archived).toEqual([]);
  });
});
