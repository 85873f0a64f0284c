// The one-shot hand-offs into the video studio through the session storage: a plain prompt text,
// and a case's prompt with its shots. Writers answer whether the value was stored; readers take
// the value away and yield nothing for a missing or unreadable one.
import { takeSession, writeSession } from '@/api/storage';
import { trimmedOf } from '@/domain/guards';

export const STUDIO_PROMPT_KEY = 'quorix_studio_prompt';
export const STUDIO_HANDOFF_KEY = 'quorix_studio_handoff';

export interface StudioHandoffShot {
  prompt: string;
  duration: number;
}

export interface StudioHandoff {
  mode: 'video' | 'image';
  prompt: string;
  shots?: StudioHandoffShot[];
  seconds?: number;
  title?: string;
}

export function setStudioPrompt(prompt: string): boolean {
  return writeSession(STUDIO_PROMPT_KEY, prompt);
}

export function setStudioHandoff(handoff: StudioHandoff): boolean {
  return writeSession(STUDIO_HANDOFF_KEY, JSON.stringify(handoff));
}

/** The studio prompt, removed once read; null when there is none. */
export function takeStudioPrompt(): string | null {
  return takeSession(STUDIO_PROMPT_KEY);
}

function numberOf(v: unknown): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : 0;
}

/** Reads and removes the stored hand-off, normalised; null when missing, unreadable or empty. */
export function takeStudioHandoff(): StudioHandoff | null {
  const text = takeSession(STUDIO_HANDOFF_KEY);
  if (text === null) return null;
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  const prompt = trimmedOf(r.prompt);
  const shots = (Array.isArray(r.shots) ? r.shots : [])
    .filter((s): s is Record<string, unknown> => !!s && typeof s === 'object')
    .map((s) => ({ prompt: trimmedOf(s.prompt), duration: numberOf(s.duration) }))
    .filter((s) => s.prompt !== '');
  if (!prompt && shots.length === 0) return null;
  const out: StudioHandoff = { mode: r.mode === 'image' ? 'image' : 'video', prompt };
  if (shots.length) out.shots = shots;
  const seconds = numberOf(r.seconds);
  if (seconds > 0) out.seconds = seconds;
  const title = trimmedOf(r.title);
  if (title) out.title = title;
  return out;
}
