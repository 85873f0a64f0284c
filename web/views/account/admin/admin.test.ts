import { describe, expect, it } from 'vitest';
import {
  ageText,
  boundText,
  coefNote,
  finalPrice,
  pickTier,
  priceExample,
  type PricingMonitorData,
} from './pricingMonitor';
import { filterCounts, handleBody, reportActions } from './reportDesk';

function monitor(over: Partial<PricingMonitorData['config']> = {}, base = 10): PricingMonitorData {
  return {
    cache: { peakHour: 'peak', updatedAt: 0, userCount: 5000, serverUtil: 90, rollingMargin24h: -5 },
    baseCreditsPerShot: base,
    config: {
      peak: { start: 19, end: 23, coef: 2 },
      userTier: [
        { label: '起步', max: 1000, coef: 1 },
        { label: '成长', max: 'Infinity', coef: 1.2 },
      ],
      utilTier: [{ label: '满载', max: null, coef: 1 }],
      marginTier: [
        { label: '亏损', max: 0, coef: 1 },
        { label: '正常', max: null, coef: 1 },
      ],
      demoMode: true,
      minCoef: 0.6,
      maxCoef: 1.8,
      ...over,
    },
    log: [],
  };
}

describe('the pricing example', () => {
  it('clamps 2.4 to 1.8 in demo mode', () => {
    const e = priceExample(monitor())!;
    expect(e.coef).toBe(1.8);
    expect(e.price).toBe(18);
    expect(e.parts.map((p) => p.label)).toEqual(['高峰', '成长', '满载', '亏损']);
    expect(priceExample(monitor({ demoMode: false }))!.coefText).toBe('2.4');
  });

  it.each([
    [10, 0, 1],
    [10, 1.01, 11],
    [100, 1.1, 110],
    [10, 1, 10],
  ])('%s × %s → %s', (base, coef, want) => expect(finalPrice(base, coef)).toBe(want));

  it('takes the first tier above the value, else the first', () => {
    const tiers = [
      { label: 'a', max: 10, coef: 1 },
      { label: 'b', max: null, coef: 1 },
    ];
    expect(pickTier(tiers, 10)!.label).toBe('b');
    expect(pickTier([{ label: 'x', max: 5, coef: 1 }], 9)!.label).toBe('x');
  });

  it.each([
    [null, '%', '∞'],
    ['Infinity', ' 人', '∞'],
    ['-Infinity', '%', '-∞'],
    [85, '%', '85%'],
  ])('bound %j', (max, unit, want) => expect(boundText(max, unit)).toBe(want));

  it.each([
    [1, '标准'],
    [1.2, '+20%'],
    [0.9, '-10%'],
  ])('coefficient %s', (c, want) => expect(coefNote(c)).toBe(want));

  it.each([
    [59_000, '59 秒前'],
    [61_000, '1 分钟前'],
    [7_300_000, '2 小时前'],
  ])('age %s ms', (ms, want) => expect(ageText(0, ms)).toBe(want));
});

describe('the report desk', () => {
  it.each([
    ['pending', ['processing', 'done', 'rejected']],
    ['processing', ['done', 'rejected']],
    ['rejected', ['done']],
    ['done', []],
  ])('%s offers %o', (status, to) => expect(reportActions(status).map((a) => a.to)).toEqual(to));

  it('sends a blank note as null', () => {
    expect(handleBody(1, 'done', '   ')).toEqual({ id: 1, status: 'done', note: null });
    expect(handleBody(1, 'done', ' 已下架 ')).toEqual({ id: 1, status: 'done', note: '已下架' });
  });

  it('counts by status', () => {
    const c = filterCounts([{ status: 'pending' }, { status: 'done' }, { status: 'pending' }] as never);
    expect(c).toEqual({ all: 3, pending: 2, processing: 0, done: 1, rejected: 0 });
  });
});
