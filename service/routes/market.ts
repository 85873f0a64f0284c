// The case market: listings on sale (filters, sort, size), a case's content (full only for its
// author or a buyer), purchases charged to the shared credit balance, the member's submissions,
// appeals, settlements and earnings; and the report desk's intake (POST /api/v1/report), kept in
// the report store the desk's routes read (./admin.ts).
//
// Markers: "[reject]" in a submitted title answers rejected. What the market holds for every
// member is scripted (../scripting/market.ts).

import {
  bodyOf,
  doing,
  Failure,
  fillList,
  get,
  isList,
  KeptMap,
  keptMaps,
  memberOf,
  post,
  SIGNED_IN,
  trimmedOf,
  type RouteTable,
  type ServiceContext,
} from '../context.js';
import { creditLedger, type CreditLedger } from './credits.js';

type Rec = Record<string, unknown>;

export interface Report extends Rec {
  id: string;
  userId: string;
  targetType: string;
  targetId: string | null;
  targetTitle: string | null;
  reasonKey: string;
  reasonText: string;
  contact: string | null;
  createdAt: string;
  status: string;
}

export const REPORT_REASON_KEYS = ['illegal', 'porn', 'fraud', 'minor', 'infringe', 'ai-unmarked', 'other'];
const TIER_CREDITS: Record<string, number> = { entry: 100, standard: 300, premium: 800 };
const TIER_LABELS: Record<string, string> = {
  entry: '入门',
  standard: '标准',
  premium: '精品',
  custom: '自定义',
};

/** The reports received, oldest first (shared with the report desk). */
export function reportStore(ctx: ServiceContext): Report[] {
  const list: Report[] = [];
  ctx.onReset(() => list.splice(0));
  ctx.keep('reports', { save: () => ({ list }), load: (rows) => fillList(list, rows.list) });
  return list;
}

/** A listing with every field a reader looks at; `content` holds what buyers get. */
export function listingRecord(fields: Rec): Rec {
  const tier = trimmedOf(fields.priceTier) || 'standard';
  return {
    id: '',
    caseType: 'novel',
    title: '',
    summary: '',
    authorName: '示例作者',
    authorId: '',
    soldCount: 0,
    genre: '',
    priceCredits: TIER_CREDITS[tier] ?? 0,
    priceTier: tier,
    priceLabel: TIER_LABELS[tier] ?? '',
    previewText: '',
    takeaways: [],
    listedAt: new Date().toISOString(),
    content: {},
    ...fields,
  };
}

function publicListing(l: Rec): Rec {
  const { content: _c, authorId: _a, ...rest } = l;
  return rest;
}

const SORTS: Record<string, (a: Rec, b: Rec) => number> = {
  new: (a, b) => String(b.listedAt).localeCompare(String(a.listedAt)),
  hot: (a, b) => Number(b.soldCount) - Number(a.soldCount),
  priceAsc: (a, b) => Number(a.priceCredits) - Number(b.priceCredits),
  priceDesc: (a, b) => Number(b.priceCredits) - Number(a.priceCredits),
};

/** A JSON text that must parse to what `ok` accepts. */
function jsonField(value: unknown, name: string, ok: (v: unknown) => boolean): unknown {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw new Failure(4000, `${name} 必须是 JSON 文本`);
  let parsed: unknown;
  try {
    parsed = JSON.parse(value);
  } catch {
    throw new Failure(4000, `${name} 不是合法的 JSON`);
  }
  if (!ok(parsed)) throw new Failure(4000, `${name} 的内容不对`);
  return parsed;
}

/** A field that may be absent (null) or a text of at most `max` characters. */
function nullableText(v: unknown, name: string, max: number): string | null {
  if (v === null || v === undefined) return null;
  if (typeof v !== 'string' || v.length > max) throw new Failure(4000, `${name} 不对`);
  return v;
}

const NO_EARNINGS = () => ({
  summary: { total: 0, available: 0, settling: 0, locked: 0, settlingCount: 0, nextReleaseAt: null },
  list: [],
  total: 0,
});

const DEFAULT_RATIO = () => ({
  ratio: 0.4,
  defaultRatio: 0.4,
  fromPeriod: null,
  isDefault: true,
  period: '2026-12',
  nextChanged: false,
  nextPeriod: null,
  nextRatio: null,
});

