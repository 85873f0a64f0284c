// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createMemoryHistory, createRouter } from 'vue-router';
import { defineComponent, h, nextTick, reactive } from 'vue';

const state = vi.hoisted(() => ({
  desktop: true,
  probe: vi.fn(),
  sync: vi.fn(),
  fetchBalance: vi.fn(),
  closeWindow: vi.fn(),
}));

const user = reactive({
  isLoggedIn: false,
  onboardingDone: true,
  mainline: null as string | null,
  takeStoredSession: vi.fn(() => false),
  restoreSession: vi.fn(async () => undefined),
  setMainline: vi.fn(),
});
const conn = reactive({
  isOnline: false,
  isOffline: false,
  start: vi.fn(),
  ensureProbed: vi.fn(async () => true),
});

vi.mock('@/stores/user', () => ({ useUserStore: () => user }));
vi.mock('@/stores/credits', () => ({ useCreditsStore: () => ({ fetchBalance: state.fetchBalance }) }));
vi.mock('@/stores/connectivity', () => ({ useConnectivityStore: () => conn }));
vi.mock('@/desktop/bridge', () => ({ invokePlugin: state.closeWindow, isDesktop: () => state.desktop }));
vi.mock('@/archive/archiveImport', () => ({ probeArchiveImports: state.probe }));
vi.mock('@/stores/bibles', () => ({ syncBibles: state.sync }));
vi.mock('@/components/ArchiveImportDialog.vue', () => ({
  default: defineComponent({
    emits: ['close', 'imported'],
    render: () => h('div', { class: 'import-dialog' }),
  }),
}));
vi.mock('@/shell/DesktopOnlyDialog.vue', () => ({ default: defineComponent({ render: () => null }) }));
vi.mock('@/components/legal/ComplianceDialog.vue', () => ({
  default: defineComponent({
    props: { acceptedVersion: { type: String, default: null } },
    emits: ['accept', 'reject'],
    render: () => h('div', { class: 'terms' }),
  }),
}));
vi.mock('./ConnectivityGate.vue', () => ({
  default: defineComponent({ render: () => h('div', { class: 'gate' }) }),
}));
vi.mock('@/components/OnboardingDialog.vue', () => ({
  default: defineComponent({ emits: ['finish', 'skip'], render: () => h('div', { class: 'onboarding' }) }),
}));

import RootApp from './RootApp.vue';
import ComplianceDialog from '@/components/legal/ComplianceDialog.vue';
import OnboardingDialog from '@/components/OnboardingDialog.vue';

const View = defineComponent({ render: () => h('div', { class: 'routed' }) });

const mounted: Array<{ unmount(): void }> = [];
afterEach(() => {
  while (mounted.length) mounted.pop()!.unmount();
});

async function start(path = '/works') {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [{ path: '/:p(.*)*', component: View }],
  });
  await router.push(path);
  const w = mount(RootApp, { global: { plugins: [router] } });
  mounted.push(w);
  await flushPromises();
  return { w, router };
}

beforeEach(() => {
  localStorage.clear();
  vi.useRealTimers();
  Object.assign(user, { isLoggedIn: false, onboardingDone: true, mainline: null });
  Object.assign(conn, { isOnline: false, isOffline: false });
  state.desktop = true;
  state.probe.mockReset().mockResolvedValue(null);
  state.sync.mockReset().mockResolvedValue({ pulled: 0, pushed: 0, skipped: 0 });
  state.fetchBalance.mockReset().mockResolvedValue(undefined);
});

