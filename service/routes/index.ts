// Every route module of the service, mounted in this order once per started service (a path that
// two modules answer goes to the one mounted first). A new module is added here; its scripting,
// if it has any, goes to ../scripting/ and its list.

import type { RouteModule } from '../context.js';
import { routes as account } from './account.js';
import { routes as admin } from './admin.js';
import { routes as appCases } from './appCases.js';
import { routes as appConfig } from './appConfig.js';
import { routes as asr } from './asr.js';
import { routes as bibles } from './bibles.js';
import { routes as billing } from './billing.js';
import { routes as credits } from './credits.js';
import { routes as llm } from './llm.js';
import { routes as market } from './market.js';
import { routes as media } from './media.js';
import { routes as portrait } from './portrait.js';
import { routes as renderJobs } from './renderJobs.js';
import { routes as signin } from './signin.js';
import { routes as studio } from './studio.js';

export const ROUTE_MODULES: ReadonlyArray<readonly [name: string, routes: RouteModule]> = [
  ['account', account],
  ['admin', admin],
  ['appCases', appCases],
  ['appConfig', appConfig],
  ['asr', asr],
  ['bibles', bibles],
  ['billing', billing],
  ['credits', credits],
  ['llm', llm],
  ['market', market],
  ['media', media],
  ['portrait', portrait],
  ['renderJobs', renderJobs],
  ['signin', signin],
  ['studio', studio],
];
