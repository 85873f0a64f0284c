// The shot studio page's own rules: its route query, loading a chapter with its bible, the values
// derived from the chapter and the board, the split flow (the board cache first, then the model),
// the from-jobs banner and the texts of the head.
import { chapterClipsTitle } from '@/archive/fileNames';
import { getBibleDocOrDraft } from '@/stores/bibles';
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import { countWords, getBook, type Book } from '@/stores/novels';
import { castCharacterIds, normalizeBible, type Bible } from '@/domain/bible';
import { shortStyleLabel } from '@/domain/bibleStyle';
import { estimateContentTiming, type ContentTiming } from '@/domain/contentTiming';
import type { ShotStudioQuery } from '@/stores/handoffs/jobSource';
import type { Notices } from '@/composables/useFeedback';
import {
  chapterSignature,
  loadBoardCache,
  saveBoardCache,
  type BoardCacheSource,
  type ChapterSignature,
} from '../board/boardCache';
import type { BoardShot } from '../board/boardShot';
import { fitBoardAt, type FitMessage } from '../board/boardTiers';
import { subjectsFor, type Subject } from '../render/castGate';
import {
  bibleCharacterNames,
  splitChapterIntoShots,
  type SplitRequest,
  type SplitResult,
} from '../split/shotSplit';

export const CHAPTER_SHOT_CAP = 120;
export const SHOT_STUDIO_TITLE = '分镜创作';

// ---- the route query ---------------------------------------------------------------------------

export interface StudioRoute {
  bookId: string;
  chapterNo: number;
  /** 1-based shot to focus; 0 for none. */
  shot: number;
  job: string;
  fromJobs: boolean;
}

const one = (v: unknown): string => {
  const x = Array.isArray(v) ? v[0] : v;
  return typeof x === 'string' ? x.trim() : typeof x === 'number' ? String(x) : '';
};

export function readStudioRoute(query: Record<string, unknown>): StudioRoute {
  const ch = Math.floor(Number(one(query.chapter)));
  const shot = Math.floor(Number(one(query.shot)));
  return {
    bookId: one(query.book),
    chapterNo: Number.isFinite(ch) && ch >= 1 ? ch : 1,
    shot: Number.isFinite(shot) && shot >= 1 ? shot : 0,
    job: one(query.job),
    fromJobs: one(query.from) === 'jobs',
  };
}

/** Another chapter of the same book: the focus, job and origin stay behind. */
export function chapterQuery(route: StudioRoute, chapterNo: number): ShotStudioQuery {
  return { book: route.bookId, chapter: String(Math.max(1, Math.floor(chapterNo))) };
}

// ---- loading a chapter -------------------------------------------------------------------------

export const NO_BOOK_ERROR = '链接里没有带上「哪本书 · 哪一章」—— 请从「剧情设定」点「开始出片」进来。';
export const BOOK_GONE_ERROR = '找不到这本书 —— 可能已经在「故事创作」里被删掉了，这条链接也就失效了。';
export const noChapterError = (bookTitle: string, no: number) =>
  `《${bookTitle || '这本书'}》里没有第 ${no} 章 —— 换一章，或回「剧情设定」重新进。`;
export const emptyChapterError = (no: number) => `第 ${no} 章还没有正文 —— 回「故事创作」写点内容再来。`;

export interface ChapterEntry {
  no: number;
  title: string;
  words: number;
}

export interface ChapterInfo {
  bookTitle: string;
  chapterNo: number;
  chapterTitle: string;
}

export interface BibleInfo {
  title: string;
  cast: number;
  styleLabel: string;
  draftFrom: 0 | 1;
}

export interface LoadedChapter {
  error: string;
  label: string;
  info: ChapterInfo | null;
  text: string;
  bible: Bible | null;
  bibleInfo: BibleInfo | null;
  chapters: ChapterEntry[];
  signature: ChapterSignature;
  /** The picked subjects: the bible's when it has library choices, else null (the picks stay). */
  subjects: Subject[] | null;
}

