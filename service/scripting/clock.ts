// The service clock's scripting:
//   POST /__standin/clock   {at: ms since the epoch}: the service's time stands at `at` from now on
//                           (it does not move on by itself); {at: null} gives back the real clock.
//                           A reset of the service gives it back too.

import { bodyOf, doing, post, type RouteTable, type ServiceContext } from '../context.js';
import { serviceClock, type ServiceClock } from '../clock.js';

export function clockScripting(clock: ServiceClock): RouteTable {
  return {
    standAt: post(
      '/__standin/clock',
      doing((req) => clock.standAt(bodyOf(req).at)),
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => clockScripting(ctx.model(serviceClock));
