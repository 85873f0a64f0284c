// The AI split of a chapter into a first storyboard: the language model is asked for a JSON array
// of shots (long chapters in parts of about 24 shots, asked in parallel), the answer is read
// leniently, and every quoted line of the chapter is made sure to reach some shot's lines. When the
// model cannot be reached or answers nothing usable, a rough split by sentences stands in, so the
// user always gets a board to edit. Model replies and texts are used as text, never as patterns.
import { llmChatContent, type LlmChatMessage } from '@/api/client';
import {
  assignQuotesToSentences,
  attributeSpeakers,
  extractQuotes,
  parseLooseJsonArray,
  splitSentences,
  stripQuotesAndPunctuation,
  type Quote,
  type SpeakerLine,
} from '@/domain/textAnalysis';
import type { Bible } from '@/domain/bible';
import { lookLine } from '@/domain/bibleStyle';
import { cutUtf16, sliceUtf16 } from '@/domain/textCut';
import { countContentChars, dialogueCharsPerSecond, estimateShotSeconds } from '@/domain/contentTiming';
import {
  BLOCKING_FACINGS,
  BLOCKING_RELATIONS,
  BLOCKING_SPOTS,
  SHOT_DETAIL_FIELDS,
  addLine,
  collapseText,
  limitOf,
  normalizeBlocking,
  normalizeCastNames,
  normalizeFaces,
  normalizeLines,
  sameLine,
  type BoardShot,
  type ShotDetails,
  type ShotLine,
} from '../board/boardShot';
import { shotVocabularies } from '../board/shotRules';
import { isRecord } from '@/domain/guards';

export { sameLine };

export const SPLIT_PART_SHOTS = 24;
export const SPLIT_HARD_CAP = 200;

/** A shot as the split makes it: seconds come last, from its content. */
export type SplitItem = Omit<BoardShot, 'duration'> & { duration?: number; seconds?: number };

export interface SplitRequest {
  text: string;
  maxShots?: number;
  targetShots?: number;
  /** Total seconds to share out by the shots' estimates; 0 or absent keeps the estimates. */
  packTo?: number;
  maxLen?: number;
  bible?: Bible | null;
}

export interface SplitReport {
  quotedCount: number;
  carriedCount: number;
  missing: string[];
  addedShots: number;
  mergedShots: number;
  narrationChars: number;
  promptChars: number;
  narrationCoverage: number;
  inventedCount: number;
  ok: boolean;
  why: string;
}

export interface SplitResult {
  shots: BoardShot[];
  fromAi: boolean;
  why: string;
  conservation: SplitReport;
}

export interface PartSplit {
  items: SplitItem[];
  fromAi: boolean;
  why: string;
  /** The model's reply gave at least one shot with details: its bare items may be folded. */
  detailed: boolean;
}

export interface ConserveOptions {
  maxShots?: number;
  maxLen?: number;
  bible?: Bible | null;
  /** Per item: whether it may be folded into its predecessor. Absent: every item when any has details. */
  foldable?: readonly boolean[];
}

type Rec = Record<string, unknown>;

function intIn(v: unknown, lo: number, hi: number, dflt: number): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? Math.floor(v) : dflt;
  return Math.min(hi, Math.max(lo, n));
}

function unique(names: Iterable<string>): string[] {
  const out: string[] = [];
  for (const n of names) if (n && !out.includes(n)) out.push(n);
  return out;
}

export function bibleCharacterNames(bible: Bible | null | undefined): string[] {
  const list = Array.isArray(bible?.characters) ? bible.characters : [];
  return unique(list.map((c) => (typeof c?.name === 'string' ? c.name.trim() : '')));
}

export function hasShotDetails(item: Partial<SplitItem>): boolean {
  if (normalizeCastNames(item.castNames).length) return true;
  if (normalizeBlocking(item.blocking).length || normalizeFaces(item.faces).length) return true;
  return SHOT_DETAIL_FIELDS.some((f) => collapseText(item[f]) !== '');
}

// ---- what the model is told --------------------------------------------------------------------

const cut = (s: string, n: number) => (s.length > n ? cutUtf16(s, n) + '…' : s);

