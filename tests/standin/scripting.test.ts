// The scripting routes of the stand-in (/api/v1/standin/*) over real sockets: without the run's
// control secret each one answers 4030 and changes nothing; seeding the ledger is bounded.

import { beforeEach, describe, expect, it } from 'vitest';
import { controlHeaders } from './control';
import { useStandin } from './fixture';
import { signedMember, type Member } from './member';

const { standin } = useStandin();

let me: Member;
let userId: string;
beforeEach(async () => {
  userId = `s${Math.random().toString(36).slice(2)}`;
  me = await signedMember(standin, userId);
});

async function script(method: string, path: string, body: unknown, secret: string | null) {
  const res = await fetch(standin.url + '/api/v1/standin/' + path, {
    method,
    headers: secret === null ? { 'Content-Type': 'application/json' } : controlHeaders(secret),
    body: method === 'GET' ? undefined : JSON.stringify(body),
  });
  return [res.status, ((await res.json()) as { code: number }).code];
}

const transactions = async () =>
  (await me.data<{ total: number }>('GET', '/api/v1/credits/transactions')).total;

describe('scripting routes', () => {
  it.each<[string, string, () => unknown]>([
    ['POST', 'llm/script', () => [{ match: '雨', content: '脚本' }]],
    ['POST', 'llm/reset', () => ({})],
    ['POST', 'pay/config', () => ({ mockAllowed: true })],
    ['POST', 'pay/order/ord1', () => ({ status: 'SUCCESS' })],
    ['POST', 'credits/seed', () => ({ userId, count: 5 })],
    ['POST', 'account/role', () => ({ userId, role: 'admin' })],
    ['POST', 'account/review', () => ({ userId, kind: 'realname', status: 2 })],
    ['POST', 'signin/config', () => ({ qr: 'real' })],
    ['GET', 'signin/sms', () => undefined],
    ['POST', 'signin/scan', () => ({ ticket: 't', confirm: true })],
    ['POST', 'signin/reset', () => ({})],
    [
      'POST',
      'studio/works',
      () => ({ userId, works: [{ title: '植入', videoUrl: 'https://x.invalid/a.mp4' }] }),
    ],
    ['POST', 'studio/options', () => ({ defaultModel: 'standin-fast' })],
    ['POST', 'admin/reports', () => [{ reasonText: 'x' }]],
    ['GET', 'asr/heard', () => undefined],
  ])('%s %s answers 4030 without the secret and changes nothing', async (method, path, body) => {
    expect(await script(method, path, body(), null)).toEqual([403, 4030]);
    expect(await script(method, path, body(), standin.controlSecret.replace(/^./, 'x'))).toEqual([403, 4030]);
    // What the refused calls would have changed is as it was.
    expect(await transactions()).toBe(0);
    expect((await me.call('GET', '/api/v1/admin/reports')).code).toBe(4030);
    expect((await me.data<{ items: unknown[] }>('GET', '/api/v1/studio/list')).items).toEqual([]);
    expect((await me.data<{ status: number }>('GET', '/api/v1/member/realname')).status).toBe(0);
  });

  it('seeds at most 1000 transactions a call, and those in one call', async () => {
    expect(await script('POST', 'credits/seed', { userId, count: 2_000_000 }, standin.controlSecret)).toEqual(
      [200, 4000],
    );
    expect(await script('POST', 'credits/seed', { userId, count: -1 }, standin.controlSecret)).toEqual([
      200, 4000,
    ]);
    expect(await transactions()).toBe(0);
    expect(await script('POST', 'credits/seed', { userId, count: 1000 }, standin.controlSecret)).toEqual([
      200, 0,
    ]);
    const first = await me.data<{ list: { description: string }[]; total: number }>(
      'GET',
      '/api/v1/credits/transactions?page=1&size=2',
    );
    expect(first.total).toBe(1000);
    // Newest first.
    expect(first.list.map((t) => t.description)).toEqual(['作品收益 #1000', '购买作品 #999']);
  });
});