/** The market: what is on sale, and each member's purchases, submissions and appeals. */
export class Market {
  listings: Rec[] = [];
  scriptedWorks: Rec[] = [];
  settlements: Rec[] = [];
  earnings: Rec | null = null;
  ratio: Rec | null = null;
  recheckCreated = 0;
  /** Answered to the next purchase instead of a sale (a test's script). */
  nextPurchase: Rec | null = null;
  /** userId -> purchases, newest first. */
  readonly purchases = new KeptMap<Rec[]>(isList);
  /** userId -> submissions, newest first. */
  readonly submissions = new KeptMap<Rec[]>(isList);
  readonly appeals: Rec[] = [];
  next = 1;

  constructor(
    readonly ledger: CreditLedger,
    readonly reports: Report[],
  ) {}

  boughtBy(userId: string): Rec[] {
    return this.purchases.get(userId) ?? [];
  }

  submittedBy(userId: string): Rec[] {
    return this.submissions.get(userId) ?? [];
  }

  listingOf(id: string): Rec {
    const l = this.listings.find((x) => x.id === id);
    if (!l) throw new Failure(4040, '作品不存在或已下架');
    return l;
  }

  /** The listings on sale that `q` asks for (caseType, priceTier, keyword, sort, size). */
  onSale(q: URLSearchParams) {
    const sizeText = q.get('size');
    const size = sizeText === null ? 60 : Number(sizeText);
    if (!Number.isInteger(size) || size < 1 || size > 100) throw new Failure(4000, 'size 必须是 1~100');
    const type = q.get('caseType') ?? '';
    const tier = q.get('priceTier') ?? '';
    const keyword = (q.get('keyword') ?? '').trim().toLowerCase();
    const sort = q.get('sort') ?? 'new';
    if (!Object.hasOwn(SORTS, sort)) throw new Failure(4000, `不认识的排序：${sort}`);
    const list = this.listings
      .filter((l) => !type || l.caseType === type)
      .filter((l) => !tier || l.priceTier === tier)
      .filter(
        (l) =>
          !keyword ||
          [l.title, l.summary, l.genre, l.authorName].some((v) => String(v).toLowerCase().includes(keyword)),
      )
      .sort(SORTS[sort])
      .slice(0, size)
      .map(publicListing);
    return { list, total: list.length };
  }

  /** A case's content: whole for its author or a buyer, else its preview. */
  contentFor(userId: string, caseId: string) {
    const l = this.listingOf(caseId);
    const owns =
      l.authorId === userId ||
      this.boughtBy(userId).some((p) => p.caseId === l.id && p.status !== 'refunded');
    if (!owns) {
      return {
        allowed: false,
        deniedReason: '购买后即可取用完整内容',
        title: l.title,
        previewText: l.previewText,
      };
    }
    const c = (l.content ?? {}) as Rec;
    return {
      allowed: true,
      deniedReason: '',
      title: l.title,
      previewText: l.previewText,
      novelText: c.novelText ?? '',
      outline: c.outline ?? [],
      shots: c.shots ?? [],
      handoff: c.handoff ?? null,
    };
  }

  /** Buys a case for its price (a repeat purchase is not charged again). */
  purchase(userId: string, b: Rec) {
    const l = this.listingOf(trimmedOf(b.caseId));
    const ledger = this.ledger;
    if (this.nextPurchase) {
      const answer = this.nextPurchase;
      this.nextPurchase = null;
      if (typeof answer.code === 'number')
        throw new Failure(answer.code, trimmedOf(answer.message) || undefined);
      return { repeat: false, idempotent: false, balanceAfter: ledger.balanceOf(userId), ...answer };
    }
    const mine = this.boughtBy(userId);
    if (mine.some((p) => p.caseId === l.id && p.status !== 'refunded'))
      return { repeat: true, idempotent: false, balanceAfter: ledger.balanceOf(userId) };
    const price = Number(l.priceCredits) || 0;
    const balanceAfter = ledger.charge(userId, price, `购买作品《${String(l.title)}》`, 'case');
    l.soldCount = Number(l.soldCount) + 1;
    this.purchases.set(userId, [
      {
        purchaseId: `cp-${this.next++}`,
        caseId: l.id,
        caseTitle: l.title,
        status: 'paid',
        statusLabel: '已购买',
        priceCredits: price,
        purchasedAt: new Date().toISOString(),
        deviceId: b.deviceId ?? null,
      },
      ...mine,
    ]);
    return { repeat: false, idempotent: false, balanceAfter };
  }

