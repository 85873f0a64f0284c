// Captcha configuration, SMS codes, QR sign-in and update endpoints of the service (the SMS and
// demo sign-in, the profile and logout are in ./account.ts). Every SMS carries the code that the
// SMS sign-in accepts. What they do is scripted (../scripting/signin.ts), and only that scripting
// puts it back: a reset of the service leaves it.

import { randomBytes } from 'node:crypto';
import {
  bodyOf,
  Failure,
  get,
  KeptMap,
  keptMaps,
  memberProfile,
  post,
  textOf,
  type MemberProfile,
  type RouteTable,
  type ServiceContext,
  type TokenRegistry,
} from '../context.js';
import { SMS_CODE } from './account.js';

interface Ticket {
  ticket: string;
  channel: string;
  status: 'WAITING' | 'SCANNED' | 'CONFIRMED';
  nickname: string;
  mock: boolean;
}

export type QrMode = 'mock' | 'real' | 'no-token' | 'degraded';

const PHONE_RE = /^1[3-9]\d{9}$/;

const CHANNELS: Record<string, { real: string; page: string }> = {
  'wechat-scan': {
    real: 'WECHAT_OFFICIAL',
    page: 'https://open.weixin.qq.com/connect/qrconnect?appid=wx_standin&state=',
  },
  'alipay-life': {
    real: 'ALIPAY_LIFE',
    page: 'https://openauth.alipay.com/oauth2/publicAppAuthorize.htm?app_id=standin&state=',
  },
};

const defaults = () => ({
  captcha: { enabled: false, sceneId: '', prefix: '' } as Record<string, unknown>,
  qr: 'mock' as QrMode,
  latest: { updateAvailable: false, forceUpdate: false, latest: null } as Record<string, unknown>,
});

/** The sign-in desk: the captcha, the SMS codes sent, the QR tickets and the update notes. */
export class SignInDesk {
  cfg = defaults();
  /** The members signed in by QR code (kept); the tickets and what was sent last only one sitting. */
  readonly users = new KeptMap<MemberProfile>();
  sent: Array<{ phone: string; code: string; captchaVerifyParam: string | null }> = [];
  tickets = new Map<string, Ticket>();
  acks: string[] = [];

  constructor(private readonly tokens: TokenRegistry) {}

  reset(): void {
    this.cfg = defaults();
    this.users.clear();
    this.sent = [];
    this.tickets = new Map();
    this.acks = [];
  }

  private userFor(key: string, nickname: string): MemberProfile {
    let p = this.users.get(key);
    if (!p) {
      const id = 'u_' + randomBytes(6).toString('hex');
      p = memberProfile(id, key, nickname || '用户');
      this.users.set(key, p);
    }
    return p;
  }

  /** Sends the SMS code to a phone (4025 without the captcha's answer while the captcha is on). */
  sendSmsCode(b: Record<string, unknown>) {
    const phone = textOf(b.phone).trim();
    if (!PHONE_RE.test(phone)) throw new Failure(4000, '手机号格式错误');
    const param = typeof b.captchaVerifyParam === 'string' ? b.captchaVerifyParam : null;
    if (this.cfg.captcha.enabled && !param) throw new Failure(4025, '请先完成图形验证');
    this.sent.push({ phone, code: SMS_CODE, captchaVerifyParam: param });
    return { sent: true, expiresIn: 300 };
  }

  private channelOf(channel: string | undefined) {
    const c = CHANNELS[channel ?? ''];
    if (!c) throw new Failure(4040, '不支持的登录渠道', 404);
    return c;
  }