/** The bible as a block of the user message; empty without named characters, scenes and look. */
export function bibleBlock(bible: Bible | null | undefined): string {
  if (!bible) return '';
  const chars = (Array.isArray(bible.characters) ? bible.characters : []).filter(
    (c) => typeof c?.name === 'string' && c.name.trim() !== '',
  );
  const scenes = (Array.isArray(bible.scenes) ? bible.scenes : []).filter(
    (s) => typeof s?.name === 'string' && s.name.trim() !== '',
  );
  const look = lookLine(bible);
  if (!chars.length && !scenes.length && !look) return '';
  const lines = [
    '【本剧设定 —— 画面描述里的人物与地点**必须**用下面的名字，外形照下面的写，不要自己另起名字】',
  ];
  if (chars.length) {
    lines.push(`人物（共 ${chars.length} 位）：`);
    for (const c of chars)
      lines.push(`· ${c.name.trim()}：${cut(collapseText(c.style), 60) || '外形按原文'}`);
  }
  if (scenes.length) {
    lines.push(`地点（共 ${scenes.length} 处）：`);
    for (const s of scenes) lines.push(`· ${s.name.trim()}：${cut(collapseText(s.desc), 60) || '按原文'}`);
  }
  if (look) lines.push(`画面调性：${look}`);
  return lines.join('\n');
}

const pick = (words: readonly string[], word: string) => (words.includes(word) ? word : (words[0] ?? ''));
const listed = (words: readonly string[]) => words.join(' / ');

/** The system message of a split call, listing the words of the pack in force. */
export function splitInstructions(): string {
  const v = shotVocabularies();
  const example = {
    prompt: '深夜的老宅门口，林默提着灯站在台阶上，老周从半开的门里探出身',
    castNames: ['林默', '老周'],
    shotType: pick(v.shotTypes, '中景'),
    angle: pick(v.angles, '平视'),
    cameraMove: pick(v.cameraMoves, '固定'),
    lighting: pick(v.lighting, '自然光'),
    faces: [
      {
        who: '林默',
        expression: pick(v.expressions, '凝重'),
        expressionTo: pick(v.expressions, '坚定'),
        gaze: pick(v.gazes, '凝视对方'),
      },
      {
        who: '老周',
        expression: pick(v.expressions, '紧张'),
        expressionTo: '',
        gaze: pick(v.gazes, '目光闪躲'),
      },
    ],
    action: '林默抬手按住门板',
    blocking: [
      { who: '林默', rel: '门口正中', spot: '画面左中', face: '面向老周' },
      { who: '老周', rel: '林默右手边', spot: '画面右中', face: '侧身朝左' },
    ],
    staging: '二人隔着门槛相对，相距一步',
    lines: [
      { who: '林默', text: '这么晚了，你去哪儿' },
      { who: '老周', text: '别问了' },
    ],
  };
  const dims = [
    '【每个镜头要额外给出下面这些分镜维度，从标准词里挑；没把握的给空字符串】',
    `shotType 景别：${listed(v.shotTypes)}`,
    `angle 机位角度：${listed(v.angles)}（默认 ${pick(v.angles, '平视')}）`,
    `cameraMove 运镜：${listed(v.cameraMoves)}（镜头不动就填 ${pick(v.cameraMoves, '固定')}）`,
    `lighting 光线：${listed(v.lighting)}（默认 ${pick(v.lighting, '自然光')}）`,
    'castNames 出场人物：这一镜画面里出现的人，只用本剧设定里有的名字，不要写「众人」「路人们」这类笼统的说法；空镜给空数组',
    `faces 各人神态：出场的每个人一项，expression 从 ${listed(v.expressions)} 里挑，gaze 从 ${listed(v.gazes)} 里挑；` +
      '表情在这一镜里变了才填 expressionTo；不要给所有人同一个表情',
    `blocking 站位：这一镜里的每个人都要有一项；优先写 rel：参照的人或地点，加上 ${listed(BLOCKING_RELATIONS)} 之一（左右指这个人自己的左右）；` +
      `说不清相对位置时才用 spot：${listed(BLOCKING_SPOTS)}；face 从 ${listed(BLOCKING_FACINGS)} 里挑，或写「面向<名字>」「背对<名字>」；名字只用本剧设定里的`,
    'staging 场面调度：一句话说清人物之间怎么站、隔多远；只有一个人时给空字符串',
    'action 动作：主要人物在这一镜里的一个具体动作',
  ].join('\n');
  const discipline = [
    '【人物调度纪律 —— 多角色镜最容易出的瑕疵都在这里，务必遵守】',
    '① 同一场戏里两个人的左右关系保持不变，不要上一镜在左、下一镜跑到右边。',
    '② 对话镜里两个人不要同时正对镜头：说话的人正面或侧面，听的人背影或过肩，两人朝向相反。',
    '③ 站位要和景别相符：特写、近景最多容纳 1~2 人，三人及以上要用中景或全景。',
    '④ faces 一人一条，不同的人可以有不同的情绪。',
    '⑤ 先定这一镜的锚点（主要说话的人，或最显眼的地方，比如门口、主位、桌首），其余的人都相对锚点来摆，不要每人各给一个画面坐标；锚点自己也要有一行 blocking。',
  ].join('\n');
  return [
    '你是短剧分镜师，负责把一段叙事文本拆成若干个可以直接拍出来的镜头。',
    '秒数**不用你填**（不要输出 seconds 字段）—— 每一镜该占几秒由本地按台词字数与画面内容算。',
    '你只管把画面与台词拆对：内容**完整**交代清楚，别漏、别并、别改写。',
    '只输出一个 JSON 数组，不要任何解释、不要 Markdown 代码块之外的文字。',
    `数组里每个元素都照这个样子给全字段：${JSON.stringify(example)} 按时间先后排列。`,
    'prompt 只写**画面主体与场景**：谁、在哪、环境；一到两句，不要分点、不要编号、不要写「镜头1」这类前缀。',
    '**prompt 里不要写景别、机位角度、运镜、光线、表情、眼神、台词** —— 这些都有专门的字段，写进 prompt 会重复。',
    dims,
    discipline,
    'lines 台词：每个说话的人一项，**一个镜头最多 4 项**；没人说话就给空数组；who 用本剧设定里的名字，认不出是谁就留空（宁可无名，也别编人名）；text 只写说出口的话本身，不带引号，也不带「他说」「她问」这类词。',
    '原文里每一句用引号（「」『』“”‘’〝〞｢｣，或成对的 " 与 ＂）引出的原话都要放进 lines，一句也不要写进 prompt。',
    '引号旁边的名字就是说话人（「……」老人说 和 老人说：「……」 都算）；认不出说话人就留空。',
    '引号里的话**不许漏、不许并、不许改写**；没有用引号引出的叙述句也**不许**改写成台词。',
    '按剧情节拍来拆（一个转折或一次对话变化算一拍），不要按字数平均切，也不要把一句话拆到两段里。',
    '各段连起来要是一个完整的小故事，最后一段负责收尾。',
  ].join('\n');
}

