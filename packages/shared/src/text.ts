// Reading a text out of a value of any shape (a parsed answer, a request body, a stored row).

/** A string read as it stands; anything else is the empty text. */
export function textOf(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** A string without the blanks around it; anything else is the empty text. */
export function trimmedOf(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}
