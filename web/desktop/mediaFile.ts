// Fetching media files (videos and pictures) and writing them to local files chunk by chunk. Only
// media is taken: an HTML page, a body without a known video or picture signature, or one larger
// than 1 GiB is refused and nothing is written. A file is written to a temporary neighbour
// ("<target>.part") and renamed onto its name only when complete. Where the shell downloads
// media itself (`fs.download`), it does so with the same rules, and the page only names the file;
// elsewhere the page fetches the body and writes it in pieces.
import { invokePlugin, nativeBridge } from './bridge';
import { bytesToBase64 } from './archiveFs';
import {
  cancelShellDownloadCommand,
  onShellDownloadProgress,
  shellDownloadCommand,
  shellDownloadsAvailable,
  type ShellDownloadResult,
} from './commands';
import { errorTextOf } from '../api/errors';

export const MEDIA_MAX_BYTES = 1024 * 1024 * 1024;
export const NOT_MEDIA_TEXT = '取回的不是视频或图片文件';
export const TOO_BIG_TEXT = '文件太大（超过 1024 MB），没有缓存';
export const HTML_TEXT = '取回的是网页而不是媒体文件';
export const EMPTY_TEXT = '取回的是空文件';
/** The shell refused an address of the saved base the user has not trusted yet. */
export const UNTRUSTED_BASE_TEXT =
  '这是保存的云端地址，尚未经您确认信任：请在「系统设置」点「保存设置」，在程序弹出的对话框里选「信任」';
export const PART_SUFFIX = '.part';
const idleText = (ms: number) => `网络取不到文件（${Math.round(ms / 1000)} 秒没有收到数据）`;
const timeoutText = (ms: number) => `网络取不到文件（${Math.round(ms / 1000)} 秒没有取完）`;
const WRITE_PIECE_BYTES = 1024 * 1024;
// Pieces being written at once while the next one fills: a few where the shell takes raw bytes,
// each at its own offset (so their order of arrival does not matter); one where the pieces go as
// Base64 text through `fs.write`, each where the one before it ended.
const RAW_WRITES_IN_FLIGHT = 3;

/** A fetch that failed for a reason the user can be told. */
export class MediaFetchError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'MediaFetchError';
  }
}

/** The caller gave up (its signal was aborted). */
export class MediaFetchCancelled extends Error {
  constructor() {
    super('已取消');
    this.name = 'MediaFetchCancelled';
  }
}

// What the system said of a file it could not write (the shell's texts end with it), in the
// user's words; another text stays as it is.
const FILE_CAUSES: [RegExp, string][] = [
  [/No space left on device/i, '磁盘空间不足'],
  [/Disk quota exceeded/i, '超出了磁盘配额'],
  [/Read-only file system/i, '磁盘是只读的'],
  [/Permission denied|Operation not permitted/i, '没有写入权限'],
  [/No such file or directory/i, '文件夹不存在'],
  [/Not a directory/i, '路径里有一段不是文件夹'],
  [/File exists/i, '那里已有同名的文件'],
  [/File too large/i, '文件超出了磁盘允许的大小'],
  [/Input\/output error/i, '磁盘读写出错'],
  [/^forbidden path: /, '这个位置不在程序可以写入的范围里'],
];

/** The cause of a failure of the shell's file access, in words for the user. */
export function fileFailureCause(failure: unknown): string {
  const text = errorTextOf(failure, '未知原因');
  return FILE_CAUSES.find(([pattern]) => pattern.test(text))?.[1] ?? text;
}

/** A file of a fetch could not be written (opened, written, renamed): the error the user sees. */
export function fileWriteError(failure: unknown): MediaFetchError | MediaFetchCancelled {
  if (failure instanceof MediaFetchError || failure instanceof MediaFetchCancelled) return failure;
  return new MediaFetchError(`文件写不进去（${fileFailureCause(failure)}）`);
}

