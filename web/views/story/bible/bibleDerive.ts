// Deriving a chapter's story bible through the language model, and rewriting one character's look.
// Every failure comes back as `ok: false` with the text the page shows; nothing here throws.
import { llmChatContent } from '@/api/client';
import { parseLooseJson } from '@/domain/textAnalysis';
import { getBibleDoc, getBibleDocOrDraft, saveBibleDoc, type BibleDoc } from '@/stores/bibles';
import { getBook, type Book } from '@/stores/novels';
import { mergeDerivedBible, normalizeBible, type Bible } from '@/domain/bible';
import { genreAnchorLine, type GenreAnchor, type StyleAnchor } from '@/domain/bibleStyle';
import { cutUtf16 } from '@/domain/textCut';
import { isRecord, textOf } from '@/domain/guards';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';

/** Characters of novel text sent for one derivation. */
export const BIBLE_SOURCE_MAX_CHARS = 6_000;
export const BIBLE_DERIVE_MAX_TOKENS = 8_192;
export const LOOK_REFINE_TEMPERATURE = 0.7;
export const LOOK_REFINE_MAX_TOKENS = 512;
export const LOOK_REFINE_MAX_CHARS = 200;

export const BIBLE_DERIVE_PROMPT = [
  '你是影视前期统筹。下面是一部小说的正文，请通读后输出这份作品的**设定集**。',
  '这是汇总而不是摘抄：同一个角色或地点在好几章里出现，只列一条；地点把它出现过的章节写进 usedIn；只被提到、从没出场的人不要列。',
  '只输出一个 JSON 对象，不要任何解释、不要 Markdown 代码块之外的文字。对象形如：',
  '{',
  '  "characters": [{"name": "角色名", "role": "lead 或 support", "gender": "male 或 female", "style": "外貌与人设描述，30字以上，必须写明五官与脸型，要能拿去生成定妆照"}],',
  '  "scenes": [{"name": "场景名", "desc": "场景外观描述，20字以上", "usedIn": ["第1章", "第3章"]}],',
  '  "style": {"genre": "题材（如 古装 / 仙侠 / 都市）", "era": "年代（如 南宋 / 上世纪九十年代）", "look": "全剧统一的画面质感", "palette": "全剧统一的色调", "suffix": "写在每条画面描述末尾的风格后缀词"}',
  '}',
  '角色按出场重要度排序，主角在前。场景按重要度排序。',
  '',
  '【角色 style 的写法 —— 它直接决定定妆照像不像、会不会撞脸】这段话是生图的**唯一依据**：',
  '· 必须写脸和身形：脸型、眉眼、鼻唇、肤色、发型发色、看上去多大年纪、身材高矮胖瘦。',
  '· 标志性的衣着或道具写一两件就够。',
  '· 不许写剧情、心理、动作和人物关系。',
  '  反例：「面容清秀的少年，眉目俊朗，因父亲被害立誓复仇」—— 后半句是剧情，对出图没有用。',
  '· 【最重要】同一章里的角色必须**一眼能区分**：不许用同一套句式、同一批词。',
  '  反例：「剑眉星目、身材挺拔的青年，人称小白龙」和「剑眉星目、身材挺拔的青年，人称黑旋风」—— 只差一个外号，画出来就是同一张脸。',
  '  每个人的脸都要单独写，脸型、眉眼、鼻唇至少两处和别人不一样。',
  '· 每人 30-60 字，宁可多写脸、少写身份。',
  '',
  '【性别 gender】按正文判 male 或 female；实在判不出来就写 other，**不许瞎猜**。',
  '',
  '【题材 genre 与年代 era】',
  '· 从正文里的人名、官职、地名、器物和称呼判断题材与年代；',
  '· 若上文给了【题材锚】，**以用户给的为准**，不许改判；',
  '· 实在判不出来就写空字符串：宁可不锚，也不要锚错。',
].join('\n');

export const LOOK_REFINE_PROMPT = [
  '你是影视造型指导。下面给你一个角色的现有描述，请把它改写成**能直接拿去生成定妆照**的外貌描述。',
  '【必须做到】',
  '1. 只写长相：脸型、眉眼、鼻唇、肤色、发型发色、看上去多大年纪、身材。',
  '2. 描述里已经写对的性别、年代和身份保持不变。',
  '3. 标志性的衣着或道具最多写一两件。',
  '4. 不写剧情、心理、动作和人物关系。',
  '5. 外号可以留，但不能只靠外号和别人区分。',
  '【输出格式】只输出改写后的这一句话本身（30-60 字），不要解释、不要引号、不要换行、不要加序号。',
].join('\n');

export const BLANK_REPLY_ERROR =
  '模型这次没有返回任何内容（多半是输出被中断）—— 直接重试一次；若连续这样，请到系统设置里看 AI 服务状态';
export const UNUSABLE_REPLY_ERROR =
  '模型这次没给出可用的剧情设定 —— 返回的内容不是能用的设定集，直接重试一次通常就好';

