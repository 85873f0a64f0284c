/**
 * Local stand-in for the remote service, started by the tests themselves on a loopback port:
 *
 *   const standin = await startStandin();           // { url, altUrl, tokens, addFault, requestLog, ... }
 *   ...
 *   await standin.close();
 *
 * It answers with the envelope {code, message, data, traceId} and the header x-trace-id, allows
 * cross-origin pages (exposing x-trace-id and retry-after), keeps a P-256 server key in its state
 * folder, serves GET /api/v1/capabilities unsigned and POST /api/v1/handshake, and verifies the
 * signature of every other /api/v1 request (4014, 4015, 4016, 4018).
 *
 * Adding endpoints: drop a module into tests/standin/routes/ that exports
 *
 *   export function register(ctx: StandinContext): void {
 *     ctx.post('/api/v1/things/:id', (req) => ok({ id: req.params.id, body: req.body }), { auth: 'required' });
 *   }
 *
 * Every routes/*.ts module is loaded automatically, once per started stand-in (keep per-instance
 * state inside `register`). Handlers get a StandinRequest (method, path, params, query, headers,
 * rawBody, parsed body, the signed-in `user` and the signing `keyId`) and answer with a value
 * (wrapped as code 0), with `ok`, `fail` or `raw` from ./kit, or by throwing a `Failure`;
 * `DROP_CONNECTION` closes the connection without an answer.
 * Route options: `auth` "none" (default), "optional" or "required" (4010/4011/4013 from the
 * bearer token, see ctx.tokens); `signed` true (default) or false (no signature check).
 * Sign-in endpoints issue tokens with `ctx.tokens.issue(userId, info)`.
 *
 * Control channel, outside /api/v1. Every control call carries the secret made at start
 * (`standin.controlSecret`, sent as the header X-Standin-Secret; `standinControl` does that); a call
 * without it answers 403 with code 4030. A route module marks its own scripting routes the same
 * way with the route option `control`, which every route under /api/v1/standin/ has unless it says
 * otherwise. Cross-origin pages are allowed only from the program's own
 * page (quorix://app), the service's own origins and what a test adds with `allowOrigin` (the
 * origin its test pages are served from); any other Origin gets no CORS headers.
 *
 * Bodies are read up to `maxBodyBytes` (64 MB by default; 413 with code 4130 above, the connection
 * closed). A non-empty body that is not JSON answers 400 with code 4000, as the service does, and
 * X-Sign is compared as the lower-case hex it is (an upper-case one answers 4016).
 *
 *   POST   /__standin/faults       queue one fault or a list (see Fault)
 *   DELETE /__standin/faults       drop queued faults
 *   GET    /__standin/log          the request log;  DELETE /__standin/log clears it
 *   POST   /__standin/expire-keys  every session key answers 4018 from now on
 *   POST   /__standin/rotate-key   new server key (persisted); sessions dropped
 *   POST   /__standin/key-ttl      {seconds}: lifetime of keys negotiated from now on
 *   POST   /__standin/tokens       {userId, info} -> {token};  .../tokens/expire, .../tokens/kick {token}
 *   GET    /__standin/state        {serverPub, fingerprint, sessions}
 *   POST   /__standin/reset        faults, log, sessions, tokens and key lifetime reset (the server key stays),
 *                                  and what route modules keep (`ctx.onReset`)
 * Route modules add their own control routes with `ctx.control` (see each module).
 *
 * Faults for media fetches: `html` with `status` 200 (a web page where a file was expected), and,
 * on the usual answer, `cut` (the announced length but half the bytes, then the connection
 * closes), `empty` (no bytes at all, Content-Length 0) and `slowMs` (the bytes in `chunkBytes`
 * pieces, each after that wait).
 */

