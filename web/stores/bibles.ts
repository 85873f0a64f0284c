// Story bibles: one document per book and chapter in local storage, mirrored to the service as a
// content-addressed blob (named by the SHA-256 of its text) plus a small record pointing at it.
// Every local save pushes the document 1,200 ms later; a two-way sync reconciles after sign-in.
import { apiGet, apiPost } from '../api/client';
import { sha256Hex } from './biblesHash';
import { readLocal, removeLocal, writeLocalStrict } from '../api/storage';
import { assertShelfWritable, isObjectValue, readShelfValue } from './shelfStorage';
import { useUserStore } from './user';
import { isRecord } from '@/domain/guards';

export const BIBLES_KEY = 'quorix_bibles';
/** Document keys whose cloud copy is still to be removed (the removal did not reach the service). */
export const BIBLE_REMOVALS_KEY = 'quorix_bible_removals';
export const BIBLE_PUSH_DELAY_MS = 1_200;
export const BIBLE_BLOB_TIMEOUT_MS = 60_000;

export interface Bible {
  characters: unknown[];
  scenes: unknown[];
  style: unknown;
  [extra: string]: unknown;
}

export interface BibleDoc {
  bookId: string;
  chapterNo: number;
  title: string;
  sourceLabel: string;
  elapsedMs: number;
  createdAt: string;
  updatedAt: string;
  bible: Bible;
  [extra: string]: unknown;
}

export interface BibleSyncResult {
  pulled: number;
  pushed: number;
  skipped: number;
  reached: boolean;
}

export interface BibleCloudItem {
  bookId: string;
  title: string;
  /** The inline document text (older records), empty when the record points at a blob. */
  data: string;
  /** The normalised blob hash, empty for inline records. */
  hash: string;
  clientUpdatedAt: number;
}

type BibleSet = Record<string, BibleDoc>;

// ---- keys ----------------------------------------------------------------------------------

export function normalizeChapterNo(n: unknown): number {
  const v = typeof n === 'number' ? n : Number(n);
  if (!Number.isFinite(v) || v < 1) return 1;
  return Math.floor(v);
}

export function bibleDocKey(bookId: unknown, chapterNo: unknown = 1): string {
  const id = typeof bookId === 'string' ? bookId.trim() : '';
  const no = normalizeChapterNo(chapterNo);
  return no === 1 ? id : `${id}::${no}`;
}

export function parseBibleKey(key: unknown): { bookId: string; chapterNo: number } {
  const k = typeof key === 'string' ? key.trim() : '';
  const at = k.lastIndexOf('::');
  if (at <= 0) return { bookId: k, chapterNo: 1 };
  const n = Number(k.slice(at + 2));
  if (!Number.isFinite(n) || n <= 1) return { bookId: k, chapterNo: 1 };
  return { bookId: k.slice(0, at), chapterNo: Math.trunc(n) };
}

export function normalizeBibleKey(key: unknown): string {
  const p = parseBibleKey(key);
  return bibleDocKey(p.bookId, p.chapterNo);
}

// ---- local set -----------------------------------------------------------------------------

const SHELF_LABEL = '故事圣经';

// A set that cannot be read is kept aside and reads as empty (see shelfStorage).
function readSet(): BibleSet {
  const raw = readShelfValue(BIBLES_KEY, SHELF_LABEL, isObjectValue);
  if (!raw) return {};
  const out: BibleSet = {};
  for (const [key, value] of Object.entries(raw)) {
    const k = normalizeBibleKey(key);
    if (!k || !isRecord(value)) continue;
    const p = parseBibleKey(k);
    out[k] = { ...(value as BibleDoc), bookId: p.bookId, chapterNo: p.chapterNo };
  }
  return out;
}

function writeSet(set: BibleSet): boolean {
  try {
    assertShelfWritable(BIBLES_KEY, SHELF_LABEL, isObjectValue);
    writeLocalStrict(BIBLES_KEY, JSON.stringify(set));
    return true;
  } catch {
    return false;
  }
}

function timeOf(iso: unknown): number {
  const t = typeof iso === 'string' ? Date.parse(iso) : NaN;
  return Number.isFinite(t) ? t : 0;
}

function sameAsFirstChapter(doc: BibleDoc, first: BibleDoc | undefined): boolean {
  if (!first) return false;
  return (
    String(doc.sourceLabel ?? '') === String(first.sourceLabel ?? '') &&
    (Number(doc.elapsedMs) || 0) === (Number(first.elapsedMs) || 0) &&
    String(doc.createdAt ?? '') === String(first.createdAt ?? '') &&
    JSON.stringify(doc.bible ?? null) === JSON.stringify(first.bible ?? null)
  );
}

