// Sentences and quotations of Chinese prose, as both ends read them: the front end (its text
// analysis, the shot split) and the local service (its example replies). Pure functions;
// positions and lengths are UTF-16 code units.

import { textOf } from './text.js';

export interface QuotePair {
  open: string;
  close: string;
}

export const QUOTE_PAIRS: readonly QuotePair[] = Object.freeze([
  { open: '\u300C', close: '\u300D' }, // 「 」
  { open: '\u300E', close: '\u300F' }, // 『 』
  { open: '\u201C', close: '\u201D' }, // “ ”
  { open: '\u2018', close: '\u2019' }, // ‘ ’
  { open: '\u301D', close: '\u301E' }, // 〝 〞
  { open: '\uFF62', close: '\uFF63' }, // ｢ ｣
  { open: '"', close: '"' },
  { open: '\uFF02', close: '\uFF02' }, // ＂
]);

export const QUOTE_MAX_CHARS = 200;
export const QUOTE_JOIN_GAP = 24;
export const SENTENCE_MAX_CHARS = 400;

export interface Quote {
  text: string;
  start: number;
  end: number;
  outerStart: number;
  outerEnd: number;
}

export interface Sentence {
  text: string;
  start: number;
  end: number;
}

const SPEECH_VERBS_JOIN = [
  '说',
  '道',
  '问',
  '答',
  '喊',
  '叫',
  '吼',
  '嚷',
  '嘟囔',
  '念叨',
  '低语',
  '开口',
  '接口',
];
const JOIN_STOP = /[。！？…；;!?\r\n\u2028\u2029]/;
const JOIN_NO_COMMA = new Set([
  '，',
  ',',
  '、',
  '：',
  ':',
  '；',
  ';',
  '！',
  '!',
  '？',
  '?',
  '。',
  '.',
  '…',
  '—',
]);
const SENTENCE_END = new Set(['。', '！', '？', '!', '?', '；', ';']);

/** White space runs made one space, the ends trimmed. */
export function collapse(s: string): string {
  return s.replace(/\s+/g, ' ').trim();
}

/** Whether a text is empty or white space only. */
export function isBlank(s: string): boolean {
  return !/\S/.test(s);
}

/** How many times `ch` occurs in `text`. */
export function countOf(text: string, ch: string): number {
  let n = 0;
  for (let i = text.indexOf(ch); i >= 0; i = text.indexOf(ch, i + 1)) n++;
  return n;
}

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function extractQuotes(text: unknown): Quote[] {
  const s = textOf(text);
  if (!s) return [];
  const candidates: Quote[] = [];
  for (const { open, close } of QUOTE_PAIRS) {
    const o = escapeRe(open);
    const c = escapeRe(close);
    const inner = open === close ? `[^${o}]` : `[^${o}${c}]`;
    const re = new RegExp(`${o}(${inner}{1,${QUOTE_MAX_CHARS}})${c}`, 'g');
    for (let m = re.exec(s); m; m = re.exec(s)) {
      const raw = m[1];
      if (isBlank(raw)) continue;
      const start = m.index + 1;
      candidates.push({
        text: collapse(raw),
        start,
        end: start + raw.length,
        outerStart: m.index,
        outerEnd: m.index + m[0].length,
      });
    }
  }
  candidates.sort(
    (a, b) => a.outerStart - b.outerStart || b.outerEnd - b.outerStart - (a.outerEnd - a.outerStart),
  );
  // Kept spans are disjoint and taken in start order, so only the last one can reach a new candidate.
  const kept: Quote[] = [];
  for (const q of candidates) {
    const last = kept[kept.length - 1];
    if (!last || last.outerEnd <= q.outerStart) kept.push(q);
  }

  const joined: Quote[] = [];
  for (const q of kept) {
    const prev = joined[joined.length - 1];
    if (prev) {
      const gap = s.slice(prev.outerEnd, q.outerStart);
      const joinable =
        gap.length >= 1 &&
        gap.length <= QUOTE_JOIN_GAP &&
        !JOIN_STOP.test(gap) &&
        !SPEECH_VERBS_JOIN.some((v) => gap.includes(v));
      if (joinable) {
        const sep = JOIN_NO_COMMA.has(prev.text.slice(-1)) ? '' : '，';
        joined[joined.length - 1] = {
          text: prev.text + sep + q.text,
          start: prev.start,
          outerStart: prev.outerStart,
          end: q.end,
          outerEnd: q.outerEnd,
        };
        continue;
      }
    }
    joined.push({ ...q });
  }
  return joined;
}

export function quotesClosed(text: unknown): boolean {
  const s = textOf(text);
  return QUOTE_PAIRS.every(({ open, close }) =>
    open === close ? countOf(s, open) % 2 === 0 : countOf(s, open) === countOf(s, close),
  );
}

export function splitSentences(text: unknown): Sentence[] {
  const s = textOf(text);
  const out: Sentence[] = [];
  let start = 0;
  for (let i = 0; i < s.length; i++) {
    const len = i + 1 - start;
    const ch = s[i];
    if (len >= SENTENCE_MAX_CHARS || (SENTENCE_END.has(ch) && quotesClosed(s.slice(start, i + 1)))) {
      out.push({ text: s.slice(start, i + 1), start, end: i + 1 });
      start = i + 1;
    }
  }
  if (start < s.length) out.push({ text: s.slice(start), start, end: s.length });
  return out.filter((x) => !isBlank(x.text));
}
