// The novel store: the user's books in local storage, read afresh on every call and written whole.
// Every write merges duplicate copies of one book, never dropping a copy that holds text the kept
// copy lacks.
import { scheduleNovelArchive } from './archiveHooks';
import { checkTypos, quotesBalanced, type TypoReport } from '../domain/textAnalysis';
import { writeLocalStrict } from '../api/storage';
import { assertShelfWritable, isArrayValue, readShelfValue } from './shelfStorage';
import { isRecord, textOf } from '@/domain/guards';

export const NOVELS_KEY = 'quorix_novels';

export interface Chapter {
  no: number;
  title: string;
  content: string;
  wordCount: number;
}

export interface Book {
  id: string;
  title: string;
  category: string;
  synopsis: string;
  chapters: Chapter[];
  createdAt: string;
  updatedAt: string;
  [extra: string]: unknown;
}

export interface DedupeEntry {
  id: string;
  title: string;
  chapters: number;
  chars: number;
  into: string;
  reason: 'subset' | 'not-subset' | 'prefer-unkeepable';
}

export interface DedupeResult {
  list: Book[];
  dropped: DedupeEntry[];
  keptBack: DedupeEntry[];
  mergedFields: { id: string; fields: ('synopsis' | 'updatedAt')[] }[];
  changed: boolean;
}

export interface ChapterReadiness {
  ready: boolean;
  wordOk: boolean;
  hookOk: boolean;
  twistOk: boolean;
  quoteOk: boolean;
  typoOk: boolean;
  typoCount: number;
}

const HOOK_WORDS = [
  '却',
  '竟',
  '突然',
  '忽然',
  '万万没',
  '居然',
  '偏偏',
  '谁知',
  '不巧',
  '危机',
  '杀',
  '死',
  '债',
  '离婚',
  '分手',
  '陷害',
  '重生',
  '穿越',
  '？',
];
const TWIST_WORDS = [
  '却',
  '竟',
  '原来',
  '竟然',
  '居然',
  '谁知',
  '没想到',
  '万万没',
  '反手',
  '身份',
  '真相',
  '秘密',
  '？',
  '……',
  '!',
  '！',
];

/** A book's chapters; a book stored without a chapter list has none. */
function chaptersOf(book: unknown): Record<string, unknown>[] {
  const list = isRecord(book) ? book.chapters : undefined;
  return Array.isArray(list) ? list.filter(isRecord) : [];
}

function deepCopy<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

// ---- word count and readiness ------------------------------------------------------------

// Counted without building a list of matches: a whole novel's chapters are counted on import.
export function countWords(value: unknown): number {
  const s = textOf(value);
  const ideographs = s.replace(/[^\u4e00-\u9fff]+/g, '').length;
  let latinWords = 0;
  const latin = /[A-Za-z]+/g;
  while (latin.exec(s)) latinWords++;
  return ideographs + latinWords;
}

export const countChapterWords = countWords;

export function checkChapterReadiness(chapter: unknown): ChapterReadiness {
  const content = textOf(isRecord(chapter) ? chapter.content : undefined);
  return readinessOf(content, countWords(content), checkTypos(content));
}

/** The readiness of a chapter's text whose words and typos were counted already. */
export function readinessOf(content: string, words: number, typos: TypoReport): ChapterReadiness {
  const head = content.slice(0, 80);
  const tail = content.slice(-80);
  const r = {
    wordOk: words >= 300,
    hookOk: HOOK_WORDS.some((w) => head.includes(w)),
    twistOk: content.length >= 100 && TWIST_WORDS.some((w) => tail.includes(w)),
    quoteOk: quotesBalanced(content),
    typoOk: typos.ok,
    typoCount: typos.words.length,
  };
  return { ready: r.wordOk && r.hookOk && r.twistOk && r.quoteOk && r.typoOk, ...r };
}

// ---- de-duplication ----------------------------------------------------------------------

function identityKey(book: Record<string, unknown>): string {
  const created = textOf(book.createdAt).trim();
  if (!created) return `i:${textOf(book.id)}`;
  return `k:${textOf(book.title).trim()}|${created}`;
}

function charsOf(book: unknown): number {
  return chaptersOf(book).reduce((n, c) => n + textOf(c.content).length, 0);
}

function isCanonicalId(book: Record<string, unknown>): boolean {
  const t = Date.parse(textOf(book.createdAt));
  return Number.isFinite(t) && textOf(book.id) === `book-${t}`;
}

function idStamp(book: Record<string, unknown>): number {
  const m = /^book-(\d+)/.exec(textOf(book.id));
  return m ? Number(m[1]) : 0;
}

/** Every chapter of `a` is found, by number and text, in `b`. */
function containedIn(a: unknown, b: unknown): boolean {
  const bChapters = chaptersOf(b);
  return chaptersOf(a).every((ca) => {
    const content = textOf(ca.content);
    return bChapters.some(
      (cb) => cb.no === ca.no && (!content.trim() || textOf(cb.content).includes(content)),
    );
  });
}

