import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createHmac } from 'node:crypto';
import { installMemoryStorage } from '../../tests/standin/memoryStorage';
import { startService, type LocalService } from '../../service/server';
import { setCustomApiBase } from './base';
import { HKDF_INFO_LABEL, PROOF_TAG } from './buildSettings';
import {
  LEGACY_PIN_KEY,
  PIN_KEY,
  base64UrlDecode,
  base64UrlEncode,
  dropSigningSession,
  ensureSigningSession,
  fingerprintOf,
  forgetServerTrust,
  getSigningStatus,
  readPins,
  signRequest,
  signedPathOf,
} from './signing';

let standin: LocalService;
let storage: Storage;
beforeAll(async () => {
  standin = await startService();
});
afterAll(() => standin.close());
beforeEach(() => {
  storage = installMemoryStorage();
  setCustomApiBase(standin.url);
  forgetServerTrust();
  standin.reset();
});

describe('build settings', () => {
  it('the info label has 17 and the proof tag 12 ASCII characters', () => {
    expect(HKDF_INFO_LABEL).toMatch(/^quorix[\x21-\x7e]{11}$/);
    expect(PROOF_TAG).toMatch(/^[\x21-\x7e]{12}$/);
  });
});

describe('the signing text', () => {
  it.each([
    ['GET', '/api/v1/works?page=2&q=a', undefined, 'GET', '/api/v1/works', ''],
    ['get', '/api/v1/works', undefined, 'GET', '/api/v1/works', ''],
    ['POST', '/api/v1/works', {}, 'POST', '/api/v1/works', '{}'],
    ['POST', '/api/v1/works', { b: [1, '二'], a: null }, 'POST', '/api/v1/works', '{"b":[1,"二"],"a":null}'],
    ['POST', '/api/v1/works', 'already text', 'POST', '/api/v1/works', 'already text'],
    [
      'DELETE',
      'https://other.example.com:8443/api/v1/works/7?x=1',
      undefined,
      'DELETE',
      '/api/v1/works/7',
      '',
    ],
    ['POST', 'api/v1/works', null, 'POST', '/api/v1/works', ''],
    ['GET', '/api/v1/capabilities/extra', undefined, 'GET', '/api/v1/capabilities/extra', ''],
  ])('%s %s with body %j signs %s %s and %j', async (method, url, body, sMethod, sPath, sBody) => {
    const signed = await signRequest({ method, url, headers: { Authorization: 'Bearer t' }, body });
    const { secret, keyId } = await ensureSigningSession();
    const h = signed.headers;
    expect(h['X-Key-Id']).toBe(keyId);
    expect(h['X-Ts']).toMatch(/^\d+$/);
    expect(Math.abs(Number(h['X-Ts']) - Date.now() / 1000)).toBeLessThan(5);
    expect(h['X-Nonce']).toMatch(/^[0-9a-f]{32}$/);
    expect(h.Authorization).toBe('Bearer t');
    const text = [h['X-Ts'], h['X-Nonce'], sMethod, sPath, sBody].join('\n');
    expect(h['X-Sign']).toBe(
      createHmac('sha256', Buffer.from(secret, 'utf8')).update(text, 'utf8').digest('hex'),
    );
    // What is sent is what was signed.
    expect(signed.body ?? '').toBe(sBody);
  });

  it.each(['/api/v1/capabilities', '/api/v1/capabilities?x=1', 'http://h.example.com/api/v1/capabilities?x'])(
    '%s is sent unsigned without a handshake',
    async (url) => {
      const signed = await signRequest({ method: 'GET', url, headers: {} });
      expect(signed.headers).toEqual({});
      expect(standin.requestLog()).toEqual([]);
    },
  );

  it('signedPathOf strips scheme, host and query', () => {
    expect(signedPathOf('https://h.example.com/a/b?c=d?e')).toBe('/a/b');
    expect(signedPathOf('/a?')).toBe('/a');
  });
});

describe('encodings', () => {
  it('Base64url drops and restores padding', () => {
    const bytes = new Uint8Array([0xfb, 0xff, 0xbf, 0x01]);
    const text = base64UrlEncode(bytes);
    expect(text).toBe('-_-_AQ');
    expect([...base64UrlDecode(text)!]).toEqual([...bytes]);
    expect([...base64UrlDecode(text + '==')!]).toEqual([...bytes]);
    expect(base64UrlDecode('a+b/')).toBeNull();
  });

  it('the fingerprint is taken over the key text, so a padded spelling differs', async () => {
    const pub = standin.serverPub + 'A';
    expect(await fingerprintOf(pub)).not.toBe(await fingerprintOf(pub + '='));
    expect(await fingerprintOf(standin.serverPub)).toBe(standin.fingerprint);
  });
});

