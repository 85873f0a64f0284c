// The story-bible page's rules without the page: its route query, links to library items that
// are gone, the style text's commit, the gender guess for portraits, one-click completion, the
// batch derivation and the texts the page builds from a bible.
import { getBibleDoc, saveBibleDoc, type BibleDoc } from '@/stores/bibles';
import type { Book } from '@/stores/novels';
import type { Capabilities } from '@/stores/app';
import {
  MAX_LOCKED_FACES,
  normalizeBible,
  type Bible,
  type BibleCharacter,
  type BibleStyle,
} from '@/domain/bible';
import { shortStyleLabel, styleToText } from '@/domain/bibleStyle';

export const STORAGE_REFUSED_TEXT = '本地存储写入失败（可能空间不足）—— 这次的改动没能存下来';

// ---- route query ------------------------------------------------------------------------------

export interface BibleQuery {
  book: string;
  chapter: number;
}

function firstOf(v: unknown): unknown {
  return Array.isArray(v) ? v[0] : v;
}

export function chapterOf(v: unknown): number {
  const n = typeof v === 'number' ? v : Number(typeof v === 'string' && v.trim() ? v : Number.NaN);
  return Number.isFinite(n) ? Math.max(1, Math.floor(n)) : 1;
}

/** The book and chapter a route query names. */
export function readBibleQuery(query: Record<string, unknown>): BibleQuery {
  const book = firstOf(query.book);
  return { book: typeof book === 'string' ? book.trim() : '', chapter: chapterOf(firstOf(query.chapter)) };
}

/** The query the page writes back: `book` alone for chapter 1, with `chapter` otherwise. */
export function bibleQueryOf(book: string, chapter: number): Record<string, string> {
  if (!book) return {};
  return chapter === 1 ? { book } : { book, chapter: String(chapter) };
}

/** Whether the route query differs from what the page writes back (so it is replaced). */
export function queryNeedsRewrite(query: Record<string, unknown>, book: string, chapter: number): boolean {
  const want = bibleQueryOf(book, chapter);
  const keys = new Set([...Object.keys(query), ...Object.keys(want)]);
  for (const k of keys) if (query[k] !== want[k]) return true;
  return false;
}

/**
 * The location a route to the page is replaced by when its query is not written the page's way
 * (nothing when it is): the page is then opened once, at the rewritten query.
 */
export function canonicalBibleLocation(
  query: Record<string, unknown>,
): { path: '/bible'; query: Record<string, string>; replace: true } | null {
  const q = readBibleQuery(query);
  if (!queryNeedsRewrite(query, q.book, q.chapter)) return null;
  return { path: '/bible', query: bibleQueryOf(q.book, q.chapter), replace: true };
}

// ---- documents --------------------------------------------------------------------------------

/** A stored bible the page can edit: lists of objects and a style object. */
export function isUsableBible(v: unknown): boolean {
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return false;
  const b = v as Record<string, unknown>;
  const objects = (l: unknown) =>
    Array.isArray(l) && l.every((e) => typeof e === 'object' && e !== null && !Array.isArray(e));
  return (
    objects(b.characters) &&
    objects(b.scenes) &&
    typeof b.style === 'object' &&
    b.style !== null &&
    !Array.isArray(b.style)
  );
}

export function docKey(bookId: string, chapterNo: number): string {
  return `${bookId}|${chapterNo}`;
}

/** The bible with links to library characters and pictures that no longer exist removed. */
export function dropDanglingLinks(
  bible: Bible,
  hasCharacter: (id: string) => boolean,
  hasAsset: (id: string) => boolean,
): { bible: Bible; dropped: number } {
  let dropped = 0;
  const characters = bible.characters.map((c) => {
    if (!c.characterId || hasCharacter(c.characterId)) return c;
    dropped++;
    const { characterId: _gone, ...rest } = c;
    return rest;
  });
  const scenes = bible.scenes.map((s) => {
    if (!s.assetId || hasAsset(s.assetId)) return s;
    dropped++;
    const { assetId: _gone, ...rest } = s;
    return rest;
  });
  return { bible: { ...bible, characters, scenes }, dropped };
}

export function droppedLinksText(n: number): string {
  return `有 ${n} 项配的素材已经被删掉了，已按「未配」重算`;
}

export type ChapterChange = (bible: Bible) => boolean;

export type ChapterUpdate =
  | { status: 'stored'; doc: BibleDoc; persisted: boolean }
  | { status: 'unchanged'; doc: BibleDoc }
  | { status: 'missing' };