import { createECDH, createHash, createHmac, hkdfSync, randomBytes, timingSafeEqual } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import {
  createServer,
  type IncomingHttpHeaders,
  type IncomingMessage,
  type Server,
  type ServerResponse,
} from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { HANDSHAKE_PROTO, HKDF_INFO_LABEL, PROOF_TAG } from '../../web/api/buildSettings';
import { DEFAULT_TEXT_PRICING } from '../../web/domain/textCredits';
import {
  DROP_CONNECTION,
  Failure,
  Reply,
  TokenRegistry,
  fail,
  newTraceId,
  ok,
  raw,
  requireBearer,
  bearerOf,
  verifySignature,
  type SessionKey,
  type TokenRecord,
} from './kit';
import { KeptMap, keptMaps, StateStore, type KeptState } from './store';

export * from './kit';
export {
  fillList,
  fillMap,
  isList,
  isNumber,
  isRecord,
  isText,
  KeptMap,
  keptMaps,
  keptRows,
  mapRows,
  partRows,
  type KeptState,
  type PartRows,
} from './store';

// ---- types -----------------------------------------------------------------------------

export interface StandinRequest {
  method: string;
  path: string;
  params: Record<string, string>;
  query: URLSearchParams;
  headers: IncomingHttpHeaders;
  rawBody: string;
  /** The JSON body, or undefined when there is none or it is not JSON. */
  body: unknown;
  traceId: string;
  user: TokenRecord | null;
  keyId: string | null;
}

export type Handler = (req: StandinRequest) => unknown | Promise<unknown>;

/** A control route of a route module: gets the JSON body, answers a value (code 0) or a Reply. */
export type ControlHandler = (body: Record<string, unknown>) => unknown;

export interface RouteOptions {
  auth?: 'none' | 'optional' | 'required';
  signed?: boolean;
  /**
   * A test-control route: refused (403, 4030) without the control secret. The default for the
   * scripting routes under /api/v1/standin/; a route there that a page under test calls through
   * the client (signed like any other) says `control: false`.
   */
  control?: boolean;
}

export interface StandinContext {
  route(method: string, pattern: string, handler: Handler, options?: RouteOptions): void;
  get(pattern: string, handler: Handler, options?: RouteOptions): void;
  post(pattern: string, handler: Handler, options?: RouteOptions): void;
  delete(pattern: string, handler: Handler, options?: RouteOptions): void;
  tokens: TokenRegistry;
  /** The answer of GET /api/v1/capabilities; tests may change it. */
  capabilities: Record<string, unknown>;
  /** Free per-instance storage shared between route modules. */
  shared: Map<string, unknown>;
  /** The service's state folder (the server key, made media files). */
  stateDir: string;
  /** Adds "METHOD /__standin/<path>" to the control channel. */
  control(method: string, path: string, handler: ControlHandler): void;
  /** Runs `clear` on every reset of the service (drop what the module keeps). */
  onReset(clear: () => void): void;
  /**
   * Keeps a module's state in the service's store under `name` (put back at once from what the
   * state folder holds); what test scripting sets up for one run need not be kept. Maps that grow
   * are `KeptMap`s given to `keptMaps` (a turn compares only the entries it touched); what a plain
   * `KeptState` saves is compared at every turn, so keep that small.
   */
  keep(name: string, state: KeptState): void;
}

export type RegisterRoutes = (ctx: StandinContext) => void;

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

export interface StandinOptions {
  /** Port on 127.0.0.1 (0: any free port). */
  port?: number;
  /** Folder of the persisted server key; a fresh temporary folder when absent. */
  stateDir?: string;
  /** Lifetime of negotiated keys in seconds (default 1800). */
  keyTtlSec?: number;
  /** Accepted distance of X-Ts from the service's clock (default 300 s). */
  clockSkewSec?: number;
  /** Also listen on [::1] so that http://localhost:<port> is a second base (default true). */
  alsoIpv6?: boolean;
  /** The secret of the control channel; a fresh random one when absent. */
  controlSecret?: string;
  /** Origins allowed besides the program's page and the service's own (see `allowOrigin`). */
  allowedOrigins?: string[];
  /** Largest request body accepted (default 64 MB); a longer one answers 413. */
  maxBodyBytes?: number;
}

