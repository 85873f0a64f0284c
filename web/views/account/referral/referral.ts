// Referrals: the summary and the invite list, binding an inviter, the level labels and progress,
// and the invite link.
import { apiGet, apiPost } from '@/api';

export interface ReferralConfig {
  enabled: boolean;
  inviterCredits: number;
  inviteeCredits: number;
  minOrderAmount: number;
  settleDays: number;
  ruleText: string;
}

export interface ReferralSummary {
  config: ReferralConfig;
  promoCode: string;
  levelTag: string;
  levelLabel: string;
  levelYuan: number;
  consumedYuan: number;
  nextLevelYuan: number | null;
  bound: boolean;
  invitedCount: number;
  pendingCount: number;
  settledCount: number;
  totalRewardCredits: number;
}

export interface InviteRecord {
  id: string | number;
  inviteeNickname: string;
  status: string;
  triggerAmount: number;
  rewardCredits: number;
  settleTime: string;
}

export const DEFAULT_REFERRAL_CONFIG: Readonly<ReferralConfig> = Object.freeze({
  enabled: true,
  inviterCredits: 0,
  inviteeCredits: 0,
  minOrderAmount: 0,
  settleDays: 0,
  ruleText: '',
});

export const getReferralSummary = (options: { silent?: boolean } = {}) =>
  apiGet<ReferralSummary>('/api/v1/member/referral', options);
export const listInvites = (params: { page: number; size: number }) =>
  apiGet<{ list: InviteRecord[] }>('/api/v1/member/invites', { params });
export const bindInviter = (promoCode: string) => apiPost('/api/v1/member/bind-inviter', { promoCode });

const LEVELS: Readonly<Record<string, string>> = Object.freeze({
  NORMAL: '普通会员',
  VIP: 'VIP 会员',
  SVIP: 'SVIP 会员',
  KOL: '创作者伙伴',
});

export function memberLevelLabel(tag: unknown): string {
  const t = typeof tag === 'string' ? tag : '';
  if (!t) return LEVELS.NORMAL!;
  return LEVELS[t] ?? t;
}

export function inviteStatusView(status: unknown): { label: string; tone: 'good' | 'muted' | 'waiting' } {
  if (status === 'SETTLED') return { label: '已到账', tone: 'good' };
  if (status === 'REVOKED') return { label: '已收回', tone: 'muted' };
  return { label: '待结算', tone: 'waiting' };
}

export const NO_SHARE_ADDRESS = '桌面客户端没有可分享的网页地址，请复制邀请码或分享文案';

/**
 * The invite link into this front end's sign-in page, or null: without a code, and on a page that
 * is not served over http(s) (the desktop window's own scheme is no address a friend can open).
 */
export function inviteLink(
  location: { protocol: string; origin: string; pathname: string },
  code: unknown,
): string | null {
  const c = typeof code === 'string' ? code.trim() : '';
  if (!c) return null;
  if (location.protocol !== 'http:' && location.protocol !== 'https:') return null;
  return `${location.origin}${location.pathname}#/login?invite=${encodeURIComponent(c)}`;
}

export function shareText(code: string): string {
  return `我在用「澜川坊 AI 短剧」做短剧，用我的邀请码 ${code} 注册，首次充值后你我各得积分（活动详情以页面规则为准）。`;
}

export function levelAmount(s: Partial<ReferralSummary> | null): number {
  const v = Number(s?.levelYuan ?? s?.consumedYuan ?? 0);
  return Number.isFinite(v) ? v : 0;
}

/** The bar's percentage and the text beside it. */
export function levelProgress(s: Partial<ReferralSummary> | null): { percent: number; text: string } {
  const next = s?.nextLevelYuan;
  if (next === null || next === undefined) return { percent: 100, text: '已解锁最高等级' };
  const have = levelAmount(s);
  const total = have + Number(next);
  const percent = total > 0 ? Math.min(100, Math.round((have / total) * 100)) : 0;
  return { percent, text: `再消费 ¥${next} 升级` };
}

export function levelText(s: Partial<ReferralSummary> | null): string {
  return s?.levelLabel || memberLevelLabel(s?.levelTag || 'NORMAL');
}
