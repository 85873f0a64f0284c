// Shape guards for data read from storage, the desktop program or the service.

/** A plain object (not null, not an array). */
export function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export { textOf, trimmedOf } from '@quorix/shared/text';
