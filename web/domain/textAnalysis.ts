// Text analysis of Chinese prose: quotations and their speakers, sentences, quotation balance,
// common misspellings and lenient JSON from model replies. Pure functions; positions and lengths are
// UTF-16 code units.

import { textOf } from '@quorix/shared/text';
import { collapse, countOf, isBlank, QUOTE_PAIRS, type Quote, type Sentence } from '@quorix/shared/sentences';

export {
  extractQuotes,
  QUOTE_JOIN_GAP,
  QUOTE_MAX_CHARS,
  QUOTE_PAIRS,
  quotesClosed,
  SENTENCE_MAX_CHARS,
  splitSentences,
  type Quote,
  type QuotePair,
  type Sentence,
} from '@quorix/shared/sentences';

const QUOTE_CHARS = new Set(QUOTE_PAIRS.flatMap((p) => [p.open, p.close]));
const OPENERS = [...new Set(QUOTE_PAIRS.map((p) => p.open))];

export const SPEAKER_WINDOW = 30;
export const REPEAT_MIN_RUN = 3;

export interface SpeakerLine {
  who: string;
  text: string;
}

export interface TypoHit {
  wrong: string;
  right: string;
  at: number;
}

export interface TypoReport {
  words: TypoHit[];
  repeats: TypoHit[];
  ok: boolean;
}

export const TYPO_PAIRS: readonly (readonly [string, string])[] = Object.freeze(
  (
    [
      ['按耐', '按捺'],
      ['迫不急待', '迫不及待'],
      ['一如继往', '一如既往'],
      ['再接再励', '再接再厉'],
      ['走头无路', '走投无路'],
      ['默守成规', '墨守成规'],
      ['不径而走', '不胫而走'],
      ['苍海桑田', '沧海桑田'],
      ['针贬时弊', '针砭时弊'],
      ['变本加利', '变本加厉'],
      ['神彩奕奕', '神采奕奕'],
      ['必竟', '毕竟'],
      ['即然', '既然'],
      ['既使', '即使'],
      ['竞然', '竟然'],
      ['做为', '作为'],
      ['座落', '坐落'],
      ['布署', '部署'],
      ['部份', '部分'],
      ['成份', '成分'],
      ['原故', '缘故'],
      ['关健', '关键'],
      ['好象', '好像'],
      ['在次', '再次'],
      ['尤如', '犹如'],
      ['蜿延', '蜿蜒'],
      ['惆帐', '惆怅'],
      ['憔粹', '憔悴'],
      ['抱谦', '抱歉'],
      ['烦燥', '烦躁'],
      ['迁徒', '迁徙'],
      ['蜇伏', '蛰伏'],
      ['陷井', '陷阱'],
      ['装璜', '装潢'],
      ['斑烂', '斑斓'],
      ['精莹', '晶莹'],
      ['震憾', '震撼'],
      ['严竣', '严峻'],
      ['松驰', '松弛'],
      ['帐户', '账户'],
      ['帐号', '账号'],
      ['签定', '签订'],
      ['按耐不住', '按捺不住'],
      ['按纳不住', '按捺不住'],
      ['甘败下风', '甘拜下风'],
      ['自抱自弃', '自暴自弃'],
      ['明辩是非', '明辨是非'],
      ['飞扬拔扈', '飞扬跋扈'],
      ['关怀倍至', '关怀备至'],
      ['报仇血恨', '报仇雪恨'],
      ['世外桃园', '世外桃源'],
      ['旁证博引', '旁征博引'],
      ['好高鹜远', '好高骛远'],
      ['再所不惜', '在所不惜'],
      ['不容质疑', '不容置疑'],
      ['出奇不意', '出其不意'],
      ['谈笑风声', '谈笑风生'],
      ['应接不瑕', '应接不暇'],
      ['相形见拙', '相形见绌'],
      ['穿流不息', '川流不息'],
      ['一愁莫展', '一筹莫展'],
      ['分道扬镖', '分道扬镳'],
      ['记忆尤新', '记忆犹新'],
      ['恰如其份', '恰如其分'],
      ['张灯结采', '张灯结彩'],
      ['金榜提名', '金榜题名'],
      ['迫在眉稍', '迫在眉梢'],
      ['穷困缭倒', '穷困潦倒'],
      ['响彻云宵', '响彻云霄'],
      ['随声附合', '随声附和'],
      ['措火积薪', '厝火积薪'],
      ['防碍', '妨碍'],
      ['二微码', '二维码'],
      ['干躁', '干燥'],
      ['时侯', '时候'],
    ] as const
  ).map((p) => Object.freeze([p[0], p[1]] as const)),
);

export const INTERJECTION_CHARS: ReadonlySet<string> = new Set(
  Array.from(
    '哈呵嘿嘻嗯哦啊呀哎唉咦唔呜哇咳噗啧啦嘛呢吧咯咧呼咻咚铛哐唰哗嘟咕噜吱喵汪咩哞呱唧嗡轰隆咔嚓啪砰嘭咣滴嗒',
  ),
);

