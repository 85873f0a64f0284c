// Store `credits`: the credit account, its transactions and the payment-order actions, with the
// built-in packages, the payment channels and the local demo ledger of transactions used when the
// service fails. A balance the service did not give is unknown, with the reason: never a made-up
// figure.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { apiGet, apiPost } from '../api/client';
import { ApiError, shownTextOf } from '../api/errors';
import { useConnectivityStore } from './connectivity';
import { readLocal } from '../api/storage';

export const CREDITS_TXS_KEY = 'quorix_credits_txs';

export type MemberLevel = 'NORMAL' | 'VIP' | 'SVIP' | 'KOL';

export interface CreditAccount {
  balance: number;
  frozenBalance: number;
  totalRechargeCredits: number;
  totalGrantCredits: number;
  totalRecharged: number;
  totalConsumed: number;
  rechargedYuan: number;
  level: MemberLevel | string;
  levelLabel: string;
  levelBasis: string;
  levelYuan: number;
  nextLevelYuan: number | null;
}

export interface CreditTransaction {
  id: string | number;
  type: string;
  typeLabel: string;
  bizType: string;
  description: string;
  amount: number;
  balanceAfter: number;
  createdAt: string;
}

export interface CreditPackage {
  id: string;
  name: string;
  credits: number;
  bonus: number;
  originalPrice: number;
  currentPrice: number;
  tag?: string;
}

export type PayChannelKey = 'WECHAT' | 'ALIPAY';

export interface PayChannel {
  key: PayChannelKey;
  label: string;
  /** Name of the UI kit's icon. */
  icon: string;
  qrLogo: string;
  color: string;
  hint: string;
}

export interface PayOrderRequest {
  packageId: string;
  credits: number;
  amount: number;
  payChannel: PayChannelKey;
}

export interface PayOrder {
  orderId: string;
  qrCode: string;
  qrType?: string;
  mock?: boolean;
  mockAllowed?: boolean;
  fallbackReason?: string;
}

export interface Voucher {
  voucherId: string;
  status: string;
  usableNow: boolean;
  type: string;
  source: string;
  validWindowLabel: string;
  validUntil: string;
  discount: number;
}

export const MEMBER_LEVEL_LABELS: Readonly<Record<MemberLevel, string>> = Object.freeze({
  NORMAL: '普通会员',
  VIP: 'VIP 会员',
  SVIP: 'SVIP 会员',
  KOL: '创作者伙伴',
});

export const BUILTIN_CREDIT_PACKAGES: readonly CreditPackage[] = Object.freeze([
  {
    id: 'pkg-trial',
    name: '体验包',
    credits: 100,
    bonus: 0,
    originalPrice: 9.9,
    currentPrice: 6,
    tag: '新人特惠',
  },
  { id: 'pkg-basic', name: '基础包', credits: 500, bonus: 50, originalPrice: 49, currentPrice: 30 },
  {
    id: 'pkg-pro',
    name: '进阶包',
    credits: 1200,
    bonus: 200,
    originalPrice: 119,
    currentPrice: 68,
    tag: '最超值',
  },
  { id: 'pkg-studio', name: '工作室包', credits: 3000, bonus: 800, originalPrice: 299, currentPrice: 158 },
  {
    id: 'pkg-ultra',
    name: '旗舰包',
    credits: 8000,
    bonus: 3000,
    originalPrice: 799,
    currentPrice: 388,
    tag: '企业首选',
  },
]);

export const PAY_CHANNELS: readonly PayChannel[] = Object.freeze([
  {
    key: 'WECHAT',
    label: '微信支付',
    icon: 'ChatDotRound',
    qrLogo: '微信',
    color: '#07c160',
    hint: '请使用微信扫一扫',
  },
  {
    key: 'ALIPAY',
    label: '支付宝',
    icon: 'Wallet',
    qrLogo: '支付',
    color: '#1677ff',
    hint: '请使用支付宝扫一扫',
  },
]);

/** Why the balance could not be read, as the pages show it beside the unknown figure. */
export function balanceUnknownReason(err: unknown, offline: boolean): string {
  if (offline) return '连不上云端，余额暂时未知';
  if (err instanceof ApiError && err.kind === 'auth') return '登录已失效，余额未知 —— 请重新登录';
  const text = err instanceof ApiError ? shownTextOf(err) : err instanceof Error ? err.message : '';
  return `余额读取失败${text ? `：${text}` : ''}，请稍后刷新`;
}

