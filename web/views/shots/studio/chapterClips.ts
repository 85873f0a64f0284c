// A chapter's rendered clips as the episode sees them: read from the works list, the clip the
// episode takes for each shot and part, whether the chapter is ready, fetching the clips into the
// local media cache, and composing them into one episode in the archive folder. A clip is on this
// computer when it has a copy in the media cache or in the archive folder (where the render-jobs
// page and the shot studio save each finished shot): the bar and the rows agree on that.
import { ensureArchiveRoot, getArchiveConfig, isArchiveSupported } from '@/archive/archive';
import { shotFileLabel } from '@/archive/fileNames';
import {
  composeEpisodeCommand,
  onComposeProgress,
  type ComposeProgress,
  type ComposeRequest,
  type ComposeResult,
} from '@/desktop/commands';
import { DesktopOnlyError, isDesktop } from '@/desktop/desktopOnly';
import { resolveMark, type MarkPref } from '@/stores/markPref';
import {
  cachedMediaPath,
  cachedMediaSeconds,
  localMediaPath,
  pinMedia,
  unpinMedia,
} from '@/archive/mediaCache';
import { listStudioTasks, type StudioTask } from '@/api/studio';
import { archivedShotFile } from '@/archive/renderQueue';

export const CLIP_LIST_LIMIT = 1000;
export const PROGRESS_EVERY_MS = 200;

export type ClipState = 'done' | 'failed' | 'pending';

export interface ChapterClip {
  index: number;
  part: number;
  key: string;
  label: string;
  candidates: string[];
  from: 'queue' | 'studio';
  sourceId: string;
  seconds: number;
  state: ClipState;
  error?: string;
  localPath?: string;
  createdAt: number;
  /** The key the archive queue saves the clip under ("{job}:{shot index}"), for a render job's clip. */
  archiveKey?: string;
}

export interface ClipQuery {
  bookTitle: string;
  chapterNo: number;
}

const floorOr = (v: unknown, fallback: number) => {
  const n = Math.floor(Number(v));
  return Number.isFinite(n) ? n : fallback;
};

function timeOf(v: unknown): number {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  const t = Date.parse(String(v ?? ''));
  return Number.isFinite(t) ? t : 0;
}

export function clipOf(item: StudioTask, q: ClipQuery): ChapterClip | null {
  if (!item?.taskId) return null;
  const raw = floorOr(item.shotIndex, 0);
  const index = raw > 0 ? raw : 0;
  const p = floorOr(item.shotPart, 1);
  const part = p > 0 ? p : 1;
  let label = shotFileLabel({ shotNo: index, episodeNo: q.chapterNo, name: q.bookTitle });
  if (!index) label = label ? `${label} · 未编号` : '未编号';
  if (part > 1) label += `-${part}`;
  const candidates = [item.videoUrl, item.localVideoUrl, item.downloadUrl, item.localDownloadUrl].filter(
    (u): u is string => typeof u === 'string' && u !== '',
  );
  const clip: ChapterClip = {
    index,
    part,
    key: item.taskId,
    label,
    candidates,
    from: item.externalFrom === 'renderQueue' ? 'queue' : 'studio',
    sourceId: item.taskId,
    seconds: Number(item.seconds) || 0,
    state: item.taskStatus === 'succeed' ? 'done' : item.taskStatus === 'failed' ? 'failed' : 'pending',
    createdAt: timeOf(item.createdAt),
  };
  if (item.error) clip.error = item.error;
  if (clip.from === 'queue' && item.externalJobId && index > 0 && part === 1)
    clip.archiveKey = `${item.externalJobId}:${index - 1}`;
  return clip;
}

/** Numbered clips by shot, unnumbered last; then by part, then by creation time. */
export function orderClips(clips: readonly ChapterClip[]): ChapterClip[] {
  const rank = (c: ChapterClip) => (c.index > 0 ? c.index : Number.MAX_SAFE_INTEGER);
  return [...clips].sort((a, b) => rank(a) - rank(b) || a.part - b.part || a.createdAt - b.createdAt);
}

export async function listChapterClips(
  q: ClipQuery,
  list: typeof listStudioTasks = listStudioTasks,
): Promise<ChapterClip[]> {
  if (!q.bookTitle || !(q.chapterNo > 0)) return [];
  const { items } = await list({ bookTitle: q.bookTitle, chapterNo: q.chapterNo, limit: CLIP_LIST_LIMIT });
  return orderClips((items ?? []).map((i) => clipOf(i, q)).filter((c): c is ChapterClip => !!c));
}

/**
 * The clips the episode is made of: per shot number (within the board when it has shots) and per
 * part, the newest done clip; a failed or unfinished clip older than that one is superseded and
 * left out, a newer one stays (it still blocks). Clips without a shot number stay, so they block.
 */
