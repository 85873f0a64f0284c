// Faults a test queues for the requests to come (POST /__standin/faults): the next matching
// request is delayed, dropped, answered otherwise, or has its usual answer cut, emptied or slowed.

import { Reply, fail, ok, raw } from './kit.js';

/** A queued fault: the next matching request gets it instead of (or before) its answer. */
export interface Fault {
  /** Request method to match; any but OPTIONS when absent. */
  method?: string;
  /** Exact path, or a prefix ending in "*"; any when absent. */
  path?: string;
  /** How many matching requests get the fault (default 1). */
  times?: number;
  /** Wait this long first; alone, the request is then answered as usual. */
  delayMs?: number;
  /** Destroy the connection without an answer. */
  drop?: boolean;
  /** HTTP status (default 200 with `code`, 502 with `html`). */
  status?: number;
  /** Answer this envelope code (with `message` or the default text, and `data`). */
  code?: number;
  message?: string;
  data?: unknown;
  /** Answer an HTML page. */
  html?: string;
  /** Answer this raw body text (may be empty). */
  body?: string;
  /** Retry-After header value. */
  retryAfter?: string;
  /** The usual answer, cut after half its bytes (the full length announced), then the connection closes. */
  cut?: boolean;
  /** The usual status and headers with an empty body. */
  empty?: boolean;
  /** The usual answer with its body in `chunkBytes` pieces (default 65,536), each after this wait. */
  slowMs?: number;
  chunkBytes?: number;
}

/** The queued faults, taken by the requests they match. */
export class FaultQueue {
  private faults: Fault[] = [];

  add(f: Fault | Fault[]): void {
    this.faults.push(...(Array.isArray(f) ? f : [f]));
  }

  clear(): void {
    this.faults = [];
  }

  /** The first fault for this request, counted down (dropped once used up); null when none. */
  take(method: string, path: string): Fault | null {
    const faults = this.faults;
    const i = faults.findIndex((f) => {
      if (f.method ? f.method.toUpperCase() !== method : method === 'OPTIONS') return false;
      if (!f.path) return true;
      return f.path.endsWith('*') ? path.startsWith(f.path.slice(0, -1)) : f.path === path;
    });
    if (i < 0) return null;
    const f = faults[i]!;
    const left = (f.times ?? 1) - 1;
    if (left <= 0) faults.splice(i, 1);
    else faults[i] = { ...f, times: left };
    return f;
  }
}

/** The answer a fault puts in place of the usual one; null when it only shapes or delays that. */
export function faultReply(f: Fault): Reply | null {
  const extra: Record<string, string> = f.retryAfter !== undefined ? { 'Retry-After': f.retryAfter } : {};
  let reply: Reply | null = null;
  if (f.html !== undefined) reply = raw(f.status ?? 502, f.html, 'text/html; charset=utf-8');
  else if (f.body !== undefined) reply = raw(f.status ?? 200, f.body);
  else if (f.code !== undefined) {
    reply =
      f.code === 0
        ? ok(f.data ?? null, { status: f.status ?? 200 })
        : fail(f.code, f.message, f.status ?? 200, f.data ?? null);
  } else if (f.status !== undefined) reply = raw(f.status, '');
  if (!reply) return null;
  return new Reply(reply.status, reply.body, { ...reply.headers, ...extra }, reply.code);
}