// Passes a failure of the file access on as the file's, not the network's.
async function asFileStep<T>(step: Promise<T>): Promise<T> {
  try {
    return await step;
  } catch (e) {
    throw fileWriteError(e);
  }
}

const ascii = (b: Uint8Array, at: number, text: string) =>
  b.length >= at + text.length && [...text].every((c, i) => b[at + i] === c.charCodeAt(0));

// Top-level atoms an MP4 or QuickTime file may begin with.
const MP4_ATOMS = ['ftyp', 'moov', 'mdat', 'free', 'skip', 'wide', 'pnot'];

/** The kind of media the first bytes of a file announce, or null when they announce none. */
export function mediaKindOf(head: Uint8Array): 'video' | 'image' | null {
  if (MP4_ATOMS.some((a) => ascii(head, 4, a))) return 'video';
  if (head.length >= 4 && head[0] === 0x1a && head[1] === 0x45 && head[2] === 0xdf && head[3] === 0xa3)
    return 'video';
  if (head.length >= 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return 'image';
  if (head.length >= 8 && head[0] === 0x89 && ascii(head, 1, 'PNG\r\n\x1a\n')) return 'image';
  if (ascii(head, 0, 'GIF87a') || ascii(head, 0, 'GIF89a')) return 'image';
  if (ascii(head, 0, 'RIFF') && ascii(head, 8, 'WEBP')) return 'image';
  return null;
}

/** The file extension the first bytes of a body announce: a picture's own, else ".mp4". */
export function mediaExtensionOf(head: Uint8Array): '.jpg' | '.png' | '.webp' | '.gif' | '.mp4' {
  if (head.length >= 3 && head[0] === 0xff && head[1] === 0xd8 && head[2] === 0xff) return '.jpg';
  if (head.length >= 8 && head[0] === 0x89 && ascii(head, 1, 'PNG\r\n\x1a\n')) return '.png';
  if (ascii(head, 0, 'RIFF') && ascii(head, 8, 'WEBP')) return '.webp';
  if (ascii(head, 0, 'GIF87a') || ascii(head, 0, 'GIF89a')) return '.gif';
  return '.mp4';
}

/** A sink made once the first bytes are known (they decide the file's name). */
export function deferredSink(make: (head: Uint8Array) => Promise<MediaSink>): MediaSink {
  let inner: MediaSink | null = null;
  return {
    async write(chunk) {
      if (!inner) inner = await make(chunk);
      await inner.write(chunk);
    },
    async finish() {
      if (!inner) throw new MediaFetchError(EMPTY_TEXT);
      await inner.finish();
    },
    async abort() {
      await inner?.abort();
    },
  };
}

const HEAD_BYTES = 12;

export interface MediaFetchOptions {
  signal?: AbortSignal;
  /** Bytes so far and the announced length (null when none was announced). */
  onProgress?: (loaded: number, total: number | null) => void;
  /** Gives up when no byte came for this long (ms); 0 or absent: never. */
  idleMs?: number;
  /** Gives up when the whole fetch took this long (ms); 0 or absent: never. */
  timeoutMs?: number;
}

/** Receives the checked body: chunks in order, then `finish`, or `abort` on any failure. */
export interface MediaSink {
  write(chunk: Uint8Array): Promise<void>;
  finish(): Promise<void>;
  abort(): Promise<void>;
}

/**
 * Fetches `url` (no credentials, cross-origin mode) and hands its body to `sink` once its first bytes
 * show a video or picture. Rejects with MediaFetchError (a text for the user) or MediaFetchCancelled.
 */
export async function fetchMediaInto(
  url: string,
  sink: MediaSink,
  options: MediaFetchOptions = {},
): Promise<number> {
  const controller = new AbortController();
  let why: 'idle' | 'timeout' | null = null;
  const onAbort = () => controller.abort();
  if (options.signal?.aborted) throw new MediaFetchCancelled();
  options.signal?.addEventListener('abort', onAbort);
  let idle: ReturnType<typeof setTimeout> | undefined;
  const kick = () => {
    if (!options.idleMs) return;
    if (idle !== undefined) clearTimeout(idle);
    idle = setTimeout(() => ((why = 'idle'), controller.abort()), options.idleMs);
  };
  const whole = options.timeoutMs
    ? setTimeout(() => ((why = 'timeout'), controller.abort()), options.timeoutMs)
    : undefined;
  const failure = (e: unknown): Error => {
    if (e instanceof MediaFetchError || e instanceof MediaFetchCancelled) return e;
    if (options.signal?.aborted) return new MediaFetchCancelled();
    if (why === 'idle') return new MediaFetchError(idleText(options.idleMs!));
    if (why === 'timeout') return new MediaFetchError(timeoutText(options.timeoutMs!));
    return new MediaFetchError(`网络取不到文件（${errorTextOf(e, '未知原因')}）`);
  };
  try {
    kick();
    let res: Response;
    try {
      res = await fetch(url, { credentials: 'omit', mode: 'cors', signal: controller.signal });
    } catch (e) {
      throw failure(e);
    }
    if (!res.ok) throw new MediaFetchError(`服务器返回 ${res.status}`);
    if ((res.headers.get('content-type') ?? '').toLowerCase().includes('text/html'))
      throw new MediaFetchError(HTML_TEXT);
    const announced = Number(res.headers.get('content-length'));
    const total = Number.isFinite(announced) && announced > 0 ? announced : null;
    if (total !== null && total > MEDIA_MAX_BYTES) throw new MediaFetchError(TOO_BIG_TEXT);

    let loaded = 0;
    let head: Uint8Array | null = new Uint8Array(0);
    const take = async (chunk: Uint8Array) => {
      loaded += chunk.length;
      if (loaded > MEDIA_MAX_BYTES) throw new MediaFetchError(TOO_BIG_TEXT);
      if (head) {
        const joined = new Uint8Array(head.length + chunk.length);
        joined.set(head);
        joined.set(chunk, head.length);
        if (joined.length < HEAD_BYTES) {
          head = joined;
          return;
        }
        if (!mediaKindOf(joined)) throw new MediaFetchError(NOT_MEDIA_TEXT);
        head = null;
        await sink.write(joined);
      } else {
        await sink.write(chunk);
      }
      options.onProgress?.(loaded, total);
    };

    const reader = res.body?.getReader?.();
    try {
      if (!reader) {
        const all = new Uint8Array(await res.arrayBuffer());
        await take(all);
        options.onProgress?.(loaded, total ?? loaded);
      } else {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          kick();
          if (value?.length) await take(value);
        }
      }
    } catch (e) {
      if (reader) void reader.cancel().catch(() => undefined);
      throw failure(e);
    }
    if (loaded === 0) throw new MediaFetchError(EMPTY_TEXT);
    if (total !== null && loaded < total) throw new MediaFetchError(`文件没下全（${loaded}/${total} 字节）`);
    if (head) {
      // A body shorter than a signature: only a picture could be this small.
      if (!mediaKindOf(head)) throw new MediaFetchError(NOT_MEDIA_TEXT);
      await sink.write(head);
      options.onProgress?.(loaded, total);
    }
    await sink.finish();
    return loaded;
  } catch (e) {
    await sink.abort().catch(() => undefined);
    throw failure(e);
  } finally {
    if (idle !== undefined) clearTimeout(idle);
    if (whole !== undefined) clearTimeout(whole);
    options.signal?.removeEventListener('abort', onAbort);
  }
}

