// The terms at first start, in the application shell in Chromium.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable } from './harness';
import { useShellApp } from './shellPage';

describe.skipIf(!chromiumAvailable())(
  'terms of the application shell in Chromium',
  { timeout: 60_000 },
  () => {
    const { open, shot, errorsOf } = useShellApp();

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
  },
);
