// The four writing assistants of the novel studio (continue, normalise, polish, plot ideas): what
// each sends and bills, the confirmation it asks for, how an answer is laid out into paragraphs,
// and how a result reaches the chapter. Nothing here writes a chapter: callers take the texts.
import { llmChat, type LlmChatMessage, type LlmChatOptions } from '@/api/client';
import { ApiError, shownTextOf } from '@/api/errors';
import { textCostSentence, textCredits, textPricingSummary } from '@/stores/textPricing';
import type { AiCostRequest } from '@/components/dialogRules';
import { applyVoiceRules, hasActiveVoiceRules, type VoiceRules } from '@/stores/voiceRules';

export type AssistantKind = 'continue' | 'normalize' | 'polish' | 'ideas';

export const WRITER_SYSTEM =
  '你是一位资深网文作家兼短剧编剧，擅长强钩子、快节奏、每章留悬念的写法。只输出正文/方案本身，不要解释。';
export const PROOFREADER_SYSTEM =
  '你是中文文本校订员，只做标点与对白引号的规范化，绝不改写内容。只输出正文本身，不要解释。';

export const LAYOUT_RULES = [
  '排版要求（必须遵守）：',
  '1. 每个自然段之间都要空一行（用空行分隔段落），绝对不要把整篇内容糊成一大段。',
  '2. 人物对白必须独立成段：一句对白一个自然段，不要把它和叙述文字挤在同一段里。',
  '3. 不要输出任何 Markdown 标记（#、*、-、> 等），不要代码块围栏。',
].join('\n');

export const NORMALIZE_RULES = [
  '把下面这段小说正文的标点与对白边界规范到能直接排版、拆镜；除此之外一个字都不改。',
  '',
  '必须做到：',
  '1. 人物说出口的话一律用直角引号「」包起来。例：他说“走吧。” → 他说：「走吧。」',
  '2. 剧本式台词（人名后直接跟冒号再跟话）补上引号。例：林晚：我不去。 → 林晚：「我不去。」',
  '3. 用“说/道/问/答/喊/叫”加逗号引出的话，逗号改成冒号并补上引号。例：他问，你是谁？ → 他问：「你是谁？」',
  '4. 用破折号引出的话补上引号。例：她喊——快跑！ → 她喊——「快跑！」',
  '5. 每个「都必须有配对的」，落单的引号在它那句话的句末补齐。例：「你来了。他笑了。 → 「你来了。」他笑了。',
  '6. 句末标点放在引号里面。例：「好」。 → 「好。」',
  '7. 中文语境里的半角标点 , . ? ! : ; 改成全角。例：好,我们走. → 好，我们走。',
  '8. 省略号一律用……，破折号一律用——。例：等等... → 等等……；那个--人 → 那个——人',
  '',
  '绝对不能做：',
  '1. 不增、不删、不改写任何一个字；字数只允许因标点而变化。',
  '2. 不改语序、文风和形容词。',
  '3. 不改人名、地名和称呼。',
  '4. 【】和《》里的内容一个字都不动。',
  '5. 段落保持原文的分法，段与段之间用空行分隔。',
  '6. 不加章节标题，不加“标题：”前缀，第一行就是正文的第一个字。',
  '',
  '只输出规范后的正文，不要任何解释、不要代码块围栏。',
].join('\n');

export interface AssistantParams {
  temperature: number;
  maxTokens: number;
  system: string;
  /** The number of closing characters sent; null sends the whole chapter. */
  tail: number | null;
}

export const ASSISTANT_PARAMS: Readonly<Record<AssistantKind, AssistantParams>> = Object.freeze({
  continue: { temperature: 0.9, maxTokens: 800, system: WRITER_SYSTEM, tail: 800 },
  normalize: { temperature: 0.1, maxTokens: 4096, system: PROOFREADER_SYSTEM, tail: null },
  polish: { temperature: 0.6, maxTokens: 4096, system: WRITER_SYSTEM, tail: null },
  ideas: { temperature: 1.0, maxTokens: 500, system: WRITER_SYSTEM, tail: 400 },
});

const ELLIPSIS = '……';

function isLowSurrogate(code: number): boolean {
  return code >= 0xdc00 && code <= 0xdfff;
}

/** The chapter's last n characters, "……" in front when it is longer; never half a surrogate pair. */
export function chapterTail(content: string, n: number): string {
  if (content.length <= n) return content;
  let start = content.length - n;
  if (isLowSurrogate(content.charCodeAt(start))) start += 1;
  return ELLIPSIS + content.slice(start);
}

