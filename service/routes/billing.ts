// Invoices for paid recharge orders, referrals and the member's vouchers.
//
// An invoice may be asked for the member's own paid order that has none yet, for at most the paid
// amount (else 4001); it starts "applying" and only the scripting (../scripting/billing.ts) moves
// it on. The scripting also sets a member's referrals and vouchers.

import {
  bodyOf,
  doing,
  Failure,
  get,
  isList,
  isText,
  KeptMap,
  keptMapsAndCounter,
  memberOf,
  post,
  SIGNED_IN,
  textOf,
  type RouteTable,
  type ServiceContext,
} from '../context.js';
import { pageOf, rechargeOrders, type KeptOrder } from './credits.js';

type Rec = Record<string, unknown>;
type Invoice = Rec & { userId: string };

const EMAIL_RE = /^[\w.+-]+@[\w-]+\.[\w.-]+$/;

function defaultVouchers() {
  return [
    {
      voucherId: 'v1',
      status: 'ACTIVE',
      usableNow: true,
      type: 'OFF_PEAK_30',
      source: 'MANUAL_GRANT',
      validWindowLabel: '全天',
      validUntil: '2099-01-01T00:00:00Z',
      discount: 0.3,
    },
    {
      voucherId: 'v2',
      status: 'ACTIVE',
      usableNow: false,
      type: 'OFF_PEAK_30',
      source: 'OFF_PEAK_VIDEO_GEN',
      validWindowLabel: '00:00–08:00',
      validUntil: '2099-01-01T00:00:00Z',
      discount: 0.3,
    },
  ];
}

/** An invoice as its member sees it (without whose it is). */
function invoiceView(inv: Invoice): Rec {
  const { userId: _u, ...rest } = inv;
  return rest;
}

/** The billing desk: invoices of recharge orders, referrals and vouchers. */
export class Billing {
  readonly invoices = new KeptMap<Invoice>();
  readonly referrals = new KeptMap<Rec>();
  readonly invites = new KeptMap<Rec[]>(isList);
  readonly bound = new KeptMap<string>(isText);
  readonly vouchers = new KeptMap<Rec[]>(isList);
  seq = 0;

  constructor(readonly orders: KeptMap<KeptOrder>) {}

  /** The member's own invoice (404 for another's or none). */
  own(userId: string, invoiceNo: string): Invoice {
    const inv = this.invoices.get(invoiceNo);
    if (!inv || inv.userId !== userId) throw new Failure(4040, '发票不存在', 404);
    return inv;
  }

  /** An invoice for the member's paid order that has none yet, for at most what was paid. */
  apply(userId: string, b: Rec): { invoiceNo: string } {
    const order = this.orders.get(textOf(b.relatedOrderNo));
    if (!order || order.userId !== userId || order.status !== 'SUCCESS' || order.invoiced)
      throw new Failure(4001, '关联订单不存在、未支付或已开票');
    const amount = Number(b.amount);
    if (!Number.isFinite(amount) || amount <= 0 || amount > order.amount)
      throw new Failure(4001, '开票金额不能超过订单实付金额');
    const titleType = b.titleType === 'person' ? 'person' : 'enterprise';
    if (!textOf(b.titleName).trim() || !EMAIL_RE.test(textOf(b.email).trim()))
      throw new Failure(4000, '抬头或邮箱不正确');
    if (titleType === 'enterprise' && !textOf(b.taxNo).trim()) throw new Failure(4000, '企业抬头需要税号');
    const invoiceNo = `INV${String(++this.seq).padStart(6, '0')}`;
    this.invoices.set(invoiceNo, {
      userId,
      invoiceNo,
      status: 'applying',
      invoiceType: b.invoiceType === 'personal' ? 'personal' : 'company',
      titleType,
      titleName: textOf(b.titleName).trim(),
      taxNo: textOf(b.taxNo).trim(),
      email: textOf(b.email).trim(),
      mobile: textOf(b.mobile).trim(),
      amount,
      invoiceKind: b.invoiceKind === 'special' ? 'special' : 'normal',
      content: textOf(b.content) || '*人工智能服务*AI内容生成服务费',
      relatedOrderNo: order.orderId,
      provider: 'mock',
      providerOrderId: '',
      invoiceCode: '',
      invoiceNumber: '',
      applyTime: new Date().toISOString(),
      issueTime: '',
      pdfUrl: '',
      errorMsg: '',
    });
    order.invoiced = true;
    return { invoiceNo };
  }

  listOf(userId: string): Rec[] {
    return [...this.invoices.values()]
      .filter((i) => i.userId === userId)
      .reverse()
      .map(invoiceView);
  }

  /** Voids an invoice still applying; its order may be invoiced again. */
  cancel(userId: string, invoiceNo: string): void {
    const inv = this.own(userId, invoiceNo);
    if (inv.status !== 'applying') throw new Failure(4091, '仅申请中的发票可以作废');
    inv.status = 'cancelled';
    const order = this.orders.get(textOf(inv.relatedOrderNo));
    if (order) order.invoiced = false;
  }