  worksOf(userId: string): Rec[] {
    return [...this.submittedBy(userId), ...this.scriptedWorks];
  }

  /** Takes a case for review; a title with "[reject]" is rejected at once. */
  submit(userId: string, b: Rec) {
    const caseType = trimmedOf(b.caseType);
    if (!['novel', 'script', 'video', 'image'].includes(caseType)) throw new Failure(4000, 'caseType 不对');
    const title = trimmedOf(b.title);
    const summary = trimmedOf(b.summary);
    if (!title || title.length > 100) throw new Failure(4000, '标题必填，最多 100 字');
    if (!summary || summary.length > 500) throw new Failure(4000, '简介必填，最多 500 字');
    for (const k of ['declareOriginal', 'declareUsedPlatformAi'])
      if (b[k] !== 0 && b[k] !== 1) throw new Failure(4000, `${k} 必须是 0 或 1`);
    if (b.declareOriginal !== 1) throw new Failure(4000, '非本人原创的作品不予受理');
    const shots = jsonField(b.shots, 'shots', (v) => Array.isArray(v) && v.length > 0);
    const handoff = jsonField(b.handoff, 'handoff', (v) => !!v && typeof v === 'object' && !Array.isArray(v));
    const rejected = title.includes('[reject]');
    this.submissions.set(userId, [
      {
        id: `mw-${this.next++}`,
        caseType,
        title,
        status: rejected ? 'rejected' : 'reviewing',
        statusLabel: rejected ? '未通过' : '审核中',
        appealLabel: '',
        priceCredits: 0,
        priceTier: '',
        priceLabel: '',
        soldCount: 0,
        listedAt: null,
        submittedAt: new Date().toISOString(),
        offlineReason: rejected ? '与平台已有作品高度相似' : '',
        earningSettled: 0,
        earningSettling: 0,
        nextReleaseAt: null,
        canAppeal: rejected,
        localWorkId: trimmedOf(b.localWorkId),
        body: { ...b, shots, handoff },
      },
      ...this.submittedBy(userId),
    ]);
    return rejected
      ? { status: 'rejected', title, reason: '与平台已有作品高度相似' }
      : { status: 'submitted', title, reason: null };
  }

  appeal(userId: string, b: Rec): void {
    const reason = trimmedOf(b.reason);
    if (!reason) throw new Failure(4000, '请填写申诉理由');
    const w = this.worksOf(userId).find((x) => x.id === b.caseId);
    if (!w) throw new Failure(4040);
    if (!w.canAppeal) throw new Failure(4000, '该作品不能申诉');
    Object.assign(w, { canAppeal: false, appealLabel: '申诉复核中' });
    this.appeals.push({ caseId: w.id, reason });
  }

  applySettlement(settlementId: unknown) {
    const s = this.settlements.find((x) => x.id === settlementId);
    if (!s) throw new Failure(4040);
    if (s.status !== 'pending') throw new Failure(4000, '该结算单不能申请');
    const consumed = Number(s.creditsConsumed) || 0;
    const credits = Number(s.credits) || 0;
    Object.assign(s, {
      status: 'applied',
      statusLabel: '结算中',
      creditsLocked: credits - consumed,
      appliedAt: new Date().toISOString(),
      amountYuan: s.amountEstimatedYuan,
    });
    return { credits, creditsLocked: credits - consumed, creditsConsumed: consumed };
  }

  recheckSettlements(): { created: number } {
    const created = this.recheckCreated;
    this.recheckCreated = 0;
    return { created };
  }

  /** Takes a member's report into the desk's store. */
  report(userId: string, b: Rec): { id: string } {
    const targetType = trimmedOf(b.targetType);
    if (!['work', 'member', 'other'].includes(targetType)) throw new Failure(4000, 'targetType 不对');
    const reasonKey = trimmedOf(b.reasonKey);
    if (!REPORT_REASON_KEYS.includes(reasonKey)) throw new Failure(4000, '请选择举报理由');
    const reasonText = trimmedOf(b.reasonText);
    if (!reasonText || reasonText.length > 500) throw new Failure(4000, '补充说明必填，最多 500 字');
    const report: Report = {
      id: `rp-${this.next++}`,
      userId,
      targetType,
      targetId: nullableText(b.targetId, 'targetId', 200),
      targetTitle: nullableText(b.targetTitle, 'targetTitle', 500),
      reasonKey,
      reasonText,
      contact: nullableText(b.contact, 'contact', 60),
      createdAt: new Date().toISOString(),
      status: 'pending',
    };
    this.reports.push(report);
    return { id: report.id };
  }

