// The render-jobs page's logic: the batches the service renders for the shot studio, grouped by
// chapter and polled; failed shots explained and retried (with a corrected length where the
// engine cannot render the asked one); cancelling and deleting; finished shots saved into the
// archive folder automatically and on request; hand-offs to the editor and back to the shot studio.
import { reactive, toRaw } from 'vue';
import { chapterClipsTitle } from '@/archive/fileNames';
import { ApiError, errorTextOf, resolveMediaUrl, showApiError } from '../../api';
import {
  cancelRenderJob,
  deleteRenderJob,
  getRenderJob,
  listRenderJobs,
  retryRenderJob,
  retryRenderJobShot,
  type RenderJob,
  type RenderJobShot,
} from '@/api/studio';
import { notifyJobsChanged } from '@/stores/handoffs/renderSync';
import {
  sortHandoffClips,
  writeEditHandoff,
  type EditHandoff,
  type EditHandoffClip,
} from '@/stores/handoffs/editHandoff';
import {
  jobSourceOf,
  shotStudioQuery,
  type RenderJobsQuery,
  type ShotStudioQuery,
} from '@/stores/handoffs/jobSource';
import {
  archiveDownloadingText,
  archiveNote,
  archiveProgress,
  archiveQueueStats,
  archiveStatus,
  archivedCountForJob,
  archivedDir,
  archivedShots,
  enqueueArchive,
  enqueueArchiveMany,
  forgetArchived,
  onArchiveDone,
  prepareArchive,
  revealDir,
  verifyArchivedShots,
  type ArchiveDoneEvent,
  type ShotArchiveItem,
} from '@/archive/renderQueue';

export const JOB_LIST_LIMIT = 200;
export const DETAIL_BATCH = 4;
export const LIVE_REFRESH_MS = 5_000;
export const IDLE_REFRESH_MS = 30_000;
export const AUTO_JOBS_PER_PASS = 3;
export const AUTO_MAX_AGE_MS = 36 * 3_600_000;

export const LOADING_TEXT = '正在读取任务…';
export const LOAD_HINT = ' —— 请确认网关已启动（「系统设置」里可核对地址）。';
export const EMPTY_TEXT = '这里还没有任务。';
export const EMPTY_HINT =
  ' 到「故事创作」选一章 → 点那一行的「做成视频」→ 拆好分镜后按「生成」，交出去的批次就会出现在这里。 ';
export const FOCUS_EMPTY_TEXT = ' 这一章还没有出片任务 —— 回到分镜页按「生成」，交出去的批次就会出现在这里。';
export const FOCUS_GONE_TEXT = '（那一批已经不在了，可能被删掉了）';
export const ARCHIVE_NOT_READY_TEXT =
  ' 本机归档目录还没就绪 —— 到「系统设置」里设置后，出好的片会自动下载过去（网页版没有本机磁盘，请用逐镜「下载」）。 ';
export const HANDOFF_REFUSED_TEXT = '交接数据没能暂存（浏览器可能禁用了会话存储），这次没法带过去';
export const CANCEL_TEXT =
  '取消 = 不再提交新的镜头；已经交给上游的那一镜不中断（它的积分已经扣了，掐掉等于钱白花）。';
export const DELETE_LIVE_TEXT =
  '这批判还在队列里。删除会先把它停掉（不再提交新镜头；已经交给上游的那一镜积分已扣、会跑完），再把服务端为它存的成片文件一起删掉。本机已下载的副本不受影响。';
export const DELETE_DONE_TEXT =
  '删除会连同服务端为这个作业存的成片文件一起删掉（本机已下载的副本不受影响）。';

// ---- jobs, titles and groups ------------------------------------------------------------------

export type JobFilter = 'all' | 'live' | 'done' | 'bad';

export const FILTERS: ReadonlyArray<{ key: JobFilter; label: string }> = [
  { key: 'all', label: '全部' },
  { key: 'live', label: '进行中' },
  { key: 'done', label: '已完成' },
  { key: 'bad', label: '有失败' },
];

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const chapterOf = (v: unknown) => {
  const n = count(v);
  return n > 0 ? Math.floor(n) : 0;
};

export function isLiveJob(job: Pick<RenderJob, 'status'>): boolean {
  return job.status === 'queued' || job.status === 'running';
}

export function shotKey(jobId: string, index: number): string {
  return `${jobId}:${index}`;
}

function chapterLine(bookTitle: string, chapterNo: number, chapterTitle: string): string {
  return [bookTitle, chapterNo > 1 ? `第${chapterNo}章` : '', chapterTitle].filter(Boolean).join(' · ');
}

export function batchTitle(job: RenderJob): string {
  const book = text(job.bookTitle);
  const chapter = text(job.chapterTitle);
  if (book || chapter) return chapterLine(book, chapterOf(job.chapterNo), chapter);
  return text(job.title) || text(job.projectId) || job.jobId;
}

export function archiveTitle(job: RenderJob): string {
  return (
    chapterClipsTitle(job.bookTitle, chapterOf(job.chapterNo), job.chapterTitle) ||
    text(job.title) ||
    'AI短剧'
  );
}

