import { describe, expect, it, vi } from 'vitest';
import { readFileSync } from 'node:fs';
import {
  CaptchaGuard,
  isTrustedAuthUrl,
  isValidCode,
  isValidPhone,
  lockButton,
  lockLine,
  lockSeconds,
  qrStageOf,
  queryIntent,
  scanAddressOf,
  smsRetryWait,
  ticketLife,
  wechatFrameUrl,
  alipayKickUrl,
} from './loginLogic';
import { WECHAT_AUTH_HOSTS } from './signinSettings';
import { captchaFrameDoc } from './captchaFrame';

describe('fields', () => {
  it.each([
    ['13800138000', true],
    [' 19912345678 ', true],
    ['12800138000', false],
    ['1380013800', false],
    ['138001380001', false],
  ])('phone %s valid: %s', (p, ok) => expect(isValidPhone(p)).toBe(ok));
  it('wants six digits for a code', () => {
    expect(isValidCode('123456')).toBe(true);
    expect(isValidCode('12345a')).toBe(false);
  });
});

describe('tickets', () => {
  it('lives 600 s without expiresIn and 120 s with 120', () => {
    expect(ticketLife(undefined)).toBe(600);
    expect(ticketLife(0)).toBe(600);
    expect(ticketLife(120)).toBe(120);
  });

  it('has a scan address only for a real ticket with an http(s) payload', () => {
    expect(scanAddressOf({ qrPayload: 'HTTPS://open.weixin.qq.com/x' })).toBe('HTTPS://open.weixin.qq.com/x');
    expect(scanAddressOf({ qrPayload: 'https://open.weixin.qq.com/x', mock: true })).toBeNull();
    expect(scanAddressOf({ qrPayload: 'seed-123' })).toBeNull();
    expect(scanAddressOf(null)).toBeNull();
  });

  it('frames only https pages of the channel host; other addresses become a plain code', () => {
    const wx = 'https://open.weixin.qq.com/connect/qrconnect?appid=a';
    expect(qrStageOf({ realChannel: 'WECHAT_OFFICIAL' }, wx)).toBe('wechat-frame');
    expect(qrStageOf({ realChannel: 'WECHAT_OFFICIAL' }, 'http://open.weixin.qq.com/x')).toBe('qrcode');
    expect(qrStageOf({ realChannel: 'WECHAT_OFFICIAL' }, 'https://evil.example/x')).toBe('qrcode');
    expect(qrStageOf({ realChannel: 'ALIPAY_LIFE' }, 'https://openauth.alipay.com/oauth2/x')).toBe(
      'alipay-frame',
    );
    expect(qrStageOf({ realChannel: 'ALIPAY_LIFE' }, wx)).toBe('qrcode');
    expect(qrStageOf({}, null)).toBe('mock');
    expect(isTrustedAuthUrl('https://user:pw@open.weixin.qq.com/', WECHAT_AUTH_HOSTS)).toBe(false);
  });

  it('adds self_redirect and a style sheet to the WeChat address, keeping names already there and the fragment', () => {
    const u = wechatFrameUrl('https://open.weixin.qq.com/connect/qrconnect?appid=a&state=s#wechat_redirect');
    expect(
      u.startsWith('https://open.weixin.qq.com/connect/qrconnect?appid=a&state=s&self_redirect=true&href='),
    ).toBe(true);
    expect(u.endsWith('#wechat_redirect')).toBe(true);
    const css = atob(decodeURIComponent(/href=([^&#]+)/.exec(u)![1]).replace('data:text/css;base64,', ''));
    expect(css).toContain('.impowerBox .qrcode{width:240px;height:240px');
    const kept = wechatFrameUrl('https://open.weixin.qq.com/q?SELF_REDIRECT=false&Href=x');
    expect(kept).toBe('https://open.weixin.qq.com/q?SELF_REDIRECT=false&Href=x');
    expect(wechatFrameUrl('https://open.weixin.qq.com/q')).toMatch(
      /^https:\/\/open\.weixin\.qq\.com\/q\?self_redirect=true&href=/,
    );
  });

  it('reloads Alipay with a fresh _ak stamp', () => {
    expect(alipayKickUrl('https://openauth.alipay.com/a?x=1&_ak=1', 99)).toBe(
      'https://openauth.alipay.com/a?x=1&_ak=99',
    );
  });
});

describe('waits', () => {
  it('waits at least 30 s after 4291, 60 s without the header', () => {
    expect(smsRetryWait(10)).toBe(30);
    expect(smsRetryWait(undefined)).toBe(60);
    expect(smsRetryWait(90.2)).toBe(91);
  });

  it('locks for Retry-After seconds, 5 minutes without it, and words the rest', () => {
    expect(lockSeconds(undefined)).toBe(300);
    expect(lockSeconds(0)).toBe(300);
    expect(lockSeconds(0.2)).toBe(1);
    expect(lockLine(300)).toBe(' 账号已临时锁定，请在5分钟后重试');
    expect(lockButton(59)).toBe('已锁定，59秒后可重试');
    expect(lockButton(61)).toBe('已锁定，2分钟后可重试');
  });
});

describe('captcha guard', () => {
  it('sends one code for a parameter delivered twice', () => {
    const log = vi.fn();
    const g = new CaptchaGuard(log);
    expect(g.admit('p1', 0)).toBe(true);
    expect(g.admit('p1', 100)).toBe(false);
    expect(log).toHaveBeenCalledWith('[captcha] 同一验证参数被重复回调，已忽略（防重复发短信）');
  });

  it('honours three callbacks in ten seconds and opens a new window after that', () => {
    const log = vi.fn();
    const g = new CaptchaGuard(log);
    expect([g.admit('a', 0), g.admit('b', 1000), g.admit('c', 2000), g.admit('d', 3000)]).toEqual([
      true,
      true,
      true,
      false,
    ]);
    expect(log).toHaveBeenLastCalledWith('[captcha] 10 秒内验证回调超过 3 次，已熔断（疑似上游重试风暴）');
    expect(g.admit('e', 10_001)).toBe(true);
  });
});

describe('route query', () => {
  it('selects the register tab with an upper-case invite code, or the tab asked for', () => {
    expect(queryIntent({ invite: ' ab12 ' })).toEqual({ tab: 'register', invite: 'AB12' });
    expect(queryIntent({ tab: 'sms' })).toEqual({ tab: 'sms', invite: '' });
    expect(queryIntent({ tab: 'other' })).toEqual({ tab: null, invite: '' });
  });
});

describe('captcha frame', () => {
  it('runs a script file of the application, with the fixed script address, and writes nothing from the service into the frame', () => {
    const doc = captchaFrameDoc();
    expect(doc).not.toMatch(/<script>|<script [^>]*>[^<]/);
    const scripts = [...doc.matchAll(/<script ([^>]*)><\/script>/g)].map((m) =>
      Object.fromEntries([...m[1].matchAll(/([\w-]+)="([^"]*)"/g)].map((a) => [a[1], a[2]])),
    );
    expect(scripts).toEqual([
      {
        src: '/captcha-frame.js',
        'data-captcha-script': 'https://o.alicdn.com/captcha-frontend/aliyunCaptcha/AliyunCaptcha.js',
        'data-timeout-ms': '15000',
      },
    ]);
    const file = readFileSync(new URL('../../public/captcha-frame.js', import.meta.url), 'utf8');
    expect(file).toContain("AliyunCaptchaConfig = { region: 'cn', prefix: prefix }");
    expect(file).toContain('if (ev.source !== parentWin) return;');
    expect(file).toContain('s.src = scriptUrl;');
  });
});
