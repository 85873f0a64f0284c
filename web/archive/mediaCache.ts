// The local media cache: remote clips fetched once into <local data>/media-cache and played from
// there, trimmed to 2 GiB (never the clips a view has pinned), and clips saved into the user's
// Downloads folder. In a browser the same calls fall back to in-memory blob URLs and browser
// downloads.
import { onBeforeUnmount, getCurrentInstance, reactive, ref } from 'vue';
import { resolveMediaUrl } from '@/api';
import { isDesktop, playableAssetUrl } from '@/desktop/bridge';
import { joinPath } from '@/desktop/archiveFs';
import {
  PART_SUFFIX,
  baseDirectory,
  deferredSink,
  downloadsFolder,
  fileWriteError,
  mediaExtensionOf,
  fetchMediaInto,
  fetchMediaToChosenFile,
  fetchMediaToFile,
  listNames,
  makeDirs,
  memorySink,
  MediaFetchCancelled,
  existsStrict,
  removeFile,
  statFile,
} from '@/desktop/mediaFile';
import { FILE_NAME_MAX_CHARS, sanitizeFileName, truncateCodePoints } from './fileNames';

export const CACHE_DIR_NAME = 'media-cache';
export const CACHE_LIMIT_BYTES = 2_147_483_648;
export const STALE_PART_MS = 3_600_000;
export const FETCH_IDLE_MS = 60_000;
export const DOWNLOAD_TIMEOUT_MS = 60_000;
export const MAX_DOWNLOAD_VARIANT = 99;

export const FETCH_FAILED_LOG = '[mediaCache] 取片到本地失败，回落直连播放';
export const CLEANUP_FAILED_LOG = '[mediaCache] 清理缓存失败（不影响播放）';
export const NO_DOWNLOAD_URL_TEXT = '这条片子还没有可下载的地址';
export const NO_DOWNLOADS_DIR_TEXT = '取不到系统「下载」文件夹';
export const TOO_MANY_NAMES_TEXT = '下载文件夹里同名的片子太多了，先清理一下再下';

const MEDIA_EXTS = ['mp4', 'mov', 'm4v', 'webm', 'mkv', 'jpg', 'jpeg', 'png', 'webp', 'gif'];

// ---- keys and names ------------------------------------------------------------------------------

/** 32-bit FNV-1a of the text's UTF-16 units, as 8 hex digits. */
export function fnv1aHex(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0');
}

/**
 * The cache key of a caller's key: only A–Z, a–z, 0–9, "_" and "-", at most 64 characters; a key
 * that had to be changed gets "-" and the hash of the raw key, so that "j1:23" and "j12:3" stay
 * apart. The empty text means nothing is cached.
 */
export function mediaCacheKey(key: unknown): string {
  const raw = typeof key === 'string' ? key : key === undefined || key === null ? '' : String(key);
  const clean = raw.replace(/[^A-Za-z0-9_-]/g, '');
  if (!clean) return '';
  if (clean === raw && clean.length <= 64) return clean;
  return `${clean.slice(0, 55)}-${fnv1aHex(raw)}`;
}

/** The file extension of a clip: that of the first candidate's path when it is a media one, else
 *  the caller's (default mp4). */
export function mediaExtension(firstUrl: string | undefined, fallback = 'mp4'): string {
  let pathName = '';
  try {
    pathName = new URL(firstUrl ?? '', 'http://x').pathname;
  } catch {
    pathName = '';
  }
  const m = /\.([A-Za-z0-9]{2,5})$/.exec(pathName);
  const fromUrl = m ? m[1]!.toLowerCase() : '';
  if (MEDIA_EXTS.includes(fromUrl)) return fromUrl;
  const own = String(fallback ?? '')
    .replace(/^\./, '')
    .toLowerCase();
  return /^[a-z0-9]{1,5}$/.test(own) ? own : 'mp4';
}

/** Candidate URLs trimmed and made absolute; empty and repeated ones dropped. */
export function candidateUrls(
  urls: string | readonly (string | null | undefined)[] | null | undefined,
): string[] {
  const list = typeof urls === 'string' ? [urls] : Array.isArray(urls) ? urls : [];
  const out: string[] = [];
  for (const u of list) {
    const t = typeof u === 'string' ? u.trim() : '';
    if (!t) continue;
    const abs = resolveMediaUrl(t);
    if (abs && !out.includes(abs)) out.push(abs);
  }
  return out;
}

// ---- the folder ------------------------------------------------------------------------------------

let cacheDirKnown = '';

/** The cache folder once it was looked up in this page (the empty text before). */
export function knownMediaCacheDir(): string {
  return cacheDirKnown;
}