/**
 * Changes the stored bible of one book and chapter: `base` when given (the page's own copy of
 * that chapter), else the document read again from storage. The change answers whether it
 * changed anything; only then is the document stored.
 */
export function updateChapterBible(
  bookId: string,
  chapterNo: number,
  change: ChapterChange,
  base?: BibleDoc | null,
): ChapterUpdate {
  const doc = base ?? getBibleDoc(bookId, chapterNo);
  if (!doc || !isUsableBible(doc.bible)) return { status: 'missing' };
  const bible = normalizeBible(doc.bible);
  if (!change(bible)) return { status: 'unchanged', doc };
  const saved = saveBibleDoc({ ...doc, bible: bible as unknown as BibleDoc['bible'] });
  return { status: 'stored', doc: saved.doc, persisted: saved.persisted };
}

/** The character a result belongs to: by name, else by its index when that still exists. */
export function findCharacter(bible: Bible, name: string, index: number): BibleCharacter | null {
  return bible.characters.find((c) => c.name === name) ?? bible.characters[index] ?? null;
}

export function findScene(bible: Bible, name: string, index: number) {
  return bible.scenes.find((s) => s.name === name) ?? bible.scenes[index] ?? null;
}

// ---- style text -------------------------------------------------------------------------------

export interface StyleCommit {
  changed: boolean;
  style: BibleStyle;
}

/**
 * The style after the editor's text is committed (`saved` is the text the editor started from):
 * unchanged text changes nothing; the structured style as text drops the user's own text; an
 * empty text clears the style; the current own text changes nothing; anything else becomes it.
 */
export function commitStyleText(style: BibleStyle, text: string, saved: string): StyleCommit {
  const same = { changed: false, style };
  if (text === saved) return same;
  const t = text.trim();
  if (t === styleToText(style)) {
    if (style.brief === undefined) return same;
    const { brief: _dropped, ...rest } = style;
    return { changed: true, style: rest };
  }
  if (t === '') return { changed: true, style: { look: '', palette: '', suffix: '' } };
  if (t === (style.brief ?? '').trim()) return same;
  return { changed: true, style: { ...style, brief: t } };
}

const GENRE_LINE = /^\s*题材\s*[：:]/u;

/** Whether the category button shows: a real category that the style text does not name yet. */
export function categoryButtonShown(category: string, styleText: string): boolean {
  const c = category.trim();
  return c !== '' && c !== '未分类' && !styleText.includes(c);
}

/** The style text with its 题材 line set to the book's category (first line when there was none). */
export function applyCategory(styleText: string, category: string): string {
  const line = `题材：${category.trim()}`;
  const lines = styleText.split('\n');
  const at = lines.findIndex((l) => GENRE_LINE.test(l));
  if (at >= 0) {
    lines[at] = line;
    return lines.join('\n');
  }
  return styleText.trim() ? `${line}\n${styleText}` : line;
}

export function presetTooltip(p: { label: string; look: string; palette: string }): string {
  return `套用「${p.label}」—— ${p.look}；${p.palette}`;
}

// ---- portraits ----------------------------------------------------------------------------------

const FEMALE_WORDS = [
  '女性',
  '女的',
  '少女',
  '女人',
  '妈妈',
  '姐姐',
  '妹妹',
  '女士',
  '姑娘',
  '女孩',
  '妇人',
  '老妇',
  '婆婆',
  '嫂子',
  '尼姑',
  '嬷嬷',
  '丫鬟',
  '侍女',
  '小姐',
  '娘子',
  '闺',
];
const MALE_WORDS = [
  '男性',
  '男的',
  '男人',
  '爸爸',
  '哥哥',
  '弟弟',
  '先生',
  '少年',
  '男孩',
  '光棍',
  '官人',
  '和尚',
  '僧人',
  '僧',
  '道人',
  '道士',
  '掌柜',
  '老汉',
  '老者',
  '公公',
  '少爷',
  '老爷',
  '汉子',
  '壮汉',
  '后生',
  '青年',
  '小伙',
  '公子',
  '莽汉',
  '樵夫',
  '渔夫',
];

/** The gender a look text suggests: one side's words and none of the other's, else "other". */
export function guessGender(look: string): 'male' | 'female' | 'other' {
  const female = FEMALE_WORDS.some((w) => look.includes(w));
  const male = MALE_WORDS.some((w) => look.includes(w));
  if (female && !male) return 'female';
  if (male && !female) return 'male';
  return 'other';
}

