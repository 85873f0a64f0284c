// The service's case library and the desktop client's download information.

import { type StandinContext } from '../server';

export const STANDIN_CASES_VERSION = 'cloud-7';
export const STANDIN_CASES_UPDATED_AT = '2025-03-01T00:00:00.000Z';

export const STANDIN_CASES = [
  {
    id: 'cloud-001',
    caseType: 'script',
    title: '示例云端剧本：<b>不是标签</b>',
    genre: '悬疑',
    caseLevel: '进阶',
    tags: '["反转","悬念"]',
    summary: '平台更新的剧本案例',
    takeaways: '第一条\n第二条',
    outline: ['第1集', '第2集'],
    shots: '[{"scene":"特写 · 缓推 · 4 秒","desc":"门开了","prompt":"door opens"}]',
  },
  { id: 'cloud-002', type: 'novel', title: '示例云端故事', novelText: '正文', level: '新手友好' },
  { id: 'cloud-001', type: 'video', title: '重复的 id' },
  { type: 'drama', title: '不认识的类型' },
];

export const STANDIN_DOWNLOAD = {
  available: true,
  version: 'v1.2.0',
  downloadUrl: 'https://download.example.invalid/quorix-setup-1.2.0.exe',
  packageSize: '86 MB',
  reason: null,
};

export function register(ctx: StandinContext): void {
  ctx.get(
    '/api/v1/app/cases',
    (req) => {
      if (req.query.get('version') === STANDIN_CASES_VERSION) {
        return { changed: false, version: STANDIN_CASES_VERSION, updatedAt: STANDIN_CASES_UPDATED_AT };
      }
      return {
        changed: true,
        version: STANDIN_CASES_VERSION,
        updatedAt: STANDIN_CASES_UPDATED_AT,
        source: 'backend',
        cases: STANDIN_CASES,
      };
    },
    { auth: 'optional' },
  );

  ctx.get('/api/v1/app/download', () => STANDIN_DOWNLOAD, { auth: 'optional' });
}