export interface ChapterGroup {
  key: string;
  bookTitle: string;
  chapterNo: number;
  chapterTitle: string;
  /** Newest first. */
  jobs: RenderJob[];
  newestAt: number;
  total: number;
  succeed: number;
  failed: number;
  pending: number;
  netCredits: number;
}

export function groupKeyOf(job: RenderJob): string {
  const book = text(job.bookTitle);
  const no = chapterOf(job.chapterNo);
  return book || no ? `${book}#${no}` : `job:${job.jobId}`;
}

// The last groups made for each newest job (one for each filter of the page at most): a group
// whose jobs are the very same records as before is handed out again, so its rows are not drawn
// again on a refresh that left it alone.
const groupsByNewest = new WeakMap<RenderJob, ChapterGroup[]>();
const GROUPS_KEPT = 4;

const sameRecords = (a: readonly RenderJob[], b: readonly RenderJob[]) =>
  a.length === b.length && a.every((j, i) => j === b[i]);

/** The jobs by chapter, the groups newest first and each group's jobs newest first. */
export function groupJobs(jobs: readonly RenderJob[]): ChapterGroup[] {
  const byKey = new Map<string, RenderJob[]>();
  for (const j of jobs) {
    const k = groupKeyOf(j);
    const list = byKey.get(k);
    if (list) list.push(j);
    else byKey.set(k, [j]);
  }
  const groups: ChapterGroup[] = [];
  for (const [key, list] of byKey) {
    const sorted = [...list].sort((a, b) => count(b.createdAt) - count(a.createdAt));
    const first = sorted[0]!;
    const kept = groupsByNewest.get(first) ?? [];
    const same = kept.find((g) => g.key === key && sameRecords(g.jobs, sorted));
    if (same) {
      groups.push(same);
      continue;
    }
    const sum = (f: (j: RenderJob) => unknown) => sorted.reduce((n, j) => n + count(f(j)), 0);
    const group: ChapterGroup = {
      key,
      bookTitle: text(first.bookTitle),
      chapterNo: chapterOf(first.chapterNo),
      chapterTitle: sorted.map((j) => text(j.chapterTitle)).find(Boolean) || text(first.title),
      jobs: sorted,
      newestAt: count(first.createdAt),
      total: sum((j) => j.total),
      succeed: sum((j) => j.succeed),
      failed: sum((j) => j.failed),
      pending: sum((j) => j.pending),
      netCredits: sum((j) => j.netCredits),
    };
    groupsByNewest.set(first, [group, ...kept.slice(0, GROUPS_KEPT - 1)]);
    groups.push(group);
  }
  return groups.sort((a, b) => b.newestAt - a.newestAt);
}

// Equal as data read from the service (JSON: plain objects, arrays and scalars).
function sameData(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  const ra = a as Record<string, unknown>;
  const rb = b as Record<string, unknown>;
  return ka.every((k) => Object.hasOwn(rb, k) && sameData(ra[k], rb[k]));
}

/** The new list with each job that equals the earlier job of its id replaced by that earlier
 *  record: a refresh that moved four jobs on leaves the other jobs' rows (and groups) alone. */
export function keepUnchangedJobs(earlier: readonly RenderJob[], next: readonly RenderJob[]): RenderJob[] {
  const byId = new Map<string, RenderJob>();
  for (const j of earlier) byId.set(j.jobId, toRaw(j));
  return next.map((j) => {
    const old = byId.get(j.jobId);
    return old && sameData(old, j) ? old : j;
  });
}

export function groupTitle(group: ChapterGroup): string {
  if (group.bookTitle || group.chapterNo) {
    const line = chapterLine(group.bookTitle, group.chapterNo, group.chapterTitle);
    if (line) return line;
  }
  const first = group.jobs[0];
  return text(first?.title) || first?.jobId || '未命名';
}

export function matchesFilter(job: RenderJob, filter: JobFilter): boolean {
  switch (filter) {
    case 'live':
      return isLiveJob(job);
    case 'done':
      return !isLiveJob(job) && count(job.succeed) > 0;
    case 'bad':
      return count(job.failed) > 0;
    default:
      return true;
  }
}

/** Whether a job's shots are still to be saved on this computer (only asked with an archive folder). */
export function hasUnsavedShots(job: RenderJob, archivedCount: (jobId: string) => number): boolean {
  return count(job.succeed) > 0 && archivedCount(job.jobId) < count(job.succeed);
}

export function jobStatusWord(job: RenderJob, unsaved = false): string {
  if (job.status === 'cancelled') return '已取消';
  if (job.status === 'running') return '生成中';
  if (job.status === 'queued') return '排队中';
  if (count(job.succeed) === 0) return '全部失败';
  if (unsaved) return '下载中';
  return '已完成';
}

export function groupStatusWord(
  group: ChapterGroup,
  unsaved: (job: RenderJob) => boolean = () => false,
): string {
  const jobs = group.jobs;
  if (jobs.length && jobs.every((j) => j.status === 'cancelled')) return '已取消';
  if (jobs.some((j) => j.status === 'running')) return '生成中';
  if (jobs.some((j) => j.status === 'queued')) return '排队中';
  if (jobs.every((j) => count(j.succeed) === 0)) return '全部失败';
  if (jobs.some(unsaved)) return '下载中';
  return '已完成';
}