export function splitUserMessage(
  text: string,
  maxShots: number,
  targetShots: number,
  bible?: Bible | null,
): string {
  return [
    bibleBlock(bible),
    `叙事文本：\n${text}`,
    `请按剧情节拍把这段叙事拆成**大约 ${targetShots} 个**镜头（一次转折或一次对话变化算一拍），最多 ${maxShots} 个 —— 每一镜都要是**能独立成片**的一段画面。`,
    '**一句台词都不许漏**：原文里用引号引出的原话，一句一条全部填进对应镜头的 lines。',
    `秒数不用你填 —— 每一镜该几秒由本地按台词字数算（台词每秒约 ${dialogueCharsPerSecond} 字）。`,
    '只输出 JSON 数组。',
  ]
    .filter((b) => b.trim() !== '')
    .join('\n\n');
}

export function splitMaxTokens(maxShots: number): number {
  return Math.min(4000, Math.max(1800, 300 + 160 * maxShots));
}

// ---- reading the reply -------------------------------------------------------------------------

function firstText(o: Rec, keys: readonly string[]): string {
  for (const k of keys) {
    const v = collapseText(o[k]);
    if (v) return v;
  }
  return '';
}

function firstList(o: Rec, keys: readonly string[]): unknown[] | undefined {
  for (const k of keys) if (Array.isArray(o[k])) return o[k] as unknown[];
  return undefined;
}

const DETAIL_KEYS: Record<keyof ShotDetails, readonly string[]> = {
  shotType: ['shotType', 'shot_type', '景别'],
  angle: ['angle', 'camera_angle', 'cameraAngle', '机位角度', '角度'],
  cameraMove: ['cameraMove', 'camera_move', '运镜'],
  lighting: ['lighting', 'light', '光线', '光影'],
  staging: ['staging', 'stageBusiness', '场面调度', '人物关系', '相对位置'],
  expression: ['expression', '表情'],
  expressionTo: ['expressionTo', 'expression_to', 'to_expression', '表情变化', '变为'],
  gaze: ['gaze', '眼神'],
  action: ['action', '动作'],
};
const SECONDS_KEYS = ['seconds', 'second', 'sec', 'duration', '秒数', '秒', '时长'];

export type ShotDetail = ShotDetails &
  Pick<SplitItem, 'seconds' | 'lines' | 'blocking' | 'castNames' | 'faces'>;