export function episodeClips(clips: readonly ChapterClip[], planned = 0): ChapterClip[] {
  const board = Math.max(0, Math.floor(Number(planned) || 0));
  const newestDone = new Map<string, ChapterClip>();
  const slot = (c: ChapterClip) => `${c.index}:${c.part}`;
  for (const c of clips) {
    if (c.index <= 0 || c.state !== 'done') continue;
    const had = newestDone.get(slot(c));
    if (!had || c.createdAt > had.createdAt) newestDone.set(slot(c), c);
  }
  const out = clips.filter((c) => {
    if (c.index <= 0) return true;
    if (board > 0 && c.index > board) return false;
    const best = newestDone.get(slot(c));
    if (!best) return true;
    if (c.state === 'done') return c === best;
    return c.createdAt > best.createdAt;
  });
  return orderClips(out);
}

// ---- readiness ----------------------------------------------------------------------------------

export type ComposeGate = 'pending' | 'blocked' | 'done';

export interface ClipReadiness {
  planned: number;
  shotsDone: number;
  segments: number;
  cached: number;
  failed: number;
  unordered: number;
  gate: ComposeGate;
  ready: boolean;
  hint: string;
}

export const NO_CLIPS_HINT = '本章还没有出片 —— 先逐镜或整批生成';

/** Readiness of the clips the episode takes (see `episodeClips`). */
export function clipReadiness(all: readonly ChapterClip[], plannedIn: number): ClipReadiness {
  const planned = Math.max(0, Math.floor(Number(plannedIn) || 0));
  const clips = episodeClips(all, planned);
  const done = clips.filter((c) => c.state === 'done');
  const shotsDone = new Set(done.filter((c) => c.index > 0).map((c) => c.index)).size;
  const r: ClipReadiness = {
    planned,
    shotsDone,
    segments: done.length,
    cached: done.filter((c) => !!c.localPath).length,
    failed: clips.filter((c) => c.state === 'failed').length,
    unordered: clips.filter((c) => c.index <= 0).length,
    gate: 'pending',
    ready: false,
    hint: '',
  };
  if (!done.length && !r.failed) return { ...r, hint: NO_CLIPS_HINT };
  if (r.unordered)
    return {
      ...r,
      gate: 'blocked',
      hint: `有 ${r.unordered} 条没有镜序（老作品），要先补上编号才能按次序合成`,
    };
  if (r.failed)
    return { ...r, gate: 'blocked', hint: `有 ${r.failed} 条出片失败 —— 先把这些镜头单独重新生成，再合成` };
  if (planned > 0 && shotsDone < planned)
    return {
      ...r,
      hint: `还差 ${planned - shotsDone} 镜没出片（已出 ${shotsDone}/${planned}），等上游出完再合成`,
    };
  if (r.cached < r.segments)
    return { ...r, hint: `还有 ${r.segments - r.cached} 条没缓存到本机 —— 先「下载到本机」再合成` };
  return {
    ...r,
    gate: 'done',
    ready: true,
    hint: `全部 ${r.segments} 条已在本机（${shotsDone} 镜），可以合成`,
  };
}

export class ComposeNotReadyError extends Error {
  readonly missing: ChapterClip[];
  constructor(message: string, missing: ChapterClip[]) {
    super(message);
    this.name = 'ComposeNotReadyError';
    this.missing = missing;
  }
}

export function isComposeNotReady(e: unknown): e is ComposeNotReadyError {
  return !!e && typeof e === 'object' && (e as { name?: unknown }).name === 'ComposeNotReadyError';
}

export function assertComposeReady(clips: readonly ChapterClip[]): void {
  if (!clips.length) throw new ComposeNotReadyError('本章还没有素材，先出片', []);
  const pending = clips.filter((c) => c.state === 'pending');
  if (pending.length)
    throw new ComposeNotReadyError(`还有 ${pending.length} 条没出片，等上游出完再合成`, pending);
  const failed = clips.filter((c) => c.state === 'failed');
  if (failed.length)
    throw new ComposeNotReadyError(
      `有 ${failed.length} 条出片失败 —— 先把这些镜头单独重新生成再合成`,
      failed,
    );
  const unordered = clips.filter((c) => c.index <= 0);
  if (unordered.length)
    throw new ComposeNotReadyError(
      `有 ${unordered.length} 条没有镜序（老作品），补上编号才能按次序合成`,
      unordered,
    );
  const uncached = clips.filter((c) => !c.localPath);
  if (uncached.length)
    throw new ComposeNotReadyError(
      `还有 ${uncached.length} 条没缓存到本机 —— 先「下载到本机」再合成`,
      uncached,
    );
}

