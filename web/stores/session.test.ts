// The session, credits and configuration stores against the stand-in service over loopback. Every
// test starts with fresh modules (no signing session, built-in pricing), empty storage and a fresh
// store container.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useStandin } from '../../tests/standin/fixture';
import type { MemoryStorage } from '../../tests/standin/memoryStorage';
import { APP_CONFIG, APP_DICTS } from '../../service/routes/appConfig';
import { SMS_CODE } from '../../service/routes/account';
import { freshPage } from '../../tests/kits/standinTestKit';

interface Shown {
  kind: 'toast' | 'alert';
  type?: string;
  text: string;
  title?: string;
}

const { standin, control } = useStandin();
let storage: MemoryStorage;
let shown: Shown[];
/** The confirm actions of the alerts shown, in order. */
let confirms: (() => void)[];

async function fresh() {
  shown = [];
  confirms = [];
  const page = await freshPage(standin.url, {
    ui: {
      toast: (type, text) => shown.push({ kind: 'toast', type, text }),
      alert: (text, title, o) => {
        shown.push({ kind: 'alert', type: o.type, text, title });
        confirms.push(o.onConfirm ?? (() => undefined));
      },
    },
  });
  storage = page.storage;
  const api = page.api;
  await control.reset();
  const { useConnectivityStore } = await import('./connectivity');
  const user = await import('./user');
  const credits = await import('./credits');
  const app = await import('./app');
  return {
    api,
    connectivity: useConnectivityStore(),
    user: user.useUserStore(),
    credits: credits.useCreditsStore(),
    creditsModule: credits,
    appModule: app,
  };
}

const requests = async () =>
  (await control.log()).filter((e) => e.method !== 'OPTIONS').map((e) => `${e.method} ${e.path}${e.query}`);

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  vi.restoreAllMocks();
  delete (globalThis as { document?: unknown }).document;
});

describe('session restore', () => {
  const staleProfile = { id: 'u1', username: 'u1', nickname: '旧昵称' };

  it('online: keeps the token and takes the profile from the service', async () => {
    const { user } = await fresh();
    const token = await control.issueToken('u1');
    storage.setItem('quorix_session', JSON.stringify({ token, profile: staleProfile }));
    await user.restoreSession();
    expect(user.token).toBe(token);
    expect(user.profile).toMatchObject({ id: 'u1', username: 'u1', nickname: '' });
    expect(user.displayName).toBe('u1');
    expect(user.isLoggedIn).toBe(true);
    const log = (await control.log()).filter((e) => e.path === '/api/v1/auth/profile');
    expect(log).toMatchObject([{ method: 'POST', bearer: true, signed: true, code: 0 }]);
  });

  it.each([
    ['the connectivity store reports offline', 'offline'],
    ['the connection drops', 'drop'],
  ])('without a connection (%s): keeps the stored token and profile', async (_l, how) => {
    const { user, connectivity } = await fresh();
    const token = await control.issueToken('u1');
    storage.setItem('quorix_session', JSON.stringify({ token, profile: staleProfile }));
    if (how === 'offline') connectivity.reportFail('无法连接到云端');
    else await control.addFault({ path: '/api/v1/auth/profile', drop: true });
    await user.restoreSession();
    expect(user.token).toBe(token);
    expect(user.profile).toEqual(staleProfile);
    expect(user.displayName).toBe('旧昵称');
    expect(shown).toEqual([]);
    expect(JSON.parse(storage.getItem('quorix_session')!).token).toBe(token);
  });

  it('an auth failure clears the session through the standard error UI; 去登录 opens the sign-in page', async () => {
    const { user, api, credits } = await fresh();
    const opened: string[] = [];
    api.setApiSignInOpener(() => opened.push('/login'));
    const token = await control.issueToken('u1');
    await control.expireToken(token);
    storage.setItem('quorix_session', JSON.stringify({ token, profile: staleProfile }));
    await user.restoreSession();
    expect(user.token).toBeNull();
    expect(user.profile).toBeNull();
    expect(user.displayName).toBe('未登录');
    expect(storage.getItem('quorix_session')).toBeNull();
    expect(shown).toEqual([
      { kind: 'alert', type: 'warning', text: '登录已失效，请重新登录', title: '会话过期' },
    ]);
    expect(opened).toEqual([]);
    confirms[0]!();
    expect(opened).toEqual(['/login']);
    // The balance of the expired session is unknown, with the reason: not a figure of its own.
    storage.setItem('quorix_session', JSON.stringify({ token, profile: staleProfile }));
    user.takeStoredSession();
    await credits.fetchBalance();
    expect([credits.account, credits.balanceUnknown, credits.unknownReason]).toEqual([
      null,
      true,
      '登录已失效，余额未知 —— 请重新登录',
    ]);
    api.setApiSignInOpener(null);
  });

  it('an unreadable stored session is cleared and the token never reaches the console', async () => {
    const { user } = await fresh();
    storage.setItem('quorix_session', '{"token":"tk_do_not_log_me", broken');
    await user.restoreSession();
    expect(user.token).toBeNull();
    expect(storage.getItem('quorix_session')).toBeNull();
    expect(console.error).toHaveBeenCalledTimes(1);
    const logged = vi.mocked(console.error).mock.calls[0];
    expect(logged[0]).toBe('恢复会话失败');
    expect(JSON.stringify(logged.map((x) => (x instanceof Error ? x.message : x)))).not.toContain(
      'tk_do_not_log_me',
    );
    expect(await requests()).toEqual([]);
  });

  it('does nothing without a stored session', async () => {
    const { user } = await fresh();
    await user.restoreSession();
    expect(user.isLoggedIn).toBe(false);
    expect(await requests()).toEqual([]);
  });
});

