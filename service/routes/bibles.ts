// Story-bible cloud copies: content-addressed blobs (named by the SHA-256 of their text) and one
// record per member and document key pointing at a blob (or, in the older form, holding the text).

import { createHash } from 'node:crypto';
import {
  bodyOf,
  doing,
  Failure,
  get,
  isRecord,
  isText,
  KeptMap,
  keptMaps,
  mapRows,
  memberOf,
  post,
  SIGNED_IN,
  textOf,
  type RouteTable,
  type ServiceContext,
} from '../context.js';

export interface BibleRecord {
  bookId: string;
  title: string;
  data: string;
  clientUpdatedAt: number;
}

/** The members' bible copies: the blobs by hash, and each member's records by document key. */
export class BibleCloud {
  readonly blobs = new KeptMap<string>(isText);
  /** Per member: document key -> record. */
  readonly records = new KeptMap<Map<string, BibleRecord>>(isRecord, mapRows<BibleRecord>());

  recordsOf(userId: string): Map<string, BibleRecord> {
    let m = this.records.get(userId);
    if (!m) this.records.set(userId, (m = new Map()));
    return m;
  }

  list(userId: string): BibleRecord[] {
    return [...this.recordsOf(userId).values()];
  }

  /** Keeps a blob (4000 unless it is a text); answers its name and size. */
  putBlob(data: unknown): { hash: string; bytes: number } {
    if (typeof data !== 'string') throw new Failure(4000, 'data 必须是文本');
    const hash = createHash('sha256').update(data, 'utf8').digest('hex');
    this.blobs.set(hash, data);
    return { hash: `sha256:${hash}`, bytes: Buffer.byteLength(data, 'utf8') };
  }

  /** The text of a blob by its hash (any case); 4040 when there is none. */
  blob(hash: string): string {
    const found = this.blobs.get(hash.toLowerCase());
    if (found === undefined) throw new Failure(4040);
    return found;
  }

  /** Puts a member's record for its document key (4000 without one). */
  save(userId: string, fields: Record<string, unknown>): { bookId: string } {
    const bookId = textOf(fields.bookId);
    if (!bookId) throw new Failure(4000, 'bookId 不能为空');
    this.recordsOf(userId).set(bookId, {
      bookId,
      title: textOf(fields.title),
      data: textOf(fields.data),
      clientUpdatedAt: Number(fields.clientUpdatedAt) || 0,
    });
    return { bookId };
  }

  remove(userId: string, bookId: string): void {
    this.recordsOf(userId).delete(bookId);
  }

  clear(): void {
    this.blobs.clear();
    this.records.clear();
  }
}

export function bibleCloud(ctx: ServiceContext): BibleCloud {
  const cloud = new BibleCloud();
  ctx.onReset(() => cloud.clear());
  ctx.keep('bibles', keptMaps({ blobs: cloud.blobs, records: cloud.records }));
  return cloud;
}

export function bibleRoutes(cloud: BibleCloud): RouteTable {
  return {
    list: get('/api/v1/bible/list', (req) => ({ items: cloud.list(memberOf(req)) }), SIGNED_IN),
    putBlob: post('/api/v1/bible/blob', (req) => cloud.putBlob(bodyOf(req).data), SIGNED_IN),
    blob: get('/api/v1/bible/blob/:hash', (req) => ({ text: cloud.blob(req.params.hash!) }), SIGNED_IN),
    save: post('/api/v1/bible/save', (req) => cloud.save(memberOf(req), bodyOf(req)), SIGNED_IN),
    remove: post(
      '/api/v1/bible/remove',
      doing((req) => cloud.remove(memberOf(req), textOf(bodyOf(req).bookId))),
      SIGNED_IN,
    ),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => bibleRoutes(ctx.model(bibleCloud));
