// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';
import { createPinia, setActivePinia } from 'pinia';
import { defineComponent, h } from 'vue';

const auth = vi.hoisted(() => ({
  fetchQrTicket: vi.fn(),
  checkQrTicket: vi.fn(),
  confirmQrTicket: vi.fn(),
  fetchCaptchaConfig: vi.fn(),
  sendSmsCode: vi.fn(),
}));
const user = vi.hoisted(() => ({ applySession: vi.fn(), gatewayLogin: vi.fn(), demoLogin: vi.fn() }));
vi.mock('./authApi', () => auth);
vi.mock('@/stores/user', () => ({ useUserStore: () => user }));
vi.mock('@/stores/app', async () => {
  const { computed } = await import('vue');
  return {
    useShellConfig: () => computed(() => ({ login_title: '澜川坊 AI 短剧智能体', app_version: 'v1.1.12' })),
    openExternalUrl: vi.fn(),
  };
});
vi.mock('@/components/legal/LegalInfo.vue', () => ({ default: defineComponent({ render: () => null }) }));

import { ApiError } from '@/api';
import { useConnectivityStore } from '@/stores/connectivity';
import LoginView from './LoginView.vue';

const mounted: Array<{ unmount(): void }> = [];

async function start(path = '/login') {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/login', component: LoginView },
      { path: '/home', component: defineComponent({ render: () => h('div', 'home') }) },
    ],
  });
  await router.push(path);
  const w = mount(LoginView, { global: { plugins: [router] } });
  mounted.push(w);
  await flushPromises();
  return { w, router };
}

beforeEach(() => {
  setActivePinia(createPinia());
  vi.useFakeTimers();
  for (const f of Object.values(auth)) f.mockReset();
  for (const f of Object.values(user)) f.mockReset();
  auth.fetchCaptchaConfig.mockResolvedValue({ enabled: false });
  auth.fetchQrTicket.mockResolvedValue({
    ticket: 't1',
    qrPayload: 'mock-t1',
    expiresIn: 120,
    mock: true,
    authorized: false,
  });
  auth.checkQrTicket.mockResolvedValue({ status: 'WAITING' });
});

afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
  vi.useRealTimers();
});

describe('QR sign-in', () => {
  it('counts a ticket of 120 s down to its expiry and stops polling then', async () => {
    const { w } = await start();
    expect(w.text()).toContain('二维码 120s 后失效');
    await vi.advanceTimersByTimeAsync(119_000);
    expect(w.text()).toContain('二维码 1s 后失效');
    await vi.advanceTimersByTimeAsync(1_000);
    expect(w.text()).toContain('二维码已过期');
    const polls = auth.checkQrTicket.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(auth.checkQrTicket.mock.calls.length).toBe(polls);
  });

  it('shows the network hint after three failed polls and drops it after a success', async () => {
    auth.checkQrTicket.mockRejectedValue(new Error('无法连接到云端'));
    const { w } = await start();
    await vi.advanceTimersByTimeAsync(4_000);
    expect(w.text()).not.toContain('登录状态获取失败');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(w.text()).toContain('登录状态获取失败，请检查网络后点「');
    auth.checkQrTicket.mockResolvedValue({ status: 'SCANNED' });
    await vi.advanceTimersByTimeAsync(2_000);
    expect(w.text()).not.toContain('登录状态获取失败');
    expect(w.text()).toContain('扫码成功，请在手机上确认');
  });

  it('signs in with the token of a confirmed ticket', async () => {
    const { router } = await start();
    auth.checkQrTicket.mockResolvedValue({ status: 'CONFIRMED', token: 'tk', user: { id: 'u1' } });
    await vi.advanceTimersByTimeAsync(2_000);
    await flushPromises();
    expect(user.applySession).toHaveBeenCalledWith('tk', { id: 'u1' });
    expect(router.currentRoute.value.path).toBe('/home');
  });

  it('draws a real code for an address outside the channel hosts, and explains a degraded channel', async () => {
    auth.fetchQrTicket.mockResolvedValue({
      ticket: 't2',
      qrPayload: 'https://elsewhere.example/auth?t=2',
      authorized: true,
      realChannel: 'WECHAT_OFFICIAL',
    });
    const { w } = await start();
    expect(w.find('[data-stage]').attributes('data-stage')).toBe('qrcode');
    expect(w.find('iframe').exists()).toBe(false);
    auth.fetchQrTicket.mockResolvedValue({
      ticket: 't3',
      qrPayload: '',
      authorized: false,
      authError: '公众号未配置',
    });
    await w
      .findAll('button')
      .find((b) => b.text() === '支付宝')!
      .trigger('click');
    await flushPromises();
    expect(auth.fetchQrTicket).toHaveBeenLastCalledWith('alipay-life');
    expect(w.text()).toContain('真实扫码登录未启用：公众号未配置');
    expect(w.find('[data-testid=demo-confirm]').exists()).toBe(false);
  });

  it('after an offline start fetches a fresh ticket for the current channel once the service answers', async () => {
    const connectivity = useConnectivityStore();
    connectivity.reportFail('无法连接到云端');
    auth.fetchQrTicket.mockRejectedValueOnce(
      new ApiError({ code: -1, kind: 'network', httpStatus: 0, message: '与云端的连接已断开' }),
    );
    const { w } = await start();
    expect(w.text()).toContain('与云端的连接已断开');
    expect(w.find('[data-stage]').attributes('data-stage')).not.toBe('qrcode');
    connectivity.reportOk();
    await flushPromises();
    expect(auth.fetchQrTicket.mock.calls).toEqual([['wechat-scan'], ['wechat-scan']]);
    expect(w.text()).toContain('二维码 120s 后失效');
    expect(w.text()).not.toContain('与云端的连接已断开');
    // A ticket in hand is kept when the service comes back again.
    connectivity.reportFail('无法连接到云端');
    connectivity.reportOk();
    await flushPromises();
    expect(auth.fetchQrTicket).toHaveBeenCalledTimes(2);
  });
});

describe('SMS sign-in', () => {
  it('shows a failed sign-in once, on the form line, with the client’s text', async () => {
    user.gatewayLogin.mockRejectedValue(new ApiError({ code: 4023 }));
    const { w } = await start('/login?tab=sms');
    await w.find('[data-testid=phone]').setValue('13800138000');
    await w.find('[data-testid=code]').setValue('123456');
    await w.find('[data-testid=sms-login]').trigger('click');
    await flushPromises();
    expect(user.gatewayLogin).toHaveBeenCalledWith(expect.objectContaining({ phone: '13800138000' }), {
      silent: true,
    });
    expect(w.find('[data-testid=form-error]').text()).toBe('验证码错误或已过期');
  });
});