export function getBibleDoc(bookId: string, chapterNo: number = 1): BibleDoc | null {
  const id = typeof bookId === 'string' ? bookId.trim() : '';
  if (!id) return null;
  const set = readSet();
  const no = normalizeChapterNo(chapterNo);
  const doc = set[bibleDocKey(id, no)];
  if (!doc) return null;
  if (no > 1 && sameAsFirstChapter(doc, set[bibleDocKey(id, 1)])) return null;
  return doc;
}

export function getBibleDocOrDraft(
  bookId: string,
  chapterNo: number = 1,
): { doc: BibleDoc; draftFrom: 0 | 1 } | null {
  const own = getBibleDoc(bookId, chapterNo);
  if (own) return { doc: own, draftFrom: 0 };
  const no = normalizeChapterNo(chapterNo);
  if (no > 1) {
    const first = getBibleDoc(bookId, 1);
    if (first) return { doc: { ...structuredCopy(first), chapterNo: no }, draftFrom: 1 };
  }
  return null;
}

function structuredCopy<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

export function saveBibleDoc(doc: BibleDoc): { doc: BibleDoc; persisted: boolean } {
  const copy = structuredCopy(doc);
  copy.bookId = typeof copy.bookId === 'string' ? copy.bookId.trim() : '';
  copy.chapterNo = normalizeChapterNo(copy.chapterNo);
  copy.updatedAt = new Date().toISOString();
  const set = readSet();
  const key = bibleDocKey(copy.bookId, copy.chapterNo);
  set[key] = copy;
  const persisted = writeSet(set);
  if (persisted) {
    forgetRemovals([key]);
    schedulePush(copy);
  }
  return { doc: copy, persisted };
}

export function deleteBibleDoc(bookId: string, chapterNo: number = 1): void {
  const id = typeof bookId === 'string' ? bookId.trim() : '';
  if (!id) return;
  const key = bibleDocKey(id, chapterNo);
  cancelPush(key);
  const set = readSet();
  if (!(key in set)) return;
  delete set[key];
  if (!writeSet(set)) return;
  void removeRemoteKept([key]);
}

/**
 * Moves a book's chapter documents to new chapter numbers in one step: `moves` maps an old chapter
 * number to its new one, or to null when the chapter is gone (its document goes too). Chapters not
 * named keep their documents. Each moved document is pushed under its new key; each key left empty
 * is removed from the cloud, and a removal that does not reach the service is kept and sent at the
 * next sync. False when the local set could not be written (nothing changed then).
 */
export function renumberChapterBibles(bookId: string, moves: ReadonlyMap<number, number | null>): boolean {
  const id = typeof bookId === 'string' ? bookId.trim() : '';
  if (!id || moves.size === 0) return true;
  const set = readSet();
  const first = set[bibleDocKey(id, 1)];
  const moved: BibleDoc[] = [];
  const vacated = new Set<string>();
  const now = new Date().toISOString();
  for (const [from, to] of moves) {
    const key = bibleDocKey(id, from);
    vacated.add(key);
    cancelPush(key);
    const doc = set[key];
    if (!doc) continue;
    delete set[key];
    // A chapter that follows the first's document without one of its own has nothing to move.
    if (to !== null && !(from > 1 && sameAsFirstChapter(doc, first))) {
      moved.push({ ...doc, chapterNo: normalizeChapterNo(to), updatedAt: now });
    }
  }
  const taken: string[] = [];
  for (const doc of moved) {
    const key = bibleDocKey(id, doc.chapterNo);
    set[key] = doc;
    taken.push(key);
  }
  if (!writeSet(set)) return false;
  for (const key of taken) vacated.delete(key);
  forgetRemovals(taken);
  for (const doc of moved) schedulePush(doc);
  if (vacated.size) void removeRemoteKept([...vacated]);
  return true;
}

// ---- remote ------------------------------------------------------------------------------

function signedIn(): boolean {
  try {
    return !!useUserStore().token;
  } catch {
    return false;
  }
}

export function normalizeBlobHash(value: unknown): string {
  if (typeof value !== 'string') return '';
  const h = value.replace(/^sha256:/i, '').toLowerCase();
  return /^[0-9a-f]{64}$/.test(h) ? h : '';
}

/** The blob hash of a record's `data` when it is a valid reference, else empty. */
export function refHashOf(data: unknown): string {
  if (typeof data !== 'string') return '';
  let v: unknown;
  try {
    v = JSON.parse(data);
  } catch {
    return '';
  }
  if (!isRecord(v) || v.v !== 2 || v.kind !== 'ref') return '';
  return normalizeBlobHash(v.blob);
}

