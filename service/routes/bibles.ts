// Story-bible cloud copies: content-addressed blobs (named by the SHA-256 of their text) and one
// record per member and document key pointing at a blob (or, in the older form, holding the text).

import { createHash } from 'node:crypto';
import { Failure } from '../kit';
import { isRecord, isText, KeptMap, keptMaps, mapRows, type StandinContext } from '../context';

export interface BibleRecord {
  bookId: string;
  title: string;
  data: string;
  clientUpdatedAt: number;
}

export interface BibleCloud {
  blobs: KeptMap<string>;
  /** Per member: document key -> record. */
  records: KeptMap<Map<string, BibleRecord>>;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function register(ctx: StandinContext): void {
  const cloud: BibleCloud = {
    blobs: new KeptMap(isText),
    records: new KeptMap(isRecord, mapRows<BibleRecord>()),
  };
  ctx.shared.set('bibles', cloud);
  ctx.onReset(() => {
    cloud.blobs.clear();
    cloud.records.clear();
  });
  ctx.keep('bibles', keptMaps({ blobs: cloud.blobs, records: cloud.records }));
  const recordsOf = (userId: string) => {
    let m = cloud.records.get(userId);
    if (!m) cloud.records.set(userId, (m = new Map()));
    return m;
  };

  ctx.get('/api/v1/bible/list', (req) => ({ items: [...recordsOf(req.user!.userId).values()] }), {
    auth: 'required',
  });

  ctx.post(
    '/api/v1/bible/blob',
    (req) => {
      const data = (req.body as { data?: unknown } | undefined)?.data;
      if (typeof data !== 'string') throw new Failure(4000, 'data 必须是文本');
      const hash = createHash('sha256').update(data, 'utf8').digest('hex');
      cloud.blobs.set(hash, data);
      return { hash: `sha256:${hash}`, bytes: Buffer.byteLength(data, 'utf8') };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/bible/blob/:hash',
    (req) => {
      const found = cloud.blobs.get(req.params.hash!.toLowerCase());
      if (found === undefined) throw new Failure(4040);
      return { text: found };
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/bible/save',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const bookId = text(b.bookId);
      if (!bookId) throw new Failure(4000, 'bookId 不能为空');
      const rec: BibleRecord = {
        bookId,
        title: text(b.title),
        data: text(b.data),
        clientUpdatedAt: Number(b.clientUpdatedAt) || 0,
      };
      recordsOf(req.user!.userId).set(bookId, rec);
      return { bookId };
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/bible/remove',
    (req) => {
      const bookId = text((req.body as { bookId?: unknown } | undefined)?.bookId);
      recordsOf(req.user!.userId).delete(bookId);
      return null;
    },
    { auth: 'required' },
  );
}
