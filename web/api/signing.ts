// Session-key handshake (ephemeral ECDH P-256, HKDF-SHA256, the service's proof), server-key
// pins per API base (trust on first use), and the signing step of every API request.
// The signing session lives in this page's memory only; its secret is never logged or stored.

import { getApiBase } from './base';
import { HANDSHAKE_PROTO, HKDF_INFO_LABEL, PROOF_TAG } from './buildSettings';
import { bodyText, type HttpClient, type RequestConfig } from './http';
import { readLocal, removeLocal, writeLocal } from './storage';

export const PIN_KEY = 'quorix_sign_pin_v2';
export const LEGACY_PIN_KEY = 'quorix_sign_pin_v1';
export const HANDSHAKE_PATH = '/api/v1/handshake';
export const UNSIGNED_PATHS: ReadonlySet<string> = new Set(['/api/v1/capabilities']);

/** A handshake that hangs must not block every call: it gives up after this long. */
export const HANDSHAKE_TIMEOUT_MS = 15_000;
let handshakeTimeoutMs = HANDSHAKE_TIMEOUT_MS;

/** Test support: the time the key exchange waits for its answer. */
export function setHandshakeTimeout(ms: number): void {
  handshakeTimeoutMs = ms;
}
/** A throttled handshake failure is repeated to callers without traffic for this long. */
export const HANDSHAKE_THROTTLE_MS = 3_000;
/** A session with this many seconds left (or fewer) is renegotiated. */
export const RENEW_BEFORE_SEC = 60;

export interface SigningSession {
  keyId: string;
  secret: string;
  expireAt: number;
  base: string;
}

interface LiveSession extends SigningSession {
  key: CryptoKey;
}

export interface ServerPin {
  pub: string;
  fp: string;
  at: number;
}

export interface SigningStatus {
  base: string;
  pinned: boolean;
  fingerprint: string;
  pinnedAt: number;
  keyId: string;
  expireAt: number;
}

/** A handshake failure; `noThrottle` ones are attempted again by every request, `unreachable`
 *  ones got no answer from the service at all. */
export class HandshakeError extends Error {
  readonly noThrottle: boolean;
  readonly unreachable: boolean;
  constructor(message: string, noThrottle: boolean, unreachable = false) {
    super(message);
    this.name = 'HandshakeError';
    this.noThrottle = noThrottle;
    this.unreachable = unreachable;
  }
}

// ---- encodings -------------------------------------------------------------------------

const utf8 = new TextEncoder();

export function toHex(bytes: ArrayBuffer | Uint8Array): string {
  const u8 = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (const b of u8) s += b.toString(16).padStart(2, '0');
  return s;
}

