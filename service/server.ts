/**
 * The local service, speaking the remote service's protocol on a loopback port; the tests start
 * it in their own process and run.sh starts it as a program (./main.ts):
 *
 *   const service = await startService();           // { url, altUrl, tokens, addFault, requestLog, ... }
 *   ...
 *   await service.close();
 *
 * It answers with the envelope {code, message, data, traceId} and the header x-trace-id, allows
 * cross-origin pages (exposing x-trace-id and retry-after), keeps a P-256 server key in its state
 * folder, serves GET /api/v1/capabilities unsigned and POST /api/v1/handshake (./handshake), and
 * verifies the signature of every other /api/v1 request (4014, 4015, 4016, 4018).
 *
 * Its routes are the tables of the route modules listed in ./routes/index.ts, each over the
 * models it takes from the service (`ctx.model(...)`: one model of a kind per started service);
 * handlers get a ServiceRequest (method, path, params, query, headers, rawBody, parsed body, the
 * signed-in `user` and the signing `keyId`) and answer with a value (wrapped as code 0), with
 * `ok`, `fail` or `raw` from ./kit, or by throwing a `Failure`; `DROP_CONNECTION` closes the
 * connection without an answer. Route options: `auth` "none" (default), "optional" or
 * "required" (4010/4011/4013 from the bearer token, see ctx.tokens); `signed` true (default) or
 * false (no signature check).
 *
 * The scripting by which tests set the service up (./scripting.ts, the modules of ./scripting/)
 * asks for the secret made at start (`service.controlSecret`, sent as the header
 * X-Standin-Secret); a call without it answers 403 with code 4030. Cross-origin pages are allowed
 * only from the program's own page (quorix://app), the service's own origins and what a test adds
 * with `allowOrigin` (the origin its test pages are served from); any other Origin gets no CORS
 * headers.
 *
 * Bodies are read up to `maxBodyBytes` (64 MB by default; 413 with code 4130 above, the connection
 * closed). A non-empty body that is not JSON answers 400 with code 4000, as the service does, and
 * X-Sign is compared as the lower-case hex it is (an upper-case one answers 4016).
 *
 * Faults for media fetches: `html` with `status` 200 (a web page where a file was expected), and,
 * on the usual answer, `cut` (the announced length but half the bytes, then the connection
 * closes), `empty` (no bytes at all, Content-Length 0) and `slowMs` (the bytes in `chunkBytes`
 * pieces, each after that wait).
 */

