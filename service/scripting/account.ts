// The accounts' scripting:
//   POST /api/v1/standin/account/role     {userId, role}: the member's role ("admin" opens the admin routes)
//   POST /api/v1/standin/account/review   {userId, kind "realname"|"payee", status, rejectReason?}
//   POST /api/v1/standin/account/closure  {userId, preview?, onSaleCount?}: the closure preview's fields
//   GET  /api/v1/standin/account/secrets  {userId}: what the service keeps of the typed numbers (masks)

import {
  bodyOf,
  doing,
  Failure,
  get,
  post,
  textOf,
  type RouteTable,
  type ServiceContext,
} from '../context.js';
import { accounts, type Accounts } from '../routes/account.js';

export function accountScripting(a: Accounts): RouteTable {
  const unsigned = { signed: false };
  return {
    role: post(
      '/api/v1/standin/account/role',
      doing((req) => {
        const b = bodyOf(req);
        const userId = textOf(b.userId);
        if (!userId) throw new Failure(4000, 'userId 缺失');
        a.roles.set(userId, textOf(b.role) || 'user');
      }),
      unsigned,
    ),
    review: post(
      '/api/v1/standin/account/review',
      doing((req) => {
        const b = bodyOf(req);
        a.review(textOf(b.userId), b.kind, Number(b.status) || 0, textOf(b.rejectReason));
      }),
      unsigned,
    ),
    closure: post(
      '/api/v1/standin/account/closure',
      doing((req) => {
        const b = bodyOf(req);
        a.closureScripts.set(textOf(b.userId), { preview: { ...(b.preview as object) } });
      }),
      unsigned,
    ),
    secrets: get(
      '/api/v1/standin/account/secrets',
      (req) => a.secretsOf(req.query.get('userId') ?? ''),
      unsigned,
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => accountScripting(ctx.model(accounts));
