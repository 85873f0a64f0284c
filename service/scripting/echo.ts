// The probes that pages under test call through the client, signed like any call (so they carry
// no control secret; ../scripting mounts them only for a service started with `probes`): the echo
// answers what it received, so tests can see the request as the service saw it, and the private
// route answers only a signed-in member.

import { get, post, del, type Handler, type RouteTable } from '../context.js';

const echo: Handler = (req) => ({
  method: req.method,
  query: Object.fromEntries(req.query),
  body: req.body ?? null,
  rawBody: req.rawBody,
  userId: req.user?.userId ?? null,
});

export function echoProbes(): RouteTable {
  const path = '/api/v1/standin/echo';
  return {
    echoGet: get(path, echo, { auth: 'optional' }),
    echoPost: post(path, echo, { auth: 'optional' }),
    echoDelete: del(path, echo, { auth: 'optional' }),
    private: get('/api/v1/standin/private', (req) => ({ userId: req.user!.userId }), { auth: 'required' }),
  };
}