export async function listRemote(): Promise<BibleCloudItem[] | null> {
  if (!signedIn()) return null;
  try {
    const reply = await apiGet<unknown>('/api/v1/bible/list', { silent: true });
    const items = isRecord(reply) && Array.isArray(reply.items) ? reply.items : [];
    return items
      .filter(
        (it): it is Record<string, unknown> =>
          isRecord(it) && typeof it.bookId === 'string' && it.bookId !== '',
      )
      .map((it) => {
        const hash = refHashOf(it.data);
        const updated = Number(it.clientUpdatedAt);
        return {
          bookId: it.bookId as string,
          title: typeof it.title === 'string' ? it.title : '',
          data: hash ? '' : typeof it.data === 'string' ? it.data : '',
          hash,
          clientUpdatedAt: Number.isFinite(updated) ? updated : 0,
        };
      });
  } catch {
    return null;
  }
}

export async function uploadBlob(text: string): Promise<{ hash: string; bytes: number } | null> {
  if (!signedIn()) return null;
  try {
    const reply = await apiPost<unknown>(
      '/api/v1/bible/blob',
      { data: text },
      {
        silent: true,
        timeout: BIBLE_BLOB_TIMEOUT_MS,
      },
    );
    const o = isRecord(reply) ? reply : {};
    const hash = normalizeBlobHash(o.hash);
    if (!hash) return null;
    const bytes = Number(o.bytes);
    return { hash, bytes: Number.isFinite(bytes) ? bytes : 0 };
  } catch {
    return null;
  }
}

/** The blob's text, accepted only when its SHA-256 is the name it was asked by. */
export async function downloadBlob(hash: string): Promise<string | null> {
  const h = normalizeBlobHash(hash);
  if (!h || !signedIn()) return null;
  try {
    const reply = await apiGet<unknown>(`/api/v1/bible/blob/${h}`, {
      silent: true,
      timeout: BIBLE_BLOB_TIMEOUT_MS,
    });
    const text = isRecord(reply) ? reply.text : undefined;
    if (typeof text !== 'string') return null;
    return (await sha256Hex(text)) === h ? text : null;
  } catch {
    return null;
  }
}

export async function pushRemote(
  key: string,
  title: string,
  text: string,
  clientUpdatedAt: number,
): Promise<boolean> {
  if (!signedIn()) return false;
  const blob = await uploadBlob(text);
  if (!blob) return false;
  const time = clientUpdatedAt || Date.now();
  const ref = {
    v: 2,
    kind: 'ref',
    blob: `sha256:${blob.hash}`,
    bytes: blob.bytes,
    title,
    clientUpdatedAt: time,
  };
  try {
    await apiPost(
      '/api/v1/bible/save',
      { bookId: key, title, data: JSON.stringify(ref), clientUpdatedAt: time },
      { silent: true },
    );
    return true;
  } catch {
    return false;
  }
}

export async function removeRemote(key: string): Promise<boolean> {
  if (!signedIn()) return false;
  try {
    await apiPost('/api/v1/bible/remove', { bookId: key }, { silent: true });
    return true;
  } catch {
    return false;
  }
}

// ---- removals kept for the next sync ----------------------------------------------------

function readRemovals(): string[] {
  const text = readLocal(BIBLE_REMOVALS_KEY);
  if (text === null) return [];
  try {
    const list: unknown = JSON.parse(text);
    return Array.isArray(list) ? list.filter((k): k is string => typeof k === 'string' && k !== '') : [];
  } catch {
    return [];
  }
}

function writeRemovals(keys: string[]): void {
  try {
    if (keys.length) writeLocalStrict(BIBLE_REMOVALS_KEY, JSON.stringify(keys));
    else removeLocal(BIBLE_REMOVALS_KEY);
  } catch {
    /* kept in memory only: the next removal or sync tries again */
  }
}

/** The document keys whose cloud removal is still owed. */
export function pendingBibleRemovals(): string[] {
  return readRemovals();
}

function keepRemovals(keys: readonly string[]): void {
  const have = readRemovals();
  const add = keys.filter((k) => !have.includes(k));
  if (add.length) writeRemovals([...have, ...add]);
}

function forgetRemovals(keys: readonly string[]): void {
  const have = readRemovals();
  const left = have.filter((k) => !keys.includes(k));
  if (left.length !== have.length) writeRemovals(left);
}

