// Turning user texts into file-name parts. Every answer is a single path segment: no separators,
// never "." or "..", never a reserved device name, short enough for the file system.
import { cutUtf16 } from '@/domain/textCut';

export const ASSET_TYPE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  product: '商品图',
  logo: 'Logo',
  brand: '品牌素材',
  scene: '场景图',
  copy: '文案',
  portrait: '定妆照备选',
});

/** The most code points of a sanitised file-name part (the backend's limit for edit-project names). */
export const FILE_NAME_MAX_CHARS = 60;

const FORBIDDEN = new Set(['\\', '/', ':', '*', '?', '"', '<', '>', '|']);

// Names that Windows file systems keep for devices, with or without an extension ("CON", "nul.txt").
const DEVICE_NAME = /^(con|prn|aux|nul|com[0-9¹²³]|lpt[0-9¹²³]|conin\$|conout\$)$/i;

function isDeviceName(name: string): boolean {
  const dot = name.indexOf('.');
  const stem = (dot < 0 ? name : name.slice(0, dot)).replace(/[ ]+$/, '');
  return DEVICE_NAME.test(stem);
}

/** A name that a device would claim gets a leading "_" so it stays an ordinary file. */
function guardDeviceName(name: string): string {
  return isDeviceName(name) ? `_${name}` : name;
}

export function truncateCodePoints(text: unknown, n: number): string {
  if (typeof text !== 'string') return '';
  const points = Array.from(text);
  return points.length > n ? points.slice(0, Math.max(0, n)).join('') : text;
}

function replaceUnsafe(text: string, control: string): string {
  let out = '';
  for (const ch of text) {
    const cp = ch.codePointAt(0) ?? 0;
    if (FORBIDDEN.has(ch)) out += '_';
    else if (cp < 32) out += control;
    else out += ch;
  }
  return out;
}

function trimDotsAndBlanks(text: string): string {
  let s = text;
  for (let round = 0; round < 8 && s; round++) {
    const next = s.trim().replace(/^\.+/, '').replace(/\.+$/, '');
    if (next === s) break;
    s = next;
  }
  return s;
}

/** Separators become "_", control characters blanks, dots and blanks go from both ends, 60 code points. */
function cleanNamePart(text: string): string {
  const cleaned = trimDotsAndBlanks(replaceUnsafe(text, ' '));
  // The cut may leave a trailing blank or dot; a name must not end in either.
  return cleaned ? trimDotsAndBlanks(truncateCodePoints(cleaned, FILE_NAME_MAX_CHARS)) : '';
}

export function sanitizeFileName(text: unknown, fallback = '未命名'): string {
  const name = cleanNamePart(typeof text === 'string' ? text : '');
  if (!name) return fallback;
  return truncateCodePoints(guardDeviceName(name), FILE_NAME_MAX_CHARS);
}

/** The title part of archive folder and file names. */
export function safeTitle(text: unknown, n = 40): string {
  const raw = typeof text === 'string' && text ? text : '未命名';
  let s = replaceUnsafe(raw, '_').trim();
  if (!s || /^\.+$/.test(s)) s = '未命名';
  s = cutUtf16(s, n);
  return cutUtf16(guardDeviceName(s), n);
}

/**
 * The title a chapter's shot clips are archived under, whichever page saved them, so the clips of
 * one chapter share one folder: "<book> · <chapter title>", or "<book> · 第N章" for an untitled
 * chapter. Empty when neither the book nor the chapter title is known.
 */
export function chapterClipsTitle(bookTitle: unknown, chapterNo: unknown, chapterTitle: unknown): string {
  const book = typeof bookTitle === 'string' ? bookTitle.trim() : '';
  const chapter = typeof chapterTitle === 'string' ? chapterTitle.trim() : '';
  if (!book && !chapter) return '';
  return `${book || '未命名故事'} · ${chapter || `第${padNumber(chapterNo) || 1}章`}`;
}

function padNumber(value: unknown): number {
  const n = Math.floor(Number(value));
  return Number.isFinite(n) && n > 0 ? n : 0;
}

/** The label of a shot video's file name: "镜007 · 第002集 · name"; a single safe path segment. */
export function shotFileLabel(input: { shotNo?: unknown; episodeNo?: unknown; name?: unknown }): string {
  const shotNo = padNumber(input?.shotNo);
  const episodeNo = padNumber(input?.episodeNo);
  const parts: string[] = [];
  if (shotNo) parts.push(`镜${String(shotNo).padStart(3, '0')}`);
  if (episodeNo) parts.push(`第${String(episodeNo).padStart(3, '0')}集`);
  const head = parts.join(' · ');

  const rawName =
    typeof input?.name === 'string' ? input.name : input?.name == null ? '' : String(input.name);
  const collapsed = rawName.replace(/\s+/g, ' ').trim();
  const name = cleanNamePart(collapsed);

  if (head && name) return `${head} · ${name}`;
  return head || guardDeviceName(name);
}
