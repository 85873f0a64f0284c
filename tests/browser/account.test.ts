// The account pages in the application shell in Chromium against the stand-in service: paying
// through a real-looking order's QR code, real-name and payee data, invoices followed to their
// outcome, referrals, settings, account closure and the administration pages.

import jsQR from 'jsqr';
import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { controlHeaders } from '../standin/control';
import { chromiumAvailable, holdRequests, installPageClock, pageClock } from './harness';
import { prepareStorage, signinControl } from './shellBuild';
import { accepted, keepToasts, toastsOf, useShellApp, type TestPage } from './shellPage';

type AccountPage = TestPage & { consoleLines: string[] };

describe.skipIf(!chromiumAvailable())('the account pages in Chromium', { timeout: 90_000 }, () => {
  const { harness, shot, errorsOf } = useShellApp();
  const base = () => harness.standin.url;
  const secretHeaders = () => controlHeaders(harness.standin.controlSecret);

  async function control(path: string, body: unknown): Promise<unknown> {
    const res = await fetch(base() + path, {
      method: 'POST',
      headers: secretHeaders(),
      body: JSON.stringify(body),
    });
    const env = (await res.json()) as { code: number; message: string; data: unknown };
    if (env.code !== 0) throw new Error(`${path}: ${env.message}`);
    return env.data;
  }

  /** A page signed in as `userId` (a token of the stand-in in the stored session), opened at `hash`. */
  async function signedIn(userId: string, hash: string, clock = false): Promise<AccountPage> {
    await signinControl(harness.standin, 'reset', {});
    const { token } = harness.standin.tokens.issue(userId);
    const page = (await harness.newPage()) as AccountPage;
    if (clock) await installPageClock(page);
    page.consoleLines = [];
    page.on('console', (m) => page.consoleLines.push(m.text()));
    await prepareStorage(page, { apiBase: base(), ...accepted });
    await page.addInitScript(
      (s: { token: string; userId: string }) => {
        if (window.top !== window || sessionStorage.getItem('__signed')) return;
        sessionStorage.setItem('__signed', '1');
        const profile = { id: s.userId, username: s.userId, nickname: '林一', email: '', role: 'user' };
        localStorage.setItem('quorix_session', JSON.stringify({ token: s.token, profile }));
      },
      { token, userId },
    );
    await page.addInitScript(keepToasts);
    await page.goto(`${harness.siteUrl}/${hash}`);
    return page;
  }

  const requests = (prefix: string) =>
    harness.standin.requestLog().filter((e) => e.method !== 'OPTIONS' && e.path.startsWith(prefix));
  const uid = (name: string) => `${name}-${Math.random().toString(36).slice(2, 8)}`;

  async function storageText(page: Page): Promise<string> {
    return page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
  }

  async function decodeQr(page: Page): Promise<string | null> {
    const png = PNG.sync.read(await page.getByTestId('pay-qr').locator('svg').screenshot());
    return jsQR(new Uint8ClampedArray(png.data), png.width, png.height)?.data ?? null;
  }

  async function confirmBox(page: Page, button: string): Promise<void> {
    await page.locator('.el-message-box').getByRole('button', { name: button }).click();
  }

  it('pays a real order by its QR code; the service settles it, or closes it', async () => {
    await control('/api/v1/standin/pay/config', {
      mock: false,
      qrCode: 'weixin://wxpay/bizpayurl?pr={orderId}',
    });
    try {
      const page = await signedIn(uid('payer'), '#/credits');
      await page.getByTestId('credits-balance').filter({ hasText: '200' }).waitFor();
      await page.getByTestId('package-buy').first().click();
      await page.getByTestId('pay-qr').locator('svg').waitFor();
      const orderId = (await page.getByTestId('pay-order').innerText()).trim();
      expect(await decodeQr(page)).toBe(`weixin://wxpay/bizpayurl?pr=${orderId}`);
      expect(await page.getByTestId('pay-mock-complete').count()).toBe(0);
      await shot(page, 'account-pay-qr');
      await control(`/api/v1/standin/pay/order/${orderId}`, { status: 'SUCCESS' });
      await page.getByTestId('pay-success').waitFor();
      await page.getByTestId('credits-balance').filter({ hasText: '970' }).waitFor();
      await page.getByRole('button', { name: '完成' }).click();

      await page.getByTestId('package-buy').first().click();
      await page.getByTestId('pay-qr').locator('svg').waitFor();
      const second = (await page.getByTestId('pay-order').innerText()).trim();
      expect(second).not.toBe(orderId);
      await control(`/api/v1/standin/pay/order/${second}`, { status: 'CLOSED' });
      await page.getByTestId('pay-error').filter({ hasText: '订单已关闭或失败' }).waitFor();
      expect(await page.getByTestId('pay-countdown').innerText()).toMatch(/倒计时 1[45]:\d\d/);
      await page.getByTestId('pay-dialog').getByTitle('关闭').click();
      await page.getByTestId('tab-earnings').click();
      await page.getByTestId('earnings').filter({ hasText: '累计收益（积分）' }).waitFor();
      expect(await page.getByTestId('earnings').innerText()).toContain('按售价的 40% 计入收益');
      expect(errorsOf(page)).toEqual([]);
      await page.context().close();
    } finally {
      await control('/api/v1/standin/pay/config', {
        mock: true,
        mockAllowed: true,
        qrCode: 'standin://pay/{orderId}',
      });
    }
  });

  it('submits real-name and payee data; no storage key or console line holds the numbers', async () => {
    const userId = uid('verify');
    const idcard = '110101199001011234';
    const account = '6222020200112233445';
    const page = await signedIn(userId, '#/profile');
    await page.getByTestId('realname-open').click();
    await page.getByTestId('realname-name').fill('林一');
    await page.getByTestId('realname-id').fill(idcard);
    await page.getByTestId('realname-submit').click();
    await page.getByTestId('realname-pill').filter({ hasText: '审核中' }).waitFor();
    expect(await page.getByTestId('payee-line').innerText()).toContain('请先完成实名认证');
    await control('/api/v1/standin/account/review', { userId, kind: 'realname', status: 2 });
    await page.getByTestId('verify-card').getByRole('button', { name: '刷新' }).click();
    await page.getByTestId('realname-line').filter({ hasText: '林一 · 1101**********1234' }).waitFor();
    await page.getByTestId('payee-open').click();
    await page.getByTestId('payee-name').fill('林一');
    await page.getByTestId('payee-bank').fill('中国工商银行');
    await page.getByTestId('payee-account').fill(account);
    await page.getByTestId('payee-submit').click();
    await page.getByText('已提交，等待人工审核。审核通过后收益方可结算到该账户。').waitFor();
    await shot(page, 'account-verify');
    // The archive card needs the desktop: in a browser it says so.
    await page.getByTestId('archive-get-client').click();
    await page
      .getByTestId('desktop-only-dialog')
      .filter({ hasText: '本地创作档案要把作品写进你自己电脑的文件夹' })
      .waitFor();
    const kept = (await storageText(page)) + page.consoleLines.join('\n');
    expect(kept).not.toContain(idcard);
    expect(kept).not.toContain(account);
    const sent = requests('/api/v1/member/payee/bind').map((e) => JSON.parse(e.body).accountNo);
    expect(sent).toEqual([account]);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('applies for an invoice from a 68 yuan order, voids one and follows the next to "success"', async () => {
    const page = await signedIn(uid('invoicer'), '#/credits');
    await page.getByTestId('package-buy').nth(1).click();
    await page.getByTestId('pay-qr').waitFor();
    const orderId = (await page.getByTestId('pay-order').innerText()).trim();
    await control(`/api/v1/standin/pay/order/${orderId}`, { status: 'SUCCESS' });
    await page.getByTestId('pay-success').waitFor();
    await page.getByRole('button', { name: '完成' }).click();

    async function apply(): Promise<string> {
      await page.goto(`${harness.siteUrl}/#/profile`);
      await page.getByTestId('order-apply-invoice').click();
      await page.waitForURL(/#\/invoice\/apply/);
      expect(await page.getByTestId('inv-amount').inputValue()).toBe('68');
      await page.getByTestId('inv-title').fill('杭州某某科技有限公司');
      await page.getByTestId('inv-tax').fill('91330100MA27XXXX');
      await page.getByTestId('inv-email').fill('finance@example.com');
      await page.getByTestId('inv-submit').click();
      await page.waitForURL(/#\/invoice\/detail\//);
      await page.getByTestId('inv-status').filter({ hasText: '申请中' }).waitFor();
      return decodeURIComponent(page.url().split('/invoice/detail/')[1]!);
    }

    const first = await apply();
    expect(JSON.parse(requests('/api/v1/invoice/apply')[0]!.body)).toMatchObject({
      relatedOrderNo: orderId,
      amount: 68,
    });
    await page.getByTestId('inv-void').click();
    await confirmBox(page, '确定');
    await page.getByTestId('inv-status').filter({ hasText: '已作废' }).waitFor();

    const second = await apply();
    expect(second).not.toBe(first);
    await control(`/api/v1/standin/invoice/${second}`, {
      status: 'success',
      pdfUrl: 'https://files.example/inv.pdf',
    });
    await page.getByTestId('inv-status').filter({ hasText: '已开票' }).waitFor();
    await page.getByTestId('inv-pdf').getByRole('link', { name: 'https://files.example/inv.pdf' }).waitFor();
    await shot(page, 'account-invoice');
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a refused invoice application is shown once, by the client, and the form stays', async () => {
    const page = await signedIn(uid('refused'), '#/invoice/apply?orderId=NO-SUCH-ORDER&amount=10');
    await page.getByTestId('inv-title').waitFor();
    const toasts = () => toastsOf(page);
    await page.getByTestId('inv-title').fill('杭州某某科技有限公司');
    await page.getByTestId('inv-tax').fill('91330100MA27XXXX');
    await page.getByTestId('inv-email').fill('finance@example.com');
    await page.getByTestId('inv-submit').click();
    await expect.poll(async () => (await toasts()).length).toBeGreaterThan(0);
    // Every toast of the failure is shown before the button is released.
    await expect.poll(() => page.getByTestId('inv-submit').isEnabled()).toBe(true);
    expect(await toasts()).toEqual([expect.stringContaining('关联订单不存在、未支付或已开票')]);
    expect([await page.getByTestId('inv-title').inputValue(), page.url()]).toEqual([
      '杭州某某科技有限公司',
      expect.stringContaining('#/invoice/apply'),
    ]);
  });

  it('a refused load of an invoice is shown once, by the client', async () => {
    const page = await signedIn(uid('no-invoice'), '#/invoice/detail/INV-NO-SUCH');
    await expect.poll(() => requests('/api/v1/invoice/INV-NO-SUCH').length).toBe(1);
    await expect.poll(async () => (await toastsOf(page)).length).toBeGreaterThan(0);
    // The page's answer to the failure comes in the same turn as the client's toast.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    expect(await toastsOf(page)).toEqual([expect.stringContaining('发票不存在')]);
  });

  it('shows an empty invite code, and drops a referral load that answers after the page was left', async () => {
    const userId = uid('referrer');
    await control('/api/v1/standin/referral', { userId, summary: { promoCode: '' } });
    const page = await signedIn(userId, '#/referral', true);
    await page.getByTestId('bind-card').waitFor();
    expect(await page.getByTestId('referral-code').innerText()).toBe('—');
    expect(await page.getByRole('button', { name: '复制分享文案' }).isDisabled()).toBe(true);
    await shot(page, 'account-referral');

    await page.goto(`${harness.siteUrl}/#/home`);
    await page.getByTestId('referral-view').waitFor({ state: 'detached' });
    harness.standin.clearLog();
    const summaries = await holdRequests(page, (u) => u.pathname === '/api/v1/member/referral', 'GET');
    summaries.hold();
    await page.goto(`${harness.siteUrl}/#/referral`);
    // The summary is asked for (and held back); the member leaves meanwhile.
    await summaries.reached(1);
    await page.goto(`${harness.siteUrl}/#/home`);
    await page.getByTestId('referral-view').waitFor({ state: 'detached' });
    summaries.release();
    await expect.poll(() => requests('/api/v1/member/referral').length).toBe(1);
    await pageClock(page).untilAnswersRead();
    expect(requests('/api/v1/member/invites')).toEqual([]);
    expect(await page.locator('.el-message').count()).toBe(0);
    await page.context().close();
  });

  it('settings: no debug request without the panel, a refused address is kept unsaved, re-trust pins a new key', async () => {
    const page = await signedIn(uid('settler'), '#/settings');
    await page.getByTestId('conn-badge').filter({ hasText: '已连接' }).waitFor();
    await page.getByTestId('pin-line').filter({ hasText: '已信任指纹' }).waitFor();
    expect(requests('/api/v1/debug')).toEqual([]);
    expect(await page.getByTestId('debug-card').count()).toBe(0);

    const stored = await page.evaluate(() => localStorage.getItem('quorix_api_base'));
    await page.getByTestId('api-base').fill('http://example.com');
    await page.getByTestId('settings-save').click();
    const toast = page.locator('.el-message').filter({ hasText: '服务器地址无效' });
    await toast.waitFor();
    // A toast this long wraps clear of the sidebar, which it never covers.
    const [box, side] = await Promise.all([toast.boundingBox(), page.getByTestId('sidebar').boundingBox()]);
    expect(box!.x).toBeGreaterThanOrEqual(side!.x + side!.width);
    expect(await page.getByTestId('api-base').inputValue()).toBe('http://example.com');
    expect(await page.evaluate(() => localStorage.getItem('quorix_api_base'))).toBe(stored);
    expect(await page.getByText('已保存 ✓').count()).toBe(0);
    await page.getByTestId('api-base').fill(base());

    const { fingerprint } = (
      await (
        await fetch(`${base()}/__standin/rotate-key`, { method: 'POST', headers: secretHeaders() })
      ).json()
    ).data as {
      fingerprint: string;
    };
    await page.getByTestId('retrust').click();
    await confirmBox(page, '清除并重连');
    await page.getByTestId('pin-line').filter({ hasText: fingerprint }).waitFor();
    await shot(page, 'account-settings');
    await page.context().close();
  });

  it('settings: the debug card needs the panel and the administrator role; typed keys are sent once and emptied', async () => {
    const userId = uid('debugger');
    harness.standin.capabilities.debugPanel = true;
    try {
      const member = await signedIn(userId, '#/settings');
      await member.getByTestId('conn-badge').filter({ hasText: '已连接' }).waitFor();
      await member.waitForTimeout(500);
      expect(requests('/api/v1/debug')).toEqual([]);
      expect(await member.getByTestId('debug-card').count()).toBe(0);
      await member.context().close();

      await control('/api/v1/standin/account/role', { userId, role: 'admin' });
      // The profile, which names the role, answers after the capabilities: the card still comes.
      harness.standin.addFault({ method: 'POST', path: '/api/v1/auth/profile', delayMs: 1500, times: 3 });
      const page = await signedIn(userId, '#/settings');
      const card = page.getByTestId('debug-card');
      await card.waitFor();
      const key = 'sk-abcdefgh12345678';
      await card.getByLabel('DeepSeek API Key（留空 = 不修改）').fill(key);
      await card.getByRole('button', { name: '保存并生效' }).click();
      await page.locator('.el-message').filter({ hasText: '调试密钥已生效' }).waitFor();
      await card.filter({ hasText: '已配置 sk-a' }).waitFor();
      expect(await card.getByLabel('DeepSeek API Key（留空 = 不修改）').inputValue()).toBe('');
      expect(
        requests('/api/v1/debug/model-config')
          .filter((e) => e.method === 'POST')
          .map((e) => JSON.parse(e.body).llm),
      ).toEqual([{ apiKey: key, model: 'deepseek-chat' }]);
      const kept = (await storageText(page)) + page.consoleLines.join('\n');
      expect(kept).not.toContain(key);
      await page.context().close();
    } finally {
      harness.standin.capabilities.debugPanel = false;
    }
  });

  it('closure: applies, chooses what happens to works on sale, withdraws', async () => {
    const page = await signedIn(uid('leaver'), '#/settings');
    await page.getByTestId('closure-open').click();
    await page.getByTestId('closure-deadline').filter({ hasText: '15 个工作日' }).waitFor();
    await page.getByTestId('closure-apply').click();
    await page.getByTestId('closure-choice').waitFor();
    await page.getByTestId('choice-keep').check();
    await page.getByTestId('payout-note').fill('   ');
    const before = requests('/api/v1/member/close/choice').length;
    await page.getByTestId('choice-submit').click();
    await page.locator('.el-message').filter({ hasText: '选择「继续销售」需要留下收款方式' }).waitFor();
    expect(requests('/api/v1/member/close/choice').length).toBe(before);
    await page.getByRole('radio', { name: /下架/ }).check();
    await page.getByTestId('choice-submit').click();
    await page.locator('.el-message').filter({ hasText: '已下架 2 件作品' }).waitFor();
    await page.getByTestId('closure-banner').filter({ hasText: '待办理' }).waitFor();
    await shot(page, 'account-closure');
    await page.getByTestId('closure-withdraw').click();
    await confirmBox(page, '撤回');
    await page.getByTestId('closure-apply').waitFor();
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('admin: a member is refused without a request; an admin with a token sees the monitor and handles a report as text', async () => {
    const userId = uid('operator');
    const evil = '<img src=x onerror=alert(1)>';
    const member = await signedIn(userId, '#/admin/pricing');
    await member.getByTestId('admin-only').waitFor();
    await member.goto(`${harness.siteUrl}/#/admin/reports`);
    await member.getByTestId('admin-only').waitFor();
    expect(requests('/api/v1/admin')).toEqual([]);
    // A report sent from the settings page reaches the desk.
    await member.goto(`${harness.siteUrl}/#/settings`);
    await member.getByTestId('settings-report').click();
    await member.getByTestId('report-dialog').getByText('色情低俗内容').click();
    await member.getByTestId('report-dialog').getByTestId('report-text').fill(evil);
    await member.getByTestId('report-dialog').getByTestId('report-contact').fill(evil);
    await member.getByTestId('report-submit').click();
    await member.getByTestId('report-dialog').waitFor({ state: 'detached' });
    expect(JSON.parse(requests('/api/v1/report').pop()!.body)).toMatchObject({
      targetType: 'other',
      reasonText: evil,
    });
    await member.context().close();

    const token = `tok-${Math.random().toString(36).slice(2)}`;
    await fetch(`${base()}/__standin/admin-token`, {
      method: 'POST',
      headers: secretHeaders(),
      body: JSON.stringify({ token }),
    });
    await control('/api/v1/standin/account/role', { userId, role: 'admin' });
    const page = await signedIn(userId, '#/admin/pricing');
    let dialogs = 0;
    page.on('dialog', (d) => {
      dialogs++;
      void d.dismiss();
    });
    await page.getByTestId('admin-token').waitFor();
    expect(requests('/api/v1/admin/pricing')).toEqual([]);
    await page.getByTestId('admin-token').fill(token);
    await page.getByTestId('admin-token-use').click();
    await page.getByTestId('monitor-example').waitFor();
    expect(await page.getByTestId('admin-token').getAttribute('autocomplete')).toBe('off');
    await shot(page, 'account-pricing');

    await page.goto(`${harness.siteUrl}/#/admin/reports`);
    await page.waitForURL(/#\/admin\/reports/);
    const row = page.locator('[data-report]').filter({ hasText: evil }).first();
    await row.waitFor();
    expect(await row.getByTestId('report-text').innerText()).toBe(evil);
    expect(await row.innerText()).toContain('色情低俗内容');
    expect(await row.innerText()).toContain(`联系方式：${evil}`);
    expect(await row.getByTestId('report-target').innerText()).toBe('（未指明对象）');
    expect(await row.locator('img').count()).toBe(0);
    await row.getByTestId('report-act-processing').click();
    await page.locator('.el-message-box textarea').fill('已核实，下架处理');
    await confirmBox(page, '保存');
    await page.locator('.el-message').filter({ hasText: '已保存处理结果' }).waitFor();
    await page.getByTestId('report-filter-processing').click();
    await page.locator('[data-report]').filter({ hasText: '已核实，下架处理' }).waitFor();
    await shot(page, 'account-reports');
    expect(dialogs).toBe(0);
    const kept = (await storageText(page)) + page.consoleLines.join('\n') + page.url();
    expect(kept).not.toContain(token);
    expect(
      harness.standin
        .requestLog()
        .filter((e) => e.path.startsWith('/api/v1/admin/pricing'))
        .every((e) => !e.query.includes(token) && !e.body.includes(token)),
    ).toBe(true);
    await page.context().close();
  });
});