export function readShotDetail(o: unknown): ShotDetail {
  const out: ShotDetail = {};
  if (!isRecord(o)) return out;
  for (const f of SHOT_DETAIL_FIELDS) {
    const v = firstText(o, DETAIL_KEYS[f]);
    if (v) out[f] = v;
  }
  for (const k of SECONDS_KEYS) {
    const raw = o[k];
    const n =
      typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
    if (Number.isFinite(n) && n > 0) {
      out.seconds = n;
      break;
    }
  }
  const lines = normalizeLines(
    firstList(o, ['lines', 'dialogue', 'dialogues', 'lines_list', '台词', '对话']),
  );
  if (lines.length) out.lines = lines;
  const blocking = normalizeBlocking(
    firstList(o, ['blocking', 'blocking_list', 'positions', '站位', '人物站位', '走位']),
  );
  if (blocking.length) out.blocking = blocking;
  const castNames = normalizeCastNames(
    firstList(o, ['castNames', 'cast_names', 'characters', '出场人物', '出场', 'cast']),
  );
  if (castNames.length) out.castNames = castNames;
  const faces = normalizeFaces(firstList(o, ['faces', 'expressions', '神态', '各人表情', '表情']));
  if (faces.length) out.faces = faces;
  return out;
}

export function readShotItems(value: unknown, maxShots: number, maxLen: number): SplitItem[] {
  if (!Array.isArray(value)) return [];
  const M = Math.max(1, Math.floor(maxShots) || 1);
  const L = limitOf(maxLen);
  const items: SplitItem[] = [];
  for (const el of value) {
    if (items.length >= M) break;
    let prompt = '';
    let detail: ShotDetail = {};
    if (typeof el === 'string') prompt = collapseText(el);
    else if (isRecord(el)) {
      for (const k of ['prompt', 'desc', 'description', 'text', 'content']) {
        if (el[k] !== undefined && el[k] !== null) {
          prompt = collapseText(el[k]);
          break;
        }
      }
      detail = readShotDetail(el);
    } else continue;
    if (!prompt) continue;
    items.push({ prompt: cutUtf16(prompt, L), ...detail });
  }
  return items;
}

// ---- the sentence fallback ---------------------------------------------------------------------

function groupRanges(count: number, maxShots: number): Array<[number, number]> {
  if (count === 0) return [];
  const size = Math.ceil(count / Math.max(1, maxShots));
  const out: Array<[number, number]> = [];
  for (let from = 0; from < count && out.length < maxShots; from += size)
    out.push([from, Math.min(count, from + size)]);
  return out;
}

/** Consecutive sentences in at most `maxShots` groups of equal size, each collapsed and cut to the limit. */
function groupSentences(text: string, maxShots: number, maxLen: number) {
  const sentences = splitSentences(text);
  const L = limitOf(maxLen);
  const groups = groupRanges(sentences.length, Math.max(1, Math.floor(maxShots) || 1)).map(([a, b]) => ({
    a,
    b,
    text: cutUtf16(
      sentences
        .slice(a, b)
        .map((s) => collapseText(s.text))
        .join(''),
      L,
    ),
  }));
  return { sentences, groups: groups.filter((g) => g.text !== '') };
}

export function sentenceGroups(text: string, maxShots: number, maxLen: number): string[] {
  return groupSentences(text, maxShots, maxLen).groups.map((g) => g.text);
}

/** The rough split: one shot per sentence group, with the speaker lines of its quotations. */
function sentenceFallback(text: string, maxShots: number, maxLen: number, bible?: Bible | null): SplitItem[] {
  const { sentences, groups } = groupSentences(text, maxShots, maxLen);
  const perSentence = assignQuotesToSentences(
    sentences,
    extractQuotes(text),
    text,
    bibleCharacterNames(bible),
  );
  return groups.map((g) => {
    const lines = normalizeLines(perSentence.slice(g.a, g.b).flat());
    return lines.length ? { prompt: g.text, lines } : { prompt: g.text };
  });
}

// ---- carrying quotations into the model's shots ------------------------------------------------

const SELF_NAMING = /(小人|小的|在下|贫僧|俺|吾|我)(叫|姓|名唤|贱名)/;

const linesOf = (item: Partial<SplitItem>): ShotLine[] => normalizeLines(item.lines);
const carries = (item: Partial<SplitItem>, text: string) => linesOf(item).some((l) => sameLine(l.text, text));

function withLines<T extends Partial<SplitItem>>(item: T, lines: ShotLine[]): T {
  const out = { ...item };
  if (lines.length) out.lines = lines;
  else delete out.lines;
  return out;
}

/** Adds speaker lines to an item's lines as one speaker's further words are joined. */
function linesWith(item: Partial<SplitItem>, more: readonly SpeakerLine[]): ShotLine[] {
  const lines = linesOf(item).map((l) => ({ ...l }));
  for (const l of more) {
    if (!l.text || lines.some((t) => sameLine(t.text, l.text))) continue;
    addLine(lines, { who: collapseText(l.who), text: collapseText(l.text) });
  }
  return lines;
}

