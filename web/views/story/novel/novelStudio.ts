// The novel studio's state: the bookshelf, the current book and chapter (held by identity, so a
// renumbering never moves the editor to another chapter), the one-second automatic save, chapter
// deletion with renumbering, and the writing assistants' runs and result panel. The page holds
// one `NovelStudio` over a reactive state and shows it; the texts it shows are built here too.
import type { Book, Chapter, ChapterReadiness } from '@/stores/novels';
import type { BibleDoc } from '@/stores/bibles';
import type { TypoHit, TypoReport } from '@/domain/textAnalysis';
import type { AiCostRequest } from '@/components/dialogRules';
import type { VoiceRules } from '@/stores/voiceRules';
import { guardReload } from '@/desktop/pageReload';
import { chapterStats, type ChapterStats } from './chapterStats';
import {
  NO_CHAPTER_WARNING,
  adoptIdea,
  assistantCostRequest,
  assistantErrorText,
  blankChapterWarning,
  chapterLabel,
  insertResult,
  polishCorrectionsToast,
  replacementText,
  type AssistantAnswer,
  type AssistantContext,
  type AssistantKind,
} from './writingAssistants';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';
import type { Notices } from '@/composables/useFeedback';
import { toRaw } from 'vue';

export const AUTO_SAVE_DELAY_MS = 1000;
export const NEW_BOOK_TITLE_MAX = 20;
export const CHAPTER_TITLE_MAX = 30;
export const TYPO_SHOWN = 12;
export const NO_LLM_NOTE = '云端 AI 未启用，当前仅本地写作/体检';
export const EMPTY_CHAPTER_HINT = '← 从左侧选择章节，或新建一章开写';
export const SAVE_REFUSED =
  '自动保存失败：本地存储空间不足，这次改动还没有存下。正文仍在编辑器里，下次改动会再试。';
export const NO_CONTENT_FOR_VIDEO = '本章还没有正文，先写点内容再做视频';

export interface StudioDeps {
  listBooks(): Book[];
  /** Stores the book; throws when the storage refuses it. */
  saveBook(book: Book): unknown;
  deleteBook(id: string): void;
  createBook(title: string): Book;
  newChapter(no: number): Chapter;
  /** Moves the book's chapter documents (old number → new, null: gone); false when not stored. */
  renumberChapters(bookId: string, moves: ReadonlyMap<number, number | null>): boolean;
  getBibleDoc(bookId: string, chapterNo: number): BibleDoc | null;
  confirm(message: string, title: string, confirmText: string): Promise<boolean>;
  confirmCost(req: AiCostRequest): Promise<boolean>;
  assistant(kind: AssistantKind, ctx: AssistantContext): Promise<AssistantAnswer>;
  loadVoiceRules(): VoiceRules;
  feedback: Notices;
  navigate(to: { path: string; query: Record<string, string> }): void;
  setTimer(run: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  now(): Date;
}

export interface StudioState {
  books: Book[];
  bookId: string;
  expanded: string[];
  /** The chapter in the editor, one of the current book's chapter objects. */
  chapter: Chapter | null;
  /** The editor's chapter's figures as last counted (frozen, so held as it is). */
  counted: Readonly<{ chapter: Chapter; stats: ChapterStats }> | null;
  bible: BibleDoc | null;
  llmEnabled: boolean;
  maximized: boolean;
  /** The time of the last automatic save that was stored; null after a refused one. */
  savedAt: Date | null;
  /** Set while the last save was refused: the change is only in the editor. */
  saveError: string | null;
  busy: AssistantKind | null;
  mode: AssistantKind | null;
  error: string | null;
  result: string;
  ideas: string[];
  charged: number | null;
  editing: boolean;
}

export function initialStudioState(): StudioState {
  return {
    books: [],
    bookId: '',
    expanded: [],
    chapter: null,
    counted: null,
    bible: null,
    llmEnabled: false,
    maximized: false,
    savedAt: null,
    saveError: null,
    busy: null,
    mode: null,
    error: null,
    result: '',
    ideas: [],
    charged: null,
    editing: false,
  };
}

export class NovelStudio {
  private timer: unknown = null;
  /** The book changed since its last stored save (still owed after a refused one). */
  private pending: Book | null = null;
  /** Rises whenever the assistant panel is cleared: an answer of an older run is dropped. */
  private run = 0;
  /** The chapter the shown result came from. */
  private resultChapter: Chapter | null = null;
  private disposed = false;

