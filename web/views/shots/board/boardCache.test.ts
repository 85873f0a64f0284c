// The board cache: signatures, names and row validity by tables; local storage with a storage
// double that has a byte budget; the file form over a temporary archive folder behind the page
// bridge.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installArchiveTestBridge, type ArchiveTestBridge } from '../../../../tests/kits/archiveTestBridge';
import { installMemoryStorage } from '../../../../tests/standin/memoryStorage';
import { BudgetStorage } from '../../../../tests/kits/budgetStorage';
import type { Bible } from '@/domain/bible';
import type * as Cache from './boardCache';
import {
  BOARD_CACHE_KEY,
  boardCacheFile,
  boardSignature,
  chapterSignature,
  compareSignature,
  createBoardSaver,
  isValidBoardRow,
  type PendingBoardSave,
} from './boardCache';

const shots = [{ prompt: '门开了。', duration: 5 }];

describe('signatures', () => {
  it.each([
    ['abc', '7aigaz.3'],
    ['第一章', '13gh42r.3'],
    ['', 'ztntfp.0'],
  ])('boardSignature(%s) is %s', (text, sig) => {
    expect(boardSignature(text)).toBe(sig);
  });

  const bible = {
    characters: [{ name: ' 张三 ' }, { name: '' }],
    scenes: [{ name: '客厅' }],
  } as unknown as Bible;
  it('covers the names of the bible and is empty without text', () => {
    const s = chapterSignature('雨夜。', bible);
    expect(s.text).toBe(boardSignature('雨夜。'));
    expect(s.bible).toBe(boardSignature('张三|客厅|'));
    expect(chapterSignature('', bible)).toEqual({ text: '', bible: '' });
  });

  const sig = { text: 'T', bible: 'B' };
  it.each([
    { name: 'no sig', row: { sig: '' }, out: 'miss' },
    { name: 'other text', row: { sig: 'X-B' }, out: 'miss' },
    { name: 'same text and bible', row: { sig: 'T-B' }, out: 'hit' },
    { name: 'other bible', row: { sig: 'T-C' }, out: 'bible' },
    { name: 'no bible part', row: { sig: 'T-' }, out: 'hit' },
    { name: 'fields before sig', row: { sig: 'X-Y', sigText: 'T', sigBible: 'C' }, out: 'bible' },
  ])('compare: $name → $out', ({ row, out }) => {
    expect(compareSignature(row, sig)).toBe(out);
  });
});

describe('names and rows', () => {
  it.each([
    {
      name: '70 characters with "/"',
      id: 'a/' + 'x'.repeat(68),
      ch: 2,
      root: '/r',
      out: `/r/.boards/a_${'x'.repeat(58)}__2.json`,
    },
    {
      name: 'backslash root',
      id: 'b1',
      ch: 3.7,
      root: 'C:\\Users\\me\\档案\\\\',
      out: 'C:/Users/me/档案/.boards/b1__3.json',
    },
    { name: 'chapter 0', id: 'b1', ch: 0, root: '/r/', out: '/r/.boards/b1__1.json' },
    { name: 'control characters', id: 'a\u0001b\tc:d', ch: 1, root: '/r', out: '/r/.boards/a_b_c_d__1.json' },
    { name: 'no root', id: 'b1', ch: 1, root: null, out: null },
    { name: 'no id', id: ' ', ch: 1, root: '/r', out: null },
  ])('boardCacheFile: $name', ({ id, ch, root, out }) => {
    expect(boardCacheFile(id, ch, root)).toBe(out);
  });

  it.each([
    { name: 'a good row', row: { ver: 1, sig: 's', shots }, ok: true },
    { name: 'duration as text', row: { ver: 1, sig: 's', shots: [{ prompt: '', duration: '3' }] }, ok: true },
    {
      name: 'duration 0',
      row: { ver: 1, sig: 's', shots: [...shots, { prompt: 'b', duration: 0 }] },
      ok: false,
    },
    { name: 'no prompt', row: { ver: 1, sig: 's', shots: [{ duration: 3 }] }, ok: false },
    { name: 'no shots', row: { ver: 1, sig: 's', shots: [] }, ok: false },
    { name: 'version 2', row: { ver: 2, sig: 's', shots }, ok: false },
    { name: 'empty sig', row: { ver: 1, sig: '', shots }, ok: false },
    { name: 'a list', row: [], ok: false },
  ])('$name: $ok', ({ row, ok }) => {
    expect(isValidBoardRow(row)).toBe(ok);
  });
});