/** The text an assistant sends and bills; its length is the billed length. */
export function sentText(kind: AssistantKind, content: string): string {
  const tail = ASSISTANT_PARAMS[kind].tail;
  if (kind === 'ideas' && content.trim() === '') return '';
  return tail === null ? content : chapterTail(content, tail);
}

export function billedChars(kind: AssistantKind, content: string): number {
  return sentText(kind, content).length;
}

export interface AssistantContext {
  bookTitle: string;
  synopsis?: string;
  chapterTitle: string;
  chapterNo: number;
  content: string;
}

export function chapterLabel(title: string, no: number): string {
  return title.trim() || `第${no}章`;
}

export const IDEAS_EMPTY = '（本章刚开始，还没有正文）';
const CONTINUE_ASK = '请顺着前文自然续写约 300 字，保持人物口吻一致，结尾留一个钩子。';
const IDEAS_ASK =
  '卡文了。请给出接下来的 3 个剧情走向，每个 1～2 句话，写清楚冲突点；按“1. / 2. / 3.”编号，每行一个。';
const POLISH_ASK =
  '请润色以下章节正文：改错别字与病句、增强画面感、强化开头钩子与结尾悬念，保持情节不变，篇幅与原文相当（上下不超过一成）。';

function headLines(ctx: AssistantContext): string[] {
  const lines = [`书名：《${ctx.bookTitle}》`];
  const synopsis = (ctx.synopsis ?? '').trim();
  if (synopsis) lines.push(`全书简介：${synopsis}`);
  lines.push(`本章标题：${chapterLabel(ctx.chapterTitle, ctx.chapterNo)}`);
  return lines;
}

export function userMessage(kind: AssistantKind, ctx: AssistantContext): string {
  const sent = sentText(kind, ctx.content);
  switch (kind) {
    case 'continue':
      return (
        [...headLines(ctx), '本章前文（结尾部分）：\n' + sent].join('\n') +
        `\n\n${CONTINUE_ASK}\n\n${LAYOUT_RULES}`
      );
    case 'normalize':
      return `${NORMALIZE_RULES}\n\n正文如下：\n${ctx.content}`;
    case 'polish':
      return [
        POLISH_ASK,
        LAYOUT_RULES,
        `标题：${chapterLabel(ctx.chapterTitle, ctx.chapterNo)}`,
        ctx.content,
      ].join('\n\n');
    case 'ideas': {
      const last = sent ? '本章已写内容（结尾部分）：\n' + sent : IDEAS_EMPTY;
      return [...headLines(ctx), last].join('\n') + `\n\n${IDEAS_ASK}`;
    }
  }
}

export interface AssistantCall {
  messages: LlmChatMessage[];
  options: LlmChatOptions;
}

export function assistantCall(kind: AssistantKind, ctx: AssistantContext): AssistantCall {
  const p = ASSISTANT_PARAMS[kind];
  return {
    messages: [
      { role: 'system', content: p.system },
      { role: 'user', content: userMessage(kind, ctx) },
    ],
    options: {
      temperature: p.temperature,
      maxTokens: p.maxTokens,
      thinking: 'disabled',
      billChars: billedChars(kind, ctx.content),
    },
  };
}

// ---- before the call ---------------------------------------------------------------------

export const NO_CHAPTER_WARNING = '请先选中一个章节';

/** The warning for a chapter the assistant cannot work on, or null. */
export function blankChapterWarning(kind: AssistantKind, content: string): string | null {
  if (content.trim() !== '') return null;
  switch (kind) {
    case 'continue':
      return '本章还没有正文，请先写个开头（AI 续写需要前文）';
    case 'normalize':
      return '本章没有正文可规范化';
    case 'polish':
      return '本章没有正文可润色';
    case 'ideas':
      return null;
  }
}