describe('sign-in, profile and logout', () => {
  it('SMS sign-in keeps and stores the session; a wrong code stores nothing', async () => {
    const { user } = await fresh();
    await expect(
      user.gatewayLogin({ method: 'SMS', phone: '13800000000', code: '000000' }),
    ).rejects.toMatchObject({
      code: 4023,
      kind: 'sms',
    });
    expect(shown).toEqual([{ kind: 'toast', type: 'warning', text: '验证码错误或已过期' }]);
    expect(storage.getItem('quorix_session')).toBeNull();

    const res = await user.gatewayLogin({
      method: 'SMS',
      phone: '13800000000',
      code: SMS_CODE,
      nickname: '小明',
    });
    expect(user.token).toBe(res.token);
    expect(user.displayName).toBe('小明');
    expect(JSON.parse(storage.getItem('quorix_session')!)).toEqual({
      token: res.token,
      profile: res.profile,
    });
  });

  it('updateProfile lays the answer over the profile and stores it', async () => {
    const { user } = await fresh();
    await user.demoLogin();
    const next = await user.updateProfile({ nickname: '新名字', region: '杭州' });
    expect(next).toMatchObject({ id: 'demo', nickname: '新名字', region: '杭州' });
    expect(JSON.parse(storage.getItem('quorix_session')!).profile.nickname).toBe('新名字');
  });

  it('logout tells the service, revokes the token and clears the session; a failure comes after clearing', async () => {
    const { user } = await fresh();
    const { token } = await user.demoLogin();
    await user.logout();
    expect(user.isLoggedIn).toBe(false);
    expect(storage.getItem('quorix_session')).toBeNull();
    expect(standin.tokens.get(token)).toBeUndefined();

    await user.demoLogin();
    await control.addFault({ path: '/api/v1/auth/logout', code: 5000 });
    await expect(user.logout()).rejects.toMatchObject({ code: 5000 });
    expect(user.token).toBeNull();
    expect(storage.getItem('quorix_session')).toBeNull();
  });

  it('mainline and onboarding', async () => {
    const { user } = await fresh();
    expect(user.onboardingDone).toBe(false);
    user.setMainline('novel');
    expect(storage.getItem('quorix_onboarding_mainline')).toBe('novel');
    expect(storage.getItem('quorix_onboarding_version')).toBe('v1.0');
    user.resetOnboarding();
    expect(user.mainline).toBeNull();
    expect(storage.getItem('quorix_onboarding_version')).toBeNull();
  });
});

