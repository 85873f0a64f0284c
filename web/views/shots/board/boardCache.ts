// The board cache: a chapter's board kept for as long as the chapter text is unchanged, so a
// reopened chapter needs no new split. On the desktop it is a JSON file in the archive folder's
// ".boards"; otherwise (or when the file cannot be written) a row in local storage, at most 60
// chapters. A second signature, of the story bible's names and look, tells that the bible changed
// since the board was made; the board is still used then.
import { getArchiveConfig, grantArchiveRoot, isArchiveSupported } from '@/archive/archive';
import { joinPath, makeDir, readJsonFile, writeTextFile } from '@/desktop/archiveFs';
import type { Bible } from '@/domain/bible';
import { lookLine } from '@/domain/bibleStyle';
import type { BoardShot } from './boardShot';
import { isRecord } from '@/domain/guards';

export const BOARD_CACHE_KEY = 'quorix_shot_cache_v1';
export const BOARD_CACHE_ROWS = 60;
export const BOARD_CACHE_DIR = '.boards';
export const BOARD_SAVE_DELAY_MS = 400;
const BOOK_ID_MAX = 60;

export interface ShotBoardCacheRow {
  ver: 1;
  sig: string;
  sigText: string;
  sigBible: string;
  shots: BoardShot[];
  fromAi: boolean;
  total: number;
  at: number;
}

export interface ShotBoardCacheFile extends ShotBoardCacheRow {
  bookId: string;
  chapterNo: number;
}

export interface ChapterSignature {
  text: string;
  bible: string;
}

export type BoardCacheSource = 'file' | 'local' | 'none';

export interface BoardCacheLoad {
  row: ShotBoardCacheRow | null;
  bibleChanged: boolean;
  from: BoardCacheSource;
}

// ---- signatures --------------------------------------------------------------------------------

/** FNV-1a (32 bits) over the UTF-16 units, in base 36, then "." and the length in base 36. */
export function boardSignature(text: string): string {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return `${(h >>> 0).toString(36)}.${text.length.toString(36)}`;
}

const names = (list: unknown): string =>
  (Array.isArray(list) ? list : [])
    .map((x) =>
      x && typeof (x as { name?: unknown }).name === 'string' ? (x as { name: string }).name.trim() : '',
    )
    .filter((n) => n !== '')
    .join(',');

export function chapterSignature(
  text: string | null | undefined,
  bible: Bible | null | undefined,
): ChapterSignature {
  const t = typeof text === 'string' ? text : '';
  if (!t) return { text: '', bible: '' };
  return {
    text: boardSignature(t),
    bible: boardSignature(`${names(bible?.characters)}|${names(bible?.scenes)}|${lookLine(bible)}`),
  };
}

export type SignatureMatch = 'miss' | 'bible' | 'hit';

export function compareSignature(
  row: Partial<ShotBoardCacheRow> | null | undefined,
  sig: ChapterSignature,
): SignatureMatch {
  if (!row || typeof row.sig !== 'string' || !row.sig) return 'miss';
  const cut = row.sig.indexOf('-');
  const rowText =
    typeof row.sigText === 'string' && row.sigText ? row.sigText : cut < 0 ? row.sig : row.sig.slice(0, cut);
  if (rowText !== sig.text) return 'miss';
  const rowBible =
    typeof row.sigBible === 'string' && row.sigBible ? row.sigBible : cut < 0 ? '' : row.sig.slice(cut + 1);
  if (rowBible && rowBible !== sig.bible) return 'bible';
  return 'hit';
}

// ---- names -------------------------------------------------------------------------------------

/** The chapter number as the cache keys it: floored, at least 1. */
export function cacheChapterNo(chapter: unknown): number {
  const n = typeof chapter === 'number' && Number.isFinite(chapter) ? Math.floor(chapter) : 1;
  return Math.max(1, n);
}

/** The book id as a file-name part: path separators, reserved marks and control characters
 *  become "_", cut to 60 characters. */
export function boardFileStem(bookId: string): string {
  // eslint-disable-next-line no-control-regex
  return Array.from(bookId.replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '_'))
    .slice(0, BOOK_ID_MAX)
    .join('');
}

