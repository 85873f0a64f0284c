// Local browser storage as the stores use it. Reads never throw (no storage, privacy mode: nothing
// stored); `writeLocalStrict` lets a refused write reach the caller, `writeLocalQuiet` drops it.
import { localStore, readLocal, removeLocal, writeLocal } from '../api/storage';

export { readLocal as readLocalText, writeLocal as writeLocalQuiet, removeLocal };

/** The stored JSON value, or `fallback` when the key is absent or its text is not JSON. */
export function readLocalJson<T>(key: string, fallback: T): T | unknown {
  const text = readLocal(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return fallback;
  }
}

/** Writes the text; a missing storage or a refused write (quota) throws. */
export function writeLocalStrict(key: string, text: string): void {
  const s = localStore();
  if (!s) throw new Error('本地存储不可用');
  s.setItem(key, text);
}
