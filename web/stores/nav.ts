// Sidebar state and navigation targets.
import { readLocal as read, writeLocal as write } from '@/api/storage';

export const SIDEBAR_COLLAPSED_KEY = 'quorix_sidebar_collapsed';
export const BIBLE_LAST_BOOK_KEY = 'quorix_bible_last_book';

/** Remembers the book last opened in the story-bible page; an empty id is ignored. */
export function rememberBibleBook(bookId: string): void {
  const id = String(bookId ?? '').trim();
  if (!id) return;
  write(BIBLE_LAST_BOOK_KEY, id);
}

export function lastBibleBook(): string {
  return (read(BIBLE_LAST_BOOK_KEY) ?? '').trim();
}

export function readSidebarCollapsed(): boolean {
  return read(SIDEBAR_COLLAPSED_KEY) === '1';
}

export function writeSidebarCollapsed(collapsed: boolean): void {
  write(SIDEBAR_COLLAPSED_KEY, collapsed ? '1' : '0');
}

export function isItemActive(itemPath: string, currentPath: string): boolean {
  return itemPath !== '' && currentPath.startsWith(itemPath);
}

/** Where a sidebar item leads from the current route. */
export function sidebarTarget(
  itemPath: string,
  currentPath: string,
  currentFullPath: string,
  lastBook: string,
): string {
  if (itemPath !== '/bible') return itemPath;
  if (currentPath === '/bible') return currentFullPath;
  return lastBook ? `/bible?book=${encodeURIComponent(lastBook)}` : '/bible';
}

/** Document title of a route: its title, " · " and the configured suffix (or the default one). */
export function documentTitle(routeTitle: string, suffix: string | null | undefined): string {
  const s = typeof suffix === 'string' && suffix ? suffix : '澜川坊 AI 短剧';
  return `${routeTitle} · ${s}`;
}

/** The placeholder of a balance not read yet (after a reload, until the service answers). */
export const BALANCE_PENDING_TEXT = '…';

/** Balance with thousands separators. */
export function formatBalance(n: number): string {
  return Number.isFinite(n) ? Math.trunc(n).toLocaleString('en-US') : '0';
}
