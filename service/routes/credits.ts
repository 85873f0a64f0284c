// Credits: balance, transactions, packages and payment orders. An order is priced from its
// package on the service (the credits and amount a client sends are not read); the payment channel
// is scripted (../scripting/credits.ts): a mock order that the internal test completion may mark
// paid (the default), or a real-looking order with a QR code that only the scripting settles.

import type { RechargeOrder } from '@quorix/shared/wire';
import {
  bodyOf,
  Failure,
  get,
  isNumber,
  isRecord,
  KeptMap,
  keptMaps,
  keptRows,
  memberOf,
  partRows,
  post,
  SIGNED_IN,
  type KeptState,
  type RouteTable,
  type ServiceContext,
} from '../context.js';

/** What the demo account starts with, as its sign-in button promises (「含 2000 体验积分」). */
export const DEMO_START_CREDITS = 2000;
/** What any other account starts with. */
export const START_CREDITS = 200;

function startingBalance(userId: string): number {
  return userId === 'demo' ? DEMO_START_CREDITS : START_CREDITS;
}

const txKey = (userId: string, n: number) => `tx:${n}:${userId}`;

/** The members' credit balances and transactions, shared by the routes that charge. */
export class CreditLedger {
  private readonly balances = new KeptMap<number>(isNumber);
  /**
   * Per member, oldest first (a new one is appended: seeding many stays linear). A transaction
   * is one row ("tx:<number>:<member>") and never changes once recorded; a hole is one that did
   * not read back.
   */
  private readonly txs = new Map<string, (Record<string, unknown> | undefined)[]>();
  /** Transaction rows added or dropped since the store last asked. */
  private readonly added = new Set<string>();

  balanceOf(userId: string): number {
    return this.balances.get(userId) ?? startingBalance(userId);
  }

  /** Records a transaction of any type (for seeding); answers the balance after it. */
  record(userId: string, amount: number, description: string, bizType: string, type: string): number {
    const after = this.balanceOf(userId) + amount;
    this.balances.set(userId, after);
    const list = this.txs.get(userId) ?? [];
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
    this.txs.set(userId, list);
    this.added.add(txKey(userId, list.length));
    return after;
  }

  /** Takes `amount` credits (4021 when the balance is short) and records the transaction. */
  charge(userId: string, amount: number, description: string, bizType: string): number {
    if (amount > this.balanceOf(userId)) throw new Failure(4021);
    return this.record(userId, -amount, description, bizType, 'consume');
  }

  /** Gives `amount` credits back and records the transaction. */
  refund(userId: string, amount: number, description: string, bizType: string): number {
    return this.record(userId, amount, description, bizType, 'refund');
  }

  /** Adds bought credits and records the transaction. */
  recharge(userId: string, amount: number): number {
    return this.record(userId, amount, `充值 ${amount} 积分`, 'recharge', 'recharge');
  }

  /** Newest first. */
  transactions(userId: string): Record<string, unknown>[] {
    return (this.txs.get(userId) ?? []).filter((t) => t !== undefined).reverse();
  }

  clear(): void {
    this.balances.clear();
    for (const [userId, list] of this.txs) list.forEach((_, i) => this.added.add(txKey(userId, i + 1)));
    this.txs.clear();
  }

  /**
   * One row per member's balance and per transaction, so that two services charging different
   * members do not meet, and a charge writes two rows however long the ledger is.
   */
  kept(): KeptState {
    const { txs, added } = this;
    const rowsOfBalances = partRows(keptMaps({ balance: this.balances }));
    return keptRows({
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
    });
  }
}

export function creditLedger(ctx: ServiceContext): CreditLedger {
  const ledger = new CreditLedger();
  ctx.onReset(() => ledger.clear());
  ctx.keep('credits', ledger.kept());
  return ledger;
}

/** A recharge order as the service keeps it: what it lists to the member, and whose it is. */
export interface KeptOrder extends RechargeOrder {
  userId: string;
  packageId: string;
  mock: boolean;
  mockAllowed: unknown;
}

/** The recharge orders by id, shared with the invoice routes. */
export function rechargeOrders(ctx: ServiceContext): KeptMap<KeptOrder> {
  const orders = new KeptMap<KeptOrder>();
  ctx.onReset(() => orders.clear());
  ctx.keep('rechargeOrders', keptMaps({ orders }));
  return orders;
}

