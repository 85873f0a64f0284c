// The one-shot hand-off of rendered clips from the render-jobs page to the editor, through the
// session storage. Reading takes it away; nothing here throws.

import { trimmedOf } from '@/domain/guards';

export const EDIT_HANDOFF_KEY = 'quorix_edit_handoff';

export interface EditHandoffClip {
  taskId: string;
  title: string;
  videoUrl: string;
  seconds: number;
  bookTitle?: string;
  chapterNo?: number;
  chapterTitle?: string;
  shotIndex?: number;
}

export interface EditHandoff {
  clips: EditHandoffClip[];
  label: string;
  at: number;
}

export interface EditHandoffSource {
  taskId: string;
  videoUrl: string;
  localVideoUrl: undefined;
  seconds: number;
}

function session(): Storage | null {
  try {
    return typeof sessionStorage !== 'undefined' ? sessionStorage : null;
  } catch {
    return null;
  }
}

export function writeEditHandoff(handoff: EditHandoff): boolean {
  try {
    const s = session();
    if (!s) return false;
    s.setItem(EDIT_HANDOFF_KEY, JSON.stringify(handoff));
    return true;
  } catch {
    return false;
  }
}

function atLeastOne(v: unknown): number | undefined {
  if (typeof v !== 'number' || !Number.isFinite(v)) return undefined;
  const n = Math.floor(v);
  return n >= 1 ? n : undefined;
}

export function normalizeHandoffClip(entry: unknown): EditHandoffClip | null {
  if (!entry || typeof entry !== 'object' || Array.isArray(entry)) return null;
  const e = entry as Record<string, unknown>;
  const taskId = trimmedOf(e.taskId);
  const videoUrl = trimmedOf(e.videoUrl);
  if (!taskId || !videoUrl) return null;
  const seconds =
    typeof e.seconds === 'number' && Number.isFinite(e.seconds) && e.seconds > 0 ? e.seconds : 0;
  const clip: EditHandoffClip = { taskId, title: trimmedOf(e.title), videoUrl, seconds };
  const bookTitle = trimmedOf(e.bookTitle);
  const chapterTitle = trimmedOf(e.chapterTitle);
  const chapterNo = atLeastOne(e.chapterNo);
  const shotIndex = atLeastOne(e.shotIndex);
  if (bookTitle) clip.bookTitle = bookTitle;
  if (chapterNo !== undefined) clip.chapterNo = chapterNo;
  if (chapterTitle) clip.chapterTitle = chapterTitle;
  if (shotIndex !== undefined) clip.shotIndex = shotIndex;
  return clip;
}

/** The stored hand-off, removed as it is read; null when there is none worth opening. */
export function takeEditHandoff(): EditHandoff | null {
  let text: string | null = null;
  try {
    const s = session();
    if (!s) return null;
    text = s.getItem(EDIT_HANDOFF_KEY);
    s.removeItem(EDIT_HANDOFF_KEY);
  } catch {
    return null;
  }
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  const clips = (Array.isArray(v.clips) ? v.clips : [])
    .map(normalizeHandoffClip)
    .filter((c): c is EditHandoffClip => c !== null);
  if (!clips.length) return null;
  const at = typeof v.at === 'number' && Number.isFinite(v.at) ? v.at : 0;
  return { clips, label: trimmedOf(v.label), at };
}

export function handoffToEditSources(handoff: EditHandoff): EditHandoffSource[] {
  return (handoff?.clips ?? []).map((c) => ({
    taskId: c.taskId,
    videoUrl: c.videoUrl,
    localVideoUrl: undefined,
    seconds: c.seconds,
  }));
}

/** A sorted copy: by chapter, shot, the order number of the task id (the job's creation time on
 *  the render-jobs page), then the task id. */
export function sortHandoffClips(
  clips: readonly EditHandoffClip[],
  orderOf: (taskId: string) => number = () => 0,
): EditHandoffClip[] {
  const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  return [...clips].sort(
    (a, b) =>
      num(a.chapterNo) - num(b.chapterNo) ||
      num(a.shotIndex) - num(b.shotIndex) ||
      num(orderOf(a.taskId)) - num(orderOf(b.taskId)) ||
      (a.taskId < b.taskId ? -1 : a.taskId > b.taskId ? 1 : 0),
  );
}
