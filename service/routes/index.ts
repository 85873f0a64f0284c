// Every route module of the service, registered in this order once per started service (a path
// that two modules answer goes to the one registered first). A new module is added here.

import type { RegisterRoutes } from '../context';
import { register as account } from './account';
import { register as admin } from './admin';
import { register as appCases } from './appCases';
import { register as appConfig } from './appConfig';
import { register as asr } from './asr';
import { register as bibles } from './bibles';
import { register as billing } from './billing';
import { register as credits } from './credits';
import { register as echo } from './echo';
import { register as llm } from './llm';
import { register as market } from './market';
import { register as media } from './media';
import { register as portrait } from './portrait';
import { register as renderJobs } from './renderJobs';
import { register as signin } from './signin';
import { register as studio } from './studio';

export const ROUTE_MODULES: ReadonlyArray<readonly [name: string, register: RegisterRoutes]> = [
  ['account', account],
  ['admin', admin],
  ['appCases', appCases],
  ['appConfig', appConfig],
  ['asr', asr],
  ['bibles', bibles],
  ['billing', billing],
  ['credits', credits],
  ['echo', echo],
  ['llm', llm],
  ['market', market],
  ['media', media],
  ['portrait', portrait],
  ['renderJobs', renderJobs],
  ['signin', signin],
  ['studio', studio],
];
