// The application configuration and dictionaries, and the cloud copy of works.

import { KeptMap, keptMaps, type StandinContext } from '../context';

export const STANDIN_APP_CONFIG = {
  app_title: '云端标题',
  app_version: 'v9.9.9',
  company_name: '示例云端公司',
  static_shot_no_frame: '1',
};

export const STANDIN_APP_DICTS = {
  platform: ['抖音', '快手'],
  extraDict: ['云端'],
};

export function register(ctx: StandinContext): void {
  ctx.get('/api/v1/app/config', () => STANDIN_APP_CONFIG);
  ctx.get('/api/v1/app/dictionaries', () => STANDIN_APP_DICTS);

  const works = new KeptMap<unknown>();
  ctx.shared.set('works', works);
  ctx.keep('cloudWorks', keptMaps({ works }));
  ctx.post(
    '/api/v1/works',
    (req) => {
      const w = (req.body ?? {}) as { id?: unknown };
      if (typeof w.id !== 'string') return null;
      works.set(w.id, w);
      return { id: w.id };
    },
    { auth: 'optional' },
  );
}
