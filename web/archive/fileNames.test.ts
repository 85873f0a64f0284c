import { describe, expect, it } from 'vitest';
import {
  FILE_NAME_MAX_CHARS,
  chapterClipsTitle,
  safeTitle,
  sanitizeFileName,
  shotFileLabel,
  truncateCodePoints,
} from './fileNames';

const zh70 = '甲'.repeat(70);
const emoji = '😀'; // two UTF-16 units, one code point

/** A name that is one harmless segment of a path on Linux and Windows. */
function isOneSafeSegment(name: string): boolean {
  return (
    !/[\\/:*?"<>|]/.test(name) &&
    !Array.from(name).some((ch) => ch.charCodeAt(0) < 32) &&
    name !== '.' &&
    name !== '..' &&
    !/^(con|prn|aux|nul|com\d|lpt\d)(\.|$)/i.test(name)
  );
}

describe('sanitizeFileName', () => {
  it.each([
    ['. . ..', '未命名'],
    ['第一集.', '第一集'],
    ['a\tb', 'a b'],
    ['a:b', 'a_b'],
    ['../x', '_x'],
    ['..\\..\\x', '_.._x'],
    ['  .hidden.  ', 'hidden'],
    ['CON', '_CON'],
    ['nul.txt', '_nul.txt'],
    ['lpt3', '_lpt3'],
    ['console', 'console'],
    ['a<b>c|d?e*f"g', 'a_b_c_d_e_f_g'],
    [zh70, '甲'.repeat(60)],
    [42, '未命名'],
    [undefined, '未命名'],
  ])('%j → %j', (input, expected) => {
    expect(sanitizeFileName(input)).toBe(expected);
  });

  it('uses the caller’s fallback and never ends on a dot left by the cut', () => {
    expect(sanitizeFileName('...', 'x')).toBe('x');
    const name = sanitizeFileName('甲'.repeat(59) + '.乙');
    expect(name).toBe('甲'.repeat(59));
  });

  it('counts code points, so an emoji at the cut stays whole', () => {
    const name = sanitizeFileName('甲'.repeat(59) + emoji + '乙');
    expect(Array.from(name)).toHaveLength(FILE_NAME_MAX_CHARS);
    expect(name.endsWith(emoji)).toBe(true);
  });
});

describe('truncateCodePoints', () => {
  it('cuts by code points and reads a non-text as empty', () => {
    expect(truncateCodePoints(`a${emoji}b`, 2)).toBe(`a${emoji}`);
    expect(truncateCodePoints(null, 3)).toBe('');
    expect(truncateCodePoints('abc', 5)).toBe('abc');
  });
});

describe('safeTitle', () => {
  it.each([
    ['   ', '未命名'],
    ['', '未命名'],
    [null, '未命名'],
    ['a:b', 'a_b'],
    ['../x', '.._x'],
    ['..', '未命名'],
    ['CON', '_CON'],
    ['第一行\r\n第二行\t完', '第一行__第二行_完'],
    ['x\u0000y', 'x_y'],
    ['乙'.repeat(50), '乙'.repeat(40)],
  ])('%j → %j', (input, expected) => {
    expect(safeTitle(input)).toBe(expected);
  });

  it('never leaves half of a surrogate pair at the cut', () => {
    const title = '甲'.repeat(39) + emoji + '乙';
    expect(safeTitle(title)).toBe('甲'.repeat(39));
    expect(safeTitle(emoji + emoji, 3)).toBe(emoji);
    expect(safeTitle('甲'.repeat(38) + emoji)).toBe('甲'.repeat(38) + emoji);
  });

  it('honours a shorter limit', () => {
    expect(safeTitle('一二三四五', 3)).toBe('一二三');
  });
});

describe('chapterClipsTitle', () => {
  it.each<[unknown, unknown, unknown, string]>([
    ['雨夜', 3, '重逢', '雨夜 · 重逢'],
    ['雨夜', 3, '', '雨夜 · 第3章'],
    [' 雨夜 ', 1, ' 开端 ', '雨夜 · 开端'],
    ['', 2, '开端', '未命名故事 · 开端'],
    ['', 2, '', ''],
    [undefined, 'x', null, ''],
  ])('%j, chapter %j, %j', (book, no, title, want) => {
    expect(chapterClipsTitle(book, no, title)).toBe(want);
  });
});

describe('shotFileLabel', () => {
  it.each([
    [{ shotNo: 7, episodeNo: 2, name: '雨夜  重逢' }, '镜007 · 第002集 · 雨夜 重逢'],
    [{ name: '只有名字' }, '只有名字'],
    [{ shotNo: 0, episodeNo: 0 }, ''],
    [{ shotNo: 3.9, episodeNo: -1 }, '镜003'],
    [{ shotNo: '12', episodeNo: 'x' }, '镜012'],
    [{ episodeNo: 1234 }, '第1234集'],
    [{ shotNo: 1, name: '../../etc/passwd' }, '镜001 · _.._etc_passwd'],
    [{ name: '..' }, ''],
    [{ name: 'CON' }, '_CON'],
    [{ shotNo: 1, name: 'CON' }, '镜001 · CON'],
    [{ name: 'a\\b:c' }, 'a_b_c'],
  ])('%j → %j', (input, expected) => {
    expect(shotFileLabel(input)).toBe(expected);
  });

  it('is one safe segment for hostile names and keeps long names short', () => {
    for (const name of [
      '../x',
      '/',
      '\\\\server\\share',
      'a:b',
      'CON',
      'nul',
      ' . ',
      '\u0001\u0002',
      'x'.repeat(500),
    ]) {
      const label = shotFileLabel({ name });
      expect(isOneSafeSegment(label), `${JSON.stringify(name)} → ${label}`).toBe(true);
      expect(Array.from(label).length).toBeLessThanOrEqual(FILE_NAME_MAX_CHARS + 1);
      expect(isOneSafeSegment(`${label}.mp4`)).toBe(true);
    }
  });
});
