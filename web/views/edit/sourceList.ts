// The editor's source list and what it takes in: the studio's finished videos and the render jobs'
// shots as sources, merged and sorted; the names one shot goes by; the hand-off of another page
// built into a timeline; and the texts of adding sources.
import { editLength, type Edl } from '../../domain/edl';
import { appendSource, edlFromSource, type EditSource, type PathResolver } from '../../domain/edlOps';
import type { RenderJob, StudioTask } from '@/api/studio';
import type { EditHandoff, EditHandoffClip } from '@/stores/handoffs/editHandoff';
import { trimmedOf } from '@/domain/guards';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';
import { projectNameOf } from './projectFile';
import { timeText } from './timelineView';

// ---- sources -----------------------------------------------------------------------------------

/** One entry of the page's source list. */
export interface EditPageSource extends EditSource {
  kind: 'video';
  status: string;
  title: string;
  downloadUrl?: string | null;
  bookTitle?: string;
  chapterNo?: number;
  chapterTitle?: string;
  shotIndex?: number;
  shotPart?: number;
  externalFrom?: string;
  /** The render job a shot of one came from. */
  externalJobId?: string;
  ratio?: string;
  modelLabel?: string;
  credits?: number;
  createdAt: number;
  updatedAt?: number;
}

const positive = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

function timeOf(v: unknown): number {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v) {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}

/** The studio's finished videos with an address, as sources. */
export function studioSources(items: readonly StudioTask[]): EditPageSource[] {
  const out: EditPageSource[] = [];
  for (const t of items ?? []) {
    if (t.kind !== 'video' || t.taskStatus !== 'succeed') continue;
    if (!trimmedOf(t.localVideoUrl) && !trimmedOf(t.videoUrl)) continue;
    out.push({
      kind: 'video',
      taskId: t.taskId,
      status: 'succeed',
      title: trimmedOf(t.title) || trimmedOf(t.prompt) || t.taskId,
      seconds: positive(t.seconds) || positive(t.duration),
      localVideoUrl: trimmedOf(t.localVideoUrl) || undefined,
      videoUrl: trimmedOf(t.videoUrl) || undefined,
      downloadUrl: trimmedOf(t.downloadUrl) || undefined,
      shots: Array.isArray(t.shots) ? (t.shots as { duration?: unknown }[]) : undefined,
      bookTitle: trimmedOf(t.bookTitle) || undefined,
      chapterNo: positive(t.chapterNo) || undefined,
      chapterTitle: trimmedOf(t.chapterTitle) || undefined,
      shotIndex: positive(t.shotIndex) || undefined,
      shotPart: positive(t.shotPart) || undefined,
      externalFrom: trimmedOf(t.externalFrom) || undefined,
      externalJobId: trimmedOf(t.externalJobId) || undefined,
      ratio: trimmedOf(t.ratio) || trimmedOf(t.aspectRatio) || undefined,
      modelLabel: trimmedOf(t.modelLabel) || undefined,
      credits: positive(t.credits) || undefined,
      createdAt: timeOf(t.createdAt),
    });
  }
  return out;
}

/** The succeeded shots of a finished render job with an address, as sources "rj-{job}-{i}". */
export function jobSources(job: RenderJob, resolve: (p: string) => string): EditPageSource[] {
  const out: EditPageSource[] = [];
  for (const s of job.shots ?? []) {
    if (s.status !== 'succeed') continue;
    const video = trimmedOf(s.videoUrl);
    const download = trimmedOf(s.downloadUrl);
    if (!video && !download) continue;
    const done = timeOf(s.doneAt) || timeOf(job.finishedAt);
    out.push({
      kind: 'video',
      taskId: `rj-${job.jobId}-${s.index}`,
      status: 'succeed',
      title: `${trimmedOf(job.title) || '队列作业'} · 镜头${s.index + 1}`,
      bookTitle: trimmedOf(job.bookTitle) || undefined,
      chapterNo: positive(job.chapterNo) || undefined,
      chapterTitle: trimmedOf(job.chapterTitle) || undefined,
      shotIndex: s.index + 1,
      shotPart: 1,
      externalFrom: 'renderQueue',
      externalJobId: job.jobId,
      videoUrl: resolve(video || download) || undefined,
      downloadUrl: resolve(download || video) || undefined,
      seconds: positive(s.seconds) || positive(s.duration),
      credits: positive(s.chargedCredits) || undefined,
      createdAt: done,
      updatedAt: done,
    });
  }
  return out;
}

