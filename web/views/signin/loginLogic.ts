// The sign-in page's rules that do not need the page: field checks, lock and resend waits, the
// scan address of a ticket, the WeChat frame address and the guard of the captcha callbacks.
import { ALIPAY_AUTH_HOSTS, WECHAT_AUTH_HOSTS } from './signinSettings';

export type QrChannelKey = 'wechat-scan' | 'alipay-life';

export interface QrChannel {
  key: QrChannelKey;
  label: string;
  color: string;
  mark: string;
}

export const QR_CHANNELS: readonly QrChannel[] = [
  { key: 'wechat-scan', label: '微信', color: '#07c160', mark: '微信' },
  { key: 'alipay-life', label: '支付宝', color: '#1677ff', mark: '支付' },
];

export interface QrTicket {
  ticket?: string;
  qrPayload?: string;
  expiresIn?: number;
  mock?: boolean;
  authorized?: boolean;
  authError?: string;
  realChannel?: 'WECHAT_OFFICIAL' | 'ALIPAY_LIFE' | string;
}

export interface QrTicketState {
  status?: string;
  token?: string;
  user?: Record<string, unknown> | null;
}

export interface CaptchaConfig {
  enabled?: boolean;
  sceneId?: string;
  prefix?: string;
}

export const DEFAULT_TICKET_LIFE_S = 600;
export const POLL_MS = 2_000;
export const TICK_MS = 1_000;
export const POLL_FAILS_BEFORE_HINT = 3;
export const SMS_RESEND_S = 60;
export const LOCK_FALLBACK_S = 300;
export const CAPTCHA_GUARD_WINDOW_MS = 10_000;
export const CAPTCHA_GUARD_MAX = 3;

export const PHONE_RE = /^1[3-9]\d{9}$/;
export const CODE_RE = /^\d{6}$/;

export function isValidPhone(phone: string): boolean {
  return PHONE_RE.test(phone.trim());
}

export function isValidCode(code: string): boolean {
  return CODE_RE.test(code.trim());
}

export function ticketLife(expiresIn: unknown): number {
  return typeof expiresIn === 'number' && expiresIn > 0 ? expiresIn : DEFAULT_TICKET_LIFE_S;
}

/** The authorisation address of a real ticket, or null for a demonstration ticket or a seed. */
export function scanAddressOf(ticket: QrTicket | null): string | null {
  if (!ticket || ticket.mock) return null;
  const p = typeof ticket.qrPayload === 'string' ? ticket.qrPayload : '';
  return /^https?:\/\//i.test(p) ? p : null;
}

/** True when the address is https on one of the hosts. */
export function isTrustedAuthUrl(url: string | null, hosts: readonly string[]): boolean {
  if (!url) return false;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && !u.username && !u.password && hosts.includes(u.hostname.toLowerCase());
  } catch {
    return false;
  }
}

export type QrStage = 'wechat-frame' | 'alipay-frame' | 'qrcode' | 'mock';

/** What the QR stage shows for a ticket and its scan address; frames only from trusted pages. */
export function qrStageOf(ticket: QrTicket | null, scan: string | null): QrStage {
  if (scan && ticket?.realChannel === 'WECHAT_OFFICIAL' && isTrustedAuthUrl(scan, WECHAT_AUTH_HOSTS))
    return 'wechat-frame';
  if (scan && ticket?.realChannel === 'ALIPAY_LIFE' && isTrustedAuthUrl(scan, ALIPAY_AUTH_HOSTS))
    return 'alipay-frame';
  if (scan) return 'qrcode';
  return 'mock';
}

const WECHAT_FRAME_CSS =
  '.impowerBox .title,.impowerBox .info{display:none}' +
  '.impowerBox{padding:0;margin:0;border:0;background:none}' +
  '.impowerBox .qrcode{width:240px;height:240px;display:block;margin:0;border:0}';

/**
 * WeChat's authorisation page inside a frame: it must not redirect the top window and should show
 * only its QR image, so `self_redirect=true` and a style sheet (as a data address) are added when
 * the query does not already name them. A fragment stays at the end.
 */