export async function mediaCacheDir(): Promise<string> {
  if (cacheDirKnown) return cacheDirKnown;
  const base = (await baseDirectory('AppLocalData')) || (await baseDirectory('AppData'));
  if (!base) throw new Error('取不到本机的应用数据文件夹');
  cacheDirKnown = joinPath(base, CACHE_DIR_NAME);
  return cacheDirKnown;
}

/** The cached file of a sanitised key in the folder, or null. */
async function findCached(dir: string, key: string): Promise<string | null> {
  let names: string[];
  try {
    names = await listNames(dir);
  } catch {
    return null;
  }
  const hit = names.find((n) => n.startsWith(key + '.') && !n.endsWith(PART_SUFFIX));
  return hit ? joinPath(dir, hit) : null;
}

// ---- pins ---------------------------------------------------------------------------------------------

const pins = new Map<string, number>();

export function pinMedia(keys: readonly string[]): string[] {
  const out: string[] = [];
  for (const k of keys ?? []) {
    const key = mediaCacheKey(k);
    if (!key) continue;
    pins.set(key, (pins.get(key) ?? 0) + 1);
    out.push(key);
  }
  return out;
}

export function unpinMedia(keys: readonly string[]): void {
  for (const k of keys ?? []) {
    const key = mediaCacheKey(k);
    const n = pins.get(key);
    if (n === undefined) continue;
    if (n <= 1) pins.delete(key);
    else pins.set(key, n - 1);
  }
}

function isPinnedName(name: string): boolean {
  for (const key of pins.keys()) if (name.startsWith(key + '.')) return true;
  return false;
}

// ---- clean-up -------------------------------------------------------------------------------------

export interface CleanupOptions {
  now?: number;
  limit?: number;
}

/**
 * Removes ".part" files older than an hour, then the oldest files until the folder holds at most
 * the limit, never `keep` nor a pinned clip. Answers the bytes freed.
 */
export async function cleanupMediaCache(
  dir: string,
  keep: string,
  options: CleanupOptions = {},
): Promise<number> {
  const now = options.now ?? Date.now();
  const limit = options.limit ?? CACHE_LIMIT_BYTES;
  const names = await listNames(dir);
  const files: { path: string; name: string; size: number; time: number }[] = [];
  for (const name of names) {
    const path = joinPath(dir, name);
    let st;
    try {
      st = await statFile(path);
    } catch {
      continue;
    }
    if (!st.isFile) continue;
    if (name.endsWith(PART_SUFFIX)) {
      if (now - st.time > STALE_PART_MS) await removeFile(path).catch(() => undefined);
      continue;
    }
    files.push({ path, name, size: st.size, time: st.time });
  }
  let total = files.reduce((n, f) => n + f.size, 0);
  if (total <= limit) return 0;
  let freed = 0;
  for (const f of [...files].sort((a, b) => a.time - b.time)) {
    if (total <= limit) break;
    if (f.path === keep || isPinnedName(f.name)) continue;
    try {
      await removeFile(f.path);
    } catch {
      continue;
    }
    total -= f.size;
    freed += f.size;
  }
  return freed;
}

// ---- fetching into the cache ----------------------------------------------------------------------

export interface PlaybackHandle {
  src: string;
  persisted: boolean;
  release: () => void;
  path?: string;
}

export interface CacheFetchOptions {
  ext?: string;
  signal?: AbortSignal;
  onProgress?: (loaded: number, total: number | null) => void;
}

const inflight = new Map<string, Promise<CachedResult | null>>();

type CachedResult = { kind: 'file'; path: string } | { kind: 'blob'; blob: Blob };

async function fetchIntoCache(
  key: string,
  urls: string[],
  options: CacheFetchOptions,
): Promise<CachedResult | null> {
  let dir = '';
  const ext = mediaExtension(urls[0], options.ext);
  if (isDesktop()) {
    dir = await mediaCacheDir();
    const hit = await findCached(dir, key);
    if (hit) return { kind: 'file', path: hit };
    await makeDirs(dir).catch(() => undefined);
  }
  let last: unknown = null;
  for (const url of urls) {
    try {
      if (isDesktop()) {
        const path = joinPath(dir, `${key}.${ext}`);
        await fetchMediaToFile(url, path, {
          signal: options.signal,
          onProgress: options.onProgress,
          idleMs: FETCH_IDLE_MS,
        });
        void cleanupMediaCache(dir, path).catch((e) => console.warn(CLEANUP_FAILED_LOG, e));
        return { kind: 'file', path };
      }
      const sink = memorySink('video/mp4');
      await fetchMediaInto(url, sink, {
        signal: options.signal,
        onProgress: options.onProgress,
        idleMs: FETCH_IDLE_MS,
      });
      return { kind: 'blob', blob: sink.blob! };
    } catch (e) {
      if (e instanceof MediaFetchCancelled) return null;
      last = e;
    }
  }
  throw last ?? new Error('取不到文件');
}

