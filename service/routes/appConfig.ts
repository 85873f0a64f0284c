// The application configuration and dictionaries, and the cloud copy of works.

import { bodyOf, get, KeptMap, keptMaps, post, type RouteTable, type ServiceContext } from '../context.js';

export const APP_CONFIG = {
  app_title: '云端标题',
  app_version: 'v9.9.9',
  company_name: '示例云端公司',
  static_shot_no_frame: '1',
};

export const APP_DICTS = {
  platform: ['抖音', '快手'],
  extraDict: ['云端'],
};

/** The works members copied to the cloud, by id (kept; a reset leaves them). */
export class CloudWorks {
  readonly works = new KeptMap<unknown>();

  /** Keeps a work that names its id; answers that id, or null for one without. */
  save(work: Record<string, unknown>): { id: string } | null {
    if (typeof work.id !== 'string') return null;
    this.works.set(work.id, work);
    return { id: work.id };
  }
}

export function cloudWorks(ctx: ServiceContext): CloudWorks {
  const cloud = new CloudWorks();
  ctx.keep('cloudWorks', keptMaps({ works: cloud.works }));
  return cloud;
}

export function appConfigRoutes(cloud: CloudWorks): RouteTable {
  return {
    config: get('/api/v1/app/config', () => APP_CONFIG),
    dictionaries: get('/api/v1/app/dictionaries', () => APP_DICTS),
    saveWork: post('/api/v1/works', (req) => cloud.save(bodyOf(req)), { auth: 'optional' }),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => appConfigRoutes(ctx.model(cloudWorks));
