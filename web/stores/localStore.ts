// Local browser storage as the stores use it. Reads never throw (no storage, privacy mode: nothing
// stored); `writeLocalStrict` lets a refused write reach the caller, `writeLocalQuiet` drops it.

function storage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' && localStorage ? localStorage : null;
  } catch {
    return null;
  }
}

export function readLocalText(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** The stored JSON value, or `fallback` when the key is absent or its text is not JSON. */
export function readLocalJson<T>(key: string, fallback: T): T | unknown {
  const text = readLocalText(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return fallback;
  }
}

/** Writes the text; a missing storage or a refused write (quota) throws. */
export function writeLocalStrict(key: string, text: string): void {
  const s = storage();
  if (!s) throw new Error('本地存储不可用');
  s.setItem(key, text);
}

export function writeLocalQuiet(key: string, text: string): void {
  try {
    storage()?.setItem(key, text);
  } catch {
    /* refused write: the value lasts for this page only */
  }
}

export function removeLocal(key: string): void {
  try {
    storage()?.removeItem(key);
  } catch {
    /* ignored */
  }
}
