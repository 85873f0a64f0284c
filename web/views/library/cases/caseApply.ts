// Carrying a case into the studios: an example case of the case library or a bought market case
// goes to the video studio (a prompt, or a prompt with its shots) or to the library page (a
// picture description) through one-shot session hand-offs, and a story case continues as a book.
import { feedback } from '@/composables/useFeedback';
import { readLocal, takeSession, writeLocal, writeSession } from '@/api/storage';
import { cutUtf16 } from '@/domain/textCut';
import type { CaseHandoff, ExampleCase } from '@/stores/casesTypes';
import { createBook, deleteBook, listBooks, saveBook } from '@/stores/novels';
import { setStudioHandoff, setStudioPrompt, type StudioHandoff } from '@/stores/handoffs/studioHandoff';
import { getCaseContent, type CaseContent, type CaseContentShot } from '@/stores/caseMarket';
import { textOf } from '@/domain/guards';

export const LIBRARY_PROMPT_KEY = 'quorix_library_prompt';
export const CASE_NOVEL_LINK_KEY = 'quorix_case_novel_link';
export const HANDOFF_TEXT_MAX = 200;

export const REFUSED_HANDOFF_TEXT = '浏览器不让写入临时存储，内容没能带过去，可在详情里复制内容使用';
export const NOTHING_TO_APPLY_TEXT = '该作品没有可直接套用的内容，可在详情里复制内容使用';
export const REFUSED_BOOK_TEXT = '保存失败：本地存储空间不足，没能放进故事创作';

export interface LibraryPrompt {
  prompt: string;
  title?: string;
}

/** The part of a router the hand-offs use. */
export interface CaseRouter {
  push(to: string | { path: string; query?: Record<string, string> }): unknown;
}

export function setLibraryPrompt(prompt: LibraryPrompt): boolean {
  return writeSession(LIBRARY_PROMPT_KEY, JSON.stringify(prompt));
}

export function takeLibraryPrompt(): LibraryPrompt | null {
  const text = takeSession(LIBRARY_PROMPT_KEY);
  if (text === null) return null;
  try {
    const raw = JSON.parse(text) as unknown;
    if (!raw || typeof raw !== 'object') return null;
    const r = raw as Record<string, unknown>;
    const prompt = typeof r.prompt === 'string' ? r.prompt.trim() : '';
    if (!prompt) return null;
    const title = typeof r.title === 'string' ? r.title.trim() : '';
    return title ? { prompt, title } : { prompt };
  } catch {
    return null;
  }
}

// ---- texts -----------------------------------------------------------------------------------

const collapse = (v: unknown) => textOf(v).replace(/\s+/g, ' ').trim();

/** White space collapsed, trimmed, cut to 200 characters with "…" after a cut. */
export function cutText(text: unknown, max = HANDOFF_TEXT_MAX): string {
  const t = collapse(text);
  return t.length > max ? cutUtf16(t, max) + '…' : t;
}

/** A case's shots: the prompt (else the description), trimmed, and the duration; empty ones dropped. */
export function caseShotList(shots: unknown): { prompt: string; duration: number }[] {
  if (!Array.isArray(shots)) return [];
  const out: { prompt: string; duration: number }[] = [];
  for (const s of shots as CaseContentShot[]) {
    if (!s || typeof s !== 'object') continue;
    const prompt = (textOf(s.prompt).trim() || textOf(s.desc)).trim();
    const d = Number(s.duration);
    if (prompt) out.push({ prompt, duration: s.duration === undefined || !Number.isFinite(d) ? 0 : d });
  }
  return out;
}

/** One prompt text from a case's hand-off. */
export function handoffPromptText(handoff: CaseHandoff | null | undefined): string {
  if (!handoff || typeof handoff !== 'object') return '';
  if (handoff.studio) return collapse(handoff.studio.prompt);
  if (handoff.drama) {
    const d = handoff.drama;
    return [textOf(d.prompt).trim(), d.genre ? `题材：${d.genre}` : '', d.style ? `风格：${d.style}` : '']
      .filter(Boolean)
      .join('，')
      .trim();
  }
  if (handoff.product) {
    const p = handoff.product;
    const points = Array.isArray(p.points) ? p.points.filter(Boolean).join('、') : textOf(p.points);
    return [
      p.name ? `商品：${p.name}` : '',
      points ? `卖点：${points}` : '',
      p.style ? `风格：${p.style}` : '',
    ]
      .filter(Boolean)
      .join('；')
      .trim();
  }
  return cutText(handoff.novel?.rawText);
}

const sum = (shots: { duration: number }[]) => shots.reduce((n, s) => n + s.duration, 0);

/** The studio hand-off of an example case with shots; null without shots. */
export function studioHandoffFromCase(c: ExampleCase): StudioHandoff | null {
  const shots = caseShotList(c.shots);
  if (!shots.length) return null;
  const outline = (c.outline ?? []).map((l) => textOf(l).trim()).find(Boolean);
  const prompt = outline || handoffPromptText(c.handoff) || cutUtf16(collapse(c.novelText), HANDOFF_TEXT_MAX);
  return { mode: 'video', prompt, shots, seconds: sum(shots), title: c.title };
}

function refused(): false {
  feedback.toast('warning', REFUSED_HANDOFF_TEXT);
  return false;
}

/** Applies a market case's content: to the library page (a picture case), to the video studio
 *  (shots or a prompt). True when something was handed over; a refused write hands nothing over
 *  and navigates nowhere. */
