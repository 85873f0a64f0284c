// Novel import: a file's bytes to text (the encoding judged from the bytes), the text cleaned and
// cut into chapters by an ordered list of splitting rules, several chapter files merged, and the
// checks the import dialog runs before it stores the new book. Pure functions over strings and
// bytes; lengths are UTF-16 code units unless said otherwise.
import {
  chapterNoFromFileName,
  chapterTitleFromFileName,
  stripChapterHeading,
} from '../../../archive/archiveImport';
import { countChapterWords, type Book, type Chapter } from '../../../stores/novels';
import { UNCATEGORIZED } from '../../../stores/works';
import { cutUtf16 } from '../../../domain/textCut';

// ---- data --------------------------------------------------------------------------------

export interface PickedFile {
  name: string;
  size: number;
  bytes: Uint8Array;
}

export interface DecodedFile {
  text: string;
  encoding: string;
}

export interface NamedText {
  name: string;
  text: string;
}

export type SplitRuleKey =
  | 'cn-chapter'
  | 'num-chapter'
  | 'en-chapter'
  | 'plain-number'
  | 'divider'
  | 'blank-block'
  | 'single'
  | 'file-name';

export interface SplitRule {
  key: SplitRuleKey;
  label: string;
  hint: string;
}

export interface NovelImportResult {
  title: string;
  synopsis: string;
  chapters: Chapter[];
  ruleKey: SplitRuleKey;
  ruleLabel: string;
  ruleHint: string;
  warnings: string[];
  totalWords: number;
  rawChars: number;
  keptChars: number;
  truncated: boolean;
  rawText: string;
}

export interface SplitOptions {
  title?: string;
  perChapterBlocks?: number;
  maxChapters?: number;
  maxChars?: number;
}

export const DEFAULT_PER_CHAPTER_BLOCKS = 8;
export const DEFAULT_MAX_CHAPTERS = 300;
export const DEFAULT_MAX_CHARS = 2_000_000;
export const MAX_FILES = 80;
export const MAX_FILE_BYTES = 40 * 1024 * 1024;
export const STORAGE_BUDGET_BYTES = 4.5 * 1024 * 1024;
export const PER_CHAPTER_BLOCKS_MIN = 1;
export const PER_CHAPTER_BLOCKS_MAX = 60;
export const REPARSE_DELAY_MS = 250;
export const PREVIEW_CHAPTERS = 12;
export const PREVIEW_BODY_CHARS = 80;
export const UNTITLED_IMPORT = '未命名导入';
export const PASTED_ENCODING_LABEL = '粘贴文本（无需解码）';

export const SPLIT_RULES: readonly SplitRule[] = Object.freeze([
  {
    key: 'cn-chapter',
    label: '按「第一章 / 第二回 / 第三节」这类章标记切分',
    hint: '章标记要**单独占一行**、行首要顶格（可带 # 井号），后面最多 40 字当标题。',
  },
  {
    key: 'num-chapter',
    label: '按「第1章 / 第12节」这类数字章标记切分',
    hint: '章标记要**单独占一行**，行首顶格，形如「第3章 标题」。',
  },
  {
    key: 'en-chapter',
    label: '按「Chapter 1」这类英文章标记切分',
    hint: '章标记要单独占一行，形如「Chapter 3 Title」。',
  },
  {
    key: 'plain-number',
    label: '按**单独成行的数字**切分（1 / 2 / 3 …）',
    hint: '数字要独占一行、前后都是空行，形如「1」或「12. 标题」。',
  },
  {
    key: 'divider',
    label: '按分隔线（*** / --- / ★）切分',
    hint: '分隔线要独占一行、前后留空行；注意正文里用来分场景的分隔线也会被当成章。',
  },
  {
    key: 'blank-block',
    label: '没有找到任何章标记 —— 按空行分段、若干段拼一章',
    hint: '想按自己的章节切，就在每章开头单独一行写上「第1章」这样的标记。',
  },
  { key: 'single', label: '整段作为一章导入', hint: '文本里没有任何分段线索，已原样收成 1 章。' },
  {
    key: 'file-name',
    label: '按文件名切分（第01章_xxx.txt → 第 1 章）',
    hint: '分章文件请统一命名成「第NN章_标题.txt」。',
  },
] satisfies SplitRule[]);

function ruleOf(key: SplitRuleKey): SplitRule {
  return SPLIT_RULES.find((r) => r.key === key) as SplitRule;
}

// ---- decoding ----------------------------------------------------------------------------

/** Code point ranges of ordinary text; a decoding that yields many characters outside them is wrong. */
export const USUAL_CHAR_RANGES: readonly (readonly [number, number])[] = Object.freeze([
  [0x0009, 0x000d],
  [0x0020, 0x007e],
  [0x00a0, 0x024f],
  [0x2000, 0x206f],
  [0x2e80, 0x2fdf],
  [0x3000, 0x303f],
  [0x3040, 0x30ff],
  [0x4e00, 0x9fff],
  [0xac00, 0xd7af],
  [0xf900, 0xfaff],
  [0xfe30, 0xfe4f],
  [0xff00, 0xffef],
  [0x1f300, 0x1faff],
] as const);

