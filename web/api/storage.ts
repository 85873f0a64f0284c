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

/** The page's session storage; null where there is none or touching it throws. */
export function sessionStore(): Storage | null {
  try {
    return typeof sessionStorage !== 'undefined' && sessionStorage ? sessionStorage : null;
  } catch {
    return null;
  }
}

/** Stores a session value; false when there is no session storage or the write was refused. */
export function writeSession(key: string, text: string): boolean {
  try {
    const s = sessionStore();
    if (!s) return false;
    s.setItem(key, text);
    return true;
  } catch {
    return false;
  }
}

/** Reads a session value and removes it (a one-shot hand-off); null when there is none. */
export function takeSession(key: string): string | null {
  try {
    const s = sessionStore();
    if (!s) return null;
    const text = s.getItem(key);
    if (text !== null) s.removeItem(key);
    return text;
  } catch {
    return null;
  }
}