describe('credits', () => {
  it('reads the balance of the signed-in member', async () => {
    const { user, credits } = await fresh();
    await user.demoLogin();
    await credits.fetchBalance();
    expect(credits.balance).toBe(2000);
    expect(credits.level).toBe('VIP');
    expect(credits.levelDisplay).toBe('VIP 会员');
    expect(credits.loading).toBe(false);
  });

  // Each way of signing in, with the balance the chip showed before it (nobody's: 0) and the new
  // member's (the demo account starts with the 2000 its button promises).
  it.each([
    [
      'SMS',
      (u: Awaited<ReturnType<typeof fresh>>['user']) =>
        u.gatewayLogin({ method: 'SMS', phone: '13800000000', code: SMS_CODE }),
      200,
    ],
    ['demo', (u: Awaited<ReturnType<typeof fresh>>['user']) => u.demoLogin(), 2000],
    [
      'QR (a session handed over by the sign-in page)',
      async (u: Awaited<ReturnType<typeof fresh>>['user']) =>
        u.applySession(await control.issueToken('u7'), { id: 'u7', username: 'u7' } as never),
      200,
    ],
  ] as const)('a %s sign-in fetches the new member balance', async (_name, signIn, balance) => {
    const { user, credits } = await fresh();
    expect(credits.balance).toBe(0);
    await signIn(user);
    await vi.waitFor(() => expect(credits.balance).toBe(balance));
    expect((await requests()).filter((r) => r.startsWith('GET /api/v1/credits/balance'))).toHaveLength(1);
  });

  it('of two overlapping balance fetches the later one is kept, whichever answers last', async () => {
    const { user, credits } = await fresh();
    await user.demoLogin();
    await vi.waitFor(() => expect(credits.balance).toBe(2000));
    await control.addFault({ path: '/api/v1/credits/balance', delayMs: 1000, code: 5000 });
    const first = credits.fetchBalance(); // slow, and fails: it would show the demo account
    await vi.waitFor(async () => expect((await control.log()).some((e) => e.fault)).toBe(true));
    await credits.fetchBalance();
    await first;
    expect(credits.balance).toBe(2000);
    expect(credits.loading).toBe(false);
  });

  it('a failed balance leaves no account and says why: offline, a service fault, a bad gateway', async () => {
    const { user, credits, connectivity } = await fresh();
    await user.demoLogin();
    await vi.waitFor(() => expect(credits.balance).toBe(2000)); // the sign-in's own fetch
    connectivity.reportFail('无法连接到云端');
    await credits.fetchBalance();
    expect(credits.account).toBeNull();
    expect(credits.balance).toBe(0);
    expect(credits.levelDisplay).toBe('普通会员');

    expect(credits.unknownReason).toBe('连不上云端，余额暂时未知');

    connectivity.reportOk();
    await control.addFault({ path: '/api/v1/credits/balance', code: 5000 });
    await credits.fetchBalance();
    expect([credits.account, credits.balance, credits.balanceUnknown]).toEqual([null, 0, true]);
    expect(credits.unknownReason).toMatch(/^余额读取失败：.+，请稍后刷新$/);
    expect(shown).toEqual([]); // the balance call is silent

    // A local demo account stored by an older version is never shown as the member's balance.
    storage.setItem('quorix_credits_account', JSON.stringify({ balance: 42, level: 'KOL' }));
    await control.addFault({ path: '/api/v1/credits/balance', status: 502, html: '<h1>bad gateway</h1>' });
    await credits.fetchBalance();
    expect([credits.account, credits.balanceUnknown]).toEqual([null, true]);

    await credits.fetchBalance();
    expect([credits.balance, credits.balanceUnknown, credits.unknownReason]).toEqual([2000, false, null]);
  });

  it('a simulated payment adds the credits and a transaction; failures fall back to the demo ledger', async () => {
    const { user, credits, creditsModule } = await fresh();
    await user.demoLogin();
    const [pkg] = await creditsModule.fetchCreditPackages();
    expect(pkg.id).toBe('pkg-cloud');
    const order = await credits.createRechargeOrder(pkg, 'ALIPAY');
    expect(order.mock).toBe(true);
    expect((await control.log()).find((e) => e.path === '/api/v1/pay/create')?.body).toBe(
      JSON.stringify({ packageId: 'pkg-cloud', credits: 700, amount: 50, payChannel: 'ALIPAY' }),
    );
    await credits.simulatePayment(order.orderId);
    expect(await credits.pollOrderStatus(order.orderId)).toEqual({ status: 'SUCCESS' });
    // The package's 700 credits and its 70 bonus credits, on the demo account's 2000.
    expect(credits.balance).toBe(2770);
    expect(credits.transactions).toHaveLength(1);
    expect(credits.transactionsTotal).toBe(1);
    expect(await requests()).toContain('GET /api/v1/credits/transactions?page=1&size=20');

    storage.setItem(
      'quorix_credits_txs',
      JSON.stringify([
        { id: 'l1', amount: -5 },
        { id: 'l2', amount: 10 },
      ]),
    );
    await control.addFault({ path: '/api/v1/credits/transactions', code: 5000 });
    await credits.fetchTransactions(2, 10);
    expect(credits.transactions.map((t) => t.id)).toEqual(['l1', 'l2']);
    expect(credits.transactionsTotal).toBe(2);
  });

  it('packages fall back to the built-in list after the error toast; vouchers filter usable ones', async () => {
    const { user, creditsModule } = await fresh();
    await user.demoLogin();
    await control.addFault({ path: '/api/v1/credits/packages', code: 5000 });
    const pkgs = await creditsModule.fetchCreditPackages();
    expect(pkgs.map((p) => p.id)).toEqual(['pkg-trial', 'pkg-basic', 'pkg-pro', 'pkg-studio', 'pkg-ultra']);
    expect(shown).toEqual([{ kind: 'toast', type: 'error', text: '服务异常，请稍后重试' }]);

    const usable = await creditsModule.fetchMyVouchers({ usableNow: true });
    expect(usable.list.map((v) => v.voucherId)).toEqual(['v1']);
    const all = await creditsModule.fetchMyVouchers();
    expect(all).toMatchObject({ usableCount: 1 });
    expect(all.list).toHaveLength(2);
  });
});

