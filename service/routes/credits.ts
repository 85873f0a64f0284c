// Credits: balance, transactions, packages and payment orders. An order is priced from its
// package on the service (the credits and amount a client sends are not read); the payment channel
// is scripted: a mock order that the internal test completion may mark paid (the default), or a
// real-looking order with a QR code that only the control route settles.
//
// Test control (unsigned):
//   POST /api/v1/standin/pay/config          {mock, mockAllowed, qrCode, fallbackReason}: what new orders
//                                            answer ("{orderId}" in qrCode is replaced by the order id)
//   POST /api/v1/standin/pay/order/:orderId  {status}: the order's status ("SUCCESS" credits its package)
//   POST /api/v1/standin/credits/seed        {userId, count?}: that many transactions (default 41)

import {
  Failure,
  isNumber,
  isRecord,
  KeptMap,
  keptMaps,
  keptRows,
  partRows,
  type StandinContext,
  type StandinRequest,
} from '../context';
import type { RechargeOrder } from '../../web/api/wire';

/** The members' credit balances and transactions, shared by the routes that charge. */
export interface CreditLedger {
  balanceOf(userId: string): number;
  /** Takes `amount` credits (4021 when the balance is short) and records the transaction. */
  charge(userId: string, amount: number, description: string, bizType: string): number;
  /** Gives `amount` credits back and records the transaction. */
  refund(userId: string, amount: number, description: string, bizType: string): number;
  /** Adds bought credits and records the transaction. */
  recharge(userId: string, amount: number): number;
  /** Records a transaction of any type (for seeding). */
  record(userId: string, amount: number, description: string, bizType: string, type: string): number;
  /** Newest first. */
  transactions(userId: string): Record<string, unknown>[];
}

/** What the demo account starts with, as its sign-in button promises (「含 2000 体验积分」). */
export const DEMO_START_CREDITS = 2000;
/** What any other account starts with. */
export const START_CREDITS = 200;

function startingBalance(userId: string): number {
  return userId === 'demo' ? DEMO_START_CREDITS : START_CREDITS;
}

/** The ledger of a stand-in instance (made by the first module that asks). */
export function creditLedger(ctx: StandinContext): CreditLedger {
  const known = ctx.shared.get('credits') as CreditLedger | undefined;
  if (known) return known;
  const balances = new KeptMap<number>(isNumber);
  /**
   * Per member, oldest first (a new one is appended: seeding many stays linear). A transaction
   * is one row ("tx:<number>:<member>") and never changes once recorded; a hole is one that did
   * not read back.
   */
  const txs = new Map<string, (Record<string, unknown> | undefined)[]>();
  /** Transaction rows added or dropped since the store last asked. */
  const added = new Set<string>();
  const txKey = (userId: string, n: number) => `tx:${n}:${userId}`;
  const balanceOf = (userId: string) => balances.get(userId) ?? startingBalance(userId);
  const record = (userId: string, amount: number, description: string, bizType: string, type: string) => {
    const after = balanceOf(userId) + amount;
    balances.set(userId, after);
    const list = txs.get(userId) ?? [];
    list.push({
      id: `tx${list.length + 1}`,
      type,
      typeLabel: type === 'recharge' ? '充值' : type === 'refund' ? '退回' : '消费',
      bizType,
      description,
      amount,
      balanceAfter: after,
      createdAt: new Date().toISOString(),
    });
    txs.set(userId, list);
    added.add(txKey(userId, list.length));
    return after;
  };
  const ledger: CreditLedger = {
    balanceOf,
    charge(userId, amount, description, bizType) {
      if (amount > balanceOf(userId)) throw new Failure(4021);
      return record(userId, -amount, description, bizType, 'consume');
    },
    refund: (userId, amount, description, bizType) => record(userId, amount, description, bizType, 'refund'),
    recharge: (userId, amount) => record(userId, amount, `充值 ${amount} 积分`, 'recharge', 'recharge'),
    transactions: (userId) => (txs.get(userId) ?? []).filter((t) => t !== undefined).reverse(),
    record,
  };
  ctx.onReset(() => {
    balances.clear();
    for (const [userId, list] of txs) list.forEach((_, i) => added.add(txKey(userId, i + 1)));
    txs.clear();
  });
  // One row per member's balance and per transaction, so that two services charging different
  // members do not meet, and a charge writes two rows however long the ledger is.
  const rowsOfBalances = partRows(keptMaps({ balance: balances }));
  ctx.keep(
    'credits',
    keptRows({
      *touched() {
        yield* rowsOfBalances.touched();
        yield* added;
        added.clear();
      },
      row(key) {
        const tx = /^tx:(\d+):(.*)$/s.exec(key);
        if (tx) return txs.get(tx[2]!)?.[Number(tx[1]) - 1];
        return key.startsWith('txs:') ? undefined : rowsOfBalances.row(key);
      },
      put(key, value) {
        const tx = /^tx:(\d+):(.*)$/s.exec(key);
        if (tx) {
          if (value !== undefined && !isRecord(value)) return false;
          const list = txs.get(tx[2]!) ?? [];
          txs.set(tx[2]!, list);
          list[Number(tx[1]) - 1] = value;
          return true;
        }
        // A member's whole ledger in one row, as earlier builds kept it: written again row by row.
        if (key.startsWith('txs:')) {
          if (value === undefined) return true;
          if (!Array.isArray(value)) return false;
          const userId = key.slice(4);
          txs.set(
            userId,
            value.map((t) => (isRecord(t) ? t : undefined)),
          );
          value.forEach((_, i) => added.add(txKey(userId, i + 1)));
          added.add(key);
          return true;
        }
        return rowsOfBalances.put(key, value);
      },
      settle: () => undefined,
    }),
  );
  ctx.shared.set('credits', ledger);
  return ledger;
}