  constructor(
    private readonly deps: StudioDeps,
    readonly state: StudioState = initialStudioState(),
  ) {}

  // ---- books and chapters ----------------------------------------------------------------

  currentBook(): Book | null {
    return this.state.books.find((b) => b.id === this.state.bookId) ?? null;
  }

  /** The editor's chapter while it is still one of the current book's chapters. */
  currentChapter(): Chapter | null {
    const ch = this.state.chapter;
    const book = this.currentBook();
    return ch && book && book.chapters.includes(ch) ? ch : null;
  }

  /** Opens the page: the query's book when given, else the newest. */
  open(queryBook: unknown): void {
    this.reload();
    const first = this.state.books[0]?.id ?? '';
    this.state.bookId = typeof queryBook === 'string' && queryBook !== '' ? queryBook : first;
    this.state.expanded = this.state.bookId ? [this.state.bookId] : [];
    this.state.chapter = null;
    this.refreshBible();
  }

  /** The books from the store; a book whose change is still owed keeps its copy in memory. */
  private reload(): void {
    const owed = this.pending;
    this.state.books = this.deps.listBooks().map((b) => (owed && b.id === owed.id ? owed : b));
  }

  setCapabilities(caps: { llm?: { enabled?: boolean } } | null): void {
    if (this.disposed) return;
    this.state.llmEnabled = !!caps?.llm?.enabled;
  }

  refreshBible(): void {
    const id = this.state.bookId;
    this.state.bible = id ? this.deps.getBibleDoc(id, this.currentChapter()?.no || 1) : null;
  }

  selectBook(id: string): void {
    if (id === this.state.bookId) {
      const open = this.state.expanded.includes(id);
      this.state.expanded = open ? this.state.expanded.filter((x) => x !== id) : [...this.state.expanded, id];
      return;
    }
    this.flush();
    this.state.bookId = id;
    this.state.chapter = null;
    if (!this.state.expanded.includes(id)) this.state.expanded = [...this.state.expanded, id];
    this.state.maximized = false;
    this.clearAssistant();
    this.refreshBible();
  }

  selectChapter(book: Book, chapter: Chapter): void {
    if (book.id !== this.state.bookId) this.selectBook(book.id);
    this.state.chapter = chapter;
    this.recount();
    this.state.maximized = false;
    this.clearAssistant();
    this.refreshBible();
  }

  addChapter(): void {
    const book = this.currentBook();
    if (!book) return;
    book.chapters.push(this.deps.newChapter(book.chapters.length + 1));
    this.selectChapter(book, book.chapters[book.chapters.length - 1]!);
    this.changed(book);
  }