/** A sink that keeps the body in memory; `blob` holds it after `finish`. */
export function memorySink(type: string): MediaSink & { blob: Blob | null } {
  const chunks: Uint8Array[] = [];
  const sink = {
    blob: null as Blob | null,
    async write(chunk: Uint8Array) {
      chunks.push(chunk);
    },
    async finish() {
      sink.blob = new Blob(chunks as BlobPart[], { type });
      chunks.length = 0;
    },
    async abort() {
      chunks.length = 0;
    },
  };
  return sink;
}

// ---- local files through the shell's file-system plug-in ---------------------------------------

export interface FileStat {
  isFile: boolean;
  isDirectory: boolean;
  size: number;
  /** Modification time, else creation time, else 0 (ms). */
  time: number;
}

export async function statFile(path: string): Promise<FileStat> {
  const s = await invokePlugin<Record<string, unknown>>('fs', 'stat', { path });
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return {
    isFile: s?.isFile === true,
    isDirectory: s?.isDirectory === true,
    size: num(s?.size),
    time: num(s?.mtime) || num(s?.birthtime) || 0,
  };
}

/** Whether the path exists; rejects when the question cannot be answered (outside the scope). */
export async function existsStrict(path: string): Promise<boolean> {
  return (await invokePlugin<unknown>('fs', 'exists', { path })) === true;
}

