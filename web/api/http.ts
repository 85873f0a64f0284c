// A small HTTP client over fetch: a base URL, a default time-out, default headers and an ordered
// list of request steps that may rewrite a request (headers, body) before it is sent.

export interface RequestConfig {
  method: string;
  /** API path such as /api/v1/credits/balance, or an absolute URL. */
  url: string;
  headers: Record<string, string>;
  /** A text is sent as it stands; any other value is sent as its JSON text. */
  body?: unknown;
  /** Query parameters appended to the URL. */
  params?: Record<string, unknown>;
  /** Milliseconds; replaces the client's default. */
  timeout?: number;
  silent?: boolean;
  /** Set on the one repeat after a stale signing key. */
  _signRetried?: boolean;
}

export interface HttpResponse<T = unknown> {
  status: number;
  headers: Headers;
  /** The parsed JSON body; the body text when it is not JSON; null for an empty body. */
  data: T;
  text: string;
  config: RequestConfig;
}

export type TransportErrorCode = 'ECONNABORTED' | 'ERR_NETWORK' | 'ERR_BAD_RESPONSE';

/** A request that got no answer, or whose answer had an HTTP error status (`response`). */
export class HttpTransportError extends Error {
  readonly code: TransportErrorCode;
  readonly response?: HttpResponse;
  readonly config: RequestConfig;

  constructor(code: TransportErrorCode, message: string, config: RequestConfig, response?: HttpResponse) {
    super(message);
    this.name = 'HttpTransportError';
    this.code = code;
    this.config = config;
    if (response) this.response = response;
  }
}

export type RequestStep = (config: RequestConfig) => RequestConfig | Promise<RequestConfig>;

export interface HttpClientDefaults {
  baseURL: string;
  timeout: number;
  headers: Record<string, string>;
}

export function isAbsoluteUrl(url: string): boolean {
  return /^[a-z][a-z\d+.-]*:\/\//i.test(url);
}

export function joinUrl(baseURL: string, url: string): string {
  if (isAbsoluteUrl(url) || !baseURL) return url;
  return baseURL.replace(/\/+$/, '') + (url.startsWith('/') ? url : '/' + url);
}

function appendParams(url: string, params: Record<string, unknown> | undefined): string {
  if (!params) return url;
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v === undefined || v === null) continue;
    q.append(k, String(v));
  }
  const text = q.toString();
  if (!text) return url;
  return url + (url.includes('?') ? '&' : '?') + text;
}

/** The request body as it goes on the wire; undefined when there is none. */
export function bodyText(body: unknown): string | undefined {
  if (body === undefined || body === null) return undefined;
  return typeof body === 'string' ? body : JSON.stringify(body);
}

/** The body of an answer as bytes, read chunk by chunk where the body is a stream. After every chunk
 *  `onBytes` is told the count so far (once, with `whole` set, when the body came in one piece); an
 *  error it throws ends the read and cancels the stream. */
export async function readBodyBytes(
  res: Response,
  onBytes?: (got: number, whole: boolean) => void,
): Promise<Uint8Array> {
  const reader = res.body?.getReader?.();
  if (!reader) {
    const all = new Uint8Array(await res.arrayBuffer());
    onBytes?.(all.length, true);
    return all;
  }
  const chunks: Uint8Array[] = [];
  let got = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    if (!value?.length) continue;
    chunks.push(value);
    got += value.length;
    try {
      onBytes?.(got, false);
    } catch (e) {
      void reader.cancel().catch(() => undefined);
      throw e;
    }
  }
  const out = new Uint8Array(got);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

function parseBody(text: string): unknown {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export class HttpClient {
  readonly defaults: HttpClientDefaults;
  private readonly steps: RequestStep[] = [];

  constructor(defaults: Partial<HttpClientDefaults> = {}) {
    this.defaults = {
      baseURL: defaults.baseURL ?? '',
      timeout: defaults.timeout ?? 30_000,
      headers: { ...(defaults.headers ?? {}) },
    };
  }

  /** Adds a step; steps run in the order they were added. */
  addRequestStep(step: RequestStep): void {
    this.steps.push(step);
  }

  /**
   * Runs the steps, sends the request and reads the answer. Resolves for 2xx; rejects with
   * HttpTransportError for other statuses and for no answer; an error of a step is passed on.
   */
  async request<T = unknown>(
    input: Omit<RequestConfig, 'headers'> & { headers?: Record<string, string> },
  ): Promise<HttpResponse<T>> {
    let config: RequestConfig = {
      ...input,
      method: (input.method || 'GET').toUpperCase(),
      headers: { ...(input.headers ?? {}) },
    };
    for (const step of this.steps) config = await step(config);

    const text = bodyText(config.body);
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(this.defaults.headers)) {
      if (k.toLowerCase() === 'content-type' && text === undefined) continue;
      headers[k] = v;
    }
    Object.assign(headers, config.headers);
    const url = appendParams(joinUrl(this.defaults.baseURL, config.url), config.params);
    const timeout = config.timeout ?? this.defaults.timeout;

    const controller = new AbortController();
    let timedOut = false;
    const timer =
      timeout > 0 ? setTimeout(() => ((timedOut = true), controller.abort()), timeout) : undefined;
    try {
      let res: Response;
      let answer: string;
      try {
        res = await fetch(url, { method: config.method, headers, body: text, signal: controller.signal });
        answer = await res.text();
      } catch (e) {
        if (timedOut)
          throw new HttpTransportError('ECONNABORTED', `timeout of ${timeout}ms exceeded`, config);
        const aborted = (e as { name?: string })?.name === 'AbortError';
        throw new HttpTransportError(
          aborted ? 'ECONNABORTED' : 'ERR_NETWORK',
          aborted ? 'Request aborted' : 'Network Error',
          config,
        );
      }
      const response: HttpResponse<T> = {
        status: res.status,
        headers: res.headers,
        data: parseBody(answer) as T,
        text: answer,
        config,
      };
      if (res.status < 200 || res.status > 299) {
        throw new HttpTransportError(
          'ERR_BAD_RESPONSE',
          `Request failed with status code ${res.status}`,
          config,
          response,
        );
      }
      return response;
    } finally {
      if (timer !== undefined) clearTimeout(timer);
    }
  }
}