  /**
   * Deletes a chapter after confirmation and numbers the rest 1..n in their order. The editor
   * stays on the chapter it showed, under that chapter's new number; when the deleted one was
   * shown, the first chapter is. The book is stored at once and each chapter's story-bible
   * document moves with it; a refused save puts the chapter back.
   */
  async deleteChapter(chapter: Chapter): Promise<boolean> {
    const book = this.currentBook();
    if (!book || !book.chapters.includes(chapter)) return false;
    const ok = await this.deps.confirm('确认删除本章？此操作不可恢复。', '删除章节', '删除');
    if (!ok || this.disposed) return false;
    const at = book.chapters.indexOf(chapter);
    if (at < 0) return false;
    const before = book.chapters.slice();
    const numbers = before.map((c) => c.no);
    const moves = new Map<number, number | null>([[chapter.no, null]]);
    book.chapters.splice(at, 1);
    book.chapters.forEach((c, i) => {
      if (c.no !== i + 1) moves.set(c.no, i + 1);
      c.no = i + 1;
    });
    if (!this.store(book)) {
      book.chapters.splice(0, book.chapters.length, ...before);
      before.forEach((c, i) => (c.no = numbers[i]!));
      return false;
    }
    if (!this.deps.renumberChapters(book.id, moves)) {
      this.deps.feedback.toast('warning', '章节已删除，但剧情设定未能跟着重新编号：本地存储空间不足');
    }
    if (this.state.chapter === chapter) {
      this.state.chapter = book.chapters[0] ?? null;
      this.recount();
      this.clearAssistant();
    }
    this.refreshBible();
    return true;
  }

  /** Deletes the current book after confirmation; the first remaining one becomes current. */
  async deleteCurrentBook(): Promise<boolean> {
    const book = this.currentBook();
    if (!book) return false;
    const ok = await this.deps.confirm(
      `确认删除《${book.title}》？全部章节将一并删除，不可恢复。`,
      '删除作品',
      '删除',
    );
    if (!ok || this.disposed) return false;
    if (this.pending?.id === book.id) this.cancelSave();
    this.flush();
    try {
      this.deps.deleteBook(book.id);
    } catch (e) {
      this.deps.feedback.fail('删除失败：', e, { fallback: UNKNOWN_ERROR });
      return false;
    }
    this.reload();
    this.state.bookId = this.state.books[0]?.id ?? '';
    this.state.expanded = this.state.bookId ? [this.state.bookId] : [];
    this.state.chapter = null;
    this.clearAssistant();
    this.refreshBible();
    return true;
  }

  /** Creates a book from the new-book dialog; the warning text when it cannot, else null. */
  createNewBook(title: string, synopsis: string): string | null {
    if (!title.trim()) return '请先填写书名';
    this.flush();
    let book: Book;
    try {
      book = this.deps.createBook(title);
      const s = synopsis.trim();
      if (s) {
        book = { ...book, synopsis: s };
        this.deps.saveBook(book);
      }
    } catch (e) {
      return `创建失败：${errorTextOf(e, UNKNOWN_ERROR)}`;
    }
    this.reload();
    this.state.bookId = book.id;
    this.state.expanded = [book.id];
    this.state.chapter = null;
    this.clearAssistant();
    this.refreshBible();
    this.deps.feedback.toast('success', `已创建《${book.title}》`);
    return null;
  }

  /** A book stored by the import dialog becomes current. */
  imported(bookId: string): void {
    this.flush();
    this.reload();
    this.state.bookId = bookId;
    if (!this.state.expanded.includes(bookId)) this.state.expanded = [...this.state.expanded, bookId];
    this.state.chapter = null;
    this.clearAssistant();
    this.refreshBible();
  }

  /** Goes to the shot studio with a chapter that has text. */
  makeVideo(chapter: Chapter | null = this.currentChapter()): void {
    const book = this.currentBook();
    if (!book || !chapter) return;
    if (!chapter.content.trim()) {
      this.deps.feedback.toast('warning', NO_CONTENT_FOR_VIDEO);
      return;
    }
    this.deps.navigate(shotsRoute(book.id, chapter.no));
  }

  openBible(chapter: Chapter | null = this.currentChapter()): void {
    const book = this.currentBook();
    if (!book) return;
    this.deps.navigate(bibleRoute(book.id, chapter?.no ?? 1));
  }

  // ---- the open chapter's figures -----------------------------------------------------------

  /**
   * The editor's chapter's words, length, readiness and typos, as counted when its text last
   * paused: reading them does not read the text, so typing redraws none of what shows them.
   */
  editorStats(): ChapterStats | null {
    const ch = this.currentChapter();
    if (!ch) return null;
    const c = this.state.counted;
    return c && c.chapter === ch ? c.stats : chapterStats(ch);
  }

