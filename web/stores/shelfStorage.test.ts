// @vitest-environment happy-dom
// A stored shelf that cannot be read is kept aside, the user is told once, and the next write
// does not lose it; a shelf whose copy cannot be kept is not written at all.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BibleDoc } from './bibles';
import { normalizeStoredBook } from './novels';
import { UNREADABLE_SUFFIX } from './shelfStorage';

// Each test gets fresh modules: what the user was told is remembered per page.
async function page() {
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  const client = await import('../api/client');
  client.setApiErrorUi({ toast: (_t, text) => shown.push(text), alert: (text) => shown.push(text) });
  (await import('./archiveHooks')).setAutoArchiveSchedulers({ novel: null, asset: null });
  return { ...(await import('./novels')), ...(await import('./library')), ...(await import('./bibles')) };
}
let m: Awaited<ReturnType<typeof page>>;

interface Shelf {
  key: string;
  label: string;
  /** How many entries the pages see. */
  count(): number;
  /** Adds one entry the way a page does; false when the store refused. */
  add(): boolean;
}

const SHELVES: Shelf[] = [
  {
    key: 'quorix_novels',
    label: '书架',
    count: () => m.listBooks().length,
    add: () => {
      try {
        m.createBook('新故事');
        return true;
      } catch {
        return false;
      }
    },
  },
  {
    key: 'quorix_characters',
    label: '角色库',
    count: () => m.useLibraryStore().characters.length,
    add: () =>
      m.useLibraryStore().addCharacter({ name: '苏晚', imageUrl: 'data:image/png;base64,AA==' }) !== null,
  },
  {
    key: 'quorix_assets',
    label: '素材库',
    count: () => m.useLibraryStore().assets.length,
    add: () =>
      m.useLibraryStore().addImageAsset({ type: 'scene', dataUrl: 'data:image/png;base64,AA==' }) !== null,
  },
  {
    key: 'quorix_bibles',
    label: '故事圣经',
    count: () => (m.getBibleDoc('b1', 1) ? 1 : 0),
    add: () => m.saveBibleDoc({ bookId: 'b1', chapterNo: 1, bible: {} } as unknown as BibleDoc).persisted,
  },
];

const shown: string[] = [];
const asides = () =>
  Object.keys(localStorage)
    .filter((k) => k.includes(UNREADABLE_SUFFIX))
    .sort();

