// The request log a test reads back (GET /__standin/log): one entry per request outside the
// control channel, with what was answered.

import type { IncomingMessage } from 'node:http';
import { bearerOf } from './kit.js';

export interface LogEntry {
  seq: number;
  at: number;
  method: string;
  path: string;
  query: string;
  /** The request carried X-Sign. */
  signed: boolean;
  keyId: string | null;
  /** The request carried a bearer token (the token itself is not logged). */
  bearer: boolean;
  /** The User-Agent the request named ("" when none). */
  userAgent: string;
  body: string;
  /** HTTP status answered; 0 for a dropped connection. */
  status: number;
  /** Envelope code answered, when the answer was an envelope. */
  code: number | null;
  fault: boolean;
}

export class RequestLog {
  private entries: LogEntry[] = [];
  private seq = 0;

  /** A new entry for a request (its answer filled in later). */
  add(req: IncomingMessage, url: URL, rawBody: string): LogEntry {
    const entry: LogEntry = {
      seq: ++this.seq,
      at: Date.now(),
      method: (req.method ?? 'GET').toUpperCase(),
      path: url.pathname,
      query: url.search,
      signed: typeof req.headers['x-sign'] === 'string',
      keyId: typeof req.headers['x-key-id'] === 'string' ? req.headers['x-key-id'] : null,
      bearer: bearerOf(req.headers) !== null,
      userAgent: req.headers['user-agent'] ?? '',
      body: rawBody,
      status: 0,
      code: null,
      fault: false,
    };
    this.entries.push(entry);
    return entry;
  }

  /** Copies of the entries so far. */
  list(): LogEntry[] {
    return this.entries.map((e) => ({ ...e }));
  }

  clear(): void {
    this.entries = [];
  }
}