/** Removes the keys' cloud copies; those the service did not confirm are kept for the next sync. */
async function removeRemoteKept(keys: readonly string[]): Promise<void> {
  keepRemovals(keys);
  const done: string[] = [];
  for (const key of keys) if (await removeRemote(key)) done.push(key);
  forgetRemovals(done);
}

// ---- scheduled push ------------------------------------------------------------------------

const pushTimers = new Map<string, ReturnType<typeof setTimeout>>();

function cancelPush(key: string): void {
  const t = pushTimers.get(key);
  if (t) clearTimeout(t);
  pushTimers.delete(key);
}

function schedulePush(doc: BibleDoc): void {
  const key = bibleDocKey(doc.bookId, doc.chapterNo);
  if (!doc.bookId) return;
  cancelPush(key);
  pushTimers.set(
    key,
    setTimeout(() => {
      pushTimers.delete(key);
      const t = timeOf(doc.updatedAt) || Date.now();
      void pushRemote(key, typeof doc.title === 'string' ? doc.title : '', JSON.stringify(doc), t).catch(
        () => false,
      );
    }, BIBLE_PUSH_DELAY_MS),
  );
}

/** Test support: drops the pending pushes. */
export function cancelPendingBiblePushes(): void {
  for (const t of pushTimers.values()) clearTimeout(t);
  pushTimers.clear();
}

// ---- two-way sync ----------------------------------------------------------------------------

let syncing = false;

const zero = (): BibleSyncResult => ({ pulled: 0, pushed: 0, skipped: 0, reached: false });

export async function syncBibles(): Promise<BibleSyncResult> {
  if (syncing) return zero();
  syncing = true;
  try {
    return await runSync();
  } catch (err) {
    console.warn('[bible-sync]', err);
    return zero();
  } finally {
    syncing = false;
  }
}

async function runSync(): Promise<BibleSyncResult> {
  const remote = await listRemote();
  if (!remote) return zero();
  // Removals owed from earlier are sent first; a key still owed is never pulled back.
  const owed = readRemovals();
  if (owed.length) await removeRemoteKept(owed);
  const stillOwed = new Set(readRemovals());
  const cloud = new Map<string, BibleCloudItem>();
  for (const item of remote) {
    const k = normalizeBibleKey(item.bookId);
    if (k && !stillOwed.has(k) && !owed.includes(k)) cloud.set(k, item);
  }

  const start = readSet();
  const local: BibleSet = { ...start };
  const result: BibleSyncResult = { pulled: 0, pushed: 0, skipped: 0, reached: true };
  const pulled = new Map<string, { doc: BibleDoc; viaBlob: boolean }>();

  for (const [key, item] of cloud) {
    const mine = local[key];
    const localTime = mine ? timeOf(mine.updatedAt) : -1;
    if (localTime >= item.clientUpdatedAt) continue;
    let text: string | null = item.data;
    if (item.hash) text = await downloadBlob(item.hash);
    if (text === null || text === '') {
      result.skipped++;
      continue;
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      parsed = null;
    }
    if (!isRecord(parsed) || !isRecord(parsed.bible)) {
      result.skipped++;
      continue;
    }
    const p = parseBibleKey(key);
    const doc: BibleDoc = {
      ...(parsed as BibleDoc),
      bookId: p.bookId,
      chapterNo: p.chapterNo,
      title: (typeof parsed.title === 'string' && parsed.title) || item.title || '未命名故事',
      updatedAt: item.clientUpdatedAt
        ? new Date(item.clientUpdatedAt).toISOString()
        : typeof parsed.updatedAt === 'string'
          ? parsed.updatedAt
          : '',
    };
    local[key] = doc;
    pulled.set(key, { doc, viaBlob: !!item.hash });
    result.pulled++;
  }

  for (const [key, doc] of Object.entries(local)) {
    if (pulled.get(key)?.viaBlob) continue;
    const t = timeOf(doc.updatedAt);
    const item = cloud.get(key);
    if (item && item.clientUpdatedAt > t) continue;
    if (
      await pushRemote(
        key,
        typeof doc.title === 'string' ? doc.title : '',
        JSON.stringify(doc),
        t || Date.now(),
      )
    ) {
      result.pushed++;
    }
  }

  if (pulled.size) {
    // Saves made while the sync ran are kept: the set is read again and only the pulled documents
    // whose local copy is still the one the sync started from are put in.
    const now = readSet();
    for (const [key, { doc }] of pulled) {
      const before = start[key];
      const current = now[key];
      const untouched =
        before === undefined
          ? current === undefined
          : current !== undefined && JSON.stringify(current) === JSON.stringify(before);
      if (untouched) now[key] = doc;
    }
    writeSet(now);
  }
  return result;
}
