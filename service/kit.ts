// Building blocks of the service shared by its route modules: replies, bearer tokens, member
// profiles and the verification of signed requests.

import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto';
import type { IncomingHttpHeaders } from 'node:http';
import { defaultMessageOf } from '@quorix/shared/errorCodes';
import type { MemberProfile as WireProfile } from '@quorix/shared/wire';
import { KeptMap } from './store.js';

/** What a handler answers: an envelope (ok/fail) or a raw body (text or bytes). */
export class Reply {
  constructor(
    readonly status: number,
    readonly body: string | Uint8Array,
    readonly headers: Record<string, string> = {},
    /** The envelope code, when the body is an envelope. */
    readonly code: number | null = null,
  ) {}
}

/** Returned by a handler to close the connection without any answer. */
export const DROP_CONNECTION = new Reply(0, '');

/** Thrown (or returned) by handlers and checks to answer with a failure envelope. */
export class Failure extends Error {
  constructor(
    readonly code: number,
    message?: string,
    readonly status = 200,
    readonly data: unknown = null,
  ) {
    super(message ?? defaultMessageOf(code));
  }
}

export function newTraceId(): string {
  return randomBytes(8).toString('hex');
}

export interface EnvelopeReplyOptions {
  status?: number;
  headers?: Record<string, string>;
}

/** A success envelope; the trace id is filled in when the reply is sent. */
export function ok(data: unknown = null, options: EnvelopeReplyOptions = {}): Reply {
  return new Reply(
    options.status ?? 200,
    JSON.stringify({ code: 0, message: 'ok', data }),
    options.headers,
    0,
  );
}

export function fail(code: number, message?: string, status = 200, data: unknown = null): Reply {
  const text = message ?? defaultMessageOf(code);
  return new Reply(status, JSON.stringify({ code, message: text, data }), {}, code);
}

export function raw(
  status: number,
  body: string | Uint8Array,
  contentType = 'text/plain; charset=utf-8',
): Reply {
  return new Reply(status, body, { 'Content-Type': contentType });
}

/**
 * A media file answered whole or, for a request with one byte range ("bytes=a-b", "a-", "-n"),
 * as 206 with Content-Range; a range outside the file answers 416 (Content-Range "bytes *" and the size).
 */
export function bytesReply(data: Uint8Array, contentType: string, range: string | undefined): Reply {
  const size = data.byteLength;
  const base = { 'Content-Type': contentType, 'Accept-Ranges': 'bytes' };
  if (!range) return new Reply(200, data, base);
  const m = /^bytes=(\d*)-(\d*)$/.exec(range.trim());
  if (!m || (m[1] === '' && m[2] === '')) return new Reply(200, data, base);
  let start: number;
  let end: number;
  if (m[1] === '') {
    start = Math.max(0, size - Number(m[2]));
    end = size - 1;
    if (Number(m[2]) === 0) start = size;
  } else {
    start = Number(m[1]);
    end = m[2] === '' ? size - 1 : Math.min(Number(m[2]), size - 1);
  }
  if (start >= size || start > end) {
    return new Reply(416, '', { ...base, 'Content-Range': `bytes */${size}` });
  }
  return new Reply(206, data.subarray(start, end + 1), {
    ...base,
    'Content-Range': `bytes ${start}-${end}/${size}`,
  });
}

// ---- tokens ----------------------------------------------------------------------------

/** A member's profile as the service answers it, its id a text here (a type, so that it is a plain record too). */
export type MemberProfile = Omit<WireProfile, 'id'> & { id: string };

/** A new member's profile: the given names, the other fields blank, the plain user role. */
export function memberProfile(id: string, username: string, nickname = ''): MemberProfile {
  return { id, username, nickname, email: '', gender: 0, birthday: '', region: '', avatar: '', role: 'user' };
}

export type TokenState = 'active' | 'expired' | 'kicked';

export interface TokenRecord {
  token: string;
  userId: string;
  state: TokenState;
  /** Whatever the issuing module wants to keep with the session (a profile, a role). */
  info: Record<string, unknown>;
}

export class TokenRegistry {
  /** Every session by its token, kept in the service's store. */
  readonly kept = new KeptMap<TokenRecord>();
  private get byToken(): KeptMap<TokenRecord> {
    return this.kept;
  }

  issue(userId: string, info: Record<string, unknown> = {}): TokenRecord {
    const rec: TokenRecord = {
      token: 'tk_' + randomBytes(18).toString('hex'),
      userId,
      state: 'active',
      info,
    };
    this.byToken.set(rec.token, rec);
    return rec;
  }