  /** The figures of one of the current book's chapters; the editor's as last counted. */
  statsOf(chapter: Chapter): ChapterStats {
    const c = this.state.counted;
    return c && c.chapter === chapter && chapter === this.state.chapter ? c.stats : chapterStats(chapter);
  }

  /** Counts the editor's chapter now (a new chapter opened, the typing paused). */
  private recount(): void {
    const ch = this.state.chapter;
    if (!ch) return;
    const stats = chapterStats(ch);
    const c = this.state.counted;
    if (!c || c.chapter !== ch || c.stats !== stats)
      this.state.counted = Object.freeze({ chapter: ch, stats });
  }

  // ---- typing ------------------------------------------------------------------------------

  /**
   * A keystroke in the editor's text field. The text goes into the chapter at once, so that every
   * save stores it, but unseen by what shows the chapter: the field already shows it, and its
   * figures follow when the typing pauses (a key redraws nothing, however long the chapter). Then
   * the one-second save restarts. A chapter no longer in the editor takes nothing.
   */
  typed(chapter: Chapter, text: string): void {
    const book = this.currentBook();
    if (!book || chapter !== this.currentChapter()) return;
    toRaw(chapter).content = text;
    this.changed(book);
  }

  // ---- automatic save ----------------------------------------------------------------------

  /**
   * Something in the book changed: one second after the last change it is stored and the open
   * chapter is counted again.
   */
  changed(book: Book | null = this.currentBook()): void {
    if (!book || this.disposed) return;
    if (this.pending && this.pending !== book) this.flush();
    this.pending = book;
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = this.deps.setTimer(() => {
      this.timer = null;
      this.flush();
      this.recount();
    }, AUTO_SAVE_DELAY_MS);
  }

  /** Whether a change waits to be stored. */
  get hasPending(): boolean {
    return this.pending !== null;
  }

  /** Stores the waiting change now (leaving the page, switching books); false when refused. */
  flush(): boolean {
    if (this.timer !== null) {
      this.deps.clearTimer(this.timer);
      this.timer = null;
    }
    const book = this.pending;
    if (!book) return true;
    return this.store(book);
  }

  private cancelSave(): void {
    if (this.timer !== null) this.deps.clearTimer(this.timer);
    this.timer = null;
    this.pending = null;
  }

  private store(book: Book): boolean {
    try {
      this.deps.saveBook(book);
    } catch {
      // The change stays owed: the next change, or leaving the page, tries again.
      this.pending = book;
      if (this.state.saveError === null)
        this.deps.feedback.toast('warning', SAVE_REFUSED, { duration: 6000 });
      this.state.saveError = SAVE_REFUSED;
      this.state.savedAt = null;
      return false;
    }
    if (this.pending === book) this.pending = null;
    this.state.saveError = null;
    this.state.savedAt = this.deps.now();
    return true;
  }

  // ---- writing assistants --------------------------------------------------------------------

  /** Empties the result panel and ends the busy state; an answer still on its way is dropped. */
  clearAssistant(): void {
    this.run++;
    this.resultChapter = null;
    this.state.busy = null;
    this.state.mode = null;
    this.state.error = null;
    this.state.result = '';
    this.state.ideas = [];
    this.state.charged = null;
    this.state.editing = false;
  }

  private stale(run: number, chapter: Chapter): boolean {
    return this.disposed || run !== this.run || this.currentChapter() !== chapter;
  }

