// The control channel, outside /api/v1, by which tests script the service: queued faults, the
// request log, the keys, tokens and resets, and the control routes route modules add. Every call
// carries the secret made at start in the header X-Standin-Secret; a call without it answers 403
// with code 4030. Route modules' own scripting routes under /api/v1/standin/ ask for the same
// secret (see RouteOptions.control).
//
//   POST   /__standin/faults       queue one fault or a list (see Fault)
//   DELETE /__standin/faults       drop queued faults
//   GET    /__standin/log          the request log;  DELETE /__standin/log clears it
//   POST   /__standin/expire-keys  every session key answers 4018 from now on
//   POST   /__standin/rotate-key   new server key (persisted); sessions dropped
//   POST   /__standin/key-ttl      {seconds}: lifetime of keys negotiated from now on
//   POST   /__standin/tokens       {userId, info} -> {token};  .../tokens/expire, .../tokens/kick {token}
//   GET    /__standin/state        {serverPub, fingerprint, sessions}
//   POST   /__standin/reset        faults, log, sessions, tokens and key lifetime reset (the server key stays),
//                                  and what route modules keep (`ctx.onReset`)

import { timingSafeEqual } from 'node:crypto';
import type { IncomingHttpHeaders } from 'node:http';
import type { ControlHandler } from './context';
import { Failure, Reply, fail, ok, raw, type TokenRegistry } from './kit';

/** Where the control channel lives: requests there are neither logged nor given faults. */
export const CONTROL_PREFIX = '/__standin/';
/** Where route modules put their scripting routes: control routes unless a route says otherwise. */
export const SCRIPTING_PREFIX = '/api/v1/standin/';
export const CONTROL_SECRET_HEADER = 'x-standin-secret';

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

/** Whether the request carries the control secret (compared in constant time). */
export function hasControlSecret(headers: IncomingHttpHeaders, secret: string): boolean {
  const given = headers[CONTROL_SECRET_HEADER];
  if (typeof given !== 'string') return false;
  const a = Buffer.from(given, 'utf8');
  const b = Buffer.from(secret, 'utf8');
  return a.length === b.length && timingSafeEqual(a, b);
}

/** The answer to a control call without the secret. */
export const controlRefused = (): Reply => fail(4030, '控制通道需要启动时生成的密钥', 403);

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

/** What the built-in control calls act on: the running service (`Standin` offers it to tests too). */
export interface Scripted {
  tokens: TokenRegistry;
  readonly serverPub: string;
  readonly fingerprint: string;
  addFault(f: Fault | Fault[]): void;
  clearFaults(): void;
  requestLog(): LogEntry[];
  clearLog(): void;
  expireKeys(): void;
  rotateKey(): void;
  setKeyTtl(seconds: number): void;
  reset(): void;
}

/** The control channel: the built-in calls and those route modules add, behind the secret. */
export class ControlChannel {
  private readonly routes = new Map<string, ControlHandler>();

  constructor(
    private readonly secret: string,
    /** The service the built-in calls act on (made after the routes added their control calls). */
    private readonly service: () => Scripted,
    /** Session keys negotiated and still kept. */
    private readonly sessionCount: () => number,
  ) {}

  /** Adds "METHOD /__standin/<path>". */
  add(method: string, path: string, handler: ControlHandler): void {
    this.routes.set(method.toUpperCase() + ' ' + CONTROL_PREFIX + path.replace(/^\/+/, ''), handler);
  }

  /** Answers a call to the channel; `body` is the parsed JSON body, `badBody` the answer when it did not parse. */
  answer(
    method: string,
    path: string,
    headers: IncomingHttpHeaders,
    body: unknown,
    badBody: Reply | null,
  ): Reply {
    if (!hasControlSecret(headers, this.secret)) return controlRefused();
    if (badBody) return badBody;
    return this.call(method, path, body);
  }

  private call(method: string, path: string, body: unknown): Reply {
    const s = this.service();
    const b = (body ?? {}) as Record<string, unknown>;
    const route = method + ' ' + path;
    switch (route) {
      case 'POST /__standin/faults':
        s.addFault(body as Fault | Fault[]);
        return ok(null);
      case 'DELETE /__standin/faults':
        s.clearFaults();
        return ok(null);
      case 'GET /__standin/log':
        return ok(s.requestLog());
      case 'DELETE /__standin/log':
        s.clearLog();
        return ok(null);
      case 'POST /__standin/expire-keys':
        s.expireKeys();
        return ok(null);
      case 'POST /__standin/rotate-key':
        s.rotateKey();
        return ok({ serverPub: s.serverPub, fingerprint: s.fingerprint });
      case 'POST /__standin/key-ttl':
        s.setKeyTtl(Number(b.seconds));
        return ok(null);
      case 'POST /__standin/tokens':
        return ok({
          token: s.tokens.issue(String(b.userId ?? 'u1'), (b.info as Record<string, unknown>) ?? {}).token,
        });
      case 'POST /__standin/tokens/expire':
        s.tokens.expire(String(b.token));
        return ok(null);
      case 'POST /__standin/tokens/kick':
        s.tokens.kick(String(b.token));
        return ok(null);
      case 'GET /__standin/state':
        return ok({ serverPub: s.serverPub, fingerprint: s.fingerprint, sessions: this.sessionCount() });
      case 'POST /__standin/reset':
        s.reset();
        return ok(null);
      default: {
        const extra = this.routes.get(route);
        if (!extra) return fail(4040, undefined, 404);
        try {
          const out = extra(b);
          return out instanceof Reply ? out : ok(out ?? null);
        } catch (e) {
          if (e instanceof Failure) return fail(e.code, e.message, e.status, e.data);
          throw e;
        }
      }
    }
  }
}
