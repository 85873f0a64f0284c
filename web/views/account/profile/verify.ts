// Real-name verification and the payee bank account: the calls, the status pills and what each
// part of the card says. The identity and account numbers typed into the forms are only ever sent;
// the service answers masks.
import { apiGet, apiPost } from '@/api';

export interface RealnameRecord {
  status: number;
  statusText?: string;
  realName?: string;
  idcardMask?: string;
  rejectReason?: string;
}

export interface PayeeRecord {
  status: number;
  statusText?: string;
  hasPayee?: boolean;
  payeeName?: string;
  bankName?: string;
  branchName?: string;
  accountMask?: string;
  rejectReason?: string;
}

export const getRealname = () => apiGet<RealnameRecord>('/api/v1/member/realname');
export const getPayee = () => apiGet<PayeeRecord>('/api/v1/member/payee');
export const submitRealname = (body: { realName: string; idcard: string }) =>
  apiPost('/api/v1/member/realname/submit', body);
export const bindPayee = (body: {
  payeeName: string;
  bankName: string;
  branchName: string;
  accountNo: string;
}) => apiPost('/api/v1/member/payee/bind', body);

export type Tone = 'good' | 'waiting' | 'bad' | 'muted';

export function statusTone(status: unknown): Tone {
  const s = Number(status);
  return s === 2 ? 'good' : s === 1 ? 'waiting' : s === 3 ? 'bad' : 'muted';
}

export function statusPill(record: { status?: unknown; statusText?: string } | null, empty: string) {
  return { text: record?.statusText || empty, tone: statusTone(record?.status) };
}

export interface PartView {
  /** The line of the part. */
  text: string;
  /** The form button's text, or null when there is none. */
  button: string | null;
}

export function realnameView(r: RealnameRecord | null): PartView {
  const s = Number(r?.status) || 0;
  if (s === 2) return { text: [r?.realName ?? '', r?.idcardMask ?? ''].join(' · '), button: null };
  if (s === 1) return { text: '已提交，等待人工审核。审核通过后即可绑定收款账户。', button: null };
  if (s === 3) return { text: `审核未通过：${r?.rejectReason || '—'}`, button: '重新提交' };
  return { text: '尚未实名。完成实名后才可绑定收款账户。', button: '去实名' };
}

export const PAYEE_NEEDS_REALNAME = '请先完成实名认证。收款户名需与实名姓名逐字一致，未实名无法比对。';

export function payeeView(r: RealnameRecord | null, p: PayeeRecord | null): PartView {
  if (Number(r?.status) !== 2) return { text: PAYEE_NEEDS_REALNAME, button: null };
  const s = Number(p?.status) || 0;
  if (s === 2)
    return { text: [p?.payeeName ?? '', p?.bankName ?? '', p?.accountMask ?? ''].join(' · '), button: null };
  if (s === 1) return { text: '已提交，等待人工审核。审核通过后收益方可结算到该账户。', button: null };
  const button = p?.hasPayee ? '变更账户' : '绑定账户';
  if (s === 3) return { text: `审核未通过：${p?.rejectReason || '—'}`, button };
  return { text: '尚未绑定。绑定后收益可结算至本人银行账户。', button };
}

export type Checked<T> = { error: string } | { body: T };

export function checkRealnameForm(f: {
  realName: string;
  idcard: string;
}): Checked<{ realName: string; idcard: string }> {
  const realName = (f.realName ?? '').trim();
  const idcard = (f.idcard ?? '').trim();
  if (!realName) return { error: '请填写真实姓名' };
  if (!idcard) return { error: '请填写身份证号' };
  return { body: { realName, idcard } };
}

export function checkPayeeForm(f: {
  payeeName: string;
  bankName: string;
  branchName: string;
  accountNo: string;
}): Checked<{ payeeName: string; bankName: string; branchName: string; accountNo: string }> {
  const payeeName = (f.payeeName ?? '').trim();
  const bankName = (f.bankName ?? '').trim();
  const accountNo = (f.accountNo ?? '').replace(/\s+/g, '');
  if (!payeeName) return { error: '请填写收款户名' };
  if (!bankName) return { error: '请填写开户银行' };
  if (!accountNo) return { error: '请填写收款账号' };
  return { body: { payeeName, bankName, branchName: (f.branchName ?? '').trim(), accountNo } };
}
