// Loaded into the real window's page by the desktop archive check: the page's own archive export
// and re-import code, reachable from WebDriver scripts.
import { archiveNovel, ensureArchiveRoot, getArchiveConfig } from '../../web/archive/archive';
import { importFromArchive, scanArchive } from '../../web/archive/archiveImport';
import { listBooks } from '../../web/stores/novels';

(window as unknown as { __archiveCheck: unknown }).__archiveCheck = {
  archiveNovel,
  ensureArchiveRoot,
  getArchiveConfig,
  importFromArchive,
  listBooks,
  scanArchive,
};
