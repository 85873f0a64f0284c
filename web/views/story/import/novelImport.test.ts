import { execFileSync } from 'node:child_process';
import { describe, expect, it, vi } from 'vitest';
import {
  MAX_FILE_BYTES,
  SPLIT_RULES,
  USUAL_CHAR_RANGES,
  bookFromImport,
  chooseImportFiles,
  cleanHeadingTitle,
  clampPerChapterBlocks,
  cleanNovelText,
  createImportParser,
  debounceReparse,
  decodeNovelBytes,
  dropUnreadableFiles,
  encodingSummary,
  estimateStorage,
  formatFileSize,
  formatWordTotal,
  importButtonLabel,
  importFailureText,
  importNovel,
  importedToast,
  parseChineseNumber,
  sniffFileKind,
  splitNovelFiles,
  splitNovelText,
  storageRefusal,
  unusualRatio,
} from './novelImport';
import type { Book } from '../../../stores/novels';

// ---- fixtures ----------------------------------------------------------------------------

function gb18030(text: string): Uint8Array {
  return new Uint8Array(execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GB18030'], { input: text }));
}
const utf8 = (text: string) => new Uint8Array(Buffer.from(text, 'utf8'));
const utf16le = (text: string) => new Uint8Array(Buffer.from(text, 'utf16le'));
const utf16be = (text: string) => new Uint8Array(Buffer.from(text, 'utf16le').swap16());
const concat = (...parts: ArrayLike<number>[]) => new Uint8Array(parts.flatMap((p) => Array.from(p)));

const PROSE =
  '夜色渐深，街上的行人越来越少。她站在窗前，望着远处的灯火，心里却想着白天发生的那件事。\n' +
  '“你真的决定了吗？”他问道。她没有回答，只是轻轻点了点头。';

describe('decodeNovelBytes', () => {
  // 山 is C9 BD in GBK, which is also the valid UTF-8 sequence of U+027D, outside the usual ranges.
  const shan = (n: number) => gb18030('山'.repeat(n));

  it('sees that the GBK fixture of 山 is valid UTF-8', () => {
    expect(new TextDecoder('utf-8', { fatal: true }).decode(shan(1))).toBe('\u027D');
  });

  const cases: { name: string; bytes: () => Uint8Array; text: string; encoding: string }[] = [
    {
      name: 'UTF-8 byte-order mark',
      bytes: () => concat([0xef, 0xbb, 0xbf], utf8(PROSE)),
      text: PROSE,
      encoding: 'UTF-8（带 BOM）',
    },
    {
      name: 'UTF-16LE byte-order mark',
      bytes: () => concat([0xff, 0xfe], utf16le(PROSE)),
      text: PROSE,
      encoding: 'UTF-16LE',
    },
    {
      name: 'UTF-16BE byte-order mark',
      bytes: () => concat([0xfe, 0xff], utf16be(PROSE)),
      text: PROSE,
      encoding: 'UTF-16BE',
    },
    {
      name: 'UTF-16LE mark with a lone surrogate and an odd last byte',
      bytes: () => concat([0xff, 0xfe], utf16le('你好'), [0x00, 0xd8], utf16le('世界'), [0x41]),
      text: '你好\uFFFD世界\uFFFD',
      encoding: 'UTF-16LE',
    },
    { name: 'plain UTF-8 prose', bytes: () => utf8(PROSE), text: PROSE, encoding: 'UTF-8' },
    { name: 'GBK prose', bytes: () => gb18030(PROSE), text: PROSE, encoding: 'GB18030 / GBK' },
    { name: 'empty file', bytes: () => new Uint8Array(0), text: '', encoding: 'UTF-8' },
    {
      name: '40-byte GBK file that is valid UTF-8 (shorter than 60 bytes)',
      bytes: () => shan(20),
      text: '\u027D'.repeat(20),
      encoding: 'UTF-8',
    },
    {
      name: 'the same at 60 bytes',
      bytes: () => shan(30),
      text: '山'.repeat(30),
      encoding: 'GB18030 / GBK',
    },
    {
      name: 'UTF-8 with an unusual ratio of exactly 0.02',
      bytes: () => utf8('a'.repeat(98) + '\u027D'.repeat(2)),
      text: 'a'.repeat(98) + '\u027D'.repeat(2),
      encoding: 'UTF-8',
    },
    {
      name: 'UTF-8 with an unusual ratio of 0.03 (GBK reads it better)',
      bytes: () => utf8('a'.repeat(97) + '\u027D'.repeat(3)),
      text: 'a'.repeat(97) + '山'.repeat(3),
      encoding: 'GB18030 / GBK',
    },
    {
      name: 'all candidates tie at 1: the earliest (GB18030) wins',
      bytes: () => new Uint8Array(64).fill(0xff),
      text: '\uFFFD'.repeat(64),
      encoding: 'GB18030 / GBK（含无法识别的字节）',
    },
    {
      name: 'emoji in UTF-8',
      bytes: () => utf8('今天😀天气😀不错'.repeat(6)),
      text: '今天😀天气😀不错'.repeat(6),
      encoding: 'UTF-8',
    },
    {
      name: 'emoji in GB18030',
      bytes: () => gb18030(('好😀🎉' + PROSE).repeat(2)),
      text: ('好😀🎉' + PROSE).repeat(2),
      encoding: 'GB18030 / GBK',
    },
    {
      name: 'GBK prose with one bad byte (lenient GB18030)',
      bytes: () => concat(gb18030(PROSE), [0xff], gb18030(PROSE)),
      text: `${PROSE}\uFFFD${PROSE}`,
      encoding: 'GB18030 / GBK',
    },
    {
      name: 'GBK prose with many bad bytes',
      bytes: () => concat(gb18030(PROSE), new Uint8Array(8).fill(0xff), gb18030(PROSE)),
      text: `${PROSE}${'\uFFFD'.repeat(8)}${PROSE}`,
      encoding: 'GB18030 / GBK（含无法识别的字节）',
    },
    {
      name: 'UTF-16LE without a mark',
      bytes: () => utf16le(PROSE),
      text: PROSE,
      encoding: 'UTF-16LE（无 BOM）',
    },
    {
      name: 'UTF-16BE without a mark',
      bytes: () => utf16be(PROSE),
      text: PROSE,
      encoding: 'UTF-16BE（无 BOM）',
    },
  ];

  it.each(cases)('$name → $encoding', ({ bytes, text, encoding }) => {
    expect(decodeNovelBytes(bytes())).toEqual({ text, encoding });
  });

  it('takes an ArrayBuffer as well', () => {
    expect(decodeNovelBytes(gb18030(PROSE).slice().buffer).encoding).toBe('GB18030 / GBK');
  });

  // Scoring stops early on a candidate that cannot win; the choice must be the one a full scoring
  // of every candidate makes.
  function reference(bytes: Uint8Array): string {
    const dec = (label: string, fatal: boolean) => {
      try {
        return new TextDecoder(label, { fatal, ignoreBOM: true }).decode(bytes);
      } catch {
        return null;
      }
    };
    const u = dec('utf-8', true);
    if (u !== null && (bytes.length < 60 || unusualRatio(u) <= 0.02)) return 'UTF-8';
    const list: [string, string][] = [];
    if (u !== null) list.push(['UTF-8', u]);
    const g = dec('gb18030', true) ?? dec('gb18030', false);
    if (g) list.push(['GB18030 / GBK', g]);
    list.push(['UTF-16LE（无 BOM）', dec('utf-16le', false) as string]);
    list.push(['UTF-16BE（无 BOM）', dec('utf-16be', false) as string]);
    let [label, best] = [list[0][0], unusualRatio(list[0][1])];
    for (const [l, t] of list.slice(1)) {
      const r = unusualRatio(t);
      if (r < best - 1e-9) [label, best] = [l, r];
    }
    return best > 0.02 ? `${label}（含无法识别的字节）` : label;
  }

  it('chooses as a full scoring of every candidate would, over mixed random bytes', () => {
    let seed = 12345;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2147483648), seed % n);
    const pieces = [gb18030(PROSE), utf8(PROSE), utf16le(PROSE), utf16be(PROSE), utf8('Chapter 1 😀 ok')];
    const seen = new Set<string>();
    for (let round = 0; round < 300; round++) {
      const parts: number[] = [];
      for (let k = 1 + rand(4); k > 0; k--) {
        const p = pieces[rand(pieces.length)];
        const from = rand(p.length);
        parts.push(...p.subarray(from, from + 20 + rand(80)));
        for (let j = rand(6); j > 0; j--) parts.push(rand(256));
      }
      const bytes = new Uint8Array(parts);
      if ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff)) continue;
      if (bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) continue;
      const got = decodeNovelBytes(bytes).encoding;
      expect(got).toBe(reference(bytes));
      seen.add(got);
    }
    expect(seen.size).toBeGreaterThanOrEqual(4);
  });

  it('counts the ratio over code points, emoji pairs included', () => {
    expect(unusualRatio('')).toBe(0);
    expect(unusualRatio('😀ж')).toBe(0.5);
    expect(unusualRatio('\uD83D')).toBe(1);
    expect(USUAL_CHAR_RANGES.at(-1)).toEqual([0x1f300, 0x1faff]);
  });
});

