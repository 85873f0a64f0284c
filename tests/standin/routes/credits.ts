// Credits: balance, transactions, packages, payment orders on the simulated channel, vouchers.

import { Failure, type StandinContext, type StandinRequest } from '../server';

export function register(ctx: StandinContext): void {
  const balances = new Map<string, number>();
  const txs = new Map<string, Record<string, unknown>[]>();
  const orders = new Map<string, { userId: string; credits: number; status: string }>();
  let orderSeq = 0;

  const balanceOf = (userId: string) => balances.get(userId) ?? 200;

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
      const list = txs.get(req.user!.userId) ?? [];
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
      const after = balanceOf(o.userId) + o.credits;
      balances.set(o.userId, after);
      const list = txs.get(o.userId) ?? [];
      list.unshift({
        id: `tx${list.length + 1}`,
        type: 'recharge',
        typeLabel: '充值',
        bizType: 'recharge',
        description: `充值 ${o.credits} 积分`,
        amount: o.credits,
        balanceAfter: after,
        createdAt: new Date().toISOString(),
      });
      txs.set(o.userId, list);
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
