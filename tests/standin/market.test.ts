// The stand-in's case market over real sockets: listings with filters, sort and size; content
// kept from members who neither wrote nor bought a case; purchases on the shared balance;
// submissions whose shots and handoff must be JSON texts; the report intake.

import { beforeEach, describe, expect, it } from 'vitest';
import { controlHeaders } from './control';
import { useStandin } from './fixture';
import { signedMember, type Member } from './member';

const { standin, control } = useStandin();

let me: Member;
beforeEach(async () => {
  await control.reset();
  me = await signedMember(standin, `m${Math.random().toString(36).slice(2)}`);
  await script({
    listings: [
      {
        id: 'c1',
        caseType: 'novel',
        title: '雾城',
        priceTier: 'entry',
        soldCount: 5,
        listedAt: '2026-01-01',
        previewText: '雨夜',
        content: { novelText: '全文' },
      },
      {
        id: 'c2',
        caseType: 'video',
        title: 'Coffee 杯',
        priceTier: 'premium',
        soldCount: 9,
        listedAt: '2026-02-01',
      },
      {
        id: 'c3',
        caseType: 'novel',
        title: '长夜',
        priceTier: 'standard',
        soldCount: 1,
        listedAt: '2026-03-01',
      },
    ],
  });
});

async function script(body: unknown) {
  const res = await fetch(standin.url + '/api/v1/standin/market/script', {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
    body: JSON.stringify(body),
  });
  expect(res.status).toBe(200);
}

const ids = (list: { id: string }[]) => list.map((l) => l.id);
const onSale = async (query: string) =>
  ids((await me.data<{ list: { id: string }[] }>('GET', `/api/v1/cases/on-sale?${query}`)).list);

describe('listings', () => {
  it.each([
    ['size=60', ['c3', 'c2', 'c1']],
    ['sort=hot&size=2', ['c2', 'c1']],
    ['sort=priceAsc&size=60', ['c1', 'c3', 'c2']],
    ['caseType=novel&sort=priceDesc&size=60', ['c3', 'c1']],
    ['priceTier=premium&size=60', ['c2']],
    ['keyword=coffee&size=60', ['c2']],
  ])('%s', async (query, expected) => {
    expect(await onSale(query)).toEqual(expected);
  });

  it('a listing never carries its content', async () => {
    const { list } = await me.data<{ list: Record<string, unknown>[] }>(
      'GET',
      '/api/v1/cases/on-sale?size=1',
    );
    expect(Object.keys(list[0]!)).not.toContain('content');
  });
});

describe('content and purchases', () => {
  it('others get a preview only; a buyer gets the text; the balance pays, 4021 when short', async () => {
    const before = await me.data<Record<string, unknown>>('GET', '/api/v1/cases/content?caseId=c1');
    expect(before).toEqual({
      allowed: false,
      deniedReason: '购买后即可取用完整内容',
      title: '雾城',
      previewText: '雨夜',
    });
    expect(await me.data('POST', '/api/v1/cases/purchase', { caseId: 'c1' })).toEqual({
      repeat: false,
      idempotent: false,
      balanceAfter: 100,
    });
    const after = await me.data<{ allowed: boolean; novelText: string }>(
      'GET',
      '/api/v1/cases/content?caseId=c1',
    );
    expect([after.allowed, after.novelText]).toEqual([true, '全文']);
    expect(await me.data('POST', '/api/v1/cases/purchase', { caseId: 'c1' })).toMatchObject({ repeat: true });
    const short = await me.call('POST', '/api/v1/cases/purchase', { caseId: 'c2' });
    expect(short.code).toBe(4021);
    const bought = await me.data<{ list: { caseId: string; deviceId: unknown }[] }>(
      'GET',
      '/api/v1/cases/purchased',
    );
    expect(bought.list.map((p) => [p.caseId, p.deviceId])).toEqual([['c1', null]]);
  });

  it('a scripted next purchase answer', async () => {
    await script({ nextPurchase: { idempotent: true } });
    expect(await me.data('POST', '/api/v1/cases/purchase', { caseId: 'c3' })).toMatchObject({
      idempotent: true,
    });
  });
});

describe('submissions', () => {
  const form = {
    caseType: 'video',
    title: '雨夜',
    summary: '一句话',
    declareOriginal: 1,
    declareUsedPlatformAi: 0,
  };
  it.each([
    ['shots as a list', { shots: [{ prompt: 'a' }] }],
    ['shots as an empty JSON list', { shots: '[]' }],
    ['handoff as an object', { handoff: { studio: {} } }],
    ['handoff as a JSON list', { handoff: '[1]' }],
  ])('refuses %s', async (_n, extra) => {
    expect((await me.call('POST', '/api/v1/cases/submit', { ...form, ...extra })).code).toBe(4000);
  });

  it('takes JSON texts; "[reject]" answers rejected; both show in my works', async () => {
    const shots = JSON.stringify([{ no: 1, prompt: 'a', duration: 5 }]);
    expect(await me.data('POST', '/api/v1/cases/submit', { ...form, shots, localWorkId: 't1' })).toEqual({
      status: 'submitted',
      title: '雨夜',
      reason: null,
    });
    const no = await me.data<{ status: string }>('POST', '/api/v1/cases/submit', {
      ...form,
      title: '[reject] 夜',
    });
    expect(no.status).toBe('rejected');
    const mine = await me.data<{ list: { status: string; localWorkId: string }[] }>(
      'GET',
      '/api/v1/cases/my-works',
    );
    expect(mine.list.map((w) => [w.status, w.localWorkId])).toEqual([
      ['rejected', ''],
      ['reviewing', 't1'],
    ]);
  });
});

describe('reports', () => {
  it('keeps a valid report; refuses a blank explanation', async () => {
    const body = {
      targetType: 'work',
      targetId: 'c1',
      targetTitle: '雾城',
      reasonKey: 'porn',
      reasonText: '第三段',
      contact: null,
    };
    expect((await me.call('POST', '/api/v1/report', { ...body, reasonText: ' ' })).code).toBe(4000);
    await me.data('POST', '/api/v1/report', body);
    const state = (await (
      await fetch(standin.url + '/api/v1/standin/market/state', {
        headers: controlHeaders(standin.controlSecret),
      })
    ).json()) as {
      data: { reports: Record<string, unknown>[] };
    };
    expect(state.data.reports.map((r) => [r.targetId, r.reasonKey, r.contact])).toEqual([
      ['c1', 'porn', null],
    ]);
  });
});
