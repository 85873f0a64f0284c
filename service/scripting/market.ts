// The market's scripting:
//   POST /api/v1/standin/market/script {listings?, works?, settlements?, earnings?, ratio?,
//        recheckCreated?, nextPurchase?} sets what the market holds for every member;
//        `nextPurchase` is answered (merged with the balance) to the next purchase instead of a sale.
//   GET  /api/v1/standin/market/state  {listings, purchases, submissions, reports, appeals}

import { bodyOf, doing, get, post, type RouteTable, type ServiceContext } from '../context.js';
import { market, type Market } from '../routes/market.js';

export function marketScripting(m: Market): RouteTable {
  return {
    script: post(
      '/api/v1/standin/market/script',
      doing((req) => m.script(bodyOf(req))),
      { signed: false },
    ),
    state: get('/api/v1/standin/market/state', () => m.state(), { signed: false }),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => marketScripting(ctx.model(market));
