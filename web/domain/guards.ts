// Shape guards for data read from storage, the desktop program or the service.

/** A plain object (not null, not an array). */
export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** A string read as it stands; anything else is the empty text. */
export function textOf(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

/** A string without the blanks around it; anything else is the empty text. */
export function trimmedOf(v: unknown): string {
  return typeof v === 'string' ? v.trim() : '';
}