/** The shared fetch of one key: a second caller for the same key waits for the first one's result. */
function cachedOnce(key: string, urls: string[], options: CacheFetchOptions): Promise<CachedResult | null> {
  const running = inflight.get(key);
  if (running) return running;
  const p = fetchIntoCache(key, urls, options)
    .catch((e) => {
      console.warn(FETCH_FAILED_LOG, e instanceof Error ? e.message : e);
      return null;
    })
    .finally(() => inflight.delete(key));
  inflight.set(key, p);
  return p;
}

async function handleOf(result: CachedResult | null): Promise<PlaybackHandle | null> {
  if (!result) return null;
  if (result.kind === 'blob') {
    const src = URL.createObjectURL(result.blob);
    return { src, persisted: false, release: () => URL.revokeObjectURL(src) };
  }
  const src = await playableAssetUrl(result.path);
  return { src, persisted: true, path: result.path, release: () => URL.revokeObjectURL(src) };
}

/** The cached file's path on the desktop, fetching it when missing; null elsewhere or on failure. */
export async function localMediaPath(
  key: string,
  urls: string | readonly string[],
  options: CacheFetchOptions = {},
): Promise<string | null> {
  if (!isDesktop()) return null;
  const k = mediaCacheKey(key);
  const list = candidateUrls(urls);
  if (!k || !list.length) return null;
  const r = await cachedOnce(k, list, options);
  return r?.kind === 'file' ? r.path : null;
}

/** The cached file's path on the desktop without fetching; null when it is not there. */
export async function cachedMediaPath(key: string): Promise<string | null> {
  if (!isDesktop()) return null;
  const k = mediaCacheKey(key);
  if (!k) return null;
  try {
    return await findCached(await mediaCacheDir(), k);
  } catch {
    return null;
  }
}

/**
 * Forgets a cached clip the player could not decode, so that the next `prepare` fetches it again;
 * a pinned clip stays. Answers whether the file was removed.
 */
export async function dropUndecodable(path: string): Promise<boolean> {
  const name = path.split(/[\\/]/).pop() ?? '';
  if (!name || isPinnedName(name)) return false;
  try {
    await removeFile(path);
    return true;
  } catch {
    return false;
  }
}

// ---- playback -------------------------------------------------------------------------------------

export interface PlaybackPrep {
  active: boolean;
  ratio: number | null;
  loaded: number;
  total: number;
}

const mb = (bytes: number) => (bytes / 1_048_576).toFixed(1);

// ---- lengths ------------------------------------------------------------------------------------

export const LENGTH_PROBE_TIMEOUT_MS = 8_000;

/** Finds a length with a muted hidden video loading only metadata; 0 after the time-out or on an error. */
export function probeLength(url: string, timeoutMs = LENGTH_PROBE_TIMEOUT_MS): Promise<number> {
  return new Promise((resolve) => {
    if (!url || typeof document === 'undefined') return resolve(0);
    const v = document.createElement('video');
    v.muted = true;
    v.preload = 'metadata';
    let done = false;
    const finish = (n: number) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      v.removeAttribute('src');
      v.load();
      resolve(Number.isFinite(n) && n > 0 ? n : 0);
    };
    const timer = setTimeout(() => finish(0), timeoutMs);
    v.onloadedmetadata = () => finish(v.duration);
    v.onerror = () => finish(0);
    v.src = url;
  });
}

/** The length in seconds of a file in the media cache, read from the file itself; 0 when unknown. */
export async function cachedMediaSeconds(path: string): Promise<number> {
  let url = '';
  try {
    url = await playableAssetUrl(path);
    return await probeLength(url);
  } catch {
    return 0;
  } finally {
    if (url.startsWith('blob:')) URL.revokeObjectURL(url);
  }
}

export function playbackPrepText(prep: PlaybackPrep | null | undefined): string {
  if (!prep?.active) return '';
  if (prep.ratio === null || prep.ratio === undefined) return `正在准备播放…（已取 ${mb(prep.loaded)} MB）`;
  return `正在准备播放… ${Math.round(prep.ratio * 100)}%（${mb(prep.loaded)}/${mb(prep.total)} MB）`;
}