export const CREDIT_PACKAGES = [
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

/** What new orders answer: a mock order (the default) or a real-looking one with its QR code. */
export interface PayConfig {
  mock: boolean;
  mockAllowed: unknown;
  /** "{orderId}" is replaced by the order's id. */
  qrCode: string;
  fallbackReason: string;
}

const defaultPay = (): PayConfig => ({
  mock: true,
  mockAllowed: true,
  qrCode: 'standin://pay/{orderId}',
  fallbackReason: '',
});

/** A member's account as the balance route answers it. */
export function accountOf(ledger: CreditLedger, userId: string) {
  return {
    balance: ledger.balanceOf(userId),
    frozenBalance: 0,
    ...ledgerTotals(userId, ledger.transactions(userId)),
    rechargedYuan: 0,
    level: 'VIP',
    levelLabel: '',
    levelBasis: 'CONSUME',
    levelYuan: 0,
    nextLevelYuan: 500,
  };
}

/** One page of a list (page from 1, `size` a page, 20 unless given), with its whole length. */
export function pageOf<T>(list: T[], query: URLSearchParams): { list: T[]; total: number } {
  const page = Math.max(1, Number(query.get('page')) || 1);
  const size = Math.max(1, Number(query.get('size')) || 20);
  return { list: list.slice((page - 1) * size, page * size), total: list.length };
}

/** The payment desk: new orders priced from their package, their status, and the channel's script. */
export class Payments {
  pay = defaultPay();
  orderSeq = 0;

  constructor(
    readonly ledger: CreditLedger,
    readonly orders: KeptMap<KeptOrder>,
  ) {}

  /** The member's own order `orderId`; another member's order is as unknown as a missing one. */
  own(userId: string, orderId: string): KeptOrder {
    const o = this.orders.get(orderId);
    if (!o || o.userId !== userId) throw new Failure(4040);
    return o;
  }

  /** Ends a pending order (4091 otherwise); "SUCCESS" credits its package. */
  settle(o: KeptOrder, status: string): void {
    if (o.status !== 'PENDING') throw new Failure(4091);
    o.status = status;
    if (status === 'SUCCESS') this.ledger.recharge(o.userId, o.credits + o.bonus);
  }

  /** The member's orders, newest first, as listed to them. */
  listOf(userId: string): RechargeOrder[] {
    return [...this.orders.values()]
      .filter((o) => o.userId === userId)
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
      }));
  }

  /** A pending order of a package ({packageId, payChannel}); whatever else the body claims is not read. */
  create(userId: string, b: Record<string, unknown>) {
    if (b.payChannel !== 'WECHAT' && b.payChannel !== 'ALIPAY') throw new Failure(4000, '不支持的支付方式');
    const pkg = CREDIT_PACKAGES.find((p) => p.id === b.packageId);
    if (!pkg) throw new Failure(4000, '套餐不存在');
    const pay = this.pay;
    const orderId = `ord${++this.orderSeq}`;
    this.orders.set(orderId, {
      orderId,
      userId,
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
  }

  /** Marks the member's mock order paid, when the service allowed that for it (4030 otherwise). */
  mockComplete(userId: string, orderId: string): void {
    const o = this.own(userId, orderId);
    if (!o.mock || o.mockAllowed !== true) throw new Failure(4030, '该订单不支持模拟入账', 403);
    this.settle(o, 'SUCCESS');
  }

  close(userId: string, orderId: string): void {
    const o = this.own(userId, orderId);
    if (o.status === 'PENDING') o.status = 'CLOSED';
  }

  /** Lays the given fields over what new orders answer; answers the whole of it. */
  configure(b: Record<string, unknown>): PayConfig {
    const pay = this.pay;
    if ('mock' in b) pay.mock = !!b.mock;
    if ('mockAllowed' in b) pay.mockAllowed = b.mockAllowed;
    if (typeof b.qrCode === 'string') pay.qrCode = b.qrCode;
    if (typeof b.fallbackReason === 'string') pay.fallbackReason = b.fallbackReason;
    return { ...pay };
  }

  reset(): void {
    this.pay = defaultPay();
  }
}

export function payments(ctx: ServiceContext): Payments {
  const desk = new Payments(ctx.model(creditLedger), ctx.model(rechargeOrders));
  ctx.onReset(() => desk.reset());
  ctx.keep('orderSeq', {
    save: () => ({ last: desk.orderSeq }),
    load: (rows) => (desk.orderSeq = Number(rows.last ?? 0)),
  });
  return desk;
}

export function creditRoutes(desk: Payments): RouteTable {
  const { ledger } = desk;
  return {
    balance: get('/api/v1/credits/balance', (req) => accountOf(ledger, memberOf(req)), SIGNED_IN),
    transactions: get(
      '/api/v1/credits/transactions',
      (req) => pageOf(ledger.transactions(memberOf(req)), req.query),
      SIGNED_IN,
    ),
    packages: get('/api/v1/credits/packages', () => CREDIT_PACKAGES.map((p) => ({ ...p }))),
    orders: get('/api/v1/credits/recharge-orders', (req) => desk.listOf(memberOf(req)), SIGNED_IN),
    createOrder: post('/api/v1/pay/create', (req) => desk.create(memberOf(req), bodyOf(req)), SIGNED_IN),
    queryOrder: get(
      '/api/v1/pay/query/:orderId',
      (req) => ({ status: desk.own(memberOf(req), req.params.orderId!).status }),
      SIGNED_IN,
    ),
    mockComplete: post(
      '/api/v1/pay/mock-complete',
      (req) => {
        desk.mockComplete(memberOf(req), String(bodyOf(req).orderId ?? ''));
        return null;
      },
      SIGNED_IN,
    ),
    closeOrder: post(
      '/api/v1/pay/close/:orderId',
      (req) => {
        desk.close(memberOf(req), req.params.orderId!);
        return null;
      },
      SIGNED_IN,
    ),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => creditRoutes(ctx.model(payments));