  /** A new ticket of a channel and the QR code's payload (a mock one unless the script says real). */
  qrCode(channel: string | undefined) {
    const c = this.channelOf(channel);
    const ticket = 't_' + randomBytes(8).toString('hex');
    const real = this.cfg.qr === 'real';
    this.tickets.set(ticket, { ticket, channel: channel!, status: 'WAITING', nickname: '', mock: !real });
    if (this.cfg.qr === 'degraded') {
      return {
        ticket,
        qrPayload: '',
        expiresIn: 600,
        mock: false,
        authorized: false,
        authError: '公众号未配置',
        realChannel: c.real,
      };
    }
    return {
      ticket,
      qrPayload: real ? c.page + ticket : 'mock-' + ticket,
      expiresIn: 600,
      mock: !real,
      authorized: real,
      authError: '',
      realChannel: c.real,
    };
  }

  private ticketOf(channel: string | undefined, ticket: string): Ticket {
    const t = this.tickets.get(ticket);
    if (!t || t.channel !== channel) throw new Failure(4040, '票据不存在', 404);
    return t;
  }

  /** A ticket's status; once confirmed, the session it signs in (the ticket is used up). */
  check(channel: string | undefined, ticket: string) {
    this.channelOf(channel);
    const t = this.ticketOf(channel, ticket);
    if (t.status !== 'CONFIRMED') return { status: t.status };
    if (this.cfg.qr === 'no-token') return { status: 'CONFIRMED' };
    this.tickets.delete(t.ticket);
    const p = this.userFor('qr:' + t.channel + ':' + t.ticket, t.nickname || '扫码用户');
    const rec = this.tokens.issue(p.id);
    return { status: 'CONFIRMED', token: rec.token, user: { ...p } };
  }

  /** The demo confirmation of a mock ticket (4030 for a real channel's). */
  confirm(channel: string | undefined, b: Record<string, unknown>) {
    this.channelOf(channel);
    const t = this.ticketOf(channel, textOf(b.ticket));
    if (!t.mock) throw new Failure(4030, '真实授权渠道不支持演示确认', 403);
    t.nickname = textOf(b.nickname);
    t.status = 'CONFIRMED';
    return { status: 'SCANNED' };
  }

  /** Lays the given fields over the desk's behaviour: captcha, QR mode, the latest version's answer. */
  configure(b: Record<string, unknown>): void {
    if (b.captcha && typeof b.captcha === 'object')
      this.cfg.captcha = { ...(b.captcha as Record<string, unknown>) };
    if (typeof b.qr === 'string') this.cfg.qr = b.qr as QrMode;
    if (b.latest && typeof b.latest === 'object') this.cfg.latest = b.latest as Record<string, unknown>;
  }

  /** The phone scanned (and confirmed) a ticket. */
  scan(ticket: string, confirm: boolean): void {
    const t = this.tickets.get(ticket);
    if (!t) throw new Failure(4040, '票据不存在', 404);
    t.status = confirm ? 'CONFIRMED' : 'SCANNED';
  }
}

export function signInDesk(ctx: ServiceContext): SignInDesk {
  const desk = new SignInDesk(ctx.tokens);
  ctx.keep('qrMembers', keptMaps({ users: desk.users }));
  return desk;
}

export function signInRoutes(desk: SignInDesk): RouteTable {
  return {
    captchaConfig: get('/api/v1/auth/captcha/config', () => ({ ...desk.cfg.captcha })),
    smsCode: post('/api/v1/auth/sms-code', (req) => desk.sendSmsCode(bodyOf(req))),
    qrCode: get('/api/v1/auth/:channel/qrcode', (req) => desk.qrCode(req.params.channel)),
    check: get('/api/v1/auth/:channel/check/:ticket', (req) =>
      desk.check(req.params.channel, req.params.ticket ?? ''),
    ),
    confirm: post('/api/v1/auth/:channel/confirm', (req) => desk.confirm(req.params.channel, bodyOf(req))),
    latestVersion: get('/api/v1/app/latest-version', () => desk.cfg.latest),
    updateAck: post('/api/v1/app/update-ack', (req) => {
      desk.acks.push(textOf((req.body as Record<string, unknown> | undefined)?.version));
      return null;
    }),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => signInRoutes(ctx.model(signInDesk));