import { randomBytes } from 'node:crypto';
import { mkdtempSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { DEFAULT_TEXT_PRICING } from '@quorix/shared/textPricing';
import { get, post, type RouteTable, type ServiceContext, type ServiceRequest } from './context.js';
import { FaultQueue, faultReply, type Fault } from './faults.js';
import {
  fingerprintOf,
  generateServerKey,
  handshake,
  loadOrCreateServerKey,
  saveServerKey,
  type ServerKey,
} from './handshake.js';
import {
  bearerOf,
  DROP_CONNECTION,
  fail,
  Failure,
  newTraceId,
  ok,
  Reply,
  requireBearer,
  TokenRegistry,
  verifySignature,
  type SessionKey,
  type TokenRecord,
} from './kit.js';
import { ownStateFolder } from './ownFiles.js';
import { RequestLog, type LogEntry } from './requestLog.js';
import { NOT_JSON, Router, corsHeaders, parseJson, readBody, send, sleep } from './router.js';
import { ROUTE_MODULES } from './routes/index.js';
import {
  CONTROL_PREFIX,
  ControlChannel,
  controlRefused,
  hasControlSecret,
  mountProbes,
  mountScripting,
  outsideScripting,
  type Scripting,
} from './scripting.js';
import { echoProbes } from './scripting/echo.js';
import { SCRIPTING_MODULES } from './scripting/index.js';
import { serviceScripting } from './scripting/service.js';
import { KeptMap, keptMaps, StateStore } from './store.js';

export * from './context.js';
export { fingerprintOf } from './handshake.js';
export type { Fault } from './faults.js';
export type { LogEntry } from './requestLog.js';
export { CONTROL_SECRET_HEADER, SCRIPTING_PREFIX } from './scripting.js';

export interface ServiceOptions {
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
  /** The secret of the scripting; a fresh random one when absent. */
  controlSecret?: string;
  /** Origins allowed besides the program's page and the service's own (see `allowOrigin`). */
  allowedOrigins?: string[];
  /** Largest request body accepted (default 64 MB); a longer one answers 413. */
  maxBodyBytes?: number;
  /** Mount the probes pages under test call (./scripting/echo.ts; default true, the program says false). */
  probes?: boolean;
}

export interface LocalService extends Scripting {
  /** http://127.0.0.1:<port> */
  url: string;
  /** http://localhost:<port>: a second base to the same service. */
  altUrl: string;
  port: number;
  stateDir: string;
  /** What scripting calls carry in the header X-Standin-Secret (never handed to a page). */
  readonly controlSecret: string;
  /** Allows pages of this origin to call the service (CORS). */
  allowOrigin(origin: string): void;
  capabilities: Record<string, unknown>;
  close(): Promise<void>;
}

const DEFAULT_CAPABILITIES = () => ({
  llm: { enabled: true },
  asr: { enabled: true, maxSeconds: 60 },
  video: { mode: 'mock', vendors: {} },
  videoModels: [],
  llmTextPricing: structuredClone(DEFAULT_TEXT_PRICING),
  debugPanel: false,
});

export const DEFAULT_MAX_BODY_BYTES = 64 * 1024 * 1024;
/** The origin of the program's own page (its app scheme). */
export const APP_ORIGIN = 'quorix://app';
const DEFAULT_KEY_TTL_SEC = 1800;

/** The store's turn of one answer, and the release of the hold of a handler that awaited. */
type Turn = { release: (() => void) | null };

/** One started service: its keys, sessions, store, routes and scripting. */
class Service implements Scripting {
  readonly stateDir: string;
  readonly controlSecret: string;
  readonly tokens = new TokenRegistry();
  readonly sessions = new KeptMap<SessionKey>();
  readonly store: StateStore;
  readonly router = new Router();
  readonly channel: ControlChannel;
  readonly allowedOrigins: Set<string>;
  readonly maxBodyBytes: number;
  readonly ctx: ServiceContext;
  /** Set once the service listens. */
  port = 0;
  private serverKey: ServerKey;
  private keyTtlSec: number;
  private readonly clockSkewSec: number;
  private readonly seenNonces = new Set<string>();
  private readonly faults = new FaultQueue();
  private readonly log = new RequestLog();
  private readonly resetHooks: Array<() => void> = [];
  private readonly models = new Map<unknown, unknown>();
  private capabilitiesNow: Record<string, unknown> = DEFAULT_CAPABILITIES();

  constructor(private readonly options: ServiceOptions) {
    this.stateDir = options.stateDir ?? mkdtempSync(join(tmpdir(), 'quorix-service-'));
    ownStateFolder(this.stateDir);
    this.serverKey = loadOrCreateServerKey(this.stateDir);
    this.keyTtlSec = options.keyTtlSec ?? DEFAULT_KEY_TTL_SEC;
    this.clockSkewSec = options.clockSkewSec ?? 300;
    this.store = new StateStore(this.stateDir);
    this.controlSecret = options.controlSecret ?? randomBytes(24).toString('hex');
    this.maxBodyBytes = options.maxBodyBytes ?? DEFAULT_MAX_BODY_BYTES;
    this.allowedOrigins = new Set<string>([APP_ORIGIN, ...(options.allowedOrigins ?? [])]);
    this.channel = new ControlChannel(this.controlSecret);
    this.ctx = this.context();
    // One row per token and per signing key: a token a test issues in its own process meets no
    // other service's.
    this.ctx.keep('sessions', keptMaps({ token: this.tokens.kept, key: this.sessions }));
    this.mount();
  }

  private context(): ServiceContext {
    const capabilities = () => this.capabilitiesNow;
    const ctx: ServiceContext = {
      tokens: this.tokens,
      get capabilities() {
        return capabilities();
      },
      stateDir: this.stateDir,
      onReset: (clear) => this.resetHooks.push(clear),
      keep: (name, state) => this.store.keep(name, state),
      model: <T>(make: (ctx: ServiceContext) => T): T => {
        if (!this.models.has(make)) this.models.set(make, make(ctx));
        return this.models.get(make) as T;
      },
    };
    return ctx;
  }

  /** The built-in routes, the route modules', then the scripting (and the probes when asked for). */
  private mount(): void {
    const nowSec = () => Math.floor(Date.now() / 1000);
    const builtin: RouteTable = {
      capabilities: get('/api/v1/capabilities', () => this.capabilitiesNow, {
        signed: false,
        auth: 'optional',
      }),
      handshake: post(
        '/api/v1/handshake',
        (req) =>
          handshake(req.body, {
            serverKey: this.serverKey,
            keyTtlSec: this.keyTtlSec,
            sessions: this.sessions,
            nowSec,
          }),
        { signed: false },
      ),
    };
    const tables = [builtin, ...ROUTE_MODULES.map(([, routes]) => routes(this.ctx))];
    for (const table of tables) {
      for (const [name, route] of Object.entries(table)) {
        if (!outsideScripting(route))
          throw new Error(`the route ${name} (${route.path}) is a scripting path`);
        this.router.add(route);
      }
    }
    const scripting = [
      serviceScripting(this),
      ...SCRIPTING_MODULES.map(([, scripting]) => scripting(this.ctx)),
    ];
    mountScripting(scripting, { channel: this.channel, router: this.router });
    if (this.options.probes ?? true) mountProbes(echoProbes(), this.router);
  }

  // ---- answering -----------------------------------------------------------------------------

  /** The signed-in member a route's `auth` asks for (or null). */
  private userOf(auth: string, headers: ServiceRequest['headers']): TokenRecord | null {
    if (auth === 'required') return requireBearer(headers, this.tokens);
    const bearer = auth === 'optional' ? bearerOf(headers) : null;
    if (!bearer) return null;
    const rec = this.tokens.get(bearer);
    return rec && rec.state === 'active' ? rec : null;
  }

  /** The answer to a request outside the control channel, and the key that signed it. */
  private async answer(
    req: ServiceRequest,
    badBody: Reply | null,
    turn: Turn,
  ): Promise<{ reply: Reply; keyId: string | null }> {
    const { method, path, headers } = req;
    const { found, pathKnown } = this.router.match(method, path);
    const signedByDefault =
      path.startsWith('/api/v1/') && path !== '/api/v1/capabilities' && path !== '/api/v1/handshake';
    let keyId: string | null = null;
    try {
      if (found ? found.route.options.signed : signedByDefault) {
        keyId = verifySignature(
          { method, path, rawBody: req.rawBody, headers },
          {
            sessions: this.sessions,
            seenNonces: this.seenNonces,
            clockSkewSec: this.clockSkewSec,
            now: () => Math.floor(Date.now() / 1000),
          },
        );
      }
      if (!found)
        return { reply: pathKnown ? fail(4050, undefined, 405) : fail(4040, undefined, 404), keyId };
      if (found.route.options.control && !hasControlSecret(headers, this.controlSecret))
        return { reply: controlRefused(), keyId };
      if (badBody) return { reply: badBody, keyId };
      const user = this.userOf(found.route.options.auth, headers);
      const pending = found.route.handler({ ...req, params: found.params, user, keyId });
      // What the handler changes after its await is written by the turn that ends the hold.
      if (pending instanceof Promise) turn.release = this.store.hold();
      const out: unknown = await pending;
      return { reply: out instanceof Reply ? out : ok(out ?? null), keyId };
    } catch (e) {
      if (e instanceof Failure) return { reply: fail(e.code, e.message, e.status, e.data), keyId };
      return { reply: fail(5000, e instanceof Error ? e.message : String(e), 500), keyId };
    }
  }

  /** The request as handlers see it (no route's parameters or member yet), and its body's fault. */
  private requestOf(req: IncomingMessage, url: URL, rawBody: string, traceId: string) {
    const parsed = parseJson(rawBody);
    const request: ServiceRequest = {
      method: (req.method ?? 'GET').toUpperCase(),
      path: url.pathname,
      params: {},
      query: url.searchParams,
      headers: req.headers,
      rawBody,
      body: parsed === NOT_JSON ? undefined : parsed,
      traceId,
      user: null,
      keyId: null,
    };
    return { request, badBody: parsed === NOT_JSON ? fail(4000, '请求体不是合法的 JSON', 400) : null };
  }

  /** Sends 413 for a body over the limit; what was not read stays unread, the connection closes. */
  private async refuseBody(
    req: IncomingMessage,
    res: ServerResponse,
    traceId: string,
    cors: Record<string, string>,
  ) {
    res.shouldKeepAlive = false;
    await send(res, fail(4130, `请求体超过 ${this.maxBodyBytes} 字节`, 413), traceId, {
      ...cors,
      Connection: 'close',
    });
    res.once('finish', () => req.socket.destroy());
  }

  /** Plays a queued fault; true when it answered (or dropped) the request in place of the usual answer. */
  private async playFault(
    fault: Fault,
    entry: LogEntry,
    req: IncomingMessage,
    res: ServerResponse,
    traceId: string,
    cors: Record<string, string>,
  ): Promise<boolean> {
    entry.fault = true;
    if (fault.delayMs) await sleep(fault.delayMs);
    if (fault.drop) {
      req.socket.destroy();
      return true;
    }
    const r = faultReply(fault);
    if (!r) return false;
    entry.status = r.status;
    entry.code = r.code;
    await send(res, r, traceId, cors);
    return true;
  }

  async handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://service.invalid');
    const traceId = newTraceId();
    const cors = corsHeaders(req, this.port, this.allowedOrigins);
    const rawBody = await readBody(req, this.maxBodyBytes);
    if (rawBody === null) return this.refuseBody(req, res, traceId, cors);
    const { request, badBody } = this.requestOf(req, url, rawBody, traceId);
    // The control channel is neither logged nor given faults.
    const control = request.path.startsWith(CONTROL_PREFIX);
    const entry = control ? null : this.log.add(req, url, rawBody);
    const fault = entry && this.faults.take(request.method, request.path);
    if (fault && (await this.playFault(fault, entry!, req, res, traceId, cors))) return;
    if (request.method === 'OPTIONS') {
      if (entry) entry.status = 204;
      res.writeHead(204, cors);
      res.end();
      return;
    }
    if (control)
      return send(
        res,
        this.store.turn(() => this.channel.answer(request, badBody)),
        traceId,
        cors,
      );
    // The answer's changes are in the store before it is sent; what a handler changes after it
    // awaited something is written in a second turn.
    const turn: Turn = { release: null };
    const { reply, keyId } = await this.store.turn(() => this.answer(request, badBody, turn));
    if (turn.release) this.store.turn(turn.release);
    if (reply === DROP_CONNECTION) {
      req.socket.destroy();
      return;
    }
    entry!.status = reply.status;
    entry!.code = reply.code;
    if (keyId) entry!.keyId = keyId;
    await send(res, reply, traceId, cors, fault);
  }

  // ---- scripting -----------------------------------------------------------------------------

  get serverPub(): string {
    return this.serverKey.pub;
  }

  get fingerprint(): string {
    return fingerprintOf(this.serverKey.pub);
  }

  get capabilities(): Record<string, unknown> {
    return this.capabilitiesNow;
  }

  set capabilities(v: Record<string, unknown>) {
    this.capabilitiesNow = v;
  }

  addFault(f: Fault | Fault[]): void {
    this.faults.add(f);
  }

  clearFaults(): void {
    this.faults.clear();
  }

  requestLog(): LogEntry[] {
    return this.log.list();
  }

  clearLog(): void {
    this.log.clear();
  }

  expireKeys(): void {
    const past = Math.floor(Date.now() / 1000) - 1;
    for (const s of this.sessions.values()) s.expireAt = past;
  }

  rotateKey(): void {
    this.serverKey = generateServerKey();
    saveServerKey(this.stateDir, this.serverKey);
    this.sessions.clear();
  }

  setKeyTtl(seconds: number): void {
    if (Number.isFinite(seconds) && seconds > 0) this.keyTtlSec = Math.floor(seconds);
  }

  sessionCount(): number {
    return this.sessions.size;
  }

  reset(): void {
    this.keyTtlSec = this.options.keyTtlSec ?? DEFAULT_KEY_TTL_SEC;
    this.faults.clear();
    this.log.clear();
    this.sessions.clear();
    this.seenNonces.clear();
    this.tokens.clear();
    this.capabilitiesNow = DEFAULT_CAPABILITIES();
    for (const clear of this.resetHooks) clear();
  }
}