// ---- the local copies ------------------------------------------------------------------------------

export interface CacheDeps {
  isDesktop(): boolean;
  cachedPath(key: string): Promise<string | null>;
  /** The clip's copy saved in the archive folder, while it is there. */
  archivedPath(key: string): Promise<string | null>;
  fetchPath(
    key: string,
    candidates: readonly string[],
    onProgress: (loaded: number, total: number | null) => void,
  ): Promise<string | null>;
  pin(keys: readonly string[]): string[];
  unpin(keys: readonly string[]): void;
  now(): number;
}

export const realCacheDeps: CacheDeps = {
  isDesktop,
  cachedPath: cachedMediaPath,
  archivedPath: archivedShotFile,
  fetchPath: (key, candidates, onProgress) => localMediaPath(key, candidates, { onProgress }),
  pin: pinMedia,
  unpin: unpinMedia,
  now: () => Date.now(),
};

/** The path of the clip's copy on this computer: the media cache's, else the archive folder's. */
async function localCopyOf(
  c: ChapterClip,
  deps: Pick<CacheDeps, 'cachedPath' | 'archivedPath'>,
): Promise<string | null> {
  const quietly = async (read: () => Promise<string | null>) => {
    try {
      return await read();
    } catch {
      return null;
    }
  };
  return (
    (await quietly(() => deps.cachedPath(c.key))) ??
    (c.archiveKey ? await quietly(() => deps.archivedPath(c.archiveKey!)) : null)
  );
}

/** The clips with the path of their copy on this computer (no download); none outside the desktop. */
export async function attachLocalPaths(
  clips: readonly ChapterClip[],
  deps: Pick<CacheDeps, 'isDesktop' | 'cachedPath' | 'archivedPath'> = realCacheDeps,
): Promise<ChapterClip[]> {
  if (!deps.isDesktop()) return clips.map(({ localPath: _drop, ...c }) => c);
  return Promise.all(
    clips.map(async (c) => {
      const localPath = await localCopyOf(c, deps);
      const { localPath: _old, ...rest } = c;
      return localPath ? { ...rest, localPath } : rest;
    }),
  );
}

export interface DownloadProgress {
  done: number;
  total: number;
  skipped: number;
  ok: number;
  failed: number;
  current: ChapterClip | null;
  media: { loaded: number; total: number | null } | null;
}

export interface DownloadSummary {
  ok: number;
  skipped: number;
  failed: ChapterClip[];
  unsupported: boolean;
  targets: number;
}

export async function downloadClipsToLocal(
  clips: ChapterClip[],
  options: { onProgress?: (p: DownloadProgress) => void } = {},
  deps: CacheDeps = realCacheDeps,
): Promise<DownloadSummary> {
  const targets = clips.filter((c) => c.state === 'done' && c.candidates.length > 0);
  const out: DownloadSummary = { ok: 0, skipped: 0, failed: [], unsupported: false, targets: targets.length };
  if (!deps.isDesktop()) return { ...out, unsupported: true };
  const pinned = deps.pin(targets.map((c) => c.key));
  let last = -Infinity;
  const report = (current: ChapterClip | null, media: DownloadProgress['media'], always: boolean) => {
    if (!options.onProgress) return;
    const now = deps.now();
    if (!always && now - last < PROGRESS_EVERY_MS) return;
    last = now;
    options.onProgress({
      done: out.ok + out.skipped + out.failed.length,
      total: targets.length,
      skipped: out.skipped,
      ok: out.ok,
      failed: out.failed.length,
      current,
      media,
    });
  };
  try {
    for (const clip of targets) {
      report(clip, null, true);
      const have = await localCopyOf(clip, deps);
      if (have) {
        clip.localPath = have;
        out.skipped++;
      } else {
        let path: string | null = null;
        try {
          path = await deps.fetchPath(clip.key, clip.candidates, (loaded, total) =>
            report(clip, { loaded, total }, false),
          );
        } catch {
          path = null;
        }
        if (path) {
          clip.localPath = path;
          out.ok++;
        } else out.failed.push(clip);
      }
      report(clip, null, true);
    }
    report(null, null, true);
  } finally {
    deps.unpin(pinned);
  }
  return out;
}

export function downloadSummaryText(r: DownloadSummary): string {
  if (r.unsupported) return '网页端没有本机磁盘，请用桌面客户端下载后再合成';
  if (r.failed.length)
    return `完成 ${r.ok + r.skipped}/${r.targets} 条，${r.failed.length} 条失败（可再点一次重试）`;
  return `已全部取到本机：${r.skipped} 条原本就有，本次下载 ${r.ok} 条`;
}

// ---- composing -------------------------------------------------------------------------------------

