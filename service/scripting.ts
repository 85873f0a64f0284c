// The scripting of the service, by which tests set it up and look into it: the routes of
// ./scripting/ (the module's control calls, faults, the request log, keys, tokens and resets),
// mounted here, and only here, behind the secret made at the service's start. A call carries the
// secret in the header X-Standin-Secret; without it, it answers 403 with code 4030 and changes
// nothing.
//
// A scripting route is one of two kinds, told by its path:
//   /__standin/<path>        the control channel: neither logged nor given faults, the secret asked
//                            before anything else
//   /api/v1/standin/<path>   beside the service's own routes: logged, given faults, signed unless
//                            the route says `signed: false`, then the secret asked
// The probes (./scripting/probes) are the one exception: a page under test calls them through the
// client, signed like any other call, and a page never has the secret. They are mounted only when
// the service is started with `probes`; the program (./main) is not.

import { timingSafeEqual } from 'node:crypto';
import type { IncomingHttpHeaders } from 'node:http';
import type { Route, RouteTable, ServiceRequest } from './context.js';
import { Failure, Reply, fail, ok, type TokenRegistry } from './kit.js';
import type { Fault } from './faults.js';
import type { LogEntry } from './requestLog.js';
import type { Router } from './router.js';

/** Where the control channel lives: requests there are neither logged nor given faults. */
export const CONTROL_PREFIX = '/__standin/';
/** Where the scripting routes beside the service's own live. */
export const SCRIPTING_PREFIX = '/api/v1/standin/';
export const CONTROL_SECRET_HEADER = 'x-standin-secret';

/** Whether the request carries the control secret (compared in constant time). */
export function hasControlSecret(headers: IncomingHttpHeaders, secret: string): boolean {
  const given = headers[CONTROL_SECRET_HEADER];
  if (typeof given !== 'string') return false;
  const a = Buffer.from(given, 'utf8');
  const b = Buffer.from(secret, 'utf8');
  return a.length === b.length && timingSafeEqual(a, b);
}

/** The answer to a scripting call without the secret. */
export const controlRefused = (): Reply => fail(4030, '控制通道需要启动时生成的密钥', 403);

/** What the built-in control calls act on: the running service (offered to tests in-process too). */
export interface Scripting {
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
  /** Session keys negotiated and still kept. */
  sessionCount(): number;
  reset(): void;
}

/** The control channel: the calls under /__standin/, each found by its method and path. */
export class ControlChannel {
  private readonly routes = new Map<string, Route['handle']>();

  constructor(private readonly secret: string) {}

  add(route: Route): void {
    const key = route.method + ' ' + route.path;
    if (this.routes.has(key)) throw new Error(`the control call ${key} is added twice`);
    this.routes.set(key, route.handle);
  }

  /**
   * Answers a call to the channel (`req.body` is the parsed JSON body, `badBody` the answer when
   * it did not parse). A Failure answers its envelope; any other error is the caller's.
   */
  answer(req: ServiceRequest, badBody: Reply | null): Reply {
    if (!hasControlSecret(req.headers, this.secret)) return controlRefused();
    if (badBody) return badBody;
    const handle = this.routes.get(req.method + ' ' + req.path);
    if (!handle) return fail(4040, undefined, 404);
    try {
      const out = handle(req);
      return out instanceof Reply ? out : ok(out ?? null);
    } catch (e) {
      if (e instanceof Failure) return fail(e.code, e.message, e.status, e.data);
      throw e;
    }
  }
}

/** Where scripting routes are mounted: the channel, and the router beside the service's own. */
export interface ScriptingMounts {
  channel: ControlChannel;
  router: Router;
}

/** Mounts scripting tables, every route behind the secret. */
export function mountScripting(tables: readonly RouteTable[], { channel, router }: ScriptingMounts): void {
  for (const table of tables) {
    for (const [name, route] of Object.entries(table)) {
      if (route.path.startsWith(CONTROL_PREFIX)) channel.add(route);
      else if (route.path.startsWith(SCRIPTING_PREFIX)) router.add(route, true);
      else throw new Error(`the scripting route ${name} (${route.path}) is outside the scripting paths`);
    }
  }
}

/** Mounts the probes: under the scripting path, called by pages through the client, no secret asked. */
export function mountProbes(table: RouteTable, router: Router): void {
  for (const [name, route] of Object.entries(table)) {
    if (!route.path.startsWith(SCRIPTING_PREFIX))
      throw new Error(`the probe ${name} is outside ${SCRIPTING_PREFIX}`);
    router.add(route, false);
  }
}

/** Whether a route of the service's own is clear of the scripting paths (those are mounted here alone). */
export function outsideScripting(route: Route): boolean {
  return !route.path.startsWith(CONTROL_PREFIX) && !route.path.startsWith(SCRIPTING_PREFIX);
}