const COST_TEXTS: Record<AssistantKind, { title: string; lines: string[]; confirm: string }> = {
  continue: {
    title: 'AI 续写（约 300 字）',
    lines: ['失败不产生任何费用，可放心重试', '本章正文已自动保存，续写失败不会丢失'],
    confirm: '开始续写',
  },
  normalize: {
    title: 'AI 规范化标点（全章覆盖）',
    lines: [
      '只调标点与对白引号，不增删一个字',
      '注意：结果将覆盖本章全文，原稿不可恢复',
      '本章正文已自动保存；失败不会扣费也不会覆盖',
    ],
    confirm: '开始规范化',
  },
  polish: {
    title: 'AI 润色（全章覆盖）',
    lines: ['注意：润色结果将覆盖本章全文，原稿不可恢复', '本章正文已自动保存；失败不会扣费也不会覆盖'],
    confirm: '开始润色',
  },
  ideas: {
    title: '卡文急救（生成 3 个剧情走向）',
    lines: ['失败不产生任何费用；正文已自动保存', '生成的走向点击采纳后以「剧情备忘」插入正文，可自行删改'],
    confirm: '生成走向',
  },
};

export const ASSISTANT_FAIL_RATE = '低（依赖云端 AI 服务，网络波动可能失败）';

export function assistantCostRequest(kind: AssistantKind, content: string): AiCostRequest {
  const chars = billedChars(kind, content);
  const credits = textCredits(chars);
  const t = COST_TEXTS[kind];
  const req: AiCostRequest = {
    title: t.title,
    credits,
    failRate: ASSISTANT_FAIL_RATE,
    pricingNote: textCostSentence(chars),
    lines: [textPricingSummary(), ...t.lines],
    confirmText: t.confirm,
  };
  if (credits === 0) req.freeNote = '本次免费额度内';
  return req;
}

// ---- the AI bar --------------------------------------------------------------------------

export const ASSISTANT_ORDER: readonly AssistantKind[] = ['continue', 'normalize', 'polish', 'ideas'];

const BUTTONS: Record<AssistantKind, { label: string; busy: string; tip: string; offTip: string }> = {
  continue: {
    label: '续写',
    busy: '续写中…',
    tip: '顺着前文续写约 300 字（够一章出片）',
    offTip: '云端未启用 AI（系统设置可查看服务状态）',
  },
  normalize: {
    label: '规范化',
    busy: '规范化中…',
    tip: '只规范标点与对白引号，一字不改（覆盖本章）',
    offTip: '云端未启用 AI',
  },
  polish: { label: '润色', busy: '润色中…', tip: '全文润色（覆盖本章）', offTip: '云端未启用 AI' },
  ideas: { label: '卡文急救', busy: '构思中…', tip: '卡文时生成 3 个剧情走向', offTip: '云端未启用 AI' },
};

export function assistantButton(
  kind: AssistantKind,
  busy: AssistantKind | null,
  llmEnabled: boolean,
): { label: string; tip: string; disabled: boolean } {
  const b = BUTTONS[kind];
  return {
    label: busy === kind ? b.busy : b.label,
    tip: llmEnabled ? b.tip : b.offTip,
    disabled: busy !== null || !llmEnabled,
  };
}

/** The panel's error line; a service failure without a message of its own reads as its code's text. */
export function assistantErrorText(e: unknown): string {
  const msg =
    e instanceof ApiError ? shownTextOf(e) : e instanceof Error && e.message ? e.message : 'AI 调用失败';
  return `AI 调用失败：${msg}`;
}

// ---- the answer --------------------------------------------------------------------------

const LINE_TRIM = /^[ \t\u3000]+|[ \t\u3000]+$/g;
const NO_CUT_BEFORE = new Set([
  '。',
  '！',
  '？',
  '…',
  '，',
  '、',
  '；',
  '：',
  '）',
  ')',
  '】',
  '」',
  '』',
  '”',
  '’',
  '》',
  '"',
]);
const CLOSING_QUOTES = new Set(['」', '』', '”', '"']);
const SENTENCE_ENDS = new Set(['。', '！', '？', '…']);
export const REFLOW_MIN_PARAGRAPH = 100;

/** Lays an answer out as paragraphs between blank lines: dialogue on its own, long narration cut at a sentence end. */
export function reflowParagraphs(text: string): string {
  const paragraphs: string[] = [];
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  for (const raw of lines) {
    const line = raw.replace(LINE_TRIM, '');
    if (!line) continue;
    const chars = Array.from(line);
    let cur = '';
    // The paragraph's length in characters (code points), not UTF-16 units.
    let curChars = 0;
    const flush = () => {
      const p = cur.trim();
      if (p) paragraphs.push(p);
      cur = '';
      curChars = 0;
    };
    for (let i = 0; i < chars.length; i++) {
      const ch = chars[i]!;
      cur += ch;
      curChars += 1;
      const next = chars[i + 1];
      if (next === undefined || /\s/.test(next) || NO_CUT_BEFORE.has(next)) continue;
      const rest = chars.slice(i + 1).join('');
      const quoteCut = CLOSING_QUOTES.has(ch) && (rest.includes('「') || rest.includes('」'));
      const sentenceCut = SENTENCE_ENDS.has(ch) && curChars >= REFLOW_MIN_PARAGRAPH;
      if (quoteCut || sentenceCut) flush();
    }
    flush();
  }
  return paragraphs.join('\n\n');
}