export function base64UrlEncode(bytes: Uint8Array): string {
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

/** Decodes Base64url (missing padding restored); null when the text is not Base64url. */
export function base64UrlDecode(text: string): Uint8Array<ArrayBuffer> | null {
  if (!/^[A-Za-z0-9_-]*={0,2}$/.test(text)) return null;
  let b64 = text.replace(/=+$/, '').replace(/-/g, '+').replace(/_/g, '/');
  if (b64.length % 4 === 1) return null;
  while (b64.length % 4) b64 += '=';
  try {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

function randomHex(n: number): string {
  const b = new Uint8Array(n);
  crypto.getRandomValues(b);
  return toHex(b);
}

function subtle(): SubtleCrypto | undefined {
  return typeof crypto !== 'undefined' && crypto && crypto.subtle ? crypto.subtle : undefined;
}

async function sha256Hex(text: string): Promise<string> {
  return toHex(await subtle()!.digest('SHA-256', utf8.encode(text)));
}

/** First 16 hex digits of SHA-256 over the UTF-8 bytes of the key's Base64url text. */
export async function fingerprintOf(pub: string): Promise<string> {
  return (await sha256Hex(pub)).slice(0, 16);
}

async function hmacKey(secretHex: string): Promise<CryptoKey> {
  return subtle()!.importKey('raw', utf8.encode(secretHex), { name: 'HMAC', hash: 'SHA-256' }, false, [
    'sign',
  ]);
}

async function hmacHex(key: CryptoKey, text: string): Promise<string> {
  return toHex(await subtle()!.sign('HMAC', key, utf8.encode(text)));
}

// ---- pins ------------------------------------------------------------------------------

export function readPins(): Record<string, ServerPin> {
  const text = readLocal(PIN_KEY);
  if (!text) return {};
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return {};
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {};
  const pins: Record<string, ServerPin> = {};
  for (const [base, v] of Object.entries(parsed as Record<string, unknown>)) {
    if (typeof v !== 'object' || v === null) continue;
    const e = v as Record<string, unknown>;
    if (typeof e.pub !== 'string' || !e.pub) continue;
    pins[base] = {
      pub: e.pub,
      fp: typeof e.fp === 'string' ? e.fp : '',
      at: typeof e.at === 'number' && Number.isFinite(e.at) ? e.at : 0,
    };
  }
  return pins;
}

function writePins(pins: Record<string, ServerPin>): void {
  if (Object.keys(pins).length === 0) removeLocal(PIN_KEY);
  else writeLocal(PIN_KEY, JSON.stringify(pins));
}

// ---- handshake -------------------------------------------------------------------------

async function pinMismatchMessage(base: string, pinned: ServerPin, serverPub: string): Promise<string> {
  const pinnedFp = pinned.pub ? await fingerprintOf(pinned.pub) : '';
  return [
    '服务端身份已变更，已拒绝使用本次协商出的密钥。',
    '· 服务器：' + (base || '（当前页面源）'),
    '· 已信任指纹：' + (pinnedFp || '(未记录)'),
    '· 本次指纹：' + (await fingerprintOf(serverPub)),
    '若确认这台服务器是自己的、且确实重装/轮换过密钥，请在「设置 → 云端服务网关 → 重新信任此服务器」清除信任后重试；否则可能存在中间人，请先核对两端指纹再决定。',
  ].join('\n');
}

async function postHandshake(base: string, body: string): Promise<{ status: number; text: string }> {
  const controller = new AbortController();
  let timedOut = false;
  const limit = handshakeTimeoutMs;
  const timer = setTimeout(() => ((timedOut = true), controller.abort()), limit);
  try {
    const res = await fetch(base + HANDSHAKE_PATH, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body,
      signal: controller.signal,
    });
    return { status: res.status, text: await res.text() };
  } catch {
    if (timedOut)
      throw new HandshakeError(`与云端协商密钥超时（${Math.round(limit / 1000)} 秒无响应）`, false, true);
    throw new HandshakeError('与云端协商密钥失败：无法连接到云端', false, true);
  } finally {
    clearTimeout(timer);
  }
}

/** Negotiates a new signing session with the service at the current API base. */
export async function performHandshake(): Promise<LiveSession> {
  const sc = subtle();
  if (!sc) {
    throw new HandshakeError(
      '当前运行环境不支持 Web Crypto（crypto.subtle 不可用），无法与云端协商密钥',
      true,
    );
  }
  const pair = (await sc.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, false, [
    'deriveBits',
  ])) as CryptoKeyPair;
  const rawPub = new Uint8Array(await sc.exportKey('raw', pair.publicKey));
  if (rawPub.length !== 65 || rawPub[0] !== 4) {
    throw new HandshakeError(`导出的公钥不是 65 字节未压缩点（实际 ${rawPub.length} 字节），环境异常`, true);
  }
  const clientPub = base64UrlEncode(rawPub);
  const clientNonce = randomHex(24);
  const base = getApiBase();

  const res = await postHandshake(base, JSON.stringify({ proto: HANDSHAKE_PROTO, clientPub, clientNonce }));
  if (res.status === 404 || res.status === 405) {
    throw new HandshakeError(
      '云端服务端不支持密钥协商（/api/v1/handshake 不存在），请把服务端升级到与本客户端配套的版本',
      true,
    );
  }
  if (res.status < 200 || res.status > 299) {
    throw new HandshakeError(`与云端协商密钥失败（HTTP ${res.status}）`, false);
  }
  let env: unknown;
  try {
    env = JSON.parse(res.text);
  } catch {
    throw new HandshakeError('与云端协商密钥失败：云端响应不是有效的 JSON', false);
  }
  const envelope = (typeof env === 'object' && env !== null ? env : {}) as Record<string, unknown>;
  const data = envelope.data;
  if (envelope.code !== 0 || data === undefined || data === null) {
    const msg =
      typeof envelope.message === 'string' && envelope.message
        ? envelope.message
        : `服务端返回 code=${String(envelope.code)}`;
    throw new HandshakeError(`与云端协商密钥失败：${msg}`, false);
  }
  const answer = (typeof data === 'object' ? data : {}) as Record<string, unknown>;
  const proto = Number(answer.proto);
  if (proto !== HANDSHAKE_PROTO) {
    throw new HandshakeError(
      `握手协议版本不一致（服务端 ${String(answer.proto)}，本客户端 ${HANDSHAKE_PROTO}），请检查两端版本`,
      true,
    );
  }
  const text = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));
  const keyId = text(answer.keyId);
  const serverPub = text(answer.serverPub);
  const proof = text(answer.proof);
  const expireAt = Number(answer.expireAt);
  if (!keyId || !serverPub || !proof || !expireAt || !Number.isFinite(expireAt)) {
    throw new HandshakeError('云端握手响应字段不完整（keyId / serverPub / expireAt / proof 必须都有）', true);
  }
  const serverPoint = base64UrlDecode(serverPub);
  if (!serverPoint || serverPoint.length !== 65 || serverPoint[0] !== 4) {
    throw new HandshakeError(
      `云端下发的 serverPub 不是 65 字节未压缩点（实际 ${serverPoint ? serverPoint.length : 0}）`,
      true,
    );
  }

  let secret: string;
  try {
    const serverKey = await sc.importKey(
      'raw',
      serverPoint,
      { name: 'ECDH', namedCurve: 'P-256' },
      false,
      [],
    );
    const shared = await sc.deriveBits({ name: 'ECDH', public: serverKey }, pair.privateKey, 256);
    const ikm = await sc.importKey('raw', shared, 'HKDF', false, ['deriveBits']);
    const okm = await sc.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: utf8.encode(keyId), info: utf8.encode(HKDF_INFO_LABEL) },
      ikm,
      256,
    );
    secret = toHex(okm);
  } catch {
    throw new HandshakeError('云端下发的 serverPub 不是有效的 P-256 公钥，无法协商密钥', false);
  }

  const key = await hmacKey(secret);
  const expected = await hmacHex(key, [PROOF_TAG, keyId, clientPub, serverPub, clientNonce].join('\n'));
  if (expected !== proof) {
    throw new HandshakeError(
      '云端证明串校验失败（' +
        PROOF_TAG +
        ' 不匹配）—— 存在中间人或服务端未真正完成密钥协商，已拒绝使用该密钥',
      true,
    );
  }

  const pins = readPins();
  const pinned = pins[base];
  if (pinned) {
    if (pinned.pub !== serverPub)
      throw new HandshakeError(await pinMismatchMessage(base, pinned, serverPub), true);
  } else {
    const legacy = readLocal(LEGACY_PIN_KEY);
    if (legacy && legacy !== serverPub) {
      console.warn(
        '[handshake] 旧版未分区的信任记录与本服务器不一致，本次按首次信任处理：' + (base || '(同源)'),
      );
    }
    pins[base] = { pub: serverPub, fp: await fingerprintOf(serverPub), at: Date.now() };
    writePins(pins);
  }
  return { keyId, secret, expireAt, base, key };
}