/** Listens on `host`:`port` with the service's keep-alive times. */
function listen(host: string, port: number, listener: (req: IncomingMessage, res: ServerResponse) => void) {
  return new Promise<Server>((resolve, reject) => {
    const s = createServer(listener);
    // Idle connections are kept for a minute, as a service behind a proxy keeps them. Node's
    // own five seconds race the clients' pools: a request sent on a connection the server is
    // closing at that moment fails as a dropped connection (seen on a loaded machine).
    s.keepAliveTimeout = 60_000;
    s.headersTimeout = 65_000;
    s.once('error', reject);
    s.listen(port, host, () => resolve(s));
  });
}

export async function startService(options: ServiceOptions = {}): Promise<LocalService> {
  const service = new Service(options);
  const listener = (req: IncomingMessage, res: ServerResponse) => {
    service.handle(req, res).catch(() => {
      if (!res.headersSent) res.writeHead(500);
      res.end();
    });
  };
  const servers: Server[] = [];
  try {
    servers.push(await listen('127.0.0.1', options.port ?? 0, listener));
  } catch (e) {
    service.store.close();
    throw e;
  }
  const port = (servers[0]!.address() as AddressInfo).port;
  service.port = port;
  if (options.alsoIpv6 ?? true) {
    try {
      servers.push(await listen('::1', port, listener));
    } catch {
      /* no IPv6 loopback here: localhost still reaches 127.0.0.1 */
    }
  }
  const close = () =>
    Promise.all(
      servers.map(
        (s) =>
          new Promise<void>((resolve) => {
            s.closeAllConnections();
            s.close(() => resolve());
          }),
      ),
    ).then(() => service.store.close());
  // A plain object of functions, as a test may take one of them on its own.
  return {
    url: `http://127.0.0.1:${port}`,
    altUrl: `http://localhost:${port}`,
    port,
    stateDir: service.stateDir,
    controlSecret: service.controlSecret,
    allowOrigin(origin) {
      service.allowedOrigins.add(origin.replace(/\/+$/, ''));
    },
    tokens: service.tokens,
    get capabilities() {
      return service.capabilities;
    },
    set capabilities(v: Record<string, unknown>) {
      service.capabilities = v;
    },
    get serverPub() {
      return service.serverPub;
    },
    get fingerprint() {
      return service.fingerprint;
    },
    addFault: (f) => service.addFault(f),
    clearFaults: () => service.clearFaults(),
    requestLog: () => service.requestLog(),
    clearLog: () => service.clearLog(),
    expireKeys: () => service.expireKeys(),
    rotateKey: () => service.rotateKey(),
    setKeyTtl: (seconds) => service.setKeyTtl(seconds),
    sessionCount: () => service.sessionCount(),
    reset: () => service.reset(),
    close,
  };
}
