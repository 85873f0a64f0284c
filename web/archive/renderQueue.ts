// The archive download queue: finished shot videos of render jobs copied into the user's archive
// folder one at a time in the background, and the record of which shot was saved where (kept across
// runs). Also the folder reveal and the resolution of media paths the service or the cache answered.
import { reactive, ref } from 'vue';
import { resolveMediaUrl } from '@/api';
import { isDesktop } from '@/desktop/bridge';
import { grantArchiveDirCommand, revealDirCommand } from '@/desktop/commands';
import { existsStrict, listNames } from '@/desktop/mediaFile';
import {
  archiveShotVideo,
  ensureArchiveRoot,
  getArchiveConfig,
  grantArchiveRoot,
  hasArchiveRoot,
  isArchiveSupported,
} from './archive';
import { knownMediaCacheDir } from './mediaCache';

// ---- folders and media paths -------------------------------------------------------------------

/** Opens a folder in the file manager on the desktop; nothing elsewhere. */
export async function revealDir(path: string): Promise<void> {
  if (!isDesktop()) return;
  await revealDirCommand(path);
}

function isInside(path: string, dir: string): boolean {
  if (!dir) return false;
  const d = dir.replace(/[\\/]+$/, '');
  return path === d || path.startsWith(d + '/') || path.startsWith(d + '\\');
}

/**
 * A media path made playable: URLs and drive paths unchanged; absolute paths inside the media cache
 * or the archive folder unchanged (local files here); a network share path refused (the empty text);
 * any other path prefixed with the API base.
 */
export function resolveMediaPath(path: string | null | undefined): string {
  if (!path) return '';
  if (/^(https?|blob|data):/i.test(path)) return path;
  if (/^[A-Za-z]:[\\/]/.test(path)) return path;
  if (path.startsWith('\\\\')) return '';
  if (path.startsWith('/')) {
    const root = getArchiveConfig().root ?? '';
    if (isInside(path, knownMediaCacheDir()) || (root.startsWith('/') && isInside(path, root))) return path;
  }
  return resolveMediaUrl(path);
}

// ---- archived shots -------------------------------------------------------------------------------

export const ARCHIVED_SHOTS_KEY = 'quorix_shot_archived_v1';
export const AUTO_ARCHIVE_BUDGET = 400;
export const DESKTOP_FAIL_NOTE = '没能写到本机（归档目录没就绪或写盘失败）';
export const BROWSER_FAIL_NOTE = '网页版没有本机文件系统，请用「下载」存到浏览器下载目录';
export const DEFAULT_FAIL_NOTE = '下载失败';

export interface ArchivedShot {
  dir: string;
  file: string;
}

/** A stored entry: the folder and file, or (written by earlier versions) the folder as a bare text. */
export type ArchivedEntry = ArchivedShot | string;

export interface ShotArchiveItem {
  key: string;
  url: string;
  title: string;
  episodeNo: number;
  shotNo: number;
}

export type ArchiveRunStatus = 'queued' | 'downloading' | 'failed';

export interface ArchiveDoneEvent {
  ok: boolean;
  key: string;
  title: string;
  shotNo: number;
  dir?: string;
  note?: string;
}

function storage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

