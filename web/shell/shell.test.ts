// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createMemoryHistory } from 'vue-router';
import { defineComponent, h } from 'vue';

vi.mock('@/stores/app', () => ({ docTitleSuffix: () => '' }));

import { createAppRouter } from './router';
import { LAYOUT_ROUTES, LOGIN_ROUTE, SIDEBAR_GROUPS } from './routes';
import {
  documentTitle,
  formatBalance,
  isItemActive,
  lastBibleBook,
  readSidebarCollapsed,
  rememberBibleBook,
  sidebarTarget,
  writeSidebarCollapsed,
} from '@/stores/nav';
import { boldRuns } from '@/components/boldRuns';
import { footerCopyright, footerNumbers } from '@/components/legal/legalInfo';
import { cleanBaseInput, clockTime, gateStatusLine } from './gate';
import { COMPLIANCE_CLAUSES, reachedScrollEnd } from '@/components/legal/compliance';
import { legalDocById, LEGAL_DOCS } from '@/components/legal/legalDocs';

beforeEach(() => localStorage.clear());

describe('route table', () => {
  const table: Array<[string, string, string]> = [
    ['/login', 'Login', '登录 / 注册'],
    ['/home', 'Home', '创作中心'],
    ['/novel', 'NovelStudio', '故事创作'],
    ['/bible', 'StoryBible', '剧情设定'],
    ['/studio', 'VideoStudio', '视频创作'],
    ['/shots', 'ShotStudio', '分镜创作'],
    ['/edit', 'VideoEdit', '视频剪辑'],
    ['/jobs', 'RenderJobs', '出片任务'],
    ['/library', 'Library', '素材库'],
    ['/works', 'Works', '作品库'],
    ['/cases', 'Cases', '案例库'],
    ['/market', 'Market', '作品市场'],
    ['/credits', 'Credits', '积分中心'],
    ['/referral', 'Referral', '我的邀请'],
    ['/settings', 'Settings', '系统设置'],
    ['/profile', 'Profile', '个人中心'],
    ['/invoice/apply', 'InvoiceApply', '申请发票'],
    ['/invoice/list', 'InvoiceList', '我的发票'],
    ['/invoice/detail/INV-1', 'InvoiceDetail', '发票详情'],
    ['/admin/pricing', 'PricingAdmin', '定价监控'],
    ['/admin/reports', 'ReportAdmin', '举报受理'],
  ];

  it('opens every page of the sidebar inside the layout under the title the sidebar shows', () => {
    const router = createAppRouter(createMemoryHistory());
    const items = SIDEBAR_GROUPS.flatMap((g) => g.items).filter((i) => i.path);
    for (const { title, path } of items) {
      const r = router.resolve(path);
      expect([r.meta.title, r.matched.length], path).toEqual([title, 2]);
    }
  });

  it('reaches every page of the application by its own path, none hidden behind another', () => {
    const router = createAppRouter(createMemoryHistory());
    for (const route of [LOGIN_ROUTE, ...LAYOUT_ROUTES]) {
      const path = route.path.replace(/:(\w+)/g, 'x');
      expect(router.resolve(path).name, route.path).toBe(route.name);
    }
  });

  it.each(table)('%s is %s titled %s; only the sign-in page is outside the layout', (path, name, title) => {
    const router = createAppRouter(createMemoryHistory());
    const r = router.resolve(path);
    expect(r.name).toBe(name);
    expect(r.meta.title).toBe(title);
    expect(r.matched.length).toBe(name === 'Login' ? 1 : 2);
  });

  it('leads / and every unknown path to /home and keeps the query of the old studio paths', async () => {
    const router = createAppRouter(createMemoryHistory());
    await router.push('/');
    expect(router.currentRoute.value.path).toBe('/home');
    for (const old of ['/drama', '/product', '/adapt', '/shortdrama']) {
      await router.push(`${old}?prompt=a%20b&x=1`);
      expect(router.currentRoute.value.path).toBe('/studio');
      expect(router.currentRoute.value.query).toEqual({ prompt: 'a b', x: '1' });
    }
    for (const unknown of ['/nowhere', '/works/7/x', '/login/extra']) {
      await router.push(unknown);
      expect(router.currentRoute.value.path).toBe('/home');
    }
  });

  it('titles the document after a navigation with the default suffix, an unknown path as the home page', async () => {
    const router = createAppRouter(createMemoryHistory());
    await router.push('/invoice/detail/A-7');
    expect(document.title).toBe('发票详情 · 澜川坊 AI 短剧');
    await router.push('/nowhere');
    expect(document.title).toBe('创作中心 · 澜川坊 AI 短剧');
    expect(documentTitle('作品库', '我的剧场')).toBe('作品库 · 我的剧场');
  });

  it('offers the sidebar items in order', () => {
    expect(SIDEBAR_GROUPS.map((g) => [g.label, g.items.map((i) => i.title)])).toEqual([
      ['', ['创作中心']],
      ['创作', ['故事创作', '剧情设定', '出片任务', '视频剪辑']],
      ['资产', ['作品库', '素材库', '案例库', '作品市场']],
      ['我的', ['积分中心', '个人中心', '系统设置', '下载客户端']],
    ]);
  });
});

