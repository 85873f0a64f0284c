import { createServer } from 'node:net';
import { beforeEach, describe, expect, it } from 'vitest';
import { installMemoryStorage } from '../../tests/standin/memoryStorage';
import { setCustomApiBase } from './base';
import { BUILTIN_API_BASE } from './buildSettings';
import {
  apiClient,
  apiGet,
  applyApiBase,
  resolveMediaUrl,
  setApiConnectivitySource,
  setApiErrorUi,
  setApiSessionSource,
  showApiError,
} from './client';
import { ApiError, type ApiErrorKind } from './errors';
import { forgetServerTrust } from './signing';

const shown: unknown[] = [];
let token: string | null = null;
let cleared = 0;

beforeEach(() => {
  installMemoryStorage();
  shown.length = 0;
  token = null;
  cleared = 0;
  setApiErrorUi({
    toast: (type, text) => shown.push(['toast', type, text]),
    alert: (text, title, o) => shown.push(['alert', o.type ?? '', title, text, o.confirmText ?? '']),
  });
  setApiSessionSource({ getToken: () => token, clearSession: () => ((token = null), cleared++) });
});

describe('the standard error UI', () => {
  it.each<[number | undefined, string, ApiErrorKind | undefined, unknown[]]>([
    [-1, '无法连接到云端', 'network', []],
    [
      4021,
      '',
      undefined,
      [['alert', 'warning', '积分不足', '积分不足，请前往充值（积分不足，请充值）', '去充值']],
    ],
    [
      4022,
      '冻结中',
      undefined,
      [['alert', 'warning', '积分不足', '积分不足，请前往充值（冻结中）', '去充值']],
    ],
    [4023, '', undefined, [['toast', 'warning', '验证码错误或已过期']]],
    [4024, '锁定 10 分钟', undefined, [['toast', 'warning', '锁定 10 分钟']]],
    [4290, '', undefined, [['toast', 'warning', '请求过于频繁，请稍后再试']]],
    [
      5030,
      '别的说法',
      undefined,
      [['alert', 'warning', '系统维护', '服务维护中，预计短时间内恢复，请稍后再来。', '']],
    ],
    [4014, '时间不对', undefined, [['toast', 'error', '请求签名校验失败，请刷新页面重试']]],
    [4040, '', undefined, [['toast', 'error', '资源不存在']]],
    [4025, '', undefined, [['toast', 'error', '操作失败']]],
    [5022, '上游说明', undefined, [['toast', 'error', '上游说明']]],
  ])('code %s message %j', (code, message, kind, expected) => {
    showApiError(new ApiError({ code, message, kind }));
    expect(shown).toEqual(expected);
  });

  it('an auth failure while signed out clears the session and shows nothing', () => {
    showApiError(new ApiError({ code: 4011 }));
    expect([shown, cleared]).toEqual([[], 1]);
  });

  it('an auth failure while signed in clears the session and shows the 会话过期 alert', () => {
    token = 't';
    showApiError(new ApiError({ code: 4013, message: '账号已在别处登录' }));
    expect(token).toBeNull();
    expect(shown).toEqual([['alert', 'warning', '会话过期', '登录已失效，请重新登录', '去登录']]);
  });

  it('other errors show their message', () => {
    showApiError(new Error('坏了'));
    showApiError('x');
    expect(shown).toEqual([
      ['toast', 'error', '坏了'],
      ['toast', 'error', '操作失败'],
    ]);
  });
});

describe('resolveMediaUrl', () => {
  it.each([
    ['', ''],
    [null, ''],
    [undefined, ''],
    ['https://cdn.example.com/a.mp4', 'https://cdn.example.com/a.mp4'],
    ['HTTP://cdn.example.com/a.mp4', 'HTTP://cdn.example.com/a.mp4'],
    ['blob:http://x/1', 'blob:http://x/1'],
    ['DATA:image/png;base64,AA', 'DATA:image/png;base64,AA'],
    ['/media/a.png', 'https://gw.example.com/media/a.png'],
    ['media/a.png', 'https://gw.example.com/media/a.png'],
  ])('%j -> %j', (path, url) => {
    setCustomApiBase('https://gw.example.com');
    expect(resolveMediaUrl(path)).toBe(url);
  });
});

it('applyApiBase copies the base in force into the client', () => {
  setCustomApiBase('http://127.0.0.1:9');
  applyApiBase();
  expect(apiClient.defaults.baseURL).toBe('http://127.0.0.1:9');
  setCustomApiBase('');
  applyApiBase();
  expect(apiClient.defaults.baseURL).toBe(BUILTIN_API_BASE);
});

/** A loopback port nothing listens on. */
async function closedPort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const port = (server.address() as { port: number }).port;
  await new Promise<void>((done) => server.close(() => done()));
  return port;
}

it('a key exchange that reaches no service is a network failure: nothing shown, the gate told', async () => {
  setCustomApiBase(`http://127.0.0.1:${await closedPort()}`);
  applyApiBase();
  forgetServerTrust();
  const failures: string[] = [];
  setApiConnectivitySource(() => ({
    blocksBusiness: false,
    reportOk: () => undefined,
    reportFail: (reason) => failures.push(reason),
  }));
  try {
    // The second call meets the throttled failure of the first one.
    for (const path of ['/api/v1/auth/profile', '/api/v1/app/config']) {
      const err = await apiGet(path).catch((e: unknown) => e);
      expect(err).toBeInstanceOf(ApiError);
      expect((err as ApiError).kind).toBe('network');
    }
    expect(shown).toEqual([]);
    expect(failures).toEqual(['与云端协商密钥失败：无法连接到云端', '与云端协商密钥失败：无法连接到云端']);
  } finally {
    setApiConnectivitySource(null);
    forgetServerTrust();
    setCustomApiBase('');
    applyApiBase();
  }
});
