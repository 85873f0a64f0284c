// Captcha configuration, SMS codes, QR sign-in and update endpoints of the stand-in service (the
// SMS and demo sign-in, the profile and logout are in ./account.ts). Every SMS carries the code
// that the SMS sign-in accepts.
//
// Test control (unsigned, outside the client's paths):
//   POST /api/v1/standin/signin/config  {captcha?, qr?, latest?}  changes the behaviour:
//        captcha: {enabled, sceneId, prefix}; qr: "mock" | "real" | "no-token" | "degraded";
//        latest: the reply of /app/latest-version
//   GET  /api/v1/standin/signin/sms      the codes sent: [{phone, code, captchaVerifyParam}]
//   POST /api/v1/standin/signin/scan     {ticket, confirm}: the phone scanned (and confirmed) a ticket
//   POST /api/v1/standin/signin/reset    back to the defaults

import { randomBytes } from 'node:crypto';
import { KeptMap, keptMaps, type StandinContext, type StandinRequest } from '../context';
import { Failure, memberProfile, type MemberProfile as Profile } from '../kit';
import { STANDIN_SMS_CODE } from './account';

interface Ticket {
  ticket: string;
  channel: string;
  status: 'WAITING' | 'SCANNED' | 'CONFIRMED';
  nickname: string;
  mock: boolean;
}

type QrMode = 'mock' | 'real' | 'no-token' | 'degraded';

const PHONE_RE = /^1[3-9]\d{9}$/;

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function register(ctx: StandinContext): void {
  const defaults = () => ({
    captcha: { enabled: false, sceneId: '', prefix: '' } as Record<string, unknown>,
    qr: 'mock' as QrMode,
    latest: { updateAvailable: false, forceUpdate: false, latest: null } as Record<string, unknown>,
  });
  let cfg = defaults();
  const users = new KeptMap<Profile>();
  let sent: Array<{ phone: string; code: string; captchaVerifyParam: string | null }> = [];
  let tickets = new Map<string, Ticket>();
  let acks: string[] = [];

  const reset = () => {
    cfg = defaults();
    users.clear();
    sent = [];
    tickets = new Map();
    acks = [];
  };
  // The members signed in by QR code; the tickets and what was sent last only one sitting.
  ctx.keep('qrMembers', keptMaps({ users }));

  function userFor(key: string, nickname: string): Profile {
    let p = users.get(key);
    if (!p) {
      const id = 'u_' + randomBytes(6).toString('hex');
      p = memberProfile(id, key, nickname || '用户');
      users.set(key, p);
    }
    return p;
  }

  function session(p: Profile) {
    const rec = ctx.tokens.issue(p.id);
    return { token: rec.token, profile: { ...p } };
  }

  // ---- captcha and SMS ------------------------------------------------------------------

  ctx.get('/api/v1/auth/captcha/config', () => ({ ...cfg.captcha }));

  ctx.post('/api/v1/auth/sms-code', (req) => {
    const b = (req.body ?? {}) as Record<string, unknown>;
    const phone = text(b.phone).trim();
    if (!PHONE_RE.test(phone)) throw new Failure(4000, '手机号格式错误');
    const param = typeof b.captchaVerifyParam === 'string' ? b.captchaVerifyParam : null;
    if (cfg.captcha.enabled && !param) throw new Failure(4025, '请先完成图形验证');
    const code = STANDIN_SMS_CODE;
    sent.push({ phone, code, captchaVerifyParam: param });
    return { sent: true, expiresIn: 300 };
  });

  // ---- QR sign-in ----------------------------------------------------------------------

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

  function channelOf(req: StandinRequest) {
    const c = CHANNELS[req.params.channel ?? ''];
    if (!c) throw new Failure(4040, '不支持的登录渠道', 404);
    return c;
  }

  ctx.get('/api/v1/auth/:channel/qrcode', (req) => {
    const c = channelOf(req);
    const ticket = 't_' + randomBytes(8).toString('hex');
    const real = cfg.qr === 'real';
    tickets.set(ticket, {
      ticket,
      channel: req.params.channel!,
      status: 'WAITING',
      nickname: '',
      mock: !real,
    });
    if (cfg.qr === 'degraded') {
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
  });

  ctx.get('/api/v1/auth/:channel/check/:ticket', (req) => {
    channelOf(req);
    const t = tickets.get(req.params.ticket ?? '');
    if (!t || t.channel !== req.params.channel) throw new Failure(4040, '票据不存在', 404);
    if (t.status !== 'CONFIRMED') return { status: t.status };
    if (cfg.qr === 'no-token') return { status: 'CONFIRMED' };
    tickets.delete(t.ticket);
    const s = session(userFor('qr:' + t.channel + ':' + t.ticket, t.nickname || '扫码用户'));
    return { status: 'CONFIRMED', token: s.token, user: s.profile };
  });

  ctx.post('/api/v1/auth/:channel/confirm', (req) => {
    channelOf(req);
    const b = (req.body ?? {}) as Record<string, unknown>;
    const t = tickets.get(text(b.ticket));
    if (!t || t.channel !== req.params.channel) throw new Failure(4040, '票据不存在', 404);
    if (!t.mock) throw new Failure(4030, '真实授权渠道不支持演示确认', 403);
    t.nickname = text(b.nickname);
    t.status = 'CONFIRMED';
    return { status: 'SCANNED' };
  });

  // ---- updates -------------------------------------------------------------------------

  ctx.get('/api/v1/app/latest-version', () => cfg.latest);
  ctx.post('/api/v1/app/update-ack', (req) => {
    acks.push(text((req.body as Record<string, unknown> | undefined)?.version));
    return null;
  });

  // ---- test control ----------------------------------------------------------------------

  ctx.post(
    '/api/v1/standin/signin/config',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      if (b.captcha && typeof b.captcha === 'object')
        cfg.captcha = { ...(b.captcha as Record<string, unknown>) };
      if (typeof b.qr === 'string') cfg.qr = b.qr as QrMode;
      if (b.latest && typeof b.latest === 'object') cfg.latest = b.latest as Record<string, unknown>;
      return null;
    },
    { signed: false },
  );
  ctx.get('/api/v1/standin/signin/sms', () => ({ sent, acks }), { signed: false });
  ctx.post(
    '/api/v1/standin/signin/scan',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const t = tickets.get(text(b.ticket));
      if (!t) throw new Failure(4040, '票据不存在', 404);
      t.status = b.confirm ? 'CONFIRMED' : 'SCANNED';
      return null;
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/signin/reset',
    () => {
      reset();
      return null;
    },
    { signed: false },
  );
}
