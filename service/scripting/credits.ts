// The payment channel's and the ledger's scripting:
//   POST /api/v1/standin/pay/config          {mock, mockAllowed, qrCode, fallbackReason}: what new orders
//                                            answer ("{orderId}" in qrCode is replaced by the order id)
//   POST /api/v1/standin/pay/order/:orderId  {status}: the order's status ("SUCCESS" credits its package)
//   POST /api/v1/standin/credits/seed        {userId, count?}: that many transactions (default 41)

import { bodyOf, Failure, post, type RouteTable, type ServiceContext } from '../context.js';
import { payments, type CreditLedger, type Payments } from '../routes/credits.js';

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

/** Records `count` transactions of every kind in turn (at most MAX_SEEDED_TRANSACTIONS); answers the total. */
export function seedTransactions(ledger: CreditLedger, userId: string, count: number): { total: number } {
  if (!Number.isInteger(count) || count < 0 || count > MAX_SEEDED_TRANSACTIONS)
    throw new Failure(4000, `count 须为 0~${MAX_SEEDED_TRANSACTIONS} 的整数`);
  for (let i = 0; i < count; i++) {
    const [type, label, bizType, amount] = SEED_KINDS[i % SEED_KINDS.length]!;
    ledger.record(userId, amount, `${label} #${i + 1}`, bizType, type);
  }
  return { total: ledger.transactions(userId).length };
}

export function creditScripting(desk: Payments): RouteTable {
  const unsigned = { signed: false };
  return {
    payConfig: post('/api/v1/standin/pay/config', (req) => desk.configure(bodyOf(req)), unsigned),
    settleOrder: post(
      '/api/v1/standin/pay/order/:orderId',
      (req) => {
        const o = desk.orders.get(req.params.orderId!);
        if (!o) throw new Failure(4040);
        desk.settle(o, String(bodyOf(req).status ?? ''));
        return null;
      },
      unsigned,
    ),
    seed: post(
      '/api/v1/standin/credits/seed',
      (req) => {
        const b = bodyOf(req);
        return seedTransactions(desk.ledger, String(b.userId ?? ''), Number(b.count ?? 41));
      },
      unsigned,
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => creditScripting(ctx.model(payments));