// ---- cleaning, titles, numerals ----------------------------------------------------------

describe('cleanNovelText', () => {
  it.each([
    ['zero-width characters', 'a\u200Bb\u200Cc\u200Dd\u2060e\uFEFFf', 'abcdef'],
    ['CR LF and lone CR', 'a\r\nb\rc\n', 'a\nb\nc'],
    ['ideographic space', '\u3000\u3000正文', '正文'],
    ['ideographic space inside a line', '甲\u3000乙', '甲 乙'],
    ['spaces and tabs at line ends', '甲 \t\n乙  \n丙', '甲\n乙\n丙'],
    ['three or more line breaks', '甲\n\n\n\n乙\n\n丙', '甲\n\n乙\n\n丙'],
    ['blank lines of spaces', '甲\n  \n \n乙', '甲\n\n乙'],
    ['trim', '\n\n  甲  \n\n', '甲'],
  ])('%s', (_name, input, out) => {
    expect(cleanNovelText(input)).toBe(out);
  });
});

describe('cleanHeadingTitle', () => {
  it.each([
    ['：开端', '开端'],
    [' ：开端', '开端'],
    ['】)>正文', '正文'],
    ['】 正文', '正文'],
    [') > 正文', '> 正文'],
    ['雨  夜\t来客', '雨 夜 来客'],
    ['结尾。，；', '结尾'],
    ['x'.repeat(45), 'x'.repeat(40)],
    ['', ''],
  ])('%j → %j', (tail, title) => {
    expect(cleanHeadingTitle(tail)).toBe(title);
  });
});