const PUNCTUATION = /[。，、；：！？…·～－—-]/g;

export function stripQuoteMarks(text: unknown): string {
  let out = '';
  for (const ch of textOf(text)) if (!QUOTE_CHARS.has(ch) && !/\s/.test(ch)) out += ch;
  return out;
}

export function stripQuotesAndPunctuation(text: unknown): string {
  return stripQuoteMarks(text).replace(PUNCTUATION, '');
}

export function attributeSpeakers(
  text: unknown,
  quotes: readonly Quote[],
  castNames: readonly unknown[],
): SpeakerLine[] {
  const s = textOf(text);
  if (!quotes || quotes.length === 0) return [];
  const sorted = [...quotes].sort((a, b) => a.outerStart - b.outerStart);
  const names = (castNames ?? []).map((n) => collapse(textOf(n))).filter((n) => n);

  const lines: SpeakerLine[] = [];
  const lineOf = new Map<string, SpeakerLine>();
  sorted.forEach((q, i) => {
    const winStart = Math.max(i > 0 ? sorted[i - 1].outerEnd : 0, q.outerStart - SPEAKER_WINDOW);
    const winEnd = Math.min(
      i + 1 < sorted.length ? sorted[i + 1].outerStart : s.length,
      q.outerEnd + SPEAKER_WINDOW,
    );
    let best = '';
    let bestDist = Infinity;
    for (const name of names) {
      // Searches stay inside the window: an occurrence outside it would not count anyway.
      if (q.outerStart > winStart) {
        const at = s.slice(winStart, q.outerStart - 1 + name.length).lastIndexOf(name);
        if (at >= 0) {
          const d = q.outerStart - (winStart + at + name.length);
          if (d < bestDist) {
            best = name;
            bestDist = d;
          }
        }
      }
      if (winEnd > q.outerEnd) {
        const at = s.slice(q.outerEnd, winEnd - 1 + name.length).indexOf(name);
        if (at >= 0 && at < bestDist) {
          best = name;
          bestDist = at;
        }
      }
    }
    const who = bestDist <= SPEAKER_WINDOW ? best : '';
    if (!q.text) return;
    const line = lineOf.get(who);
    if (line) line.text += ` ${q.text}`;
    else {
      const fresh = { who, text: q.text };
      lineOf.set(who, fresh);
      lines.push(fresh);
    }
  });
  return lines;
}

const SPEECH_COLON = /[说道问答喊叫喝骂][：:]/;
const SCRIPT_LINE = /^[^\s，。！？；：]{1,6}[：:]/m;

export function quotesBalanced(text: unknown): boolean {
  const s = textOf(text);
  for (const { open, close } of QUOTE_PAIRS) {
    if (open === close) {
      if (countOf(s, open) % 2 !== 0) return false;
    } else {
      const opens = countOf(s, open);
      if (open === '\u2018' && opens === 0) continue; // ’ also serves as an apostrophe
      if (opens !== countOf(s, close)) return false;
    }
  }
  if (OPENERS.some((o) => s.includes(o))) return true;
  return !SPEECH_COLON.test(s) && !SCRIPT_LINE.test(s);
}

export function assignQuotesToSentences(
  sentences: readonly Sentence[],
  quotes: readonly Quote[],
  text: unknown,
  castNames: readonly unknown[],
): SpeakerLine[][] {
  if (!sentences || sentences.length === 0) return [];
  const buckets: Quote[][] = sentences.map(() => []);
  const containing = (x: number) => sentences.findIndex((st) => st.start <= x && x < st.end);
  for (const q of quotes ?? []) {
    let idx = containing(q.outerStart);
    const mid = Math.floor((q.outerStart + q.outerEnd) / 2);
    if (idx < 0) idx = containing(mid);
    if (idx < 0) {
      let bestDist = Infinity;
      sentences.forEach((st, i) => {
        const d = mid < st.start ? st.start - mid : mid - st.end + 1;
        if (d < bestDist) {
          bestDist = d;
          idx = i;
        }
      });
    }
    buckets[idx].push(q);
  }
  return buckets.map((qs) => attributeSpeakers(text, qs, castNames));
}

export function isCjkIdeograph(ch: unknown): boolean {
  const cp = textOf(ch).codePointAt(0);
  if (cp === undefined) return false;
  return (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0x3400 && cp <= 0x4dbf);
}

