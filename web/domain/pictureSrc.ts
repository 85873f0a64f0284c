// Which picture addresses a page may show.
import { getApiBase } from '@/api/base';

/** Picture addresses that may be shown: https, inline images, blobs and the local asset protocol. */
export function isSafePictureSrc(src: unknown): src is string {
  if (typeof src !== 'string') return false;
  const s = src.trim().toLowerCase();
  if (
    s.startsWith('https:') ||
    s.startsWith('data:image/') ||
    s.startsWith('blob:') ||
    s.startsWith('quorix-asset:')
  ) {
    return true;
  }
  // The service in force may be plain http on this computer (the local service): its own
  // pictures are shown, any other http address is not.
  const base = getApiBase();
  try {
    return !!base && new URL(src.trim()).origin === new URL(base).origin;
  } catch {
    return false;
  }
}
