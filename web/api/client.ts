// The one API client of the remote service. Every call: refused at once while the service is
// unreachable; bearer token; request signature; envelope unpacked; one repeat after a stale
// signing key (4016/4018); every failure becomes an ApiError and, unless silent, is shown.

import { getApiBase } from './base';
import {
  ApiError,
  envelopeCode,
  errorFromEnvelope,
  errorFromHttpAnswer,
  errorFromNoAnswer,
  errorFromOther,
  errorTextOf,
  offlineRefusal,
  shownTextOf,
  type ApiEnvelope,
} from './errors';
import { elementErrorUi, type ApiErrorUi, type ToastOptions, type ToastType } from './errorUi';
import { HttpClient, HttpTransportError, type HttpResponse, type RequestConfig } from './http';
import { dropSigningSession, HandshakeError, installRequestSigning } from './signing';

export const DEFAULT_TIMEOUT_MS = 30_000;

export interface RequestOptions {
  /** No standard error UI; the caller handles the rejection. */
  silent?: boolean;
  /** Milliseconds; replaces the 30 s default. */
  timeout?: number;
  /** Query parameters; not part of the signed path. */
  params?: Record<string, unknown>;
  /** Extra request headers. */
  headers?: Record<string, string>;
  /** Internal: the one repeat after a stale signing key. */
  _signRetried?: boolean;
}

/** The login session as the API client sees it; the user store registers itself here. */
export interface ApiSessionSource {
  getToken(): string | null | undefined;
  clearSession(): void;
}

/** The reachability of the service as the API client sees it; the connectivity store registers
 *  a source of it here (the store of the page's active store container). */
export interface ApiConnectivity {
  readonly blocksBusiness: boolean;
  reportOk(): void;
  reportFail(reason: string): void;
}

let sessionSource: ApiSessionSource | null = null;
let connectivitySource: (() => ApiConnectivity | null) | null = null;
let errorUi: ApiErrorUi = elementErrorUi;
let signInOpener: (() => void) | null = null;

export function setApiSessionSource(source: ApiSessionSource | null): void {
  sessionSource = source;
}

export function setApiConnectivitySource(source: (() => ApiConnectivity | null) | null): void {
  connectivitySource = source;
}

/** How 「去登录」 of the 「会话过期」 box opens the sign-in page: the shell registers its router here. */
export function setApiSignInOpener(open: (() => void) | null): void {
  signInOpener = open;
}

/** Replaces the toasts and alert boxes of the standard error UI (tests, test pages). */
export function setApiErrorUi(ui: ApiErrorUi): void {
  errorUi = ui;
}

/** A notice for the user through the same UI (for stores that must tell the user something once). */
export function showNotice(type: ToastType, text: string, options?: ToastOptions): void {
  if (options) errorUi.toast(type, text, options);
  else errorUi.toast(type, text);
}

function connectivity(): ApiConnectivity | null {
  // Without a source (a bare script) nothing is refused and nothing reported.
  try {
    return connectivitySource?.() ?? null;
  } catch {
    return null;
  }
}

class OfflineRefusal extends Error {
  readonly apiError = offlineRefusal();
}

export const apiClient = new HttpClient({
  baseURL: getApiBase(),
  timeout: DEFAULT_TIMEOUT_MS,
  headers: { 'Content-Type': 'application/json' },
});

apiClient.addRequestStep((config) => {
  if (connectivity()?.blocksBusiness) throw new OfflineRefusal();
  return config;
});
apiClient.addRequestStep((config) => {
  const token = sessionSource?.getToken();
  if (token) config.headers = { ...config.headers, Authorization: 'Bearer ' + token };
  return config;
});
installRequestSigning(apiClient);

/** Copies the base in force into the client (an empty base: relative URLs). */
export function applyApiBase(): void {
  apiClient.defaults.baseURL = getApiBase();
}

// ---- standard error UI -----------------------------------------------------------------

/**
 * Whether the client has already dealt with this failure of a call that was not `silent`: the
 * service's failures are shown by the standard UI below (a dropped connection by the
 * connectivity gate), so a caller shows only what is not the client's.
 */