describe('sidebar navigation', () => {
  it('leads the story-bible item to the last book, URL-encoded, and does nothing on /bible', () => {
    rememberBibleBook('  book 7  ');
    expect(lastBibleBook()).toBe('book 7');
    expect(sidebarTarget('/bible', '/home', '/home', lastBibleBook())).toBe('/bible?book=book%207');
    expect(sidebarTarget('/bible', '/bible', '/bible?book=x', 'book 7')).toBe('/bible?book=x');
    expect(sidebarTarget('/bible', '/works', '/works', '')).toBe('/bible');
    expect(sidebarTarget('/works', '/home', '/home', 'b')).toBe('/works');
    rememberBibleBook('   ');
    expect(lastBibleBook()).toBe('book 7');
  });

  it('marks an item active when the path starts with it', () => {
    expect(isItemActive('/invoice', '/invoice/list')).toBe(true);
    expect(isItemActive('/works', '/home')).toBe(false);
    expect(isItemActive('', '/home')).toBe(false);
  });

  it('keeps the collapsed state; anything but "1" means expanded', () => {
    expect(readSidebarCollapsed()).toBe(false);
    writeSidebarCollapsed(true);
    expect(localStorage.getItem('quorix_sidebar_collapsed')).toBe('1');
    expect(readSidebarCollapsed()).toBe(true);
    localStorage.setItem('quorix_sidebar_collapsed', 'true');
    expect(readSidebarCollapsed()).toBe(false);
  });

  it('formats the balance with thousands separators', () => {
    expect(formatBalance(1234567)).toBe('1,234,567');
    expect(formatBalance(0)).toBe('0');
  });
});

describe('legal texts', () => {
  it.each([
    [
      '前文**重点**后文',
      [
        ['前文', false],
        ['重点', true],
        ['后文', false],
      ],
    ],
    ['没有标记', [['没有标记', false]]],
    ['空的****一对', [['空的****一对', false]]],
    [
      '**开头**与**结尾**',
      [
        ['开头', true],
        ['与', false],
        ['结尾', true],
      ],
    ],
    ['<b>不是标记</b>', [['<b>不是标记</b>', false]]],
  ])('cuts %s into runs', (text, runs) => {
    expect(boldRuns(text).map((r) => [r.text, r.bold])).toEqual(runs);
  });

  it('has seven clauses and both documents with their sections', () => {
    expect(COMPLIANCE_CLAUSES.map((c) => c.id)).toEqual([
      'aigc-mark',
      'ai-short-drama',
      'algorithm-filing',
      'minor-protection',
      'personal-info',
      'user-responsibility',
      'copyright-disclaimer',
    ]);
    expect(LEGAL_DOCS.map((d) => [d.id, d.sections.length, d.version])).toEqual([
      ['terms', 12, 'v1.3'],
      ['privacy', 10, 'v1.3'],
    ]);
    expect(legalDocById('privacy').id).toBe('privacy');
    expect(legalDocById('anything').id).toBe('terms');
  });

  it('counts the terms as read within 8 pixels of the end, not 9', () => {
    expect(reachedScrollEnd({ scrollTop: 492, clientHeight: 300, scrollHeight: 800 })).toBe(true);
    expect(reachedScrollEnd({ scrollTop: 491, clientHeight: 300, scrollHeight: 800 })).toBe(false);
  });
});

describe('footer', () => {
  const cfg = {
    copyright: '© 2026 澜川坊网络科技有限公司 版权所有',
    company_name: '澜川坊网络科技有限公司',
    company_short: '澜川坊',
  };
  it('puts the short company name into the compact copyright', () => {
    expect(footerCopyright(cfg, true)).toBe('© 2026 澜川坊 版权所有');
    expect(footerCopyright(cfg, false)).toBe(cfg.copyright);
    expect(footerCopyright({ ...cfg, company_short: '' }, true)).toBe(cfg.copyright);
  });
  it('shows only non-empty registration numbers', () => {
    expect(footerNumbers({ icp_number: '  ', police_number: ' 33010602000001号 ' })).toEqual({
      icp: '',
      police: '33010602000001号',
    });
  });
});

describe('connectivity gate texts', () => {
  it('reads the status line', () => {
    expect(gateStatusLine(true, 5)).toBe('正在尝试连接…');
    expect(gateStatusLine(false, 1)).toBe('正在自动重连…');
    expect(gateStatusLine(false, 3)).toBe('正在自动重连（第 3 次）…');
  });
  it('cleans a typed address and prints the time with two digits', () => {
    expect(cleanBaseInput('  https://api.example.com///  ')).toBe('https://api.example.com');
    expect(clockTime(new Date(2026, 0, 2, 3, 4, 5).getTime())).toBe('03:04:05');
  });
});

// A stand-in for a routed view, so the layout-free helpers above stay independent of the stores.
export const Stub = defineComponent({ render: () => h('div') });
