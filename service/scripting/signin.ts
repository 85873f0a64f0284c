// The sign-in desk's scripting:
//   POST /api/v1/standin/signin/config  {captcha?, qr?, latest?}  changes the behaviour:
//        captcha: {enabled, sceneId, prefix}; qr: "mock" | "real" | "no-token" | "degraded";
//        latest: the reply of /app/latest-version
//   GET  /api/v1/standin/signin/sms      the codes sent: [{phone, code, captchaVerifyParam}]
//   POST /api/v1/standin/signin/scan     {ticket, confirm}: the phone scanned (and confirmed) a ticket
//   POST /api/v1/standin/signin/reset    back to the defaults

import { bodyOf, doing, get, post, textOf, type RouteTable, type ServiceContext } from '../context.js';
import { signInDesk, type SignInDesk } from '../routes/signin.js';

export function signInScripting(desk: SignInDesk): RouteTable {
  const unsigned = { signed: false };
  return {
    config: post(
      '/api/v1/standin/signin/config',
      doing((req) => desk.configure(bodyOf(req))),
      unsigned,
    ),
    sms: get('/api/v1/standin/signin/sms', () => ({ sent: desk.sent, acks: desk.acks }), unsigned),
    scan: post(
      '/api/v1/standin/signin/scan',
      doing((req) => {
        const b = bodyOf(req);
        desk.scan(textOf(b.ticket), !!b.confirm);
      }),
      unsigned,
    ),
    reset: post(
      '/api/v1/standin/signin/reset',
      doing(() => desk.reset()),
      unsigned,
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => signInScripting(ctx.model(signInDesk));
