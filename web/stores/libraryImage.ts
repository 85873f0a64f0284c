// Picture generation on the service: the request, the poll of its task, and bringing the picture
// home as a small JPEG data URL. Only pictures from the service's own address or over https are
// fetched, only as images and only up to a size limit.
import { apiGet, apiPost, resolveMediaUrl } from '../api/client';
import { getApiBase } from '../api/base';
import { ApiError } from '../api/errors';
import { readBodyBytes } from '../api/http';
import { bytesToBase64 } from '../desktop/archiveFs';

export const PORTRAIT_PATH = '/api/v1/image/portrait';
export const REFERENCE_MAX_CHARS = 3_500_000;
export const STORED_PICTURE_MAX_CHARS = 600_000;
/** The most bytes a generated picture may have when it is downloaded. */
export const PICTURE_DOWNLOAD_MAX_BYTES = 20 * 1024 * 1024;

let pollIntervalMs = 2_500;
let pollLimitMs = 180_000;

/** Test support: the poll's wait and time limit. */
export function setImagePollTiming(timing: { intervalMs?: number; limitMs?: number }): void {
  if (timing.intervalMs !== undefined) pollIntervalMs = timing.intervalMs;
  if (timing.limitMs !== undefined) pollLimitMs = timing.limitMs;
}

export interface RenderImageOptions {
  prompt: string;
  negativePrompt?: string;
  referenceImage?: string;
  referenceMode?: 'face' | 'subject';
  aspectRatio?: string;
  workTitle?: string;
  chapterNo?: number;
  chapterTitle?: string;
  assetKind?: string;
  subjectName?: string;
  onTaskId?: (taskId: string) => void;
  onTick?: (task: PortraitTask) => void;
}

export interface PortraitTask {
  taskId?: string;
  taskStatus: string;
  statusMsg?: string;
  imageUrls?: string[];
}

// ---- picture re-encoding ---------------------------------------------------------------------

function loadImage(dataUrl: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error('decode'));
    img.src = dataUrl;
  });
}

/** The picture re-encoded as JPEG with its longest side at most `maxSide`; the input when it cannot be decoded. */
export async function downscaleImage(dataUrl: string, maxSide: number, quality: number): Promise<string> {
  if (typeof Image === 'undefined' || typeof document === 'undefined') return dataUrl;
  try {
    const img = await loadImage(dataUrl);
    const w0 = img.naturalWidth || img.width;
    const h0 = img.naturalHeight || img.height;
    if (!w0 || !h0) return dataUrl;
    const scale = Math.min(1, maxSide / Math.max(w0, h0));
    const w = Math.max(1, Math.round(w0 * scale));
    const h = Math.max(1, Math.round(h0 * scale));
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const ctx = canvas.getContext('2d');
    if (!ctx) return dataUrl;
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, w, h);
    ctx.drawImage(img, 0, 0, w, h);
    return canvas.toDataURL('image/jpeg', quality);
  } catch {
    return dataUrl;
  }
}

async function shrinkReference(dataUrl: string): Promise<string> {
  let last = dataUrl;
  for (const [side, q] of [
    [1024, 0.85],
    [768, 0.8],
    [640, 0.75],
  ] as const) {
    last = await downscaleImage(dataUrl, side, q);
    if (last.length <= REFERENCE_MAX_CHARS) return last;
  }
  return last;
}

// ---- fetching the generated picture -----------------------------------------------------------

const downloadFailed = (message: string) =>
  new Error(`图片已生成，但下载到本地失败（${message}）；请重试，或先在浏览器里另存该图片`);

function originOf(url: string): string | null {
  try {
    return new URL(url).origin;
  } catch {
    return null;
  }
}

/**
 * The address a generated picture may be fetched from: https anywhere, or the service's own
 * address (its base, or the page itself when the page talks to a relative base). Anything else
 * (plain http elsewhere, file:, blob:, other schemes) is refused before any request.
 */