  async runAssistant(kind: AssistantKind): Promise<void> {
    if (this.state.busy !== null || this.disposed) return;
    const book = this.currentBook();
    const chapter = this.currentChapter();
    if (!book || !chapter) {
      this.deps.feedback.toast('warning', NO_CHAPTER_WARNING);
      return;
    }
    const blank = blankChapterWarning(kind, chapter.content);
    if (blank) {
      this.deps.feedback.toast('warning', blank);
      return;
    }
    const run = this.run;
    const ok = await this.deps.confirmCost(assistantCostRequest(kind, chapter.content));
    if (!ok || this.stale(run, chapter)) return;
    this.clearAssistant();
    const mine = this.run;
    this.state.busy = kind;
    this.state.mode = kind;
    this.resultChapter = chapter;
    const ctx: AssistantContext = {
      bookTitle: book.title,
      synopsis: book.synopsis,
      chapterTitle: chapter.title,
      chapterNo: chapter.no,
      content: chapter.content,
    };
    try {
      const answer = await this.deps.assistant(kind, ctx);
      if (this.stale(mine, chapter)) return;
      this.state.charged = answer.credits;
      if (answer.kind === 'ideas') this.state.ideas = answer.ideas;
      else this.state.result = answer.text;
    } catch (e) {
      if (this.stale(mine, chapter)) return;
      this.state.error = assistantErrorText(e);
    } finally {
      if (!this.stale(mine, chapter)) this.state.busy = null;
    }
  }

  /** The chapter the shown result belongs to, while it is still the one in the editor. */
  private resultTarget(): Chapter | null {
    const ch = this.resultChapter;
    return ch && ch === this.currentChapter() ? ch : null;
  }

  insertResult(): void {
    const ch = this.resultTarget();
    if (!ch || !this.state.result) return;
    ch.content = insertResult(ch.content, this.state.result, ch.title, ch.no);
    this.clearAssistant();
  }

  /** "覆盖本章全文": only the chapter the result came from is written. */
  replaceChapter(): void {
    const ch = this.resultTarget();
    const kind = this.state.mode;
    if (!ch || !kind || !this.state.result) return;
    const r = replacementText(kind, this.state.result, ch.title, ch.no, this.deps.loadVoiceRules());
    if (r.corrections > 0) this.deps.feedback.toast('success', polishCorrectionsToast(r.corrections));
    ch.content = r.text;
    this.clearAssistant();
  }

  adoptIdea(index: number): void {
    const ch = this.resultTarget();
    const idea = this.state.ideas[index];
    if (!ch || idea === undefined) return;
    ch.content = adoptIdea(ch.content, idea);
    this.state.ideas = this.state.ideas.filter((_x, i) => i !== index);
  }

  discardResult(): void {
    this.clearAssistant();
  }

