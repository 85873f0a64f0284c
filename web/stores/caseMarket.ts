// The case market of the remote service: listings, content, the member's works, purchases and
// settlements, buying, submitting and appealing, and the author's earnings; with the market's
// vocabulary and its price, money and time texts.
import { apiGet, apiPost, type RequestOptions } from '@/api';
import type { CaseHandoff } from '@/stores/casesTypes';

// ---- records ---------------------------------------------------------------------------------

export type MarketCaseType = 'novel' | 'script' | 'video' | 'image';
export type PriceTier = 'entry' | 'standard' | 'premium' | 'custom';

export interface CaseListing {
  id: string;
  caseType: MarketCaseType | string;
  title: string;
  summary?: string;
  authorName?: string;
  soldCount?: number;
  genre?: string;
  priceCredits?: number;
  priceTier?: PriceTier | string;
  priceLabel?: string;
  previewText?: string;
  takeaways?: string[];
}

export interface CaseContentShot {
  prompt?: string;
  desc?: string;
  duration?: number;
}

export interface CaseContent {
  allowed: boolean;
  deniedReason?: string;
  title?: string;
  previewText?: string;
  novelText?: string;
  outline?: string[];
  shots?: CaseContentShot[];
  handoff?: CaseHandoff | null;
}

export interface MyCaseWork {
  id: string;
  caseType: MarketCaseType | string;
  title: string;
  status: string;
  statusLabel?: string;
  appealLabel?: string;
  priceCredits?: number;
  priceTier?: string;
  priceLabel?: string;
  soldCount?: number;
  listedAt?: string | null;
  submittedAt?: string | null;
  offlineReason?: string;
  earningSettled?: number;
  earningSettling?: number;
  nextReleaseAt?: string | null;
  canAppeal?: boolean;
  localWorkId?: string;
}

export interface CasePurchase {
  purchaseId: string;
  caseId: string;
  caseTitle: string;
  status: string;
  statusLabel?: string;
  priceCredits?: number;
  purchasedAt?: string | null;
}

export interface CaseSettlement {
  id: string;
  caseTitle: string;
  status: 'pending' | 'applied' | 'paid' | 'void' | string;
  statusLabel?: string;
  round?: number;
  buyerCount?: number;
  credits?: number;
  creditsLocked?: number;
  creditsConsumed?: number;
  appliedAt?: string | null;
  createdAt?: string | null;
  voidReason?: string;
  paidAt?: string | null;
  amountEstimatedYuan?: number;
  amountYuan?: number;
}

export interface CaseSubmitShot {
  no?: number;
  prompt: string;
  desc?: string;
  duration?: number;
}

export interface CaseSubmitRequest {
  caseType: MarketCaseType;
  title: string;
  genre?: string;
  summary: string;
  novelText?: string;
  localWorkId?: string;
  declareOriginal: 0 | 1;
  declareUsedPlatformAi: 0 | 1;
  declareNote?: string;
  shots?: CaseSubmitShot[];
  handoff?: CaseHandoff | null;
}

export interface CaseSubmitAnswer {
  status: string;
  title?: string;
  reason?: string | null;
}

export interface CaseEarnings {
  summary: {
    total: number;
    available: number;
    settling: number;
    locked: number;
    settlingCount: number;
    nextReleaseAt: string | null;
  };
  list: {
    id: string;
    createdAt: string;
    caseTitle: string;
    grossCredits: number;
    ratio: number;
    amount: number;
    status: string;
    statusLabel: string;
  }[];
  total: number;
}

export interface RevenueRatio {
  ratio: number;
  defaultRatio: number;
  fromPeriod: string | null;
  isDefault: boolean;
  period: string;
  nextChanged: boolean;
  nextPeriod: string | null;
  nextRatio: number | null;
}

export interface OnSaleQuery {
  caseType?: string;
  priceTier?: string;
  sort?: ShopSort;
  keyword?: string;
  size: number;
}

export interface PurchaseAnswer {
  repeat?: boolean;
  idempotent?: boolean;
  balanceAfter?: number;
}

// ---- vocabulary ------------------------------------------------------------------------------

export const marketWorkTypeLabels: Readonly<Record<MarketCaseType, string>> = Object.freeze({
  novel: '故事',
  script: '剧本',
  video: '视频演示',
  image: '图片作品',
});

export const priceTiers: readonly { key: PriceTier; label: string; credits: number }[] = Object.freeze([
  { key: 'entry', label: '入门', credits: 100 },
  { key: 'standard', label: '标准', credits: 300 },
  { key: 'premium', label: '精品', credits: 800 },
  { key: 'custom', label: '自定义', credits: 0 },
]);

export const shopTypeChips: readonly { value: string; label: string }[] = Object.freeze([
  { value: '', label: '全部' },
  { value: 'novel', label: marketWorkTypeLabels.novel },
  { value: 'script', label: marketWorkTypeLabels.script },
  { value: 'video', label: marketWorkTypeLabels.video },
]);

export type ShopSort = 'new' | 'hot' | 'priceAsc' | 'priceDesc';

export const shopSorts: readonly { value: ShopSort; label: string }[] = Object.freeze([
  { value: 'new', label: '最新上架' },
  { value: 'hot', label: '销量优先' },
  { value: 'priceAsc', label: '价格从低到高' },
  { value: 'priceDesc', label: '价格从高到低' },
]);

export type Tone = 'green' | 'blue' | 'red' | 'grey';

export function myWorkTone(status: string): Tone {
  if (status === 'published') return 'green';
  if (status === 'submitted' || status === 'reviewing' || status === 'approved') return 'blue';
  if (status === 'rejected') return 'red';
  return 'grey';
}

