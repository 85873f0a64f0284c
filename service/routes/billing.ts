// Invoices for paid recharge orders, referrals and the member's vouchers.
//
// An invoice may be asked for the member's own paid order that has none yet, for at most the paid
// amount (else 4001); it starts "applying" and only the control route moves it on.
//
// Test control (unsigned):
//   POST /api/v1/standin/invoice/:invoiceNo  {status, pdfUrl?, errorMsg?}
//   POST /api/v1/standin/referral            {userId, summary?, invites?}: fields over the defaults
//   POST /api/v1/standin/vouchers            {userId, list}: the member's vouchers

import {
  Failure,
  isList,
  isText,
  KeptMap,
  keptMaps,
  type StandinContext,
  type StandinRequest,
} from '../context';
import { rechargeOrders } from './credits';

const str = (v: unknown) => (typeof v === 'string' ? v : '');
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

export function register(ctx: StandinContext): void {
  const orders = rechargeOrders(ctx);
  const invoices = new KeptMap<Record<string, unknown> & { userId: string }>();
  const referrals = new KeptMap<Record<string, unknown>>();
  const invites = new KeptMap<Record<string, unknown>[]>(isList);
  const bound = new KeptMap<string>(isText);
  const vouchers = new KeptMap<Record<string, unknown>[]>(isList);
  let seq = 0;
  ctx.onReset(() => {
    invoices.clear();
    referrals.clear();
    invites.clear();
    bound.clear();
    vouchers.clear();
  });
  ctx.keep(
    'billing',
    keptMaps(
      { invoices, referrals, invites, bound, vouchers },
      {
        save: () => ({ seq }),
        load: (rows) => (seq = Number(rows.seq ?? 0)),
      },
    ),
  );
  const me = (req: StandinRequest) => req.user!.userId;
  const view = (inv: Record<string, unknown>) => {
    const { userId: _u, ...rest } = inv;
    return rest;
  };
  const own = (req: StandinRequest) => {
    const inv = invoices.get(req.params.invoiceNo!);
    if (!inv || inv.userId !== me(req)) throw new Failure(4040, '发票不存在', 404);
    return inv;
  };

  // ---- invoices ----------------------------------------------------------------------------

  ctx.post(
    '/api/v1/invoice/apply',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const order = orders.get(str(b.relatedOrderNo));
      if (!order || order.userId !== me(req) || order.status !== 'SUCCESS' || order.invoiced)
        throw new Failure(4001, '关联订单不存在、未支付或已开票');
      const amount = Number(b.amount);
      if (!Number.isFinite(amount) || amount <= 0 || amount > order.amount)
        throw new Failure(4001, '开票金额不能超过订单实付金额');
      const titleType = b.titleType === 'person' ? 'person' : 'enterprise';
      if (!str(b.titleName).trim() || !EMAIL_RE.test(str(b.email).trim()))
        throw new Failure(4000, '抬头或邮箱不正确');
      if (titleType === 'enterprise' && !str(b.taxNo).trim()) throw new Failure(4000, '企业抬头需要税号');
      const invoiceNo = `INV${String(++seq).padStart(6, '0')}`;
      invoices.set(invoiceNo, {
        userId: me(req),
        invoiceNo,
        status: 'applying',
        invoiceType: b.invoiceType === 'personal' ? 'personal' : 'company',
        titleType,
        titleName: str(b.titleName).trim(),
        taxNo: str(b.taxNo).trim(),
        email: str(b.email).trim(),
        mobile: str(b.mobile).trim(),
        amount,
        invoiceKind: b.invoiceKind === 'special' ? 'special' : 'normal',
        content: str(b.content) || '*人工智能服务*AI内容生成服务费',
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
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/invoice/list',
    (req) =>
      [...invoices.values()]
        .filter((i) => i.userId === me(req))
        .reverse()
        .map(view),
    { auth: 'required' },
  );
  ctx.get('/api/v1/invoice/:invoiceNo', (req) => view(own(req)), { auth: 'required' });
  ctx.post(
    '/api/v1/invoice/cancel/:invoiceNo',
    (req) => {
      const inv = own(req);
      if (inv.status !== 'applying') throw new Failure(4091, '仅申请中的发票可以作废');
      inv.status = 'cancelled';
      const order = orders.get(str(inv.relatedOrderNo));
      if (order) order.invoiced = false;
      return null;
    },
    { auth: 'required' },
  );

  // ---- referrals ---------------------------------------------------------------------------

  const summaryOf = (userId: string) => ({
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
    bound: bound.has(userId),
    invitedCount: (invites.get(userId) ?? []).length,
    pendingCount: (invites.get(userId) ?? []).filter((i) => i.status !== 'SETTLED' && i.status !== 'REVOKED')
      .length,
    settledCount: (invites.get(userId) ?? []).filter((i) => i.status === 'SETTLED').length,
    totalRewardCredits: 0,
    ...(referrals.get(userId) ?? {}),
  });

  ctx.get('/api/v1/member/referral', (req) => summaryOf(me(req)), { auth: 'required' });
  ctx.get(
    '/api/v1/member/invites',
    (req) => {
      const page = Math.max(1, Number(req.query.get('page')) || 1);
      const size = Math.max(1, Number(req.query.get('size')) || 20);
      const list = invites.get(me(req)) ?? [];
      return { list: list.slice((page - 1) * size, page * size), total: list.length };
    },
    { auth: 'required' },
  );
  ctx.post(
    '/api/v1/member/bind-inviter',
    (req) => {
      const code = str(((req.body ?? {}) as Record<string, unknown>).promoCode).trim();
      if (bound.has(me(req))) throw new Failure(4001, '已绑定过邀请人');
      if (!/^Y[A-Z0-9]{1,19}$/.test(code)) throw new Failure(4001, '邀请码不存在');
      if (code === summaryOf(me(req)).promoCode) throw new Failure(4001, '不能绑定自己的邀请码');
      bound.set(me(req), code);
      return null;
    },
    { auth: 'required' },
  );

  // ---- vouchers ----------------------------------------------------------------------------

  ctx.get(
    '/api/v1/voucher/my',
    (req) => {
      const list = vouchers.get(me(req)) ?? defaultVouchers();
      const shown = req.query.get('usableNow') === '1' ? list.filter((v) => v.usableNow) : list;
      return { list: shown, usableCount: list.filter((v) => v.usableNow).length };
    },
    { auth: 'required' },
  );

  // ---- test control ------------------------------------------------------------------------

  ctx.post(
    '/api/v1/standin/invoice/:invoiceNo',
    (req) => {
      const inv = invoices.get(req.params.invoiceNo!);
      if (!inv) throw new Failure(4040, '发票不存在', 404);
      const b = (req.body ?? {}) as Record<string, unknown>;
      if (typeof b.status === 'string') inv.status = b.status;
      if (typeof b.pdfUrl === 'string') inv.pdfUrl = b.pdfUrl;
      if (typeof b.errorMsg === 'string') inv.errorMsg = b.errorMsg;
      if (inv.status === 'success' && !inv.issueTime) {
        inv.issueTime = new Date().toISOString();
        inv.invoiceCode = '011002600111';
        inv.invoiceNumber = String(10_000_000 + seq);
      }
      return null;
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/referral',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const userId = str(b.userId);
      if (b.summary && typeof b.summary === 'object') referrals.set(userId, { ...(b.summary as object) });
      if (Array.isArray(b.invites)) invites.set(userId, b.invites as Record<string, unknown>[]);
      return null;
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/vouchers',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      vouchers.set(str(b.userId), Array.isArray(b.list) ? (b.list as Record<string, unknown>[]) : []);
      return null;
    },
    { signed: false },
  );
}
