import { describe, expect, it } from 'vitest';
import { markLabel, markText, platformMarkText, resolveMark, sanitizeMarkText } from './mark';

const platform = { mode: 'platform', text: '' };
const forty = '一二三四五六七八九十'.repeat(4);

describe('sanitizeMarkText', () => {
  it.each([
    [undefined, ''],
    ['  \n \r\n ', ''],
    ['第一行\n第二行', '第一行 第二行'],
    ['a\u2028b\u2029c\td\u0001e', 'a b c d e'],
    ['\u3000全角\u3000空格\u3000', '全角 空格'],
    [forty, forty.slice(0, 30)],
    ['😀'.repeat(31), '😀'.repeat(30)],
  ])('%j → %j', (input, expected) => expect(sanitizeMarkText(input)).toBe(expected));
});

describe('resolveMark', () => {
  it.each([
    ['spaces and line breaks only', { mode: 'custom', text: ' \n\n ' }, undefined, platform],
    [
      'a line break in the middle',
      { mode: 'custom', text: '小明\n出品' },
      undefined,
      { mode: 'custom', text: 'AI 生成内容 · 小明 出品' },
    ],
    [
      '40 characters without AI',
      { mode: 'custom', text: forty },
      undefined,
      { mode: 'custom', text: 'AI 生成内容 · ' + forty.slice(0, 20) },
    ],
    [
      '"Ai" inside a name',
      { mode: 'custom', text: 'Xiao Aibo 工作室' },
      undefined,
      { mode: 'custom', text: 'Xiao Aibo 工作室' },
    ],
    [
      '人工智能 in the text',
      { mode: 'custom', text: '人工智能创作' },
      undefined,
      { mode: 'custom', text: '人工智能创作' },
    ],
    [
      'project "inherit"',
      { mode: 'custom', text: 'AI 小明' },
      { mode: 'inherit', text: 'x' },
      { mode: 'custom', text: 'AI 小明' },
    ],
    [
      'project platform over global custom',
      { mode: 'custom', text: 'AI 小明' },
      { mode: ' Platform ' },
      platform,
    ],
    [
      'project custom over global platform',
      platform,
      { mode: 'CUSTOM', text: 'ai 作品' },
      { mode: 'custom', text: 'ai 作品' },
    ],
    ['no global preference', undefined, undefined, platform],
    ['unknown global mode', { mode: 'mine', text: 'AI' }, null, platform],
  ])('%s', (_label, globalPref, projectPref, expected) => {
    expect(resolveMark(globalPref, projectPref)).toEqual(expected);
  });
});

describe('markText and markLabel', () => {
  it('give the custom text or the platform text', () => {
    expect(markText({ mode: 'custom', text: 'AI 小明' })).toBe('AI 小明');
    expect(markText({ mode: 'platform', text: '' })).toBe(platformMarkText);
    expect(markLabel(resolveMark({ mode: 'custom', text: '小明' }))).toBe('AI 生成内容 · 小明');
  });
});
