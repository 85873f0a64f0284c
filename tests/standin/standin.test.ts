// The stand-in service itself: what its verifier answers for raw signed requests, bearer
// tokens, CORS, the control channel's faults, and the server key kept across restarts.

import { beforeEach, describe, expect, it } from 'vitest';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { installMemoryStorage } from './memoryStorage';
import { hmacHex, signingText } from '../../service/kit';
import { controlHeaders } from './control';
import { useStandin } from './fixture';
import { startService } from '../../service/server';
import { setCustomApiBase } from '../../web/api/base';
import { ensureSigningSession, forgetServerTrust } from '../../web/api/signing';

const { standin } = useStandin();
let session: { keyId: string; secret: string };

beforeEach(async () => {
  installMemoryStorage();
  setCustomApiBase(standin.url);
  forgetServerTrust();
  standin.reset();
  session = await ensureSigningSession();
});

interface Raw {
  method?: string;
  path?: string;
  body?: string;
  ts?: string;
  nonce?: string;
  keyId?: string;
  signPath?: string;
  signBody?: string;
  headers?: Record<string, string>;
  omit?: string;
  /** Writes the signature in upper case (the hex the service compares is lower case). */
  upperSign?: boolean;
}

async function send(r: Raw = {}) {
  const method = r.method ?? 'POST';
  const path = r.path ?? '/api/v1/standin/echo?x=1';
  const ts = r.ts ?? String(Math.floor(Date.now() / 1000));
  const nonce = r.nonce ?? Math.random().toString(16).slice(2).padEnd(32, '0');
  const body = r.body ?? '{"a":1}';
  const sign = hmacHex(
    session.secret,
    signingText(ts, nonce, method, r.signPath ?? path.split('?')[0]!, r.signBody ?? body),
  );
  const headers: Record<string, string> = {
    'Content-Type': 'application/json',
    'X-Ts': ts,
    'X-Nonce': nonce,
    'X-Key-Id': r.keyId ?? session.keyId,
    'X-Sign': r.upperSign ? sign.toUpperCase() : sign,
    ...r.headers,
  };
  if (r.omit) delete headers[r.omit];
  const res = await fetch(standin.url + path, { method, headers, body: method === 'GET' ? undefined : body });
  const env = (await res.json()) as { code: number; message: string; data: unknown; traceId: string };
  return { status: res.status, env, headers: res.headers };
}

describe('the verifier', () => {
  it('accepts a request signed over the path without query and the raw body', async () => {
    const { status, env, headers } = await send();
    expect([status, env.code]).toEqual([200, 0]);
    expect(env.data).toMatchObject({ method: 'POST', query: { x: '1' }, body: { a: 1 } });
    expect(env.traceId).toMatch(/^[0-9a-f]{16}$/);
    expect(headers.get('x-trace-id')).toBe(env.traceId);
  });

  it.each<[string, Raw, number]>([
    ['a missing X-Sign', { omit: 'X-Sign' }, 4016],
    ['a missing X-Ts', { omit: 'X-Ts' }, 4016],
    ['a body other than the signed one', { signBody: '{"a":2}' }, 4016],
    ['a path other than the signed one', { signPath: '/api/v1/standin/other' }, 4016],
    ['an unknown key', { keyId: 'k_unknown' }, 4018],
    ['a time stamp 301 s old', { ts: String(Math.floor(Date.now() / 1000) - 301) }, 4014],
    ['a time stamp that is not a number', { ts: '12a' }, 4014],
    ['the right signature in upper case', { upperSign: true }, 4016],
    ['a correctly signed body that is not JSON', { body: '{"a":', signBody: '{"a":' }, 4000],
  ])('answers %s with %i', async (_what, raw, code) => {
    const { status, env } = await send(raw);
    expect([status, env.code]).toEqual([code === 4000 ? 400 : 401, code]);
  });

  it('answers a repeated nonce with 4015', async () => {
    expect((await send({ nonce: 'n'.repeat(32) })).env.code).toBe(0);
    expect((await send({ nonce: 'n'.repeat(32) })).env.code).toBe(4015);
  });

  it('answers 4018 once the keys are expired', async () => {
    standin.expireKeys();
    expect((await send()).env.code).toBe(4018);
  });

  it('answers unknown paths with 4040 and wrong methods with 4050', async () => {
    expect((await send({ path: '/api/v1/standin/none' })).env.code).toBe(4040);
    expect((await send({ method: 'PUT' })).env.code).toBe(4050);
  });
});