describe('parseChineseNumber', () => {
  it.each([
    ['12', 12],
    ['0012', 12],
    ['十二', 12],
    ['二十', 20],
    ['一百零五', 105],
    ['两千', 2000],
    ['十', 10],
    ['零十', 10],
    ['壹拾贰', 12],
    ['叁佰', 300],
    ['九千九百九十九', 9999],
    ['〇', 0],
    ['零', 0],
    ['一万', 0],
    ['十千', 1010],
    ['九千九千九百九十九', 0],
    ['', 0],
  ])('%s → %d', (s, n) => {
    expect(parseChineseNumber(s)).toBe(n);
  });
});

// ---- splitting one text ------------------------------------------------------------------

const body = (n: number) => '这是正文的一句话。'.repeat(n);
const nos = (r: { chapters: { no: number }[] }) => r.chapters.map((c) => c.no);
const titles = (r: { chapters: { title: string }[] }) => r.chapters.map((c) => c.title);

describe('splitNovelText: choosing the rule', () => {
  const cases: { name: string; text: string; rule: string; nos: number[]; titles?: string[] }[] = [
    {
      name: 'Chinese-numeral chapters',
      text: `第一章 开端\n${body(3)}\n\n第二章：转折\n${body(3)}\n\n第十二回 结局。\n${body(2)}`,
      rule: 'cn-chapter',
      nos: [1, 2, 12],
      titles: ['开端', '转折', '结局'],
    },
    {
      name: 'Chinese chapters with # and up to 3 spaces',
      text: `## 第一卷 上\n${body(3)}\n\n   #第 二 卷\t下\n${body(3)}`,
      rule: 'cn-chapter',
      nos: [1, 2],
      titles: ['上', '下'],
    },
    {
      name: 'four spaces before 第 is no heading',
      text: `第一章 甲\n${body(3)}\n\n    第二章 乙\n${body(3)}`,
      rule: 'cn-chapter',
      nos: [1],
    },
    {
      name: 'digit chapters',
      text: `第1章 开端\n${body(3)}\n\n第2节 转折\n${body(3)}`,
      rule: 'num-chapter',
      nos: [1, 2],
      titles: ['开端', '转折'],
    },
    {
      name: 'a 40-character title is a heading',
      text: `第1章 ${'题'.repeat(40)}\n${body(3)}\n\n第2章\n${body(3)}`,
      rule: 'num-chapter',
      nos: [1, 2],
      titles: ['题'.repeat(40), ''],
    },
    {
      name: 'a 41-character title is not',
      text: `第1章\n${body(3)}\n\n第3章 ${'题'.repeat(41)}\n${body(3)}`,
      rule: 'num-chapter',
      nos: [1],
    },
    {
      name: 'English chapters',
      text: `Chapter 1: Start\n${body(3)}\n\nchapter 2 Middle\n${body(3)}\n\nCHAP. 3 、End\n${body(3)}`,
      rule: 'en-chapter',
      nos: [1, 2, 3],
      titles: ['Start', 'Middle', 'End'],
    },
    {
      name: 'CHAPTER in capitals is not English-rule heading',
      text: `CHAPTER 1\n\n${body(3)}\n\nCHAPTER 2\n\n${body(3)}`,
      rule: 'blank-block',
      nos: [1],
    },
    {
      name: 'number lines between blank lines',
      text: `1\n\n${body(3)}\n\n12. 标题\n\n${body(3)}`,
      rule: 'plain-number',
      nos: [1, 12],
      titles: ['', '标题'],
    },
    {
      name: 'a number line without a blank line below does not count',
      text: `1\n\n${body(3)}\n\n12. 标题\n${body(3)}`,
      rule: 'plain-number',
      nos: [1],
    },
    {
      name: 'a number line without a blank line above does not count',
      text: `1\n\n${body(3)}\n12. 标题\n\n${body(3)}`,
      rule: 'plain-number',
      nos: [1],
    },
    {
      name: 'dividers',
      text: `${body(3)}\n\n***\n\n${body(3)}\n\n  ★★★ \n\n${body(3)}\n\n———`,
      rule: 'divider',
      nos: [1, 2, 3],
      titles: ['', '', ''],
    },
    {
      name: 'chapter 0 is dropped as a hit',
      text: `第0章 楔子\n${body(3)}\n\n第1章 开端\n${body(3)}`,
      rule: 'num-chapter',
      nos: [1],
    },
  ];

  it.each(cases)('$name → $rule', (c) => {
    const r = splitNovelText(c.text);
    expect(r.ruleKey).toBe(c.rule);
    expect(nos(r)).toEqual(c.nos);
    if (c.titles) expect(titles(r)).toEqual(c.titles);
    const rule = SPLIT_RULES.find((x) => x.key === c.rule);
    expect([r.ruleLabel, r.ruleHint]).toEqual([rule?.label, rule?.hint]);
  });

  it('a single hit must start within max(200, 15 %) of the text', () => {
    const filler = (n: number) => '甲'.repeat(n);
    const late = `${filler(499)}\n第一章 开端\n${filler(2000 - 507)}`;
    expect(late.length).toBe(2000);
    expect(late.indexOf('第一章')).toBe(500);
    expect(splitNovelText(late).ruleKey).not.toBe('cn-chapter');
    const early = `${filler(299)}\n第一章 开端\n${filler(1700)}`;
    expect(splitNovelText(early).ruleKey).toBe('cn-chapter');
    expect(splitNovelText(`${filler(201)}\n第一章 开端\n甲`).ruleKey).not.toBe('cn-chapter');
    expect(splitNovelText(`${filler(198)}\n第一章 开端\n甲`).ruleKey).toBe('cn-chapter');
  });

  it('at most max(2, half the lines) hits', () => {
    expect(splitNovelText('第1章\n第2章\n第3章').ruleKey).not.toBe('num-chapter');
    expect(splitNovelText('第1章\n第2章').ruleKey).toBe('num-chapter');
    expect(splitNovelText('第1章\n甲\n第2章\n乙\n第3章\n丙').ruleKey).toBe('num-chapter');
  });

  it('61 dividers in 20,000 characters are rejected; 60 are kept', () => {
    const pieces = (n: number) => Array.from({ length: n + 1 }, () => '乙'.repeat(320));
    const sixtyOne = pieces(61).join('\n\n***\n\n');
    expect(sixtyOne.length).toBeGreaterThan(20_000);
    expect(sixtyOne.length / 62).toBeLessThan(500);
    expect(splitNovelText(sixtyOne).ruleKey).toBe('blank-block');
    const sixty = pieces(60).join('\n\n***\n\n');
    expect(splitNovelText(sixty, { maxChapters: 1000 }).ruleKey).toBe('divider');
    const longPieces = Array.from({ length: 62 }, () => '乙'.repeat(600)).join('\n\n***\n\n');
    expect(splitNovelText(longPieces).ruleKey).toBe('divider');
  });
});

