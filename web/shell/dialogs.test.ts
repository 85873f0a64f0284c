// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';
import { createPinia, setActivePinia } from 'pinia';
import { defineComponent, h } from 'vue';

// In a browser page: the base is kept in the page's own storage.
const api = vi.hoisted(() => ({
  setCustomApiBase: vi.fn((base: string) => ({ base, source: 'custom' })),
  applyApiBase: vi.fn(),
  getApiBase: () => 'https://api.lanchuanfang.com',
  isApiBaseKeptByShell: () => false,
}));
const conn = vi.hoisted(() => ({
  recheck: vi.fn(),
  retryNow: vi.fn(),
  probing: false,
  failStreak: 3,
  lastOkAt: 0,
  lastReason: '无法连接到云端',
  isOnline: false,
}));
const toasts = vi.hoisted(() => [] as string[]);
vi.mock('@/api', () => api);
vi.mock('@/stores/connectivity', () => ({ useConnectivityStore: () => conn }));
vi.mock('element-plus', async (orig) => {
  const real = await orig<typeof import('element-plus')>();
  const msg = Object.assign((o: { message: string }) => toasts.push(o.message), {
    warning: (m: string) => toasts.push(m),
    success: (m: string) => toasts.push(m),
    error: (m: string) => toasts.push(m),
  });
  return { ...real, ElMessage: msg };
});

import ComplianceDialog from '@/components/legal/ComplianceDialog.vue';
import LegalDocDialog from '@/components/legal/LegalDocDialog.vue';
import OnboardingDialog from '@/components/OnboardingDialog.vue';
import ConnectivityGate from './ConnectivityGate.vue';
import { IMPORT_PROMPTED_KEY, shouldOfferImport } from './importPrompt';
import { TERMS_DOC } from '@/components/legal/legalDocs';

function router() {
  const r = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:p(.*)*', component: defineComponent({ render: () => h('div') }) }],
  });
  return r;
}

beforeEach(() => {
  setActivePinia(createPinia());
  localStorage.clear();
  toasts.length = 0;
  api.setCustomApiBase.mockReset();
  api.applyApiBase.mockReset();
  conn.recheck.mockReset();
});

describe('ComplianceDialog', () => {
  it('enables the box at once when the terms fit, and accepts with the current version', async () => {
    const w = mount(ComplianceDialog, { props: { acceptedVersion: null }, attachTo: document.body });
    await flushPromises();
    const primary = w.findAll('button').find((b) => b.text() === '我已阅读并同意 · 进入创作')!;
    expect(primary.attributes('disabled')).toBeDefined();
    await w.find('input[type=checkbox]').setValue(true);
    await primary.trigger('click');
    expect(w.emitted('accept')).toEqual([['v1.2']]);
    w.unmount();
  });

  it('asks to confirm again after an older version', () => {
    const w = mount(ComplianceDialog, { props: { acceptedVersion: 'v1.1' } });
    expect(w.text()).toContain('重新确认条款');
  });

  it('keeps the box locked until the scroll is within 8 pixels of the end', async () => {
    const proto = HTMLElement.prototype;
    const saved = ['scrollHeight', 'clientHeight'].map(
      (k) => [k, Object.getOwnPropertyDescriptor(proto, k)] as const,
    );
    Object.defineProperty(proto, 'scrollHeight', { configurable: true, get: () => 1000 });
    Object.defineProperty(proto, 'clientHeight', { configurable: true, get: () => 300 });
    try {
      const w = mount(ComplianceDialog, { props: { acceptedVersion: null } });
      await flushPromises();
      expect(w.text()).toContain('请将条款滚动到底部后再勾选');
      const el = w.find('[data-testid=compliance-scroll]');
      (el.element as HTMLElement).scrollTop = 691;
      await el.trigger('scroll');
      expect(w.text()).toContain('请将条款滚动到底部后再勾选');
      (el.element as HTMLElement).scrollTop = 692;
      await el.trigger('scroll');
      expect(w.text()).not.toContain('请将条款滚动到底部后再勾选');
    } finally {
      for (const [k, d] of saved)
        if (d) Object.defineProperty(proto, k, d);
        else delete (proto as unknown as Record<string, unknown>)[k];
    }
  });
});

