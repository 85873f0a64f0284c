// The credits page's logic: what a voucher card shows, the voucher sections, the transaction
// categories, the pager and the revenue ratio texts.
import type { CreditTransaction, Voucher } from '@/stores/credits';

export const TX_PAGE_SIZE = 20;

export interface VoucherView {
  percent: number;
  title: string;
  window: string;
  expiry: string;
  chip: string;
  chipTone: 'good' | 'waiting' | 'muted';
  source: string;
  hint: string;
}

const VOUCHER_SOURCES: Readonly<Record<string, string>> = {
  PEAK_VIDEO_GEN: '高峰时段生成视频奖励',
  OFF_PEAK_VIDEO_GEN: '夜间闲时生成视频奖励',
  MANUAL_GRANT: '系统赠送',
  INVITE_REWARD: '邀请好友奖励',
  BIRTHDAY_GIFT: '生日福利',
};

/** "{month}月{day}日 {HH}:{mm} 到期" in local time. */
export function voucherExpiry(value: unknown): string {
  const d = new Date(value as string);
  if (value === '' || value === null || value === undefined || Number.isNaN(d.getTime())) return '';
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getMonth() + 1}月${d.getDate()}日 ${p(d.getHours())}:${p(d.getMinutes())} 到期`;
}

export function voucherView(v: Voucher): VoucherView {
  const percent = Math.round((Number(v.discount) || 0) * 100);
  const z = (100 - percent) / 10;
  const zText = Number.isInteger(z) ? String(z) : z.toFixed(1);
  let chip: string;
  let chipTone: VoucherView['chipTone'] = 'muted';
  if (v.status === 'USED') chip = '已使用';
  else if (v.status === 'EXPIRED') chip = '已过期';
  else if (v.status !== 'ACTIVE') chip = '不可用';
  else if (v.usableNow) {
    chip = '可立即使用';
    chipTone = 'good';
  } else {
    chip = '待到夜间闲时可用';
    chipTone = 'waiting';
  }
  return {
    percent,
    title: v.type === 'OFF_PEAK_30' ? '夜间闲时折扣券' : String(v.type ?? ''),
    window: v.validWindowLabel ?? '',
    expiry: voucherExpiry(v.validUntil),
    chip,
    chipTone,
    source: VOUCHER_SOURCES[v.source] ?? '活动奖励',
    hint: ` 夜间闲时（23:00-08:00）生成视频，打 ${zText} 折（少付 ${percent}% 积分）`,
  };
}

export function voucherSections(list: readonly Voucher[]) {
  return {
    usable: list.filter((v) => v.usableNow === true),
    spent: list.filter((v) => v.status === 'USED' || v.status === 'EXPIRED'),
  };
}

export type TxCategory = 'reward' | 'redeem' | 'recharge' | 'refund' | 'purchase' | 'consume' | 'other';

export function txCategory(tx: Pick<CreditTransaction, 'type' | 'bizType'>): TxCategory {
  const type = String(tx.type ?? '');
  const biz = String(tx.bizType ?? '');
  if (type.startsWith('earning') || biz === 'case_earning' || biz === 'case_earning_redeem')
    return type === 'redeem' ? 'redeem' : 'reward';
  switch (type) {
    case 'redeem':
      return 'redeem';
    case 'recharge':
      return 'recharge';
    case 'grant':
      return 'reward';
    case 'refund':
      return 'refund';
    case 'settle':
      return biz === 'case_buy' ? 'purchase' : 'consume';
    default:
      return 'other';
  }
}

export const amountText = (n: number) => (n >= 0 ? `+${n}` : String(n));

export function pageCount(total: unknown, size = TX_PAGE_SIZE): number {
  const t = Number(total) || 0;
  return Math.max(1, Math.ceil(t / size));
}

/** The page to fetch for a wish `n`, or null when it is the current page. */
export function pageTarget(n: unknown, current: number, pages: number): number | null {
  const asked = Number(n);
  const page = Math.min(pages, Math.max(1, Number.isFinite(asked) ? Math.trunc(asked) : 1));
  return page === current ? null : page;
}

export interface RevenueRatio {
  ratio?: number | null;
  defaultRatio?: number | null;
  fromPeriod?: string | null;
  isDefault?: boolean;
  period?: string | null;
  nextChanged?: boolean;
  nextPeriod?: string | null;
  nextRatio?: number | null;
}

/** A fraction as a percentage with one decimal; "—" when missing. */
export function ratioText(r: unknown): string {
  if (r === null || r === undefined || r === '' || !Number.isFinite(Number(r))) return '—';
  return `${Math.round(Number(r) * 1000) / 10}%`;
}

/** The ratio of the earnings note: the member's, else the default one, else 40 %. */
export function noteRatio(r: RevenueRatio | null): string {
  const pick = [r?.ratio, r?.defaultRatio].find(
    (v) => v !== null && v !== undefined && Number.isFinite(Number(v)),
  );
  return ratioText(pick ?? 0.4);
}

/** The text of an earnings load failure: its message, or the fixed text for a non-error value. */
export function earningsFailure(err: unknown): string {
  if (err instanceof Error && err.message) return err.message;
  return '收益加载失败，请稍后重试';
}

/** The period note of the ratio: only for the member's own ratio of a period. */
export function ratioPeriodNote(r: RevenueRatio | null): string {
  if (!r?.fromPeriod || r.isDefault) return '';
  return `（本期 ${r.period ?? ''} 为平台给你的专属分成）`;
}

export function nextRatioNote(r: RevenueRatio | null): string {
  if (!r?.nextChanged) return '';
  return ` 下一期（${r.nextPeriod ?? ''}）起分成调整为 ${ratioText(r.nextRatio)}； 本期已产生的收益不受影响，新比例自该账期开始累计的售出起适用。 `;
}
