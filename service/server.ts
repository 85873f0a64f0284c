/**
 * The local service, speaking the remote service's protocol on a loopback port; the tests start
 * it themselves and run.sh starts it as a program (./main.ts):
 *
 *   const standin = await startStandin();           // { url, altUrl, tokens, addFault, requestLog, ... }
 *   ...
 *   await standin.close();
 *
 * It answers with the envelope {code, message, data, traceId} and the header x-trace-id, allows
 * cross-origin pages (exposing x-trace-id and retry-after), keeps a P-256 server key in its state
 * folder, serves GET /api/v1/capabilities unsigned and POST /api/v1/handshake (./handshake), and
 * verifies the signature of every other /api/v1 request (4014, 4015, 4016, 4018).
 *
 * Adding endpoints: write a module in service/routes/ that exports
 *
 *   export function register(ctx: StandinContext): void {
 *     ctx.post('/api/v1/things/:id', (req) => ok({ id: req.params.id, body: req.body }), { auth: 'required' });
 *   }
 *
 * and add it to the list in routes/index.ts. Every module there is registered once per started
 * service (keep per-instance state inside `register`). Handlers get a StandinRequest (method,
 * path, params, query, headers, rawBody, parsed body, the signed-in `user` and the signing
 * `keyId`) and answer with a value (wrapped as code 0), with `ok`, `fail` or `raw` from ./kit, or
 * by throwing a `Failure`; `DROP_CONNECTION` closes the connection without an answer.
 * Route options: `auth` "none" (default), "optional" or "required" (4010/4011/4013 from the
 * bearer token, see ctx.tokens); `signed` true (default) or false (no signature check).
 * Sign-in endpoints issue tokens with `ctx.tokens.issue(userId, info)`.
 *
 * The control channel outside /api/v1 (./scripting) asks for the secret made at start
 * (`standin.controlSecret`, sent as the header X-Standin-Secret; `standinControl` does that); a call
 * without it answers 403 with code 4030. A route module marks its own scripting routes the same
 * way with the route option `control`, which every route under /api/v1/standin/ has unless it says
 * otherwise; it adds control calls of its own with `ctx.control`. Cross-origin pages are allowed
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
import { DEFAULT_TEXT_PRICING } from '../web/domain/textCredits';
import type { StandinContext } from './context';
import {
  fingerprintOf,
  generateServerKey,
  handshake,
  loadOrCreateServerKey,
  saveServerKey,
} from './handshake';
import {
  DROP_CONNECTION,
  Failure,
  Reply,
  TokenRegistry,
  fail,
  newTraceId,
  ok,
  requireBearer,
  bearerOf,
  verifySignature,
  type SessionKey,
  type TokenRecord,
} from './kit';
import { ownStateFolder } from './ownFiles';
import { NOT_JSON, Router, corsHeaders, parseJson, readBody, send, sleep } from './router';
import { ROUTE_MODULES } from './routes';
import {
  CONTROL_PREFIX,
  ControlChannel,
  FaultQueue,
  SCRIPTING_PREFIX,
  controlRefused,
  faultReply,
  hasControlSecret,
  type LogEntry,
  type Scripted,
} from './scripting';
import { KeptMap, keptMaps, StateStore } from './store';

export * from './context';
export { fingerprintOf } from './handshake';
export { CONTROL_SECRET_HEADER, SCRIPTING_PREFIX, type Fault, type LogEntry } from './scripting';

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

export interface Standin extends Scripted {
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

export async function startStandin(options: StandinOptions = {}): Promise<Standin> {
  const stateDir = options.stateDir ?? mkdtempSync(join(tmpdir(), 'quorix-standin-'));
  ownStateFolder(stateDir);
  let serverKey = loadOrCreateServerKey(stateDir);
  let keyTtlSec = options.keyTtlSec ?? 1800;
  const clockSkewSec = options.clockSkewSec ?? 300;
  const sessions = new KeptMap<SessionKey>();
  const seenNonces = new Set<string>();
  const store = new StateStore(stateDir);
  const faults = new FaultQueue();
  let log: LogEntry[] = [];
  let seq = 0;
  const tokens = new TokenRegistry();
  const router = new Router();
  const resetHooks: Array<() => void> = [];
  const nowSec = () => Math.floor(Date.now() / 1000);
  const controlSecret = options.controlSecret ?? randomBytes(24).toString('hex');
  const maxBodyBytes = options.maxBodyBytes ?? DEFAULT_MAX_BODY_BYTES;
  const allowedOrigins = new Set<string>([APP_ORIGIN, ...(options.allowedOrigins ?? [])]);
  const control = new ControlChannel(
    controlSecret,
    () => api,
    () => sessions.size,
  );

  const ctx: StandinContext = {
    route(method, pattern, handler, opts = {}) {
      router.add(method, pattern, handler, {
        auth: opts.auth ?? 'none',
        signed: opts.signed ?? true,
        control: opts.control ?? pattern.startsWith(SCRIPTING_PREFIX),
      });
    },
    get: (p, h, o) => ctx.route('GET', p, h, o),
    post: (p, h, o) => ctx.route('POST', p, h, o),
    delete: (p, h, o) => ctx.route('DELETE', p, h, o),
    tokens,
    capabilities: DEFAULT_CAPABILITIES(),
    shared: new Map(),
    stateDir,
    control: (method, path, handler) => control.add(method, path, handler),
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
  ctx.post('/api/v1/handshake', (req) => handshake(req.body, { serverKey, keyTtlSec, sessions, nowSec }), {
    signed: false,
  });
  for (const [, register] of ROUTE_MODULES) register(ctx);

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
    if (path.startsWith(CONTROL_PREFIX)) {
      const reply = control.answer(method, path, headers, body, parsed === NOT_JSON ? badBody : null);
      return { reply, keyId: null };
    }
    const { found, pathKnown } = router.match(method, path);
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
      if (found.route.options.control && !hasControlSecret(headers, controlSecret))
        return { reply: controlRefused(), keyId };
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

  async function handle(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const url = new URL(req.url ?? '/', 'http://standin.invalid');
    const method = (req.method ?? 'GET').toUpperCase();
    const path = url.pathname;
    const traceId = newTraceId();
    const cors = corsHeaders(req, port, allowedOrigins);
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
    const isControl = path.startsWith(CONTROL_PREFIX);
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

    const fault = isControl ? null : faults.take(method, path);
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
    addFault: (f) => faults.add(f),
    clearFaults: () => faults.clear(),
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
      faults.clear();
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
