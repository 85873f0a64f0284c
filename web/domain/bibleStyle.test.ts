import { describe, expect, it } from 'vitest';
import type { Bible, BibleStyle } from './bible';
import { STYLE_PRESETS } from './bible';
import {
  appendStyleSuffix,
  applyStylePreset,
  genreAnchorLine,
  lookLine,
  shortStyleLabel,
  styleAnchor,
  styleBriefText,
  styleLine,
  styleToText,
} from './bibleStyle';

function bibleWith(style: Partial<BibleStyle>): Bible {
  return { characters: [], scenes: [], style: { look: '', palette: '', suffix: '', ...style } };
}

const FULL: Partial<BibleStyle> = {
  genre: '古装',
  era: '北宋',
  look: '写实质感',
  palette: '暖黄',
  suffix: '电影感',
};

describe('styleLine and lookLine', () => {
  it.each([
    { name: 'suffix only', style: { suffix: '  电影感 ' }, line: '电影感', look: '' },
    {
      name: 'look and palette',
      style: { look: '写实', palette: '暖黄', suffix: '电影感' },
      line: '电影感',
      look: '写实，暖黄',
    },
    { name: 'palette only', style: { palette: '暖黄' }, line: '', look: '暖黄' },
    {
      name: 'a brief of two lines stands in for everything',
      style: { ...FULL, brief: '水墨风\n  \n 低饱和 ' },
      line: '水墨风，低饱和',
      look: '水墨风，低饱和',
    },
    {
      name: 'a blank brief counts as none',
      style: { suffix: '电影感', brief: '  \n ' },
      line: '电影感',
      look: '',
    },
    { name: 'empty', style: {}, line: '', look: '' },
  ])('$name', ({ style, line, look }) => {
    expect(styleLine(bibleWith(style))).toBe(line);
    expect(lookLine(bibleWith(style))).toBe(look);
  });

  it('reads a bible whose style is missing as empty', () => {
    const broken = { characters: [], scenes: [] } as unknown as Bible;
    expect(styleLine(broken)).toBe('');
    expect(lookLine(null)).toBe('');
  });
});

describe('styleAnchor', () => {
  it.each([
    { name: 'everything', style: FULL, want: { genre: '古装', era: '北宋', look: '写实质感，暖黄' } },
    {
      name: 'brief wins the look',
      style: { genre: '都市', brief: '冷色\n胶片' },
      want: { genre: '都市', brief: '冷色\n胶片', look: '冷色，胶片' },
    },
    { name: 'nothing', style: {}, want: {} },
  ])('$name', ({ style, want }) => expect(styleAnchor(bibleWith(style))).toEqual(want));
});

describe('appendStyleSuffix', () => {
  it.each([
    {
      name: 'closing 。 removed',
      desc: '他推门进来。',
      style: { suffix: '电影感' },
      want: '他推门进来，电影感',
    },
    {
      name: 'a run of punctuation and spaces',
      desc: '雨夜街头……!  ',
      style: { suffix: '电影感' },
      want: '雨夜街头……，电影感',
    },
    { name: 'dashes and tildes', desc: '远景——~', style: { suffix: '电影感' }, want: '远景，电影感' },
    {
      name: 'brief of two lines',
      desc: '特写。',
      style: { suffix: 'x', brief: '水墨\n留白' },
      want: '特写，水墨，留白',
    },
    { name: 'no style line keeps the text', desc: '  特写。 ', style: {}, want: '特写。' },
    { name: 'empty description', desc: ' 。', style: { suffix: '电影感' }, want: '电影感' },
  ])('$name', ({ desc, style, want }) => expect(appendStyleSuffix(desc, bibleWith(style))).toBe(want));
});

describe('styleToText, styleBriefText and applyStylePreset', () => {
  it('writes the non-empty fields as labelled lines', () => {
    expect(styleToText(FULL as BibleStyle)).toBe(
      '题材：古装\n年代：北宋\n画面质感：写实质感\n色调：暖黄\n风格后缀：电影感',
    );
    expect(styleToText({ look: '', palette: ' 暖黄 ', suffix: '' })).toBe('色调：暖黄');
    expect(styleToText(null)).toBe('');
  });

  it.each([
    { name: 'brief as written', style: { ...FULL, brief: '我的\n风格' }, want: '我的\n风格' },
    {
      name: 'else the labelled lines',
      style: { look: '写实', suffix: '电影感' },
      want: '画面质感：写实\n风格后缀：电影感',
    },
  ])('styleBriefText: $name', ({ style, want }) => expect(styleBriefText(bibleWith(style))).toBe(want));

  const ink = STYLE_PRESETS.find((p) => p.key === 'ink')!;
  it.each([
    {
      name: 'keeps 题材 and 年代 (either colon, spaces before it)',
      text: '题材：仙侠\n  年代 : 上古 \n画面质感：旧的\n色调：旧的\n随便写的一行',
      kept: ['题材：仙侠', '年代 : 上古'],
    },
    { name: 'a 题材 line without a colon goes', text: '题材仙侠\n风格后缀：旧', kept: [] },
    { name: 'empty text', text: '', kept: [] },
  ])('applyStylePreset: $name', ({ text, kept }) => {
    expect(applyStylePreset(text, ink).split('\n')).toEqual([
      ...kept,
      `画面质感：${ink.look}`,
      `色调：${ink.palette}`,
      `风格后缀：${ink.suffix}`,
    ]);
  });
});

describe('shortStyleLabel', () => {
  it.each([
    {
      name: 'first non-empty line of the brief',
      style: { brief: '\n  短的  \n第二行' },
      length: undefined,
      want: '短的',
    },
    { name: 'cut with …', style: { brief: '一二三四五六七八九十' }, length: 4, want: '一二三四…' },
    { name: 'exactly the length is not cut', style: { brief: '一二三四' }, length: 4, want: '一二三四' },
    { name: 'default 24', style: { brief: '字'.repeat(30) }, length: undefined, want: `${'字'.repeat(24)}…` },
    {
      name: 'else the style line',
      style: { suffix: '电影感'.repeat(20) },
      length: 4,
      want: '电影感'.repeat(20),
    },
  ])('$name', ({ style, length, want }) => expect(shortStyleLabel(bibleWith(style), length)).toBe(want));
});

describe('genreAnchorLine', () => {
  it.each([
    { name: 'genre only', anchor: { genre: '都市' }, want: '【题材锚】题材：都市（用户指定，必须遵守）' },
    {
      name: 'genre and era',
      anchor: { genre: '古装', era: '南宋' },
      want: '【题材锚】题材：古装；年代：南宋（用户指定，必须遵守）',
    },
    { name: 'era only', anchor: { era: '民国' }, want: '【题材锚】年代：民国（用户指定，必须遵守）' },
    {
      name: 'brief wins',
      anchor: { genre: '古装', brief: '赛博朋克\n霓虹夜' },
      want: '【题材锚】赛博朋克，霓虹夜（用户指定，必须遵守）',
    },
    { name: 'blank', anchor: { genre: ' ', brief: '\n' }, want: '' },
    { name: 'nothing', anchor: null, want: '' },
  ])('$name', ({ anchor, want }) => expect(genreAnchorLine(anchor)).toBe(want));
});
