// The profile page's logic: labels, the member statistics, the invoice rule per order and the
// checks of the profile editor.
import type { RechargeOrder } from '@quorix/shared/wire';
import type { UserProfile } from '@/stores/user';
import { labelOf, money } from '../common/format';

export type { RechargeOrder };

export const ORDER_STATUS_LABELS: Readonly<Record<string, string>> = Object.freeze({
  PENDING: '待支付',
  SUCCESS: '已支付',
  FAILED: '已失败',
  CLOSED: '已关闭',
  REFUNDED: '已退款',
});

/** The profile page's own wording of invoice states. */
export const PROFILE_INVOICE_LABELS: Readonly<Record<string, string>> = Object.freeze({
  applying: '开票中',
  success: '已开票',
  failed: '开票失败',
  cancelled: '已作废',
});

export const PAY_CHANNEL_LABELS: Readonly<Record<string, string>> = Object.freeze({
  WECHAT: '微信支付',
  ALIPAY: '支付宝',
  APPLE_IAP: 'Apple Pay',
});

export const INVOICE_KIND_LABELS: Readonly<Record<string, string>> = Object.freeze({
  normal: '普通发票',
  special: '增值税专票',
});

export const orderStatusLabel = (s: unknown) => labelOf(ORDER_STATUS_LABELS, s);
export const payChannelLabel = (s: unknown) => labelOf(PAY_CHANNEL_LABELS, s);

/** "1200 积分 +200" style package text of an order. */
export function orderPackageText(o: Pick<RechargeOrder, 'credits' | 'bonus'>): string {
  const bonus = Number(o.bonus) || 0;
  return `${Number(o.credits) || 0} 积分${bonus ? ` +${bonus}` : ''}`;
}

export interface OrderStats {
  paidYuan: string;
  paidCount: number;
  invoiceable: number;
  invoiced: number;
}

export function orderStats(orders: readonly RechargeOrder[]): OrderStats {
  const paid = orders.filter((o) => o.status === 'SUCCESS');
  const sum = paid.reduce((s, o) => s + (Number(o.amount) || 0), 0);
  return {
    paidYuan: `¥${money(sum)}`,
    paidCount: paid.length,
    invoiceable: paid.filter((o) => !o.invoiced).length,
    invoiced: paid.filter((o) => o.invoiced).length,
  };
}

/** What the 开票 column shows: the apply button, the done mark, or a dash. */
export function invoiceCell(o: RechargeOrder): 'apply' | 'done' | 'none' {
  if (o.status === 'SUCCESS' && !o.invoiced) return 'apply';
  if (o.invoiced) return 'done';
  return 'none';
}

export type ApplyStep =
  | { kind: 'warning'; text: string }
  | { kind: 'notice'; text: string; path: string }
  | { kind: 'route'; path: string; query: { orderId: string; amount: string } };

/** Where "申请发票" on an order leads. */
export function applyInvoiceStep(o: RechargeOrder): ApplyStep {
  if (o.status !== 'SUCCESS') return { kind: 'warning', text: '该订单尚未支付完成，无法申请发票' };
  if (o.invoiced)
    return { kind: 'notice', text: '该订单已开过发票，可在「我的发票」中查看', path: '/invoice/list' };
  return {
    kind: 'route',
    path: '/invoice/apply',
    query: { orderId: String(o.orderId), amount: String(o.amount) },
  };
}

export interface ProfileForm {
  nickname: string;
  email: string;
  gender: number;
  birthday: string;
  region: string;
}

export const NICKNAME_MAX = 32;
export const EMAIL_MAX = 100;
export const REGION_MAX = 128;

export function profileForm(p: Partial<UserProfile> | null | undefined): ProfileForm {
  const gender = Number(p?.gender);
  return {
    nickname: (p?.nickname || p?.username || '') as string,
    email: (p?.email ?? '') as string,
    gender: Number.isFinite(gender) ? gender : 0,
    birthday: (p?.birthday ?? '') as string,
    region: (p?.region ?? '') as string,
  };
}

const EMAIL_RE = /^[^@\s]+@[^@\s]+\.[^@\s]+$/;

/** The first refusal of the form, or the empty text. */
export function checkProfileForm(f: ProfileForm): string {
  const nick = (f.nickname ?? '').trim();
  if (!nick) return '昵称不能为空';
  if (nick.length > NICKNAME_MAX) return '昵称最多 32 个字';
  const email = (f.email ?? '').trim();
  if (email && !EMAIL_RE.test(email)) return '邮箱格式不正确';
  return '';
}

/** The update sent by "保存". */
export function profileUpdate(f: ProfileForm): Partial<UserProfile> {
  return {
    nickname: f.nickname.trim(),
    email: (f.email ?? '').trim(),
    gender: Number(f.gender) || 0,
    birthday: f.birthday || '',
    region: (f.region ?? '').trim(),
  };
}

/** The letter shown in place of an avatar. */
export function avatarLetter(name: string | null | undefined): string {
  const first = Array.from(name ?? '')[0];
  return first ? first.toUpperCase() : '?';
}