export interface Standin {
  /** http://127.0.0.1:<port> */
  url: string;
  /** http://localhost:<port>: a second base to the same service. */
  altUrl: string;
  port: number;
  stateDir: string;
  /** What control calls carry in the header X-Standin-Secret (never handed to a page). */
  readonly controlSecret: string;
  /** Allows pages of this origin to call the service (CORS). */
  allowOrigin(origin: string): void;
  tokens: TokenRegistry;
  capabilities: Record<string, unknown>;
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
  close(): Promise<void>;
}

// ---- helpers ---------------------------------------------------------------------------

const DEFAULT_CAPABILITIES = () => ({
  llm: { enabled: true },
  asr: { enabled: true, maxSeconds: 60 },
  video: { mode: 'mock', vendors: {} },
  videoModels: [],
  llmTextPricing: structuredClone(DEFAULT_TEXT_PRICING),
  debugPanel: false,
});

function b64url(buf: Buffer): string {
  return buf.toString('base64').replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function fromB64url(text: string): Buffer | null {
  if (!/^[A-Za-z0-9_-]+$/.test(text)) return null;
  return Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

interface ServerKey {
  privateKey: Buffer;
  pub: string;
}

function generateServerKey(): ServerKey {
  const ecdh = createECDH('prime256v1');
  ecdh.generateKeys();
  return { privateKey: ecdh.getPrivateKey(), pub: b64url(ecdh.getPublicKey(null, 'uncompressed')) };
}

function saveServerKey(dir: string, key: ServerKey): void {
  const file = join(dir, 'server-key.json');
  const tmp = file + '.tmp';
  writeFileSync(
    tmp,
    // The key is a 32-byte number: one key in 256 starts with a zero byte, which the engine leaves
    // out, and the reading would then take the file for no key and make a new one.
    JSON.stringify({
      curve: 'prime256v1',
      privateKey: key.privateKey.toString('hex').padStart(64, '0'),
      pub: key.pub,
    }),
    {
      mode: 0o600,
    },
  );
  renameSync(tmp, file);
}

function loadOrCreateServerKey(dir: string): ServerKey {
  try {
    const j = JSON.parse(readFileSync(join(dir, 'server-key.json'), 'utf8')) as { privateKey?: string };
    if (typeof j.privateKey === 'string' && /^[0-9a-f]{64}$/.test(j.privateKey)) {
      const ecdh = createECDH('prime256v1');
      ecdh.setPrivateKey(Buffer.from(j.privateKey, 'hex'));
      return { privateKey: ecdh.getPrivateKey(), pub: b64url(ecdh.getPublicKey(null, 'uncompressed')) };
    }
  } catch {
    /* none yet */
  }
  const key = generateServerKey();
  saveServerKey(dir, key);
  return key;
}

export function fingerprintOf(pub: string): string {
  return createHash('sha256').update(pub, 'utf8').digest('hex').slice(0, 16);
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

interface Route {
  method: string;
  re: RegExp;
  names: string[];
  handler: Handler;
  options: Required<RouteOptions>;
}

const routeModules = import.meta.glob<{ register?: RegisterRoutes; default?: RegisterRoutes }>(
  './routes/*.ts',
  {
    eager: true,
  },
);

export const DEFAULT_MAX_BODY_BYTES = 64 * 1024 * 1024;
/** Where route modules put their scripting routes: control routes unless a route says otherwise. */
export const SCRIPTING_PREFIX = '/api/v1/standin/';
export const CONTROL_SECRET_HEADER = 'x-standin-secret';
/** The origin of the program's own page (its app scheme). */
export const APP_ORIGIN = 'quorix://app';

/** The body as text, or null once it grows past `limit` bytes (the rest is not kept). */
function readBody(req: IncomingMessage, limit: number): Promise<string | null> {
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
const NOT_JSON = Symbol('not JSON');
function parseJson(text: string): unknown {
  if (!text.trim()) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return NOT_JSON;
  }
}

function sameSecret(given: unknown, secret: string): boolean {
  if (typeof given !== 'string') return false;
  const a = Buffer.from(given, 'utf8');
  const b = Buffer.from(secret, 'utf8');
  return a.length === b.length && timingSafeEqual(a, b);
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// ---- the service -----------------------------------------------------------------------

export async function startStandin(options: StandinOptions = {}): Promise<Standin> {
  const stateDir = options.stateDir ?? mkdtempSync(join(tmpdir(), 'quorix-standin-'));
  mkdirSync(stateDir, { recursive: true });
  let serverKey = loadOrCreateServerKey(stateDir);
  let keyTtlSec = options.keyTtlSec ?? 1800;
  const clockSkewSec = options.clockSkewSec ?? 300;
  const sessions = new KeptMap<SessionKey>();
  const seenNonces = new Set<string>();
  const store = new StateStore(stateDir);
  let faults: Fault[] = [];
  let log: LogEntry[] = [];
  let seq = 0;
  const tokens = new TokenRegistry();
  const routes: Route[] = [];
  const controlRoutes = new Map<string, ControlHandler>();
  const resetHooks: Array<() => void> = [];
  const nowSec = () => Math.floor(Date.now() / 1000);
  const controlSecret = options.controlSecret ?? randomBytes(24).toString('hex');
  const maxBodyBytes = options.maxBodyBytes ?? DEFAULT_MAX_BODY_BYTES;
  const allowedOrigins = new Set<string>([APP_ORIGIN, ...(options.allowedOrigins ?? [])]);

  const ctx: StandinContext = {
    route(method, pattern, handler, opts = {}) {
      const { re, names } = compile(pattern);
      routes.push({
        method: method.toUpperCase(),
        re,
        names,
        handler,
        options: {
          auth: opts.auth ?? 'none',
          signed: opts.signed ?? true,
          control: opts.control ?? pattern.startsWith(SCRIPTING_PREFIX),
        },
      });
    },
    get: (p, h, o) => ctx.route('GET', p, h, o),
    post: (p, h, o) => ctx.route('POST', p, h, o),
    delete: (p, h, o) => ctx.route('DELETE', p, h, o),
    tokens,
    capabilities: DEFAULT_CAPABILITIES(),
    shared: new Map(),
    stateDir,
    control(method, path, handler) {
      controlRoutes.set(method.toUpperCase() + ' /__standin/' + path.replace(/^\/+/, ''), handler);
    },
    onReset(clear) {
      resetHooks.push(clear);
    },
    keep: (name, state) => store.keep(name, state),
  };
  // One row per token and per signing key: a token a test issues in its own process meets no
  // other service's.
  ctx.keep('sessions', keptMaps({ token: tokens.kept, key: sessions }));

  // Built-in endpoints.
  ctx.get('/api/v1/capabilities', () => ctx.capabilities, { signed: false, auth: 'optional' });
  ctx.post('/api/v1/handshake', (req) => handshake(req), { signed: false });
  for (const [file, mod] of Object.entries(routeModules)) {
    const reg = mod.register ?? mod.default;
    if (typeof reg !== 'function')
      throw new Error(`stand-in route module ${file} exports no register function`);
    reg(ctx);
  }

  function handshake(req: StandinRequest): Reply {
    const b = (req.body ?? {}) as Record<string, unknown>;
    if (b.proto !== HANDSHAKE_PROTO) return fail(4000, '不支持的握手协议版本', 400);
    const clientPub = typeof b.clientPub === 'string' ? b.clientPub : '';
    const clientNonce = typeof b.clientNonce === 'string' ? b.clientNonce : '';
    const point = fromB64url(clientPub);
    if (!point || point.length !== 65 || point[0] !== 4 || !/^[0-9a-f]{48}$/.test(clientNonce)) {
      return fail(4000, 'clientPub 或 clientNonce 格式错误', 400);
    }
    const ecdh = createECDH('prime256v1');
    ecdh.setPrivateKey(serverKey.privateKey);
    let shared: Buffer;
    try {
      shared = ecdh.computeSecret(point);
    } catch {
      return fail(4000, 'clientPub 不是有效的 P-256 公钥', 400);
    }
    const keyId = 'k_' + randomBytes(12).toString('hex');
    const secret = Buffer.from(
      hkdfSync('sha256', shared, Buffer.from(keyId, 'utf8'), Buffer.from(HKDF_INFO_LABEL, 'utf8'), 32),
    ).toString('hex');
    const expireAt = nowSec() + keyTtlSec;
    sessions.set(keyId, { keyId, secret, expireAt });
    const proof = createHmac('sha256', Buffer.from(secret, 'utf8'))
      .update([PROOF_TAG, keyId, clientPub, serverKey.pub, clientNonce].join('\n'), 'utf8')
      .digest('hex');
    return ok({ proto: HANDSHAKE_PROTO, keyId, serverPub: serverKey.pub, expireAt, proof });
  }

  function takeFault(method: string, path: string): Fault | null {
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

  function faultReply(f: Fault): Reply | null {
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

  function control(method: string, path: string, body: unknown): Reply {
    const b = (body ?? {}) as Record<string, unknown>;
    const route = method + ' ' + path;
    switch (route) {
      case 'POST /__standin/faults':
        api.addFault(body as Fault | Fault[]);
        return ok(null);
      case 'DELETE /__standin/faults':
        api.clearFaults();
        return ok(null);
      case 'GET /__standin/log':
        return ok(log);
      case 'DELETE /__standin/log':
        api.clearLog();
        return ok(null);
      case 'POST /__standin/expire-keys':
        api.expireKeys();
        return ok(null);
      case 'POST /__standin/rotate-key':
        api.rotateKey();
        return ok({ serverPub: serverKey.pub, fingerprint: fingerprintOf(serverKey.pub) });
      case 'POST /__standin/key-ttl':
        api.setKeyTtl(Number(b.seconds));
        return ok(null);
      case 'POST /__standin/tokens':
        return ok({
          token: tokens.issue(String(b.userId ?? 'u1'), (b.info as Record<string, unknown>) ?? {}).token,
        });
      case 'POST /__standin/tokens/expire':
        tokens.expire(String(b.token));
        return ok(null);
      case 'POST /__standin/tokens/kick':
        tokens.kick(String(b.token));
        return ok(null);
      case 'GET /__standin/state':
        return ok({
          serverPub: serverKey.pub,
          fingerprint: fingerprintOf(serverKey.pub),
          sessions: sessions.size,
        });
      case 'POST /__standin/reset':
        api.reset();
        return ok(null);
      default: {
        const extra = controlRoutes.get(route);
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

  async function answer(
    method: string,
    path: string,
    query: URLSearchParams,
    headers: IncomingHttpHeaders,
    rawBody: string,
    traceId: string,
    turn: { release: (() => void) | null },
  ): Promise<{ reply: Reply; keyId: string | null }> {
    const parsed = parseJson(rawBody);
    const body = parsed === NOT_JSON ? undefined : parsed;
    const badBody = fail(4000, '请求体不是合法的 JSON', 400);
    if (path.startsWith('/__standin/')) {
      if (!sameSecret(headers[CONTROL_SECRET_HEADER], controlSecret))
        return { reply: fail(4030, '控制通道需要启动时生成的密钥', 403), keyId: null };
      if (parsed === NOT_JSON) return { reply: badBody, keyId: null };
      return { reply: control(method, path, body), keyId: null };
    }
    let found: { route: Route; params: Record<string, string> } | null = null;
    let pathKnown = false;
    for (const r of routes) {
      const m = r.re.exec(path);
      if (!m) continue;
      pathKnown = true;
      if (r.method !== method) continue;
      const params: Record<string, string> = {};
      r.names.forEach((n, i) => (params[n] = decodeURIComponent(m[i + 1]!)));
      found = { route: r, params };
      break;
    }
    const apiPath = path.startsWith('/api/v1/');
    const signedByDefault = apiPath && path !== '/api/v1/capabilities' && path !== '/api/v1/handshake';
    let keyId: string | null = null;
    try {
      if (found ? found.route.options.signed : signedByDefault) {
        keyId = verifySignature(
          { method, path, rawBody, headers },
          { sessions, seenNonces, clockSkewSec, now: nowSec },
        );
      }
      if (!found)
        return { reply: pathKnown ? fail(4050, undefined, 405) : fail(4040, undefined, 404), keyId };
      if (found.route.options.control && !sameSecret(headers[CONTROL_SECRET_HEADER], controlSecret))
        return { reply: fail(4030, '控制通道需要启动时生成的密钥', 403), keyId };
      if (parsed === NOT_JSON) return { reply: badBody, keyId };
      let user: TokenRecord | null = null;
      if (found.route.options.auth === 'required') user = requireBearer(headers, tokens);
      else if (found.route.options.auth === 'optional' && bearerOf(headers)) {
        const rec = tokens.get(bearerOf(headers)!);
        user = rec && rec.state === 'active' ? rec : null;
      }
      const pending = found.route.handler({
        method,
        path,
        params: found.params,
        query,
        headers,
        rawBody,
        body,
        traceId,
        user,
        keyId,
      });
      // What the handler changes after its await is written by the turn that ends the hold.
      if (pending instanceof Promise) turn.release = store.hold();
      const out: unknown = await pending;
      return { reply: out instanceof Reply ? out : ok(out ?? null), keyId };
    } catch (e) {
      if (e instanceof Failure) return { reply: fail(e.code, e.message, e.status, e.data), keyId };
      return { reply: fail(5000, e instanceof Error ? e.message : String(e), 500), keyId };
    }
  }

  // Only the program's page, the service's own pages and the test pages a test names may read
  // answers across origins; a request without Origin (not from a page) needs no CORS headers.
  function corsHeaders(req: IncomingMessage): Record<string, string> {
    const origin = req.headers.origin;
    const own = [`http://127.0.0.1:${port}`, `http://localhost:${port}`];
    if (typeof origin !== 'string' || !(allowedOrigins.has(origin) || own.includes(origin)))
      return { Vary: 'Origin' };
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

  async function send(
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

  async function handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://standin.invalid');
    const method = (req.method ?? 'GET').toUpperCase();
    const path = url.pathname;
    const traceId = newTraceId();
    const cors = corsHeaders(req);
    const bodyText = await readBody(req, maxBodyBytes);
    if (bodyText === null) {
      // What was not read stays unread: the connection is closed once the refusal is out.
      res.shouldKeepAlive = false;
      await send(res, fail(4130, `请求体超过 ${maxBodyBytes} 字节`, 413), traceId, {
        ...cors,
        Connection: 'close',
      });
      res.once('finish', () => req.socket.destroy());
      return;
    }
    const rawBody = bodyText;
    const isControl = path.startsWith('/__standin/');
    const entry: LogEntry | null = isControl
      ? null
      : {
          seq: ++seq,
          at: Date.now(),
          method,
          path,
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
    if (entry) log.push(entry);

    const fault = isControl ? null : takeFault(method, path);
    if (fault) {
      entry!.fault = true;
      if (fault.delayMs) await sleep(fault.delayMs);
      if (fault.drop) {
        req.socket.destroy();
        return;
      }
      const r = faultReply(fault);
      if (r) {
        entry!.status = r.status;
        entry!.code = r.code;
        await send(res, r, traceId, cors);
        return;
      }
    }
    if (method === 'OPTIONS') {
      if (entry) entry.status = 204;
      res.writeHead(204, cors);
      res.end();
      return;
    }
    // The answer's changes are in the store before it is sent; what a handler changes after it
    // awaited something is written in a second turn.
    const turn: { release: (() => void) | null } = { release: null };
    const { reply, keyId } = await store.turn(() =>
      answer(method, path, url.searchParams, req.headers, rawBody, traceId, turn),
    );
    if (turn.release) store.turn(turn.release);
    if (reply === DROP_CONNECTION) {
      req.socket.destroy();
      return;
    }
    if (entry) {
      entry.status = reply.status;
      entry.code = reply.code;
      if (keyId) entry.keyId = keyId;
    }
    await send(res, reply, traceId, cors, fault);
  }

  const listener = (req: IncomingMessage, res: ServerResponse) => {
    handle(req, res).catch(() => {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  };
  const servers: Server[] = [];
  const listen = (host: string, port: number) =>
    new Promise<Server>((resolve, reject) => {
      const s = createServer(listener);
      // Idle connections are kept for a minute, as a service behind a proxy keeps them. Node's
      // own five seconds race the clients' pools: a request sent on a connection the server is
      // closing at that moment fails as a dropped connection (seen on a loaded machine).
      s.keepAliveTimeout = 60_000;
      s.headersTimeout = 65_000;
      s.once('error', reject);
      s.listen(port, host, () => resolve(s));
    });
  let main: Server;
  try {
    main = await listen('127.0.0.1', options.port ?? 0);
  } catch (e) {
    store.close();
    throw e;
  }
  servers.push(main);
  const port = (main.address() as AddressInfo).port;
  if (options.alsoIpv6 ?? true) {
    try {
      servers.push(await listen('::1', port));
    } catch {
      /* no IPv6 loopback here: localhost still reaches 127.0.0.1 */
    }
  }

  const api: Standin = {
    url: `http://127.0.0.1:${port}`,
    altUrl: `http://localhost:${port}`,
    port,
    stateDir,
    controlSecret,
    allowOrigin(origin) {
      allowedOrigins.add(origin.replace(/\/+$/, ''));
    },
    tokens,
    get capabilities() {
      return ctx.capabilities;
    },
    set capabilities(v: Record<string, unknown>) {
      ctx.capabilities = v;
    },
    get serverPub() {
      return serverKey.pub;
    },
    get fingerprint() {
      return fingerprintOf(serverKey.pub);
    },
    addFault(f) {
      faults.push(...(Array.isArray(f) ? f : [f]));
    },
    clearFaults() {
      faults = [];
    },
    requestLog: () => log.map((e) => ({ ...e })),
    clearLog() {
      log = [];
    },
    expireKeys() {
      const past = nowSec() - 1;
      for (const s of sessions.values()) s.expireAt = past;
    },
    rotateKey() {
      serverKey = generateServerKey();
      saveServerKey(stateDir, serverKey);
      sessions.clear();
    },
    setKeyTtl(seconds) {
      if (Number.isFinite(seconds) && seconds > 0) keyTtlSec = Math.floor(seconds);
    },
    reset() {
      keyTtlSec = options.keyTtlSec ?? 1800;
      faults = [];
      log = [];
      sessions.clear();
      seenNonces.clear();
      tokens.clear();
      ctx.capabilities = DEFAULT_CAPABILITIES();
      for (const clear of resetHooks) clear();
    },
    close: () =>
      Promise.all(
        servers.map(
          (s) =>
            new Promise<void>((resolve) => {
              s.closeAllConnections();
              s.close(() => resolve());
            }),
        ),
      ).then(() => store.close()),
  };
  return api;
}