export function applyCaseContent(content: CaseContent, router: CaseRouter): boolean {
  const studio = content.handoff && typeof content.handoff === 'object' ? content.handoff.studio : undefined;
  const contentShots = caseShotList(content.shots);
  const cut = cutUtf16(collapse(content.novelText), HANDOFF_TEXT_MAX);
  const title = textOf(content.title).trim();
  if (studio || contentShots.length) {
    const mode = studio?.mode === 'image' ? 'image' : 'video';
    const shots = contentShots.length ? contentShots : caseShotList(studio?.shots);
    const studioPrompt = collapse(studio?.prompt);
    if (mode === 'image') {
      const prompt = studioPrompt || cut;
      if (prompt) {
        if (!setLibraryPrompt({ prompt, title })) return refused();
        router.push('/library');
        return true;
      }
    } else if (shots.length) {
      const seconds = Number(studio?.seconds);
      const handoff: StudioHandoff = {
        mode,
        prompt: studioPrompt || cut,
        shots,
        seconds: Number.isFinite(seconds) && seconds > 0 ? seconds : sum(shots),
        title,
      };
      if (!setStudioHandoff(handoff)) return refused();
      router.push('/studio');
      return true;
    }
  }
  const prompt = handoffPromptText(content.handoff) || cut;
  if (!prompt) {
    feedback.toast('info', NOTHING_TO_APPLY_TEXT);
    return false;
  }
  if (!setStudioPrompt(prompt)) return refused();
  router.push('/studio');
  return true;
}

/** Fetches a bought case's content and applies it; false when it cannot be fetched, is not
 *  allowed or carries nothing to apply. */
export async function applyMarketCase(caseId: string, router: CaseRouter, title?: string): Promise<boolean> {
  let content: CaseContent;
  try {
    content = await getCaseContent(caseId);
  } catch {
    return false; // the API client has shown the failure
  }
  if (content.allowed !== true) {
    feedback.toast('warning', textOf(content.deniedReason) || '购买后即可取用完整内容');
    return false;
  }
  const done = applyCaseContent(content, router);
  if (done) {
    feedback.toast('success', `已套用《${title || textOf(content.title)}》，改成你自己的内容即可`);
  }
  return done;
}

// ---- example cases ---------------------------------------------------------------------------

/** The case text of an example case: its novel text, else its novel hand-off's raw text. */
export function caseText(c: ExampleCase): string {
  return textOf(c.novelText).trim() || textOf(c.handoff?.novel?.rawText).trim();
}

export function readCaseNovelLinks(): Record<string, string> {
  try {
    const raw = JSON.parse(readLocal(CASE_NOVEL_LINK_KEY) ?? '') as unknown;
    if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return {};
    const out: Record<string, string> = {};
    for (const [k, v] of Object.entries(raw)) if (typeof v === 'string') out[k] = v;
    return out;
  } catch {
    return {};
  }
}

function writeCaseNovelLinks(map: Record<string, string>): void {
  writeLocal(CASE_NOVEL_LINK_KEY, JSON.stringify(map)); // a refused write is ignored
}

export type ContinueResult =
  | { kind: 'opened'; bookId: string; message: string }
  | { kind: 'created'; bookId: string; message: string }
  | { kind: 'none'; message: string }
  | { kind: 'refused'; message: string };

/** Continues a story case as the member's own book: the linked book when it still exists, else a
 *  new book holding the case text. A refused save removes the empty book and links nothing. */
export function continueStoryCase(c: ExampleCase, router: CaseRouter): ContinueResult {
  const text = caseText(c);
  if (!text) return { kind: 'none', message: '该案例没有正文，无法继续编辑' };
  const links = readCaseNovelLinks();
  const linked = links[c.id];
  if (linked) {
    if (listBooks().some((b) => b.id === linked)) {
      router.push({ path: '/novel', query: { book: linked } });
      return { kind: 'opened', bookId: linked, message: `已打开《${c.title}》继续编辑` };
    }
    delete links[c.id];
    writeCaseNovelLinks(links);
  }
  let bookId = '';
  try {
    const book = createBook(c.title, c.genre || undefined);
    bookId = book.id;
    book.synopsis = `来自案例库《${c.title}》：${c.summary ?? ''}`.trim();
    book.chapters = [{ no: 1, title: '案例原文', content: text, wordCount: 0 }];
    saveBook(book);
  } catch {
    if (bookId) {
      try {
        deleteBook(bookId);
      } catch {
        /* the shelf cannot be written at all; nothing more to undo */
      }
    }
    return { kind: 'refused', message: REFUSED_BOOK_TEXT };
  }
  writeCaseNovelLinks({ ...links, [c.id]: bookId });
  router.push({ path: '/novel', query: { book: bookId } });
  return { kind: 'created', bookId, message: `已把《${c.title}》放进故事创作，接着往下写就行` };
}

export type SendResult = { ok: true; message?: string } | { ok: false; message: string; refused?: boolean };

/** Sends an example case to the video studio: its shots when it has some, else its prompt. */
export function sendCaseToStudio(c: ExampleCase, router: CaseRouter): SendResult {
  const handoff = studioHandoffFromCase(c);
  if (handoff?.shots?.length) {
    if (!setStudioHandoff(handoff)) return { ok: false, message: REFUSED_HANDOFF_TEXT, refused: true };
    router.push('/studio');
    return { ok: true, message: `已把《${c.title}》的 ${handoff.shots.length} 个镜头摆进视频创作` };
  }
  const prompt = handoffPromptText(c.handoff);
  if (!prompt) return { ok: false, message: '该案例没有可直接套用的内容，可在详情里复制内容使用' };
  if (!setStudioPrompt(prompt)) return { ok: false, message: REFUSED_HANDOFF_TEXT, refused: true };
  router.push('/studio');
  return { ok: true };
}
