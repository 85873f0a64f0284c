import { beforeEach, describe, expect, it, vi } from 'vitest';

const calls = vi.hoisted(() => [] as unknown[][]);
vi.mock('@/api', async (orig) => {
  const real = await orig<typeof import('@/api')>();
  return {
    ...real,
    apiPost: async (...args: unknown[]) => (calls.push(['POST', ...args]), { balanceAfter: 7 }),
    apiGet: async (...args: unknown[]) => (calls.push(['GET', ...args]), { list: 'not a list' }),
  };
});

import {
  listOnSaleCases,
  marketTimeText,
  moneyText,
  myWorkTone,
  onSaleParams,
  priceText,
  purchaseCase,
  settlementTone,
  submitBody,
} from './caseMarket';

beforeEach(() => {
  calls.length = 0;
});

describe('priceText', () => {
  it.each([
    [
      'standard 300 labelled',
      { priceCredits: 300, priceTier: 'standard', priceLabel: '标准' },
      '标准 · 300 积分',
    ],
    ['custom 250', { priceCredits: 250, priceTier: 'custom', priceLabel: '自定义' }, '250 积分'],
    ['no label', { priceCredits: 100, priceTier: 'entry' }, '100 积分'],
    ['price 0', { priceCredits: 0, priceTier: 'entry', priceLabel: '入门' }, ''],
    ['no price', { priceTier: 'entry', priceLabel: '入门' }, ''],
  ])('%s', (_n, listing, text) => {
    expect(priceText(listing)).toBe(text);
  });
});

describe('money and times', () => {
  it.each([
    [12.5, '¥12.50'],
    ['3', '¥3.00'],
    ['abc', '¥0.00'],
    [null, '¥0.00'],
    [Number.NaN, '¥0.00'],
  ])('money %s', (v, text) => expect(moneyText(v)).toBe(text));

  it('times are local, zero-padded; raw text when not a date; nothing when empty', () => {
    expect(marketTimeText(new Date(2026, 0, 5, 7, 3).getTime())).toBe('2026-01-05 07:03');
    expect(marketTimeText('下周')).toBe('下周');
    expect(marketTimeText('')).toBe('');
    expect(marketTimeText(null)).toBe('');
  });

  it('tones', () => {
    expect(['published', 'reviewing', 'rejected', 'offline'].map(myWorkTone)).toEqual([
      'green',
      'blue',
      'red',
      'grey',
    ]);
    expect(['paid', 'applied', 'void', 'pending'].map(settlementTone)).toEqual([
      'green',
      'blue',
      'red',
      'grey',
    ]);
  });
});

describe('requests', () => {
  it('the shop query leaves empty values out and trims the keyword', async () => {
    expect(
      onSaleParams({ caseType: '', priceTier: 'entry', sort: 'new', keyword: '  雾 ', size: 6 }),
    ).toEqual({
      priceTier: 'entry',
      sort: 'new',
      keyword: '雾',
      size: 6,
    });
    expect(await listOnSaleCases({ keyword: ' ', size: 60 })).toEqual({ list: [] });
    expect(calls).toEqual([['GET', '/api/v1/cases/on-sale', { params: { size: 60 } }]]);
  });

  it('a purchase sends the case id and no device id', async () => {
    expect(await purchaseCase('c9')).toEqual({ balanceAfter: 7 });
    expect(calls).toEqual([['POST', '/api/v1/cases/purchase', { caseId: 'c9' }, {}]]);
  });

  const base = {
    caseType: 'video' as const,
    title: 't',
    summary: 's',
    declareOriginal: 1 as const,
    declareUsedPlatformAi: 0 as const,
  };
  it.each([
    [
      'a shot list and a handoff object become JSON texts',
      { shots: [{ prompt: 'p', duration: 5 }], handoff: { studio: { mode: 'video' as const, prompt: 'p' } } },
      { shots: '[{"prompt":"p","duration":5}]', handoff: '{"studio":{"mode":"video","prompt":"p"}}' },
    ],
    ['an empty list and a null handoff are left out', { shots: [], handoff: null }, {}],
    ['a handoff that is a list is left out', { handoff: [] as never }, {}],
    ['absent optional fields stay absent', { genre: undefined, novelText: undefined }, {}],
  ])('%s', (_n, extra, expected) => {
    expect(submitBody({ ...base, ...extra })).toEqual({ ...base, ...expected });
  });
});
