// The prompt box's rules: its text read from the editable nodes, the length limit, the "@"
// reference query, the reference panel's groups, keys and placement. All text goes in as text
// nodes; nothing is ever parsed as markup.
import { cutUtf16 } from '@/domain/textCut';

export const PROMPT_REF_ATTR = 'data-ref-id';
export const PANEL_MIN = 120;
export const PANEL_MAX = 300;
export const PANEL_ROOM = 240;
export const MENTION_TIP = '↑↓ 选择 · 回车插入 · Esc 取消';

export interface PromptRef {
  id: string;
  name: string;
  imageUrl: string;
  kind: 'character' | 'asset';
  sub?: string;
}

const BLOCKS = new Set([
  'DIV',
  'P',
  'LI',
  'UL',
  'OL',
  'SECTION',
  'ARTICLE',
  'BLOCKQUOTE',
  'PRE',
  'H1',
  'H2',
  'H3',
  'H4',
  'H5',
  'H6',
]);

/**
 * The box's text: no-break spaces as spaces, a reference as "@name", <br> and blocks as line
 * feeds; the last break of the box holds the caret's line and is not counted.
 */
export function readPromptText(root: Node | null | undefined): string {
  if (!root) return '';
  let out = '';
  const newline = () => {
    if (out && !out.endsWith('\n')) out += '\n';
  };
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === 3) {
        out += (child.nodeValue ?? '').replace(/\u00a0/g, ' ');
        continue;
      }
      if (child.nodeType !== 1) continue;
      const el = child as Element;
      if (el.hasAttribute(PROMPT_REF_ATTR)) {
        out += `@${el.getAttribute('data-ref-name') ?? ''}`;
        continue;
      }
      if (el.tagName === 'BR') {
        out += '\n';
        continue;
      }
      const block = BLOCKS.has(el.tagName);
      if (block) newline();
      walk(el);
      if (block) newline();
    }
  };
  walk(root);
  // The break a block or the box ends with only holds the caret's line: it adds no line feed.
  if (out.endsWith('\n')) out = out.slice(0, -1);
  return out.trim() === '' ? '' : out;
}

export const limitText = (max: number) => `描述最多 ${max} 字`;
export const pasteCutText = (room: number) => `粘贴内容过长，只取了前 ${room} 字`;

/** What a paste may insert: plain text cut to the room left (UTF-16 units, never half a pair). */
export function pasteFit(
  text: string,
  currentLength: number,
  selectedLength: number,
  max: number,
): { text: string; warning: string } {
  const room = Math.max(0, max - (currentLength - selectedLength));
  if (room === 0) return { text: '', warning: limitText(max) };
  if (text.length <= room) return { text, warning: '' };
  return { text: cutUtf16(text, room), warning: pasteCutText(room) };
}

/** Whether typed input may go in. */
export function typingAllowed(
  currentLength: number,
  selectedLength: number,
  added: number,
  max: number,
): boolean {
  return currentLength - selectedLength + added <= max;
}

/** The "@" query before the caret in a text node: the text after the last "@" with no white space. */
export function mentionQuery(textBeforeCaret: string): string | null {
  const at = textBeforeCaret.lastIndexOf('@');
  if (at < 0) return null;
  const q = textBeforeCaret.slice(at + 1);
  return /\s/.test(q) ? null : q;
}

export interface RefGroup {
  label: string;
  items: PromptRef[];
}

export function mentionGroups(refs: readonly PromptRef[], query: string): RefGroup[] {
  const q = query.trim().toLowerCase();
  const hit = (r: PromptRef) =>
    !q || r.name.toLowerCase().includes(q) || (r.sub ?? '').toLowerCase().includes(q);
  const chars = refs.filter((r) => r.kind === 'character' && hit(r));
  const assets = refs.filter((r) => r.kind !== 'character' && hit(r));
  const out: RefGroup[] = [];
  if (chars.length) out.push({ label: '角色库', items: chars });
  if (assets.length) out.push({ label: '素材库', items: assets });
  return out;
}

export const noMentionText = (query: string) =>
  `没有匹配「${query}」的素材 —— 换个词试试，或先去「素材库」添加`;
export const NO_REFS_TEXT = '素材库还没有可引用的图片 —— 先去「素材库」添加角色卡或商品图';

export function refTooltip(r: PromptRef): string {
  return `${r.name} · ${r.sub || (r.kind === 'character' ? '角色' : '素材')}（鼠标悬停可放大看清）`;
}

export type MentionKey = 'up' | 'down' | 'pick' | 'close' | null;

export function mentionKey(key: string): MentionKey {
  switch (key) {
    case 'ArrowUp':
      return 'up';
    case 'ArrowDown':
      return 'down';
    case 'Enter':
      return 'pick';
    case 'Escape':
    case 'ArrowLeft':
    case 'ArrowRight':
      return 'close';
    default:
      return null;
  }
}

/** The highlight moved by one, wrapping. */
export function moveHighlight(index: number, delta: number, length: number): number {
  if (length <= 0) return 0;
  return (((index + delta) % length) + length) % length;
}

/** The panel opens upwards when less than 240 px remain below and more above; its height that room, 120..300. */
export function panelPlacement(below: number, above: number): { up: boolean; height: number } {
  const up = below < PANEL_ROOM && above > below;
  const room = up ? above : below;
  return { up, height: Math.max(PANEL_MIN, Math.min(PANEL_MAX, Math.floor(room))) };
}