export function settlementTone(status: string): Tone {
  if (status === 'paid') return 'green';
  if (status === 'applied') return 'blue';
  if (status === 'void') return 'red';
  return 'grey';
}

export function marketTypeLabel(caseType: string): string {
  return marketWorkTypeLabels[caseType as MarketCaseType] ?? caseType;
}

function finite(n: unknown): number | null {
  return typeof n === 'number' && Number.isFinite(n) ? n : null;
}

/** The price chip of a listing: empty without a price, the tier label before the credits. */
export function priceText(listing: Pick<CaseListing, 'priceCredits' | 'priceTier' | 'priceLabel'>): string {
  const credits = finite(listing.priceCredits) ?? 0;
  if (credits <= 0) return '';
  if (listing.priceTier === 'custom' || !listing.priceLabel) return `${credits} 积分`;
  return `${listing.priceLabel} · ${credits} 积分`;
}

/** Money as "¥" with two decimals; "¥0.00" for anything that is not a number. */
export function moneyText(value: unknown): string {
  const n = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
  return '¥' + (finite(n) ?? 0).toFixed(2);
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** A local "YYYY-MM-DD HH:mm"; the raw text when it is not a date, nothing when empty. */
export function marketTimeText(value: unknown): string {
  if (value === null || value === undefined || value === '') return '';
  const d = new Date(typeof value === 'number' ? value : String(value));
  if (Number.isNaN(d.getTime())) return String(value);
  return (
    `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}`
  );
}

// ---- calls -----------------------------------------------------------------------------------

function listOf<T>(data: unknown): T[] {
  const list = data && typeof data === 'object' ? (data as { list?: unknown }).list : null;
  return Array.isArray(list) ? (list as T[]) : [];
}

/** The query of the shop: empty values left out, the keyword trimmed, plus the page size. */
export function onSaleParams(query: OnSaleQuery): Record<string, string | number> {
  const out: Record<string, string | number> = {};
  if (query.caseType) out.caseType = query.caseType;
  if (query.priceTier) out.priceTier = query.priceTier;
  if (query.sort) out.sort = query.sort;
  const keyword = (query.keyword ?? '').trim();
  if (keyword) out.keyword = keyword;
  out.size = query.size;
  return out;
}

export async function listOnSaleCases(
  query: OnSaleQuery,
  options: RequestOptions = {},
): Promise<{ list: CaseListing[] }> {
  const data = await apiGet('/api/v1/cases/on-sale', { ...options, params: onSaleParams(query) });
  return { list: listOf<CaseListing>(data) };
}

export async function getCaseContent(caseId: string, options: RequestOptions = {}): Promise<CaseContent> {
  const data = await apiGet<CaseContent | null>('/api/v1/cases/content', { ...options, params: { caseId } });
  return data && typeof data === 'object' ? data : { allowed: false };
}

export async function listMyCaseWorks(options: RequestOptions = {}): Promise<{ list: MyCaseWork[] }> {
  return { list: listOf<MyCaseWork>(await apiGet('/api/v1/cases/my-works', options)) };
}

export async function listPurchasedCases(options: RequestOptions = {}): Promise<{ list: CasePurchase[] }> {
  return { list: listOf<CasePurchase>(await apiGet('/api/v1/cases/purchased', options)) };
}

export async function listMySettlements(options: RequestOptions = {}): Promise<{ list: CaseSettlement[] }> {
  return { list: listOf<CaseSettlement>(await apiGet('/api/v1/cases/my-settlements', options)) };
}

export function applySettlement(
  settlementId: string,
  options: RequestOptions = {},
): Promise<{ credits: number; creditsLocked: number; creditsConsumed: number }> {
  return apiPost('/api/v1/cases/apply-settlement', { settlementId }, options);
}

export function recheckSettlement(options: RequestOptions = {}): Promise<{ created: number }> {
  return apiPost('/api/v1/cases/recheck-settlement', {}, options);
}

/** Buys a case. No device id is sent: the service keys the order to the signed-in member. */
export async function purchaseCase(caseId: string, options: RequestOptions = {}): Promise<PurchaseAnswer> {
  const data = await apiPost<PurchaseAnswer | null>('/api/v1/cases/purchase', { caseId }, options);
  return data && typeof data === 'object' ? data : {};
}

/** The body of a submission: `shots` as JSON text only for a non-empty list, `handoff` as JSON
 *  text only for an object; absent otherwise. */
export function submitBody(req: CaseSubmitRequest): Record<string, unknown> {
  const { shots, handoff, ...rest } = req;
  const body: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(rest)) if (v !== undefined) body[k] = v;
  if (Array.isArray(shots) && shots.length > 0) body.shots = JSON.stringify(shots);
  if (handoff && typeof handoff === 'object' && !Array.isArray(handoff))
    body.handoff = JSON.stringify(handoff);
  return body;
}

export async function submitCase(
  req: CaseSubmitRequest,
  options: RequestOptions = {},
): Promise<CaseSubmitAnswer> {
  const data = await apiPost<CaseSubmitAnswer | null>('/api/v1/cases/submit', submitBody(req), options);
  return data && typeof data === 'object' ? data : { status: '' };
}

export async function appealCase(
  caseId: string,
  reason: string,
  options: RequestOptions = {},
): Promise<void> {
  await apiPost('/api/v1/cases/appeal', { caseId, reason }, options);
}

export function getMyEarnings(options: RequestOptions = {}): Promise<CaseEarnings> {
  return apiGet<CaseEarnings>('/api/v1/cases/my-earnings', options);
}

export function getMyRatio(options: RequestOptions = {}): Promise<RevenueRatio> {
  return apiGet<RevenueRatio>('/api/v1/cases/my-ratio', options);
}
