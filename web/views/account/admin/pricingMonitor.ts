// The pricing monitor's logic: the administrator token (kept in this module's memory only), the
// age texts, the tier pick, the worked example and the rule-table texts.
import { getPricingMonitor } from '@/api/studio';

export const MONITOR_REFRESH_MS = 30_000;

// The token lives here for the page's lifetime: never in storage, a URL, a log or a notice.
let adminToken = '';
export const getAdminToken = () => adminToken;
export function setAdminToken(value: string): void {
  adminToken = typeof value === 'string' ? value.trim() : '';
}

/** The monitor, or null without a token (then nothing is sent). */
export function loadMonitor(): Promise<PricingMonitorData> | null {
  if (!adminToken) return null;
  return getPricingMonitor(adminToken) as unknown as Promise<PricingMonitorData>;
}

export interface PeriodRule {
  start: number;
  end: number;
  coef: number;
}
export interface TierRule {
  label: string;
  /** Ascending bound; null, "Infinity" or "-Infinity" for an open end. */
  max: number | string | null;
  coef: number;
}
export interface PricingDecision {
  at: number;
  taskId: string;
  peakHour: string;
  baseCost: number;
  dynamicCost: number;
  coef: number;
  voucherApplied?: { discount: number } | null;
  voucherIssued?: { discount: number } | null;
}
export interface PricingMonitorData {
  cache: {
    peakHour: string;
    updatedAt: number;
    userCount: number;
    serverUtil: number;
    rollingMargin24h: number;
  };
  baseCreditsPerShot: number;
  config: {
    peak?: PeriodRule;
    normal?: PeriodRule;
    'off-peak'?: PeriodRule;
    userTier: TierRule[];
    utilTier: TierRule[];
    marginTier: TierRule[];
    demoMode: boolean;
    minCoef: number;
    maxCoef: number;
  };
  log: PricingDecision[];
}

const PERIOD_CHIPS: Readonly<Record<string, string>> = {
  peak: '高峰时段',
  'off-peak': '低谷时段',
  normal: '平时段',
};
const PERIOD_SHORT: Readonly<Record<string, string>> = { peak: '高峰', normal: '平时', 'off-peak': '低谷' };
export const periodChip = (p: unknown) => PERIOD_CHIPS[String(p)] ?? '—';
export const periodShort = (p: unknown) => PERIOD_SHORT[String(p)] ?? String(p ?? '');

export function ageText(at: unknown, now: number = Date.now()): string {
  const sec = Math.max(0, Math.floor((now - Number(at)) / 1000));
  if (sec < 60) return `${sec} 秒前`;
  if (sec < 3600) return `${Math.floor(sec / 60)} 分钟前`;
  return `${Math.floor(sec / 3600)} 小时前`;
}

/** A tier bound as a number: null and "Infinity" are +∞, "-Infinity" is −∞. */
export function boundOf(max: unknown): number {
  if (max === null || max === undefined || max === 'Infinity') return Infinity;
  if (max === '-Infinity') return -Infinity;
  const n = Number(max);
  return Number.isNaN(n) ? Infinity : n;
}

export function boundText(max: unknown, unit: string): string {
  const b = boundOf(max);
  if (b === Infinity) return '∞';
  if (b === -Infinity) return '-∞';
  return `${b}${unit}`;
}

/** The first tier whose bound is above `value`, else the first tier. */
export function pickTier(tiers: readonly TierRule[], value: number): TierRule | null {
  if (!Array.isArray(tiers) || tiers.length === 0) return null;
  return tiers.find((t) => boundOf(t.max) > value) ?? tiers[0]!;
}

export function coefNote(coef: number): string {
  if (coef === 1) return '标准';
  const p = Math.round(Math.abs(coef - 1) * 100);
  return coef > 1 ? `+${p}%` : `-${p}%`;
}

/** Credits per shot: at least 1, rounded up after the product is rounded to 9 decimals. */
export function finalPrice(base: number, coef: number): number {
  const product = Math.round(base * coef * 1e9) / 1e9;
  return Math.max(1, Math.ceil(product));
}

export interface PriceExample {
  base: number;
  coef: number;
  coefText: string;
  price: number;
  parts: Array<{ name: string; label: string; coef: number }>;
}

export function priceExample(m: PricingMonitorData | null): PriceExample | null {
  if (!m?.cache || !m.config) return null;
  const period = m.config[m.cache.peakHour as 'peak' | 'normal' | 'off-peak'];
  if (!period || typeof period.coef !== 'number') return null;
  const user = pickTier(m.config.userTier, Number(m.cache.userCount));
  const util = pickTier(m.config.utilTier, Number(m.cache.serverUtil));
  const margin = pickTier(m.config.marginTier, Number(m.cache.rollingMargin24h));
  const coefOf = (t: TierRule | null) => (t ? Number(t.coef) : 1);
  let coef = period.coef * coefOf(user) * coefOf(util) * coefOf(margin);
  if (m.config.demoMode) coef = Math.min(Number(m.config.maxCoef), Math.max(Number(m.config.minCoef), coef));
  const base = Number(m.baseCreditsPerShot) || 0;
  return {
    base,
    coef,
    coefText: (Math.round(coef * 1000) / 1000).toString(),
    price: finalPrice(base, coef),
    parts: [
      { name: '时段', label: periodShort(m.cache.peakHour), coef: period.coef },
      { name: '用户', label: user?.label ?? '—', coef: coefOf(user) },
      { name: '服务器', label: util?.label ?? '—', coef: coefOf(util) },
      { name: '系统调节', label: margin?.label ?? '—', coef: coefOf(margin) },
    ],
  };
}

export const pctOf = (d: { discount?: number } | null | undefined) =>
  Math.round((Number(d?.discount) || 0) * 100);

export function decisionRow(d: PricingDecision, now: number = Date.now()) {
  const id = String(d.taskId ?? '');
  return {
    age: ageText(d.at, now),
    task: id.length > 16 ? `${id.slice(0, 16)}…` : id,
    taskFull: id,
    period: periodShort(d.peakHour),
    base: d.baseCost,
    cost: d.dynamicCost,
    coef: (Number(d.coef) || 0).toFixed(2),
    applied: d.voucherApplied ? `${pctOf(d.voucherApplied)}%` : '—',
    issued: d.voucherIssued ? ` +${pctOf(d.voucherIssued)}%` : '—',
  };
}

/** "这个页面只对管理员开放" unless the member's role is "admin". */
export const ADMIN_ONLY = '这个页面只对管理员开放';
export const isAdmin = (profile: { role?: unknown } | null | undefined) => profile?.role === 'admin';
