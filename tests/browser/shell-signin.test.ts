// The ways of signing in, and staying signed in across a reload, in the application shell in
// Chromium against the stand-in service.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable, installPageClock, pageClock } from './harness';
import { prepareStorage, signinControl } from './shellBuild';
import { accepted, useShellApp } from './shellPage';

describe.skipIf(!chromiumAvailable())(
  'signing in to the application shell in Chromium',
  { timeout: 60_000 },
  () => {
    const { harness, open, expectSignedInHome, shot, errorsOf } = useShellApp();

    describe('signing in', () => {
      it('by SMS code lands on /home and survives a reload', async () => {
        const page = await open(accepted, '#/login?tab=sms');
        await page.getByTestId('phone').fill('13800138000');
        await page.getByTestId('get-code').click();
        await page.getByText('60s 后重发').or(page.getByText('59s 后重发')).waitFor();
        const { sent } = (await signinControl(harness.standin, 'sms')) as {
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
        await signinControl(harness.standin, 'reset', {});
        await signinControl(harness.standin, 'config', { qr: 'no-token' });
        const page = await harness.newPage();
        await installPageClock(page);
        const clock = pageClock(page);
        await prepareStorage(page, { apiBase: harness.standin.url, ...accepted });
        await page.goto(harness.siteUrl + '/#/login');
        await page.getByTestId('demo-confirm').click();
        await page.getByText('扫码已确认，但未收到登录凭证，请点击刷新重新扫码').waitFor();
        const checks = () =>
          harness.standin.requestLog().filter((e) => e.method === 'GET' && e.path.includes('/check/')).length;
        // The page's time stops; a check already on its way when the answer came is answered.
        await clock.pause();
        await clock.untilAnswersRead();
        const before = checks();
        await clock.run(10_000);
        await clock.untilAnswersRead();
        expect(checks()).toBe(before);
        expect(page.url()).toMatch(/#\/login$/);
        await page.context().close();
      });

      it('frames a real WeChat page only from its https host and offers no demonstration confirm', async () => {
        await signinControl(harness.standin, 'reset', {});
        await signinControl(harness.standin, 'config', { qr: 'real' });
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
  },
);