function useStorage(s: Storage) {
  Object.defineProperty(globalThis, 'localStorage', { value: s, configurable: true, writable: true });
}

const sigOf = (t: string) => chapterSignature(t, null);

describe('local storage', () => {
  let cache: typeof Cache;
  beforeEach(async () => {
    vi.resetModules();
    installMemoryStorage();
    cache = await import('./boardCache');
  });

  it('saves and loads a row in the browser, and a changed text is a miss', async () => {
    expect(await cache.saveBoardCache('b1', 2, sigOf('原文'), shots, true, 5.9)).toBe('local');
    const got = await cache.loadBoardCache('b1', 2, sigOf('原文'));
    expect(got).toMatchObject({ from: 'local', bibleChanged: false, row: { total: 5, fromAi: true, shots } });
    expect(await cache.loadBoardCache('b1', 2, sigOf('原文！'))).toEqual({
      row: null,
      bibleChanged: false,
      from: 'none',
    });
    expect(await cache.saveBoardCache('', 2, sigOf('原文'), shots, true, 5)).toBe('none');
    expect(await cache.saveBoardCache('b1', 2, sigOf(''), shots, true, 5)).toBe('none');
  });

  it('a 61st chapter removes the entry with the oldest time', async () => {
    for (let i = 1; i <= 60; i++)
      await cache.saveBoardCache('b', i, sigOf('t'), shots, true, 5, 1000 + (i === 7 ? -500 : i));
    await cache.saveBoardCache('b', 61, sigOf('t'), shots, true, 5, 5000);
    const map = JSON.parse(localStorage.getItem(BOARD_CACHE_KEY)!) as Record<string, unknown>;
    expect(Object.keys(map)).toHaveLength(60);
    expect(map['b::7']).toBeUndefined();
    expect(map['b::61']).toBeDefined();
  });

  it('a full storage evicts the oldest rows one at a time until the new row fits', async () => {
    const big = [{ prompt: '镜'.repeat(400), duration: 5 }];
    const rowSize = JSON.stringify({ ver: 1, sig: 'x', shots: big }).length + 160;
    // A full browser storage: two bytes for each UTF-16 unit.
    const store = new BudgetStorage();
    useStorage(store);
    // 60 boards, written without the budget, oldest first.
    const seed: Record<string, unknown> = {};
    for (let i = 1; i <= 60; i++)
      seed[`b::${i}`] = {
        ver: 1,
        sig: `${sigOf('t').text}-`,
        sigText: sigOf('t').text,
        sigBible: '',
        shots: big,
        fromAi: true,
        total: 5,
        at: i,
      };
    store.setItem(BOARD_CACHE_KEY, JSON.stringify(seed));
    store.budget = rowSize * 60 * 2;
    const bigger = [{ prompt: '新'.repeat(1200), duration: 5 }];
    expect(await cache.saveBoardCache('c', 1, sigOf('t'), bigger, true, 5, 100)).toBe('local');
    const map = JSON.parse(store.getItem(BOARD_CACHE_KEY)!) as Record<string, { at: number }>;
    const kept = Object.keys(map);
    expect(kept).toContain('c::1');
    const gone = Array.from({ length: 60 }, (_x, i) => `b::${i + 1}`).filter((k) => !kept.includes(k));
    // Only the oldest went, and only as many as needed: far fewer than the 59 others.
    expect(gone.length).toBeGreaterThan(0);
    expect(gone.length).toBeLessThan(10);
    expect(gone).toEqual(Array.from({ length: gone.length }, (_x, i) => `b::${i + 1}`));
  });
});