export function wechatFrameUrl(scan: string): string {
  const hashAt = scan.indexOf('#');
  const fragment = hashAt >= 0 ? scan.slice(hashAt) : '';
  let head = hashAt >= 0 ? scan.slice(0, hashAt) : scan;
  const query = head.includes('?') ? head.slice(head.indexOf('?') + 1) : '';
  const names = new Set(
    query.split('&').map((kv) => decodeURIComponentSafe(kv.split('=')[0] ?? '').toLowerCase()),
  );
  const add: string[] = [];
  if (!names.has('self_redirect')) add.push('self_redirect=true');
  if (!names.has('href'))
    add.push('href=' + encodeURIComponent('data:text/css;base64,' + base64(WECHAT_FRAME_CSS)));
  if (add.length)
    head +=
      (head.includes('?') ? (head.endsWith('?') || head.endsWith('&') ? '' : '&') : '?') + add.join('&');
  return head + fragment;
}

function decodeURIComponentSafe(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

function base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

/** The Alipay page reloaded at the scan address with a fresh `_ak` stamp. */
export function alipayKickUrl(scan: string, now: number): string {
  const u = new URL(scan);
  u.searchParams.set('_ak', String(now));
  return u.toString();
}

/** Seconds to wait after a 4291 reply. */
export function smsRetryWait(retryAfterSec: number | undefined): number {
  return Math.max(30, Math.ceil(retryAfterSec || 60));
}

/** Seconds of a 4024 lock. */
export function lockSeconds(retryAfterSec: number | undefined): number {
  if (!retryAfterSec) return LOCK_FALLBACK_S;
  return Math.max(1, Math.ceil(retryAfterSec));
}

export function remainingText(seconds: number): string {
  return seconds < 60 ? `${seconds}秒` : `${Math.ceil(seconds / 60)}分钟`;
}

export function lockLine(seconds: number): string {
  return ` 账号已临时锁定，请在${remainingText(seconds)}后重试`;
}

export function lockButton(seconds: number): string {
  return `已锁定，${remainingText(seconds)}后可重试`;
}

export function smsNickname(phone: string): string {
  return '用户' + phone.trim().slice(-4);
}

export function demoNickname(channelLabel: string, now: number): string {
  return channelLabel + '用户' + (now % 1000);
}

/**
 * The captcha may call back more than once for one verification (upstream retries); at most three
 * callbacks in a ten-second window are honoured, and a parameter already seen is never sent twice.
 */
export class CaptchaGuard {
  private windowStart = 0;
  private count = 0;
  private readonly seen = new Set<string>();

  constructor(private readonly log: (msg: string) => void = (m) => console.warn(m)) {}

  /** True when the parameter may be used to send a code. */
  admit(param: string, now: number): boolean {
    if (now - this.windowStart > CAPTCHA_GUARD_WINDOW_MS || this.count === 0) {
      this.windowStart = now;
      this.count = 0;
    }
    this.count += 1;
    if (this.count > CAPTCHA_GUARD_MAX) {
      this.log(
        `[captcha] ${CAPTCHA_GUARD_WINDOW_MS / 1000} 秒内验证回调超过 ${CAPTCHA_GUARD_MAX} 次，已熔断（疑似上游重试风暴）`,
      );
      return false;
    }
    if (this.seen.has(param)) {
      this.log('[captcha] 同一验证参数被重复回调，已忽略（防重复发短信）');
      return false;
    }
    this.seen.add(param);
    return true;
  }
}

/** Route query → tab and invite code. */
export function queryIntent(query: Record<string, unknown>): {
  tab: 'sms' | 'register' | null;
  invite: string;
} {
  const str = (v: unknown) => (Array.isArray(v) ? String(v[0] ?? '') : typeof v === 'string' ? v : '');
  const invite = str(query.invite).trim().toUpperCase();
  if (invite) return { tab: 'register', invite };
  const tab = str(query.tab);
  return { tab: tab === 'sms' || tab === 'register' ? tab : null, invite: '' };
}
