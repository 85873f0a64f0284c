// The route table of the application (hash routes). Views load lazily on first use; every route
// except the sign-in page is a child of `/` and renders inside the main layout.
import type { RouteRecordRaw, RouteComponent } from 'vue-router';

type ViewLoader = () => Promise<RouteComponent | { default: RouteComponent }>;

export interface AppRouteEntry {
  path: string;
  name: string;
  title: string;
  view: string;
  load: ViewLoader;
}

/** Routes inside the main layout, in table order (paths relative to `/`). */
export const LAYOUT_ROUTES: readonly AppRouteEntry[] = [
  {
    path: '/home',
    name: 'Home',
    title: '创作中心',
    view: 'HomeView',
    load: () => import('@/views/library/home/HomeView.vue'),
  },
  {
    path: '/novel',
    name: 'NovelStudio',
    title: '故事创作',
    view: 'NovelStudioView',
    load: () => import('@/views/story/novel/NovelStudioView.vue'),
  },
  {
    path: '/bible',
    name: 'StoryBible',
    title: '剧情设定',
    view: 'BibleView',
    load: () => import('@/views/story/bible/BibleView.vue'),
  },
  {
    path: '/studio',
    name: 'VideoStudio',
    title: '视频创作',
    view: 'VideoStudioView',
    load: () => import('@/views/studio/video/VideoStudioView.vue'),
  },
  {
    path: '/shots',
    name: 'ShotStudio',
    title: '分镜创作',
    view: 'ShotStudioView',
    load: () => import('@/views/shots/studio/ShotStudioView.vue'),
  },
  {
    path: '/edit',
    name: 'VideoEdit',
    title: '视频剪辑',
    view: 'EditView',
    load: () => import('@/views/edit/EditView.vue'),
  },
  {
    path: '/jobs',
    name: 'RenderJobs',
    title: '出片任务',
    view: 'RenderJobsView',
    load: () => import('@/views/studio/jobs/RenderJobsView.vue'),
  },
  {
    path: '/library',
    name: 'Library',
    title: '素材库',
    view: 'LibraryView',
    load: () => import('@/views/library/library/LibraryView.vue'),
  },
  {
    path: '/works',
    name: 'Works',
    title: '作品库',
    view: 'WorksView',
    load: () => import('@/views/library/works/WorksView.vue'),
  },
  {
    path: '/cases',
    name: 'Cases',
    title: '案例库',
    view: 'CasesView',
    load: () => import('@/views/library/cases/CasesView.vue'),
  },
  {
    path: '/market',
    name: 'Market',
    title: '作品市场',
    view: 'MarketView',
    load: () => import('@/views/library/market/MarketView.vue'),
  },
  {
    path: '/credits',
    name: 'Credits',
    title: '积分中心',
    view: 'CreditsView',
    load: () => import('@/views/account/credits/CreditsView.vue'),
  },
  {
    path: '/referral',
    name: 'Referral',
    title: '我的邀请',
    view: 'ReferralView',
    load: () => import('@/views/account/referral/ReferralView.vue'),
  },
  {
    path: '/settings',
    name: 'Settings',
    title: '系统设置',
    view: 'SettingsView',
    load: () => import('@/views/account/settings/SettingsView.vue'),
  },
  {
    path: '/profile',
    name: 'Profile',
    title: '个人中心',
    view: 'ProfileView',
    load: () => import('@/views/account/profile/ProfileView.vue'),
  },
  {
    path: '/invoice/apply',
    name: 'InvoiceApply',
    title: '申请发票',
    view: 'InvoiceApplyView',
    load: () => import('@/views/account/invoices/InvoiceApplyView.vue'),
  },
  {
    path: '/invoice/list',
    name: 'InvoiceList',
    title: '我的发票',
    view: 'InvoiceListView',
    load: () => import('@/views/account/invoices/InvoiceListView.vue'),
  },
  {
    path: '/invoice/detail/:invoiceNo',
    name: 'InvoiceDetail',
    title: '发票详情',
    view: 'InvoiceDetailView',
    load: () => import('@/views/account/invoices/InvoiceDetailView.vue'),
  },
  {
    path: '/admin/pricing',
    name: 'PricingAdmin',
    title: '定价监控',
    view: 'PricingAdminView',
    load: () => import('@/views/account/admin/PricingAdminView.vue'),
  },
  {
    path: '/admin/reports',
    name: 'ReportAdmin',
    title: '举报受理',
    view: 'ReportAdminView',
    load: () => import('@/views/account/admin/ReportAdminView.vue'),
  },
];

export const LOGIN_ROUTE: AppRouteEntry = {
  path: '/login',
  name: 'Login',
  title: '登录 / 注册',
  view: 'LoginView',
  load: () => import('@/views/signin/LoginView.vue'),
};

/** Old paths of the video studio; the query is carried over. */
export const LEGACY_STUDIO_PATHS = ['/drama', '/product', '/adapt', '/shortdrama'] as const;

export interface SidebarItem {
  title: string;
  path: string;
  action?: 'download';
}

export interface SidebarGroup {
  label: string;
  items: SidebarItem[];
}

/** Sidebar groups in order; the download item appears only outside the desktop window. */
export const SIDEBAR_GROUPS: readonly SidebarGroup[] = [
  { label: '', items: [{ title: '创作中心', path: '/home' }] },
  {
    label: '创作',
    items: [
      { title: '故事创作', path: '/novel' },
      { title: '剧情设定', path: '/bible' },
      { title: '出片任务', path: '/jobs' },
      { title: '视频剪辑', path: '/edit' },
    ],
  },
  {
    label: '资产',
    items: [
      { title: '作品库', path: '/works' },
      { title: '素材库', path: '/library' },
      { title: '案例库', path: '/cases' },
      { title: '作品市场', path: '/market' },
    ],
  },
  {
    label: '我的',
    items: [
      { title: '积分中心', path: '/credits' },
      { title: '个人中心', path: '/profile' },
      { title: '系统设置', path: '/settings' },
      { title: '下载客户端', path: '', action: 'download' },
    ],
  },
];

export function buildRoutes(
  layout: () => Promise<RouteComponent | { default: RouteComponent }>,
): RouteRecordRaw[] {
  const toRecord = (r: AppRouteEntry): RouteRecordRaw => ({
    path: r.path,
    name: r.name,
    component: r.load,
    meta: { title: r.title },
  });
  return [
    toRecord(LOGIN_ROUTE),
    {
      path: '/',
      component: layout,
      redirect: '/home',
      children: [
        ...LAYOUT_ROUTES.map(toRecord),
        ...LEGACY_STUDIO_PATHS.map((path): RouteRecordRaw => ({
          path,
          redirect: (to) => ({ path: '/studio', query: to.query }),
        })),
        // The window has no address bar: a path nothing matches would leave a blank page with no
        // way back, so it goes home.
        { path: '/:unknown(.*)*', redirect: '/home' },
      ],
    },
  ];
}