export const UNUSUAL_RATIO_LIMIT = 0.02;
export const SHORT_FILE_BYTES = 60;
const TIE_EPSILON = 1e-9;
const UNRECOGNISED_SUFFIX = '（含无法识别的字节）';

// 1 for a usual BMP code unit; surrogates are 0 and judged as pairs.
const USUAL_BMP = (() => {
  const table = new Uint8Array(0x10000);
  for (const [lo, hi] of USUAL_CHAR_RANGES) {
    for (let c = lo; c <= Math.min(hi, 0xffff); c++) table[c] = 1;
  }
  return table;
})();

function usualAstral(cp: number): boolean {
  return USUAL_CHAR_RANGES.some(([lo, hi]) => lo > 0xffff && cp >= lo && cp <= hi);
}

/** Counts over a sequence of UTF-16 code units, read as lenient UTF-16 would read them. */
interface UnitSource {
  length: number;
  at(i: number): number;
}

// The unusual ratio of a code-unit sequence. `cutoff` is the ratio the sequence must beat; once
// the unusual count alone rules that out (the code point count can only be at most `length`),
// scoring stops and Infinity is returned.
function scoreUnits(src: UnitSource, cutoff: number): number {
  const n = src.length;
  if (n === 0) return 0;
  if (cutoff <= 0) return Infinity;
  const stopAt = Number.isFinite(cutoff) ? Math.ceil(cutoff * n) : n + 1;
  let unusual = 0;
  let pairs = 0;
  for (let i = 0; i < n; i++) {
    const c = src.at(i);
    if (USUAL_BMP[c]) continue;
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < n) {
      const d = src.at(i + 1);
      if (d >= 0xdc00 && d <= 0xdfff) {
        i++;
        pairs++;
        if (usualAstral(((c - 0xd800) << 10) + (d - 0xdc00) + 0x10000)) continue;
      }
    }
    if (++unusual >= stopAt) return Infinity;
  }
  const ratio = unusual / (n - pairs);
  return ratio < cutoff ? ratio : Infinity;
}

/** The fraction of a text's code points that lie outside `USUAL_CHAR_RANGES`; 0 for an empty text. */
export function unusualRatio(text: string): number {
  return scoreUnits({ length: text.length, at: (i) => text.charCodeAt(i) }, Infinity);
}

function scoreString(text: string, cutoff: number): number {
  return scoreUnits({ length: text.length, at: (i) => text.charCodeAt(i) }, cutoff);
}

// Lenient UTF-16 of the whole file, scored over its byte pairs without building the string. An odd
// last byte reads as one replacement character, taken together with a high surrogate before it.
function scoreUtf16Bytes(bytes: Uint8Array, littleEndian: boolean, cutoff: number): number {
  const whole = bytes.length >> 1;
  const lo = littleEndian ? 0 : 1;
  const hi = 1 - lo;
  const unit = (i: number) => bytes[2 * i + lo] | (bytes[2 * i + hi] << 8);
  const lastIsHigh = whole > 0 && unit(whole - 1) >= 0xd800 && unit(whole - 1) <= 0xdbff;
  const tail = bytes.length & 1 && !lastIsHigh ? 1 : 0;
  return scoreUnits({ length: whole + tail, at: (i) => (i < whole ? unit(i) : 0xfffd) }, cutoff);
}

function decodeWith(label: string, bytes: Uint8Array, fatal: boolean): string | null {
  try {
    return new TextDecoder(label, { fatal, ignoreBOM: true }).decode(bytes);
  } catch {
    return null;
  }
}

interface Candidate {
  label: string;
  score: (cutoff: number) => number;
  text: () => string;
}