describe('splitNovelText: chapters, warnings and caps', () => {
  it('empty text', () => {
    const r = splitNovelText(' \n\u200B\n ');
    expect(r).toMatchObject({ ruleKey: 'single', chapters: [], warnings: ['文本是空的，没有什么可导入的'] });
    expect(r.title).toBe('未命名导入');
  });

  it('text before the first heading goes into chapter 1', () => {
    const r = splitNovelText(`雾城往事\n\n序言文字\n\n第一章 开端\n正文一\n\n第二章 转折\n正文二`);
    expect(r.chapters[0].content).toBe('雾城往事\n\n序言文字\n\n正文一');
    expect(r.warnings).toEqual(['开头有 10 字没有章标记，已并入第 1 章，没有丢弃']);
    expect(r.title).toBe('雾城往事');
  });

  it('repeated or falling numbers are renumbered in order', () => {
    const r = splitNovelText(
      ['第一章', '第二章', '第二章', '第四章'].map((h) => `${h}\n${body(2)}`).join('\n\n'),
    );
    expect(nos(r)).toEqual([1, 2, 3, 4]);
    expect(r.warnings).toEqual(['1 处章号重复或倒退，已按出现顺序顺延编号']);
    const back = splitNovelText(['第5章', '第3章', '第4章'].map((h) => `${h}\n甲`).join('\n\n'));
    expect(nos(back)).toEqual([5, 6, 7]);
    expect(back.warnings).toEqual(['2 处章号重复或倒退，已按出现顺序顺延编号']);
  });

  it('chapters without content are dropped', () => {
    const r = splitNovelText(`第1章 空\n\n第2章 有\n正文`);
    expect(nos(r)).toEqual([2]);
    expect(titles(r)).toEqual(['有']);
  });

  it('blank blocks: every n paragraphs make a chapter', () => {
    const text = Array.from({ length: 10 }, (_, i) => `段落${i + 1}`).join('\n\n');
    const r = splitNovelText(text, { perChapterBlocks: 3 });
    expect(r.ruleKey).toBe('blank-block');
    expect(r.chapters.map((c) => c.content)).toEqual([
      '段落1\n\n段落2\n\n段落3',
      '段落4\n\n段落5\n\n段落6',
      '段落7\n\n段落8\n\n段落9',
      '段落10',
    ]);
    expect(r.warnings).toEqual(['没有找到章标记，已按空行分段、每 3 段拼成 1 章']);
    expect(splitNovelText(text).warnings).toEqual(['没有找到章标记，已按空行分段、每 8 段拼成 1 章']);
    expect(splitNovelText(text, { perChapterBlocks: 0 }).chapters).toHaveLength(10);
  });

  it('one paragraph of several lines is cut by lines; one line is a single chapter', () => {
    const lines = splitNovelText('甲\n乙\n丙', { perChapterBlocks: 2 });
    expect(lines.ruleKey).toBe('blank-block');
    expect(lines.chapters.map((c) => c.content)).toEqual(['甲\n\n乙', '丙']);
    const one = splitNovelText('只有一行');
    expect(one).toMatchObject({ ruleKey: 'single', warnings: [], truncated: false });
    expect(one.chapters).toEqual([{ no: 1, title: '', content: '只有一行', wordCount: 4 }]);
  });

  it('350 chapters keep 300', () => {
    const text = Array.from({ length: 350 }, (_, i) => `第${i + 1}章\n正文${i + 1}`).join('\n\n');
    const r = splitNovelText(text);
    expect(r.chapters).toHaveLength(300);
    expect(r.chapters.at(-1)?.no).toBe(300);
    expect(r.truncated).toBe(true);
    expect(r.warnings).toEqual(['共切出 350 章，超过上限 300 章，只保留前 300 章']);
  });

  it('2,000,001 content characters stop before the chapter that crosses the limit', () => {
    const text = `第1章\n${'甲'.repeat(1_000_000)}\n\n第2章\n${'乙'.repeat(1_000_000)}\n\n第3章\n丙`;
    const r = splitNovelText(text);
    expect(nos(r)).toEqual([1, 2]);
    expect(r.keptChars).toBe(2_000_000);
    expect(r.truncated).toBe(true);
    expect(r.warnings).toEqual(['正文超过 200 万字上限，已在此处截断，后面的章节没有导入']);
    expect(r.totalWords).toBe(2_000_000);
    const exact = splitNovelText(`第1章\n${'甲'.repeat(1_000_000)}\n\n第2章\n${'乙'.repeat(1_000_000)}`);
    expect(exact.truncated).toBe(false);
  });

  it('both caps together, in the order they arose', () => {
    const text = Array.from({ length: 5 }, (_, i) => `第${i + 1}章\n${'字'.repeat(30_000)}`).join('\n\n');
    const r = splitNovelText(text, { maxChapters: 4, maxChars: 70_000 });
    expect(nos(r)).toEqual([1, 2]);
    expect(r.warnings).toEqual([
      '共切出 5 章，超过上限 4 章，只保留前 4 章',
      '正文超过 7 万字上限，已在此处截断，后面的章节没有导入',
    ]);
  });

  it('result totals and the synopsis', () => {
    const text = `# 雾城往事\n\n第一章 开端\n${'雨夜。\n'.repeat(50)}\n第二章 来客\nHello world 你好`;
    const r = splitNovelText(text);
    expect(r.title).toBe('雾城往事');
    const first = `# 雾城往事\n\n${'雨夜。\n'.repeat(49)}雨夜。`;
    expect(r.chapters[0].content).toBe(first);
    expect(r.synopsis).toBe(first.replace(/\n/g, ' ').slice(0, 120));
    expect(r.rawText).toBe(cleanNovelText(text));
    expect(r.rawChars).toBe(r.rawText.length);
    expect(r.keptChars).toBe(r.chapters.reduce((s, c) => s + c.content.length, 0));
    expect(r.chapters[1].wordCount).toBe(4);
    expect(r.totalWords).toBe(r.chapters[0].wordCount + 4);
  });

  it.each([
    ['我的小说.txt', '我的小说'],
    ['雾城.markdown', '雾城.markdown'],
    ['雾城.md', '雾城'],
    ['：雾城。.txt', '雾城'],
    ['###.txt', '未命名导入'],
  ])('given title %s → %s', (given, title) => {
    expect(splitNovelText('正文', { title: given }).title).toBe(title);
  });

  it.each([
    ['# 雾城往事\n正文', '雾城往事'],
    ['  \n## 　雾城：\n正文', '雾城'],
    ['第一章 开端\n正文', '未命名导入'],
    ['第 12 回\n正文', '未命名导入'],
    ['####\n正文', '未命名导入'],
    [`${'长'.repeat(50)}\n正文`, '长'.repeat(40)],
  ])('title from the first line of %j → %s', (text, title) => {
    expect(splitNovelText(text).title).toBe(title);
  });
});

