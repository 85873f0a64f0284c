// Guarded access to the page's local storage: every failure (no storage, quota, privacy mode)
// reads as "nothing stored" and writes are dropped.

/** The page's local storage; null where there is none or touching it throws. */
export function localStore(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' && localStorage ? localStorage : null;
  } catch {
    return null;
  }
}

export function readLocal(key: string): string | null {
  try {
    return localStore()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeLocal(key: string, value: string): void {
  try {
    localStore()?.setItem(key, value);
  } catch {
    /* storage unavailable: the setting lasts for this page only */
  }
}

export function removeLocal(key: string): void {
  try {
    localStore()?.removeItem(key);
  } catch {
    /* ignored */
  }
}

/** Writes the text; a missing storage or a refused write (quota) throws, for callers that must know. */
export function writeLocalStrict(key: string, text: string): void {
  const s = localStore();
  if (!s) throw new Error('本地存储不可用');
  s.setItem(key, text);
}