/** By shot number then creation time when every source has one, else newest first. */
export function sortSources(list: readonly EditPageSource[]): EditPageSource[] {
  const all = list.length > 0 && list.every((s) => positive(s.shotIndex) > 0);
  return [...list].sort((a, b) =>
    all ? a.shotIndex! - b.shotIndex! || a.createdAt - b.createdAt : b.createdAt - a.createdAt,
  );
}

/** The key two copies of one shot share; null for a source without a shot number. */
export function mergeKey(s: EditPageSource): string | null {
  if (!(positive(s.shotIndex) > 0)) return null;
  const chapter =
    positive(s.chapterNo) > 0 ? `c${s.chapterNo}` : `t${s.bookTitle ?? ''}#${s.chapterTitle ?? ''}`;
  return `${chapter}|${s.shotIndex}|${positive(s.shotPart) || 1}`;
}

export function sourceScore(s: EditPageSource): number {
  return (
    (trimmedOf(s.localVideoUrl) ? 4 : 0) + (trimmedOf(s.ratio) ? 2 : 0) + (trimmedOf(s.modelLabel) ? 1 : 0)
  );
}

/** Copies of one shot kept once, at the first one's place; the higher score wins and the winner's
 *  missing details come from the other. */
export function mergeSources(list: readonly EditPageSource[]): EditPageSource[] {
  const out: EditPageSource[] = [];
  const at = new Map<string, number>();
  for (const s of list) {
    const key = mergeKey(s);
    const i = key === null ? undefined : at.get(key);
    if (key === null || i === undefined) {
      if (key !== null) at.set(key, out.length);
      out.push(s);
      continue;
    }
    const old = out[i]!;
    const [win, lose] = sourceScore(s) > sourceScore(old) ? [s, old] : [old, s];
    out[i] = {
      ...win,
      seconds: positive(win.seconds) || positive(lose.seconds),
      ratio: trimmedOf(win.ratio) || trimmedOf(lose.ratio) || undefined,
      modelLabel: trimmedOf(win.modelLabel) || trimmedOf(lose.modelLabel) || undefined,
      localVideoUrl: trimmedOf(win.localVideoUrl) || trimmedOf(lose.localVideoUrl) || undefined,
      bookTitle: trimmedOf(win.bookTitle) || trimmedOf(lose.bookTitle) || undefined,
      chapterTitle: trimmedOf(win.chapterTitle) || trimmedOf(lose.chapterTitle) || undefined,
    };
  }
  return out;
}

/** The list the page shows: studio videos, then the jobs' shots; sorted unless the jobs failed. */
export function buildSourceList(
  studio: readonly EditPageSource[],
  jobs: readonly EditPageSource[] | null,
): EditPageSource[] {
  const all = [...studio, ...(jobs ?? [])];
  return mergeSources(jobs === null ? all : sortSources(all));
}

// ---- the identity of a shot --------------------------------------------------------------------

/**
 * The names one render-job shot goes by: "{job}:{i}" when the render-jobs page hands it over,
 * "rj-{job}-{i}" in the source list and "{job}-{i}" as the service's own work item. An id's forms
 * are the id itself and the "{job}:{i}" readings of a "…-{i}" id.
 */
export function idForms(id: string): string[] {
  const out = [id];
  if (/^.+:\d+$/.test(id)) return out;
  const dash = /^(.+)-(\d+)$/.exec(id);
  if (dash) {
    out.push(`${dash[1]}:${dash[2]}`);
    const listed = /^rj-(.+)$/.exec(dash[1]!);
    if (listed) out.push(`${listed[1]}:${dash[2]}`);
  }
  return out;
}

/** "{job}:{i}" of a source that names its render job and shot; null otherwise. */
export function sourceShotKey(s: Pick<EditPageSource, 'externalJobId' | 'shotIndex'>): string | null {
  const job = trimmedOf(s.externalJobId);
  const n = positive(s.shotIndex);
  return job && Number.isInteger(n) && n >= 1 ? `${job}:${n - 1}` : null;
}