/** A file's bytes as text, the encoding judged from a byte-order mark or from how usual the text reads. */
export function decodeNovelBytes(input: Uint8Array | ArrayBuffer): DecodedFile {
  const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
  const [b0, b1, b2] = bytes;
  if (b0 === 0xef && b1 === 0xbb && b2 === 0xbf) {
    return { text: decodeWith('utf-8', bytes.subarray(3), false) as string, encoding: 'UTF-8（带 BOM）' };
  }
  if (b0 === 0xff && b1 === 0xfe) {
    return { text: decodeWith('utf-16le', bytes.subarray(2), false) as string, encoding: 'UTF-16LE' };
  }
  if (b0 === 0xfe && b1 === 0xff) {
    return { text: decodeWith('utf-16be', bytes.subarray(2), false) as string, encoding: 'UTF-16BE' };
  }
  const utf8 = decodeWith('utf-8', bytes, true);
  let utf8Ratio = Infinity;
  if (utf8 !== null) {
    if (bytes.length < SHORT_FILE_BYTES) return { text: utf8, encoding: 'UTF-8' };
    utf8Ratio = unusualRatio(utf8);
    if (utf8Ratio <= UNUSUAL_RATIO_LIMIT) return { text: utf8, encoding: 'UTF-8' };
  }

  const candidates: Candidate[] = [];
  if (utf8 !== null) candidates.push({ label: 'UTF-8', score: () => utf8Ratio, text: () => utf8 });
  // Where strict GB18030 succeeds its text is the lenient one's, so one lenient pass serves both.
  const gb = decodeWith('gb18030', bytes, false);
  if (gb) candidates.push({ label: 'GB18030 / GBK', score: (cut) => scoreString(gb, cut), text: () => gb });
  if (bytes.length > 0) {
    candidates.push(
      {
        label: 'UTF-16LE（无 BOM）',
        score: (cut) => scoreUtf16Bytes(bytes, true, cut),
        text: () => decodeWith('utf-16le', bytes, false) as string,
      },
      {
        label: 'UTF-16BE（无 BOM）',
        score: (cut) => scoreUtf16Bytes(bytes, false, cut),
        text: () => decodeWith('utf-16be', bytes, false) as string,
      },
    );
  }
  if (candidates.length === 0) {
    return { text: decodeWith('utf-8', bytes, false) as string, encoding: `UTF-8${UNRECOGNISED_SUFFIX}` };
  }

  // A later candidate must be lower by more than TIE_EPSILON, so the earlier one wins ties.
  let best = candidates[0];
  let bestRatio = best.score(Infinity);
  for (const c of candidates.slice(1)) {
    const ratio = c.score(bestRatio - TIE_EPSILON);
    if (ratio < bestRatio - TIE_EPSILON) {
      best = c;
      bestRatio = ratio;
    }
  }
  return {
    text: best.text(),
    encoding: bestRatio > UNUSUAL_RATIO_LIMIT ? best.label + UNRECOGNISED_SUFFIX : best.label,
  };
}

// ---- cleaning and headings ---------------------------------------------------------------

/** Zero-width characters out, line breaks as LF, ideographic spaces as spaces, no trailing blanks. */
export function cleanNovelText(text: string): string {
  return text
    .replace(/\u200B|\u200C|\u200D|\u2060|\uFEFF/g, '')
    .replaceAll('\r\n', '\n')
    .replaceAll('\r', '\n')
    .replaceAll('\u3000', ' ')
    .replace(/[ \t]+(?=\n|$)/g, '')
    .replace(/\n{3,}/g, '\n\n')
    .trim();
}

export const HEADING_TITLE_MAX = 40;