export function demoTransactions(): CreditTransaction[] {
  const text = readLocal(CREDITS_TXS_KEY);
  if (text === null) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? (v as CreditTransaction[]) : [];
  } catch {
    return [];
  }
}

function orderPath(prefix: string, orderId: string): string {
  return `${prefix}/${encodeURIComponent(String(orderId))}`;
}

export async function fetchCreditPackages(): Promise<CreditPackage[]> {
  try {
    const list = await apiGet<CreditPackage[]>('/api/v1/credits/packages');
    if (Array.isArray(list)) return list;
  } catch {
    /* the standard error toast has run; the built-in packages stand in */
  }
  return BUILTIN_CREDIT_PACKAGES.map((p) => ({ ...p }));
}

export function fetchMyVouchers(
  options: { usableNow?: boolean } = {},
): Promise<{ list: Voucher[]; usableCount: number }> {
  const path = options.usableNow ? '/api/v1/voucher/my?usableNow=1' : '/api/v1/voucher/my';
  return apiGet(path, { silent: true });
}

export function closePayOrder(orderId: string): Promise<unknown> {
  return apiPost(orderPath('/api/v1/pay/close', orderId));
}

export const useCreditsStore = defineStore('credits', () => {
  const account = ref<CreditAccount | null>(null);
  const transactions = ref<CreditTransaction[]>([]);
  const transactionsTotal = ref(0);
  const loading = ref(false);

  /** Why the last balance fetch gave no account; null once one was read (or none was asked). */
  const unknownReason = ref<string | null>(null);
  const balance = computed(() => account.value?.balance ?? 0);
  const balanceUnknown = computed(() => account.value === null && unknownReason.value !== null);
  /** Whether a balance fetch has settled (with the account or its reason): until then the figure
   *  is not yet known, and pages show a placeholder rather than 0. */
  const balanceRead = computed(() => account.value !== null || unknownReason.value !== null);
  const level = computed(() => account.value?.level ?? 'NORMAL');
  const levelDisplay = computed(() => {
    const a = account.value;
    if (!a) return MEMBER_LEVEL_LABELS.NORMAL;
    return a.levelLabel || MEMBER_LEVEL_LABELS[a.level as MemberLevel] || a.level;
  });

  // Fetches overlap (a sign-in, a reconnect, a page): only the latest one's answer is kept.
  let balanceRequest = 0;

  async function fetchBalance(): Promise<void> {
    const mine = ++balanceRequest;
    loading.value = true;
    let next: CreditAccount | null = null;
    let reason: string | null = null;
    try {
      next = await apiGet<CreditAccount>('/api/v1/credits/balance', { silent: true });
    } catch (err) {
      reason = balanceUnknownReason(err, useConnectivityStore().isOffline);
    }
    if (mine !== balanceRequest) return;
    account.value = next;
    unknownReason.value = reason;
    loading.value = false;
  }

  async function fetchTransactions(page = 1, size = 20): Promise<void> {
    loading.value = true;
    try {
      const res = await apiGet<{ list?: unknown; total?: unknown } | null>('/api/v1/credits/transactions', {
        params: { page, size },
      });
      const list = Array.isArray(res?.list) ? (res.list as CreditTransaction[]) : [];
      const total = Math.max(0, Number(res?.total) || 0);
      transactions.value = list;
      transactionsTotal.value = total || list.length;
    } catch {
      const local = demoTransactions();
      transactions.value = local;
      transactionsTotal.value = local.length;
    } finally {
      loading.value = false;
    }
  }

  function createRechargeOrder(
    pkg: CreditPackage,
    channelKey: PayChannelKey = PAY_CHANNELS[0].key,
  ): Promise<PayOrder> {
    const body: PayOrderRequest = {
      packageId: pkg.id,
      credits: pkg.credits,
      amount: pkg.currentPrice,
      payChannel: channelKey,
    };
    return apiPost<PayOrder>('/api/v1/pay/create', body);
  }

  function pollOrderStatus(orderId: string): Promise<{ status: string }> {
    return apiGet(orderPath('/api/v1/pay/query', orderId));
  }

  async function simulatePayment(orderId: string): Promise<void> {
    await apiPost('/api/v1/pay/mock-complete', { orderId });
    await fetchBalance();
    await fetchTransactions();
  }

  return {
    account,
    transactions,
    transactionsTotal,
    loading,
    balance,
    balanceUnknown,
    balanceRead,
    unknownReason,
    level,
    levelDisplay,
    fetchBalance,
    fetchTransactions,
    createRechargeOrder,
    pollOrderStatus,
    simulatePayment,
  };
});
