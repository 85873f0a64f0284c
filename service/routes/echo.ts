// Test endpoints that pages under test call through the client (so no control secret): the echo
// answers what it received, so tests can see the request as the service saw it.

import type { StandinContext } from '../context';

export function register(ctx: StandinContext): void {
  for (const method of ['GET', 'POST', 'DELETE']) {
    ctx.route(
      method,
      '/api/v1/standin/echo',
      (req) => ({
        method: req.method,
        query: Object.fromEntries(req.query),
        body: req.body ?? null,
        rawBody: req.rawBody,
        userId: req.user?.userId ?? null,
      }),
      { auth: 'optional', control: false },
    );
  }
  ctx.get('/api/v1/standin/private', (req) => ({ userId: req.user!.userId }), {
    auth: 'required',
    control: false,
  });
}
