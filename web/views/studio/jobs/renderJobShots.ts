// The render-jobs page's shots: when a job's shots are read, which are ready, what an automatic
// download pass takes, the hand-offs to the editor, the archive states and the banner, and the
// focus the route asks for.
import { resolveMediaUrl } from '../../../api';
import type { RenderJob, RenderJobShot } from '@/api/studio';
import { archiveDownloadingText, type ShotArchiveItem } from '@/archive/renderQueue';
import { type EditHandoffClip, sortHandoffClips } from '@/stores/handoffs/editHandoff';
import { jobSourceOf } from '@/stores/handoffs/jobSource';
import { trimmedOf } from '@/domain/guards';
import { chapterOf, count } from './jobFields';
import {
  ARCHIVE_NOT_READY_TEXT,
  archiveTitle,
  AUTO_JOBS_PER_PASS,
  AUTO_MAX_AGE_MS,
  batchTitle,
  type ChapterGroup,
  hasUnsavedShots,
  IDLE_REFRESH_MS,
  isLiveJob,
  LIVE_REFRESH_MS,
  shotKey,
} from './renderJobsModel';

// ---- shots: details, downloads, hand-offs -----------------------------------------------------------

/** Whether a job's shots should be read (again): none cached, live, or the cache behind its counts. */
export function needsDetail(job: RenderJob, cached: readonly RenderJobShot[] | undefined): boolean {
  if (!cached) return true;
  if (isLiveJob(job)) return true;
  const n = (st: string) => cached.filter((s) => s.status === st).length;
  return (
    n('succeed') < count(job.succeed) ||
    n('failed') < count(job.failed) ||
    n('cancelled') < count(job.cancelled)
  );
}

export const shotUrl = (shot: RenderJobShot) => shot.downloadUrl || shot.videoUrl || '';
export const isReadyShot = (shot: RenderJobShot) => shot.status === 'succeed' && !!shotUrl(shot);

export function createdAtOf(job: RenderJob): number {
  return count(job.createdAt);
}

/** The jobs an automatic pass looks at: saved shots missing, not cancelled, not marked, young enough. */
export function autoDownloadJobs(
  jobs: readonly RenderJob[],
  opts: { now: number; archivedCount: (jobId: string) => number; nothingLeft: ReadonlySet<string> },
): RenderJob[] {
  return jobs
    .filter(
      (j) =>
        hasUnsavedShots(j, opts.archivedCount) &&
        j.status !== 'cancelled' &&
        !opts.nothingLeft.has(j.jobId) &&
        opts.now - createdAtOf(j) < AUTO_MAX_AGE_MS,
    )
    .slice(0, AUTO_JOBS_PER_PASS);
}

export function archiveItemOf(job: RenderJob, shot: RenderJobShot): ShotArchiveItem {
  return {
    key: shotKey(job.jobId, shot.index),
    title: archiveTitle(job),
    episodeNo: chapterOf(job.chapterNo) || 1,
    shotNo: shot.index + 1,
    url: resolveMediaUrl(shotUrl(shot)),
  };
}

/** The finished shots of a job with a URL that are not saved yet. */
export function unsavedItems(
  job: RenderJob,
  shots: readonly RenderJobShot[],
  isSaved: (key: string) => boolean,
): ShotArchiveItem[] {
  return shots
    .filter((s) => isReadyShot(s) && !isSaved(shotKey(job.jobId, s.index)))
    .map((s) => archiveItemOf(job, s));
}

export function handoffClipOf(job: RenderJob, shot: RenderJobShot): EditHandoffClip {
  const clip: EditHandoffClip = {
    taskId: shotKey(job.jobId, shot.index),
    title: `${batchTitle(job)} · 镜头${shot.index + 1}`,
    videoUrl: resolveMediaUrl(shotUrl(shot)),
    seconds: count(shot.seconds) || count(shot.duration) || 0,
    shotIndex: shot.index + 1,
  };
  if (job.bookTitle !== undefined) clip.bookTitle = job.bookTitle;
  const no = chapterOf(job.chapterNo);
  if (no > 0) clip.chapterNo = no;
  const chapterTitle = trimmedOf(job.chapterTitle);
  if (chapterTitle) clip.chapterTitle = chapterTitle;
  return clip;
}

/** A group's shots, one per index (the newest job's), by index. */
export function groupShots(
  group: ChapterGroup,
  shotsOf: (jobId: string) => readonly RenderJobShot[] | undefined,
): { job: RenderJob; shot: RenderJobShot }[] {
  const byIndex = new Map<number, { job: RenderJob; shot: RenderJobShot }>();
  for (const job of group.jobs)
    for (const shot of shotsOf(job.jobId) ?? [])
      if (!byIndex.has(shot.index)) byIndex.set(shot.index, { job, shot });
  return [...byIndex.values()].sort((a, b) => a.shot.index - b.shot.index);
}

