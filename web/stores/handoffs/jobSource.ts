// Where a render job came from: the book and chapter of its shot studio, and the route queries that
// lead there and back.
import type { RenderJob } from '@/api/studio';

export interface JobSource {
  bookId: string;
  chapterNo: number | null;
  ok: boolean;
  why: string;
}

export const NO_CHAPTER_TEXT = '这条任务没记下章号，不知道该回哪一章的分镜';
export const NO_BOOK_TEXT =
  '这条任务没记下来源书（老版本提交的），回不到分镜；可以从「故事创作」找到这本书再进';

type JobLike = Pick<RenderJob, 'projectId' | 'bookId' | 'chapterNo' | 'jobId'>;

function parseProjectId(projectId: unknown): { bookId: string; chapterNo: number | null } {
  if (typeof projectId !== 'string' || !projectId.startsWith('shot_')) return { bookId: '', chapterNo: null };
  const rest = projectId.slice('shot_'.length);
  const cut = rest.lastIndexOf('_');
  if (cut < 0) return { bookId: '', chapterNo: null };
  const digits = rest.slice(cut + 1);
  const n = /^\d+$/.test(digits) ? Number(digits) : 0;
  return { bookId: rest.slice(0, cut), chapterNo: n > 0 ? n : null };
}

export function jobSourceOf(job: Partial<JobLike> | null | undefined): JobSource {
  const parsed = parseProjectId(job?.projectId);
  const ownBook = typeof job?.bookId === 'string' ? job.bookId.trim() : '';
  const bookId = ownBook || parsed.bookId;
  const ch = job?.chapterNo;
  const chapterNo =
    typeof ch === 'number' && Number.isFinite(ch) && ch > 0 ? Math.floor(ch) : parsed.chapterNo;
  if (bookId && chapterNo !== null) return { bookId, chapterNo, ok: true, why: '' };
  if (bookId) return { bookId, chapterNo: null, ok: false, why: NO_CHAPTER_TEXT };
  return { bookId: '', chapterNo, ok: false, why: NO_BOOK_TEXT };
}

export interface ShotStudioQuery {
  book?: string;
  chapter?: string;
  job?: string;
  shot?: string;
  from?: 'jobs';
}

export function shotStudioQuery(
  job: Partial<JobLike> | null | undefined,
  shotIndex?: number,
): ShotStudioQuery {
  const src = jobSourceOf(job);
  const q: ShotStudioQuery = {};
  if (src.bookId) q.book = src.bookId;
  if (src.chapterNo !== null) q.chapter = String(src.chapterNo);
  const jobId = typeof job?.jobId === 'string' ? job.jobId.trim() : '';
  if (jobId) q.job = jobId;
  if (typeof shotIndex === 'number' && Number.isFinite(shotIndex) && shotIndex >= 0)
    q.shot = String(shotIndex + 1);
  if (src.ok) q.from = 'jobs';
  return q;
}

export interface RenderJobsQuery {
  book?: string;
  chapter?: string;
  job?: string;
}

export function renderJobsQuery(bookId?: unknown, chapterNo?: unknown, jobId?: unknown): RenderJobsQuery {
  const q: RenderJobsQuery = {};
  const book = typeof bookId === 'string' ? bookId.trim() : '';
  const job = typeof jobId === 'string' ? jobId.trim() : '';
  const n = typeof chapterNo === 'number' && Number.isFinite(chapterNo) ? Math.floor(chapterNo) : 0;
  if (book) q.book = book;
  if (n > 0) q.chapter = String(n);
  if (job) q.job = job;
  return q;
}