function keeperOrder(a: Record<string, unknown>, b: Record<string, unknown>): number {
  return (
    chaptersOf(b).length - chaptersOf(a).length ||
    charsOf(b) - charsOf(a) ||
    Number(isCanonicalId(b)) - Number(isCanonicalId(a)) ||
    idStamp(a) - idStamp(b)
  );
}

function entry(book: Record<string, unknown>, into: unknown, reason: DedupeEntry['reason']): DedupeEntry {
  return {
    id: textOf(book.id),
    title: textOf(book.title),
    chapters: chaptersOf(book).length,
    chars: charsOf(book),
    into: textOf(into),
    reason,
  };
}

export function dedupeBooks(list: unknown, options: { preferId?: string } = {}): DedupeResult {
  const books = (Array.isArray(list) ? list : []).filter(isRecord);
  const groups = new Map<string, Record<string, unknown>[]>();
  for (const b of books) {
    const key = identityKey(b);
    const g = groups.get(key);
    if (g) g.push(b);
    else groups.set(key, [b]);
  }

  const out: Record<string, unknown>[] = [];
  const dropped: DedupeEntry[] = [];
  const keptBack: DedupeEntry[] = [];
  const mergedFields: DedupeResult['mergedFields'] = [];

  for (const group of groups.values()) {
    if (group.length === 1) {
      out.push(group[0]);
      continue;
    }
    const preferred =
      options.preferId !== undefined ? group.find((b) => textOf(b.id) === options.preferId) : undefined;
    if (preferred && group.some((b) => b !== preferred && !containedIn(b, preferred))) {
      out.push(...group);
      for (const b of group) if (b !== preferred) keptBack.push(entry(b, preferred.id, 'prefer-unkeepable'));
      continue;
    }
    const keeper = preferred ?? [...group].sort(keeperOrder)[0];
    const others = group.filter((b) => b !== keeper);
    const subsets = new Set(others.filter((b) => containedIn(b, keeper)));
    if (subsets.size === 0) {
      out.push(...group);
      for (const b of others) keptBack.push(entry(b, keeper.id, 'not-subset'));
      continue;
    }

    const merged = deepCopy(keeper);
    const fields: ('synopsis' | 'updatedAt')[] = [];
    const latest = group.reduce((m, b) => (textOf(b.updatedAt) > m ? textOf(b.updatedAt) : m), '');
    if (latest) {
      const carriers = group.filter((b) => textOf(b.updatedAt) === latest);
      if (carriers.length === 1) {
        const synopsis = textOf(carriers[0].synopsis);
        if (synopsis !== textOf(merged.synopsis)) {
          merged.synopsis = synopsis;
          fields.push('synopsis');
        }
      }
      if (latest !== merged.updatedAt) {
        merged.updatedAt = latest;
        fields.push('updatedAt');
      }
    }
    for (const b of others) {
      if (subsets.has(b)) dropped.push(entry(b, keeper.id, 'subset'));
      else keptBack.push(entry(b, keeper.id, 'not-subset'));
    }
    if (fields.length) mergedFields.push({ id: textOf(keeper.id), fields });
    out.push(merged, ...others.filter((b) => !subsets.has(b)));
  }

  return {
    list: out as Book[],
    dropped,
    keptBack,
    mergedFields,
    changed: dropped.length > 0 || mergedFields.length > 0,
  };
}

// ---- storage -----------------------------------------------------------------------------

const SHELF_LABEL = '书架';

// A value nested deeper than this is not kept: no book the program writes comes near it, and the
// browser's JSON writer would overflow its stack on one nested some thousands deep, so that the
// whole shelf could no longer be saved.
export const MAX_STORED_NESTING = 64;

// Whether a value nests at most `max` levels of lists and records, walked without recursion
// (a list or a record is one level; what it holds, the next).
function nestsWithin(value: unknown, max: number): boolean {
  if (typeof value !== 'object' || value === null) return true;
  const stack: [object, number][] = [[value, 1]];
  while (stack.length) {
    const [v, depth] = stack.pop()!;
    if (depth > max) return false;
    for (const child of Array.isArray(v) ? v : Object.values(v)) {
      if (typeof child === 'object' && child !== null) stack.push([child, depth + 1]);
    }
  }
  return true;
}

// The record without its fields nested too deep to keep (the record itself when all are kept),
// `skip` left to the caller; each dropped field is logged under `where`.
function withoutTooDeep(record: Record<string, unknown>, where: string, skip = ''): Record<string, unknown> {
  const deep = Object.keys(record).filter(
    (k) => k !== skip && !nestsWithin(record[k], MAX_STORED_NESTING - 1),
  );
  if (!deep.length) return record;
  console.warn(
    `[novelStore] ${where}的字段层级超过 ${MAX_STORED_NESTING} 层，读取时已略去：${deep.join('、')}`,
  );
  const kept = { ...record };
  for (const k of deep) delete kept[k];
  return kept;
}

