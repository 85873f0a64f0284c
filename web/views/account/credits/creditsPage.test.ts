import { describe, expect, it } from 'vitest';
import type { Voucher } from '@/stores/credits';
import {
  noteRatio,
  pageCount,
  pageTarget,
  ratioText,
  txCategory,
  voucherSections,
  voucherView,
} from './creditsPage';

const voucher = (over: Partial<Voucher>): Voucher => ({
  voucherId: 'v',
  status: 'ACTIVE',
  usableNow: true,
  type: 'OFF_PEAK_30',
  source: 'MANUAL_GRANT',
  validWindowLabel: '23:00-08:00',
  validUntil: new Date(2026, 2, 7, 9, 5).toISOString(),
  discount: 0.3,
  ...over,
});

describe('voucher cards', () => {
  it.each([
    [0.25, 25, '打 7.5 折（少付 25% 积分）'],
    [0.3, 30, '打 7 折（少付 30% 积分）'],
  ])('discount %s', (discount, percent, hint) => {
    const v = voucherView(voucher({ discount }));
    expect(v.percent).toBe(percent);
    expect(v.hint).toBe(` 夜间闲时（23:00-08:00）生成视频，${hint}`);
    expect(v.expiry).toBe('3月7日 09:05 到期');
    expect(v.title).toBe('夜间闲时折扣券');
  });

  it.each([
    [{ status: 'USED' }, '已使用'],
    [{ status: 'EXPIRED' }, '已过期'],
    [{ status: 'FROZEN' }, '不可用'],
    [{ usableNow: false }, '待到夜间闲时可用'],
    [{}, '可立即使用'],
  ])('chip of %o', (over, chip) => expect(voucherView(voucher(over)).chip).toBe(chip));

  it('lists usable and spent vouchers apart', () => {
    const s = voucherSections([
      voucher({}),
      voucher({ usableNow: false }),
      voucher({ status: 'USED', usableNow: false }),
    ]);
    expect([s.usable.length, s.spent.length]).toEqual([1, 1]);
  });
});

describe('transactions', () => {
  it.each([
    ['earning_settle', '', 'reward'],
    ['redeem', 'case_earning_redeem', 'redeem'],
    ['x', 'case_earning', 'reward'],
    ['redeem', '', 'redeem'],
    ['recharge', '', 'recharge'],
    ['grant', '', 'reward'],
    ['refund', '', 'refund'],
    ['settle', 'case_buy', 'purchase'],
    ['settle', 'video', 'consume'],
    ['consume', '', 'other'],
  ])('%s / %s → %s', (type, bizType, want) => expect(txCategory({ type, bizType })).toBe(want));

  it('pages 41 rows in 3 and clamps the asked page', () => {
    const pages = pageCount(41);
    expect(pages).toBe(3);
    expect(pageCount(0)).toBe(1);
    expect(pageTarget(0, 2, pages)).toBe(1);
    expect(pageTarget(4, 2, pages)).toBe(3);
    expect(pageTarget('x', 2, pages)).toBe(1);
    expect(pageTarget(1, 1, pages)).toBeNull();
  });
});

describe('ratios', () => {
  it.each([
    [0.4, '40%'],
    [0.355, '35.5%'],
    [null, '—'],
  ])('%s', (r, want) => expect(ratioText(r)).toBe(want));

  it('falls back to the default and then to 40 %', () => {
    expect(noteRatio({ ratio: null, defaultRatio: 0.5 })).toBe('50%');
    expect(noteRatio(null)).toBe('40%');
  });
});

describe('earnings notes', () => {
  it('names the member own ratio of a period and the next change', async () => {
    const { ratioPeriodNote, nextRatioNote, earningsFailure } = await import('./creditsPage');
    expect(ratioPeriodNote({ fromPeriod: '2026-11', isDefault: false, period: '2026-12' })).toBe(
      '（本期 2026-12 为平台给你的专属分成）',
    );
    expect(ratioPeriodNote({ fromPeriod: '2026-11', isDefault: true, period: '2026-12' })).toBe('');
    expect(nextRatioNote({ nextChanged: true, nextPeriod: '2027-01', nextRatio: 0.35 })).toContain(
      '调整为 35%',
    );
    expect(earningsFailure('x')).toBe('收益加载失败，请稍后重试');
    expect(earningsFailure(new Error('断了'))).toBe('断了');
  });
});