export function loadChapter(
  bookId: string,
  chapterNo: number,
  library: { characters: readonly LibraryCharacter[]; assets: readonly LibraryAsset[] },
  currentSubjects: readonly Subject[] = [],
): LoadedChapter {
  const out: LoadedChapter = {
    error: '',
    label: '',
    info: null,
    text: '',
    bible: null,
    bibleInfo: null,
    chapters: [],
    signature: { text: '', bible: '' },
    subjects: null,
  };
  if (!bookId) return { ...out, error: NO_BOOK_ERROR };
  let book: Book;
  try {
    book = getBook(bookId);
  } catch {
    return { ...out, error: BOOK_GONE_ERROR };
  }
  out.chapters = [...(book.chapters ?? [])]
    .sort((a, b) => a.no - b.no)
    .map((c) => ({ no: c.no, title: (c.title ?? '').trim(), words: countWords(c.content) }));
  const chapter = (book.chapters ?? []).find((c) => c.no === chapterNo);
  if (!chapter) return { ...out, error: noChapterError(book.title, chapterNo) };
  const chapterTitle = (chapter.title ?? '').trim();
  out.label = chapterClipsTitle(book.title || '未命名故事', chapterNo, chapterTitle);
  out.info = { bookTitle: book.title, chapterNo, chapterTitle };
  out.text = (chapter.content ?? '').trim();
  const found = getBibleDocOrDraft(bookId, chapterNo);
  out.bible = found ? normalizeBible(found.doc.bible) : null;
  if (out.text) out.signature = chapterSignature(out.text, out.bible);
  if (out.bible) {
    const picked = subjectsFor(castCharacterIds(out.bible), library.characters, library.assets);
    if (picked.length) out.subjects = picked;
    const count = (out.subjects ?? currentSubjects).length;
    out.bibleInfo = {
      title: `${found!.doc.title || book.title} · 第${chapterNo}章`,
      cast: count,
      styleLabel: shortStyleLabel(out.bible, 28),
      draftFrom: found!.draftFrom,
    };
  }
  if (!out.text) out.error = emptyChapterError(chapterNo);
  return out;
}

/** Subjects picked for another book do not carry over to this one. */
export function subjectsForBookChange(
  previous: readonly Subject[],
  loaded: LoadedChapter,
  bookChanged: boolean,
): Subject[] {
  if (loaded.subjects) return loaded.subjects;
  return bookChanged ? [] : [...previous];
}

// ---- derived values ----------------------------------------------------------------------------

export interface ChapterShots {
  timing: ContentTiming;
  shotMax: number;
  shotTarget: number;
}

export function chapterShots(text: string): ChapterShots {
  const timing = estimateContentTiming(text);
  const shotMax = Math.max(1, Math.min(timing.maxShots, CHAPTER_SHOT_CAP));
  return { timing, shotMax, shotTarget: Math.max(1, Math.min(timing.targetShots, shotMax)) };
}

export function boardSeconds(shots: readonly BoardShot[]): number {
  return shots.reduce((sum, s) => sum + (Number.isFinite(s.duration) ? s.duration : 0), 0);
}

export function totalSeconds(
  shots: readonly BoardShot[],
  contentSeconds: number,
  barSeconds: number,
): number {
  if (shots.length) return boardSeconds(shots);
  return Math.max(contentSeconds, barSeconds > 0 ? barSeconds : 5);
}

// ---- the head ----------------------------------------------------------------------------------

export function filmLabel(seconds: number): string {
  return seconds >= 60 ? `约 ${Math.max(1, Math.round(seconds / 60))} 分钟` : `${seconds} 秒`;
}

export function fitBadge(contentSeconds: number, shotCount: number): { text: string; tip: string } | null {
  if (!(contentSeconds > 0)) return null;
  const film = filmLabel(contentSeconds);
  return {
    text: `本章 ${film}${shotCount ? ` · 已拆 ${shotCount} 镜` : ''}`,
    tip: `按内容估算（台词 5 字/秒、叙述 15 字/秒）：这一章约 ${film}。每一镜单独出片，超过单条片上限会自动拆成多条接回来，内容一秒都不砍。`,
  };
}

export function headLine(label: string, info: BibleInfo | null): string {
  let line = `正在做：${label}`;
  if (info) {
    line += ` · 已挂 ${info.cast} 位角色`;
    if (info.styleLabel) line += `，视觉总纲「${info.styleLabel}」`;
  }
  return line;
}

export function draftNote(info: BibleInfo | null): string {
  return info?.draftFrom ? `本章还没勘定，按第 ${info.draftFrom} 章的设定走` : '';
}

export function chapterOptionLabel(c: ChapterEntry): string {
  return `第${c.no}章 ${c.title || '（未命名）'} · ${c.words} 字`;
}

/** The chapter the picker chose, or null when it is no number or the chapter already open. */
export function pickedChapter(value: string, current: number): number | null {
  const no = Number(value);
  if (!Number.isFinite(no) || no === current) return null;
  return no;
}