describe('bearer tokens', () => {
  it.each([
    ['no token', null, 4010],
    ['an unknown token', 'tk_nope', 4011],
    ['an expired token', 'expire', 4011],
    ['a token signed in elsewhere', 'kick', 4013],
    ['a valid token', 'ok', 0],
  ])('%s answers %i', async (_what, kind, code) => {
    let token = kind;
    if (kind === 'expire' || kind === 'kick' || kind === 'ok') {
      token = standin.tokens.issue('u1').token;
      if (kind === 'expire') standin.tokens.expire(token);
      if (kind === 'kick') standin.tokens.kick(token);
    }
    const r = await send({
      method: 'GET',
      path: '/api/v1/standin/private',
      body: '',
      headers: token ? { Authorization: 'Bearer ' + token } : {},
    });
    expect(r.env.code).toBe(code);
    expect(r.status).toBe(code === 0 ? 200 : 401);
    expect(standin.requestLog().at(-1)!.bearer).toBe(!!token);
  });
});

describe('CORS and the control channel', () => {
  const secret = () => standin.controlSecret;
  it.each<[string, string, string, () => string | null, number, number]>([
    // what, method, path, secret sent, HTTP status, code
    ['the log without the secret', 'GET', '/__standin/log', () => null, 403, 4030],
    ['a token without the secret', 'POST', '/__standin/tokens', () => null, 403, 4030],
    ['a reset with a wrong secret', 'POST', '/__standin/reset', () => secret().slice(1) + 'x', 403, 4030],
    ['the market script without the secret', 'POST', '/api/v1/standin/market/script', () => null, 403, 4030],
    [
      'the kept account data without the secret',
      'GET',
      '/api/v1/standin/account/secrets',
      () => null,
      403,
      4030,
    ],
    ['the log with the secret', 'GET', '/__standin/log', secret, 200, 0],
    ['the market script with the secret', 'POST', '/api/v1/standin/market/script', secret, 200, 0],
  ])('control: %s', async (_what, method, path, given, status, code) => {
    const headers: Record<string, string> = { 'Content-Type': 'application/json' };
    const s = given();
    if (s !== null) headers['X-Standin-Secret'] = s;
    const res = await fetch(standin.url + path, {
      method,
      headers,
      body: method === 'GET' ? undefined : '{}',
    });
    expect([res.status, ((await res.json()) as { code: number }).code]).toEqual([status, code]);
  });

  it('refuses a control call whose body is not JSON, once the secret is right', async () => {
    const res = await fetch(standin.url + '/__standin/faults', {
      method: 'POST',
      headers: controlHeaders(secret()),
      body: '[{"path":',
    });
    expect([res.status, ((await res.json()) as { code: number }).code]).toEqual([400, 4000]);
  });

  it.each<[string, boolean]>([
    ['quorix://app', true],
    ['http://127.0.0.1:1', true],
    ['http://127.0.0.1:2', false],
    ['http://localhost:1', false],
    ['https://evil.example', false],
    ['null', false],
  ])('lets pages of %s read answers: %s', async (origin, allowed) => {
    standin.allowOrigin('http://127.0.0.1:1');
    const res = await fetch(standin.url + '/api/v1/capabilities', { headers: { Origin: origin } });
    expect(res.headers.get('access-control-allow-origin')).toBe(allowed ? origin : null);
    const own = await fetch(standin.url + '/api/v1/capabilities', { headers: { Origin: standin.altUrl } });
    expect(own.headers.get('access-control-allow-origin')).toBe(standin.altUrl);
  });

  it('answers a preflight and exposes the trace id and retry-after', async () => {
    standin.allowOrigin('http://127.0.0.1:1');
    const res = await fetch(standin.url + '/api/v1/standin/echo', {
      method: 'OPTIONS',
      headers: {
        Origin: 'http://127.0.0.1:1',
        'Access-Control-Request-Method': 'POST',
        'Access-Control-Request-Headers': 'x-sign,x-ts',
      },
    });
    expect(res.status).toBe(204);
    expect(res.headers.get('access-control-allow-origin')).toBe('http://127.0.0.1:1');
    expect(res.headers.get('access-control-allow-headers')).toBe('x-sign,x-ts');
    expect(res.headers.get('access-control-expose-headers')).toBe(
      'x-trace-id, retry-after, content-range, accept-ranges',
    );
  });

  it('queues faults by HTTP, in order, with Retry-After', async () => {
    await fetch(standin.url + '/__standin/faults', {
      method: 'POST',
      headers: controlHeaders(standin.controlSecret),
      body: JSON.stringify([
        { path: '/api/v1/standin/*', status: 429, code: 4290, retryAfter: '7' },
        { method: 'POST', path: '/api/v1/standin/echo', html: '<p>gw</p>' },
      ]),
    });
    const first = await send();
    expect([first.status, first.env.code, first.headers.get('retry-after')]).toEqual([429, 4290, '7']);
    const second = await fetch(standin.url + '/api/v1/standin/echo', { method: 'POST', body: '' });
    expect([second.status, await second.text()]).toEqual([502, '<p>gw</p>']);
    expect((await send()).env.code).toBe(0);
    const log = standin.requestLog().filter((e) => e.path !== '/api/v1/handshake');
    expect(log.map((e) => [e.status, e.code, e.fault])).toEqual([
      [429, 4290, true],
      [502, null, true],
      [200, 0, false],
    ]);
    // The log keeps no token and no secret.
    expect(JSON.stringify(log)).not.toContain(session.secret);
  });

  it.each<[string, number, boolean, number]>([
    // what, body bytes, length announced, HTTP status
    ['a body at the limit', 1024, true, 404],
    ['a body one byte above, announced', 1025, true, 413],
    ['a body above, sent in pieces without a length', 4096, false, 413],
  ])('bounds the body: %s', async (_what, bytes, announced, status) => {
    const small = await startService({ maxBodyBytes: 1024, alsoIpv6: false });
    try {
      const body = 'x'.repeat(bytes);
      const res = await fetch(small.url + '/upload', {
        method: 'POST',
        body: announced
          ? body
          : new ReadableStream({
              start(c) {
                for (let at = 0; at < bytes; at += 512)
                  c.enqueue(new TextEncoder().encode(body.slice(at, at + 512)));
                c.close();
              },
            }),
        ...(announced ? {} : { duplex: 'half' }),
      } as RequestInit);
      expect(res.status).toBe(status);
      if (status === 413) expect(((await res.json()) as { code: number }).code).toBe(4130);
      // The service goes on answering.
      expect((await fetch(small.url + '/api/v1/capabilities')).status).toBe(200);
    } finally {
      await small.close();
    }
  });

  it('keeps the server key in its state folder across restarts, and a rotation persists', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'standin-state-'));
    const a = await startService({ stateDir: dir, alsoIpv6: false });
    const first = a.serverPub;
    await a.close();
    const b = await startService({ stateDir: dir, alsoIpv6: false });
    expect(b.serverPub).toBe(first);
    b.rotateKey();
    const rotated = b.serverPub;
    await b.close();
    const c = await startService({ stateDir: dir, alsoIpv6: false });
    expect(c.serverPub).toBe(rotated);
    expect(rotated).not.toBe(first);
    expect(Buffer.from(rotated, 'base64url')).toHaveLength(65);
    await c.close();
  });
});
