// The service's HTTP plumbing: the route table (patterns with ":name" parameters), the reading of
// bodies with a size limit, the JSON body, the CORS headers and the sending of a reply (with the
// shapes a fault gives it: cut, empty or slow).

import type { IncomingMessage, ServerResponse } from 'node:http';
import type { Handler, Route } from './context.js';
import type { Reply } from './kit.js';
import type { Fault } from './faults.js';

/** How a route is answered: its sign-in, its signature, and whether it asks for the control secret. */
export interface MountOptions {
  auth: NonNullable<Route['auth']>;
  signed: boolean;
  /** A scripting route (./scripting): refused (403, 4030) without the control secret. */
  control: boolean;
}

export interface MountedRoute {
  method: string;
  re: RegExp;
  names: string[];
  handler: Handler;
  options: MountOptions;
}

function compile(pattern: string): { re: RegExp; names: string[] } {
  const names: string[] = [];
  const src = pattern
    .split('/')
    .map((seg) => {
      if (seg.startsWith(':')) {
        names.push(seg.slice(1));
        return '([^/]+)';
      }
      return seg.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    })
    .join('/');
  return { re: new RegExp('^' + src + '$'), names };
}

export interface RouteMatch {
  route: MountedRoute;
  params: Record<string, string>;
}

/** The routes in the order they were added: the first whose pattern and method match answers. */
export class Router {
  private readonly routes: MountedRoute[] = [];

  add(route: Route, control = false): void {
    const { re, names } = compile(route.path);
    this.routes.push({
      method: route.method,
      re,
      names,
      handler: route.handle,
      options: { auth: route.auth ?? 'none', signed: route.signed ?? true, control },
    });
  }

  /** The route for this request, and whether any route has this path (for 405 rather than 404). */
  match(method: string, path: string): { found: RouteMatch | null; pathKnown: boolean } {
    let pathKnown = false;
    for (const r of this.routes) {
      const m = r.re.exec(path);
      if (!m) continue;
      pathKnown = true;
      if (r.method !== method) continue;
      const params: Record<string, string> = {};
      r.names.forEach((n, i) => (params[n] = decodeURIComponent(m[i + 1]!)));
      return { found: { route: r, params }, pathKnown };
    }
    return { found: null, pathKnown };
  }
}

/** The body as text, or null once it grows past `limit` bytes (the rest is not kept). */
export function readBody(req: IncomingMessage, limit: number): Promise<string | null> {
  const announced = Number(req.headers['content-length']);
  if (Number.isFinite(announced) && announced > limit) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const chunks: Buffer[] = [];
    let size = 0;
    const onData = (c: Buffer) => {
      size += c.length;
      if (size > limit) {
        req.off('data', onData);
        chunks.length = 0;
        resolve(null);
        return;
      }
      chunks.push(c);
    };
    req.on('data', onData);
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

/** The JSON body: undefined when there is none, NOT_JSON when the text does not parse. */
export const NOT_JSON = Symbol('not JSON');
export function parseJson(text: string): unknown {
  if (!text.trim()) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return NOT_JSON;
  }
}

export const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/**
 * The CORS headers for this request: only `allowed` origins and the service's own pages (on
 * `port`) may read answers across origins; a request without Origin (not from a page) needs none.
 */
export function corsHeaders(
  req: IncomingMessage,
  port: number,
  allowed: ReadonlySet<string>,
): Record<string, string> {
  const origin = req.headers.origin;
  const own = [`http://127.0.0.1:${port}`, `http://localhost:${port}`];
  if (typeof origin !== 'string' || !(allowed.has(origin) || own.includes(origin))) return { Vary: 'Origin' };
  const requested = req.headers['access-control-request-headers'];
  return {
    'Access-Control-Allow-Origin': origin,
    Vary: 'Origin',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'Access-Control-Allow-Headers':
      typeof requested === 'string' && requested
        ? requested
        : 'Content-Type, Authorization, X-Ts, X-Nonce, X-Sign, X-Key-Id, X-Admin-Token, X-Standin-Secret',
    'Access-Control-Expose-Headers': 'x-trace-id, retry-after, content-range, accept-ranges',
  };
}

/** Sends `reply` (an envelope gets the trace id), shaped by `shape` when a fault asks for it. */
export async function send(
  res: ServerResponse,
  reply: Reply,
  traceId: string,
  cors: Record<string, string>,
  shape: Fault | null = null,
): Promise<void> {
  let bytes = typeof reply.body === 'string' ? Buffer.from(reply.body, 'utf8') : Buffer.from(reply.body);
  if (reply.code !== null) {
    const env = JSON.parse(bytes.toString('utf8')) as Record<string, unknown>;
    bytes = Buffer.from(JSON.stringify({ ...env, traceId }), 'utf8');
  }
  if (shape?.empty) bytes = Buffer.alloc(0);
  const headers: Record<string, string> = {
    ...cors,
    'x-trace-id': traceId,
    'Cache-Control': 'no-store',
    ...reply.headers,
    'Content-Length': String(bytes.length),
  };
  if (reply.code !== null) headers['Content-Type'] = 'application/json; charset=utf-8';
  res.writeHead(reply.status, headers);
  if (shape?.cut) {
    res.write(bytes.subarray(0, Math.floor(bytes.length / 2)), () => res.destroy());
    return;
  }
  if (shape?.slowMs) {
    const step = Math.max(1, shape.chunkBytes ?? 65536);
    for (let at = 0; at < bytes.length && !res.destroyed; at += step) {
      await sleep(shape.slowMs);
      res.write(bytes.subarray(at, at + step));
    }
  }
  res.end(shape?.slowMs ? undefined : bytes);
}
