// The story bible handed from the bible page to the video studio: one record in the session,
// removed as it is read.
import { isRecord, textOf } from '@/domain/guards';
export const STUDIO_BIBLE_KEY = 'quorix_studio_bible';

export interface StudioBibleHandoff {
  bookId: string;
  chapterNo: number;
  title: string;
  bible: Record<string, unknown>;
}

function chapterNumber(n: unknown, fallback: number): number {
  const v = typeof n === 'number' ? n : Number.NaN;
  return Number.isFinite(v) ? Math.floor(v) : fallback;
}

/** The one-shot bible hand-off for the video studio, removed as it is read. */
export function takeStudioBibleHandoff(): StudioBibleHandoff | null {
  try {
    const s = typeof sessionStorage !== 'undefined' ? sessionStorage : null;
    if (!s) return null;
    const raw = s.getItem(STUDIO_BIBLE_KEY);
    if (raw === null) return null;
    s.removeItem(STUDIO_BIBLE_KEY);
    const v: unknown = JSON.parse(raw);
    if (!isRecord(v) || !isRecord(v.bible)) return null;
    return {
      bookId: textOf(v.bookId),
      chapterNo: Math.max(1, chapterNumber(v.chapterNo, 1)),
      title: textOf(v.title),
      bible: v.bible,
    };
  } catch {
    return null;
  }
}