/** One playback unit per view: `prepare` makes `src` a local copy of the clip when it can. */
export function useLocalPlayback() {
  const src = ref<string | null>(null);
  const prep = reactive<PlaybackPrep>({ active: false, ratio: null, loaded: 0, total: 0 });
  let handle: PlaybackHandle | null = null;
  let generation = 0;

  const drop = () => {
    handle?.release();
    handle = null;
    src.value = null;
  };
  const clearPrep = () => {
    prep.active = false;
    prep.ratio = null;
    prep.loaded = 0;
    prep.total = 0;
  };
  const reset = () => {
    generation++;
    drop();
    clearPrep();
  };

  async function prepare(key: string, urls: string | readonly string[]): Promise<boolean> {
    reset();
    const mine = generation;
    const k = mediaCacheKey(key);
    const list = candidateUrls(urls);
    if (!k || !list.length) return false;
    prep.active = true;
    const result = await cachedOnce(k, list, {
      onProgress: (loaded, total) => {
        if (mine !== generation) return;
        prep.loaded = loaded;
        prep.total = total ?? 0;
        prep.ratio = total ? Math.min(1, loaded / total) : null;
      },
    });
    let h: PlaybackHandle | null = null;
    try {
      h = await handleOf(result);
    } catch (e) {
      console.warn(FETCH_FAILED_LOG, e instanceof Error ? e.message : e);
    }
    if (mine !== generation) {
      h?.release();
      return false;
    }
    clearPrep();
    if (!h) return false;
    handle = h;
    src.value = h.src;
    return true;
  }

  /** The player could not decode the local copy: drop it (the file too, unless pinned). */
  async function failed(): Promise<void> {
    const path = handle?.path;
    drop();
    if (path) await dropUndecodable(path);
  }

  if (getCurrentInstance()) onBeforeUnmount(reset);
  return { src, prep, prepare, drop, reset, failed };
}

// ---- saving for the user ----------------------------------------------------------------------------

export interface DownloadResult {
  ok: true;
  name: string;
  path?: string;
}

export function downloadFileName(title: unknown): string {
  const t = (typeof title === 'string' ? title : '')
    .trim()
    .replace(/\.(mp4|mov|m4v|webm|mkv|jpg|jpeg|png|webp|gif)$/i, '');
  return sanitizeFileName(truncateCodePoints(t, FILE_NAME_MAX_CHARS), 'AI视频') + '.mp4';
}

/** Saves a clip or picture into the Downloads folder (the browser's downloads in a browser). The
 *  extension comes from the body's first bytes (".jpg", ".png", ".webp", ".gif", else ".mp4"), and
 *  a name already taken gets "(2)", "(3)" … before that extension. */
export async function downloadVideo(
  urls: string | readonly string[],
  title: string,
): Promise<DownloadResult> {
  const list = candidateUrls(urls);
  if (!list.length) throw new Error(NO_DOWNLOAD_URL_TEXT);
  const stem = downloadFileName(title).slice(0, -'.mp4'.length);
  if (isDesktop()) {
    const folder = await downloadsFolder(NO_DOWNLOADS_DIR_TEXT);
    let last: unknown = null;
    for (const url of list) {
      let tooMany = false;
      const choose = async (ext: string) => {
        for (let n = 1; n <= MAX_DOWNLOAD_VARIANT; n++) {
          const candidate = joinPath(folder, n === 1 ? stem + ext : `${stem}(${n})${ext}`);
          if (!(await existsStrict(candidate))) return candidate;
        }
        tooMany = true;
        throw new Error(TOO_MANY_NAMES_TEXT);
      };
      // Where the shell downloads the body, it lands beside its name until that is known.
      const part = joinPath(folder, `${stem}-${fnv1aHex(`${Date.now()}:${url}`)}${PART_SUFFIX}`);
      try {
        const path = await fetchMediaToChosenFile(url, part, choose, { timeoutMs: DOWNLOAD_TIMEOUT_MS });
        return { ok: true, name: path.split(/[\\/]/).pop()!, path };
      } catch (e) {
        if (tooMany) throw new Error(TOO_MANY_NAMES_TEXT);
        // What is not the fetch's own failure is the file's (a name looked up, a rename).
        last = fileWriteError(e);
      }
    }
    throw new Error((last instanceof Error && last.message) || '取不到文件');
  }
  let last: unknown = null;
  for (const url of list) {
    try {
      const sink = memorySink('application/octet-stream');
      let ext = '.mp4';
      await fetchMediaInto(
        url,
        deferredSink(async (head) => {
          ext = mediaExtensionOf(head);
          return sink;
        }),
        { timeoutMs: DOWNLOAD_TIMEOUT_MS },
      );
      const name = stem + ext;
      const href = URL.createObjectURL(sink.blob!);
      const a = document.createElement('a');
      a.href = href;
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(href), 60_000);
      return { ok: true, name };
    } catch (e) {
      last = e;
    }
  }
  throw new Error((last instanceof Error && last.message) || '取不到文件');
}