/** A heading's tail as a chapter title. */
export function cleanHeadingTitle(tail: string): string {
  const title = tail
    .trim()
    .replace(/^[#*\-·:：、.，,）)\]】>]+/, '')
    .replace(/[ \t]+/g, ' ')
    .replace(/[。，、；：,;]+$/, '')
    .trim();
  return cutUtf16(title, HEADING_TITLE_MAX);
}

const CN_DIGITS: Record<string, number> = {
  零: 0,
  〇: 0,
  一: 1,
  壹: 1,
  二: 2,
  两: 2,
  贰: 2,
  三: 3,
  叁: 3,
  四: 4,
  肆: 4,
  五: 5,
  伍: 5,
  六: 6,
  陆: 6,
  七: 7,
  柒: 7,
  八: 8,
  捌: 8,
  九: 9,
  玖: 9,
};
const CN_UNITS: Record<string, number> = { 十: 10, 拾: 10, 百: 100, 佰: 100, 千: 1000, 仟: 1000 };

/** A chapter number written in ASCII digits or Chinese numerals; 0 when it is none or outside 1..9999. */
export function parseChineseNumber(s: string): number {
  if (/^\d+$/.test(s)) return Number(s);
  let total = 0;
  let pending = 0;
  for (const ch of s) {
    if (ch in CN_DIGITS) pending = CN_DIGITS[ch];
    else if (ch in CN_UNITS) {
      total += (pending || 1) * CN_UNITS[ch];
      pending = 0;
    } else return 0;
  }
  const value = total + pending;
  return value >= 1 && value <= 9999 ? value : 0;
}

interface Hit {
  start: number;
  end: number;
  no: number;
  title: string;
}

interface HeadingRule {
  key: SplitRuleKey;
  kind: 'heading' | 'delimiter';
  pattern: RegExp;
  number?: (m: RegExpExecArray) => number;
  standsAlone?: boolean;
}

const PREFIX = '^[ \\t]{0,3}(?:#{1,6}[ \\t]*)?';
const TAIL = '([^\\n]{0,40})$';
const CN_NUMERALS = '一二三四五六七八九十百千零〇两壹贰叁肆伍陆柒捌玖拾佰仟';
const CHAPTER_UNITS = '章回节集卷部折幕';

// A digit run of 1 to 4 never takes the first digits of a longer number.
const HEADING_RULES: readonly HeadingRule[] = [
  {
    key: 'cn-chapter',
    kind: 'heading',
    pattern: new RegExp(
      `${PREFIX}第[ \\t]*([${CN_NUMERALS}]{1,10})[ \\t]*[${CHAPTER_UNITS}][ \\t]*${TAIL}`,
      'gm',
    ),
    number: (m) => parseChineseNumber(m[1]),
  },
  {
    key: 'num-chapter',
    kind: 'heading',
    pattern: new RegExp(`${PREFIX}第[ \\t]*(\\d{1,4})[ \\t]*[${CHAPTER_UNITS}][ \\t]*${TAIL}`, 'gm'),
    number: (m) => Number(m[1]),
  },
  {
    key: 'en-chapter',
    kind: 'heading',
    pattern: new RegExp(
      `${PREFIX}(?:Chapter|chapter|CHAP)\\.?[ \\t]*(\\d{1,4})(?!\\d)[ \\t]*[:：.、]?[ \\t]*${TAIL}`,
      'gm',
    ),
    number: (m) => Number(m[1]),
  },
  {
    key: 'plain-number',
    kind: 'heading',
    pattern: new RegExp(`^[ \\t]{0,3}(\\d{1,4})(?!\\d)[ \\t]*[.、,，:：]?[ \\t]*${TAIL}`, 'gm'),
    number: (m) => Number(m[1]),
    standsAlone: true,
  },
  {
    key: 'divider',
    kind: 'delimiter',
    pattern: /^[ \t]{0,3}[*\-=~_·※★☆—]{3,}[ \t]*$/gm,
  },
];

function findHits(text: string, rule: HeadingRule): Hit[] {
  const hits: Hit[] = [];
  const re = new RegExp(rule.pattern.source, rule.pattern.flags);
  let dividers = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m[0] === '') {
      re.lastIndex++;
      continue;
    }
    const start = m.index;
    const end = start + m[0].length;
    if (rule.standsAlone) {
      const blankBefore = start === 0 || (start >= 2 && text[start - 2] === '\n');
      const blankAfter = end === text.length || text[end + 1] === '\n' || end + 1 === text.length;
      if (!blankBefore || !blankAfter) continue;
    }
    const no = rule.number ? rule.number(m) : ++dividers;
    if (no === 0) continue;
    hits.push({ start, end, no, title: rule.kind === 'heading' ? cleanHeadingTitle(m[2] ?? '') : '' });
  }
  return hits;
}

function lineCount(text: string): number {
  let n = 1;
  for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) n++;
  return n;
}

function plausible(hits: Hit[], rule: HeadingRule, text: string, lines: number): boolean {
  if (hits.length === 0) return false;
  if (hits.length === 1 && hits[0].start >= Math.max(200, Math.floor(0.15 * text.length))) return false;
  if (hits.length > Math.max(2, 0.5 * lines)) return false;
  if (rule.kind === 'delimiter' && hits.length > 60 && text.length / (hits.length + 1) < 500) return false;
  return true;
}

// ---- splitting ---------------------------------------------------------------------------

interface Draft {
  no: number;
  title: string;
  content: string;
}

const CHAPTER_HEADING_START = /^第\s*[\d一二三四五六七八九十百千零两]+\s*[章回节集卷部]/;

function titleFromName(name: string): string {
  return cleanHeadingTitle(name.replace(/\.[A-Za-z0-9]{1,5}$/, '')) || UNTITLED_IMPORT;
}