export function pictureFetchUrl(raw: string): string | null {
  let url = raw.trim();
  if (url.startsWith('//')) url = 'https:' + url;
  else if (!/^[a-z][a-z0-9+.-]*:/i.test(url)) url = resolveMediaUrl(url);
  const base = getApiBase();
  if (/^https:\/\//i.test(url)) return url;
  if (base && /^https?:\/\//i.test(url) && originOf(url) !== null && originOf(url) === originOf(base))
    return url;
  if (!base && !/^[a-z][a-z0-9+.-]*:/i.test(url)) return url;
  return null;
}

async function readLimited(res: Response): Promise<Uint8Array> {
  const declared = Number(res.headers.get('content-length')) || 0;
  if (declared > PICTURE_DOWNLOAD_MAX_BYTES) throw new Error('size');
  return readBodyBytes(res, (got) => {
    if (got > PICTURE_DOWNLOAD_MAX_BYTES) throw new Error('size');
  });
}

export async function fetchGeneratedPicture(raw: string): Promise<string> {
  if (/^data:/i.test(raw)) return raw;
  const url = pictureFetchUrl(raw);
  if (!url) throw downloadFailed('图片地址不受信任');
  let res: Response;
  try {
    res = await fetch(url, { mode: 'cors', cache: 'no-store' });
  } catch (e) {
    throw downloadFailed(e instanceof Error ? e.message : String(e));
  }
  if (!res.ok) throw downloadFailed(`HTTP ${res.status}`);
  const type = (res.headers.get('content-type') ?? '').split(';')[0]!.trim().toLowerCase();
  let bytes: Uint8Array;
  try {
    bytes = await readLimited(res);
  } catch (e) {
    if (e instanceof Error && e.message === 'size') {
      throw downloadFailed(`图片超过 ${PICTURE_DOWNLOAD_MAX_BYTES / 1024 / 1024} MB`);
    }
    throw downloadFailed(e instanceof Error ? e.message : String(e));
  }
  if (!bytes.length) throw new Error('图片已生成，但下载回来的文件是空的');
  if (type && !type.startsWith('image/')) {
    console.warn(`[imageGen] 下载回来的不是图片：type=${type} url=${url}`);
    throw new Error('图片已生成，但下载回来的不是图片（链接打不开或已过期），请重试');
  }
  let dataUrl: string;
  try {
    dataUrl = `data:${type || 'application/octet-stream'};base64,${bytesToBase64(bytes)}`;
  } catch {
    throw new Error('读取图片数据失败');
  }
  for (const [side, q] of [
    [768, 0.82],
    [512, 0.72],
  ] as const) {
    const out = await downscaleImage(dataUrl, side, q);
    if (out.startsWith('data:image/') && out.length <= STORED_PICTURE_MAX_CHARS) return out;
  }
  throw new Error('图片已生成，但本地压缩失败（图片解码异常），无法入库');
}

// ---- generation --------------------------------------------------------------------------------

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** A failure of the network (or the offline refusal) that a poll waits out. */
function isTransient(e: unknown): boolean {
  return e instanceof ApiError && (e.kind === 'network' || e.kind === 'timeout');
}

export async function renderImage(opts: RenderImageOptions): Promise<string> {
  const reference = opts.referenceImage ? await shrinkReference(opts.referenceImage) : undefined;
  const mode = reference ? (opts.referenceMode ?? 'face') : undefined;
  const body: Record<string, unknown> = {
    prompt: opts.prompt,
    negativePrompt: opts.negativePrompt ?? '',
    aspectRatio: opts.aspectRatio ?? '3:4',
    n: 1,
  };
  if (reference) {
    body.image = reference;
    body.imageReference = mode;
    if (mode === 'face') {
      body.humanFidelity = 0.7;
      body.imageFidelity = 0.6;
    }
  }
  if (opts.workTitle) body.bookTitle = opts.workTitle;
  if (opts.chapterNo) body.chapterNo = opts.chapterNo;
  if (opts.chapterTitle) body.chapterTitle = opts.chapterTitle;
  if (opts.assetKind) body.assetKind = opts.assetKind;
  if (opts.subjectName) body.subjectName = opts.subjectName;

  const submitted = await apiPost<{ taskId?: unknown } | null>(PORTRAIT_PATH, body, { silent: true });
  const taskId = typeof submitted?.taskId === 'string' ? submitted.taskId : String(submitted?.taskId ?? '');
  if (!taskId) throw new Error('上游未返回任务编号，请稍后重试');
  opts.onTaskId?.(taskId);

  let task: PortraitTask = { taskId, taskStatus: 'submitted' };
  const end = Date.now() + pollLimitMs;
  while (Date.now() < end) {
    await sleep(pollIntervalMs);
    try {
      const answer = await apiGet<PortraitTask | null>(`${PORTRAIT_PATH}/${encodeURIComponent(taskId)}`, {
        silent: true,
      });
      task = { ...(answer ?? { taskStatus: 'submitted' }), taskId };
    } catch (e) {
      // The generation is paid for: a lost poll is waited out, any other failure ends it.
      if (isTransient(e)) continue;
      throw e;
    }
    opts.onTick?.(task);
    if (task.taskStatus === 'succeed' || task.taskStatus === 'failed') break;
  }
  if (task.taskStatus === 'failed') {
    throw new Error(task.statusMsg || '上游判定生成失败（参考图可能不符合要求）');
  }
  const first = Array.isArray(task.imageUrls)
    ? task.imageUrls.find((u) => typeof u === 'string' && u)
    : undefined;
  if (!first) throw new Error('上游未返回图片地址，请稍后重试');
  return fetchGeneratedPicture(first);
}