export function carryQuotesIntoShots(
  items: readonly SplitItem[],
  text: string,
  bible?: Bible | null,
): SplitItem[] {
  const names = bibleCharacterNames(bible);
  let out = items.map((it) => withLines({ ...it }, linesOf(it)));

  // A line that names its speaker ("我叫林默") belongs to that speaker.
  const known = unique([...names, ...out.flatMap((it) => linesOf(it).map((l) => l.who))]);
  out = out.map((it) => {
    const raw = linesOf(it);
    let moved = false;
    const lines = raw.map((l) => {
      const m = SELF_NAMING.exec(l.text);
      if (!m) return l;
      const after = l.text.slice(m.index + m[0].length, m.index + m[0].length + 12);
      const who = known.find((n) => after.includes(n));
      if (who === undefined || who === l.who) return l;
      moved = true;
      return { who, text: l.text };
    });
    return moved ? withLines(it, normalizeLines(lines)) : it;
  });

  const quotes = extractQuotes(text);
  if (!quotes.length) return out;
  const attached: Quote[][] = out.map(() => []);
  for (const q of quotes) {
    if (out.some((it) => carries(it, q.text))) continue;
    const head = q.text.slice(0, 8);
    let at = out.findIndex((it) => collapseText(it.prompt).includes(head));
    if (at < 0)
      at = Math.min(
        out.length - 1,
        Math.max(0, Math.floor((q.start / Math.max(1, text.length)) * out.length)),
      );
    attached[at].push(q);
  }
  return out.map((it, i) =>
    attached[i].length ? withLines(it, linesWith(it, attributeSpeakers(text, attached[i], names))) : it,
  );
}

// ---- one call ----------------------------------------------------------------------------------

function replyHead(reply: string): string {
  const c = collapseText(reply);
  return c ? cut(c, 120) : '（空回复）';
}

/** One model call over one piece of text, with the sentence fallback when it gives nothing. */
export async function splitPartIntoShots(
  text: string,
  maxShots: number,
  targetShots: number,
  maxLen: number,
  bible?: Bible | null,
): Promise<PartSplit> {
  const M = intIn(maxShots, 1, SPLIT_HARD_CAP, 1);
  const T = intIn(targetShots, 1, M, M);
  const L = limitOf(maxLen);
  const messages: LlmChatMessage[] = [
    { role: 'system', content: splitInstructions() },
    { role: 'user', content: splitUserMessage(text, M, T, bible) },
  ];
  let why: string;
  try {
    const reply = await llmChatContent(messages, {
      temperature: 0.7,
      maxTokens: splitMaxTokens(M),
      thinking: 'disabled',
    });
    const items = readShotItems(parseLooseJsonArray(reply), M, L);
    if (items.length) {
      return {
        items: carryQuotesIntoShots(items, text, bible),
        fromAi: true,
        why: '',
        detailed: items.some(hasShotDetails),
      };
    }
    why = `AI 回复里没有可解析的 JSON 数组（回复开头：${replyHead(reply)}）`;
  } catch (err) {
    why = (err instanceof Error && err.message) || '调用失败';
  }
  return { items: sentenceFallback(text, M, L, bible), fromAi: false, why, detailed: false };
}

// ---- dialogue conservation ---------------------------------------------------------------------

interface QuoteMatch {
  /** Per quotation: the item whose line says it, or -1. */
  at: number[];
  /** Per item and line: whether the line says some quotation. */
  used: boolean[][];
}

/**
 * Quotations to lines, in quotation order: each takes the first line that still says it. A line
 * that holds a speaker's joined words can say several quotations: each takes its own words out of
 * the line, and the rest of the line is left for the next ones.
 */
function matchQuotes(
  quotes: readonly Quote[],
  items: readonly Partial<SplitItem>[],
  skip: ReadonlySet<number>,
): QuoteMatch {
  const rest = items.map((it) => linesOf(it).map((l) => stripQuotesAndPunctuation(l.text)));
  const used = rest.map((ls) => ls.map(() => false));
  const at = quotes.map((q, qi) => {
    const said = stripQuotesAndPunctuation(q.text);
    if (skip.has(qi) || !said) return -1;
    for (let i = 0; i < rest.length; i++)
      for (let j = 0; j < rest[i].length; j++) {
        const r = rest[i][j];
        if (!r || !(r.includes(said) || said.includes(r))) continue;
        rest[i][j] = r.includes(said) ? r.replace(said, '') : '';
        used[i][j] = true;
        return i;
      }
    return -1;
  });
  return { at, used };
}

