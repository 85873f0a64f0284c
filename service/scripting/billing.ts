// The billing desk's scripting:
//   POST /api/v1/standin/invoice/:invoiceNo  {status, pdfUrl?, errorMsg?}
//   POST /api/v1/standin/referral            {userId, summary?, invites?}: fields over the defaults
//   POST /api/v1/standin/vouchers            {userId, list}: the member's vouchers

import { bodyOf, doing, post, textOf, type RouteTable, type ServiceContext } from '../context.js';
import { billing, type Billing } from '../routes/billing.js';

export function billingScripting(b: Billing): RouteTable {
  const unsigned = { signed: false };
  return {
    invoice: post(
      '/api/v1/standin/invoice/:invoiceNo',
      doing((req) => b.issue(req.params.invoiceNo!, bodyOf(req))),
      unsigned,
    ),
    referral: post(
      '/api/v1/standin/referral',
      doing((req) => b.setReferral(bodyOf(req))),
      unsigned,
    ),
    vouchers: post(
      '/api/v1/standin/vouchers',
      doing((req) => {
        const body = bodyOf(req);
        b.vouchers.set(
          textOf(body.userId),
          Array.isArray(body.list) ? (body.list as Record<string, unknown>[]) : [],
        );
      }),
      unsigned,
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => billingScripting(ctx.model(billing));
