// The one error type of failed cloud calls and the mapping of each kind of failure (envelope
// code, HTTP error, no answer, anything else) onto ApiError; the result-code table is the shared
// package's, as the local service answers by it too.
import { defaultMessageOf, kindOfCode, type ApiErrorKind } from '@quorix/shared/errorCodes';

export { API_CODES, defaultMessageOf, kindOfCode, type ApiErrorKind } from '@quorix/shared/errorCodes';
export type { ApiEnvelope } from '@quorix/shared/wire';

const RETRYABLE_KINDS: ReadonlySet<ApiErrorKind> = new Set([
  'rate',
  'upstream',
  'timeout',
  'server',
  'network',
]);
const LOGIN_CODES: ReadonlySet<number> = new Set([4010, 4011, 4012, 4013]);

export interface ApiErrorInit {
  code: number | undefined;
  message?: string;
  httpStatus?: number;
  traceId?: string;
  errors?: unknown;
  retryAfterSec?: number;
  raw?: unknown;
  kind?: ApiErrorKind;
}

export class ApiError extends Error {
  readonly code: number | undefined;
  readonly httpStatus: number;
  readonly traceId?: string;
  readonly errors?: unknown;
  readonly retryAfterSec?: number;
  readonly raw: unknown;
  readonly kind: ApiErrorKind;

  constructor(init: ApiErrorInit) {
    super(init.message ?? '');
    this.name = 'ApiError';
    this.code = init.code;
    this.httpStatus = init.httpStatus ?? 0;
    if (init.traceId !== undefined) this.traceId = init.traceId;
    if (init.errors !== undefined) this.errors = init.errors;
    if (init.retryAfterSec !== undefined) this.retryAfterSec = init.retryAfterSec;
    this.raw = init.raw ?? null;
    this.kind = init.kind ?? kindOfCode(init.code);
  }

  get retryable(): boolean {
    return RETRYABLE_KINDS.has(this.kind);
  }

  get needLogin(): boolean {
    return this.code !== undefined && LOGIN_CODES.has(this.code);
  }
}

/** The text the standard error UI shows for an error. */
export function shownTextOf(err: ApiError): string {
  return err.message || defaultMessageOf(err.code) || '操作失败';
}

/** The cause a failure report names when the failure carries no text of its own. */
export const UNKNOWN_ERROR = '未知错误';

/**
 * The text to show for any failure: the client's for an ApiError; an Error's message; a string
 * itself; the `message` (or `msg`) of a plain answer such as a rejection of the desktop program;
 * else (also when that text is empty) `fallback`.
 */
export function errorTextOf(err: unknown, fallback = '操作失败'): string {
  if (err instanceof ApiError) return shownTextOf(err);
  if (err instanceof Error) return err.message || fallback;
  if (typeof err === 'string') return err || fallback;
  if (isRecord(err)) {
    const text = typeof err.message === 'string' && err.message ? err.message : err.msg;
    if (typeof text === 'string' && text) return text;
  }
  return fallback;
}

export const OFFLINE_MESSAGE = '与云端的连接已断开';

export function offlineRefusal(): ApiError {
  return new ApiError({ code: -1, message: OFFLINE_MESSAGE, httpStatus: 0, kind: 'network' });
}

/** Reads a header case-insensitively from a Headers object or a plain record. */
export type HeaderSource = Headers | Record<string, string | undefined> | null | undefined;

export function headerOf(headers: HeaderSource, name: string): string | undefined {
  if (!headers) return undefined;
  if (typeof (headers as Headers).get === 'function') return (headers as Headers).get(name) ?? undefined;
  const want = name.toLowerCase();
  for (const [k, v] of Object.entries(headers as Record<string, string | undefined>)) {
    if (k.toLowerCase() === want) return v;
  }
  return undefined;
}

/** `retry-after` as seconds; absent when missing, zero, negative or not numeric. */
export function retryAfterOf(headers: HeaderSource): number | undefined {
  const text = headerOf(headers, 'retry-after');
  if (text === undefined || text.trim() === '') return undefined;
  const n = Number(text);
  return Number.isFinite(n) && n > 0 ? n : undefined;
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function traceIdOf(body: unknown, headers: HeaderSource): string | undefined {
  if (isRecord(body) && typeof body.traceId === 'string' && body.traceId) return body.traceId;
  const h = headerOf(headers, 'x-trace-id');
  return h ? h : undefined;
}

/** The envelope's code when it is a number. */
export function envelopeCode(body: unknown): number | undefined {
  return isRecord(body) && typeof body.code === 'number' ? body.code : undefined;
}

/** An answer with HTTP success whose envelope code is not 0. */
export function errorFromEnvelope(body: unknown, httpStatus: number, headers: HeaderSource): ApiError {
  const message = isRecord(body) && typeof body.message === 'string' ? body.message : '';
  return new ApiError({
    code: envelopeCode(body),
    message,
    httpStatus,
    traceId: traceIdOf(body, headers),
    retryAfterSec: retryAfterOf(headers),
    raw: isRecord(body) ? body : null,
  });
}

/** An HTTP error answer with a non-empty body (an envelope, or e.g. a proxy's HTML page). */
export function errorFromHttpAnswer(body: unknown, httpStatus: number, headers: HeaderSource): ApiError {
  const env = isRecord(body) ? body : null;
  const code = env && typeof env.code === 'number' ? env.code : 5000;
  const message = env && typeof env.message === 'string' && env.message ? env.message : `HTTP ${httpStatus}`;
  return new ApiError({
    code,
    message,
    httpStatus,
    traceId: traceIdOf(body, headers),
    retryAfterSec: retryAfterOf(headers),
    raw: env,
  });
}

/** No answer at all. `timedOut`: the transport reported an abort or a time-out. */
export function errorFromNoAnswer(timedOut: boolean, transportMessage: string): ApiError {
  const isTimeout = timedOut || /timeout/i.test(transportMessage);
  return new ApiError({
    code: -1,
    kind: 'network',
    httpStatus: 0,
    message: isTimeout ? '连接云端超时' : '无法连接到云端',
  });
}

/** Anything else: an HTTP error with an empty body, or a request that could not be prepared. */
export function errorFromOther(aborted: boolean, message: string): ApiError {
  if (aborted || message.includes('timeout')) {
    return new ApiError({ code: 5040, message: '请求超时，请重试', httpStatus: 0 });
  }
  return new ApiError({ code: 5000, message: message || '请求失败', httpStatus: 0 });
}