beforeEach(async () => {
  vi.resetModules();
  localStorage.clear();
  shown.length = 0;
  m = await page();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe.each(SHELVES)('the shelf $key', (shelf) => {
  it.each([
    ['a cut JSON text', '[{"id":"b1","title":"雨夜"},{"id":"b2"'],
    ['a value of the wrong kind', shelf.key === 'quorix_bibles' ? '[1,2]' : '{"id":"b1"}'],
  ])('%s is kept aside, told once, and survives the next write', (_what, stored) => {
    localStorage.setItem(shelf.key, stored);
    expect(shelf.count()).toBe(0);
    expect(shelf.count()).toBe(0);
    const kept = asides();
    expect(kept).toHaveLength(1);
    expect(kept[0]).toMatch(new RegExp(`^${shelf.key}${UNREADABLE_SUFFIX}\\d{8}-\\d{6}$`));
    expect(localStorage.getItem(kept[0]!)).toBe(stored);
    expect(shown).toHaveLength(1);
    expect(shown[0]).toContain(`本地${shelf.label}数据读不出来，已另存一份备份（${kept[0]}）`);

    expect(shelf.add()).toBe(true);
    expect(shelf.count()).toBe(1);
    expect(asides()).toEqual(kept);
    expect(localStorage.getItem(kept[0]!)).toBe(stored);
    expect(shown).toHaveLength(1);
  });

  it('is not written while its text cannot be kept aside', () => {
    localStorage.setItem(shelf.key, '{not json');
    const setItem = localStorage.setItem.bind(localStorage);
    vi.spyOn(localStorage, 'setItem').mockImplementation((k: string, v: string) => {
      if (k.includes(UNREADABLE_SUFFIX)) throw new DOMException('quota', 'QuotaExceededError');
      setItem(k, v);
    });
    expect(shelf.add()).toBe(false);
    expect(localStorage.getItem(shelf.key)).toBe('{not json');
    expect(shown.join('\n')).toContain(`本地${shelf.label}数据读不出来，也没能另存备份`);
  });
});

describe('stored books', () => {
  it.each<[string, Record<string, unknown>, Partial<ReturnType<typeof normalizeStoredBook>>]>([
    ['chapters that are a text', { id: 'b1', chapters: 'x' }, { id: 'b1', chapters: [] }],
    [
      'a chapter that is null',
      { id: 'b2', chapters: [null, { no: 1, content: '雨夜' }] },
      { chapters: [{ no: 1, title: '', content: '雨夜', wordCount: 2 }] },
    ],
    ['a numeric id', { id: 7, title: 3 }, { id: '7', title: '' }],
    [
      'a chapter number that is not one',
      { id: 'b3', chapters: [{ no: 'x' }] },
      { chapters: [{ no: 1, title: '', content: '', wordCount: 0 }] },
    ],
  ])('%s are repaired', (_what, stored, expected) => {
    expect(normalizeStoredBook(stored)).toMatchObject(expected);
  });

  // Stored texts written out by hand: the program's own JSON writer cannot write the first two.
  const nested = (depth: number) => '{"a":'.repeat(depth) + '1' + '}'.repeat(depth);
  const chapter = '{"no":1,"title":"一","content":"雨夜","wordCount":2}';
  const huge = `[${Array(200_000).fill('7').join(',')}]`;
  const wide = `{${Array.from({ length: 20_000 }, (_x, i) => `"k${i}":${i}`).join(',')}}`;
  it.each<[string, string, string, boolean]>([
    [
      'a field nested 10^5 deep',
      `{"id":"odd","title":"怪","chapters":[${chapter}],"notes":${nested(1e5)}}`,
      'notes',
      false,
    ],
    [
      'a deep field without an id',
      `{"title":"怪","chapters":[${chapter}],"notes":${nested(1e5)}}`,
      'notes',
      false,
    ],
    [
      "a chapter's deep field",
      `{"id":"odd","title":"怪","chapters":[{"no":1,"title":"一","content":"雨夜","marks":${nested(1e5)}}]}`,
      'chapters.0.marks',
      false,
    ],
    ['a huge array', `{"id":"odd","title":"怪","chapters":[${chapter}],"notes":${huge}}`, 'notes', true],
    [
      'a wide object without cycles',
      `{"id":"odd","title":"怪","chapters":[${chapter}],"notes":${wide}}`,
      'notes',
      true,
    ],
  ])('a stored book with %s still shows, and the shelf saves', (_what, odd, field, kept) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const other = { id: 'ok', title: '雨夜', chapters: [], createdAt: '2026-01-01', updatedAt: '2026-01-02' };
    localStorage.setItem('quorix_novels', `[${odd},${JSON.stringify(other)}]`);
    const shelf = m.listBooks();
    expect(shelf.map((b) => b.title)).toEqual(['雨夜', '怪']);
    const id = shelf[1]!.id;
    expect(m.listBooks()[1]!.id).toBe(id);
    expect(shelf[1]!.chapters.map((c) => c.content)).toEqual(['雨夜']);
    m.saveBook({ ...shelf[0]!, synopsis: '改过' });
    m.createBook('新故事');
    const stored = JSON.parse(localStorage.getItem('quorix_novels')!) as Record<string, unknown>[];
    expect(stored.map((b) => b.title).sort()).toEqual(['怪', '新故事', '雨夜']);
    const saved = stored.find((b) => b.title === '怪')!;
    expect(saved.id).toBe(id);
    const path = field.split('.');
    const at = path.slice(0, -1).reduce<unknown>((v, k) => (v as Record<string, unknown>)[k], saved);
    expect(Object.hasOwn(at as object, path.at(-1)!)).toBe(kept);
    if (kept)
      expect(JSON.stringify(saved[field])).toBe(odd.slice(odd.indexOf(`"${field}":`) + field.length + 3, -1));
    expect(shown).toEqual([]);
  });

  it('one malformed book leaves the others on the shelf, each with an id', () => {
    localStorage.setItem(
      'quorix_novels',
      JSON.stringify([
        {
          id: 'ok',
          title: '雨夜',
          chapters: [{ no: 1, title: '一', content: '雨夜', wordCount: 2 }],
          updatedAt: '2026-01-02',
        },
        { id: 'bad', chapters: 'x' },
        null,
        { title: '无号', chapters: [null] },
      ]),
    );
    const books = m.listBooks();
    expect(books.map((b) => b.title)).toEqual(['雨夜', '', '无号']);
    const restored = books[2]!.id;
    expect(restored).toMatch(/^book-restored-[0-9a-f]{8}$/);
    expect(m.listBooks()[2]!.id).toBe(restored);
    expect(books.every((b) => Array.isArray(b.chapters))).toBe(true);
    expect(shown).toEqual([]);
  });
});
