// The service's case library and the desktop client's download information.

import { get, type RouteTable, type ServiceRequest } from '../context.js';

export const CASES_VERSION = 'cloud-7';
export const CASES_UPDATED_AT = '2025-03-01T00:00:00.000Z';

/** The cases the service publishes, in the service's own field names. */
export const CASES = [
  {
    id: 'cloud-001',
    caseType: 'script',
    title: '雨夜来信',
    genre: '悬疑',
    caseLevel: '进阶',
    tags: '["反转","悬念"]',
    summary: '一封迟到十年的信，让旧案的证人在雨夜重新开口。',
    takeaways: '开场三秒抛出悬念\n每集结尾留一个反转',
    outline: ['第1集 信到了', '第2集 证人开口'],
    shots:
      '[{"scene":"特写 · 缓推 · 4 秒","desc":"门缝里塞进一封湿透的信","prompt":"a soaked letter slides under the door, rainy night, close-up"}]',
  },
  {
    id: 'cloud-002',
    type: 'novel',
    title: '山城旧巷',
    novelText: '雾从江面漫上来的时候，老街的灯一盏一盏亮了。\n她提着箱子站在巷口，十年没回来，门牌还是旧的。',
    level: '新手友好',
  },
];

export const DOWNLOAD_INFO = {
  available: true,
  version: 'v1.2.0',
  downloadUrl: 'https://download.example.invalid/quorix-setup-1.2.0.exe',
  packageSize: '86 MB',
  reason: null,
};

/** The case library for a client that holds `version`: unchanged, or every case. */
export function casesFor(version: string | null) {
  if (version === CASES_VERSION)
    return { changed: false, version: CASES_VERSION, updatedAt: CASES_UPDATED_AT };
  return {
    changed: true,
    version: CASES_VERSION,
    updatedAt: CASES_UPDATED_AT,
    source: 'backend',
    cases: CASES,
  };
}

export function appCasesRoutes(): RouteTable {
  return {
    cases: get('/api/v1/app/cases', (req: ServiceRequest) => casesFor(req.query.get('version')), {
      auth: 'optional',
    }),
    download: get('/api/v1/app/download', () => DOWNLOAD_INFO, { auth: 'optional' }),
  };
}

export const routes = (): RouteTable => appCasesRoutes();
