// Account closure: the service calls, the status table, what the dialog shows for an answer and
// the check of the choice for works still on sale.
import { apiGet, apiPost } from '@/api';

export interface AccountClosurePreview {
  exists?: boolean;
  refundable?: number;
  revocable?: number;
  holdable?: number;
  onSaleCount?: number;
  approvedCount?: number;
  reviewCount?: number;
  settlingCredits?: number;
  expiringSoon?: number;
  deadlineDays?: number;
  coolingRequired?: boolean;
  latestSettleDueAt?: string;
  blocked?: boolean;
  blockReason?: string;
  notice?: string;
  message?: string;
}

export interface AccountClosureState {
  hasRequest?: boolean;
  status?: string;
  statusLabel?: string;
  applyTime?: string;
  deadline?: string;
  paidRefund?: number;
  giftRevoke?: number;
  earningHold?: number;
  refundStatusLabel?: string;
  needChoice?: boolean;
  blockReason?: string;
  saleChoice?: string;
}

export type SaleChoice = 'offline' | 'keep_selling';

export const CLOSURE_STATUS: Readonly<Record<string, { label: string; text: string }>> = Object.freeze({
  blocked: { label: '待处置作品', text: '你名下还有在售作品，需要先决定它们怎么处理才能继续注销。' },
  cooling: { label: '保障期中', text: '你有一笔收益还在 7 天保障期内，等它解冻后注销才能办完。' },
  pending: { label: '待办理', text: '申请已受理，等待平台办理（不超过 15 个工作日）。' },
  done: { label: '已注销', text: '账号已注销，无法恢复；已销毁的赠送积分不会恢复。' },
  cancelled: { label: '已撤回', text: '申请已撤回，账号保持正常。' },
  failed: { label: '办理失败', text: '办理过程中出现问题，请联系客服。' },
});

export const PAYOUT_NOTE_MAX = 200;

export const getClosurePreview = () => apiGet<AccountClosurePreview>('/api/v1/member/close/preview');
export const getClosureState = () => apiGet<AccountClosureState>('/api/v1/member/close/current');
export const applyClosure = () => apiPost<{ needChoice?: boolean }>('/api/v1/member/close/apply', {});
export const chooseClosure = (body: { choice: SaleChoice; payoutNote: string }) =>
  apiPost<{ offlined?: number }>('/api/v1/member/close/choice', body);
export const cancelClosure = () => apiPost('/api/v1/member/close/cancel', { reason: '' });

/** What the dialog shows: the open request, the preview, or the service's message. */
export type ClosureShape =
  | { kind: 'request'; label: string; text: string; needChoice: boolean }
  | { kind: 'preview'; deadlineDays: number }
  | { kind: 'message'; text: string };

export function closureShape(
  preview: AccountClosurePreview | null,
  state: AccountClosureState | null,
): ClosureShape {
  if (state?.hasRequest) {
    const row = CLOSURE_STATUS[String(state.status ?? '')];
    return {
      kind: 'request',
      label: state.statusLabel || row?.label || '处理中',
      text: row?.text ?? '',
      needChoice: !!state.needChoice,
    };
  }
  if (preview?.exists) {
    const days = Number(preview.deadlineDays);
    return {
      kind: 'preview',
      deadlineDays: Number.isFinite(days) && preview.deadlineDays !== null ? days : 15,
    };
  }
  return { kind: 'message', text: preview?.message || '读取不到账户信息' };
}

export const KEEP_SELLING_NEEDS_NOTE = '选择「继续销售」需要留下收款方式，否则注销后的收益无法付给你。';

/** The body to send for a choice, or the refusal. */
export function checkChoice(
  choice: SaleChoice,
  note: string,
): { error: string } | { body: { choice: SaleChoice; payoutNote: string } } {
  const payoutNote = (note ?? '').trim();
  if (choice === 'keep_selling' && !payoutNote) return { error: KEEP_SELLING_NEEDS_NOTE };
  return { body: { choice, payoutNote } };
}

export function choiceDone(choice: SaleChoice, answer: { offlined?: number } | null): string {
  if (choice === 'offline') return `已下架 ${Number(answer?.offlined) || 0} 件作品`;
  return '已记录「继续销售」与收款方式，注销后产生的收益仍会付给你';
}

export const preselectedChoice = (s: AccountClosureState | null): SaleChoice =>
  s?.saleChoice === 'keep_selling' ? 'keep_selling' : 'offline';

export const num = (v: unknown) => Number(v) || 0;