function titleFromText(text: string): string {
  const first = text.split('\n').find((l) => l.trim() !== '') ?? '';
  const line = cleanHeadingTitle(first.replace(/^[#\s]+/, ''));
  return line && !CHAPTER_HEADING_START.test(line) ? cutUtf16(line, HEADING_TITLE_MAX) : UNTITLED_IMPORT;
}

/** Numbers that are 0 or not above the one before move up to the one before plus 1; the count moved. */
function renumber(drafts: Draft[]): number {
  let changed = 0;
  let prev = 0;
  for (const d of drafts) {
    if (d.no === 0 || d.no <= prev) {
      d.no = prev + 1;
      changed++;
    }
    prev = d.no;
  }
  return changed;
}

function finish(
  drafts: Draft[],
  base: { title: string; ruleKey: SplitRuleKey; warnings: string[]; rawText: string; rawChars: number },
  truncated: boolean,
): NovelImportResult {
  const rule = ruleOf(base.ruleKey);
  const chapters: Chapter[] = drafts.map((d) => ({
    no: d.no,
    title: d.title,
    content: d.content,
    wordCount: countChapterWords(d.content),
  }));
  return {
    title: base.title,
    synopsis: cutUtf16((chapters[0]?.content ?? '').replace(/\n/g, ' ').trim(), 120),
    chapters,
    ruleKey: base.ruleKey,
    ruleLabel: rule.label,
    ruleHint: rule.hint,
    warnings: base.warnings,
    totalWords: chapters.reduce((sum, c) => sum + c.wordCount, 0),
    rawChars: base.rawChars,
    keptChars: chapters.reduce((sum, c) => sum + c.content.length, 0),
    truncated,
    rawText: base.rawText,
  };
}

function byHeadings(text: string, hits: Hit[], warnings: string[]): Draft[] {
  const drafts = hits.map((h, i) => ({
    no: h.no,
    title: h.title,
    content: text.slice(h.end, i + 1 < hits.length ? hits[i + 1].start : text.length).trim(),
  }));
  const before = text.slice(0, hits[0].start).trim();
  if (before) {
    drafts[0].content = drafts[0].content ? `${before}\n\n${drafts[0].content}` : before;
    warnings.push(`开头有 ${before.length} 字没有章标记，已并入第 1 章，没有丢弃`);
  }
  return drafts;
}

function byDelimiters(text: string, hits: Hit[]): Draft[] {
  const bounds = [0, ...hits.flatMap((h) => [h.start, h.end]), text.length];
  const pieces: string[] = [];
  for (let i = 0; i < bounds.length; i += 2) pieces.push(text.slice(bounds[i], bounds[i + 1]).trim());
  return pieces.filter(Boolean).map((content, i) => ({ no: i + 1, title: '', content }));
}

/** Cleaned text cut into chapters by the first splitting rule whose hits are plausible. */
export function splitNovelText(input: string, options: SplitOptions = {}): NovelImportResult {
  const maxChapters = options.maxChapters ?? DEFAULT_MAX_CHAPTERS;
  const maxChars = options.maxChars ?? DEFAULT_MAX_CHARS;
  const text = cleanNovelText(input);
  const title = options.title !== undefined ? titleFromName(options.title) : titleFromText(text);
  const warnings: string[] = [];
  const base = { title, warnings, rawText: text, rawChars: text.length };
  if (!text) {
    warnings.push('文本是空的，没有什么可导入的');
    return finish([], { ...base, ruleKey: 'single' }, false);
  }

  const lines = lineCount(text);
  let ruleKey: SplitRuleKey = 'single';
  let drafts: Draft[] | null = null;
  for (const rule of HEADING_RULES) {
    const hits = findHits(text, rule);
    if (!plausible(hits, rule, text, lines)) continue;
    ruleKey = rule.key;
    drafts = rule.kind === 'heading' ? byHeadings(text, hits, warnings) : byDelimiters(text, hits);
    break;
  }
  let perChapter = 0;
  if (!drafts) {
    let blocks = text
      .split(/\n[ \t]*\n/)
      .map((b) => b.trim())
      .filter(Boolean);
    if (blocks.length < 2) {
      const lineBlocks = text
        .split('\n')
        .map((l) => l.trim())
        .filter(Boolean);
      if (lineBlocks.length >= 2) blocks = lineBlocks;
    }
    if (blocks.length > 1) {
      ruleKey = 'blank-block';
      perChapter = Math.max(1, Math.floor(options.perChapterBlocks ?? DEFAULT_PER_CHAPTER_BLOCKS) || 1);
      drafts = [];
      for (let i = 0; i < blocks.length; i += perChapter) {
        drafts.push({
          no: drafts.length + 1,
          title: '',
          content: blocks.slice(i, i + perChapter).join('\n\n'),
        });
      }
    } else {
      drafts = [{ no: 1, title: '', content: text }];
    }
  }

  const moved = renumber(drafts);
  if (moved) warnings.push(`${moved} 处章号重复或倒退，已按出现顺序顺延编号`);
  drafts = drafts.filter((d) => d.content.trim() !== '');
  let truncated = false;
  if (drafts.length > maxChapters) {
    warnings.push(`共切出 ${drafts.length} 章，超过上限 ${maxChapters} 章，只保留前 ${maxChapters} 章`);
    drafts = drafts.slice(0, maxChapters);
    truncated = true;
  }
  let sum = 0;
  const within = drafts.findIndex((d) => (sum += d.content.length) > maxChars);
  if (within !== -1) {
    warnings.push(`正文超过 ${Math.round(maxChars / 10_000)} 万字上限，已在此处截断，后面的章节没有导入`);
    drafts = drafts.slice(0, within);
    truncated = true;
  }
  if (ruleKey === 'blank-block') warnings.push(`没有找到章标记，已按空行分段、每 ${perChapter} 段拼成 1 章`);
  return finish(drafts, { ...base, ruleKey }, truncated);
}

// ---- several files -----------------------------------------------------------------------

const EXTENSION = /\.[A-Za-z0-9]{1,5}$/;
const CHAPTER_FILE_NAME = /^第\s*\d+\s*[章回节集卷部]/;

/** Names in Chinese collation order (pinyin for the common characters). */
export function compareFileNames(a: string, b: string): number {
  return a.localeCompare(b, 'zh-CN');
}

function commonTitle(names: string[]): string {
  const stems = names.map((n) => n.replace(EXTENSION, ''));
  let prefix = stems[0] ?? '';
  for (const s of stems.slice(1)) {
    let i = 0;
    while (i < prefix.length && i < s.length && prefix[i] === s[i]) i++;
    prefix = prefix.slice(0, i);
  }
  return prefix
    .replace(/[\s_\-—第]+$/, '')
    .replace(new RegExp(`第[\\d${CN_NUMERALS}]+$`), '')
    .trim();
}

/** Several files as one book: chapter files by their names' numbers, any other files merged by name. */
export function splitNovelFiles(files: readonly NamedText[], options: SplitOptions = {}): NovelImportResult {
  const entries = files.filter((f) => f.text);
  if (entries.length === 0) return splitNovelText('', options);
  if (entries.length === 1)
    return splitNovelText(entries[0].text, { ...options, title: options.title ?? entries[0].name });

  const common = cleanHeadingTitle(
    (options.title ?? commonTitle(entries.map((e) => e.name))).replace(EXTENSION, ''),
  );
  if (entries.every((e) => CHAPTER_FILE_NAME.test(e.name.replace(EXTENSION, '')))) {
    const sorted = [...entries].sort(
      (a, b) =>
        chapterNoFromFileName(a.name) - chapterNoFromFileName(b.name) || compareFileNames(a.name, b.name),
    );
    let drafts: Draft[] = sorted.map((e) => ({
      no: chapterNoFromFileName(e.name),
      title: chapterTitleFromFileName(e.name.replace(EXTENSION, '')),
      content: stripChapterHeading(cleanNovelText(e.text)),
    }));
    const warnings: string[] = [];
    const moved = renumber(drafts);
    if (moved) warnings.push(`${moved} 处章号重复或颠倒，已按文件名顺序顺延编号`);
    const kept = drafts.filter((d) => d.content.trim() !== '');
    if (kept.length < drafts.length) warnings.push(`跳过 ${drafts.length - kept.length} 个空文件`);
    drafts = kept;
    const rawText = drafts.map((d) => d.content).join('\n\n');
    const chars = drafts.reduce((sum, d) => sum + d.content.length, 0);
    return finish(
      drafts,
      { title: common || UNTITLED_IMPORT, ruleKey: 'file-name', warnings, rawText, rawChars: chars },
      false,
    );
  }

  const merged = [...entries]
    .sort((a, b) => compareFileNames(a.name, b.name))
    .map((e) => cleanNovelText(e.text))
    .join('\n\n');
  const result = splitNovelText(merged, { ...options, title: common || undefined });
  result.warnings.unshift(`已按文件名顺序合并 ${entries.length} 个文件后统一切分`);
  return result;
}

// ---- the new book ------------------------------------------------------------------------

export function bookFromImport(result: NovelImportResult, category: string = UNCATEGORIZED): Book {
  const now = new Date();
  const stamp = now.toISOString();
  return {
    id: `book-${now.getTime()}-${Math.floor(Math.random() * 1000)}`,
    title: result.title || UNTITLED_IMPORT,
    category: category || UNCATEGORIZED,
    synopsis: result.synopsis,
    chapters: result.chapters.map((c) => ({
      no: c.no,
      title: c.title,
      content: c.content,
      wordCount: c.wordCount,
    })),
    createdAt: stamp,
    updatedAt: stamp,
  };
}

// ---- the dialog's checks -----------------------------------------------------------------

export type FileKind = 'text' | 'zip' | 'pdf';

/** What a file's first four bytes say it is: a zip container (Word, EPUB), a PDF, or anything else. */
export function sniffFileKind(bytes: Uint8Array): FileKind {
  const [a, b, c, d] = bytes;
  if (a === 0x50 && b === 0x4b && c === 0x03 && d === 0x04) return 'zip';
  if (a === 0x25 && b === 0x50 && c === 0x44 && d === 0x46) return 'pdf';
  return 'text';
}

export const ACCEPTED_FILE_TYPES = '.txt,.md,.markdown,.text,.log,text/plain';

export interface FileChoice<T> {
  files: T[];
  warnings: string[];
}

/** A new selection without the files over 40 MiB, and at most 80 of the rest. */
export function chooseImportFiles<T extends { name: string; size: number }>(
  chosen: readonly T[],
): FileChoice<T> {
  const warnings: string[] = [];
  const large = chosen.filter((f) => f.size > MAX_FILE_BYTES);
  if (large.length) warnings.push(`${large.map((f) => f.name).join('、')} 超过 40MB，已跳过`);
  let files = chosen.filter((f) => f.size <= MAX_FILE_BYTES);
  if (files.length > MAX_FILES) {
    warnings.push(`一次最多导入 ${MAX_FILES} 个文件，只取了前 ${MAX_FILES} 个`);
    files = files.slice(0, MAX_FILES);
  }
  return { files, warnings };
}

/** Above this share of unusual characters (replacements, controls, …) a decoded file is no text. */
export const UNDECODABLE_RATIO_LIMIT = 0.3;

/**
 * Why a decoded file is no text to import: it holds NUL characters (a picture, an archive or a
 * program renamed .txt), or most of it did not decode. Empty for a text file.
 */
export function binaryTextRefusal(name: string, text: string): string {
  if (text.includes('\u0000')) {
    return `「${name}」不是文本文件（里面有空字符，多半是图片、压缩包或程序改了扩展名），没有导入。请选纯文本的 .txt / .md 文件。`;
  }
  if (unusualRatio(text) > UNDECODABLE_RATIO_LIMIT) {
    return `「${name}」大部分内容读不成文字，多半不是文本文件，没有导入。请选纯文本的 .txt / .md 文件，或把文字复制出来用「粘贴文本」。`;
  }
  return '';
}

/**
 * Picked files without the zip containers, PDFs and binary files, with a warning for each kind
 * skipped (a binary file is named).
 */
export function dropUnreadableFiles<T extends { name: string; bytes: Uint8Array }>(
  files: readonly T[],
  decode: (bytes: Uint8Array) => DecodedFile = decodeNovelBytes,
): FileChoice<T> {
  const counts = { zip: 0, pdf: 0 };
  const kept: T[] = [];
  const refused: string[] = [];
  for (const f of files) {
    const kind = sniffFileKind(f.bytes);
    if (kind !== 'text') {
      counts[kind]++;
      continue;
    }
    const why = binaryTextRefusal(f.name, decode(f.bytes).text);
    if (why) refused.push(why);
    else kept.push(f);
  }
  const warnings: string[] = [];
  if (counts.zip) {
    warnings.push(
      `${counts.zip} 个 Word / EPUB 文件是压缩格式，读不出文字。请在 Word 里全选复制，切到「粘贴文本」粘进来；或另存为「纯文本(*.txt)」再选。`,
    );
  }
  if (counts.pdf) {
    warnings.push(
      `${counts.pdf} 个 PDF 里的文字是排版过的，直接读会是一屏乱码。请把 PDF 里的文字复制出来，切到「粘贴文本」粘进来。`,
    );
  }
  warnings.push(...refused);
  return { files: kept, warnings };
}

/** The encoding labels of several decoded files, each once. */
export function encodingSummary(labels: readonly string[]): string {
  const distinct = [...new Set(labels)];
  return distinct.length ? distinct.join(' / ') : '—';
}

export interface StorageEstimate {
  usedBytes: number;
  incomingBytes: number;
  fits: boolean;
}

interface KeyValueStore {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
}

/** Local storage in use (2 bytes a character, keys and values) and what the new book adds. */
export function estimateStorage(
  store: KeyValueStore,
  chapters: readonly Pick<Chapter, 'title' | 'content'>[],
): StorageEstimate {
  let used = 0;
  for (let i = 0; i < store.length; i++) {
    const key = store.key(i);
    if (key === null) continue;
    used += 2 * (key.length + (store.getItem(key) ?? '').length);
  }
  const incoming = chapters.reduce((sum, c) => sum + 2 * (c.content.length + c.title.length + 24), 0);
  return { usedBytes: used, incomingBytes: incoming, fits: used + incoming <= STORAGE_BUDGET_BYTES };
}

const MIB = 1024 * 1024;

export function storageRefusal(estimate: StorageEstimate): string {
  const mb = (n: number) => (n / MIB).toFixed(1);
  return `本地存储空间不够（当前已用约 ${mb(estimate.usedBytes)}MB，这本书还要约 ${mb(estimate.incomingBytes)}MB）。请先在左侧书架删掉一些旧作品，或只导入前几章再试。`;
}

/** The text shown when storing the new book failed. */
export function importFailureText(error: unknown): string {
  const message = error instanceof Error ? error.message : String(error);
  return /quota|exceed/i.test(message)
    ? '本地存储已满，这本书没能写进去。请先删掉一些旧作品，或减少导入的章节数。'
    : `导入失败：${message}`;
}

export function importedToast(book: Pick<Book, 'title' | 'chapters'>): string {
  const words = book.chapters.reduce((sum, c) => sum + c.wordCount, 0);
  return `已导入《${book.title}》共 ${book.chapters.length} 章（约 ${words} 字）`;
}

export function formatWordTotal(words: number): string {
  return words >= 10_000 ? `${(words / 10_000).toFixed(1)} 万字` : `${words} 字`;
}

export function formatFileSize(bytes: number): string {
  if (bytes >= MIB) return `${(bytes / MIB).toFixed(1)}MB`;
  if (bytes >= 1024) return `${Math.round(bytes / 1024)}KB`;
  return `${bytes}B`;
}

export function importButtonLabel(importing: boolean, title: string, chapters: number): string {
  if (importing) return '导入中…';
  if (chapters > 0) return `导入《${title.slice(0, 12) || '未命名'}》（${chapters} 章）`;
  return '导入';
}

export function chapterBodyPreview(content: string): string {
  return content.length > PREVIEW_BODY_CHARS ? `${content.slice(0, PREVIEW_BODY_CHARS)}…` : content;
}

// ---- parsing for the dialog --------------------------------------------------------------

export type ImportSource = { kind: 'paste'; text: string } | { kind: 'files'; files: readonly PickedFile[] };

export interface ParsedImport {
  result: NovelImportResult;
  encoding: string;
}

export interface ImportParser {
  parse(source: ImportSource, perChapterBlocks: number): ParsedImport;
}

/** The paragraphs-per-chapter input held to 1..60 whole numbers. */
export function clampPerChapterBlocks(value: unknown): number {
  const n = Math.round(Number(value));
  if (!Number.isFinite(n)) return DEFAULT_PER_CHAPTER_BLOCKS;
  return Math.min(PER_CHAPTER_BLOCKS_MAX, Math.max(PER_CHAPTER_BLOCKS_MIN, n));
}

/** Parses the dialog's source; each picked file is decoded once, so a new setting only splits again. */
export function createImportParser(
  decode: (bytes: Uint8Array) => DecodedFile = decodeNovelBytes,
): ImportParser {
  const decoded = new WeakMap<PickedFile, DecodedFile>();
  const decodedOnce = (file: PickedFile): DecodedFile => {
    let d = decoded.get(file);
    if (!d) {
      d = decode(file.bytes);
      decoded.set(file, d);
    }
    return d;
  };
  return {
    parse(source, perChapterBlocks) {
      const options = { perChapterBlocks: clampPerChapterBlocks(perChapterBlocks) };
      if (source.kind === 'paste') {
        return { result: splitNovelText(source.text, options), encoding: PASTED_ENCODING_LABEL };
      }
      const files = source.files.map((f) => ({ name: f.name, ...decodedOnce(f) }));
      return {
        result: splitNovelFiles(files, options),
        encoding: encodingSummary(files.map((f) => f.encoding)),
      };
    },
  };
}

export interface Debounced {
  schedule(): void;
  cancel(): void;
}

/** One pending call, run `delayMs` after the last `schedule`. */
export function debounceReparse(run: () => void, delayMs = REPARSE_DELAY_MS): Debounced {
  let timer: ReturnType<typeof setTimeout> | null = null;
  const cancel = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  return {
    schedule() {
      cancel();
      timer = setTimeout(() => {
        timer = null;
        run();
      }, delayMs);
    },
    cancel,
  };
}

export type ImportOutcome =
  { ok: true; book: Book; message: string } | { ok: false; message: string; long: boolean };

/** Stores the checked result as a new book under the edited title (archived as any saved book),
 *  refusing what would overflow storage. */
export function importNovel(
  result: NovelImportResult,
  title: string,
  category: string,
  store: KeyValueStore,
  save: (book: Book, options: { skipArchive: boolean }) => Book,
): ImportOutcome {
  const name = title.trim();
  if (!name) return { ok: false, message: '请先填写书名', long: false };
  const estimate = estimateStorage(store, result.chapters);
  if (!estimate.fits) return { ok: false, message: storageRefusal(estimate), long: true };
  try {
    // A new book goes to the archive folder like any saved book (when automatic archiving is on),
    // not only after its first edit.
    const book = save(bookFromImport({ ...result, title: name }, category), { skipArchive: false });
    return { ok: true, book, message: importedToast(book) };
  } catch (e) {
    return { ok: false, message: importFailureText(e), long: true };
  }
}

// ---- what a click beside the dialog keeps --------------------------------------------------------

/** What the dialog holds that a click beside it must not lose: the text or files and the user's
 *  choices over them. */
export interface ImportDraft {
  tab: 'paste' | 'files';
  pasted: string;
  files: PickedFile[];
  perChapter: number;
  title: string;
  /** The title the last parse suggested (a title the user wrote differs from it). */
  suggestedTitle: string;
  category: string;
}

let keptDraft: ImportDraft | null = null;

/**
 * A click beside the dialog closes it without a decision: what it held is kept for the page's life
 * and given back at its next opening. A draft with nothing to read is not kept.
 */
export function keepImportDraft(draft: ImportDraft): void {
  const hasSource = draft.tab === 'paste' ? draft.pasted.trim() !== '' : draft.files.length > 0;
  keptDraft = hasSource ? { ...draft, files: [...draft.files] } : null;
}

/** The kept draft, once: the opening dialog takes it. */
export function takeImportDraft(): ImportDraft | null {
  const d = keptDraft;
  keptDraft = null;
  return d;
}