export function boardCacheFile(bookId: unknown, chapter: unknown, root?: string | null): string | null {
  const saved = root === undefined ? getArchiveConfig().root : root;
  if (typeof saved !== 'string' || !saved.trim()) return null;
  if (typeof bookId !== 'string' || !bookId.trim()) return null;
  const base = saved.replace(/[\\/]+$/, '').replace(/\\/g, '/');
  if (!base) return null;
  return `${base}/${BOARD_CACHE_DIR}/${boardFileStem(bookId)}__${cacheChapterNo(chapter)}.json`;
}

export function localCacheKey(bookId: string, chapter: unknown): string {
  return `${bookId.trim()}::${cacheChapterNo(chapter)}`;
}

// ---- rows --------------------------------------------------------------------------------------

export function isValidBoardRow(v: unknown): v is ShotBoardCacheRow {
  if (!isRecord(v) || v.ver !== 1 || typeof v.sig !== 'string' || !v.sig) return false;
  if (!Array.isArray(v.shots) || !v.shots.length) return false;
  return v.shots.every((s) => isRecord(s) && typeof s.prompt === 'string' && Number(s.duration) > 0);
}

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

function readLocalMap(store: Storage): Record<string, unknown> {
  try {
    const parsed = JSON.parse(store.getItem(BOARD_CACHE_KEY) ?? 'null') as unknown;
    return isRecord(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

const rowAt = (v: unknown) => (isRecord(v) && typeof v.at === 'number' && Number.isFinite(v.at) ? v.at : 0);

/** Writes `row` under `key`; the oldest rows go, one at a time, while the map is over 60 rows or
 *  does not fit into the storage. */
export function writeLocalRow(key: string, row: ShotBoardCacheRow): boolean {
  const store = storage();
  if (!store) return false;
  try {
    const map = readLocalMap(store);
    map[key] = row;
    const oldestFirst = Object.keys(map)
      .filter((k) => k !== key)
      .sort((a, b) => rowAt(map[a]) - rowAt(map[b]));
    while (Object.keys(map).length > BOARD_CACHE_ROWS) delete map[oldestFirst.shift()!];
    for (;;) {
      try {
        store.setItem(BOARD_CACHE_KEY, JSON.stringify(map));
        return true;
      } catch (err) {
        const next = oldestFirst.shift();
        if (next === undefined) throw err;
        delete map[next];
      }
    }
  } catch (err) {
    console.warn('[shots] 分镜存不进本地存储', err instanceof Error ? err.message : String(err));
    return false;
  }
}

function readLocalRow(key: string): ShotBoardCacheRow | null {
  const store = storage();
  if (!store) return null;
  const row = readLocalMap(store)[key];
  return isValidBoardRow(row) ? row : null;
}

// ---- the file ----------------------------------------------------------------------------------

async function usableFile(bookId: string, chapter: unknown): Promise<string | null> {
  try {
    if (!isArchiveSupported()) return null;
    const path = boardCacheFile(bookId, chapter);
    if (!path) return null;
    return (await grantArchiveRoot()) ? path : null;
  } catch {
    return null;
  }
}

/** A stored file names the board it holds; one of another book or chapter (ids that sanitise
 *  alike) is not this chapter's. Files without the names count as this chapter's. */
function fileBelongsTo(v: Record<string, unknown>, bookId: string, chapter: unknown): boolean {
  if (typeof v.bookId === 'string' && v.bookId !== bookId) return false;
  if (v.chapterNo !== undefined && v.chapterNo !== cacheChapterNo(chapter)) return false;
  return true;
}

type FileRead = { kind: 'row'; row: ShotBoardCacheRow } | { kind: 'foreign' } | { kind: 'none' };

async function readFileRow(path: string, bookId: string, chapter: unknown): Promise<FileRead> {
  try {
    const v = await readJsonFile(path);
    if (!isRecord(v)) return { kind: 'none' };
    if (!fileBelongsTo(v, bookId, chapter)) return { kind: 'foreign' };
    return isValidBoardRow(v) ? { kind: 'row', row: v } : { kind: 'none' };
  } catch {
    return { kind: 'none' };
  }
}

async function writeFileRow(
  path: string,
  bookId: string,
  chapter: unknown,
  row: ShotBoardCacheRow,
): Promise<boolean> {
  try {
    if ((await readFileRow(path, bookId, chapter)).kind === 'foreign') return false;
    await makeDir(joinPath(path.slice(0, path.lastIndexOf('/'))));
    const file: ShotBoardCacheFile = { ...row, bookId, chapterNo: cacheChapterNo(chapter), ver: 1 };
    await writeTextFile(path, JSON.stringify(file));
    return true;
  } catch {
    return false;
  }
}

// ---- load and save -----------------------------------------------------------------------------

export async function loadBoardCache(
  bookId: string,
  chapter: unknown,
  sig: ChapterSignature,
): Promise<BoardCacheLoad> {
  const none: BoardCacheLoad = { row: null, bibleChanged: false, from: 'none' };
  const id = typeof bookId === 'string' ? bookId.trim() : '';
  if (!id || !sig.text) return none;
  let row: ShotBoardCacheRow | null = null;
  let from: BoardCacheSource = 'none';
  const path = await usableFile(bookId, chapter);
  if (path) {
    const read = await readFileRow(path, bookId, chapter);
    if (read.kind === 'row') {
      row = read.row;
      from = 'file';
    }
  }
  if (!row) {
    row = readLocalRow(localCacheKey(id, chapter));
    if (row) from = 'local';
  }
  if (!row) return none;
  const match = compareSignature(row, sig);
  if (match === 'miss') return none;
  return { row, bibleChanged: match === 'bible', from };
}

export async function saveBoardCache(
  bookId: string,
  chapter: unknown,
  sig: ChapterSignature,
  shots: readonly BoardShot[],
  fromAi: boolean,
  total: unknown,
  now: number = Date.now(),
): Promise<BoardCacheSource> {
  const id = typeof bookId === 'string' ? bookId.trim() : '';
  if (!id || !Array.isArray(shots) || !shots.length || !sig.text) return 'none';
  const row: ShotBoardCacheRow = {
    ver: 1,
    sig: `${sig.text}-${sig.bible}`,
    sigText: sig.text,
    sigBible: sig.bible,
    shots: JSON.parse(JSON.stringify(shots)) as BoardShot[],
    fromAi: !!fromAi,
    total: Math.max(0, typeof total === 'number' && Number.isFinite(total) ? Math.floor(total) : 0),
    at: now,
  };
  const path = await usableFile(bookId, chapter);
  if (path && (await writeFileRow(path, bookId, chapter, row))) return 'file';
  return writeLocalRow(localCacheKey(id, chapter), row) ? 'local' : 'none';
}

// ---- the page's debounced save -----------------------------------------------------------------

export interface PendingBoardSave {
  bookId: string;
  chapter: number;
  sig: ChapterSignature;
  shots: BoardShot[];
  fromAi: boolean;
  total: number;
}

/**
 * The page's save of an edited board, 400 ms after the last change. A scheduled save carries the
 * chapter, signature and board it was scheduled with, so a flush after a chapter switch still
 * lands under the chapter it belongs to.
 */
export function createBoardSaver(
  save: (p: PendingBoardSave) => Promise<unknown> = (p) =>
    saveBoardCache(p.bookId, p.chapter, p.sig, p.shots, p.fromAi, p.total),
  delayMs = BOARD_SAVE_DELAY_MS,
) {
  let pending: PendingBoardSave | null = null;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const clear = () => {
    if (timer) clearTimeout(timer);
    timer = null;
  };
  const flush = (): Promise<unknown> => {
    clear();
    const p = pending;
    pending = null;
    return p ? save(p).catch(() => 'none') : Promise.resolve('none');
  };
  return {
    schedule(p: PendingBoardSave): boolean {
      if (!p.bookId.trim() || !p.sig.text || !p.shots.length) return false;
      if (pending && (pending.bookId !== p.bookId || pending.chapter !== p.chapter)) void flush();
      clear();
      pending = { ...p, shots: JSON.parse(JSON.stringify(p.shots)) as BoardShot[] };
      timer = setTimeout(() => void flush(), delayMs);
      return true;
    },
    flush,
    get pending(): PendingBoardSave | null {
      return pending;
    },
  };
}

export type BoardSaver = ReturnType<typeof createBoardSaver>;