  get(token: string): TokenRecord | undefined {
    return this.byToken.get(token);
  }

  /** Later requests with the token answer 4011. */
  expire(token: string): void {
    const r = this.byToken.get(token);
    if (r) r.state = 'expired';
  }

  /** Later requests with the token answer 4013 (signed in elsewhere). */
  kick(token: string): void {
    const r = this.byToken.get(token);
    if (r) r.state = 'kicked';
  }

  revoke(token: string): void {
    this.byToken.delete(token);
  }

  clear(): void {
    this.byToken.clear();
  }
}

export function bearerOf(headers: IncomingHttpHeaders): string | null {
  const h = headers.authorization;
  if (!h) return null;
  const m = /^Bearer\s+(.+)$/i.exec(h.trim());
  return m ? m[1]!.trim() : null;
}

/** The signed-in session of a request, or a Failure 4010/4011/4013 (HTTP 401). */
export function requireBearer(headers: IncomingHttpHeaders, tokens: TokenRegistry): TokenRecord {
  const token = bearerOf(headers);
  if (!token) throw new Failure(4010, undefined, 401);
  const rec = tokens.get(token);
  if (!rec || rec.state === 'expired') throw new Failure(4011, undefined, 401);
  if (rec.state === 'kicked') throw new Failure(4013, undefined, 401);
  return rec;
}

// ---- signed requests -------------------------------------------------------------------

export interface SessionKey {
  keyId: string;
  /** The 64 hex digits; the HMAC key is their UTF-8 bytes. */
  secret: string;
  expireAt: number;
}

export interface SignatureCheckInput {
  method: string;
  /** The request path as received, without the query. */
  path: string;
  rawBody: string;
  headers: IncomingHttpHeaders;
}

export interface SignatureVerifier {
  sessions: Map<string, SessionKey>;
  /** keyId + nonce pairs already used. */
  seenNonces: Set<string>;
  clockSkewSec: number;
  now(): number;
}

function header(headers: IncomingHttpHeaders, name: string): string {
  const v = headers[name];
  return Array.isArray(v) ? (v[0] ?? '') : (v ?? '');
}

export function signingText(ts: string, nonce: string, method: string, path: string, body: string): string {
  return [ts, nonce, method, path, body].join('\n');
}

export function hmacHex(secret: string, text: string): string {
  return createHmac('sha256', Buffer.from(secret, 'utf8')).update(text, 'utf8').digest('hex');
}

/**
 * Rebuilds the signing text from the raw request and checks it. Returns the key id, or throws
 * a Failure: 4016 (headers missing or signature wrong), 4018 (unknown or expired key),
 * 4014 (time stamp outside the window), 4015 (nonce used before). All with HTTP 401.
 */
export function verifySignature(req: SignatureCheckInput, v: SignatureVerifier): string {
  const ts = header(req.headers, 'x-ts');
  const nonce = header(req.headers, 'x-nonce');
  const sign = header(req.headers, 'x-sign');
  const keyId = header(req.headers, 'x-key-id');
  if (!ts || !nonce || !sign || !keyId) throw new Failure(4016, undefined, 401);
  const key = v.sessions.get(keyId);
  if (!key || key.expireAt <= v.now()) throw new Failure(4018, undefined, 401);
  const tsNum = Number(ts);
  if (!/^\d+$/.test(ts) || Math.abs(tsNum - v.now()) > v.clockSkewSec)
    throw new Failure(4014, undefined, 401);
  const candidates = [req.path];
  try {
    const decoded = decodeURIComponent(req.path);
    if (decoded !== req.path) candidates.push(decoded);
  } catch {
    /* keep the raw path only */
  }
  // The signature is lower-case hex, as the service compares it: other spellings are refused.
  if (!/^[0-9a-f]{64}$/.test(sign)) throw new Failure(4016, undefined, 401);
  const got = Buffer.from(sign, 'utf8');
  const matches = candidates.some((p) => {
    const want = Buffer.from(
      hmacHex(key.secret, signingText(ts, nonce, req.method.toUpperCase(), p, req.rawBody)),
      'utf8',
    );
    return want.length === got.length && timingSafeEqual(want, got);
  });
  if (!matches) throw new Failure(4016, undefined, 401);
  const seen = keyId + ':' + nonce;
  if (v.seenNonces.has(seen)) throw new Failure(4015, undefined, 401);
  v.seenNonces.add(seen);
  return keyId;
}
