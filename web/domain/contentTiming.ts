// How long a text runs as video: dialogue is spoken (5 characters a second plus a second a
// line), narration is shown (15 a second); a target shot lasts about 6 seconds, none under 2.
import { extractQuotes } from '@/domain/textAnalysis';

export const dialogueCharsPerSecond = 5;
export const narrationCharsPerSecond = 15;
export const secondsPerTargetShot = 6;
export const minShotSeconds = 2;

export interface ContentTiming {
  dialogueChars: number;
  narrationChars: number;
  lineCount: number;
  dialogueSeconds: number;
  narrationSeconds: number;
  seconds: number;
  targetShots: number;
  maxShots: number;
}

/** CJK ideographs (U+4E00–U+9FFF) and ASCII digits, one each; a run of ASCII letters counts as one. */
export function countContentChars(text: unknown): number {
  if (typeof text !== 'string' || !text) return 0;
  let n = 0;
  let inWord = false;
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    const letter = (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a);
    if (letter) {
      if (!inWord) n += 1;
      inWord = true;
      continue;
    }
    inWord = false;
    if ((c >= 0x4e00 && c <= 0x9fff) || (c >= 0x30 && c <= 0x39)) n += 1;
  }
  return n;
}

export function estimateContentTiming(text: unknown): ContentTiming {
  const quotes = extractQuotes(text);
  const dialogueChars = quotes.reduce((sum, q) => sum + countContentChars(q.text), 0);
  const narrationChars = Math.max(0, countContentChars(text) - dialogueChars);
  const lineCount = quotes.length;
  const dialogueSeconds = Math.ceil(dialogueChars / dialogueCharsPerSecond) + lineCount;
  const narrationSeconds = Math.ceil(narrationChars / narrationCharsPerSecond);
  const seconds = dialogueSeconds + narrationSeconds;
  return {
    dialogueChars,
    narrationChars,
    lineCount,
    dialogueSeconds,
    narrationSeconds,
    seconds,
    targetShots: Math.max(1, lineCount, Math.ceil(seconds / secondsPerTargetShot)),
    maxShots: Math.max(1, lineCount, Math.ceil(seconds / minShotSeconds)),
  };
}

export interface TimedShot {
  lines?: ReadonlyArray<{ text?: unknown }> | null;
  prompt?: unknown;
}

/** Whole seconds of one shot: its lines spoken (one extra second for all of them), else its picture. */
export function estimateShotSeconds(shot: TimedShot): number {
  const texts = (Array.isArray(shot.lines) ? shot.lines : [])
    .map((l) => (typeof l?.text === 'string' ? l.text : ''))
    .filter((t) => t.trim() !== '');
  if (texts.length > 0) {
    const c = countContentChars(texts.join(''));
    return Math.max(minShotSeconds, Math.ceil(c / dialogueCharsPerSecond + 1));
  }
  return Math.max(minShotSeconds, Math.ceil(countContentChars(shot.prompt) / narrationCharsPerSecond));
}

/** "不足 1 分钟" under 45 seconds, else "约 <n> 分钟". */
export function durationLabel(seconds: number): string {
  return seconds < 45 ? '不足 1 分钟' : `约 ${Math.max(1, Math.round(seconds / 60))} 分钟`;
}

export const TIMING_RATES_TEXT = [
  `台词 ${dialogueCharsPerSecond * 60} 字 ≈ 1 分钟（要念出来）`,
  `叙述 ${narrationCharsPerSecond * 60} 字 ≈ 1 分钟（靠画面演）`,
].join(' · ');

export const TIMING_RATES_TIP =
  `按内容算：台词 ${dialogueCharsPerSecond} 字/秒、叙述 ${narrationCharsPerSecond} 字/秒；` +
  `一镜约 ${secondsPerTargetShot} 秒、最短 ${minShotSeconds} 秒`;