  /** The page goes: the waiting change is stored and late answers are dropped. */
  dispose(): void {
    this.flush();
    this.disposed = true;
    this.run++;
  }
}

// ---- leaving the page --------------------------------------------------------------------

interface VisibilityTarget {
  visibilityState: string;
  addEventListener(type: string, fn: () => void): void;
  removeEventListener(type: string, fn: () => void): void;
}

interface EventTarget {
  addEventListener(type: string, fn: () => void): void;
  removeEventListener(type: string, fn: () => void): void;
}

/**
 * Stores the waiting change when the page is hidden or unloaded, and before the page loads again
 * (F5 in the desktop program waits for it, and for what `flush` answers: the archive copy written
 * after it); returns the unbinding.
 */
export function flushOnPageHide(flush: () => unknown, doc: VisibilityTarget, win: EventTarget): () => void {
  const onVisibility = () => {
    if (doc.visibilityState === 'hidden') flush();
  };
  doc.addEventListener('visibilitychange', onVisibility);
  win.addEventListener('pagehide', flush);
  const unguard = guardReload({
    beforeReload: async () => {
      await flush();
      return true;
    },
  });
  return () => {
    doc.removeEventListener('visibilitychange', onVisibility);
    win.removeEventListener('pagehide', flush);
    unguard();
  };
}

// ---- routes --------------------------------------------------------------------------------

export function bibleRoute(bookId: string, chapterNo: number) {
  return { path: '/bible', query: { book: bookId, chapter: String(Math.max(1, chapterNo || 1)) } };
}

export function shotsRoute(bookId: string, chapterNo: number) {
  return { path: '/shots', query: { book: bookId, chapter: String(Math.max(1, chapterNo || 1)) } };
}

// ---- shown texts ---------------------------------------------------------------------------

function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

export function savedLabel(at: Date): string {
  return `已自动保存 ${pad2(at.getHours())}:${pad2(at.getMinutes())}:${pad2(at.getSeconds())}`;
}

/** Whether a text holds anything but white space (a blank chapter cannot be made a video). */
export function hasText(text: string): boolean {
  return /\S/.test(text);
}

export function chapterName(ch: Pick<Chapter, 'title' | 'no'>): string {
  return chapterLabel(ch.title, ch.no);
}

export function chapterWords(
  ch: Pick<Chapter, 'wordCount' | 'content'>,
  count: (t: string) => number,
): number {
  return ch.wordCount || count(ch.content);
}

export function bookSummary(book: Book, wordsOf: (ch: Chapter) => number): string {
  const words = book.chapters.reduce((n, c) => n + wordsOf(c), 0);
  return `${book.chapters.length} 章 · ${words} 字`;
}

export interface ReadinessItem {
  ok: boolean;
  text: string;
}

export function readinessTitle(r: ChapterReadiness): string {
  return r.ready ? '本章拍片就绪' : '本章还在写作中';
}

export function readinessItems(r: ChapterReadiness, words: number): ReadinessItem[] {
  const items: [boolean, string][] = [
    [r.wordOk, ` 字数≥300（${words}）`],
    [r.hookOk, ' 开头有钩子'],
    [r.twistOk, ' 结尾有悬念'],
    [r.quoteOk, ' 对白带引号'],
    [r.typoOk, ' 无错别字' + (r.typoOk ? '' : `（${r.typoCount} 处）`)],
  ];
  return items.map(([ok, text]) => ({ ok, text: (ok ? '✓' : '○') + text }));
}

export interface TypoSection {
  heading: string;
  items: string[];
  more: string | null;
}

function section(heading: string, hits: readonly TypoHit[], item: (h: TypoHit) => string): TypoSection {
  return {
    heading,
    items: hits.slice(0, TYPO_SHOWN).map(item),
    more: hits.length > TYPO_SHOWN ? `…共 ${hits.length} 处` : null,
  };
}

/** The typo box's sections; empty when nothing was found. */
export function typoSections(report: TypoReport): TypoSection[] {
  const out: TypoSection[] = [];
  if (report.words.length)
    out.push(
      section(`疑似错别字 ${report.words.length} 处：`, report.words, (h) => `${h.wrong} → ${h.right}`),
    );
  if (report.repeats.length)
    out.push(
      section(
        `疑似重复字 ${report.repeats.length} 处（也可能是对白结巴，请自行核对）：`,
        report.repeats,
        (h) => h.wrong,
      ),
    );
  return out;
}

export interface NextStep {
  label: string;
  tag: string;
  tip: string;
}

export function nextStep(doc: BibleDoc | null, bookTitle: string, chapterNo: number): NextStep {
  const no = Math.max(1, chapterNo || 1);
  if (doc) {
    const bible = doc.bible ?? { characters: [], scenes: [] };
    const chars = Array.isArray(bible.characters) ? bible.characters.length : 0;
    const scenes = Array.isArray(bible.scenes) ? bible.scenes.length : 0;
    const tag = `${chars} 角色 · ${scenes} 场景`;
    return { label: '剧情设定', tag, tip: `《${bookTitle}》第 ${no} 章的剧情设定：${tag}。点开可以改` };
  }
  return {
    label: '下一步 · 剧情设定',
    tag: '未定',
    tip: `《${bookTitle}》第 ${no} 章还没定过角色长相和场景 —— 先定死再出片，每一镜才不会一集一个样`,
  };
}