// ---- session, single flight and throttle ------------------------------------------------

let current: LiveSession | null = null;
let inflight: Promise<LiveSession> | null = null;
let throttle: { at: number; message: string; unreachable: boolean } | null = null;

function nowSec(): number {
  return Math.floor(Date.now() / 1000);
}

function usable(s: LiveSession | null): s is LiveSession {
  return s !== null && s.base === getApiBase() && s.expireAt - nowSec() > RENEW_BEFORE_SEC;
}

function publicView(s: LiveSession): SigningSession {
  return { keyId: s.keyId, secret: s.secret, expireAt: s.expireAt, base: s.base };
}

async function ensureLive(): Promise<LiveSession> {
  if (usable(current)) return current;
  if (throttle && throttle.message && Date.now() - throttle.at < HANDSHAKE_THROTTLE_MS) {
    throw new HandshakeError(throttle.message, false, throttle.unreachable);
  }
  if (!inflight) {
    inflight = performHandshake()
      .then((s) => {
        current = s;
        throttle = null;
        return s;
      })
      .catch((e: unknown) => {
        const message = e instanceof Error ? e.message : String(e);
        if (e instanceof HandshakeError && e.noThrottle) throttle = null;
        else
          throttle = { at: Date.now(), message, unreachable: e instanceof HandshakeError && e.unreachable };
        throw e;
      })
      .finally(() => {
        inflight = null;
      });
  }
  return inflight;
}