// ---- the from-jobs banner ----------------------------------------------------------------------

export type BannerState = 'idle' | 'splitting' | 'missing' | 'mismatch' | 'ok';
export interface BannerPiece {
  text: string;
  bold?: boolean;
}

export function bannerState(input: {
  shot: number;
  splitting: boolean;
  boardCount: number;
  jobTotal: number;
}): BannerState {
  if (!input.shot) return 'idle';
  if (input.splitting || input.boardCount === 0) return 'splitting';
  if (input.shot > input.boardCount) return 'missing';
  if (input.jobTotal > 0 && input.jobTotal !== input.boardCount) return 'mismatch';
  return 'ok';
}

/** A render job's shot count as the banner compares it; 0 when the job does not say. */
export function jobTotalOf(job: { total?: unknown } | null | undefined): number {
  const n = Number(job?.total);
  return n > 0 ? n : 0;
}

/** The batch the jobs page is opened on: the one submitted here, else the one the page came from. */
export function jobsPageJob(batchJobId: string, routeJob: string): string {
  return batchJobId || routeJob;
}

export function bannerPieces(
  state: BannerState,
  shot: number,
  boardCount: number,
  jobTotal: number,
): BannerPiece[] {
  switch (state) {
    case 'idle':
      return [{ text: '这一章的分镜 · 从「出片任务」回来' }];
    case 'splitting':
      return [
        { text: '正在按原文重新拆分镜 —— 拆完会落到 ' },
        { text: `镜头 ${shot}` },
        { text: '；本机没有当时的镜头表， 镜号可能与出片时不同，请核对台词/画面。' },
      ];
    case 'missing':
      return [
        {
          text: `这一章现在只有 ${boardCount} 镜，原来的镜头 ${shot} 已经不在了（可能被删掉或重新拆过）—— 从下面找那一镜重新生成。`,
        },
      ];
    case 'mismatch':
      return [
        { text: '这一版拆出' },
        { text: `${boardCount} 镜`, bold: true },
        { text: '，出片时是' },
        { text: `${jobTotal} 镜`, bold: true },
        { text: '—— 镜号对不上， 这次不自动定位，请按台词/画面自己找那一镜。' },
      ];
    case 'ok':
      return [
        { text: '从「出片任务」回来，已定位到' },
        { text: `镜头 ${shot}`, bold: true },
        { text: '—— 改完点这一镜的「重出」即可，别的镜头不动。' },
      ];
  }
}

// ---- the split flow ----------------------------------------------------------------------------

export const NO_TEXT_WARNING = '这一章还没有正文 —— 回「故事创作」写点内容再来';
export const BIBLE_CHANGED_TOAST =
  '这一章的剧情设定改过了 —— 先沿用上次的分镜，不再重新拆（重拆要花时间与 AI 额度）；要按新设定重排，点「重新拆分镜」';
export const CACHED_FALLBACK_WARNING =
  '这份分镜是上次 AI 没连通时的粗分结果（已存下来，没重跑）—— 可点「重新拆分镜」再试';
export const NOT_STORED_WARNING =
  '这一章的分镜没能存到本机（本地存储已满）—— 下次进来会重新拆分。到「设置 → 归档」确认档案盘可写，可以彻底解决';

export interface SplitChapter {
  bookId: string;
  chapterNo: number;
  text: string;
  signature: ChapterSignature;
  bible: Bible | null;
  shotMax: number;
  shotTarget: number;
  promptLimit: number;
}

export interface SplitFlowDeps {
  /** The model's clip lengths at the start of the flow. */
  durations: readonly number[];
  /** Whether the page still shows this chapter (and is still open). */
  isCurrent(): boolean;
  feedback: Notices;
  /** The board, its origin and the split error for the chapter on screen. */
  apply(board: BoardShot[], fromAi: boolean): void;
  setError(text: string): void;
  loadCache?: typeof loadBoardCache;
  saveCache?: typeof saveBoardCache;
  split?: (req: SplitRequest) => Promise<SplitResult>;
}

export type SplitOutcome = 'no-text' | 'cached' | 'split' | 'fallback' | 'refused' | 'failed' | 'late';

/** A board fitted to the model says how, in a toast. */
export function tellFit(feedback: Notices, m: FitMessage): void {
  feedback.toast(m.type, m.text, { duration: m.duration });
}