export function portraitGender(c: BibleCharacter): 'male' | 'female' | 'other' {
  return c.gender ?? guessGender(c.style);
}

/** Where a generated picture is filed in the library. */
export function placementOf(
  book: Pick<Book, 'title' | 'chapters'> | null,
  title: string,
  chapterNo: number,
): { workTitle: string; chapterNo: number; chapterTitle: string } {
  const chapter = book?.chapters?.find((c) => c.no === chapterNo);
  const chapterTitle = typeof chapter?.title === 'string' && chapter.title.trim() ? chapter.title.trim() : '';
  return {
    workTitle: (book?.title ?? title ?? '').trim(),
    chapterNo,
    chapterTitle: chapterTitle || `第${chapterNo}章`,
  };
}

// ---- one-click completion -------------------------------------------------------------------

/** Locks unlocked characters in list order until the quota is full; counts the missing pictures. */
export function completeBible(bible: Bible): { bible: Bible; lockedNow: number; missingPictures: number } {
  let locked = bible.characters.filter((c) => c.locked === true).length;
  let lockedNow = 0;
  const characters = bible.characters.map((c) => {
    if (c.locked === true || locked >= MAX_LOCKED_FACES) return c;
    locked++;
    lockedNow++;
    return { ...c, locked: true as const };
  });
  const missingPictures =
    characters.filter((c) => !c.characterId).length + bible.scenes.filter((s) => !s.assetId).length;
  return { bible: { ...bible, characters }, lockedNow, missingPictures };
}

export function completionText(missingPictures: number): string {
  return missingPictures > 0
    ? `补好了不花钱的项（锁脸名额）；还有 ${missingPictures} 张图要你自己点「AI 生成」—— 出图按张计费，不代你花`
    : '都齐了，可以开机拍';
}

/**
 * The lock badge: the faces really locked (ticked and linked to a library character, whose
 * portrait the shots take) out of the most, and the ticked ones still waiting for a portrait; the
 * state counts every tick, as the limit does.
 */
export function lockQuota(bible: Bible): { text: string; state: 'ok' | 'full' | 'over' } {
  const ticked = bible.characters.filter((c) => c.locked === true);
  const faces = ticked.filter((c) => !!c.characterId).length;
  const waiting = ticked.length - faces;
  const n = ticked.length;
  return {
    text: `锁脸 ${faces}/${MAX_LOCKED_FACES}${waiting ? `（另有 ${waiting} 个待配定妆照）` : ''}`,
    state: n > MAX_LOCKED_FACES ? 'over' : n === MAX_LOCKED_FACES ? 'full' : 'ok',
  };
}

/** The derivation's done line; a time under a tenth of a second is not worth «0.0 秒». */
export function deriveDoneText(elapsedMs: number): string {
  const s = (Number(elapsedMs) || 0) / 1000;
  return s >= 0.05 ? `勘定完成（${s.toFixed(1)} 秒）` : '勘定完成';
}

// ---- batch derivation ---------------------------------------------------------------------------

/** The chapters of a book that have no document of their own, in chapter order. */
export function chaptersToDerive(book: Pick<Book, 'chapters'>, hasOwnDoc: (no: number) => boolean): number[] {
  return (Array.isArray(book.chapters) ? book.chapters : [])
    .map((c) => c.no)
    .filter((no) => typeof no === 'number' && Number.isFinite(no) && no >= 1)
    .sort((a, b) => a - b)
    .filter((no) => !hasOwnDoc(no));
}

const chapterList = (nos: number[]) => nos.map((n) => `第 ${n} 章`).join('、');

/** The book list's "<n> 字": the characters (code points) of the chapters' text, blanks not counted. */
export function bookCharacters(book: Pick<Book, 'chapters'>): number {
  let n = 0;
  for (const c of book.chapters) for (const ch of String(c.content ?? '')) if (!/\s/u.test(ch)) n++;
  return n;
}

export function batchConfirmText(title: string, nos: number[]): string {
  return [
    `会一章一章地勘定《${title || '这本书'}》里还没勘定的 ${nos.length} 章：${chapterList(nos)}。`,
    '',
    '每一章都是一次单独计费的 AI 调用；',
    '已经勘定过的章会跳过，不会重来；',
    '勘定期间请别关掉窗口，上方的进度条会显示进度。',
  ].join('\n');
}