export function shownByClient(err: unknown): boolean {
  return err instanceof ApiError;
}

/** How a failure is reported (`showFailure`): its toast's options, and how its text is found. */
export interface FailOptions extends ToastOptions {
  /** The text of a failure that carries none (errorTextOf's default when absent). */
  fallback?: string;
  /** The failing call was `silent`: the client showed nothing, so a cloud failure is shown too. */
  silent?: boolean;
  /** Puts the failure's text in the user's words (a program's code into what to do about it). */
  wording?: (text: string) => string;
  /** A failure the user can mend at once is told as a warning; else it is an error. */
  level?: 'error' | 'warning';
}

/**
 * The text of a failure's toast: `prefix` and the failure's text (errorTextOf: a string is a
 * refusal's own words; `fallback` when there is none); null for a cloud failure the client has
 * shown already (an ApiError of a call that was not `silent`): a failure is shown once.
 */
export function failureText(prefix: string, err: unknown, options: FailOptions = {}): string | null {
  if (!options.silent && shownByClient(err)) return null;
  const text = errorTextOf(err, options.fallback);
  return prefix + (options.wording ? options.wording(text) : text);
}

/** The toast's own options of a failure report; none when it gives none. */
export function failToastOptions(options: FailOptions = {}): ToastOptions | undefined {
  const { duration, grouping, showClose } = options;
  const given = Object.entries({ duration, grouping, showClose }).filter(([, v]) => v !== undefined);
  return given.length ? (Object.fromEntries(given) as ToastOptions) : undefined;
}

/**
 * Reports a failure in a toast, once (`failureText`). The feedback seam hands this out as
 * `feedback.fail`, the one way a failure is reported; the stores, which sit below that seam, call
 * it here.
 */
export function showFailure(prefix: string, err: unknown, options: FailOptions = {}): void {
  const text = failureText(prefix, err, options);
  if (text !== null) showNotice(options.level ?? 'error', text, failToastOptions(options));
}

/** Shows a failure the standard way; `fallback` is the text of a failure that carries none. */
export function showApiError(err: unknown, fallback = '操作失败'): void {
  if (!(err instanceof ApiError)) {
    const msg = err instanceof Error ? err.message : '';
    errorUi.toast('error', msg || fallback);
    return;
  }
  const text = shownTextOf(err);
  switch (err.kind) {
    case 'network':
      return;
    case 'auth': {
      const hadToken = !!sessionSource?.getToken();
      sessionSource?.clearSession();
      if (hadToken)
        errorUi.alert('登录已失效，请重新登录', '会话过期', {
          type: 'warning',
          confirmText: '去登录',
          onConfirm: () => signInOpener?.(),
        });
      return;
    }
    case 'credits':
      errorUi.alert(`积分不足，请前往充值（${text}）`, '积分不足', {
        type: 'warning',
        confirmText: '去充值',
      });
      return;
    case 'sms':
    case 'locked':
    case 'rate':
      errorUi.toast('warning', text);
      return;
    case 'maintenance':
      errorUi.alert('服务维护中，预计短时间内恢复，请稍后再来。', '系统维护', { type: 'warning' });
      return;
    case 'signature':
      errorUi.toast('error', '请求签名校验失败，请刷新页面重试');
      return;
    default:
      errorUi.toast('error', text);
  }
}

// ---- request -------------------------------------------------------------------------

function isStaleKey(code: number | undefined): boolean {
  return code === 4016 || code === 4018;
}

function toApiError(e: unknown): ApiError {
  if (e instanceof HttpTransportError) {
    const res = e.response;
    if (res && res.text !== '') {
      connectivity()?.reportOk();
      return errorFromHttpAnswer(res.data, res.status, res.headers);
    }
    if (!res) {
      const err = errorFromNoAnswer(e.code === 'ECONNABORTED', e.message);
      connectivity()?.reportFail(err.message);
      return err;
    }
    // The transport's own text is English; the status is what the user can pass on.
    return errorFromOther(false, `HTTP ${res.status}`);
  }
  if (e instanceof HandshakeError && e.unreachable) {
    // No answer to the key exchange is no answer from the service: the connectivity gate says so.
    const err = new ApiError({ code: -1, kind: 'network', httpStatus: 0, message: e.message });
    connectivity()?.reportFail(err.message);
    return err;
  }
  const msg = e instanceof Error ? e.message : typeof e === 'string' ? e : '';
  return errorFromOther(false, msg);
}