function bibleCounts(bible: Bible | null): { characters: number; scenes: number } {
  const b = bible ? normalizeBible(bible) : null;
  return {
    characters: bibleCharacterNames(b).length,
    scenes: (b?.scenes ?? []).filter((s) => s.name?.trim()).length,
  };
}

/**
 * Gets the chapter's board: the stored one unless `force`, else a split. An answer that arrives
 * after the page moved to another chapter (or was left) is stored under its own chapter and
 * changes nothing on screen.
 */
export async function runSplitFlow(
  ch: SplitChapter,
  force: boolean,
  deps: SplitFlowDeps,
): Promise<SplitOutcome> {
  const load = deps.loadCache ?? loadBoardCache;
  const save = deps.saveCache ?? saveBoardCache;
  const split = deps.split ?? splitChapterIntoShots;
  const { feedback } = deps;
  if (!ch.text) {
    feedback.toast('warning', NO_TEXT_WARNING, { duration: 3000 });
    return 'no-text';
  }
  if (!force && ch.signature.text) {
    const hit = await load(ch.bookId, ch.chapterNo, ch.signature);
    if (!deps.isCurrent()) return 'late';
    if (hit.row) {
      let board = JSON.parse(JSON.stringify(hit.row.shots)) as BoardShot[];
      const fit = fitBoardAt('cached', board, deps.durations);
      if (fit) board = fit.shots;
      deps.apply(board, hit.row.fromAi);
      deps.setError('');
      if (fit) tellFit(feedback, fit.message);
      if (hit.bibleChanged) feedback.toast('info', BIBLE_CHANGED_TOAST, { duration: 8000 });
      if (!hit.row.fromAi) feedback.toast('warning', CACHED_FALLBACK_WARNING, { duration: 5000 });
      return 'cached';
    }
  }
  deps.setError('');
  let result: SplitResult;
  try {
    result = await split({
      text: ch.text,
      maxShots: ch.shotMax,
      targetShots: ch.shotTarget,
      maxLen: ch.promptLimit,
      bible: ch.bible,
    });
  } catch (e) {
    if (!deps.isCurrent()) return 'late';
    deps.setError((e instanceof Error && e.message) || '拆分镜失败');
    return 'failed';
  }
  const current = deps.isCurrent();
  const report = result.conservation;
  if (report && !report.ok) {
    if (!current) return 'late';
    const why = report.why || '原文里有台词没有镜头承载';
    deps.setError(why);
    feedback.fail('先别生成：', why, { duration: 9000 });
    return 'refused';
  }
  const fit = fitBoardAt('split', result.shots, deps.durations);
  const board = fit ? fit.shots : result.shots.map((s) => ({ ...s }));
  const stored: BoardCacheSource = await save(
    ch.bookId,
    ch.chapterNo,
    ch.signature,
    board,
    result.fromAi,
    boardSeconds(board),
  ).catch(() => 'none' as const);
  if (!current || !deps.isCurrent()) return 'late';
  const added = report?.addedShots ?? 0;
  if (added > 0)
    feedback.toast(
      'info',
      `原文里有 ${added} 句台词被 AI 漏掉了，已自动补成独立镜头（画面描述取自这句台词前面的原文叙述，这一章共 ${result.shots.length} 镜）—— 请在下面核对这几镜`,
      { duration: 8000 },
    );
  if (fit) tellFit(feedback, fit.message);
  deps.apply(board, result.fromAi);
  if (stored === 'none') feedback.toast('warning', NOT_STORED_WARNING, { duration: 10000 });
  if (result.fromAi) {
    let text = `已拆成 ${board.length} 个镜头（时长按台词与画面算），可在下面逐段改`;
    if (ch.bible) {
      const c = bibleCounts(ch.bible);
      text += ` · 已按剧情设定对齐 ${c.characters} 个角色 / ${c.scenes} 个场景`;
    }
    feedback.toast('success', text, { duration: 3000 });
    return 'split';
  }
  deps.setError(result.why ? `AI 没连通：${result.why}` : 'AI 没连通');
  feedback.toast(
    'warning',
    `AI 没连通，已按原文分句粗分 ${board.length} 镜 —— 建议改一改，或点「重新拆分镜」再试`,
    {
      duration: 5000,
    },
  );
  return 'fallback';
}

/** The key of a chapter on screen: a flow compares it to tell a late answer. */
export function chapterKey(bookId: string, chapterNo: number): string {
  return `${bookId}::${chapterNo}`;
}
