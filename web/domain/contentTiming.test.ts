import { describe, expect, it } from 'vitest';
import {
  TIMING_RATES_TEXT,
  TIMING_RATES_TIP,
  countContentChars,
  durationLabel,
  estimateContentTiming,
  estimateShotSeconds,
} from './contentTiming';

describe('countContentChars', () => {
  it.each([
    ['', 0],
    ['你好，世界！', 4],
    ['2024 年', 5],
    ['OK 好 hello world', 4],
    ['abc123def', 5],
    ['《》「」……  ，', 0],
    ['㐀一鿿', 2],
    [null, 0],
  ])('%j → %i', (text, n) => expect(countContentChars(text)).toBe(n));
});

describe('estimateContentTiming', () => {
  it.each([
    {
      name: 'empty',
      text: '',
      want: { dialogueChars: 0, narrationChars: 0, lineCount: 0, seconds: 0, targetShots: 1, maxShots: 1 },
    },
    {
      name: 'narration only: 30 characters',
      text: '雨'.repeat(30),
      want: {
        dialogueChars: 0,
        narrationChars: 30,
        lineCount: 0,
        narrationSeconds: 2,
        seconds: 2,
        targetShots: 1,
        maxShots: 1,
      },
    },
    {
      name: 'two lines of dialogue and narration',
      text: '他说：「我们走吧。」她答：「好。」' + '夜'.repeat(16),
      want: {
        dialogueChars: 5,
        narrationChars: 20,
        lineCount: 2,
        dialogueSeconds: 1 + 2,
        narrationSeconds: 2,
        seconds: 5,
        targetShots: 2,
        maxShots: 3,
      },
    },
    {
      name: 'long narration sets the shots',
      text: '风'.repeat(150),
      want: { narrationSeconds: 10, seconds: 10, targetShots: 2, maxShots: 5 },
    },
  ])('$name', ({ text, want }) => expect(estimateContentTiming(text)).toMatchObject(want));
});

describe('estimateShotSeconds', () => {
  it.each([
    ['a short line still lasts 2 seconds', { lines: [{ text: '好' }] }, 2],
    [
      'lines joined, one extra second for all',
      { lines: [{ text: '我们走吧' }, { text: '好的好的好的' }] },
      3,
    ],
    ['11 characters spoken', { lines: [{ text: '一二三四五六七八九十一' }] }, 4],
    ['blank lines fall back to the prompt', { lines: [{ text: '  ' }], prompt: '山'.repeat(46) }, 4],
    ['no lines, short prompt', { prompt: '雨夜' }, 2],
    ['nothing at all', {}, 2],
  ])('%s', (_n, shot, s) => expect(estimateShotSeconds(shot)).toBe(s));
});

describe('the page texts', () => {
  it.each([
    [0, '不足 1 分钟'],
    [44, '不足 1 分钟'],
    [45, '约 1 分钟'],
    [89, '约 1 分钟'],
    [90, '约 2 分钟'],
  ])('%i s → %s', (s, label) => expect(durationLabel(s)).toBe(label));

  it('rates and tooltip use the constants', () => {
    expect(TIMING_RATES_TEXT).toBe('台词 300 字 ≈ 1 分钟（要念出来） · 叙述 900 字 ≈ 1 分钟（靠画面演）');
    expect(TIMING_RATES_TIP).toBe('按内容算：台词 5 字/秒、叙述 15 字/秒；一镜约 6 秒、最短 2 秒');
  });
});