  /** Sets what the market holds for every member from the fields given. */
  script(b: Rec): void {
    if (Array.isArray(b.listings)) this.listings = (b.listings as Rec[]).map(listingRecord);
    if (Array.isArray(b.works)) this.scriptedWorks = (b.works as Rec[]).map((w) => ({ ...w }));
    if (Array.isArray(b.settlements)) this.settlements = (b.settlements as Rec[]).map((s) => ({ ...s }));
    if (b.earnings && typeof b.earnings === 'object') this.earnings = b.earnings as Rec;
    if (b.ratio && typeof b.ratio === 'object') this.ratio = b.ratio as Rec;
    if (typeof b.recheckCreated === 'number') this.recheckCreated = b.recheckCreated;
    if ('nextPurchase' in b)
      this.nextPurchase =
        b.nextPurchase && typeof b.nextPurchase === 'object' ? (b.nextPurchase as Rec) : null;
  }

  /** Everything the market holds, for a test to read. */
  state() {
    return {
      listings: this.listings,
      purchases: Object.fromEntries(this.purchases),
      submissions: Object.fromEntries(this.submissions),
      reports: this.reports,
      appeals: this.appeals,
    };
  }

  reset(): void {
    this.listings = [];
    this.scriptedWorks = [];
    this.settlements = [];
    this.earnings = this.ratio = this.nextPurchase = null;
    this.recheckCreated = 0;
    this.purchases.clear();
    this.submissions.clear();
    this.appeals.splice(0);
  }
}

export function market(ctx: ServiceContext): Market {
  const m = new Market(ctx.model(creditLedger), ctx.model(reportStore));
  ctx.onReset(() => m.reset());
  // What members listed, bought, submitted and appealed; the scripted answers are one run's.
  ctx.keep(
    'market',
    keptMaps(
      { purchases: m.purchases, submissions: m.submissions },
      {
        save: () => ({ listings: m.listings, settlements: m.settlements, appeals: m.appeals, next: m.next }),
        load(rows) {
          m.listings = Array.isArray(rows.listings) ? (rows.listings as Rec[]) : [];
          m.settlements = Array.isArray(rows.settlements) ? (rows.settlements as Rec[]) : [];
          fillList(m.appeals, rows.appeals);
          m.next = Number(rows.next ?? 1);
        },
      },
    ),
  );
  return m;
}

export function marketRoutes(m: Market): RouteTable {
  return {
    onSale: get('/api/v1/cases/on-sale', (req) => m.onSale(req.query), SIGNED_IN),
    content: get(
      '/api/v1/cases/content',
      (req) => m.contentFor(memberOf(req), trimmedOf(req.query.get('caseId'))),
      SIGNED_IN,
    ),
    purchase: post('/api/v1/cases/purchase', (req) => m.purchase(memberOf(req), bodyOf(req)), SIGNED_IN),
    purchased: get('/api/v1/cases/purchased', (req) => ({ list: m.boughtBy(memberOf(req)) }), SIGNED_IN),
    myWorks: get('/api/v1/cases/my-works', (req) => ({ list: m.worksOf(memberOf(req)) }), SIGNED_IN),
    submit: post('/api/v1/cases/submit', (req) => m.submit(memberOf(req), bodyOf(req)), SIGNED_IN),
    appeal: post(
      '/api/v1/cases/appeal',
      doing((req) => m.appeal(memberOf(req), bodyOf(req))),
      SIGNED_IN,
    ),
    settlements: get('/api/v1/cases/my-settlements', () => ({ list: m.settlements }), SIGNED_IN),
    applySettlement: post(
      '/api/v1/cases/apply-settlement',
      (req) => m.applySettlement(bodyOf(req).settlementId),
      SIGNED_IN,
    ),
    recheckSettlements: post('/api/v1/cases/recheck-settlement', () => m.recheckSettlements(), SIGNED_IN),
    earnings: get('/api/v1/cases/my-earnings', () => m.earnings ?? NO_EARNINGS(), SIGNED_IN),
    ratio: get('/api/v1/cases/my-ratio', () => m.ratio ?? DEFAULT_RATIO(), SIGNED_IN),
    report: post('/api/v1/report', (req) => m.report(memberOf(req), bodyOf(req)), SIGNED_IN),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => marketRoutes(ctx.model(market));