/** The names in a folder; rejects when it cannot be listed. */
export async function listNames(path: string): Promise<string[]> {
  const list = await invokePlugin<unknown>('fs', 'read_dir', { path });
  if (!Array.isArray(list)) return [];
  return list
    .map((e) => (e && typeof e === 'object' ? (e as { name?: unknown }).name : undefined))
    .filter((n): n is string => typeof n === 'string' && n !== '');
}

export function removeFile(path: string): Promise<void> {
  return invokePlugin<void>('fs', 'remove', { path });
}

export function renameFile(oldPath: string, newPath: string): Promise<void> {
  return invokePlugin<void>('fs', 'rename', { oldPath, newPath });
}

export function makeDirs(path: string): Promise<void> {
  return invokePlugin<void>('fs', 'mkdir', { path, recursive: true });
}

/**
 * The user's downloads folder (trailing slashes removed), which the shell makes when it is
 * missing. Rejects with `cannotHave` when there is none, and with the reason when it could not be
 * made.
 */
export async function downloadsFolder(cannotHave: string): Promise<string> {
  let p: unknown;
  try {
    p = await invokePlugin<unknown>('path', 'resolve_directory', { directory: 'Download' });
  } catch (e) {
    const made = /^failed to create directory (.*): [^:]*$/s.exec(errorTextOf(e, ''));
    if (made) throw new MediaFetchError(`下载文件夹建不起来（${made[1]}：${fileFailureCause(e)}）`);
    throw new MediaFetchError(cannotHave);
  }
  const folder = typeof p === 'string' ? p.replace(/[\\/]+$/, '') : '';
  if (!folder) throw new MediaFetchError(cannotHave);
  return folder;
}

/** A folder of the shell's path plug-in ("AppLocalData", "AppData", "Download"), trailing slashes
 *  removed; the empty text when it cannot be had. */
export async function baseDirectory(directory: string): Promise<string> {
  try {
    const p = await invokePlugin<unknown>('path', 'resolve_directory', { directory });
    return typeof p === 'string' ? p.replace(/[\\/]+$/, '') : '';
  } catch {
    return '';
  }
}

/**
 * A sink writing `target`: the chunks go to "<target>.part", which is renamed onto `target` when
 * the body is complete and removed when it is not.
 */