// ---- several files -----------------------------------------------------------------------

describe('splitNovelFiles', () => {
  it('chapter files become chapters by their numbers', () => {
    const r = splitNovelFiles([
      { name: '第02章_转折.txt', text: '# 第2章 转折\n他来了。' },
      { name: '第01章_开端.txt', text: '\uFEFF雨夜。\r\n' },
    ]);
    expect(r.ruleKey).toBe('file-name');
    expect(r.title).toBe('未命名导入');
    expect(r.chapters).toEqual([
      { no: 1, title: '开端', content: '雨夜。', wordCount: 2 },
      { no: 2, title: '转折', content: '他来了。', wordCount: 3 },
    ]);
    expect(r.warnings).toEqual([]);
    expect([r.rawChars, r.keptChars, r.truncated]).toEqual([7, 7, false]);
  });

  it('repeated numbers and blank files', () => {
    const r = splitNovelFiles([
      { name: '第1章_乙.txt', text: '乙' },
      { name: '第1章_甲.txt', text: '甲' },
      { name: '第3章_空.txt', text: '  \n ' },
      { name: '第4章_没有字.txt', text: '' },
    ]);
    expect(r.chapters.map((c) => [c.no, c.title])).toEqual([
      [1, '甲'],
      [2, '乙'],
    ]);
    expect(r.warnings).toEqual(['1 处章号重复或颠倒，已按文件名顺序顺延编号', '跳过 1 个空文件']);
  });

  it('chapter files are not capped', () => {
    const files = Array.from({ length: 305 }, (_, i) => ({ name: `第${i + 1}章.txt`, text: `正文${i}` }));
    const r = splitNovelFiles(files, { maxChars: 10 });
    expect(r.chapters).toHaveLength(305);
    expect(r.truncated).toBe(false);
  });

  it('the common prefix of the names is the title', () => {
    const r = splitNovelFiles([
      { name: '第1章_雾城.txt', text: '甲' },
      { name: '第12章_雾城.txt', text: '乙' },
    ]);
    expect(r.title).toBe('未命名导入');
    const merged = splitNovelFiles([
      { name: '雾城往事_第1部.txt', text: '第一章 开端\n甲' },
      { name: '雾城往事_第2部.txt', text: '第二章 转折\n乙' },
    ]);
    expect(merged.title).toBe('雾城往事');
    expect(merged.ruleKey).toBe('cn-chapter');
    expect(merged.warnings).toEqual(['已按文件名顺序合并 2 个文件后统一切分']);
    const given = splitNovelFiles(
      [
        { name: '甲.txt', text: '甲' },
        { name: '乙.txt', text: '乙' },
      ],
      { title: '给定.txt' },
    );
    expect(given.title).toBe('给定');
  });

  it('other files merge in Chinese collation order (pinyin, not code points)', () => {
    const r = splitNovelFiles([
      { name: '成.txt', text: '成的正文' },
      { name: '阿.txt', text: '阿的正文' },
      { name: '北.txt', text: '北的正文' },
    ]);
    expect(r.rawText).toBe('阿的正文\n\n北的正文\n\n成的正文');
    expect(r.title).toBe('阿的正文');
    expect(r.warnings[0]).toBe('已按文件名顺序合并 3 个文件后统一切分');
    expect(['成', '阿', '北'].sort((a, b) => a.localeCompare(b, 'zh-CN'))).toEqual(['阿', '北', '成']);
  });

  it('one file is split as a text titled by its name; none is an empty text', () => {
    const one = splitNovelFiles([
      { name: '空.txt', text: '' },
      { name: '雾城.txt', text: '第1章\n甲\n\n第2章\n乙' },
    ]);
    expect(one).toMatchObject({ title: '雾城', ruleKey: 'num-chapter' });
    expect(splitNovelFiles([{ name: 'a.txt', text: '' }]).warnings).toEqual(['文本是空的，没有什么可导入的']);
  });
});