// A stored id as text: a number becomes its digits; a book without one gets an id made from its
// content, the same on every read, so that it can be opened, saved and deleted like the others.
function storedId(book: Record<string, unknown>): string {
  const id = book.id;
  if (typeof id === 'string' && id.trim()) return id;
  if (typeof id === 'number' && Number.isFinite(id)) return String(id);
  let h = 0x811c9dc5;
  const s = JSON.stringify(book);
  for (let i = 0; i < s.length; i++) h = Math.imul(h ^ s.charCodeAt(i), 16777619) >>> 0;
  return `book-restored-${h.toString(16).padStart(8, '0')}`;
}

/**
 * A stored book in the shape the pages read: fields of the wrong type are repaired (texts become
 * empty, a chapter list that is not a list becomes none, chapters that are not records are left
 * out, a chapter's number and word count are numbers), a field of the book or of a chapter nested
 * deeper than MAX_STORED_NESTING is left out, other fields are kept as stored.
 */
export function normalizeStoredBook(stored: Record<string, unknown>): Book {
  const where = typeof stored.title === 'string' ? `《${stored.title}》` : '一本书';
  // The chapters are looked at one by one: a chapter's deep field costs that field only.
  let book = withoutTooDeep(stored, where, 'chapters');
  const listed = chaptersOf(book);
  const kept = listed.map((c, i) => withoutTooDeep(c, `${where}第 ${i + 1} 章`));
  if (kept.some((c, i) => c !== listed[i])) book = { ...book, chapters: kept };
  const chapters = kept.map((c, i) => {
    const no = Number(c.no);
    return {
      ...c,
      no: Number.isFinite(no) ? no : i + 1,
      title: textOf(c.title),
      content: textOf(c.content),
      wordCount:
        typeof c.wordCount === 'number' && Number.isFinite(c.wordCount) ? c.wordCount : countWords(c.content),
    };
  });
  return {
    ...book,
    id: storedId(book),
    title: textOf(book.title),
    category: textOf(book.category) || '未分类',
    synopsis: textOf(book.synopsis),
    chapters,
    createdAt: textOf(book.createdAt),
    updatedAt: textOf(book.updatedAt),
  };
}

// The shelf as stored, each book normalised; a shelf that cannot be read is kept aside and reads
// as empty (see shelfStorage).
function readShelf(): Book[] {
  const list = readShelfValue(NOVELS_KEY, SHELF_LABEL, isArrayValue);
  return (list ?? []).filter(isRecord).map(normalizeStoredBook);
}

function writeShelf(list: unknown[], preferId?: string): void {
  const result = dedupeBooks(list, preferId === undefined ? {} : { preferId });
  if (result.changed) {
    console.warn(`[novelStore] 写侧拦截：同一部作品的多副本已合并 ${list.length} → ${result.list.length}`, {
      dropped: result.dropped.length,
      keptBack: result.keptBack.length,
    });
  }
  if (result.keptBack.length) {
    console.warn(
      `[novelStore] 写侧放弃合并：${result.keptBack.length} 条原样保留`,
      result.keptBack.map((e) => e.reason),
    );
  }
  assertShelfWritable(NOVELS_KEY, SHELF_LABEL, isArrayValue);
  writeLocalStrict(NOVELS_KEY, JSON.stringify(result.list));
}

export function listBooks(): Book[] {
  return readShelf()
    .map((b, i) => ({ b, i }))
    .sort((x, y) => {
      const a = textOf(x.b.updatedAt);
      const c = textOf(y.b.updatedAt);
      return a < c ? 1 : a > c ? -1 : x.i - y.i;
    })
    .map((x) => x.b);
}

export function getBook(id: string): Book {
  const book = readShelf().find((b) => b.id === id);
  if (!book) throw new Error(`故事不存在: ${id}`);
  return book;
}

export function saveBook(book: Book, options: { keepUpdatedAt?: boolean; skipArchive?: boolean } = {}): Book {
  const rest = readShelf().filter((b) => b.id !== book.id);
  const copy = deepCopy(book);
  copy.chapters = (Array.isArray(copy.chapters) ? copy.chapters : []).filter(isRecord) as Chapter[];
  for (const chapter of copy.chapters) chapter.wordCount = countWords(chapter.content);
  if (!options.keepUpdatedAt) copy.updatedAt = new Date().toISOString();
  writeShelf([...rest, copy], copy.id);
  if (!options.skipArchive) scheduleNovelArchive(copy);
  return copy;
}

export function deleteBook(id: string): void {
  writeShelf(readShelf().filter((b) => b.id !== id));
}

export function replaceAllBooks(list: Book[]): void {
  writeShelf(Array.isArray(list) ? list : []);
}

export function createBook(title: string, category = '未分类'): Book {
  const now = new Date();
  const stamp = now.toISOString();
  const book: Book = {
    id: `book-${now.getTime()}`,
    title: textOf(title).trim() || '未命名故事',
    category,
    synopsis: '',
    chapters: [],
    createdAt: stamp,
    updatedAt: stamp,
  };
  return saveBook(book);
}

export function newChapter(no = 1): Chapter {
  return { no, title: '', content: '', wordCount: 0 };
}