export const NO_OUTPUT_DIR_TEXT = '没有可用的归档目录，无法输出成片';

export interface ComposeDeps {
  archiveSupported(): boolean;
  savedRoot(): string | null;
  ensureRoot(): Promise<string | null>;
  pin(keys: readonly string[]): string[];
  unpin(keys: readonly string[]): void;
  follow(handler: (p: ComposeProgress) => void): Promise<() => void>;
  compose(req: ComposeRequest): Promise<ComposeResult>;
  /** The length of a cached clip read from its file; 0 when unknown. */
  lengthOf(path: string): Promise<number>;
}

export const realComposeDeps: ComposeDeps = {
  archiveSupported: isArchiveSupported,
  savedRoot: () => getArchiveConfig().root,
  ensureRoot: async () => (await ensureArchiveRoot()).root,
  pin: pinMedia,
  unpin: unpinMedia,
  follow: onComposeProgress,
  compose: composeEpisodeCommand,
  lengthOf: cachedMediaSeconds,
};

export function composeRequestOf(
  clips: readonly ChapterClip[],
  input: { workTitle: string; episodeNo?: number; outDir: string; mark: MarkPref },
): ComposeRequest {
  const ep = Math.floor(Number(input.episodeNo ?? 1));
  return {
    workTitle: input.workTitle,
    episodeNo: Number.isFinite(ep) && ep >= 1 ? ep : 1,
    outDir: input.outDir,
    shots: orderClips(clips).map((c) => ({
      index: c.index,
      video: c.localPath ?? '',
      keepNativeAudio: true,
      duration: c.seconds || 0,
      cardTitle: c.label,
      cardSub: '',
      cardDesc: '',
      dialogue: '',
    })),
    bgm: null,
    aiMark: { mode: input.mark.mode, text: input.mark.text },
  };
}

export async function composeChapterEpisode(
  input: {
    workTitle: string;
    episodeNo?: number;
    assets: ChapterClip[];
    markGlobal: unknown;
    markLocal?: unknown;
    onProgress?: (p: ComposeProgress) => void;
  },
  deps: ComposeDeps = realComposeDeps,
): Promise<ComposeResult> {
  if (!deps.archiveSupported()) throw new DesktopOnlyError('render');
  assertComposeReady(input.assets);
  const clips: ChapterClip[] = [];
  // A clip whose record carries no seconds plays its own length (composition would otherwise
  // raise the missing length to its half-second floor).
  for (const c of orderClips(input.assets)) {
    const seconds =
      c.seconds > 0 || !c.localPath ? c.seconds : await deps.lengthOf(c.localPath).catch(() => 0);
    clips.push(seconds === c.seconds ? c : { ...c, seconds });
  }
  let outDir = deps.savedRoot();
  if (!outDir) outDir = await deps.ensureRoot().catch(() => null);
  if (!outDir) throw new Error(NO_OUTPUT_DIR_TEXT);
  const pinned = deps.pin(clips.map((c) => c.key));
  let stop: (() => void) | null = null;
  try {
    if (input.onProgress) stop = await deps.follow(input.onProgress);
    const req = composeRequestOf(clips, {
      workTitle: input.workTitle,
      episodeNo: input.episodeNo,
      outDir,
      mark: resolveMark(input.markGlobal, input.markLocal),
    });
    return await deps.compose(req);
  } finally {
    try {
      stop?.();
    } catch {
      // Already stopped.
    }
    deps.unpin(pinned);
  }
}

// ---- the bar's texts ---------------------------------------------------------------------------------

export function countText(r: ClipReadiness): string {
  if (!r.segments && !r.failed) return '尚未出片';
  return `${r.shotsDone}/${r.planned || r.shotsDone} 镜 · ${r.segments} 段`;
}

export function downloadProgressText(p: DownloadProgress): string {
  return `正在取片到本机… ${p.done}/${p.total}${p.current ? `（${p.current.label}）` : ''}`;
}

export function downloadPercent(p: DownloadProgress): number {
  return p.total ? Math.round((p.done / p.total) * 100) : 0;
}

export function composePercent(p: ComposeProgress): number {
  const n = Math.round(Number(p?.percent) || 0);
  return Math.min(100, Math.max(0, n));
}

export function composeDoneToast(r: ComposeResult): {
  type: 'warning' | 'success';
  text: string;
  duration: number;
} {
  const text =
    `成片已生成：${r.segments} 段 · ${(Number(r.durationSec) || 0).toFixed(1)} 秒` +
    (r.note ? `。${r.note}` : '');
  return { type: r.placeholder > 0 ? 'warning' : 'success', text, duration: 8000 };
}

export function outputFileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? path;
}

export const COMPOSE_FAILED_TEXT = '合成没成功：';