describe('pins', () => {
  it.each([
    ['missing', null, {}],
    ['not JSON', '{', {}],
    ['an array', '[{"pub":"x"}]', {}],
    ['a number', '7', {}],
    [
      'mixed entries',
      JSON.stringify({
        a: { pub: 'P', fp: 'F', at: 5 },
        b: { pub: '' },
        c: 'x',
        d: { pub: 'Q', fp: 3, at: 'late' },
      }),
      { a: { pub: 'P', fp: 'F', at: 5 }, d: { pub: 'Q', fp: '', at: 0 } },
    ],
  ])('reading %s', (_what, text, pins) => {
    if (text !== null) storage.setItem(PIN_KEY, text);
    expect(readPins()).toEqual(pins);
  });

  it('the first handshake pins the key for the base; the status reports it; forgetting removes the key', async () => {
    await ensureSigningSession();
    const pins = readPins();
    expect(Object.keys(pins)).toEqual([standin.url]);
    expect(pins[standin.url]).toMatchObject({ pub: standin.serverPub, fp: standin.fingerprint });
    const status = await getSigningStatus();
    expect(status).toMatchObject({ base: standin.url, pinned: true, fingerprint: standin.fingerprint });
    expect(status.keyId).toMatch(/^k_/);
    forgetServerTrust();
    expect(storage.getItem(PIN_KEY)).toBeNull();
    expect(await getSigningStatus()).toEqual({
      base: standin.url,
      pinned: false,
      fingerprint: '',
      pinnedAt: 0,
      keyId: '',
      expireAt: 0,
    });
  });

  it('a differing legacy pin is only a console warning on first trust', async () => {
    storage.setItem(LEGACY_PIN_KEY, 'old-key');
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await ensureSigningSession();
    expect(warn).toHaveBeenCalledWith(
      '[handshake] 旧版未分区的信任记录与本服务器不一致，本次按首次信任处理：' + standin.url,
    );
    expect(storage.getItem(LEGACY_PIN_KEY)).toBe('old-key');
    warn.mockRestore();
  });
});

describe('handshake answers that are refused', () => {
  const good = { proto: 1, keyId: 'k1', serverPub: 'x', expireAt: 9e9, proof: 'p' };
  it.each([
    [{ code: 4000, message: '' }, '与云端协商密钥失败：服务端返回 code=4000', true],
    [{ code: 4000, message: '坏了' }, '与云端协商密钥失败：坏了', true],
    [{ code: 0, data: null }, '与云端协商密钥失败：ok', true],
    [{ body: 'not json' }, '与云端协商密钥失败：云端响应不是有效的 JSON', true],
    [
      { status: 404, body: '' },
      '云端服务端不支持密钥协商（/api/v1/handshake 不存在），请把服务端升级到与本客户端配套的版本',
      false,
    ],
    [{ status: 503, body: '' }, '与云端协商密钥失败（HTTP 503）', true],
    [
      { code: 0, data: { ...good, proto: 2 } },
      '握手协议版本不一致（服务端 2，本客户端 1），请检查两端版本',
      false,
    ],
    [
      { code: 0, data: { ...good, proof: '' } },
      '云端握手响应字段不完整（keyId / serverPub / expireAt / proof 必须都有）',
      false,
    ],
    [
      { code: 0, data: { ...good, serverPub: 'AAAA' } },
      '云端下发的 serverPub 不是 65 字节未压缩点（实际 3）',
      false,
    ],
  ])('%j fails with %j (throttled: %s)', async (fault, message, throttled) => {
    standin.addFault({ path: '/api/v1/handshake', times: 2, ...fault });
    await expect(ensureSigningSession()).rejects.toThrow(message);
    await expect(ensureSigningSession()).rejects.toThrow(message);
    const handshakes = standin.requestLog().filter((e) => e.path === '/api/v1/handshake').length;
    expect(handshakes).toBe(throttled ? 1 : 2);
  });

  it('a wrong proof is refused and nothing is pinned', async () => {
    // A man in the middle can relay the service's key but cannot produce its proof.
    standin.addFault({
      path: '/api/v1/handshake',
      code: 0,
      data: { ...good, serverPub: standin.serverPub, proof: '0'.repeat(64) },
    });
    await expect(ensureSigningSession()).rejects.toThrow(`云端证明串校验失败（${PROOF_TAG} 不匹配）`);
    expect(readPins()).toEqual({});
  });

  it('a handshake that hangs gives up after its time-out', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      standin.addFault({ path: '/api/v1/handshake', delayMs: 60_000 });
      const p = ensureSigningSession();
      const check = expect(p).rejects.toThrow('与云端协商密钥超时（15 秒无响应）');
      await vi.waitFor(() => expect(standin.requestLog()).toHaveLength(1));
      await vi.advanceTimersByTimeAsync(15_000);
      await check;
    } finally {
      vi.useRealTimers();
      standin.clearFaults();
    }
  });

  it('dropping the session makes the next request negotiate again', async () => {
    const a = await ensureSigningSession();
    expect((await ensureSigningSession()).keyId).toBe(a.keyId);
    dropSigningSession();
    expect((await ensureSigningSession()).keyId).not.toBe(a.keyId);
  });
});