// ---- the new book and the dialog's checks ------------------------------------------------

describe('bookFromImport', () => {
  it('builds a book with a fresh id and the chosen category', () => {
    const r = splitNovelText('第1章 开端\n正文');
    const book = bookFromImport(r, '悬疑');
    expect(book.id).toMatch(/^book-\d+-\d{1,3}$/);
    expect(book).toMatchObject({ title: '未命名导入', category: '悬疑', synopsis: '正文' });
    expect(book.chapters).toEqual([{ no: 1, title: '开端', content: '正文', wordCount: 2 }]);
    expect(book.createdAt).toBe(book.updatedAt);
    expect(Date.parse(book.createdAt)).not.toBeNaN();
    expect(bookFromImport(r).category).toBe('未分类');
  });
});

describe('the dialog checks', () => {
  it.each([
    [[0x50, 0x4b, 0x03, 0x04, 0x14], 'zip'],
    [[0x25, 0x50, 0x44, 0x46, 0x2d], 'pdf'],
    [[0x50, 0x4b, 0x05, 0x06], 'text'],
    [[0x25, 0x50], 'text'],
    [[], 'text'],
  ])('sniffs %j as %s', (bytes, kind) => {
    expect(sniffFileKind(new Uint8Array(bytes))).toBe(kind);
  });

  it('skips large files and takes at most 80', () => {
    const files = [
      { name: '大.txt', size: MAX_FILE_BYTES + 1 },
      { name: '刚好.txt', size: MAX_FILE_BYTES },
      { name: '也大.txt', size: 50 * 1024 * 1024 },
      ...Array.from({ length: 85 }, (_, i) => ({ name: `${i}.txt`, size: 10 })),
    ];
    const choice = chooseImportFiles(files);
    expect(choice.files).toHaveLength(80);
    expect(choice.files[0].name).toBe('刚好.txt');
    expect(choice.warnings).toEqual([
      '大.txt、也大.txt 超过 40MB，已跳过',
      '一次最多导入 80 个文件，只取了前 80 个',
    ]);
    expect(chooseImportFiles(files.slice(3, 8)).warnings).toEqual([]);
  });

  it('drops zip containers and PDFs with their warnings', () => {
    const zip = { name: 'a.docx', bytes: new Uint8Array([0x50, 0x4b, 0x03, 0x04]) };
    const pdf = { name: 'b.pdf', bytes: new Uint8Array([0x25, 0x50, 0x44, 0x46]) };
    const txt = { name: 'c.txt', bytes: utf8('正文') };
    const r = dropUnreadableFiles([zip, txt, zip, pdf]);
    expect(r.files).toEqual([txt]);
    expect(r.warnings).toEqual([
      '2 个 Word / EPUB 文件是压缩格式，读不出文字。请在 Word 里全选复制，切到「粘贴文本」粘进来；或另存为「纯文本(*.txt)」再选。',
      '1 个 PDF 里的文字是排版过的，直接读会是一屏乱码。请把 PDF 里的文字复制出来，切到「粘贴文本」粘进来。',
    ]);
  });

  // A picture renamed .txt: a PNG head, then NUL-filled chunks and random bytes.
  const png = concat(
    [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a],
    Array.from({ length: 4000 }, (_, i) => (i % 7 === 0 ? 0 : (i * 131 + 17) & 0xff)),
  );
  // Control bytes without a NUL: no encoding reads them as text.
  const noise = new Uint8Array(
    Array.from({ length: 4000 }, (_, i) => [0x7f, 0x1b, 0x07, 0x06, 0x05, 0x1f][(i * 5) % 6]),
  );

  it.each<[string, Uint8Array, string]>([
    [
      'a NUL-filled binary',
      png,
      '「图.txt」不是文本文件（里面有空字符，多半是图片、压缩包或程序改了扩展名），没有导入。请选纯文本的 .txt / .md 文件。',
    ],
    [
      'bytes that are mostly undecodable',
      noise,
      '「图.txt」大部分内容读不成文字，多半不是文本文件，没有导入。请选纯文本的 .txt / .md 文件，或把文字复制出来用「粘贴文本」。',
    ],
  ])('refuses %s renamed .txt, naming the file', (_n, bytes, warning) => {
    const txt = { name: '正文.txt', bytes: gb18030(PROSE) };
    const r = dropUnreadableFiles([{ name: '图.txt', bytes }, txt]);
    expect(r.files).toEqual([txt]);
    expect(r.warnings).toEqual([warning]);
  });

  it.each<[string, Uint8Array]>([
    ['GB18030 prose', gb18030(PROSE)],
    ['UTF-16LE prose without a mark (NUL bytes, no NUL characters)', utf16le(PROSE.repeat(3))],
    ['UTF-16BE prose with its mark', concat([0xfe, 0xff], utf16be(PROSE))],
  ])('keeps %s', (_n, bytes) => {
    expect(dropUnreadableFiles([{ name: 'x.txt', bytes }]).warnings).toEqual([]);
  });

  it('estimates storage at 2 bytes a character and refuses over 4.5 MiB', () => {
    const items = new Map([
      ['k', 'v'.repeat(99)],
      ['quorix_novels', '[]'],
    ]);
    const store = {
      get length() {
        return items.size;
      },
      key: (i: number) => [...items.keys()][i] ?? null,
      getItem: (k: string) => items.get(k) ?? null,
    };
    const small = estimateStorage(store, [{ title: '甲', content: '正文' }]);
    expect(small).toEqual({ usedBytes: 2 * (1 + 99 + 13 + 2), incomingBytes: 2 * (2 + 1 + 24), fits: true });
    items.set('big', 'x'.repeat(2 * 1024 * 1024));
    const big = estimateStorage(store, [{ title: '', content: 'y'.repeat(300 * 1024) }]);
    expect(big.fits).toBe(false);
    expect(storageRefusal(big)).toBe(
      '本地存储空间不够（当前已用约 4.0MB，这本书还要约 0.6MB）。请先在左侧书架删掉一些旧作品，或只导入前几章再试。',
    );
    const edge = 4.5 * 1024 * 1024 - big.usedBytes;
    expect(estimateStorage(store, [{ title: '', content: 'y'.repeat(edge / 2 - 24) }]).fits).toBe(true);
    expect(estimateStorage(store, [{ title: '', content: 'y'.repeat(edge / 2 - 23) }]).fits).toBe(false);
  });

  it.each([
    [new DOMException('The quota has been exceeded.', 'QuotaExceededError'), '本地存储已满'],
    [new Error('Storage EXCEEDED'), '本地存储已满'],
    [new Error('磁盘坏了'), '导入失败：磁盘坏了'],
  ])('a storage failure %s reads %s', (err, start) => {
    expect(importFailureText(err).startsWith(start)).toBe(true);
  });

  it('texts of the result panel and the buttons', () => {
    expect(importFailureText(new Error('quota'))).toBe(
      '本地存储已满，这本书没能写进去。请先删掉一些旧作品，或减少导入的章节数。',
    );
    expect(
      importedToast({ title: '雾城', chapters: [{ no: 1, title: '', content: '', wordCount: 12 }] }),
    ).toBe('已导入《雾城》共 1 章（约 12 字）');
    expect([formatWordTotal(9999), formatWordTotal(10_000), formatWordTotal(123_456)]).toEqual([
      '9999 字',
      '1.0 万字',
      '12.3 万字',
    ]);
    expect([1023, 1024, 1536, 1024 * 1024, 5.25 * 1024 * 1024].map(formatFileSize)).toEqual([
      '1023B',
      '1KB',
      '2KB',
      '1.0MB',
      '5.3MB',
    ]);
    expect(importButtonLabel(true, '雾城', 3)).toBe('导入中…');
    expect(importButtonLabel(false, '一二三四五六七八九十甲乙丙', 3)).toBe(
      '导入《一二三四五六七八九十甲乙》（3 章）',
    );
    expect(importButtonLabel(false, '', 2)).toBe('导入《未命名》（2 章）');
    expect(importButtonLabel(false, '雾城', 0)).toBe('导入');
    expect(encodingSummary(['GB18030 / GBK', 'UTF-8', 'GB18030 / GBK'])).toBe('GB18030 / GBK / UTF-8');
    expect(encodingSummary([])).toBe('—');
  });
});