/** Lines that say nothing no other line says already: repeats of a quotation the model wrote twice. */
function dropRepeatedLines(items: SplitItem[], quotes: readonly Quote[]): void {
  const { used } = matchQuotes(quotes, items, new Set());
  items.forEach((it, i) => {
    const lines = linesOf(it);
    const kept = lines.filter((l, j) => used[i][j] || !quotes.some((q) => sameLine(l.text, q.text)));
    if (kept.length !== lines.length) items[i] = withLines(it, kept);
  });
}

const shortQuote = (text: string) => cut(collapseText(text), 40);

export function mergeShotInto<T extends Partial<SplitItem>>(
  target: T,
  source: Partial<SplitItem>,
  maxLen: number,
): T {
  const lines = linesWith(target, linesOf(source));
  const t = collapseText(target.prompt);
  const s = collapseText(source.prompt);
  let prompt = t;
  if (s && !t) prompt = cutUtf16(s, limitOf(maxLen));
  else if (s && !t.includes(s) && !s.includes(t)) prompt = cutUtf16(`${t}；${s}`, limitOf(maxLen));
  return withLines({ ...target, prompt }, lines);
}

export function narrationBefore(text: string, quote: Quote, maxLen: number): string {
  const windowText = sliceUtf16(text, quote.outerStart - 120, quote.outerStart);
  let from = -1;
  for (const mark of ['。', '！', '？', '…', '\n', '\r']) from = Math.max(from, windowText.lastIndexOf(mark));
  const before = collapseText(windowText.slice(from + 1));
  return cutUtf16(before || quote.text, limitOf(maxLen));
}

export function splitReport(text: string, items: readonly Partial<SplitItem>[]): SplitReport {
  const quotes = extractQuotes(text);
  const { at } = matchQuotes(quotes, items, new Set());
  const missing = quotes.filter((_q, i) => at[i] < 0).map((q) => shortQuote(q.text));
  const dialogueChars = quotes.reduce((sum, q) => sum + countContentChars(q.text), 0);
  const narrationChars = Math.max(0, countContentChars(text) - dialogueChars);
  const promptChars = items.reduce((sum, it) => sum + countContentChars(it.prompt), 0);
  const inventedCount = items
    .flatMap(linesOf)
    .filter((l) => !quotes.some((q) => sameLine(l.text, q.text))).length;
  return {
    quotedCount: quotes.length,
    carriedCount: quotes.length - missing.length,
    missing,
    addedShots: 0,
    mergedShots: 0,
    narrationChars,
    promptChars,
    narrationCoverage: narrationChars > 0 ? Math.round((promptChars / narrationChars) * 100) / 100 : 1,
    inventedCount,
    ok: missing.length === 0,
    why: '',
  };
}

/**
 * Folds bare items into their predecessor, then finds every quotation of the text a line: in a
 * neighbour that has room, else in a new shot of the narration before it, up to `maxShots`.
 * Lines are judged as they will be sent (normalised), so nothing counts as carried that is then
 * dropped.
 */