const SHOT_WORDS: Record<string, string> = {
  pending: '等待中',
  submitted: '生成中',
  succeed: '已完成',
  failed: '失败',
  cancelled: '已取消',
};

export function shotStatusWord(status: string): string {
  return SHOT_WORDS[status] ?? status;
}

export function progressPercent(job: RenderJob): number {
  const total = count(job.total);
  if (total <= 0) return 0;
  return Math.round(((count(job.succeed) + count(job.failed) + count(job.cancelled)) / total) * 100);
}

const two = (n: number) => String(n).padStart(2, '0');

/** "M-DD HH:MM" in local time; the empty text without a time. */
export function formatJobTime(ms: unknown): string {
  const t = count(ms);
  if (t <= 0) return '';
  const d = new Date(t);
  return `${d.getMonth() + 1}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// ---- failures ---------------------------------------------------------------------------------------

export interface FailureClass {
  why: string;
  advice: string;
  /** The length the shot can be rendered at, when a length is what stands in the way. */
  fixSeconds: number | null;
  retryLabel: string;
}

export const RETRY_SHOT_LABEL = '重出这一镜';

/** The smallest positive A of the ranges written "支持 A~B 秒" in the text; 0 without one. */
export function lowerBoundOf(error: string): number {
  let best = 0;
  for (const m of error.matchAll(/支持\s*(\d+(?:\.\d+)?)\s*~\s*(\d+(?:\.\d+)?)\s*秒/g)) {
    const a = Number(m[1]);
    if (a > 0 && (best === 0 || a < best)) best = a;
  }
  return best;
}

/** What went wrong with a failed shot and what to do; null without an error text. */
export function classifyFailure(error: unknown, duration: unknown, floor = 0): FailureClass | null {
  const e = typeof error === 'string' ? error : '';
  if (!e.trim()) return null;
  const own = count(duration);
  const t = count(floor);
  if (e.includes('全站已锁定') || e.includes('没有符合本镜需求'))
    return {
      why: '这一镜暂时接不上上游（不是你这边的问题，片子本身没毛病）',
      advice: '过几分钟点「重出这一镜」再试；一直不行请联系客服，我们在后台补齐模型配置',
      fixSeconds: null,
      retryLabel: RETRY_SHOT_LABEL,
    };
  if (e.includes('本剧已锁定上游')) {
    const s = Math.max(lowerBoundOf(e) || 4, t);
    return {
      why: `本剧锁定了上游，可它最短支持 ${s} 秒，装不下这 ${own} 秒的镜`,
      advice: `改成 ${s} 秒就能出；或让管理员打开后台「锁定期内允许更换上游」`,
      fixSeconds: s,
      retryLabel: `改成 ${s} 秒重出`,
    };
  }
  if (/装不下\s*\d+(?:\.\d+)?\s*秒/.test(e)) {
    const s = Math.max(lowerBoundOf(e) || 3, t);
    return {
      why: `这镜要 ${own} 秒，能用的上游最短只支持 ${s} 秒`,
      advice: `把这一镜改成 ${s} 秒再出`,
      fixSeconds: s,
      retryLabel: `改成 ${s} 秒重出`,
    };
  }
  if (e.includes('不在允许清单'))
    return {
      why: '这批选的型号与网关派给它的厂商不是一家（配置对不上）',
      advice: '系统侧的问题，本次不用你处理；网关更新后这批会正常出片',
      fixSeconds: null,
      retryLabel: RETRY_SHOT_LABEL,
    };
  return {
    why: '上游拒绝了这一镜',
    advice: '点「重出这一镜」再试一次',
    fixSeconds: null,
    retryLabel: RETRY_SHOT_LABEL,
  };
}

export interface FailureSummary {
  total: number;
  fixable: number;
  pinned: number;
  noModel: number;
  other: number;
  /** The largest fix length of the fixable shots (0 without any). */
  seconds: number;
}

export function failureSummary(shots: readonly RenderJobShot[]): FailureSummary {
  const s: FailureSummary = { total: 0, fixable: 0, pinned: 0, noModel: 0, other: 0, seconds: 0 };
  for (const shot of shots) {
    if (shot.status !== 'failed') continue;
    s.total++;
    const c = classifyFailure(shot.error, shot.duration);
    const e = shot.error ?? '';
    if (!c) s.other++;
    else if (c.fixSeconds !== null) {
      s.fixable++;
      s.seconds = Math.max(s.seconds, c.fixSeconds);
    } else if (e.includes('本剧已锁定上游')) s.pinned++;
    else if (e.includes('不在允许清单')) s.noModel++;
    else s.other++;
  }
  return s;
}

export function failureSummaryLine(s: FailureSummary): string {
  if (!s.total) return '';
  let line = `${s.total} 镜没出成：`;
  if (s.fixable) line += `${s.fixable} 镜的秒数短于上游下限 —— 点上面那颗按钮补齐后重出 `;
  if (s.pinned) line += `${s.pinned} 镜是本剧锁定的上游出不了 —— 等它可用后逐镜「重出」，或让管理员开锁 `;
  if (s.noModel)
    line += `${s.noModel} 镜是网关把型号派给了不对的厂商（系统侧）—— 本次不用你处理，网关更新后这批会正常出片 `;
  if (s.other) line += `${s.other} 镜见下面的原文 `;
  return line;
}

/** Each failed shot's classification with the summary's length as its floor. */
export function classifyShots(shots: readonly RenderJobShot[]): Map<number, FailureClass | null> {
  const floor = failureSummary(shots).seconds;
  const out = new Map<number, FailureClass | null>();
  for (const s of shots)
    if (s.status === 'failed') out.set(s.index, classifyFailure(s.error, s.duration, floor));
  return out;
}

/** The failed shots that a longer length would fix, and that length (the largest of theirs). */
export function fixAllPlan(shots: readonly RenderJobShot[]): { indices: number[]; seconds: number } {
  const classes = classifyShots(shots);
  const indices: number[] = [];
  let seconds = 0;
  for (const [index, c] of classes)
    if (c?.fixSeconds) {
      indices.push(index);
      seconds = Math.max(seconds, c.fixSeconds);
    }
  return { indices, seconds };
}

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
  const chapterTitle = text(job.chapterTitle);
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
  const one = (v: unknown) => text(Array.isArray(v) ? v[0] : v);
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

// ---- the page ------------------------------------------------------------------------------------------

export type ToastKind = 'success' | 'info' | 'warning' | 'error';

export interface ConfirmRequest {
  title: string;
  text: string;
  ok: string;
  cancel: string;
}

export interface RenderJobsDeps {
  listRenderJobs: typeof listRenderJobs;
  getRenderJob: typeof getRenderJob;
  cancelRenderJob: typeof cancelRenderJob;
  retryRenderJob: typeof retryRenderJob;
  retryRenderJobShot: typeof retryRenderJobShot;
  deleteRenderJob: typeof deleteRenderJob;
  notifyJobsChanged: typeof notifyJobsChanged;
  writeEditHandoff: (h: EditHandoff) => boolean;
  prepareArchive: () => Promise<boolean>;
  verifyArchivedShots: () => Promise<number>;
  enqueueArchive: typeof enqueueArchive;
  enqueueArchiveMany: typeof enqueueArchiveMany;
  isArchived: (key: string) => boolean;
  archivedKeys: () => string[];
  archivedCountForJob: (jobId: string) => number;
  archivedDir: (key: string) => string;
  forgetArchived: (keys: readonly string[]) => void;
  onArchiveDone: (cb: ((e: ArchiveDoneEvent) => void) | null) => void;
  archiveFailedCount: () => number;
  revealDir: (path: string) => Promise<void>;
  toast: (kind: ToastKind, text: string, ms?: number) => void;
  confirm: (req: ConfirmRequest) => Promise<boolean>;
  toEditor: () => void;
  toShotStudio: (query: ShotStudioQuery) => void;
  now: () => number;
  setTimer: (fn: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
}

/** The services of the application; the page adds its toasts, confirmations and routes. */
export function serviceDeps(): Omit<RenderJobsDeps, 'toast' | 'confirm' | 'toEditor' | 'toShotStudio'> {
  return {
    listRenderJobs,
    getRenderJob,
    // The actions are sent silently: the page says which action failed, once (see `fail`).
    cancelRenderJob: (jobId) => cancelRenderJob(jobId, { silent: true }),
    retryRenderJob: (jobId) => retryRenderJob(jobId, { silent: true }),
    retryRenderJobShot: (jobId, index, body) => retryRenderJobShot(jobId, index, body, { silent: true }),
    deleteRenderJob: (jobId) => deleteRenderJob(jobId, { silent: true }),
    notifyJobsChanged,
    writeEditHandoff,
    prepareArchive,
    verifyArchivedShots,
    enqueueArchive,
    enqueueArchiveMany,
    isArchived: (key) => archivedShots.value[key] !== undefined,
    archivedKeys: () => Object.keys(archivedShots.value),
    archivedCountForJob,
    archivedDir,
    forgetArchived,
    onArchiveDone,
    archiveFailedCount: () => archiveQueueStats.failed,
    revealDir,
    now: () => Date.now(),
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
}

export const archiveView: ArchiveView = {
  status: archiveStatus,
  progress: archiveProgress,
  note: archiveNote,
};

export interface PreviewClip {
  key: string;
  title: string;
  urls: string[];
}

/** The failure text of an action: a prefix and the reason. */
function failureText(prefix: string, err: unknown): string {
  return prefix + errorTextOf(err, '操作失败');
}

export function createRenderJobsPage(deps: RenderJobsDeps) {
  const state = reactive({
    jobs: [] as RenderJob[],
    queue: null as unknown,
    loaded: false,
    loading: false,
    loadError: '',
    filter: 'all' as JobFilter,
    expanded: '' as string,
    detailError: '',
    openGroups: {} as Record<string, boolean>,
    shots: {} as Record<string, RenderJobShot[]>,
    selected: {} as Record<string, SelectedClip>,
    nothingLeft: {} as Record<string, boolean>,
    archiveReady: false,
    preview: null as PreviewClip | null,
    busy: {} as Record<string, boolean>,
  });
  let alive = true;
  let started = false;
  let timer: unknown = null;
  const fetching = new Set<string>();
  const processing = new Set<string>();

  const jobById = (id: string) => state.jobs.find((j) => j.jobId === id);

  // One toast per refused action, naming the action; an ended session or a short balance still
  // gets the client's standard prompt (sign in, top up), which is a dialog, not a toast.
  function fail(prefix: string, err: unknown): void {
    deps.toast('error', failureText(prefix, err));
    if (err instanceof ApiError && (err.kind === 'auth' || err.kind === 'credits')) showApiError(err);
  }

  // ---- loading ----

  async function load(silent = false): Promise<boolean> {
    if (!silent) state.loading = true;
    try {
      const r = await deps.listRenderJobs({ limit: JOB_LIST_LIMIT });
      if (!alive) return false;
      state.jobs = Array.isArray(r?.list) ? keepUnchangedJobs(toRaw(state.jobs), r.list) : [];
      state.queue = r?.queue ?? null;
      state.loadError = '';
      state.loaded = true;
      return true;
    } catch (e) {
      if (!alive) return false;
      state.loadError = `读不到任务列表：${errorTextOf(e, '网络不通')}`;
      return false;
    } finally {
      if (!silent) state.loading = false;
    }
  }

  /** Reads a job's shots into the cache; a job is never read twice at once. */
  async function fetchShots(jobId: string): Promise<RenderJobShot[] | null> {
    if (fetching.has(jobId)) return null;
    fetching.add(jobId);
    try {
      const job = await deps.getRenderJob(jobId);
      if (!alive) return null;
      const shots = Array.isArray(job?.shots) ? job.shots : [];
      state.shots[jobId] = shots;
      // The detail answer carries the job's own counts, newer than the list's.
      const i = state.jobs.findIndex((j) => j.jobId === jobId);
      if (i >= 0) {
        const { shots: _s, ...summary } = job;
        state.jobs[i] = { ...state.jobs[i]!, ...summary };
      }
      return shots;
    } finally {
      fetching.delete(jobId);
    }
  }

  function jobsInNeed(): string[] {
    return state.jobs
      .filter((j) => needsDetail(j, state.shots[j.jobId]) && !fetching.has(j.jobId))
      .map((j) => j.jobId);
  }

  async function fetchDetails(ids: readonly string[], awaitEach: boolean): Promise<void> {
    for (let i = 0; i < ids.length && alive; i += DETAIL_BATCH) {
      const batch = ids.slice(i, i + DETAIL_BATCH).map((id) => fetchShots(id).catch(() => null));
      if (!awaitEach) return void Promise.all(batch);
      await Promise.all(batch);
    }
  }

  // ---- automatic downloads ----

  async function processAuto(job: RenderJob): Promise<void> {
    processing.add(job.jobId);
    try {
      const cached = state.shots[job.jobId];
      const shots = cached && !needsDetail(job, cached) ? cached : await fetchShots(job.jobId);
      if (!alive || !shots) return;
      const current = jobById(job.jobId) ?? job;
      const items = unsavedItems(current, shots, deps.isArchived);
      if (items.length) deps.enqueueArchiveMany(items, { auto: true });
      else state.nothingLeft[job.jobId] = true;
    } catch (e) {
      console.warn('[archive] 读逐镜失败，这一批下次再存', e instanceof Error ? e.message : e);
    } finally {
      processing.delete(job.jobId);
    }
  }

  function startAutoDownloads(): void {
    if (!alive || !state.archiveReady) return;
    const marked = new Set(Object.keys(state.nothingLeft).filter((k) => state.nothingLeft[k]));
    const picked = autoDownloadJobs(state.jobs, {
      now: deps.now(),
      archivedCount: deps.archivedCountForJob,
      nothingLeft: marked,
    });
    for (const job of picked) if (!processing.has(job.jobId)) void processAuto(job);
  }

  // ---- refresh ----

  function schedule(): void {
    if (!alive) return;
    if (timer !== null) deps.clearTimer(timer);
    timer = deps.setTimer(() => void tick(), refreshDelay(state.jobs));
  }

  async function tick(): Promise<void> {
    timer = null;
    if (!alive) return;
    await load(true);
    if (!alive) return;
    // The expanded job is read on top of the four in need (a job is never read twice at once).
    if (state.expanded && jobById(state.expanded)) void fetchShots(state.expanded).catch(() => null);
    void fetchDetails(jobsInNeed().slice(0, DETAIL_BATCH), false);
    startAutoDownloads();
    schedule();
  }

  function onDone(e: ArchiveDoneEvent): void {
    if (!alive) return;
    if (!e.ok) {
      if (deps.archiveFailedCount() <= 2)
        deps.toast('warning', `镜头${e.shotNo} 没存到本机：${e.note || '见逐镜列表'}`, 5000);
      return;
    }
    const jobId = e.key.slice(0, e.key.lastIndexOf(':'));
    const cached = state.shots[jobId];
    if (cached) state.shots[jobId] = [...cached];
  }

  async function start(): Promise<void> {
    if (started) return;
    started = true;
    deps.onArchiveDone(onDone);
    const ok = await load(false);
    if (!alive) return;
    state.archiveReady = await deps.prepareArchive().catch(() => false);
    if (!alive) return;
    await deps.verifyArchivedShots().catch(() => 0);
    if (!alive) return;
    if (ok) await fetchDetails(jobsInNeed(), true);
    if (!alive) return;
    startAutoDownloads();
    schedule();
  }

  function dispose(): void {
    alive = false;
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
    deps.onArchiveDone(null);
  }

  /** The "刷新" button: at once, with the loading line. */
  async function refreshNow(): Promise<void> {
    if (await load(false)) void fetchDetails(jobsInNeed().slice(0, DETAIL_BATCH), false);
    if (!alive) return;
    startAutoDownloads();
    schedule();
  }

  /** After a change: the list again, the job's (or the expanded job's) shots, and the signal when
   *  something changed. */
  async function afterChange(jobId?: string, changed = true): Promise<void> {
    await load(true);
    if (!alive) return;
    const id = jobId ?? state.expanded;
    if (id && jobById(id)) await fetchShots(id).catch(() => null);
    if (changed) deps.notifyJobsChanged({});
  }

  // ---- job actions ----

  async function busyWith<T>(key: string, fn: () => Promise<T>): Promise<T | undefined> {
    if (state.busy[key]) return undefined;
    state.busy[key] = true;
    try {
      return await fn();
    } finally {
      delete state.busy[key];
    }
  }

  async function toggleExpand(jobId: string): Promise<void> {
    if (state.expanded === jobId) {
      state.expanded = '';
      return;
    }
    state.expanded = jobId;
    state.detailError = '';
    try {
      await fetchShots(jobId);
    } catch (e) {
      if (alive && state.expanded === jobId) state.detailError = `读逐镜失败：${errorTextOf(e, '网络不通')}`;
    }
  }

  async function expandFocused(jobId: string): Promise<void> {
    if (state.expanded === jobId) return;
    await toggleExpand(jobId);
  }

  const cancelConfirm = (title: string): ConfirmRequest => ({
    title,
    text: CANCEL_TEXT,
    ok: '取消后续镜头',
    cancel: '不动它',
  });

  async function cancelJob(jobId: string): Promise<void> {
    if (!(await deps.confirm(cancelConfirm('取消这一批？')))) return;
    await busyWith(jobId, async () => {
      try {
        const r = await deps.cancelRenderJob(jobId);
        deps.toast('success', r?.note || '已取消后续镜头');
      } catch (e) {
        return fail('取消失败：', e);
      }
      await load(true);
      deps.notifyJobsChanged({});
    });
  }

  function clearMark(jobId: string) {
    delete state.nothingLeft[jobId];
  }

  async function retryJob(jobId: string): Promise<void> {
    await busyWith(jobId, async () => {
      try {
        const r = await deps.retryRenderJob(jobId);
        clearMark(jobId);
        deps.toast('success', r?.note || `已把失败镜重新排进队列（作业 ${jobId}）`, 6000);
      } catch (e) {
        return fail('重试失败：', e);
      }
      await afterChange(jobId);
    });
  }

  function classOf(jobId: string, index: number): FailureClass | null {
    const shots = state.shots[jobId] ?? [];
    const shot = shots.find((s) => s.index === index);
    if (!shot || shot.status !== 'failed') return null;
    return classifyShots(shots).get(index) ?? null;
  }

  async function retryShot(jobId: string, index: number): Promise<void> {
    const fix = classOf(jobId, index)?.fixSeconds ?? null;
    await busyWith(shotKey(jobId, index), async () => {
      try {
        const r = await deps.retryRenderJobShot(jobId, index, fix ? { duration: fix } : {});
        clearMark(jobId);
        deps.toast('success', r?.note || `第 ${index + 1} 镜已重新排队`);
      } catch (e) {
        return fail('重出失败：', e);
      }
      await afterChange(jobId);
    });
  }

  async function fixAll(jobId: string): Promise<void> {
    const plan = fixAllPlan(state.shots[jobId] ?? []);
    const n = plan.indices.length;
    if (!n) return;
    const s = plan.seconds;
    const ok = await deps.confirm({
      title: `把 ${n} 镜补到 ${s} 秒并重出？`,
      text: `这 ${n} 镜的秒数短于上游下限（最短要 ${s} 秒），所以每一镜都被上游退了单。把它们统一改成 ${s} 秒后重新出，其余镜头不动。`,
      ok: `补到 ${s} 秒并重出`,
      cancel: '不动它',
    });
    if (!ok) return;
    await busyWith(jobId, async () => {
      let done = 0;
      for (const index of plan.indices) {
        try {
          await deps.retryRenderJobShot(jobId, index, { duration: s });
          done++;
        } catch {
          /* counted below */
        }
      }
      clearMark(jobId);
      deps.toast(done === n ? 'success' : 'warning', `已把 ${done}/${n} 镜改成 ${s} 秒并重新排队`, 6000);
      await afterChange(jobId, done > 0);
    });
  }

  /** Deletes one job (cancelled first while live); answers whether it went. */
  async function deleteOne(job: RenderJob): Promise<boolean> {
    if (isLiveJob(job)) await deps.cancelRenderJob(job.jobId).catch(() => undefined);
    await deps.deleteRenderJob(job.jobId);
    if (state.expanded === job.jobId) state.expanded = '';
    const prefix = job.jobId + ':';
    deps.forgetArchived(deps.archivedKeys().filter((k) => k.startsWith(prefix)));
    delete state.shots[job.jobId];
    delete state.nothingLeft[job.jobId];
    for (const k of Object.keys(state.selected)) if (k.startsWith(prefix)) delete state.selected[k];
    return true;
  }

  async function deleteJob(jobId: string): Promise<void> {
    const job = jobById(jobId);
    if (!job) return;
    const ok = await deps.confirm({
      title: '删除这个任务？',
      text: isLiveJob(job) ? DELETE_LIVE_TEXT : DELETE_DONE_TEXT,
      ok: '删除',
      cancel: '再想想',
    });
    if (!ok) return;
    await busyWith(jobId, async () => {
      try {
        await deleteOne(job);
      } catch (e) {
        return fail('删除失败：', e);
      }
      deps.toast('success', '已删除');
      await load(true);
      deps.notifyJobsChanged({ deleted: [jobId] });
    });
  }

  async function shotsOrRead(jobId: string): Promise<RenderJobShot[] | null> {
    const cached = state.shots[jobId];
    if (cached) return cached;
    try {
      return await fetchShots(jobId);
    } catch (e) {
      deps.toast('error', `读逐镜失败：${errorTextOf(e, '网络不通')}`);
      return null;
    }
  }

  async function saveMissing(jobId: string): Promise<void> {
    const job = jobById(jobId);
    if (!job) return;
    const shots = await shotsOrRead(jobId);
    if (!shots || !alive) return;
    const items = unsavedItems(jobById(jobId) ?? job, shots, deps.isArchived);
    if (!items.length) return deps.toast('info', '这一批没有需要再存的镜头');
    const n = deps.enqueueArchiveMany(items, { auto: false });
    deps.toast('success', `已把 ${n} 镜排进下载队列，会一镜一镜往下存`, 4000);
  }

  function handOff(clips: EditHandoffClip[], label: string): void {
    if (!deps.writeEditHandoff({ clips, label, at: deps.now() })) {
      deps.toast('warning', HANDOFF_REFUSED_TEXT);
      return;
    }
    state.selected = {};
    deps.toEditor();
  }

  async function jobToEditor(jobId: string): Promise<void> {
    const job = jobById(jobId);
    if (!job) return;
    const shots = await shotsOrRead(jobId);
    if (!shots || !alive) return;
    const ready = shots.filter(isReadyShot);
    if (!ready.length) return deps.toast('warning', '这一批没有能接成片的镜头');
    const at = createdAtOf(job);
    const clips = sortHandoffClips(
      ready.map((s) => handoffClipOf(job, s)),
      () => at,
    );
    handOff(clips, batchTitle(job));
  }

  // ---- shot actions ----

  function play(jobId: string, shot: RenderJobShot): void {
    const job = jobById(jobId);
    if (!job || !shot.videoUrl) return;
    state.preview = {
      key: shotKey(jobId, shot.index),
      title: `${batchTitle(job)} · 镜头${shot.index + 1}`,
      urls: [shot.videoUrl, shot.downloadUrl ?? ''].filter(Boolean),
    };
  }

  function closePreview(): void {
    state.preview = null;
  }

  function saveShot(jobId: string, shot: RenderJobShot): void {
    const job = jobById(jobId);
    if (!job) return;
    if (!shotUrl(shot)) return deps.toast('warning', '这一镜还没有可下载的地址');
    if (!deps.enqueueArchive(archiveItemOf(job, shot), { auto: false }))
      deps.toast('warning', '这一镜排不进队列（已经在下了，或还没配归档目录）');
  }

  function openFolder(key: string): void {
    const dir = deps.archivedDir(key);
    if (dir) void deps.revealDir(dir).catch(() => undefined);
  }

  function toggleSelect(jobId: string, shot: RenderJobShot): void {
    const job = jobById(jobId);
    if (!job || !isReadyShot(shot)) return;
    const key = shotKey(jobId, shot.index);
    if (state.selected[key]) delete state.selected[key];
    else
      state.selected[key] = {
        clip: handoffClipOf(job, shot),
        batch: batchTitle(job),
        createdAt: createdAtOf(job),
      };
  }

  function clearSelection(): void {
    state.selected = {};
  }

  function selectionToEditor(): void {
    const list = Object.values(state.selected);
    if (!list.length) return;
    const { clips, label } = selectionHandoff(list);
    handOff(clips, label);
  }

  function toShots(jobId: string, index?: number): void {
    const job = jobById(jobId);
    if (!job) return;
    const src = jobSourceOf(job);
    if (!src.ok) return deps.toast('warning', src.why);
    deps.toShotStudio(shotStudioQuery(job, index));
  }

  // ---- group actions ----

  async function cancelGroup(group: ChapterGroup): Promise<void> {
    const live = group.jobs.filter(isLiveJob);
    if (!live.length) return;
    if (!(await deps.confirm(cancelConfirm(`取消这一章的 ${live.length} 批？`)))) return;
    await busyWith(group.key, async () => {
      let ok = 0;
      for (const j of live)
        if (
          await deps.cancelRenderJob(j.jobId).then(
            () => true,
            () => false,
          )
        )
          ok++;
      deps.toast(ok === live.length ? 'success' : 'warning', `已取消 ${ok}/${live.length} 批`);
      await load(true);
      if (ok) deps.notifyJobsChanged({});
    });
  }

  async function retryGroup(group: ChapterGroup): Promise<void> {
    const bad = group.jobs.filter((j) => count(j.failed) > 0);
    if (!bad.length) return;
    await busyWith(group.key, async () => {
      let ok = 0;
      for (const j of bad)
        if (
          await deps.retryRenderJob(j.jobId).then(
            () => true,
            () => false,
          )
        ) {
          ok++;
          clearMark(j.jobId);
        }
      if (ok) deps.toast('success', `已把 ${ok}/${bad.length} 批的失败镜重新排进队列`, 6000);
      else deps.toast('warning', '重试没成功，稍后再点一次', 6000);
      if (!ok) return;
      await afterChange();
    });
  }

  async function deleteGroup(group: ChapterGroup): Promise<void> {
    const jobs = group.jobs;
    if (!jobs.length) return;
    const live = jobs.filter(isLiveJob).length;
    const ok = await deps.confirm({
      title: '删除这一章的全部任务？',
      text: live
        ? `这一章有 ${jobs.length} 批，其中 ${live} 批还在跑。删除会先把它们停掉（已经交给上游的那一镜积分已扣、会跑完），再把服务端为它们存的成片一起删掉。本机已下载的副本不受影响。`
        : `这一章有 ${jobs.length} 批。删除会连同服务端为它们存的成片一起删掉（本机已下载的副本不受影响）。`,
      ok: '删除',
      cancel: '再想想',
    });
    if (!ok) return;
    await busyWith(group.key, async () => {
      const deleted: string[] = [];
      for (const j of jobs) if (await deleteOne(j).catch(() => false)) deleted.push(j.jobId);
      deps.toast(
        deleted.length === jobs.length ? 'success' : 'warning',
        `已删除 ${deleted.length}/${jobs.length} 批`,
      );
      await load(true);
      if (deleted.length) deps.notifyJobsChanged({ deleted });
    });
  }

  async function saveGroup(group: ChapterGroup): Promise<void> {
    for (const j of group.jobs) await saveMissing(j.jobId);
  }

  function groupToEditor(group: ChapterGroup): void {
    const picked = groupShots(group, (id) => state.shots[id]).filter(({ shot }) => isReadyShot(shot));
    if (!picked.length) return deps.toast('warning', '这一章还没有能接成片的镜头');
    const clips = picked.map(({ job, shot }) => handoffClipOf(job, shot));
    const at = group.newestAt;
    handOff(
      sortHandoffClips(clips, () => at),
      groupTitle(group),
    );
  }

  function groupToShots(group: ChapterGroup): void {
    const known = group.jobs.find((j) => jobSourceOf(j).ok);
    if (known) return deps.toShotStudio(shotStudioQuery(known));
    const first = group.jobs[0];
    deps.toast('warning', jobSourceOf(first).why);
  }

  function toggleGroup(key: string): void {
    state.openGroups[key] = !state.openGroups[key];
  }

  /** Opens the focused job's group and expands the job; false when the job is not in the list. */
  async function applyFocus(focus: JobsFocus): Promise<boolean> {
    if (!focus.job) return true;
    const job = jobById(focus.job);
    if (!job) return false;
    state.openGroups[groupKeyOf(job)] = true;
    await expandFocused(job.jobId);
    return true;
  }

  return {
    state,
    start,
    dispose,
    load,
    refreshNow,
    toggleExpand,
    cancelJob,
    retryJob,
    retryShot,
    fixAll,
    deleteJob,
    saveMissing,
    jobToEditor,
    play,
    closePreview,
    saveShot,
    openFolder,
    toggleSelect,
    clearSelection,
    selectionToEditor,
    toShots,
    cancelGroup,
    retryGroup,
    deleteGroup,
    saveGroup,
    groupToEditor,
    groupToShots,
    toggleGroup,
    applyFocus,
    classOf,
    /** Test hook: whether a refresh is waiting. */
    scheduled: () => timer !== null,
  };
}

export type RenderJobsPage = ReturnType<typeof createRenderJobsPage>;
export type { RenderJob, RenderJobShot, RenderJobsQuery };
