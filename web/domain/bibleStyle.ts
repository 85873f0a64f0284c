// The style of a story bible as prompt text: the one style line put behind every picture
// description, the look line of portraits, the anchor handed to picture and model prompts, and the
// editable labelled text of the style panel.
import type { Bible, BibleStyle } from './bibleTypes';
import { cutUtf16 } from './textCut';
import { textOf } from './guards';

/** The fields of a style preset that go into the style text. */
export interface StylePresetLines {
  look: string;
  palette: string;
  suffix: string;
}

/** What a picture or model prompt is anchored to; only the non-empty fields are present. */
export interface StyleAnchor {
  genre?: string;
  era?: string;
  brief?: string;
  look?: string;
}

/** The fields `genreAnchorLine` reads. */
export interface GenreAnchor {
  genre?: string;
  era?: string;
  brief?: string;
}

function styleOf(bible: Bible | null | undefined): Partial<BibleStyle> {
  const s = bible?.style as unknown;
  return typeof s === 'object' && s !== null && !Array.isArray(s) ? (s as Partial<BibleStyle>) : {};
}

/** Every run of line breaks (with the white space around it) becomes "，"; the result is trimmed. */
export function joinLines(value: unknown): string {
  return textOf(value)
    .replace(/\s*[\r\n]+\s*/g, '，')
    .trim();
}

/** The line put behind each picture description: the user's own text, else the style suffix. */
export function styleLine(bible: Bible | null | undefined): string {
  const s = styleOf(bible);
  if (textOf(s.brief).trim()) return joinLines(s.brief);
  return textOf(s.suffix).trim();
}

/** The look of the whole series: the user's own text, else look and palette. */
export function lookLine(bible: Bible | null | undefined): string {
  const s = styleOf(bible);
  if (textOf(s.brief).trim()) return joinLines(s.brief);
  return [textOf(s.look).trim(), textOf(s.palette).trim()].filter((p) => p !== '').join('，');
}

/** Genre, era and the user's text when set, plus the look line when it is not empty. */
export function styleAnchor(bible: Bible | null | undefined): StyleAnchor {
  const s = styleOf(bible);
  const out: StyleAnchor = {};
  const genre = textOf(s.genre).trim();
  const era = textOf(s.era).trim();
  const brief = textOf(s.brief).trim();
  if (genre) out.genre = genre;
  if (era) out.era = era;
  if (brief) out.brief = brief;
  const look = lookLine(bible);
  if (look) out.look = look;
  return out;
}

const TRAILING_PUNCT = /[\s，。、；：,.;:!！?？~～—-]+$/u;

/** The description with the style line behind it, the description's closing punctuation removed. */
export function appendStyleSuffix(desc: string, bible: Bible | null | undefined): string {
  const line = styleLine(bible);
  const d = textOf(desc);
  if (!line) return d.trim();
  const head = d.replace(TRAILING_PUNCT, '').trim();
  return head ? `${head}，${line}` : line;
}

/** The structured style as the labelled lines of the style editor (only the non-empty fields). */
export function styleToText(style: Partial<BibleStyle> | null | undefined): string {
  const s = style ?? {};
  const rows: [string, unknown][] = [
    ['题材', s.genre],
    ['年代', s.era],
    ['画面质感', s.look],
    ['色调', s.palette],
    ['风格后缀', s.suffix],
  ];
  return rows
    .map(([label, v]) => [label, textOf(v).trim()] as const)
    .filter(([, v]) => v !== '')
    .map(([label, v]) => `${label}：${v}`)
    .join('\n');
}

const KEPT_LINE = /^(题材|年代)\s*[：:]/u;

/** The style text with a preset's three lines; its 题材 and 年代 lines are kept. */
export function applyStylePreset(styleText: string, preset: StylePresetLines): string {
  const kept = textOf(styleText)
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => KEPT_LINE.test(l));
  return [...kept, `画面质感：${preset.look}`, `色调：${preset.palette}`, `风格后缀：${preset.suffix}`].join(
    '\n',
  );
}

/** The text the style editor starts from: the user's own text, else the structured style. */
export function styleBriefText(bible: Bible | null | undefined): string {
  const s = styleOf(bible);
  const brief = textOf(s.brief);
  if (brief.trim()) return brief;
  return styleToText(s);
}

/** A short label of the style: the first line of the user's text (cut with "…"), else the style line. */
export function shortStyleLabel(bible: Bible | null | undefined, length = 24): string {
  const s = styleOf(bible);
  const brief = textOf(s.brief);
  if (brief.trim()) {
    const first =
      brief
        .split(/\r?\n/)
        .map((l) => l.trim())
        .find((l) => l !== '') ?? '';
    return first.length > length ? `${cutUtf16(first, length)}…` : first;
  }
  return styleLine(bible);
}

/** The anchor line that tells the model the genre and era it must keep; empty when nothing is set. */
export function genreAnchorLine(anchor: GenreAnchor | null | undefined): string {
  const a = anchor ?? {};
  const brief = textOf(a.brief).trim();
  if (brief) return `【题材锚】${brief.replace(/\s*[\r\n]+\s*/g, '，')}（用户指定，必须遵守）`;
  const parts: string[] = [];
  const genre = textOf(a.genre).trim();
  const era = textOf(a.era).trim();
  if (genre) parts.push(`题材：${genre}`);
  if (era) parts.push(`年代：${era}`);
  if (!parts.length) return '';
  return `【题材锚】${parts.join('；')}（用户指定，必须遵守）`;
}
