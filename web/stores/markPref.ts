// The stored AI-content mark preference (the model of the mark is in the domain layer).
import { normalizeMarkPref, type MarkPref } from '../domain/mark';
import { readLocal, writeLocal } from '../api/storage';

export * from '../domain/mark';

export const MARK_PREF_KEY = 'quorix_ai_mark';

const defaultPref = (): MarkPref => ({ mode: 'platform', text: '' });

export function loadMarkPref(): MarkPref {
  const text = readLocal(MARK_PREF_KEY);
  if (text === null) return defaultPref();
  try {
    return normalizeMarkPref(JSON.parse(text));
  } catch {
    return defaultPref();
  }
}

export function saveMarkPref(pref: unknown): void {
  writeLocal(MARK_PREF_KEY, JSON.stringify(normalizeMarkPref(pref)));
}
