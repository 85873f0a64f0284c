// Credits: balance, transactions, packages, payment orders on the simulated channel, vouchers.

import { Failure, type StandinContext, type StandinRequest } from '../server';

/** The members' credit balances and transactions, shared by the routes that charge. */
export interface CreditLedger {
  balanceOf(userId: string): number;
  /** Takes `amount` credits (4021 when the balance is short) and records the transaction. */
  charge(userId: string, amount: number, description: string, bizType: string): number;
  /** Gives `amount` credits back and records the transaction. */
  refund(userId: string, amount: number, description: string, bizType: string): number;
  /** Adds bought credits and records the transaction. */
  recharge(userId: string, amount: number): number;
  /** Newest first. */
  transactions(userId: string): Record<string, unknown>[];
}

/** The ledger of a stand-in instance (made by the first module that asks). */
export function creditLedger(ctx: StandinContext): CreditLedger {
  const known = ctx.shared.get('credits') as CreditLedger | undefined;
  if (known) return known;
  const balances = new Map<string, number>();
  const txs = new Map<string, Record<string, unknown>[]>();
  const balanceOf = (userId: string) => balances.get(userId) ?? 200;
  const record = (userId: string, amount: number, description: string, bizType: string, type: string) => {
    const after = balanceOf(userId) + amount;
    balances.set(userId, after);
    const list = txs.get(userId) ?? [];
    list.unshift({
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
    transactions: (userId) => txs.get(userId) ?? [],
  };
  ctx.onReset(() => {
    balances.clear();
    txs.clear();
  });
  ctx.shared.set('credits', ledger);
  return ledger;
}

export function register(ctx: StandinContext): void {
  const ledger = creditLedger(ctx);
  const orders = new Map<string, { userId: string; credits: number; status: string }>();
  let orderSeq = 0;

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
    totalRechargeCredits: 0,
    totalGrantCredits: 200,
    totalRecharged: 0,
    totalConsumed: 0,
    rechargedYuan: 0,
    level: 'VIP',
    levelLabel: '',
    levelBasis: 'CONSUME',
    levelYuan: 0,
    nextLevelYuan: 500,
  });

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

  ctx.get('/api/v1/credits/packages', () => [
    { id: 'pkg-cloud', name: '云端包', credits: 700, bonus: 70, originalPrice: 70, currentPrice: 50 },
  ]);

  ctx.post(
    '/api/v1/pay/create',
    (req) => {
      const b = (req.body ?? {}) as Record<string, unknown>;
      if (b.payChannel !== 'WECHAT' && b.payChannel !== 'ALIPAY') throw new Failure(4000, '不支持的支付方式');
      const orderId = `ord${++orderSeq}`;
      orders.set(orderId, { userId: req.user!.userId, credits: Number(b.credits) || 0, status: 'PENDING' });
      return {
        orderId,
        qrCode: `standin://pay/${orderId}`,
        qrType: 'code_url',
        mock: true,
        mockAllowed: true,
        fallbackReason: '',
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
      if (o.status !== 'PENDING') throw new Failure(4091);
      o.status = 'SUCCESS';
      ledger.recharge(o.userId, o.credits);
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

  ctx.get(
    '/api/v1/voucher/my',
    (req) => {
      const list = [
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
      const shown = req.query.get('usableNow') === '1' ? list.filter((v) => v.usableNow) : list;
      return { list: shown, usableCount: list.filter((v) => v.usableNow).length };
    },
    { auth: 'required' },
  );
}