export function batchEndText(title: string, total: number, failed: number[]): string {
  if (failed.length) {
    return `勘定结束，但有 ${failed.length} 章没成功（第 ${failed.join('、')} 章） —— 可以切到那一章单独点「勘定第 N 章」重试`;
  }
  return `《${title}》这 ${total} 章都勘定好了`;
}

export interface BatchState {
  running: boolean;
  done: number;
  total: number;
  failed: number[];
}

/**
 * Derives the chapters one after another, never two at once. `stopped` is asked before each
 * chapter: once it answers true no further chapter is started (the one running finishes).
 */
export async function runBatch(
  nos: number[],
  derive: (no: number) => Promise<{ ok: boolean }>,
  hooks: { stopped?: () => boolean; onProgress?: (s: BatchState) => void } = {},
): Promise<BatchState & { stoppedEarly: boolean }> {
  const state: BatchState = { running: true, done: 0, total: nos.length, failed: [] };
  hooks.onProgress?.({ ...state, failed: [...state.failed] });
  let stoppedEarly = false;
  for (const no of nos) {
    if (hooks.stopped?.()) {
      stoppedEarly = true;
      break;
    }
    let ok = false;
    try {
      ok = (await derive(no)).ok;
    } catch {
      ok = false;
    }
    if (ok) state.done++;
    else state.failed.push(no);
    hooks.onProgress?.({ ...state, failed: [...state.failed] });
  }
  state.running = false;
  hooks.onProgress?.({ ...state, failed: [...state.failed] });
  return { ...state, stoppedEarly };
}

// ---- what shooting will use -----------------------------------------------------------------------

/** The video-spec line from the capabilities' video models; empty when there is none. */
export function videoSpecLine(caps: Capabilities | null | undefined): string {
  const models = Array.isArray(caps?.videoModels)
    ? caps.videoModels.filter((m) => m && typeof m === 'object')
    : [];
  if (!models.length) return '';
  const m = models.find((x) => x.current === true) ?? models[0];
  const label = typeof m.label === 'string' ? m.label.trim() : '';
  if (!label) return '';
  const prefix = models.length > 1 ? '自动优选 · ' : '';
  const price = Number(m.listCreditsPerSec);
  return Number.isFinite(price) && price > 0
    ? `${prefix}${label} · ${price.toFixed(1)} 积分/秒`
    : `${prefix}${label}`;
}

export interface ShootingRow {
  label: string;
  value: string;
  empty: boolean;
}

export function shootingRows(bible: Bible, specLine: string): ShootingRow[] {
  const linked = bible.characters.filter((c) => c.characterId);
  const lead = linked.find((c) => c.locked === true) ?? linked[0];
  const scene = bible.scenes.find((s) => s.assetId);
  const style = shortStyleLabel(bible, 28);
  const rows: ShootingRow[] = [
    lead
      ? { label: '首帧', value: `@${lead.name}（定妆照 · 锁脸）`, empty: false }
      : { label: '首帧', value: '还没有锁脸的角色', empty: true },
    scene
      ? { label: '场景', value: `@${scene.name}（场景图）`, empty: false }
      : { label: '场景', value: '还没有配图的场景', empty: true },
    style
      ? { label: '总纲', value: style, empty: false }
      : { label: '总纲', value: '还没有视觉总纲', empty: true },
  ];
  if (specLine) rows.push({ label: '出片规格', value: specLine, empty: false });
  return rows;
}

// ---- start shooting ---------------------------------------------------------------------------

export type ShootChoice = { kind: 'go'; chapterNo: number } | { kind: 'choose'; preselect: number };

/** Which chapter shooting takes: none (0), the only one, or a choice with the current one preselected. */
export function shootChoice(book: Pick<Book, 'chapters'> | null, current: number): ShootChoice {
  const chapters = Array.isArray(book?.chapters) ? book.chapters : [];
  if (!chapters.length) return { kind: 'go', chapterNo: 0 };
  if (chapters.length === 1) return { kind: 'go', chapterNo: chapters[0].no };
  return {
    kind: 'choose',
    preselect: chapters.some((c) => c.no === current) ? current : chapters[0].no,
  };
}

export function noTextWarning(chapterNo: number): string {
  return chapterNo === 0
    ? '这本书还没有正文，先过去也只能看到空镜头表 —— 建议先回「故事创作」写点内容'
    : `第${chapterNo}章还没有正文，先过去也只能看到空镜头表 —— 建议先回「故事创作」写点内容`;
}

export function shotsQuery(bookId: string, chapterNo: number): { book: string; chapter: string } {
  return { book: bookId, chapter: String(Math.max(1, chapterNo)) };
}
