// The administrators' desk's scripting:
//   POST /__standin/admin-token               {token}: the token the pricing monitor accepts (none at start)
//   POST /api/v1/standin/admin/monitor        {cache?, config?, baseCreditsPerShot?, log?}: fields of the
//                                             monitor's answer over the built-in ones (unsigned)
//   POST /api/v1/standin/admin/reports        [report, ...]: adds reports to the desk (unsigned)

import { bodyOf, doing, post, type RouteTable, type ServiceContext } from '../context.js';
import { adminDesk, type AdminDesk } from '../routes/admin.js';

export function adminScripting(desk: AdminDesk): RouteTable {
  return {
    adminToken: post(
      '/__standin/admin-token',
      doing((req) => {
        const token = bodyOf(req).token;
        desk.adminToken = typeof token === 'string' ? token : '';
      }),
    ),
    monitor: post(
      '/api/v1/standin/admin/monitor',
      doing((req) => {
        desk.monitorScript = { ...bodyOf(req) };
      }),
      { signed: false },
    ),
    reports: post(
      '/api/v1/standin/admin/reports',
      (req) => desk.addReports(Array.isArray(req.body) ? (req.body as Record<string, unknown>[]) : []),
      { signed: false },
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => adminScripting(ctx.model(adminDesk));
