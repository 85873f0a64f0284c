// What a route module sees of the service: the request it answers, the routes and control calls
// it adds, the tokens, the shared per-instance storage and the store it keeps its state in, with
// the building blocks of answers (./kit) and of kept state (./store).

import type { IncomingHttpHeaders } from 'node:http';
import type { TokenRecord, TokenRegistry } from './kit';
import type { KeptState } from './store';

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
