// What the service's modules see: the request a handler answers, the route tables they hand the
// service, and the context their models are made in (the tokens, the capabilities, the state
// folder, the store they keep their state in, the reset, and the models of the other modules),
// with the building blocks of answers (./kit) and of kept state (./store).

import type { IncomingHttpHeaders } from 'node:http';
import type { TokenRecord, TokenRegistry } from './kit.js';
import type { KeptState } from './store.js';

export * from './kit.js';
export {
  fillList,
  fillMap,
  isList,
  isNumber,
  isRecord,
  isText,
  KeptMap,
  keptMaps,
  keptMapsAndCounter,
  keptRows,
  mapRows,
  partRows,
  type KeptState,
  type PartRows,
} from './store.js';

export interface ServiceRequest {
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

/** Answers a request: a value (sent as code 0), a Reply, or a Failure thrown. */
export type Handler = (req: ServiceRequest) => unknown | Promise<unknown>;

export interface RouteOptions {
  /** "none" (default), "optional" or "required": 4010/4011/4013 from the bearer token. */
  auth?: 'none' | 'optional' | 'required';
  /** Whether the request must be signed (default true). */
  signed?: boolean;
}

/** One route: "METHOD pattern" (":name" segments are parameters) and its handler. */
export interface Route extends RouteOptions {
  method: 'GET' | 'POST' | 'DELETE';
  path: string;
  handle: Handler;
}

/** A module's routes by name: the handlers of its model's functions, so a test can call one. */
export type RouteTable = Readonly<Record<string, Route>>;

export const get = (path: string, handle: Handler, options: RouteOptions = {}): Route => ({
  method: 'GET',
  path,
  handle,
  ...options,
});
export const post = (path: string, handle: Handler, options: RouteOptions = {}): Route => ({
  method: 'POST',
  path,
  handle,
  ...options,
});
export const del = (path: string, handle: Handler, options: RouteOptions = {}): Route => ({
  method: 'DELETE',
  path,
  handle,
  ...options,
});

/** A handler that does `act` and answers nothing (code 0, data null). */
export const doing =
  (act: (req: ServiceRequest) => void): Handler =>
  (req) => {
    act(req);
    return null;
  };

/** The route options of a member's own calls. */
export const SIGNED_IN: RouteOptions = { auth: 'required' };

/** The JSON body as a record (empty when there is none, or it is a list or a plain value). */
export function bodyOf(req: ServiceRequest): Record<string, unknown> {
  return (req.body ?? {}) as Record<string, unknown>;
}

/** The signed-in member of a route with `auth: 'required'`. */
export function memberOf(req: ServiceRequest): string {
  return req.user!.userId;
}

export { textOf, trimmedOf } from '@quorix/shared/text';

export interface ServiceContext {
  tokens: TokenRegistry;
  /** The answer of GET /api/v1/capabilities; tests may change it. */
  readonly capabilities: Record<string, unknown>;
  /** The service's state folder (the server key, made media files). */
  readonly stateDir: string;
  /** Runs `clear` on every reset of the service (drop what the model keeps). */
  onReset(clear: () => void): void;
  /**
   * Keeps a model's state in the service's store under `name` (put back at once from what the
   * state folder holds); what test scripting sets up for one run need not be kept. Maps that grow
   * are `KeptMap`s given to `keptMaps` (a turn compares only the entries it touched); what a plain
   * `KeptState` saves is compared at every turn, so keep that small.
   */
  keep(name: string, state: KeptState): void;
  /** The one model `make` makes for this service: made at the first ask, shared by every module that asks. */
  model<T>(make: (ctx: ServiceContext) => T): T;
}

/** A route module: its table, over the models it takes from the service. */
export type RouteModule = (ctx: ServiceContext) => RouteTable;