export function conserveDialogue(
  input: readonly SplitItem[],
  text: string,
  options: ConserveOptions = {},
): { items: SplitItem[]; report: SplitReport } {
  const maxShots = intIn(options.maxShots, 1, Number.MAX_SAFE_INTEGER, SPLIT_HARD_CAP);
  const maxLen = limitOf(options.maxLen);
  const anyDetails = input.some(hasShotDetails);
  const foldable = (i: number) => (options.foldable ? options.foldable[i] === true : anyDetails);

  const items: SplitItem[] = [];
  let folds = 0;
  input.forEach((it, i) => {
    if (items.length > 0 && foldable(i) && !hasShotDetails(it)) {
      items[items.length - 1] = mergeShotInto(items[items.length - 1], it, maxLen);
      folds++;
    } else items.push(withLines({ ...it }, linesOf(it)));
  });

  const quotes = extractQuotes(text);
  dropRepeatedLines(items, quotes);
  const first = splitReport(text, items);
  if (first.ok) return { items, report: { ...first, mergedShots: folds } };

  const speakers = unique([
    ...bibleCharacterNames(options.bible),
    ...items.flatMap((it) => normalizeCastNames(it.castNames)),
    ...items.flatMap((it) => linesOf(it).map((l) => l.who)),
  ]);
  const setAside = new Set<number>();
  let added = 0;
  while (items.length < maxShots) {
    const { at: match } = matchQuotes(quotes, items, setAside);
    const qi = quotes.findIndex((_q, i) => match[i] < 0 && !setAside.has(i));
    if (qi < 0) break;
    const q = quotes[qi];
    const said = attributeSpeakers(text, [q], speakers).filter((l) => l.text);
    if (!said.length) {
      setAside.add(qi);
      continue;
    }
    // After the last shot that says an earlier quotation; the first place when none does.
    let highest = -1;
    for (let j = 0; j < qi; j++) highest = Math.max(highest, match[j]);
    const z = Math.min(highest + 1, items.length);
    const near = [z - 1, z].filter((i) => i >= 0 && i < items.length);
    if (near.some((i) => carries(items[i], q.text))) {
      setAside.add(qi);
      continue;
    }
    const taken = near
      .map((i) => canTake(items, i, said, quotes, setAside, qi, maxLen))
      .find((t) => t !== null);
    if (taken) {
      items.splice(0, items.length, ...taken);
      setAside.add(qi);
      continue;
    }
    items.splice(z, 0, withLines({ prompt: narrationBefore(text, q, maxLen) }, normalizeLines(said)));
    added++;
  }

  const report = splitReport(text, items);
  const missing = [...report.missing];
  for (const qi of setAside) {
    const at = missing.indexOf(shortQuote(quotes[qi].text));
    if (at >= 0) missing.splice(at, 1);
  }
  const ok = missing.length === 0;
  return {
    items,
    report: {
      ...report,
      missing,
      carriedCount: Math.max(0, report.quotedCount - missing.length),
      addedShots: added,
      mergedShots: folds + setAside.size,
      ok,
      why: ok
        ? ''
        : `原文里还有 ${missing.length} 句台词没地方放（已达镜头数上限 ${maxShots}，例：「${missing[0]}」）—— 把这一章拆短一点，或先把镜数上限调小再试`,
    },
  };
}

/**
 * The items with shot `i` taking a quotation's lines, when it can: its description is not blank,
 * each line is said already, comes from one of its speakers or finds one of its four places, and
 * once the lines are as they will be sent the quotation is said without losing any other.
 */
function canTake(
  items: readonly SplitItem[],
  i: number,
  said: readonly SpeakerLine[],
  quotes: readonly Quote[],
  setAside: ReadonlySet<number>,
  qi: number,
  maxLen: number,
): SplitItem[] | null {
  const item = items[i];
  if (!collapseText(item.prompt)) return null;
  const lines = linesOf(item);
  const room = said.every(
    (l) =>
      lines.some((t) => sameLine(t.text, l.text)) ||
      lines.some((t) => t.who === collapseText(l.who)) ||
      lines.length < 4,
  );
  if (!room) return null;
  const next = [...items];
  next[i] = mergeShotInto(item, { prompt: '', lines: [...said] }, maxLen);
  const before = matchQuotes(quotes, items, setAside).at;
  const after = matchQuotes(quotes, next, setAside).at;
  const lost = before.some((m, k) => m >= 0 && after[k] < 0);
  return after[qi] >= 0 && !lost ? next : null;
}

// ---- weights -----------------------------------------------------------------------------------

/** Hands out units still missing, one at a time, by descending fractional share (ties: lower index), cycling. */
function handOut(parts: number[], fractions: number[], missing: number): void {
  const order = fractions.map((_f, i) => i).sort((a, b) => fractions[b] - fractions[a] || a - b);
  for (let k = 0; k < missing; k++) parts[order[k % order.length]] += 1;
}

const weightOf = (w: unknown) => (typeof w === 'number' && Number.isFinite(w) && w > 0 ? w : 0);

/** `total` split by weight, every part at least 1 (the floors taken of the whole share). */
export function splitIntegerByWeight(total: number, weights: readonly number[]): number[] {
  const n = weights.length;
  if (n === 0) return [];
  const t = Math.max(1, Math.floor(Number.isFinite(total) ? total : 1));
  const ws = weights.map(weightOf);
  const sum = ws.reduce((a, b) => a + b, 0) || 1;
  const shares = ws.map((w) => (t * w) / sum);
  const parts = shares.map((s) => Math.max(1, Math.floor(s)));
  let have = parts.reduce((a, b) => a + b, 0);
  if (have < t)
    handOut(
      parts,
      shares.map((s) => s - Math.floor(s)),
      t - have,
    );
  while (have > t) {
    let big = 0;
    for (let i = 1; i < n; i++) if (parts[i] > parts[big]) big = i;
    if (parts[big] <= 1) break;
    parts[big] -= 1;
    have -= 1;
  }
  return parts;
}

