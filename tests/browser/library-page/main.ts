// Test page of the picture generation and the bible sync in a real browser: canvas re-encoding of
// pictures and the page's own SHA-256 digest, against the stand-in service.

import { createPinia, setActivePinia } from 'pinia';
import * as api from '../../../web/api/index';
import { useUserStore } from '../../../web/stores/user';
import { useLibraryStore } from '../../../web/stores/library';
import { setImagePollTiming } from '../../../web/stores/libraryImage';
import { saveBibleDoc, syncBibles, cancelPendingBiblePushes } from '../../../web/stores/bibles';
import { standinControl } from '../../standin/control';

declare global {
  interface Window {
    __runLibrary(base: string, secret: string): Promise<Record<string, unknown>>;
  }
}

/** A large noisy PNG, far above the reference limit once encoded losslessly. */
function bigPicture(): string {
  const c = document.createElement('canvas');
  c.width = 2400;
  c.height = 2400;
  const ctx = c.getContext('2d')!;
  const img = ctx.createImageData(c.width, c.height);
  for (let i = 0; i < img.data.length; i++) img.data[i] = (i * 2654435761) >>> 24;
  ctx.putImageData(img, 0, 0);
  return c.toDataURL('image/png');
}

window.__runLibrary = async (base, secret) => {
  setActivePinia(createPinia());
  api.setApiErrorUi({ toast: () => undefined, alert: () => undefined });
  api.setCustomApiBase(base);
  api.applyApiBase();
  const control = standinControl({ url: base, controlSecret: secret });
  await control.clearLog();
  useUserStore().applySession(await control.issueToken('browser-painter'), { id: 'p' } as never);
  setImagePollTiming({ intervalMs: 10, limitMs: 5_000 });

  const library = useLibraryStore();
  const reference = bigPicture();
  const picture = await library.renderImage({ prompt: 'p', referenceImage: reference, subjectName: '苏晚' });
  const sent = JSON.parse(
    (await control.log()).find((e) => e.method === 'POST' && e.path === '/api/v1/image/portrait')!.body,
  );
  const decoded = await new Promise<{ w: number; h: number }>((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve({ w: img.naturalWidth, h: img.naturalHeight });
    img.onerror = () => reject(new Error('decode'));
    img.src = picture;
  });

  saveBibleDoc({
    bookId: 'b1',
    chapterNo: 1,
    title: '雨夜',
    sourceLabel: '第1章',
    elapsedMs: 1,
    createdAt: '2025-03-01T00:00:00.000Z',
    updatedAt: '',
    bible: { characters: [{ name: '林晚' }], scenes: [], style: {} },
  });
  cancelPendingBiblePushes();
  const pushed = await syncBibles();
  localStorage.removeItem('quorix_bibles');
  const pulled = await syncBibles();

  return {
    referenceLength: reference.length,
    sentImageHead: String(sent.image).slice(0, 23),
    sentImageLength: String(sent.image).length,
    pictureHead: picture.slice(0, 23),
    pictureLength: picture.length,
    decoded,
    secure: window.isSecureContext && !!crypto.subtle,
    pushed,
    pulled,
  };
};
document.title = 'ready';