export interface BibleSource {
  text: string;
  label: string;
  usedChapters: number;
  totalChapters: number;
  /** Content characters taken (headings excluded). */
  chars: number;
  truncated: boolean;
  midChapterCut: boolean;
  usedNos: number[];
}

export type DeriveResult =
  { ok: true; doc: BibleDoc; elapsedMs: number; persisted: boolean } | { ok: false; error: string };

export type RefineResult = { ok: true; style: string } | { ok: false; error: string };

function chapterNumber(n: unknown, fallback: number): number {
  const v = typeof n === 'number' ? n : Number.NaN;
  return Number.isFinite(v) ? Math.floor(v) : fallback;
}

function rangeLabel(nos: number[]): string {
  if (nos.length === 1) return `第 ${nos[0]} 章`;
  const consecutive = nos.every((n, i) => i === 0 || n === nos[i - 1] + 1);
  return consecutive ? `第 ${nos[0]}–${nos[nos.length - 1]} 章` : `第 ${nos.join('、')} 章`;
}

/** The novel text one derivation reads: one chapter, or the whole book for chapter 0. */
export function bibleSourceText(bookId: string, chapterNo = 0): BibleSource | null {
  let book: Book;
  try {
    book = getBook(bookId);
  } catch {
    return null;
  }
  try {
    const want = chapterNumber(chapterNo, 0);
    const candidates = (Array.isArray(book.chapters) ? book.chapters : [])
      .filter((c) => isRecord(c) && textOf(c.content).trim() !== '')
      .filter((c) => want === 0 || c.no === want)
      .sort((a, b) => Number(a.no) - Number(b.no));
    const blocks: string[] = [];
    const usedNos: number[] = [];
    let total = 0;
    let chars = 0;
    let midChapterCut = false;
    for (const c of candidates) {
      const heading = `第${c.no}章 ${textOf(c.title)}`;
      const content = textOf(c.content).trim();
      const block = `${heading}\n${content}`.trim();
      if (total + block.length > BIBLE_SOURCE_MAX_CHARS) {
        if (blocks.length > 0) break;
        const kept = cutUtf16(content, BIBLE_SOURCE_MAX_CHARS - heading.length - 1);
        blocks.push(`${heading}\n${kept}`.trim());
        usedNos.push(c.no);
        chars += kept.length;
        midChapterCut = true;
        break;
      }
      blocks.push(block);
      usedNos.push(c.no);
      total += block.length;
      chars += content.length;
    }
    return {
      text: blocks.join('\n\n'),
      label: usedNos.length ? `${rangeLabel(usedNos)} · ${chars} 字` : '',
      usedChapters: blocks.length,
      totalChapters: candidates.length,
      chars,
      truncated: blocks.length < candidates.length,
      midChapterCut,
      usedNos,
    };
  } catch {
    return null;
  }
}

/**
 * The user message of a derivation. The source is already capped at `BIBLE_SOURCE_MAX_CHARS`, so
 * the truncation header only guards a longer text handed in directly.
 */
export function bibleUserMessage(source: string, anchorLine: string): string {
  const parts: string[] = [];
  if (anchorLine) parts.push(`${anchorLine}\n`);
  if (source.length > BIBLE_SOURCE_MAX_CHARS) {
    parts.push(
      `【小说正文（已截断，仅勘定前 ${BIBLE_SOURCE_MAX_CHARS} 字）】\n${cutUtf16(source, BIBLE_SOURCE_MAX_CHARS)}`,
    );
  } else {
    parts.push(`【小说正文】\n${source}`);
  }
  parts.push(
    anchorLine
      ? '\n\n请输出设定集 JSON。（记住：题材与年代按上面给的锚走，人物造型必须符合它。）'
      : '\n\n请输出设定集 JSON。',
  );
  return parts.join('');
}

function looksLikeBible(v: unknown): boolean {
  return isRecord(v) && ('characters' in v || 'scenes' in v || 'style' in v);
}

/** The model's answer as a bible; nothing when it holds no characters, scenes or style suffix. */
export function parseBibleReply(reply: string): Bible | null {
  if (textOf(reply).trim() === '') return null;
  const value = parseLooseJson(reply, 'object', looksLikeBible);
  if (value === undefined) return null;
  const bible = normalizeBible(value);
  if (!bible.characters.length && !bible.scenes.length && !bible.style.suffix) return null;
  return bible;
}

function storedBible(doc: BibleDoc | null | undefined): Bible | null {
  return doc ? normalizeBible(doc.bible) : null;
}

/**
 * Derives the bible of one chapter and stores it. The fresh answer is merged into the chapter's
 * document as stored when the answer arrives, so links, locks and style text saved during the
 * model call are kept.
 */
