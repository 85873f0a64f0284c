// The case market: listings on sale (filters, sort, size), a case's content (full only for its
// author or a buyer), purchases charged to the shared credit balance, the member's submissions,
// appeals, settlements and earnings; and the report desk's intake (POST /api/v1/report), kept in
// ctx.shared under "reports" for the desk's routes.
//
// Markers: "[reject]" in a submitted title answers rejected. Scripting (unsigned):
//   POST /api/v1/standin/market/script {listings?, works?, settlements?, earnings?, ratio?,
//        recheckCreated?, nextPurchase?} sets what the market holds for every member;
//        `nextPurchase` is answered (merged with the balance) to the next purchase instead of a sale.
//   GET  /api/v1/standin/market/state  {listings, purchases, submissions, reports, appeals}

import { Failure } from '../kit';
import { fillList, isList, KeptMap, keptMaps, type StandinContext, type StandinRequest } from '../context';
import { creditLedger } from './credits';

type Rec = Record<string, unknown>;

export interface StandinReport extends Rec {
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
export function reportStore(ctx: StandinContext): StandinReport[] {
  let list = ctx.shared.get('reports') as StandinReport[] | undefined;
  if (!list) {
    const made: StandinReport[] = (list = []);
    ctx.shared.set('reports', made);
    ctx.onReset(() => made.splice(0));
    ctx.keep('reports', { save: () => ({ list: made }), load: (rows) => fillList(made, rows.list) });
  }
  return list;
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

/** A listing with every field a reader looks at; `content` holds what buyers get. */
export function listingRecord(fields: Rec): Rec {
  const tier = text(fields.priceTier) || 'standard';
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

export function register(ctx: StandinContext): void {
  const ledger = creditLedger(ctx);
  const reports = reportStore(ctx);
  let listings: Rec[] = [];
  let scriptedWorks: Rec[] = [];
  let settlements: Rec[] = [];
  let earnings: Rec | null = null;
  let ratio: Rec | null = null;
  let recheckCreated = 0;
  let nextPurchase: Rec | null = null;
  /** userId -> purchases, newest first. */
  const purchases = new KeptMap<Rec[]>(isList);
  /** userId -> submissions, newest first. */
  const submissions = new KeptMap<Rec[]>(isList);
  const appeals: Rec[] = [];
  let next = 1;
  ctx.onReset(() => {
    listings = [];
    scriptedWorks = [];
    settlements = [];
    earnings = ratio = nextPurchase = null;
    recheckCreated = 0;
    purchases.clear();
    submissions.clear();
    appeals.splice(0);
  });
  // What members listed, bought, submitted and appealed; the scripted answers are one run's.
  ctx.keep(
    'market',
    keptMaps(
      { purchases, submissions },
      {
        save: () => ({ listings, settlements, appeals, next }),
        load(rows) {
          listings = Array.isArray(rows.listings) ? (rows.listings as Rec[]) : [];
          settlements = Array.isArray(rows.settlements) ? (rows.settlements as Rec[]) : [];
          fillList(appeals, rows.appeals);
          next = Number(rows.next ?? 1);
        },
      },
    ),
  );

  const userOf = (req: StandinRequest) => req.user!.userId;
  const boughtBy = (userId: string) => purchases.get(userId) ?? [];
  const submittedBy = (userId: string) => submissions.get(userId) ?? [];
  const listingOf = (id: string) => {
    const l = listings.find((x) => x.id === id);
    if (!l) throw new Failure(4040, '作品不存在或已下架');
    return l;
  };

  ctx.get(
    '/api/v1/cases/on-sale',
    (req) => {
      const q = req.query;
      const sizeText = q.get('size');
      const size = sizeText === null ? 60 : Number(sizeText);
      if (!Number.isInteger(size) || size < 1 || size > 100) throw new Failure(4000, 'size 必须是 1~100');
      const type = q.get('caseType') ?? '';
      const tier = q.get('priceTier') ?? '';
      const keyword = (q.get('keyword') ?? '').trim().toLowerCase();
      const sort = q.get('sort') ?? 'new';
      if (!['new', 'hot', 'priceAsc', 'priceDesc'].includes(sort))
        throw new Failure(4000, `不认识的排序：${sort}`);
      const order: Record<string, (a: Rec, b: Rec) => number> = {
        new: (a, b) => String(b.listedAt).localeCompare(String(a.listedAt)),
        hot: (a, b) => Number(b.soldCount) - Number(a.soldCount),
        priceAsc: (a, b) => Number(a.priceCredits) - Number(b.priceCredits),
        priceDesc: (a, b) => Number(b.priceCredits) - Number(a.priceCredits),
      };
      const list = listings
        .filter((l) => !type || l.caseType === type)
        .filter((l) => !tier || l.priceTier === tier)
        .filter(
          (l) =>
            !keyword ||
            [l.title, l.summary, l.genre, l.authorName].some((v) =>
              String(v).toLowerCase().includes(keyword),
            ),
        )
        .sort(order[sort])
        .slice(0, size)
        .map(publicListing);
      return { list, total: list.length };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/cases/content',
    (req) => {
      const l = listingOf(text(req.query.get('caseId')));
      const userId = userOf(req);
      const owns =
        l.authorId === userId || boughtBy(userId).some((p) => p.caseId === l.id && p.status !== 'refunded');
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
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/cases/purchase',
    (req) => {
      const b = (req.body ?? {}) as Rec;
      const l = listingOf(text(b.caseId));
      const userId = userOf(req);
      if (nextPurchase) {
        const answer = nextPurchase;
        nextPurchase = null;
        if (typeof answer.code === 'number')
          throw new Failure(answer.code, text(answer.message) || undefined);
        return { repeat: false, idempotent: false, balanceAfter: ledger.balanceOf(userId), ...answer };
      }
      const mine = boughtBy(userId);
      if (mine.some((p) => p.caseId === l.id && p.status !== 'refunded'))
        return { repeat: true, idempotent: false, balanceAfter: ledger.balanceOf(userId) };
      const price = Number(l.priceCredits) || 0;
      const balanceAfter = ledger.charge(userId, price, `购买作品《${String(l.title)}》`, 'case');
      l.soldCount = Number(l.soldCount) + 1;
      purchases.set(userId, [
        {
          purchaseId: `cp-${next++}`,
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
    },
    { auth: 'required' },
  );

  ctx.get('/api/v1/cases/purchased', (req) => ({ list: boughtBy(userOf(req)) }), { auth: 'required' });

  ctx.get('/api/v1/cases/my-works', (req) => ({ list: [...submittedBy(userOf(req)), ...scriptedWorks] }), {
    auth: 'required',
  });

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

  ctx.post(
    '/api/v1/cases/submit',
    (req) => {
      const b = (req.body ?? {}) as Rec;
      const caseType = text(b.caseType);
      if (!['novel', 'script', 'video', 'image'].includes(caseType)) throw new Failure(4000, 'caseType 不对');
      const title = text(b.title);
      const summary = text(b.summary);
      if (!title || title.length > 100) throw new Failure(4000, '标题必填，最多 100 字');
      if (!summary || summary.length > 500) throw new Failure(4000, '简介必填，最多 500 字');
      for (const k of ['declareOriginal', 'declareUsedPlatformAi'])
        if (b[k] !== 0 && b[k] !== 1) throw new Failure(4000, `${k} 必须是 0 或 1`);
      if (b.declareOriginal !== 1) throw new Failure(4000, '非本人原创的作品不予受理');
      const shots = jsonField(b.shots, 'shots', (v) => Array.isArray(v) && v.length > 0);
      const handoff = jsonField(
        b.handoff,
        'handoff',
        (v) => !!v && typeof v === 'object' && !Array.isArray(v),
      );
      const rejected = title.includes('[reject]');
      const id = `mw-${next++}`;
      const userId = userOf(req);
      submissions.set(userId, [
        {
          id,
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
          localWorkId: text(b.localWorkId),
          body: { ...b, shots, handoff },
        },
        ...submittedBy(userId),
      ]);
      return rejected
        ? { status: 'rejected', title, reason: '与平台已有作品高度相似' }
        : { status: 'submitted', title, reason: null };
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/cases/appeal',
    (req) => {
      const b = (req.body ?? {}) as Rec;
      const reason = text(b.reason);
      if (!reason) throw new Failure(4000, '请填写申诉理由');
      const all = [...submittedBy(userOf(req)), ...scriptedWorks];
      const w = all.find((x) => x.id === b.caseId);
      if (!w) throw new Failure(4040);
      if (!w.canAppeal) throw new Failure(4000, '该作品不能申诉');
      Object.assign(w, { canAppeal: false, appealLabel: '申诉复核中' });
      appeals.push({ caseId: w.id, reason });
      return null;
    },
    { auth: 'required' },
  );

  ctx.get('/api/v1/cases/my-settlements', () => ({ list: settlements }), { auth: 'required' });

  ctx.post(
    '/api/v1/cases/apply-settlement',
    (req) => {
      const b = (req.body ?? {}) as Rec;
      const s = settlements.find((x) => x.id === b.settlementId);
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
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/cases/recheck-settlement',
    () => {
      const created = recheckCreated;
      recheckCreated = 0;
      return { created };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/cases/my-earnings',
    () =>
      earnings ?? {
        summary: { total: 0, available: 0, settling: 0, locked: 0, settlingCount: 0, nextReleaseAt: null },
        list: [],
        total: 0,
      },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/cases/my-ratio',
    () =>
      ratio ?? {
        ratio: 0.4,
        defaultRatio: 0.4,
        fromPeriod: null,
        isDefault: true,
        period: '2026-12',
        nextChanged: false,
        nextPeriod: null,
        nextRatio: null,
      },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/report',
    (req) => {
      const b = (req.body ?? {}) as Rec;
      const targetType = text(b.targetType);
      if (!['work', 'member', 'other'].includes(targetType)) throw new Failure(4000, 'targetType 不对');
      const reasonKey = text(b.reasonKey);
      if (!REPORT_REASON_KEYS.includes(reasonKey)) throw new Failure(4000, '请选择举报理由');
      const reasonText = text(b.reasonText);
      if (!reasonText || reasonText.length > 500) throw new Failure(4000, '补充说明必填，最多 500 字');
      const nullable = (v: unknown, name: string, max: number) => {
        if (v === null || v === undefined) return null;
        if (typeof v !== 'string' || v.length > max) throw new Failure(4000, `${name} 不对`);
        return v;
      };
      const report: StandinReport = {
        id: `rp-${next++}`,
        userId: userOf(req),
        targetType,
        targetId: nullable(b.targetId, 'targetId', 200),
        targetTitle: nullable(b.targetTitle, 'targetTitle', 500),
        reasonKey,
        reasonText,
        contact: nullable(b.contact, 'contact', 60),
        createdAt: new Date().toISOString(),
        status: 'pending',
      };
      reports.push(report);
      return { id: report.id };
    },
    { auth: 'required' },
  );

  // ---- test control ----------------------------------------------------------------------

  ctx.post(
    '/api/v1/standin/market/script',
    (req) => {
      const b = (req.body ?? {}) as Rec;
      if (Array.isArray(b.listings)) listings = (b.listings as Rec[]).map(listingRecord);
      if (Array.isArray(b.works)) scriptedWorks = (b.works as Rec[]).map((w) => ({ ...w }));
      if (Array.isArray(b.settlements)) settlements = (b.settlements as Rec[]).map((s) => ({ ...s }));
      if (b.earnings && typeof b.earnings === 'object') earnings = b.earnings as Rec;
      if (b.ratio && typeof b.ratio === 'object') ratio = b.ratio as Rec;
      if (typeof b.recheckCreated === 'number') recheckCreated = b.recheckCreated;
      if ('nextPurchase' in b)
        nextPurchase = b.nextPurchase && typeof b.nextPurchase === 'object' ? (b.nextPurchase as Rec) : null;
      return null;
    },
    { signed: false, control: true },
  );
  ctx.get(
    '/api/v1/standin/market/state',
    () => ({
      listings,
      purchases: Object.fromEntries(purchases),
      submissions: Object.fromEntries(submissions),
      reports,
      appeals,
    }),
    { signed: false },
  );
}