describe('app.load', () => {
  it('lays both documents over the defaults, caches them and sets the title', async () => {
    (globalThis as { document?: unknown }).document = { title: '' };
    const { appModule } = await fresh();
    const app = appModule.useAppStore();
    await app.load();
    expect(app.loaded).toBe(true);
    expect(app.config).toMatchObject({ ...APP_CONFIG, brand_name: '澜川坊' });
    expect(app.dicts.platform).toEqual(APP_DICTS.platform);
    expect(app.dicts.stylePreset).toHaveLength(14);
    expect(app.dicts.extraDict).toEqual(['云端']);
    expect(JSON.parse(storage.getItem('quorix_app_config_v2')!)).toEqual(APP_CONFIG);
    expect(JSON.parse(storage.getItem('quorix_app_dicts_v2')!)).toEqual(APP_DICTS);
    // The program's own version, not the service's v9.9.9.
    expect((globalThis as unknown as { document: { title: string } }).document.title).toBe(
      '云端标题 v1.1.12',
    );
    expect(appModule.appVersion()).toBe('v1.1.12');
  });

  it('changes nothing unless both succeed; the cache shows at once', async () => {
    const { appModule } = await fresh();
    storage.setItem('quorix_app_config_v2', JSON.stringify({ brand_name: '缓存品牌' }));
    storage.setItem('quorix_app_dicts_v2', 'not json');
    const app = appModule.useAppStore();
    expect(app.config.brand_name).toBe('缓存品牌');
    expect(app.config.app_version).toBe('v1.1.12');
    expect(app.dicts.platform).toEqual(['抖音', '快手', '视频号', '小红书']);

    await control.addFault({ path: '/api/v1/app/dictionaries', code: 5000 });
    await app.load();
    expect(app.loaded).toBe(false);
    expect(app.config.brand_name).toBe('缓存品牌');
    expect(app.config.app_title).toBe('澜川坊 · AI 短剧智能体');
    expect(JSON.parse(storage.getItem('quorix_app_config_v2')!)).toEqual({ brand_name: '缓存品牌' });
    expect(shown).toEqual([{ kind: 'toast', type: 'error', text: '服务异常，请稍后重试' }]);
  });

  it('with the service unreachable the cached texts stay and loaded stays false', async () => {
    const { appModule, connectivity } = await fresh();
    storage.setItem('quorix_app_config_v2', JSON.stringify({ home_welcome: '缓存欢迎' }));
    const app = appModule.useAppStore();
    connectivity.reportFail('无法连接到云端');
    await app.load();
    expect(app.loaded).toBe(false);
    expect(app.config.home_welcome).toBe('缓存欢迎');
    expect(await requests()).toEqual([]);
  });
});

describe('capabilities and text pricing', () => {
  const pricing = (stepChars: number) => ({
    mode: 'chars',
    tiers: [
      { maxChars: 500, credits: 0 },
      { maxChars: 2000, credits: 2 },
    ],
    tail: { fromChars: 2000, baseCredits: 2, stepChars, stepCredits: 1 },
  });

  it('adopts a valid pricing from the service and ignores one with stepChars 0', async () => {
    const { appModule, user } = await fresh();
    await user.demoLogin();
    await control.addFault({
      path: '/api/v1/capabilities',
      code: 0,
      data: { llm: { enabled: true }, llmTextPricing: pricing(0) },
    });
    const caps = await appModule.fetchCapabilities();
    expect(caps.llm).toEqual({ enabled: true });
    expect(appModule.textCredits(1001)).toBe(1);

    await control.addFault({
      path: '/api/v1/capabilities',
      code: 0,
      data: { llmTextPricing: pricing(1000) },
    });
    await appModule.fetchCapabilities();
    expect(appModule.textCredits(1001)).toBe(2);
    expect(appModule.textCredits(3500)).toBe(4);
    expect(appModule.textPricingSummary()).toBe(
      '500 字以内免费；501–2000 字 2 积分；2000 字以上每 1000 字加 1 积分',
    );
    const log = (await control.log()).filter((e) => e.path === '/api/v1/capabilities');
    expect(log.every((e) => !e.signed && e.bearer)).toBe(true);
  });
});

describe('a refused session write', () => {
  it('fails the sign-in and leaves no session', async () => {
    const { user } = await fresh();
    vi.spyOn(storage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    await expect(user.demoLogin()).rejects.toThrow('QuotaExceededError');
    expect(user.token).toBeNull();
    expect(user.isLoggedIn).toBe(false);
  });
});