describe('the debounced save', () => {
  afterEach(() => vi.useRealTimers());

  it('saves 400 ms after the last change, with what it was scheduled with', async () => {
    vi.useFakeTimers();
    const saved: PendingBoardSave[] = [];
    const saver = createBoardSaver(async (p) => saved.push(p));
    const p = (chapter: number, prompt: string): PendingBoardSave => ({
      bookId: 'b',
      chapter,
      sig: sigOf(`chapter ${chapter}`),
      shots: [{ prompt, duration: 3 }],
      fromAi: true,
      total: 3,
    });
    saver.schedule(p(1, 'a'));
    vi.advanceTimersByTime(300);
    saver.schedule(p(1, 'ab'));
    vi.advanceTimersByTime(300);
    expect(saved).toHaveLength(0);
    vi.advanceTimersByTime(100);
    expect(saved.map((s) => s.shots[0].prompt)).toEqual(['ab']);
    // A chapter switch flushes the pending save under its own chapter first.
    saver.schedule(p(1, 'abc'));
    saver.schedule(p(2, 'other'));
    expect(saved.map((s) => [s.chapter, s.sig.text, s.shots[0].prompt])).toEqual([
      [1, sigOf('chapter 1').text, 'ab'],
      [1, sigOf('chapter 1').text, 'abc'],
    ]);
    await saver.flush();
    expect(saved.at(-1)).toMatchObject({ chapter: 2, sig: sigOf('chapter 2') });
    expect(saver.schedule({ ...p(3, 'x'), shots: [] })).toBe(false);
    expect(saver.pending).toBeNull();
  });
});

describe('the board file', () => {
  let bridge: ArchiveTestBridge;
  let cache: typeof Cache;
  const boards = () => path.join(bridge.detectedRoot, '.boards');

  beforeEach(async () => {
    vi.resetModules();
    installMemoryStorage();
    bridge = installArchiveTestBridge();
    const archive = await import('@/archive/archive');
    await archive.ensureArchiveRoot();
    cache = await import('./boardCache');
  });

  it('is written as compact JSON naming its book and chapter, and read back', async () => {
    expect(await cache.saveBoardCache('a/b', 1, sigOf('原文'), shots, true, 5)).toBe('file');
    const text = fs.readFileSync(path.join(boards(), 'a_b__1.json'), 'utf8');
    expect(text).not.toContain('\n');
    expect(JSON.parse(text)).toMatchObject({ bookId: 'a/b', chapterNo: 1, ver: 1, shots });
    expect(await cache.loadBoardCache('a/b', 1, sigOf('原文'))).toMatchObject({ from: 'file' });
  });

  it('a stale file is a miss, never replaced by a fresher local row', async () => {
    await cache.saveBoardCache('b1', 1, sigOf('old'), shots, true, 5);
    localStorage.setItem(
      BOARD_CACHE_KEY,
      JSON.stringify({
        'b1::1': { ver: 1, sig: `${sigOf('new').text}-`, shots, fromAi: true, total: 5, at: Date.now() },
      }),
    );
    expect(await cache.loadBoardCache('b1', 1, sigOf('new'))).toEqual({
      row: null,
      bibleChanged: false,
      from: 'none',
    });
  });

  it('a file of another id that sanitises alike is not read and not overwritten', async () => {
    expect(await cache.saveBoardCache('a/b', 1, sigOf('one'), shots, true, 5)).toBe('file');
    const before = fs.readFileSync(path.join(boards(), 'a_b__1.json'), 'utf8');
    expect(await cache.loadBoardCache('a_b', 1, sigOf('one'))).toMatchObject({ row: null, from: 'none' });
    const other = [{ prompt: '另一本', duration: 4 }];
    expect(await cache.saveBoardCache('a_b', 1, sigOf('one'), other, true, 4)).toBe('local');
    expect(fs.readFileSync(path.join(boards(), 'a_b__1.json'), 'utf8')).toBe(before);
    expect(await cache.loadBoardCache('a_b', 1, sigOf('one'))).toMatchObject({
      from: 'local',
      row: { shots: other },
    });
    expect(await cache.loadBoardCache('a/b', 1, sigOf('one'))).toMatchObject({
      from: 'file',
      row: { shots },
    });
  });

  it('an unwritable folder falls back to local storage', async () => {
    fs.writeFileSync(boards(), 'not a folder');
    expect(await cache.saveBoardCache('b1', 1, sigOf('t'), shots, false, 5)).toBe('local');
    expect(await cache.loadBoardCache('b1', 1, sigOf('t'))).toMatchObject({
      from: 'local',
      row: { fromAi: false },
    });
  });
});
