// The application shell in headless Chromium against the stand-in service over loopback: the
// terms, the ways of signing in (and staying signed in across a reload), the captcha in its
// isolated frame, the connectivity gate, and every route of the table.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { chromiumAvailable, unexpectedErrors, useBrowserHarness } from './harness';
import { buildShellFrontEnd, prepareStorage, signinControl } from './shellBuild';
import { startStandin } from '../standin/server';
import { CAPTCHA_SCRIPT_URL } from '../../web/api/buildSettings';
import { LAYOUT_ROUTES } from '../../web/shell/routes';

type TestPage = Page & { consoleErrors: string[] };

const SUFFIX = '澜川坊 AI 短剧';
const SHOTS = process.env.QUORIX_SHELL_SHOTS ?? '';

describe.skipIf(!chromiumAvailable())('application shell in Chromium', { timeout: 60_000 }, () => {
  const harness = useBrowserHarness(buildShellFrontEnd, 180_000);

  async function open(
    setup: { terms?: string; mainline?: string; apiBase?: string; clock?: boolean } = {},
    hash = '#/',
  ): Promise<TestPage> {
    await signinControl(harness.standin.url, 'reset', {});
    const page = await harness.newPage();
    if (setup.clock) await page.clock.install();
    await prepareStorage(page, { apiBase: setup.apiBase ?? harness.standin.url, ...setup });
    await page.goto(harness.siteUrl + '/' + hash);
    return page;
  }

  const accepted = { terms: 'v1.2', mainline: 'novel' };

  async function expectSignedInHome(page: TestPage) {
    await page.waitForURL(/#\/home$/);
    await page.getByTestId('user-chip').waitFor();
    expect(await page.getByText('登录 / 注册').count()).toBe(0);
  }

  async function shot(page: Page, name: string) {
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}.png` });
  }

  function errorsOf(page: TestPage): string[] {
    return unexpectedErrors(page, /Failed to load resource|ERR_FAILED|net::/);
  }

  describe('terms', () => {
    it('on first start shows only the terms and sends a signed-out user to the sign-in page', async () => {
      const page = await open({}, '#/works');
      await page.getByText('服务条款与免责声明').waitFor();
      await page.waitForURL(/#\/login$/);
      expect(await page.locator('.login-page').count()).toBe(0);
      expect(await page.getByRole('button', { name: '我已阅读并同意 · 进入创作' }).isDisabled()).toBe(true);
      await page.context().close();
    });

    it('rejecting leaves the application', async () => {
      const page = await open();
      await page.getByRole('button', { name: '不同意并退出' }).click();
      await page.waitForURL('about:blank');
      await page.context().close();
    });

    it('accepting after reading to the end stores the version and shows the sign-in page', async () => {
      const page = await open();
      await page.getByRole('button', { name: '一键滚到底' }).click();
      const box = page.getByTestId('compliance-check');
      await page.waitForFunction(
        () => !document.querySelector('[data-testid=compliance-check]')?.classList.contains('is-disabled'),
      );
      await box.click();
      await page.getByRole('button', { name: '我已阅读并同意 · 进入创作' }).click();
      await page.locator('.login-page').waitFor();
      expect(await page.evaluate(() => localStorage.getItem('quorix_compliance_version'))).toBe('v1.2');
      await shot(page, 'signin');
      expect(errorsOf(page)).toEqual([]);
      await page.context().close();
    });

    it('asks an older acceptance to confirm again', async () => {
      const page = await open({ terms: 'v1.1' });
      await page.getByRole('button', { name: '重新确认条款' }).waitFor();
      await page.context().close();
    });
  });

  describe('signing in', () => {
    it('by SMS code lands on /home and survives a reload', async () => {
      const page = await open(accepted, '#/login?tab=sms');
      await page.getByTestId('phone').fill('13800138000');
      await page.getByTestId('get-code').click();
      await page.getByText('60s 后重发').or(page.getByText('59s 后重发')).waitFor();
      const { sent } = (await signinControl(harness.standin.url, 'sms')) as {
        sent: Array<{ phone: string; code: string }>;
      };
      expect(sent.map((s) => s.phone)).toEqual(['13800138000']);
      await page.getByTestId('code').fill(sent[0]!.code);
      await page.getByTestId('sms-login').click();
      await expectSignedInHome(page);
      await page.reload();
      await expectSignedInHome(page);
      await page.getByTestId('balance-chip').waitFor();
      await shot(page, 'layout');
      expect(errorsOf(page)).toEqual([]);
      await page.context().close();
    });

    it('with the demo account lands on /home and survives a reload', async () => {
      const page = await open(accepted, '#/login');
      await page.getByTestId('demo-login').click();
      await expectSignedInHome(page);
      await page.reload();
      await expectSignedInHome(page);
      // The chip fills in once the restored session is read; a loaded machine may take a while.
      await expect
        .poll(() => page.getByTestId('user-chip').innerText(), { timeout: 30_000 })
        .toContain('体验用户');
      await page.context().close();
    });

    it('registers with the invite code from the link, in upper case', async () => {
      const page = await open(accepted, '#/login?invite=ab12cd');
      await page.getByTestId('nickname').waitFor();
      expect(await page.getByTestId('invite').inputValue()).toBe('AB12CD');
      await page.getByTestId('phone').fill('13900139000');
      await page.getByTestId('code').fill('246810');
      await page.getByTestId('register-login').click();
      await page.getByText('请输入昵称').waitFor();
      await page.getByTestId('nickname').fill('小林');
      await page.getByTestId('register-login').click();
      await expectSignedInHome(page);
      const login = harness.standin
        .requestLog()
        .filter((e) => e.path === '/api/v1/auth/sms-login')
        .pop()!;
      expect(JSON.parse(login.body)).toMatchObject({
        phone: '13900139000',
        nickname: '小林',
        inviteCode: 'AB12CD',
      });
      await page.context().close();
    });

    it('waits after too many code requests and locks the form after too many attempts', async () => {
      const page = await open(accepted, '#/login?tab=sms');
      await page.getByTestId('phone').fill('13800138000');
      harness.standin.addFault({ path: '/api/v1/auth/sms-code', code: 4291, retryAfter: '10' });
      await page.getByTestId('get-code').click();
      await page.getByText(/^(30|29)s 后重发$/).waitFor();
      await page.getByTestId('code').fill('123456');
      harness.standin.addFault({ path: '/api/v1/auth/sms-login', code: 4024 });
      await page.getByTestId('sms-login').click();
      await page.getByText('已锁定，5分钟后可重试').waitFor();
      expect(await page.getByTestId('form-error').innerText()).toBe('账号已临时锁定，请在5分钟后重试');
      expect(await page.getByTestId('sms-login').isDisabled()).toBe(true);
      await page.context().close();
    });

    it('by a demonstration QR ticket confirmed on the page', async () => {
      const page = await open(accepted, '#/login');
      await page.locator('[data-stage=mock]').waitFor();
      await page.getByTestId('demo-confirm').click();
      await expectSignedInHome(page);
      await page.context().close();
    });

    it('ends a confirmed scan without a token with a clear error and stops polling', async () => {
      await signinControl(harness.standin.url, 'reset', {});
      await signinControl(harness.standin.url, 'config', { qr: 'no-token' });
      const page = await harness.newPage();
      await prepareStorage(page, { apiBase: harness.standin.url, ...accepted });
      await page.goto(harness.siteUrl + '/#/login');
      await page.getByTestId('demo-confirm').click();
      await page.getByText('扫码已确认，但未收到登录凭证，请点击刷新重新扫码').waitFor();
      const checks = () =>
        harness.standin.requestLog().filter((e) => e.method === 'GET' && e.path.includes('/check/')).length;
      await page.waitForTimeout(500); // a check already on its way when the answer came
      const before = checks();
      await page.waitForTimeout(4_500);
      expect(checks()).toBe(before);
      expect(page.url()).toMatch(/#\/login$/);
      await page.context().close();
    });

    it('frames a real WeChat page only from its https host and offers no demonstration confirm', async () => {
      await signinControl(harness.standin.url, 'reset', {});
      await signinControl(harness.standin.url, 'config', { qr: 'real' });
      const page = await harness.newPage();
      await page.route('https://open.weixin.qq.com/**', (r) =>
        r.fulfill({ status: 200, contentType: 'text/html', body: '<p>wx</p>' }),
      );
      await prepareStorage(page, { apiBase: harness.standin.url, ...accepted });
      await page.goto(harness.siteUrl + '/#/login');
      const frame = page.locator('iframe[title=微信授权登录]');
      await frame.waitFor();
      const src = (await frame.getAttribute('src'))!;
      expect(src.startsWith('https://open.weixin.qq.com/connect/qrconnect?')).toBe(true);
      expect(src).toContain('self_redirect=true');
      expect(await frame.getAttribute('sandbox')).not.toContain('allow-top-navigation');
      expect(await page.getByTestId('demo-confirm').count()).toBe(0);
      await page.context().close();
    });
  });

  describe('captcha', () => {
    // Stands in for the hosted script: on the button it reports one verification twice, as an
    // upstream retry would, and tells the page what it could reach.
    const FAKE_CAPTCHA = `
      window.initAliyunCaptcha = function (o) {
        var probe = {};
        try { probe.parent = typeof window.parent.document; } catch (e) { probe.parent = 'blocked'; }
        probe.bridge = typeof window.__QUORIX__;
        try { probe.storage = typeof localStorage.length; } catch (e) { probe.storage = 'blocked'; }
        document.body.setAttribute('data-probe', JSON.stringify({ probe: probe, cfg: window.AliyunCaptchaConfig, mode: o.mode, scene: o.SceneId || o.sceneId }));
        document.querySelector(o.button).addEventListener('click', function () {
          o.captchaVerifyCallback('param-A');
          o.captchaVerifyCallback('param-A');
        });
        if (o.getInstance) o.getInstance({ refresh: function () {} });
      };`;

    it('runs in an isolated frame and sends one code for a parameter delivered twice', async () => {
      await signinControl(harness.standin.url, 'reset', {});
      await signinControl(harness.standin.url, 'config', {
        captcha: { enabled: true, sceneId: 'scene-1', prefix: 'px' },
      });
      const page = await harness.newPage();
      await page.route(CAPTCHA_SCRIPT_URL, (r) =>
        r.fulfill({ status: 200, contentType: 'text/javascript', body: FAKE_CAPTCHA }),
      );
      await prepareStorage(page, { apiBase: harness.standin.url, ...accepted });
      await page.goto(harness.siteUrl + '/#/login?tab=sms');
      const frameEl = page.getByTestId('captcha-frame');
      await frameEl.waitFor({ state: 'attached' });
      expect(await frameEl.getAttribute('sandbox')).toBe('allow-scripts');
      // The frame locator finds the frame afresh on each try, so a frame that is still being
      // set up (or was replaced) is not held on to.
      const probed = page.frameLocator('[data-testid="captcha-frame"]').locator('body[data-probe]');
      await probed.waitFor({ state: 'attached' });
      const probe = JSON.parse((await probed.getAttribute('data-probe'))!);
      expect(probe).toEqual({
        probe: { parent: 'blocked', bridge: 'undefined', storage: 'blocked' },
        cfg: { region: 'cn', prefix: 'px' },
        mode: 'popup',
        scene: 'scene-1',
      });
      await page.getByTestId('phone').fill('13700137000');
      await page.getByTestId('get-code').click();
      await page.getByText(/\d+s 后重发/).waitFor();
      await page.waitForTimeout(500);
      const { sent } = (await signinControl(harness.standin.url, 'sms')) as {
        sent: Array<{ phone: string; captchaVerifyParam: string | null }>;
      };
      expect(sent).toEqual([{ phone: '13700137000', code: '246810', captchaVerifyParam: 'param-A' }]);
      await page.context().close();
    });

    it('says so when the hosted script cannot be loaded', async () => {
      await signinControl(harness.standin.url, 'reset', {});
      await signinControl(harness.standin.url, 'config', {
        captcha: { enabled: true, sceneId: 'scene-1', prefix: 'px' },
      });
      const page = await harness.newPage();
      await page.route(CAPTCHA_SCRIPT_URL, (r) => r.abort('internetdisconnected'));
      await prepareStorage(page, { apiBase: harness.standin.url, ...accepted });
      await page.goto(harness.siteUrl + '/#/login?tab=sms');
      await page.getByText('图形验证组件加载失败，请刷新页面重试').waitFor();
      await page.getByTestId('phone').fill('13700137000');
      await page.getByTestId('get-code').click();
      await page.getByText('图形验证组件未就绪，请稍后重试或刷新页面').waitFor();
      const { sent } = (await signinControl(harness.standin.url, 'sms')) as { sent: unknown[] };
      expect(sent).toEqual([]);
      await page.context().close();
    });
  });

  it('covers the view with the connectivity gate while the service is stopped, and clears it when it returns', async () => {
    let standin = await startStandin();
    const { port, stateDir } = standin;
    try {
      const page = await open({ ...accepted, apiBase: standin.url, clock: true }, '#/login');
      await page.getByTestId('demo-login').click();
      await expectSignedInHome(page);
      await standin.close();
      // The confirmation probe after coming online finds the service gone.
      await page.clock.fastForward(31_000);
      await page.getByTestId('connectivity-gate').waitFor();
      await page.getByText('与云端的连接已断开').waitFor();
      expect(await page.getByTestId('layout-content').count()).toBe(1);
      standin = await startStandin({ port, stateDir });
      await page.getByRole('button', { name: '立即重试' }).click();
      await page.getByTestId('connectivity-gate').waitFor({ state: 'detached' });
      await expectSignedInHome(page);
      await page.context().close();
    } finally {
      await standin.close().catch(() => undefined);
    }
  });

  it('guides a member without a main line once per page life, and not after finishing', async () => {
    const page = await open({ terms: 'v1.2' }, '#/login');
    await page.getByTestId('demo-login').click();
    await page.getByText('选择你的创作主线').waitFor();
    await page.getByRole('button', { name: '跳过引导' }).first().click();
    await page.getByText('选择你的创作主线').waitFor({ state: 'detached' });
    await page.reload();
    await page.getByText('选择你的创作主线').waitFor();
    for (let i = 0; i < 2; i++) await page.getByRole('button', { name: '下一步' }).click();
    await page.getByRole('button', { name: '立即进入' }).click();
    await page.waitForURL(/#\/novel$/);
    expect(await page.evaluate(() => localStorage.getItem('quorix_onboarding_mainline'))).toBe('novel');
    await page.reload();
    await page.getByTestId('sidebar').waitFor();
    expect(await page.getByText('选择你的创作主线').count()).toBe(0);
    await page.context().close();
  });

  it('keeps the sidebar collapsed across a reload and signs out even when the service refuses', async () => {
    const page = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    await page.getByTestId('sidebar-toggle').click();
    await page.reload();
    await page.locator('.sidebar.collapsed').waitFor();
    expect(await page.getByTestId('sidebar-toggle').getAttribute('title')).toBe('展开侧边栏');
    harness.standin.addFault({ path: '/api/v1/auth/logout', code: 5000 });
    await page.getByTestId('user-chip').click();
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.waitForURL(/#\/login$/);
    expect(await page.evaluate(() => localStorage.getItem('quorix_session'))).toBeNull();
    await page.context().close();
  });

  it('renders every route of the table in its frame with its title', async () => {
    const page = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    for (const r of LAYOUT_ROUTES) {
      const path = r.path.replace(':invoiceNo', 'INV-1');
      await page.evaluate((p) => (location.hash = '#' + p), path);
      await page.waitForFunction((t) => document.title === t, `${r.title} · ${SUFFIX}`);
      const crumb = r.path === '/home' ? page.locator('.crumb.current') : page.getByTestId('crumb-title');
      expect(await crumb.innerText()).toBe(r.title);
      expect(await page.getByTestId('sidebar').count()).toBe(1);
    }
    await page.evaluate(() => (location.hash = '#/drama?x=1'));
    await page.waitForURL(/#\/studio\?x=1$/);
    // A path nothing matches (the window has no address bar to leave it) goes home.
    await page.evaluate(() => (location.hash = '#/no/such/page'));
    await page.waitForURL(/#\/home$/);
    expect(await page.getByTestId('sidebar').count()).toBe(1);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});