async function send<T>(
  method: string,
  path: string,
  body: unknown,
  options: RequestOptions,
): Promise<ApiEnvelope<T>> {
  const config: Omit<RequestConfig, 'headers'> & { headers?: Record<string, string> } = {
    method,
    url: path,
    body,
    headers: options.headers,
    params: options.params,
    timeout: options.timeout,
    silent: options.silent,
    _signRetried: options._signRetried,
  };
  let res: HttpResponse;
  try {
    res = await apiClient.request(config);
  } catch (e) {
    if (e instanceof OfflineRefusal) throw e.apiError;
    const err = toApiError(e);
    if (isStaleKey(err.code) && !options._signRetried) {
      dropSigningSession();
      return send<T>(method, path, body, { ...options, _signRetried: true });
    }
    if (!options.silent) showApiError(err);
    throw err;
  }
  connectivity()?.reportOk();
  const code = envelopeCode(res.data);
  if (code === 0) return res.data as ApiEnvelope<T>;
  if (isStaleKey(code) && !options._signRetried) {
    dropSigningSession();
    return send<T>(method, path, body, { ...options, _signRetried: true });
  }
  const err = errorFromEnvelope(res.data, res.status, res.headers);
  if (!options.silent) showApiError(err);
  throw err;
}

export async function apiGet<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  return (await send<T>('GET', path, undefined, options)).data;
}

export async function apiPost<T = unknown>(
  path: string,
  body?: unknown,
  options: RequestOptions = {},
): Promise<T> {
  return (await send<T>('POST', path, body, options)).data;
}

export async function apiDelete<T = unknown>(path: string, options: RequestOptions = {}): Promise<T> {
  return (await send<T>('DELETE', path, undefined, options)).data;
}

/** An absolute URL for a media path the service answered. */
export function resolveMediaUrl(path: string | null | undefined): string {
  if (!path) return '';
  if (/^(https?|blob|data):/i.test(path)) return path;
  const base = getApiBase();
  if (!base) return path;
  return base + (path.startsWith('/') ? path : '/' + path);
}

// ---- language-model chat ---------------------------------------------------------------

export interface LlmChatMessage {
  role: 'system' | 'user';
  content: string;
}

export interface LlmChatOptions {
  temperature?: number;
  maxTokens?: number;
  thinking?: string;
  billChars?: number;
}

export interface LlmChatResult {
  content: string;
  credits: number;
  charged: boolean;
  billChars: number | null;
}

export const LLM_CHAT_PATH = '/api/v1/llm/chat';
export const LLM_TIMEOUT_MS = 180_000;

export async function llmChat(
  messages: LlmChatMessage[],
  options: LlmChatOptions = {},
): Promise<LlmChatResult> {
  const body: Record<string, unknown> = {
    messages,
    temperature: options.temperature ?? 0.8,
    maxTokens: options.maxTokens ?? 4096,
  };
  if (options.thinking !== undefined) body.thinking = options.thinking;
  if (options.billChars !== undefined) {
    body.billMode = 'chars';
    body.billChars = options.billChars;
  }
  const data = await apiPost<Record<string, unknown> | null>(LLM_CHAT_PATH, body, {
    silent: true,
    timeout: LLM_TIMEOUT_MS,
  });
  const d = data && typeof data === 'object' ? data : {};
  const credits = typeof d.credits === 'number' && Number.isFinite(d.credits) ? d.credits : 0;
  return {
    content:
      typeof d.content === 'string'
        ? d.content
        : d.content === undefined || d.content === null
          ? ''
          : String(d.content),
    credits,
    charged: d.charged === true,
    billChars: typeof d.billChars === 'number' && Number.isFinite(d.billChars) ? d.billChars : null,
  };
}

export async function llmChatContent(
  messages: LlmChatMessage[],
  options: LlmChatOptions = {},
): Promise<string> {
  return (await llmChat(messages, options)).content;
}