/** `total` seconds split by weight: one second each, the spare seconds shared by weight. */
export function splitSecondsByWeight(weights: readonly number[], total: number): number[] {
  const n = weights.length;
  if (n === 0) return [];
  const t = Math.floor(Number.isFinite(total) ? total : 0);
  if (t < n) return weights.map(() => 1);
  const spare = t - n;
  const ws = weights.map(weightOf);
  const sum = ws.reduce((a, b) => a + b, 0) || n;
  const shares = ws.map((w) => (spare * w) / sum);
  const parts = shares.map((s) => 1 + Math.floor(s));
  const have = parts.reduce((a, b) => a + b, 0);
  handOut(
    parts,
    shares.map((s) => s - Math.floor(s)),
    t - have,
  );
  return parts;
}

/** A text in `n` pieces of about equal length, by paragraphs, else by sentences; else whole. */
export function cutTextIntoParts(text: string, n: number): string[] {
  const want = Math.floor(n);
  if (!(want > 1)) return [text];
  let units = text
    .split(/[\r\n]+/)
    .map((p) => p.trim())
    .filter((p) => p !== '');
  if (units.length < want)
    units = (text.match(/[^。！？；]*[。！？；]|[^。！？；]+$/g) ?? [])
      .map((p) => p.trim())
      .filter((p) => p !== '');
  if (units.length < want) return [text];
  const total = units.reduce((sum, u) => sum + u.length, 0);
  const pieces: string[] = [];
  let current: string[] = [];
  let running = 0;
  units.forEach((u, p) => {
    current.push(u);
    running += u.length;
    const toClose = want - pieces.length - 1;
    if (toClose > 0 && running >= (total * (pieces.length + 1)) / want && units.length - 1 - p >= toClose) {
      pieces.push(current.join('\n'));
      current = [];
    }
  });
  const rest = current.join('\n');
  if (rest.trim() !== '') pieces.push(rest);
  return pieces;
}

// ---- the chapter -------------------------------------------------------------------------------

export async function splitChapterIntoShots(req: SplitRequest): Promise<SplitResult> {
  const text = typeof req.text === 'string' ? req.text.trim() : '';
  if (!text) throw new Error('没有可拆分的内容');
  const maxLen = limitOf(req.maxLen);
  const M = intIn(req.maxShots, 1, SPLIT_HARD_CAP, 1);
  const T = intIn(req.targetShots, 1, M, M);
  const packTo =
    typeof req.packTo === 'number' && Number.isFinite(req.packTo) && req.packTo > 0
      ? Math.floor(req.packTo)
      : 0;
  const bible = req.bible ?? null;

  const wanted = Math.max(1, Math.ceil(T / SPLIT_PART_SHOTS));
  const pieces = wanted > 1 ? cutTextIntoParts(text, wanted) : [text];
  let parts: PartSplit[];
  if (pieces.length > 1) {
    const weights = pieces.map((p) => p.length);
    const ms = splitIntegerByWeight(M, weights);
    const ts = splitIntegerByWeight(T, weights);
    const settled = await Promise.allSettled(
      pieces.map((p, i) => splitPartIntoShots(p, ms[i], Math.min(ts[i], ms[i]), maxLen, bible)),
    );
    parts = settled.map((s, i) =>
      s.status === 'fulfilled'
        ? s.value
        : {
            items: sentenceFallback(pieces[i], ms[i], maxLen, bible),
            fromAi: false,
            why: (s.reason instanceof Error && s.reason.message) || '调用失败',
            detailed: false,
          },
    );
  } else {
    parts = [await splitPartIntoShots(text, M, T, maxLen, bible)];
  }

  const items = parts.flatMap((p) => p.items);
  if (!items.length) throw new Error('拆不出镜头，可以手动填写');
  const fromAi = parts.every((p) => p.fromAi);
  const why =
    parts.length > 1
      ? parts
          .map((p, i) => (p.fromAi ? '' : `第 ${i + 1}/${parts.length} 段：${p.why}`))
          .filter((w) => w)
          .join('；')
      : parts[0].why;
  const foldable = parts.flatMap((p) => p.items.map(() => p.detailed));

  const { items: kept, report } = conserveDialogue(items, text, { bible, maxLen, foldable });
  const estimates = kept.map((it) => estimateShotSeconds({ lines: it.lines, prompt: it.prompt }));
  const seconds = packTo > 0 ? splitSecondsByWeight(estimates, packTo) : estimates;
  const shots = kept.map((it, i) => {
    const shot = { ...it } as SplitItem;
    delete shot.seconds;
    return { ...shot, duration: seconds[i] } as BoardShot;
  });
  return { shots, fromAi, why, conservation: report };
}