export function fileSink(target: string): MediaSink {
  const part = target + PART_SUFFIX;
  let rid: number | null = null;
  const bridge = nativeBridge();
  const raw = bridge?.writeBytes?.bind(bridge);
  const inFlight = raw ? RAW_WRITES_IN_FLIGHT : 1;
  // Network reads come in small pieces; they are gathered into pieces of 1 MiB, written while the
  // next one fills. The buffers take turns, so that a long body leaves no garbage of its own size
  // behind; a buffer is filled again only once its write was answered. A failed write is reported
  // by the sink's next call.
  const buffers: (Uint8Array | null)[] = Array.from({ length: inFlight + 1 }, () => null);
  let slot = 0;
  let filled = 0;
  let written = 0;
  const current = () => (buffers[slot] ??= new Uint8Array(WRITE_PIECE_BYTES));
  const writing: Promise<{ failed: unknown } | null>[] = [];
  // Waits for the oldest writes until at most `keep` are still going.
  const settle = async (keep = 0) => {
    while (writing.length > keep) {
      const outcome = await writing.shift()!;
      if (outcome) throw fileWriteError(outcome.failed);
    }
  };
  const close = async () => {
    // Every write is answered before the file is closed, failed ones too.
    await Promise.all(writing.splice(0));
    if (rid === null) return;
    const r = rid;
    rid = null;
    await asFileStep(invokePlugin('resources', 'close', { rid: r }));
  };
  const open = async () => {
    if (rid !== null) return;
    rid = await asFileStep(
      invokePlugin<number>('fs', 'open', {
        path: part,
        options: { write: true, create: true, truncate: true },
      }),
    );
  };
  // Starts writing the filled buffer once the piece before it is written.
  const flush = async () => {
    await open();
    await settle(inFlight - 1);
    if (!filled) return;
    const piece = current().subarray(0, filled);
    const at = written;
    slot = (slot + 1) % buffers.length;
    written += filled;
    filled = 0;
    const write = raw
      ? raw(rid!, piece, at)
      : invokePlugin('fs', 'write', { rid, data: bytesToBase64(piece) });
    writing.push(
      write.then(
        () => null,
        (failed: unknown) => ({ failed }),
      ),
    );
  };
  return {
    async write(chunk) {
      for (let at = 0; at < chunk.length;) {
        const n = Math.min(chunk.length - at, WRITE_PIECE_BYTES - filled);
        current().set(chunk.subarray(at, at + n), filled);
        filled += n;
        at += n;
        if (filled === WRITE_PIECE_BYTES) await flush();
      }
    },
    async finish() {
      await flush();
      await settle();
      await close();
      await asFileStep(renameFile(part, target));
    },
    async abort() {
      filled = 0;
      await close().catch(() => undefined);
      await removeFile(part).catch(() => undefined);
    },
  };
}

// ---- downloads made by the shell ------------------------------------------------------------------

/** The page's error for a failure of the shell's download ("media:<code>[:<detail>]"). */
export function shellDownloadError(failure: unknown, options: MediaFetchOptions = {}): Error {
  if (failure instanceof MediaFetchError || failure instanceof MediaFetchCancelled) return failure;
  const text = errorTextOf(failure, '未知原因');
  const m = /^media:([a-z_]+)(?::(.*))?$/s.exec(text);
  // Not the download's own answer: the file it goes to could not be opened.
  if (!m) return fileWriteError(failure);
  const detail = m[2] ?? '';
  switch (m[1]) {
    case 'html':
      return new MediaFetchError(HTML_TEXT);
    case 'not_media':
      return new MediaFetchError(NOT_MEDIA_TEXT);
    case 'too_big':
      return new MediaFetchError(TOO_BIG_TEXT);
    case 'empty':
      return new MediaFetchError(EMPTY_TEXT);
    case 'cut':
      return new MediaFetchError(`文件没下全（${detail} 字节）`);
    case 'status':
      return new MediaFetchError(`服务器返回 ${detail}`);
    case 'idle':
      return new MediaFetchError(idleText(options.idleMs ?? Number(detail) * 1000));
    case 'timeout':
      return new MediaFetchError(timeoutText(options.timeoutMs ?? Number(detail) * 1000));
    case 'cancelled':
      return new MediaFetchCancelled();
    case 'url':
      return new MediaFetchError('网络取不到文件（不是 http(s) 地址）');
    case 'untrusted_base':
      return new MediaFetchError(UNTRUSTED_BASE_TEXT);
    case 'write':
      return new MediaFetchError(`文件写不进去（${fileFailureCause(detail)}）`);
    case 'network':
      return new MediaFetchError(`网络取不到文件（${detail || '未知原因'}）`);
    default:
      return new MediaFetchError(`下载没成功（${text}）`);
  }
}

let downloadSerial = 0;