/** A recharge order as the service keeps it: what it lists to the member, and whose it is. */
export interface StandinOrder extends RechargeOrder {
  userId: string;
  packageId: string;
  mock: boolean;
  mockAllowed: unknown;
}

/** The recharge orders of a stand-in instance, shared with the invoice routes. */
export function rechargeOrders(ctx: StandinContext): Map<string, StandinOrder> {
  let orders = ctx.shared.get('rechargeOrders') as Map<string, StandinOrder> | undefined;
  if (!orders) {
    const known = (orders = new KeptMap<StandinOrder>());
    ctx.shared.set('rechargeOrders', orders);
    ctx.onReset(() => known.clear());
    ctx.keep('rechargeOrders', keptMaps({ orders: known }));
  }
  return orders;
}

export const STANDIN_PACKAGES = [
  { id: 'pkg-cloud', name: '云端包', credits: 700, bonus: 70, originalPrice: 70, currentPrice: 50 },
  {
    id: 'pkg-pro',
    name: '进阶包',
    credits: 1200,
    bonus: 200,
    originalPrice: 119,
    currentPrice: 68,
    tag: '最超值',
  },
];

const SEED_KINDS: Array<[string, string, string, number]> = [
  ['recharge', '充值', 'recharge', 500],
  ['settle', '视频生成', 'video', -10],
  ['grant', '赠送', 'grant', 50],
  ['refund', '退回', 'video', 10],
  ['settle', '购买作品', 'case_buy', -30],
  ['earning_settle', '作品收益', 'case_earning', 12],
  ['redeem', '收益兑换', 'case_earning_redeem', -12],
];

/** The most transactions one seeding call adds. */
export const MAX_SEEDED_TRANSACTIONS = 1000;

/** The account's running totals from its transactions: what was bought, given and spent (net of refunds). */
export function ledgerTotals(userId: string, list: Record<string, unknown>[]) {
  let recharged = 0;
  let granted = startingBalance(userId);
  let spent = 0;
  for (const t of list) {
    const amount = Number(t.amount) || 0;
    if (t.type === 'recharge') recharged += amount;
    else if (t.type === 'grant') granted += amount;
    else if (t.type === 'refund') spent -= amount;
    else if ((t.type === 'consume' || t.type === 'settle') && amount < 0) spent -= amount;
  }
  return {
    totalRechargeCredits: recharged,
    totalGrantCredits: granted,
    totalRecharged: recharged,
    totalConsumed: Math.max(0, spent),
  };
}