export interface SelectedClip {
  clip: EditHandoffClip;
  batch: string;
  createdAt: number;
}

/** The clips in editor order, with the label: the first clip's batch, "等 N 批" for several. */
export function selectionHandoff(selected: readonly SelectedClip[]): {
  clips: EditHandoffClip[];
  label: string;
} {
  const order = new Map(selected.map((s) => [s.clip.taskId, s.createdAt]));
  const clips = sortHandoffClips(
    selected.map((s) => s.clip),
    (id) => order.get(id) ?? 0,
  );
  const batchOf = new Map(selected.map((s) => [s.clip.taskId, s.batch]));
  const batches = new Set(selected.map((s) => s.batch));
  const first = clips.length ? (batchOf.get(clips[0]!.taskId) ?? '') : '';
  return { clips, label: batches.size > 1 ? `${first} 等 ${batches.size} 批` : first };
}

export function durationText(totalSeconds: number): string {
  const s = Math.max(0, Math.round(totalSeconds));
  return s >= 60 ? `${Math.floor(s / 60)} 分 ${s % 60} 秒` : `${s} 秒`;
}

export function selectionBarText(selected: readonly SelectedClip[]): string {
  const total = selected.reduce((n, s) => n + count(s.clip.seconds), 0);
  return `已选 ${selected.length} 段 · 约 ${durationText(total)}`;
}

// ---- archive states and the banner --------------------------------------------------------------------

export interface ArchiveView {
  status: (key: string) => '' | 'done' | 'queued' | 'downloading' | 'failed';
  progress: (key: string) => number;
  note: (key: string) => string;
}

export function shotArchiveText(shot: RenderJobShot, key: string, a: ArchiveView): string {
  const st = a.status(key);
  if (st === 'done') return shot.status === 'succeed' ? '已下载到本机' : '本机已有上一版';
  if (st === 'downloading') return archiveDownloadingText(a.progress(key));
  if (st === 'queued') return '排队待存…';
  if (st === 'failed') return a.note(key) || '没存到本机';
  return isReadyShot(shot) ? '待下载' : '';
}

export interface QueueStatsView {
  pending: number;
  done: number;
  failed: number;
  activeLabel: string;
  activePct: number;
}

/** The download banner's parts; null when it says nothing. */
export function bannerOf(
  stats: QueueStatsView,
  archiveReady: boolean,
): { kind: 'active' | 'done' | 'notReady'; text: string; queued: string; failed: string } | null {
  if (stats.activeLabel || stats.pending > 0) {
    const active = stats.activeLabel
      ? `${stats.activeLabel} ${stats.activePct >= 0 ? `${stats.activePct}%` : '…'}`
      : '…';
    return {
      kind: 'active',
      text: `正在下载到本机 · ${active}`,
      queued: stats.pending > 0 ? `队列还有 ${stats.pending} 镜` : '',
      failed: stats.failed > 0 ? `失败 ${stats.failed}` : '',
    };
  }
  if (stats.done > 0)
    return { kind: 'done', text: `本次已下载 ${stats.done} 镜到本机`, queued: '', failed: '' };
  if (!archiveReady) return { kind: 'notReady', text: ARCHIVE_NOT_READY_TEXT, queued: '', failed: '' };
  return null;
}

/** The wait before the next refresh. */
export function refreshDelay(jobs: readonly RenderJob[]): number {
  return jobs.some(isLiveJob) ? LIVE_REFRESH_MS : IDLE_REFRESH_MS;
}

// ---- the focus of the route ----------------------------------------------------------------------------

export interface JobsFocus {
  book: string;
  chapter: number | null;
  job: string;
}

export function focusOf(query: Record<string, unknown>): JobsFocus {
  const one = (v: unknown) => trimmedOf(Array.isArray(v) ? v[0] : v);
  const ch = one(query.chapter);
  const n = /^\d+$/.test(ch) ? Number(ch) : 0;
  return { book: one(query.book), chapter: n > 0 ? n : null, job: one(query.job) };
}

/** The groups a focus keeps: those with a job of the book (and chapter, when given). */
export function focusGroups(groups: readonly ChapterGroup[], focus: JobsFocus): ChapterGroup[] {
  if (!focus.book) return [...groups];
  return groups.filter((g) =>
    g.jobs.some((j) => {
      const src = jobSourceOf(j);
      return src.bookId === focus.book && (focus.chapter === null || src.chapterNo === focus.chapter);
    }),
  );
}