/** Whether a document's asset is the shot of a source: the same id, or the same job and shot. */
export function assetIsSource(assetId: string, s: EditPageSource): boolean {
  if (assetId === s.taskId) return true;
  const key = sourceShotKey(s);
  return key !== null && idForms(assetId).includes(key);
}

/** The sources under the ids of the document's assets they stand for, so that an address refresh
 *  finds a handed-over shot in the list. */
export function sourcesForAssets(edl: Edl, sources: readonly EditPageSource[]): EditPageSource[] {
  const out: EditPageSource[] = [...sources];
  for (const a of edl.assets) {
    if (sources.some((s) => s.taskId === a.id)) continue;
    const s = sources.find((x) => assetIsSource(a.id, x));
    if (s) out.push({ ...s, taskId: a.id });
  }
  return out;
}

/** The sources already on the timeline. */
export function sourcesOnTimeline(edl: Edl | null, sources: readonly EditPageSource[]): EditPageSource[] {
  if (!edl) return [];
  return sources.filter((s) => edl.assets.some((a) => assetIsSource(a.id, s)));
}

// ---- the hand-off -------------------------------------------------------------------------------

export interface HandoffTakeIn {
  edl: Edl | null;
  /** The ids of the hand-off clips used, in order. */
  used: string[];
  skipped: number;
  /** The message of the append that stopped the merging. */
  mergeError: string | null;
  label: { label: string; n: number };
  projectName: string;
  toast: string;
}

/**
 * Builds the timeline of a hand-off. `lengths` holds the found length of each clip (by index);
 * a clip without one is skipped and counted.
 */
export function takeInHandoff(
  handoff: EditHandoff,
  lengths: readonly number[],
  resolve: PathResolver,
): HandoffTakeIn {
  let edl: Edl | null = null;
  const used: string[] = [];
  let skipped = 0;
  let mergeError: string | null = null;
  handoff.clips.forEach((c: EditHandoffClip, i) => {
    if (mergeError !== null) return;
    const seconds = positive(lengths[i]);
    if (!(seconds > 0)) {
      skipped++;
      return;
    }
    const source: EditSource = { taskId: c.taskId, title: c.title, seconds, videoUrl: c.videoUrl };
    if (edl === null) {
      try {
        edl = edlFromSource(source, 'v1', resolve);
        used.push(c.taskId);
      } catch {
        skipped++;
      }
      return;
    }
    try {
      edl = appendSource(edl, 'v1', source, resolve, 'studio');
      used.push(c.taskId);
    } catch (e) {
      mergeError = errorTextOf(e, UNKNOWN_ERROR);
    }
  });
  const first = handoff.clips[0];
  const labelText = trimmedOf(handoff.label) || trimmedOf(first?.title) || '合并成片';
  const n = used.length;
  const toast =
    `已把 ${n} 段按镜序接上时间轴` + (skipped > 0 ? `（另有 ${skipped} 段取不到时长，没接进来）` : '');
  return {
    edl,
    used,
    skipped,
    mergeError,
    label: { label: labelText, n },
    projectName: projectNameOf(labelText),
    toast,
  };
}

// ---- adding sources -----------------------------------------------------------------------------

/** "（原 …）" beside the total when the timeline length differs from the source's. */
export function originalLengthNote(edl: Edl | null, sourceSeconds: number): string {
  if (!edl || !(sourceSeconds > 0)) return '';
  const len = editLength(edl);
  return Math.abs(len - sourceSeconds) > 0.001 ? `（原 ${timeText(sourceSeconds)}）` : '';
}

/** The message of the duplicate question; null when none of the chosen is on the timeline. */
export function duplicateQuestion(dups: readonly EditPageSource[]): string | null {
  if (!dups.length) return null;
  const names = dups
    .slice(0, 3)
    .map((s) => s.title)
    .join('、');
  return `其中 ${dups.length} 条已经在时间轴上了：${names}${dups.length > 3 ? ' 等' : ''}。再加一遍会在末尾重复出现（同一镜放两次），确定要继续吗？`;
}

export const addedToast = (n: number, total: number) =>
  `已把 ${n} 条视频接到时间轴末尾（合计 ${timeText(total)}）`;
