// How often the archive import has been offered: once for each new high of importable items.
import { readLocal, writeLocal } from '@/api/storage';

export const IMPORT_PROMPTED_KEY = 'quorix_archive_import_prompted';

export function readPromptedCount(): number {
  const n = Number(readLocal(IMPORT_PROMPTED_KEY) ?? '0');
  return Number.isFinite(n) ? n : 0;
}

/** True (and the new count stored) when `found` is a new high. */
export function shouldOfferImport(found: number): boolean {
  if (!(found > readPromptedCount())) return false;
  writeLocal(IMPORT_PROMPTED_KEY, String(found));
  return true;
}