/** A signing session with more than 60 s left, negotiating one when needed. */
export async function ensureSigningSession(): Promise<SigningSession> {
  return publicView(await ensureLive());
}

/** Drops the signing session (the next signed request negotiates again). */
export function dropSigningSession(): void {
  current = null;
}

/** Removes the pin of a base (by default the current one), the session and the failure throttle. */
export function forgetServerTrust(base: string = getApiBase()): void {
  const pins = readPins();
  if (base in pins) {
    delete pins[base];
    writePins(pins);
  }
  current = null;
  throttle = null;
}

export async function getSigningStatus(): Promise<SigningStatus> {
  const base = getApiBase();
  const pin = readPins()[base];
  const s = current && current.base === base ? current : null;
  return {
    base,
    pinned: !!pin,
    fingerprint: pin && subtle() ? await fingerprintOf(pin.pub) : '',
    pinnedAt: pin ? pin.at : 0,
    keyId: s ? s.keyId : '',
    expireAt: s ? s.expireAt : 0,
  };
}

// ---- signing step ----------------------------------------------------------------------

/** The path that is signed: the caller's URL without scheme, host and query. */
export function signedPathOf(url: string): string {
  const noOrigin = url.replace(/^[a-z][a-z\d+.-]*:\/\/[^/?#]*/i, '');
  const q = noOrigin.indexOf('?');
  return q >= 0 ? noOrigin.slice(0, q) : noOrigin;
}

/** ts, nonce, method, path and body joined by line feeds. */
export function buildSigningText(
  ts: string,
  nonce: string,
  method: string,
  path: string,
  body: string,
): string {
  return [ts, nonce, method, path, body].join('\n');
}

export async function signRequest(config: RequestConfig): Promise<RequestConfig> {
  let path = signedPathOf(config.url);
  if (UNSIGNED_PATHS.has(path)) return config;
  const session = await ensureLive();
  const ts = String(nowSec());
  const nonce = randomHex(16);
  const method = (config.method || 'GET').toUpperCase();
  if (!path.startsWith('/')) path = '/' + path;
  // The text that is signed is the text that is sent.
  const body = bodyText(config.body);
  const sign = await hmacHex(session.key, buildSigningText(ts, nonce, method, path, body ?? ''));
  return {
    ...config,
    method,
    body,
    headers: { ...config.headers, 'X-Ts': ts, 'X-Nonce': nonce, 'X-Sign': sign, 'X-Key-Id': session.keyId },
  };
}

/** Adds the signing step to a client; call it after the steps whose headers must be in place. */
export function installRequestSigning(client: HttpClient): void {
  client.addRequestStep(signRequest);
}
