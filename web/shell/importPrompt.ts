// How often the archive import has been offered: once for each new high of importable items.

export const IMPORT_PROMPTED_KEY = 'quorix_archive_import_prompted';

export function readPromptedCount(): number {
  try {
    const n = Number(localStorage.getItem(IMPORT_PROMPTED_KEY) ?? '0');
    return Number.isFinite(n) ? n : 0;
  } catch {
    return 0;
  }
}

/** True (and the new count stored) when `found` is a new high. */
export function shouldOfferImport(found: number): boolean {
  if (!(found > readPromptedCount())) return false;
  try {
    localStorage.setItem(IMPORT_PROMPTED_KEY, String(found));
  } catch {
    /* ignored */
  }
  return true;
}