describe('LegalDocDialog', () => {
  it('shows bold runs as elements and markup in the text as text', async () => {
    const w = mount(LegalDocDialog, { props: { docId: 'terms' } });
    const strong = w.findAll('strong').map((s) => s.text());
    expect(strong).toContain('账号仅限您本人使用，不得出借、转让或出售；');
    expect(w.html()).not.toContain('**');
    TERMS_DOC.sections[0]!.paragraphs.push('<img src=x onerror=alert(1)> **粗**');
    const again = mount(LegalDocDialog, { props: { docId: 'terms' } });
    expect(again.find('img').exists()).toBe(false);
    expect(again.text()).toContain('<img src=x onerror=alert(1)>');
    TERMS_DOC.sections[0]!.paragraphs.pop();
  });

  it('switches documents by tab and closes on the backdrop', async () => {
    const w = mount(LegalDocDialog, { props: { docId: 'terms' } });
    await w.findAll('.tab-bar__tab')[1]!.trigger('click');
    expect(w.find('h2').text()).toBe('隐私政策');
    await w.find('.legal-mask').trigger('click');
    expect(w.emitted('close')).toHaveLength(1);
  });
});

describe('OnboardingDialog', () => {
  it('walks three steps and finishes with the main line on /novel', async () => {
    const r = router();
    await r.push('/home');
    const w = mount(OnboardingDialog, { props: { mainline: null }, global: { plugins: [r] } });
    const next = () => w.findAll('button').find((b) => ['下一步', '立即进入'].includes(b.text()))!;
    expect(w.text()).toContain('第 1 步 / 共 3 步');
    await next().trigger('click');
    expect(w.text()).toContain('树形书架');
    await next().trigger('click');
    expect(w.text()).toContain('故事创作工作台已就绪');
    await next().trigger('click');
    await flushPromises();
    expect(w.emitted('finish')).toEqual([['novel']]);
    expect(r.currentRoute.value.path).toBe('/novel');
  });

  it('skips on Escape', async () => {
    const w = mount(OnboardingDialog, { props: { mainline: 'novel' }, global: { plugins: [router()] } });
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(w.emitted('skip')).toHaveLength(1);
    w.unmount();
  });
});

describe('ConnectivityGate', () => {
  /** Opens the gate's address field, types `text` into it and presses save. */
  async function saveAddress(w: VueWrapper, text: string) {
    const button = (label: string) => w.findAll('button').find((b) => b.text() === label)!;
    await button('连不上？检查云端地址').trigger('click');
    await w.find('input').setValue(text);
    await button('保存并重连').trigger('click');
  }

  it('shows the retry count and reason, and saves a cleaned address before rechecking', async () => {
    conn.recheck.mockResolvedValue(true);
    const w = mount(ConnectivityGate);
    expect(w.text()).toContain('正在自动重连（第 3 次）…');
    expect(w.text()).toContain('原因：无法连接到云端');
    await saveAddress(w, '  https://api.example.com//  ');
    await flushPromises();
    expect(api.setCustomApiBase).toHaveBeenCalledWith('https://api.example.com');
    expect(api.applyApiBase).toHaveBeenCalled();
    expect(toasts).toEqual(['已连上云端']);
  });

  it('asks for an address when the field is empty', async () => {
    const w = mount(ConnectivityGate);
    await saveAddress(w, '   ');
    expect(api.setCustomApiBase).not.toHaveBeenCalled();
    expect(toasts[0]).toMatch(/^请填写云端服务地址/);
  });
});

describe('archive import offer', () => {
  it('is made once for each new high of importable items', () => {
    localStorage.setItem(IMPORT_PROMPTED_KEY, '3');
    expect(shouldOfferImport(3)).toBe(false);
    expect(shouldOfferImport(4)).toBe(true);
    expect(localStorage.getItem(IMPORT_PROMPTED_KEY)).toBe('4');
    localStorage.setItem(IMPORT_PROMPTED_KEY, 'x');
    expect(shouldOfferImport(1)).toBe(true);
  });
});