describe('root component', () => {
  it('locks the application behind older terms and sends a signed-out user to /login', async () => {
    localStorage.setItem('quorix_compliance_version', 'v1.1');
    const { w, router } = await start('/works');
    expect(w.find('.terms').exists()).toBe(true);
    expect(w.find('.routed').exists()).toBe(false);
    expect(router.currentRoute.value.path).toBe('/login');
  });

  it('unlocks on accept, storing the version, and shows the gate only while offline', async () => {
    const { w } = await start('/login');
    w.findComponent(ComplianceDialog).vm.$emit('accept', 'v1.2');
    await nextTick();
    expect(localStorage.getItem('quorix_compliance_version')).toBe('v1.2');
    expect(w.find('.routed').exists()).toBe(true);
    expect(w.find('.gate').exists()).toBe(false);
    conn.isOffline = true;
    await nextTick();
    expect(w.find('.gate').exists()).toBe(true);
  });

  it('offers the archive import 1.5 s after sign-in only for a new high', async () => {
    vi.useFakeTimers();
    localStorage.setItem('quorix_compliance_version', 'v1.2');
    localStorage.setItem('quorix_archive_import_prompted', '3');
    state.probe.mockResolvedValue({ novels: 1, works: 2, root: 'D:/VELORA' });
    const { w } = await start('/home');
    user.isLoggedIn = true;
    await nextTick();
    await vi.advanceTimersByTimeAsync(1_499);
    expect(state.probe).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await flushPromises();
    expect(state.probe).toHaveBeenCalledTimes(1);
    expect(w.find('.import-dialog').exists()).toBe(false);
    expect(state.sync).toHaveBeenCalled();
  });

  it('opens the import for four items over a stored three, and probes once per page life', async () => {
    vi.useFakeTimers();
    localStorage.setItem('quorix_compliance_version', 'v1.2');
    localStorage.setItem('quorix_archive_import_prompted', '3');
    state.probe.mockResolvedValue({ novels: 2, works: 2, root: 'D:/VELORA' });
    user.isLoggedIn = true;
    const { w } = await start('/home');
    await vi.advanceTimersByTimeAsync(1_500);
    await flushPromises();
    expect(w.find('.import-dialog').exists()).toBe(true);
    expect(localStorage.getItem('quorix_archive_import_prompted')).toBe('4');
    user.isLoggedIn = false;
    await nextTick();
    user.isLoggedIn = true;
    await nextTick();
    await vi.advanceTimersByTimeAsync(1_500);
    expect(state.probe).toHaveBeenCalledTimes(1);
  });

  it('refreshes the balance when the service comes back while signed in', async () => {
    localStorage.setItem('quorix_compliance_version', 'v1.2');
    user.isLoggedIn = true;
    await start('/home');
    state.fetchBalance.mockClear();
    conn.isOnline = true;
    await nextTick();
    expect(state.fetchBalance).toHaveBeenCalledTimes(1);
  });

  it('shows onboarding to a member without a main line until skipped, and again at the next load', async () => {
    localStorage.setItem('quorix_compliance_version', 'v1.2');
    Object.assign(user, { isLoggedIn: true, onboardingDone: false });
    const { w, router } = await start('/home');
    expect(w.find('.onboarding').exists()).toBe(true);
    w.findComponent(OnboardingDialog).vm.$emit('skip');
    await nextTick();
    expect(w.find('.onboarding').exists()).toBe(false);
    // The skip holds for the page's life, across its routes; nothing of it is stored.
    await router.push('/novel');
    await flushPromises();
    expect(w.find('.onboarding').exists()).toBe(false);
    expect(Object.keys(localStorage)).toEqual(['quorix_compliance_version']);
    // A page loaded afresh (here: the root mounted again) guides again, also over the mark an
    // earlier build stored for a skip.
    w.unmount();
    localStorage.setItem('quorix_onboarding_skipped', '1');
    const next = await start('/home');
    expect(next.w.find('.onboarding').exists()).toBe(true);
  });

  it('closes the desktop window on rejection', async () => {
    const { w } = await start('/login');
    w.findComponent(ComplianceDialog).vm.$emit('reject');
    await flushPromises();
    expect(state.closeWindow).toHaveBeenCalledWith('window', 'close', { label: 'main' });
  });
});
