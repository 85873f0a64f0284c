// Key guards of inline edits: an Enter that belongs to an input-method composition picks a
// candidate and must not commit the edit.

interface KeyLike {
  key?: string;
  isComposing?: boolean;
  keyCode?: number;
  shiftKey?: boolean;
}

export function isImeComposing(e: KeyLike): boolean {
  return e.isComposing === true || e.keyCode === 229;
}

export function isNotComposing(e: KeyLike): boolean {
  return !isImeComposing(e);
}

/** Enter commits: not composing and, in a multi-line field, without Shift. */
export function isCommitEnter(e: KeyLike, multiline = false): boolean {
  if (e.key !== 'Enter' || isImeComposing(e)) return false;
  return !(multiline && e.shiftKey === true);
}
