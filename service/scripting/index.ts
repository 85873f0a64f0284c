// Every scripting module of the service's models, mounted behind the secret by ../scripting.ts
// (the service's own control calls, ./service.ts, and the probes, ./echo.ts, are mounted there
// apart). A new module is added here.

import type { RouteModule } from '../context.js';
import { scripting as account } from './account.js';
import { scripting as admin } from './admin.js';
import { scripting as asr } from './asr.js';
import { scripting as billing } from './billing.js';
import { scripting as clock } from './clock.js';
import { scripting as credits } from './credits.js';
import { scripting as llm } from './llm.js';
import { scripting as market } from './market.js';
import { scripting as portrait } from './portrait.js';
import { scripting as renderJobs } from './renderJobs.js';
import { scripting as signin } from './signin.js';
import { scripting as studio } from './studio.js';

export const SCRIPTING_MODULES: ReadonlyArray<readonly [name: string, scripting: RouteModule]> = [
  ['account', account],
  ['admin', admin],
  ['asr', asr],
  ['billing', billing],
  ['clock', clock],
  ['credits', credits],
  ['llm', llm],
  ['market', market],
  ['portrait', portrait],
  ['renderJobs', renderJobs],
  ['signin', signin],
  ['studio', studio],
];