export function checkTypos(text: unknown): TypoReport {
  if (typeof text !== 'string' || !text) return { words: [], repeats: [], ok: true };
  const hits: TypoHit[] = [];
  for (const [wrong, right] of TYPO_PAIRS) {
    if (!wrong || !right || wrong === right) continue;
    for (let at = text.indexOf(wrong); at >= 0; at = text.indexOf(wrong, at + wrong.length)) {
      hits.push({ wrong, right, at });
    }
  }
  // A hit inside the span of a longer one is dropped. Swept in position order (longer first at one
  // position), a hit lies inside an earlier one exactly when an earlier hit reaches its end.
  const order = hits
    .map((_h, i) => i)
    .sort((a, b) => hits[a].at - hits[b].at || hits[b].wrong.length - hits[a].wrong.length);
  const inside = new Set<number>();
  let reach = -1;
  for (const i of order) {
    const end = hits[i].at + hits[i].wrong.length;
    if (reach >= end) inside.add(i);
    reach = Math.max(reach, end);
  }
  const words = hits.filter((_h, i) => !inside.has(i)).sort((a, b) => a.at - b.at); // stable: table order at one position

  const repeats: TypoHit[] = [];
  for (let i = 0; i < text.length;) {
    let j = i + 1;
    while (j < text.length && text[j] === text[i]) j++;
    const ch = text[i];
    if (j - i >= REPEAT_MIN_RUN && isCjkIdeograph(ch) && !INTERJECTION_CHARS.has(ch)) {
      repeats.push({ wrong: text.slice(i, j), right: ch, at: i });
    }
    i = j;
  }
  return { words, repeats, ok: words.length === 0 };
}

// ---- Lenient JSON -----------------------------------------------------------------------------

const CLOSER: Record<string, string> = { '{': '}', '[': ']' };
const MAX_STARTS = 8;

interface Scan {
  /** Text through the closer that emptied the stack, when one did. */
  balanced?: string;
  /** Position after the last closer that matched, and the brackets still open then. */
  lastClose: number;
  openAtLastClose: string[];
  open: string[];
  inString: boolean;
}

function scanFrom(s: string, start: number): Scan {
  const stack: string[] = [];
  let inString = false;
  let lastClose = -1;
  let openAtLastClose: string[] = [];
  for (let i = start; i < s.length; i++) {
    const ch = s[i];
    if (inString) {
      if (ch === '\\') i++;
      else if (ch === '"') inString = false;
      continue;
    }
    if (ch === '"') inString = true;
    else if (ch === '{' || ch === '[') stack.push(ch);
    else if (stack.length && ch === CLOSER[stack[stack.length - 1]]) {
      stack.pop();
      lastClose = i + 1;
      openAtLastClose = [...stack];
      if (stack.length === 0) {
        return { balanced: s.slice(start, i + 1), lastClose, openAtLastClose, open: [], inString: false };
      }
    }
  }
  return { lastClose, openAtLastClose, open: stack, inString };
}

function closersOf(open: readonly string[]): string {
  return [...open]
    .reverse()
    .map((b) => CLOSER[b])
    .join('');
}

function candidatesAt(s: string, start: number): string[] {
  const scan = scanFrom(s, start);
  const out: string[] = [];
  if (scan.balanced !== undefined) out.push(scan.balanced);
  if (scan.lastClose >= 0) {
    out.push(s.slice(start, scan.lastClose) + closersOf(scan.openAtLastClose));
  } else if (scan.open.length && !scan.inString) {
    out.push(s.slice(start).replace(/,\s*$/, '') + closersOf(scan.open));
  }
  return out;
}

function variantsOf(text: string): string[] {
  const v1 = text.replace(/［/g, '[').replace(/］/g, ']').replace(/｛/g, '{').replace(/｝/g, '}');
  const v2 = v1.replace(/＂/g, '"');
  const v3 = v2.replace(/：/g, ':').replace(/，/g, ',');
  return [text, v1, v2, v3];
}

export type LooseJsonPreference = 'object' | 'array';

export function parseLooseJson(
  text: unknown,
  prefer: LooseJsonPreference = 'object',
  accept?: (value: unknown) => boolean,
): unknown {
  const raw = textOf(text);
  const fenced = /```(?:json)?\s*([\s\S]*?)```/.exec(raw);
  const body = fenced ? fenced[1] : raw;
  if (isBlank(body)) return undefined;
  const starts = prefer === 'array' ? ['[', '{'] : ['{', '['];
  const tried = new Set<string>();
  for (const variant of variantsOf(body)) {
    if (tried.has(variant)) continue; // the same text gives the same candidates
    tried.add(variant);
    for (const startChar of starts) {
      let pos = -1;
      for (let n = 0; n < MAX_STARTS; n++) {
        pos = variant.indexOf(startChar, pos + 1);
        if (pos < 0) break;
        for (const candidate of candidatesAt(variant, pos)) {
          let value: unknown;
          try {
            value = JSON.parse(candidate);
          } catch {
            continue;
          }
          if (!accept || accept(value)) return value;
        }
      }
    }
  }
  return undefined;
}

export function parseLooseJsonArray(text: unknown): unknown {
  return parseLooseJson(text, 'array');
}
