// The service's own control calls:
//
//   POST   /__standin/faults       queue one fault or a list (see ../faults)
//   DELETE /__standin/faults       drop queued faults
//   GET    /__standin/log          the request log;  DELETE /__standin/log clears it
//   POST   /__standin/expire-keys  every session key answers 4018 from now on
//   POST   /__standin/rotate-key   new server key (persisted); sessions dropped
//   POST   /__standin/key-ttl      {seconds}: lifetime of keys negotiated from now on
//   POST   /__standin/tokens       {userId, info} -> {token};  .../tokens/expire, .../tokens/kick {token}
//   GET    /__standin/state        {serverPub, fingerprint, sessions}
//   POST   /__standin/reset        faults, log, sessions, tokens and key lifetime reset (the server key
//                                  stays), and what the models keep (`ServiceContext.onReset`)

import { bodyOf, del, doing, get, post, type RouteTable } from '../context.js';
import type { Fault } from '../faults.js';
import type { Scripting } from '../scripting.js';

export function serviceScripting(s: Scripting): RouteTable {
  return {
    addFaults: post(
      '/__standin/faults',
      doing((req) => s.addFault(req.body as Fault | Fault[])),
    ),
    clearFaults: del(
      '/__standin/faults',
      doing(() => s.clearFaults()),
    ),
    log: get('/__standin/log', () => s.requestLog()),
    clearLog: del(
      '/__standin/log',
      doing(() => s.clearLog()),
    ),
    expireKeys: post(
      '/__standin/expire-keys',
      doing(() => s.expireKeys()),
    ),
    rotateKey: post('/__standin/rotate-key', () => {
      s.rotateKey();
      return { serverPub: s.serverPub, fingerprint: s.fingerprint };
    }),
    keyTtl: post(
      '/__standin/key-ttl',
      doing((req) => s.setKeyTtl(Number(bodyOf(req).seconds))),
    ),
    issueToken: post('/__standin/tokens', (req) => {
      const b = bodyOf(req);
      return {
        token: s.tokens.issue(String(b.userId ?? 'u1'), (b.info as Record<string, unknown>) ?? {}).token,
      };
    }),
    expireToken: post(
      '/__standin/tokens/expire',
      doing((req) => s.tokens.expire(String(bodyOf(req).token))),
    ),
    kickToken: post(
      '/__standin/tokens/kick',
      doing((req) => s.tokens.kick(String(bodyOf(req).token))),
    ),
    state: get('/__standin/state', () => ({
      serverPub: s.serverPub,
      fingerprint: s.fingerprint,
      sessions: s.sessionCount(),
    })),
    reset: post(
      '/__standin/reset',
      doing(() => s.reset()),
    ),
  };
}
