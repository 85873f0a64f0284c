// What the video studio takes in when it opens, in this order: the studio prompt, a story bible
// handed over for a chapter, then (after the options) a case's hand-off. Each fills only an empty
// prompt box; every value is removed from the session once read.
import { castCharacterIds, MAX_LOCKED_FACES, type Bible } from '@/domain/bible';
import { takeStudioBibleHandoff } from '@/stores/handoffs/bibleHandoff';
import { shortStyleLabel } from '@/domain/bibleStyle';
import { takeStudioHandoff, takeStudioPrompt, type StudioHandoff } from '@/stores/handoffs/studioHandoff';
import { bibleStripText, handoffToast } from './videoStudio';

export interface EarlyIntake {
  prompt: string;
  bible: Bible | null;
  libraryIds: string[];
  strip: string;
}

/** The studio prompt and the bible: read at once when the page opens. */
export function takeEarlyIntake(
  prompt: string,
  candidateIds: readonly string[],
  take: { prompt?: () => string | null; bible?: typeof takeStudioBibleHandoff } = {},
): EarlyIntake {
  const handed = (take.prompt ?? takeStudioPrompt)();
  let box = prompt;
  if (handed && handed.trim() && !box.trim()) box = handed;
  const b = (take.bible ?? takeStudioBibleHandoff)();
  if (!b) return { prompt: box, bible: null, libraryIds: [], strip: '' };
  const bible = b.bible as unknown as Bible;
  const known = new Set(candidateIds);
  const ids = castCharacterIds(bible)
    .filter((id) => known.has(id))
    .slice(0, MAX_LOCKED_FACES);
  return {
    prompt: box,
    bible,
    libraryIds: ids,
    strip: bibleStripText(b.title, ids.length, shortStyleLabel(bible, 28)),
  };
}

export interface LateIntake {
  prompt: string;
  toast: { type: 'info' | 'success'; text: string; ms: number } | null;
}

/** A case's hand-off: fills an empty box, and always says what it brought. */
export function takeLateIntake(
  prompt: string,
  take: () => StudioHandoff | null = takeStudioHandoff,
): LateIntake {
  const h = take();
  if (!h) return { prompt, toast: null };
  return {
    prompt: !prompt.trim() && h.prompt ? h.prompt : prompt,
    toast: handoffToast(h),
  };
}