describe('parsing for the dialog', () => {
  it('decodes each picked file once; a new paragraphs-per-chapter value only splits again', () => {
    const decode = vi.fn(decodeNovelBytes);
    const parser = createImportParser(decode);
    const text = Array.from({ length: 12 }, (_, i) => `段落${i + 1}`).join('\n\n');
    const files = [
      { name: '雾城_上.txt', size: 0, bytes: gb18030(text) },
      { name: '雾城_下.txt', size: 0, bytes: utf8(`${PROSE}\n\n${PROSE}`) },
    ];
    const first = parser.parse({ kind: 'files', files }, 8);
    expect(first.encoding).toBe('GB18030 / GBK / UTF-8');
    expect(first.result.ruleKey).toBe('blank-block');
    expect(first.result.title).toBe('雾城');
    const again = parser.parse({ kind: 'files', files }, 3);
    expect(decode).toHaveBeenCalledTimes(2);
    expect(again.result.chapters.length).toBeGreaterThan(first.result.chapters.length);
    parser.parse({ kind: 'files', files: [files[1], { ...files[0] }] }, 3);
    expect(decode).toHaveBeenCalledTimes(3);
  });

  it('pasted text is split without decoding', () => {
    const parsed = createImportParser().parse({ kind: 'paste', text: '第1章\n甲\n\n第2章\n乙' }, 8);
    expect(parsed.encoding).toBe('粘贴文本（无需解码）');
    expect(parsed.result.chapters).toHaveLength(2);
    expect(createImportParser().parse({ kind: 'files', files: [] }, 8).encoding).toBe('—');
  });

  it.each([
    [0, 1],
    [1, 1],
    [8.4, 8],
    [61, 60],
    ['12', 12],
    ['x', 8],
  ])('paragraphs per chapter %j → %d', (value, n) => {
    expect(clampPerChapterBlocks(value)).toBe(n);
  });

  it('re-parses once, 250 ms after the last change, and not after cancel', () => {
    vi.useFakeTimers();
    try {
      const run = vi.fn();
      const d = debounceReparse(run);
      d.schedule();
      vi.advanceTimersByTime(200);
      d.schedule();
      vi.advanceTimersByTime(249);
      expect(run).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(run).toHaveBeenCalledTimes(1);
      d.schedule();
      d.cancel();
      vi.advanceTimersByTime(1000);
      expect(run).toHaveBeenCalledTimes(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('importNovel', () => {
  const result = splitNovelText('第1章 开端\n雨夜。\n\n第2章 转折\n他来了。');
  const empty = { length: 0, key: (): string | null => null, getItem: (): string | null => null };
  const unreached = (): Book => {
    throw new Error('not reached');
  };

  it('stores the book under the edited title and has it archived as any saved book', () => {
    const save = vi.fn((book: Book) => book);
    const out = importNovel(result, ' 雾城 ', '悬疑', empty, save);
    expect(out).toMatchObject({ ok: true, message: '已导入《雾城》共 2 章（约 5 字）' });
    expect(save).toHaveBeenCalledWith(expect.objectContaining({ title: '雾城', category: '悬疑' }), {
      skipArchive: false,
    });
  });

  it.each([
    ['an empty title', '  ', empty, unreached, '请先填写书名'],
    [
      'full storage',
      '雾城',
      {
        length: 1,
        key: (): string | null => 'k',
        getItem: (): string | null => 'x'.repeat(2.4 * 1024 * 1024),
      },
      unreached,
      '本地存储空间不够（当前已用约 4.8MB，这本书还要约 0.0MB）。请先在左侧书架删掉一些旧作品，或只导入前几章再试。',
    ],
    [
      'a refused write',
      '雾城',
      empty,
      (): Book => {
        throw new DOMException('exceeded the quota', 'QuotaExceededError');
      },
      '本地存储已满，这本书没能写进去。请先删掉一些旧作品，或减少导入的章节数。',
    ],
  ])('%s is refused', (_name, title, store, save, message) => {
    const spy = vi.fn(save);
    const out = importNovel(result, title, '未分类', store, spy);
    expect(out).toMatchObject({ ok: false, message });
  });
});
