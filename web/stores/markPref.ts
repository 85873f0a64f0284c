// The stored AI-content mark preference (the model of the mark is in the domain layer).
import { normalizeMarkPref, type MarkPref } from '../domain/mark';
import { readLocalText, writeLocalQuiet } from './localStore';

export * from '../domain/mark';

export const MARK_PREF_KEY = 'quorix_ai_mark';

const defaultPref = (): MarkPref => ({ mode: 'platform', text: '' });

export function loadMarkPref(): MarkPref {
  const text = readLocalText(MARK_PREF_KEY);
  if (text === null) return defaultPref();
  try {
    return normalizeMarkPref(JSON.parse(text));
  } catch {
    return defaultPref();
  }
}

export function saveMarkPref(pref: unknown): void {
  writeLocalQuiet(MARK_PREF_KEY, JSON.stringify(normalizeMarkPref(pref)));
}