export function register(ctx: StandinContext): void {
  const ledger = creditLedger(ctx);
  const orders = rechargeOrders(ctx);
  const defaultPay = () => ({
    mock: true as boolean,
    mockAllowed: true as unknown,
    qrCode: 'standin://pay/{orderId}',
    fallbackReason: '',
  });
  let pay = defaultPay();
  let orderSeq = 0;
  ctx.onReset(() => {
    pay = defaultPay();
  });
  ctx.keep('orderSeq', {
    save: () => ({ last: orderSeq }),
    load: (rows) => (orderSeq = Number(rows.last ?? 0)),
  });

  const balanceOf = ledger.balanceOf;

  /** The caller's own order `orderId`; another member's order is as unknown as a missing one. */
  function ownOrder(req: StandinRequest, orderId: string) {
    const o = orders.get(orderId);
    if (!o || o.userId !== req.user!.userId) throw new Failure(4040);
    return o;
  }
  const account = (userId: string) => ({
    balance: balanceOf(userId),
    frozenBalance: 0,
    ...ledgerTotals(userId, ledger.transactions(userId)),
    rechargedYuan: 0,
    level: 'VIP',
    levelLabel: '',
    levelBasis: 'CONSUME',
    levelYuan: 0,
    nextLevelYuan: 500,
  });
  const settle = (o: StandinOrder, status: string) => {
    if (o.status !== 'PENDING') throw new Failure(4091);
    o.status = status;
    if (status === 'SUCCESS') ledger.recharge(o.userId, o.credits + o.bonus);
  };

  ctx.get('/api/v1/credits/balance', (req) => account(req.user!.userId), { auth: 'required' });

  ctx.get(
    '/api/v1/credits/transactions',
    (req) => {
      const list = ledger.transactions(req.user!.userId);
      const page = Math.max(1, Number(req.query.get('page')) || 1);
      const size = Math.max(1, Number(req.query.get('size')) || 20);
      return { list: list.slice((page - 1) * size, page * size), total: list.length };
    },
    { auth: 'required' },
  );

  ctx.get('/api/v1/credits/packages', () => STANDIN_PACKAGES.map((p) => ({ ...p })));

  ctx.get(
    '/api/v1/credits/recharge-orders',
    (req) =>
      [...orders.values()]
        .filter((o) => o.userId === req.user!.userId)
        .reverse()
        .map((o) => ({
          orderId: o.orderId,
          credits: o.credits,
          bonus: o.bonus,
          amount: o.amount,
          payChannel: o.payChannel,
          status: o.status,
          createdAt: o.createdAt,
          invoiced: o.invoiced,
        })),
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/pay/create',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      if (b.payChannel !== 'WECHAT' && b.payChannel !== 'ALIPAY') throw new Failure(4000, '不支持的支付方式');
      // The price is the package's: whatever credits or amount the body claims are not read.
      const pkg = STANDIN_PACKAGES.find((p) => p.id === b.packageId);
      if (!pkg) throw new Failure(4000, '套餐不存在');
      const orderId = `ord${++orderSeq}`;
      orders.set(orderId, {
        orderId,
        userId: req.user!.userId,
        packageId: pkg.id,
        credits: pkg.credits,
        bonus: pkg.bonus,
        amount: pkg.currentPrice,
        payChannel: b.payChannel,
        status: 'PENDING',
        createdAt: new Date().toISOString(),
        invoiced: false,
        mock: pay.mock,
        mockAllowed: pay.mockAllowed,
      });
      return {
        orderId,
        qrCode: pay.qrCode.split('{orderId}').join(orderId),
        qrType: 'code_url',
        mock: pay.mock,
        mockAllowed: pay.mockAllowed,
        fallbackReason: pay.fallbackReason,
      };
    },
    { auth: 'required' },
  );

  ctx.get(
    '/api/v1/pay/query/:orderId',
    (req) => {
      const o = ownOrder(req, req.params.orderId!);
      return { status: o.status };
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/pay/mock-complete',
    (req) => {
      const orderId = String(((req.body ?? {}) as Record<string, unknown>).orderId ?? '');
      const o = ownOrder(req, orderId);
      // Only an order of the simulated channel that the service allowed to be completed this way.
      if (!o.mock || o.mockAllowed !== true) throw new Failure(4030, '该订单不支持模拟入账', 403);
      settle(o, 'SUCCESS');
      return null;
    },
    { auth: 'required' },
  );

  ctx.post(
    '/api/v1/pay/close/:orderId',
    (req) => {
      const o = ownOrder(req, req.params.orderId!);
      if (o.status === 'PENDING') o.status = 'CLOSED';
      return null;
    },
    { auth: 'required' },
  );

  // ---- test control ------------------------------------------------------------------------

  ctx.post(
    '/api/v1/standin/pay/config',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      if ('mock' in b) pay.mock = !!b.mock;
      if ('mockAllowed' in b) pay.mockAllowed = b.mockAllowed;
      if (typeof b.qrCode === 'string') pay.qrCode = b.qrCode;
      if (typeof b.fallbackReason === 'string') pay.fallbackReason = b.fallbackReason;
      return { ...pay };
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/pay/order/:orderId',
    (req) => {
      const o = orders.get(req.params.orderId!);
      if (!o) throw new Failure(4040);
      settle(o, String(((req.body ?? {}) as Record<string, unknown>).status ?? ''));
      return null;
    },
    { signed: false },
  );
  ctx.post(
    '/api/v1/standin/credits/seed',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      const userId = String(b.userId ?? '');
      const count = Number(b.count ?? 41);
      if (!Number.isInteger(count) || count < 0 || count > MAX_SEEDED_TRANSACTIONS)
        throw new Failure(4000, `count 须为 0~${MAX_SEEDED_TRANSACTIONS} 的整数`);
      for (let i = 0; i < count; i++) {
        const [type, label, bizType, amount] = SEED_KINDS[i % SEED_KINDS.length]!;
        ledger.record(userId, amount, `${label} #${i + 1}`, bizType, type);
      }
      return { total: ledger.transactions(userId).length };
    },
    { signed: false },
  );
}