// The shell fetches http(s) only; other addresses (a data: URL) are read by the page.
const shellFetches = (url: string) => shellDownloadsAvailable() && /^https?:\/\//i.test(url);

/**
 * Has the shell download `url` into `part`: the file is opened here, written by the shell, and
 * closed again before the answer. Rejects with MediaFetchError or MediaFetchCancelled; nothing of
 * a failed download is left at `part`.
 */
async function shellDownloadInto(
  url: string,
  part: string,
  options: MediaFetchOptions,
): Promise<ShellDownloadResult> {
  const { signal, onProgress } = options;
  if (signal?.aborted) throw new MediaFetchCancelled();
  const id = onProgress || signal ? `dl-${Date.now().toString(36)}-${++downloadSerial}` : undefined;
  let rid: number | null = null;
  let unlisten = () => undefined as void;
  const onAbort = () => void cancelShellDownloadCommand(id!).catch(() => undefined);
  try {
    rid = await invokePlugin<number>('fs', 'open', {
      path: part,
      options: { write: true, create: true, truncate: true },
    });
    if (id && onProgress)
      unlisten = await onShellDownloadProgress((p) => {
        if (p?.id === id) onProgress(p.loaded, p.total ?? null);
      });
    if (signal?.aborted) throw new MediaFetchCancelled();
    // The shell takes its calls in order: a cancel sent from now on reaches the running download.
    signal?.addEventListener('abort', onAbort);
    return await shellDownloadCommand(rid, url, {
      id,
      idleMs: options.idleMs || undefined,
      timeoutMs: options.timeoutMs || undefined,
    });
  } catch (e) {
    if (rid !== null) await removeFile(part).catch(() => undefined);
    throw shellDownloadError(e, options);
  } finally {
    signal?.removeEventListener('abort', onAbort);
    unlisten();
    if (rid !== null) await invokePlugin('resources', 'close', { rid }).catch(() => undefined);
  }
}

/** Fetches a media file into `target` (through its ".part" neighbour). */
export async function fetchMediaToFile(
  url: string,
  target: string,
  options: MediaFetchOptions = {},
): Promise<number> {
  if (!shellFetches(url)) return fetchMediaInto(url, fileSink(target), options);
  const part = target + PART_SUFFIX;
  const got = await shellDownloadInto(url, part, options);
  try {
    await renameFile(part, target);
  } catch (e) {
    await removeFile(part).catch(() => undefined);
    throw fileWriteError(e);
  }
  return got.bytes;
}

/**
 * Fetches a media file whose name depends on what it is: `choose` is given the extension its first
 * bytes announce (".jpg", ".png", ".webp", ".gif", else ".mp4") and answers the file's path. The
 * body goes to `part` (a ".part" name beside it) where the shell downloads it, else to the chosen
 * file's ".part" neighbour. Answers the chosen path; a failure of `choose` is passed on as it is.
 */
export async function fetchMediaToChosenFile(
  url: string,
  part: string,
  choose: (extension: string) => Promise<string>,
  options: MediaFetchOptions = {},
): Promise<string> {
  if (!shellFetches(url)) {
    let chosen = '';
    let refusal: { e: unknown } | null = null;
    const sink = deferredSink(async (head) => {
      try {
        chosen = await choose(mediaExtensionOf(head));
      } catch (e) {
        refusal = { e };
        throw e;
      }
      return fileSink(chosen);
    });
    try {
      await fetchMediaInto(url, sink, options);
    } catch (e) {
      throw refusal ? (refusal as { e: unknown }).e : e;
    }
    return chosen;
  }
  const got = await shellDownloadInto(url, part, options);
  let chosen: string;
  try {
    chosen = await choose(got.extension);
  } catch (e) {
    await removeFile(part).catch(() => undefined);
    throw e;
  }
  try {
    await renameFile(part, chosen);
    return chosen;
  } catch (e) {
    await removeFile(part).catch(() => undefined);
    throw fileWriteError(e);
  }
}
