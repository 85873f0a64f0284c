// The sign-in captcha in its isolated frame, in the application shell in Chromium.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable } from './harness';
import { prepareStorage, signinControl } from './shellBuild';
import { CAPTCHA_SCRIPT_URL } from '../../web/api/buildSettings';
import { accepted, useShellApp } from './shellPage';

describe.skipIf(!chromiumAvailable())(
  'captcha of the application shell in Chromium',
  { timeout: 60_000 },
  () => {
    const { harness } = useShellApp();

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
        await signinControl(harness.standin, 'reset', {});
        await signinControl(harness.standin, 'config', {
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
        const { sent } = (await signinControl(harness.standin, 'sms')) as {
          sent: Array<{ phone: string; captchaVerifyParam: string | null }>;
        };
        expect(sent).toEqual([{ phone: '13700137000', code: '246810', captchaVerifyParam: 'param-A' }]);
        await page.context().close();
      });

      it('says so when the hosted script cannot be loaded', async () => {
        await signinControl(harness.standin, 'reset', {});
        await signinControl(harness.standin, 'config', {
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
        const { sent } = (await signinControl(harness.standin, 'sms')) as { sent: unknown[] };
        expect(sent).toEqual([]);
        await page.context().close();
      });
    });
  },
);