export async function deriveBible(bookId: string, chapterNo = 1): Promise<DeriveResult> {
  try {
    const id = textOf(bookId).trim();
    if (!id) return { ok: false, error: '没有指定要勘定哪本书' };
    const no = Math.max(1, chapterNumber(chapterNo, 1));
    let book: Book;
    try {
      book = getBook(id);
    } catch {
      return { ok: false, error: '找不到这本书 —— 可能已经被删掉了' };
    }
    const source = bibleSourceText(id, no);
    if (!source || !source.text) {
      return { ok: false, error: `第 ${no} 章还没有正文 —— 先回「故事创作」写点内容再来勘定` };
    }
    const before = storedBible(getBibleDocOrDraft(id, no)?.doc);
    const category = textOf(book.category).trim();
    const anchor: GenreAnchor = {};
    const genre = before?.style.genre || (category && category !== '未分类' ? category : '');
    if (genre) anchor.genre = genre;
    if (before?.style.era) anchor.era = before.style.era;
    if (before?.style.brief) anchor.brief = before.style.brief;
    const anchorLine = genreAnchorLine(anchor);
    const started = Date.now();
    let reply: string;
    try {
      reply = await llmChatContent(
        [
          { role: 'system', content: BIBLE_DERIVE_PROMPT },
          { role: 'user', content: bibleUserMessage(source.text, anchorLine) },
        ],
        { thinking: 'disabled', maxTokens: BIBLE_DERIVE_MAX_TOKENS },
      );
    } catch (err) {
      return { ok: false, error: `模型调用失败：${errorTextOf(err, UNKNOWN_ERROR)}` };
    }
    const elapsedMs = Date.now() - started;
    const fresh = parseBibleReply(reply);
    if (!fresh) return { ok: false, error: reply.trim() === '' ? BLANK_REPLY_ERROR : UNUSABLE_REPLY_ERROR };
    // Read again: the user may have linked, locked or restyled this chapter while the model ran.
    const own = getBibleDoc(id, no);
    const current = storedBible(getBibleDocOrDraft(id, no)?.doc);
    const now = new Date().toISOString();
    const doc: BibleDoc = {
      bookId: id,
      chapterNo: no,
      title: textOf(book.title).trim() || '未命名故事',
      sourceLabel: source.label,
      elapsedMs,
      createdAt: own && textOf(own.createdAt) ? own.createdAt : now,
      updatedAt: now,
      bible: mergeDerivedBible(current, fresh) as unknown as BibleDoc['bible'],
    };
    const saved = saveBibleDoc(doc);
    return { ok: true, doc: saved.doc, elapsedMs, persisted: saved.persisted };
  } catch (err) {
    return { ok: false, error: `模型调用失败：${errorTextOf(err, UNKNOWN_ERROR)}` };
  }
}

/** The look refinement's answer without fences, quotes and a "描述：" lead; empty when nothing is left. */
export function cleanRefinedLook(reply: string): string {
  let s = textOf(reply).trim();
  s = s.replace(/^```[A-Za-z0-9_-]*\s*/, '');
  s = s.replace(/\s*```$/, '').trim();
  s = s.replace(/^["'「『]+/, '').replace(/["'」』]+$/, '');
  s = s.replace(/^\s*描述[：:]\s*/, '');
  return s.trim();
}

export interface RefineLookInput {
  name: string;
  style: string;
  /** The look texts of the chapter's other characters. */
  others: string[];
  anchor: StyleAnchor | GenreAnchor | null | undefined;
}

/** The user message of a look refinement. */
export function refineUserMessage(input: RefineLookInput): string {
  const others = (Array.isArray(input.others) ? input.others : [])
    .map((o) => textOf(o).trim())
    .filter((o) => o);
  const lines = [
    genreAnchorLine(input.anchor),
    `【角色名】${textOf(input.name).trim() || '未命名'}`,
    `【现有描述】${textOf(input.style).trim() || '（空 —— 请按上面的要求从零写一段）'}`,
  ];
  if (others.length) {
    lines.push('【同章其他角色的描述（务必与他/她们写得明显不同，不要出现相同的句式或词）】');
    for (const o of others) lines.push(`· ${o}`);
  }
  lines.push('请只输出改写后的这一段描述。');
  return lines.filter((l) => l !== '').join('\n');
}

/** Rewrites one character's look into a face-first description of at most 200 characters. */
export async function refineCharacterLook(input: RefineLookInput): Promise<RefineResult> {
  try {
    let reply: string;
    try {
      reply = await llmChatContent(
        [
          { role: 'system', content: LOOK_REFINE_PROMPT },
          { role: 'user', content: refineUserMessage(input) },
        ],
        { temperature: LOOK_REFINE_TEMPERATURE, maxTokens: LOOK_REFINE_MAX_TOKENS, thinking: 'disabled' },
      );
    } catch (err) {
      return { ok: false, error: `模型调用失败：${errorTextOf(err, UNKNOWN_ERROR)}` };
    }
    if (reply.trim() === '') return { ok: false, error: BLANK_REPLY_ERROR };
    const style = cleanRefinedLook(reply);
    if (!style) return { ok: false, error: '模型给的内容是空的 —— 直接重试一次通常就好' };
    return { ok: true, style: cutUtf16(style, LOOK_REFINE_MAX_CHARS) };
  } catch (err) {
    return { ok: false, error: `模型调用失败：${errorTextOf(err, UNKNOWN_ERROR)}` };
  }
}