  /** Moves an invoice on ({status, pdfUrl?, errorMsg?}); a success gets its number. */
  issue(invoiceNo: string, b: Rec): void {
    const inv = this.invoices.get(invoiceNo);
    if (!inv) throw new Failure(4040, '发票不存在', 404);
    if (typeof b.status === 'string') inv.status = b.status;
    if (typeof b.pdfUrl === 'string') inv.pdfUrl = b.pdfUrl;
    if (typeof b.errorMsg === 'string') inv.errorMsg = b.errorMsg;
    if (inv.status === 'success' && !inv.issueTime) {
      inv.issueTime = new Date().toISOString();
      inv.invoiceCode = '011002600111';
      inv.invoiceNumber = String(10_000_000 + this.seq);
    }
  }

  // ---- referrals ---------------------------------------------------------------------------

  summaryOf(userId: string): Rec {
    const invites = this.invites.get(userId) ?? [];
    return {
      config: {
        enabled: true,
        inviterCredits: 200,
        inviteeCredits: 100,
        minOrderAmount: 6,
        settleDays: 7,
        ruleText: '好友首次充值满 6 元后 7 天内到账。',
      },
      promoCode: `Y${
        userId
          .replace(/[^A-Za-z0-9]/g, '')
          .toUpperCase()
          .slice(0, 6) || '000000'
      }`,
      levelTag: 'VIP',
      levelLabel: '',
      levelYuan: 120,
      consumedYuan: 120,
      nextLevelYuan: 380,
      bound: this.bound.has(userId),
      invitedCount: invites.length,
      pendingCount: invites.filter((i) => i.status !== 'SETTLED' && i.status !== 'REVOKED').length,
      settledCount: invites.filter((i) => i.status === 'SETTLED').length,
      totalRewardCredits: 0,
      ...(this.referrals.get(userId) ?? {}),
    };
  }

  /** Binds the member to an inviter's promo code, once, and never their own. */
  bindInviter(userId: string, promoCode: unknown): void {
    const code = textOf(promoCode).trim();
    if (this.bound.has(userId)) throw new Failure(4001, '已绑定过邀请人');
    if (!/^Y[A-Z0-9]{1,19}$/.test(code)) throw new Failure(4001, '邀请码不存在');
    if (code === this.summaryOf(userId).promoCode) throw new Failure(4001, '不能绑定自己的邀请码');
    this.bound.set(userId, code);
  }

  /** Sets a member's referral summary fields and invites ({userId, summary?, invites?}). */
  setReferral(b: Rec): void {
    const userId = textOf(b.userId);
    if (b.summary && typeof b.summary === 'object') this.referrals.set(userId, { ...(b.summary as object) });
    if (Array.isArray(b.invites)) this.invites.set(userId, b.invites as Rec[]);
  }

  // ---- vouchers ----------------------------------------------------------------------------

  /** The member's vouchers (those usable now when `usableNow` is "1"), and how many are usable. */
  vouchersOf(userId: string, usableNow: string | null) {
    const list = this.vouchers.get(userId) ?? defaultVouchers();
    const shown = usableNow === '1' ? list.filter((v) => v.usableNow) : list;
    return { list: shown, usableCount: list.filter((v) => v.usableNow).length };
  }

  reset(): void {
    this.invoices.clear();
    this.referrals.clear();
    this.invites.clear();
    this.bound.clear();
    this.vouchers.clear();
  }
}

export function billing(ctx: ServiceContext): Billing {
  const b = new Billing(ctx.model(rechargeOrders));
  ctx.onReset(() => b.reset());
  ctx.keep(
    'billing',
    keptMapsAndCounter(
      {
        invoices: b.invoices,
        referrals: b.referrals,
        invites: b.invites,
        bound: b.bound,
        vouchers: b.vouchers,
      },
      b,
      'seq',
      0,
    ),
  );
  return b;
}

export function billingRoutes(b: Billing): RouteTable {
  return {
    applyInvoice: post('/api/v1/invoice/apply', (req) => b.apply(memberOf(req), bodyOf(req)), SIGNED_IN),
    invoices: get('/api/v1/invoice/list', (req) => b.listOf(memberOf(req)), SIGNED_IN),
    invoice: get(
      '/api/v1/invoice/:invoiceNo',
      (req) => invoiceView(b.own(memberOf(req), req.params.invoiceNo!)),
      SIGNED_IN,
    ),
    cancelInvoice: post(
      '/api/v1/invoice/cancel/:invoiceNo',
      doing((req) => b.cancel(memberOf(req), req.params.invoiceNo!)),
      SIGNED_IN,
    ),
    referral: get('/api/v1/member/referral', (req) => b.summaryOf(memberOf(req)), SIGNED_IN),
    invites: get(
      '/api/v1/member/invites',
      (req) => pageOf(b.invites.get(memberOf(req)) ?? [], req.query),
      SIGNED_IN,
    ),
    bindInviter: post(
      '/api/v1/member/bind-inviter',
      doing((req) => b.bindInviter(memberOf(req), bodyOf(req).promoCode)),
      SIGNED_IN,
    ),
    vouchers: get(
      '/api/v1/voucher/my',
      (req) => b.vouchersOf(memberOf(req), req.query.get('usableNow')),
      SIGNED_IN,
    ),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => billingRoutes(ctx.model(billing));