/** The number of non-empty blocks between blank lines ("已排版 <n> 段"). */
export function countBlocks(text: string): number {
  return text
    .replace(/\r\n?/g, '\n')
    .split(/\n[ \t\u3000]*\n/)
    .filter((b) => b.trim() !== '').length;
}

export function parseIdeas(answer: string): string[] {
  const lines = answer
    .replace(/\r\n?/g, '\n')
    .split('\n')
    .map((l) => l.trim());
  const numbered = lines
    .map((l) => /^\d+[.、．]\s*(.*)$/u.exec(l))
    .filter((m): m is RegExpExecArray => m !== null)
    .map((m) => m[1]!.trim());
  if (numbered.length > 0) return numbered;
  const whole = answer.trim();
  return whole ? [whole] : [];
}

const TITLE_LINE = /^(?:章节标题|标题)[ \t\u3000]*[:：][ \t\u3000]*([^\n]{0,60})\n+/;

/** Drops a first line "标题：…" that names this chapter; any other first line stays. */
export function dropTitleLine(text: string, chapterTitle: string, chapterNo: number): string {
  const m = TITLE_LINE.exec(text.replace(/\r\n?/g, '\n'));
  if (!m) return text;
  const title = m[1]!.trim();
  const label = chapterLabel(chapterTitle, chapterNo);
  if (title === label || title.includes(label) || label.includes(title)) {
    return text.replace(/\r\n?/g, '\n').slice(m[0].length);
  }
  return text;
}

/** The chapter with text appended on a line of its own. */
export function appendToChapter(content: string, addition: string): string {
  const sep = content === '' || content.endsWith('\n') ? '' : '\n';
  return content + sep + addition;
}

export function insertResult(
  content: string,
  result: string,
  chapterTitle: string,
  chapterNo: number,
): string {
  return appendToChapter(content, dropTitleLine(result, chapterTitle, chapterNo));
}

/**
 * The chapter's new content for "覆盖本章全文". A polished result is corrected with the voice rules
 * when they apply to polish; `corrections` counts what they changed.
 */
export function replacementText(
  kind: AssistantKind,
  result: string,
  chapterTitle: string,
  chapterNo: number,
  rules: VoiceRules,
): { text: string; corrections: number } {
  const text = dropTitleLine(result, chapterTitle, chapterNo);
  if (kind !== 'polish' || !rules.onAiPolish || !hasActiveVoiceRules(rules)) return { text, corrections: 0 };
  const r = applyVoiceRules(text, rules);
  return { text: r.text, corrections: r.changes.length };
}

export function polishCorrectionsToast(n: number): string {
  return `润色结果已按校正规则改了 ${n} 处`;
}

export function adoptIdea(content: string, idea: string): string {
  return appendToChapter(content, `【剧情备忘】${idea}`);
}

export const IDEAS_HEADING = ' 接下来的 3 个走向（点击采纳，会以「剧情备忘」插入正文末尾）';

export function resultHeading(kind: AssistantKind): string {
  return kind === 'normalize' ? '规范化结果' : 'AI 产出';
}

export function chargedText(credits: number | null): string | null {
  if (credits === null) return null;
  return `本次消耗 ${credits} 积分` + (credits === 0 ? '（免费额度内）' : '');
}

export type AssistantAnswer =
  | { kind: Exclude<AssistantKind, 'ideas'>; text: string; credits: number }
  | { kind: 'ideas'; ideas: string[]; credits: number };

/** Runs one assistant on a chapter; errors (ApiError and the like) reach the caller. */
export async function runAssistant(kind: AssistantKind, ctx: AssistantContext): Promise<AssistantAnswer> {
  const call = assistantCall(kind, ctx);
  const r = await llmChat(call.messages, call.options);
  if (kind === 'ideas') return { kind, ideas: parseIdeas(r.content), credits: r.credits };
  return { kind, text: reflowParagraphs(r.content), credits: r.credits };
}
