// The render-jobs page's model of a job: its limits and texts, whether it is live, its titles, the
// chapter groups the page shows, the filters and the status words.
import { toRaw } from 'vue';
import { errorTextOf } from '../../../api';
import type { RenderJob } from '@/api/studio';
import { chapterClipsTitle } from '@/archive/fileNames';
import { trimmedOf } from '@/domain/guards';
import { chapterOf, count } from './jobFields';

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

/** The page's line when the list cannot be read: the reason, and the gateway hint, as every list
 *  failure of the studio pages says it (an ended session too: its sign-in prompt comes apart). */
export function loadFailureText(err: unknown): string {
  return `读不到任务列表：${errorTextOf(err, '网络不通')}${LOAD_HINT}`;
}

// ---- jobs, titles and groups ------------------------------------------------------------------

export type JobFilter = 'all' | 'live' | 'done' | 'bad';

export const FILTERS: ReadonlyArray<{ key: JobFilter; label: string }> = [
  { key: 'all', label: '全部' },
  { key: 'live', label: '进行中' },
  { key: 'done', label: '已完成' },
  { key: 'bad', label: '有失败' },
];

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
  const book = trimmedOf(job.bookTitle);
  const chapter = trimmedOf(job.chapterTitle);
  if (book || chapter) return chapterLine(book, chapterOf(job.chapterNo), chapter);
  return trimmedOf(job.title) || trimmedOf(job.projectId) || job.jobId;
}

export function archiveTitle(job: RenderJob): string {
  return (
    chapterClipsTitle(job.bookTitle, chapterOf(job.chapterNo), job.chapterTitle) ||
    trimmedOf(job.title) ||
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
  const book = trimmedOf(job.bookTitle);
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
      bookTitle: trimmedOf(first.bookTitle),
      chapterNo: chapterOf(first.chapterNo),
      chapterTitle: sorted.map((j) => trimmedOf(j.chapterTitle)).find(Boolean) || trimmedOf(first.title),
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
  return trimmedOf(first?.title) || first?.jobId || '未命名';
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
