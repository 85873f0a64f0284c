// The picture tasks' scripting:
//   POST /api/v1/standin/portrait/format  {format}: "svg" (the default), "png" or "jpeg"

import { bodyOf, doing, post, type RouteTable, type ServiceContext } from '../context.js';
import { portraitStudio, type PortraitStudio } from '../routes/portrait.js';

export function portraitScripting(studio: PortraitStudio): RouteTable {
  return {
    format: post(
      '/api/v1/standin/portrait/format',
      doing((req) => studio.setFormat(String(bodyOf(req).format ?? ''))),
      { signed: false },
    ),
  };
}

export const scripting = (ctx: ServiceContext): RouteTable => portraitScripting(ctx.model(portraitStudio));