function isEntry(v: unknown): v is ArchivedEntry {
  if (typeof v === 'string') return true;
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

function loadArchived(): Record<string, ArchivedEntry> {
  try {
    const text = storage()?.getItem(ARCHIVED_SHOTS_KEY);
    if (!text) return {};
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return {};
    const out: Record<string, ArchivedEntry> = {};
    for (const [k, e] of Object.entries(v as Record<string, unknown>)) {
      if (!isEntry(e)) continue;
      if (typeof e === 'string') out[k] = e;
      else {
        const o = e as unknown as Record<string, unknown>;
        out[k] = {
          dir: typeof o.dir === 'string' ? o.dir : '',
          file: typeof o.file === 'string' ? o.file : '',
        };
      }
    }
    return out;
  } catch {
    return {};
  }
}

function saveArchived(): void {
  try {
    storage()?.setItem(ARCHIVED_SHOTS_KEY, JSON.stringify(archivedShots.value));
  } catch {
    /* a refused write keeps the marks for this page only */
  }
}

export const archivedShots = ref<Record<string, ArchivedEntry>>(loadArchived());

const folderOf = (e: ArchivedEntry | undefined) => (typeof e === 'string' ? e : (e?.dir ?? ''));
const fileOf = (e: ArchivedEntry | undefined) => (typeof e === 'string' ? '' : (e?.file ?? ''));

export function archivedDir(key: string): string {
  return folderOf(archivedShots.value[key]);
}

export function archivedCountForJob(jobId: string): number {
  if (!jobId) return 0;
  const prefix = jobId + ':';
  return Object.keys(archivedShots.value).filter((k) => k.startsWith(prefix)).length;
}

export function forgetArchived(keys: readonly string[]): void {
  const next = { ...archivedShots.value };
  let changed = false;
  for (const k of keys ?? []) {
    if (k in next) {
      delete next[k];
      changed = true;
    }
  }
  if (!changed) return;
  archivedShots.value = next;
  saveArchived();
}

// ---- the queue ---------------------------------------------------------------------------------------

export const archiveQueueStats = reactive({ pending: 0, done: 0, failed: 0, activeLabel: '', activePct: -1 });

const runState = reactive<Record<string, { status: ArchiveRunStatus; progress: number; note: string }>>({});
const queue: ShotArchiveItem[] = [];
const inFlight = new Set<string>();
let autoAccepted = 0;
let working = false;
let doneCallback: ((e: ArchiveDoneEvent) => void) | null = null;

export function onArchiveDone(callback: ((e: ArchiveDoneEvent) => void) | null): void {
  doneCallback = callback;
}

export function archiveStatus(key: string): 'done' | ArchiveRunStatus | '' {
  if (archivedShots.value[key] !== undefined) return 'done';
  return runState[key]?.status ?? '';
}

export function archiveProgress(key: string): number {
  return runState[key]?.progress ?? -1;
}

/** A download in the queue: its percentage, or "下载中…" while the size is not known. */
export function archiveDownloadingText(progress: number): string {
  return Number.isFinite(progress) && progress >= 0 ? `下载中 ${Math.round(progress)}%` : '下载中…';
}

export function archiveNote(key: string): string {
  return runState[key]?.note ?? '';
}

function updateStats(): void {
  archiveQueueStats.pending = queue.length;
}

function isQueueableUrl(url: unknown): url is string {
  return typeof url === 'string' && /^(https?:\/\/|data:)/i.test(url.trim());
}

/** Queues one shot; false when it has no URL or key, has a URL that is neither http(s) nor data:,
 *  is saved already, is waiting or running, or (automatic) is past the page's budget or in a browser. */
export function enqueueArchive(item: ShotArchiveItem, options: { auto?: boolean } = {}): boolean {
  if (!item?.key || !item.url || !isQueueableUrl(item.url)) return false;
  if (archivedShots.value[item.key] !== undefined || inFlight.has(item.key)) return false;
  if (options.auto) {
    if (!isDesktop() || autoAccepted >= AUTO_ARCHIVE_BUDGET) return false;
    autoAccepted++;
  }
  inFlight.add(item.key);
  queue.push({ ...item, url: item.url.trim() });
  runState[item.key] = { status: 'queued', progress: -1, note: '' };
  updateStats();
  void runWorker();
  return true;
}

export function enqueueArchiveMany(
  items: readonly ShotArchiveItem[],
  options: { auto?: boolean } = {},
): number {
  let n = 0;
  for (const it of items ?? []) if (enqueueArchive(it, options)) n++;
  return n;
}

/** A file of another shot's record: a second shot must not land on it. */
function heldByOther(key: string, file: string): boolean {
  return Object.entries(archivedShots.value).some(([k, e]) => k !== key && fileOf(e) === file);
}

async function runOne(item: ShotArchiveItem): Promise<void> {
  const state = runState[item.key]!;
  state.status = 'downloading';
  archiveQueueStats.activeLabel = `镜头 ${item.shotNo}`;
  archiveQueueStats.activePct = -1;
  const event = { key: item.key, title: item.title, shotNo: item.shotNo };
  let note = '';
  try {
    const r = await archiveShotVideo({
      url: item.url,
      title: item.title,
      episodeNo: item.episodeNo,
      shotNo: item.shotNo,
      taken: (file) => heldByOther(item.key, file),
      onProgress: (loaded, total) => {
        const pct = total > 0 ? Math.min(99, Math.max(1, Math.round((loaded / total) * 100))) : -1;
        state.progress = pct;
        archiveQueueStats.activePct = pct;
      },
    });
    if (r?.dir && r.file) {
      archivedShots.value = { ...archivedShots.value, [item.key]: { dir: r.dir, file: r.file } };
      saveArchived();
      delete runState[item.key];
      archiveQueueStats.done++;
      doneCallback?.({ ok: true, ...event, dir: r.dir });
      return;
    }
    note = isDesktop() ? DESKTOP_FAIL_NOTE : BROWSER_FAIL_NOTE;
  } catch (e) {
    note = (e instanceof Error && e.message) || DEFAULT_FAIL_NOTE;
  }
  state.status = 'failed';
  state.progress = -1;
  state.note = note;
  archiveQueueStats.failed++;
  doneCallback?.({ ok: false, ...event, note });
}

async function runWorker(): Promise<void> {
  if (working) return;
  working = true;
  try {
    for (let item = queue.shift(); item; item = queue.shift()) {
      updateStats();
      try {
        await runOne(item);
      } finally {
        inFlight.delete(item.key);
        archiveQueueStats.activeLabel = '';
        archiveQueueStats.activePct = -1;
      }
    }
  } finally {
    working = false;
    updateStats();
  }
}

// ---- the archive folder ------------------------------------------------------------------------------

/** Whether an archive folder can be written: the saved one granted, or one set up now. */
export async function prepareArchive(): Promise<boolean> {
  if (!isArchiveSupported()) return false;
  if (hasArchiveRoot()) {
    await grantArchiveRoot();
    return true;
  }
  try {
    await ensureArchiveRoot();
    return hasArchiveRoot();
  } catch {
    return false;
  }
}

/**
 * Forgets the saved shots whose files are gone (a bare folder entry also when its folder is empty)
 * and answers how many. Only the archive folder is granted; a stored folder outside it cannot be
 * looked at, and its entry stays.
 */
export async function verifyArchivedShots(): Promise<number> {
  if (!isDesktop()) return 0;
  const root = getArchiveConfig().root;
  if (root) await grantArchiveDirCommand(root).catch(() => undefined);
  const gone: string[] = [];
  for (const [key, entry] of Object.entries(archivedShots.value)) {
    const dir = folderOf(entry);
    const file = typeof entry === 'string' ? entry : fileOf(entry);
    if (!dir && !file) continue;
    try {
      if (!(await existsStrict(file || dir))) {
        gone.push(key);
        continue;
      }
      if (typeof entry === 'string' && (await listNames(dir)).length === 0) gone.push(key);
    } catch {
      /* this entry cannot be checked now */
    }
  }
  forgetArchived(gone);
  return gone.length;
}

/**
 * The file a shot was saved to in the archive folder, while it is there; null outside the desktop,
 * for a shot not saved (or saved by an earlier version, which kept only its folder), and for a
 * file gone since. The episode takes a clip's copy from here as from the media cache.
 */
export async function archivedShotFile(key: string): Promise<string | null> {
  if (!isDesktop()) return null;
  const file = fileOf(archivedShots.value[key]);
  if (!file) return null;
  try {
    return (await existsStrict(file)) ? file : null;
  } catch {
    return null;
  }
}
