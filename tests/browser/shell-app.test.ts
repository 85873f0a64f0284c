// The application shell in Chromium against the stand-in service: the connectivity gate, the
// first-run guide, the sidebar and signing out, and every route of the table.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable, holdRequests } from './harness';
import { startService } from '../../service/server';
import { LAYOUT_ROUTES } from '../../web/shell/routes';
import { accepted, SUFFIX, useShellApp } from './shellPage';

describe.skipIf(!chromiumAvailable())('application shell in Chromium', { timeout: 60_000 }, () => {
  const { harness, open, expectSignedInHome, errorsOf } = useShellApp();

  it('covers the view with the connectivity gate while the service is stopped, and clears it when it returns', async () => {
    let standin = await startService();
    const { port, stateDir } = standin;
    // The test pages' origin may call this service too, as it may the harness's own.
    standin.allowOrigin(harness.siteUrl);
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
      standin = await startService({ port, stateDir });
      standin.allowOrigin(harness.siteUrl);
      await page.getByRole('button', { name: '立即重试' }).click();
      await page.getByTestId('connectivity-gate').waitFor({ state: 'detached' });
      await expectSignedInHome(page);
      await page.context().close();
    } finally {
      await standin.close().catch(() => undefined);
    }
  });

  it('guides a member without a main line until the page is reloaded after a skip, and not after finishing', async () => {
    const page = await open({ terms: 'v1.2' }, '#/login');
    await page.getByTestId('demo-login').click();
    await page.getByText('选择你的创作主线').waitFor();
    await page.getByRole('button', { name: '跳过引导' }).first().click();
    await page.getByText('选择你的创作主线').waitFor({ state: 'detached' });
    // Skipped for this page's life: other pages show no guide.
    await page.evaluate(() => (location.hash = '#/novel'));
    await page.waitForURL(/#\/novel$/);
    await page.getByTestId('sidebar').waitFor();
    expect(await page.getByText('选择你的创作主线').count()).toBe(0);
    // A reload guides again.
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

  it('shows a placeholder for the balance after a reload until the service gives it, never 0', async () => {
    const page = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    await page.getByTestId('balance-chip').getByText('2,000').waitFor();
    // Every text the chip shows from the reloaded page's start, as it comes.
    await page.addInitScript(() => {
      const seen: string[] = ((window as unknown as { __chipTexts: string[] }).__chipTexts = []);
      new MutationObserver(() => {
        const t = (
          document.querySelector('[data-testid=balance-chip]') as HTMLElement | null
        )?.innerText.trim();
        if (t !== undefined && seen[seen.length - 1] !== t) seen.push(t);
      }).observe(document, { childList: true, subtree: true, characterData: true });
    });
    const balance = await holdRequests(page, (u) => u.pathname === '/api/v1/credits/balance', 'GET');
    balance.hold();
    await page.reload();
    await balance.reached(1);
    const chip = page.getByTestId('balance-chip');
    await chip.waitFor();
    expect(await chip.innerText()).toBe('…');
    expect(await chip.getAttribute('title')).toBe('正在读取积分余额');
    balance.release();
    await chip.getByText('2,000').waitFor();
    const seen = await page.evaluate(() => (window as unknown as { __chipTexts: string[] }).__chipTexts);
    expect(seen).toEqual(['…', '2,000']);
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

  it('after a reload the page that opens calls the service as the member, even before the probe answers', async () => {
    const page = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    await page.evaluate(() => (location.hash = '#/works'));
    await page.getByTestId('works-view').waitFor();
    // The probe answers late, so the works page asks for its list before it.
    harness.standin.addFault({ path: '/api/v1/capabilities', delayMs: 1_500 });
    const from = harness.standin.requestLog().length;
    await page.reload();
    await page.getByTestId('works-view').waitFor();
    const since = () => harness.standin.requestLog().slice(from);
    await expect
      .poll(() => since().some((e) => e.path === '/api/v1/auth/profile' && e.code === 0))
      .toBe(true);
    // Only the probe and the key exchange go out without the member's token.
    const unsigned = since().filter(
      (e) =>
        e.method !== 'OPTIONS' &&
        !e.bearer &&
        !['/api/v1/capabilities', '/api/v1/handshake'].includes(e.path),
    );
    expect(unsigned.map((e) => e.path)).toEqual([]);
    expect(since().some((e) => e.path === '/api/v1/cases/my-works' && e.bearer && e.code === 0)).toBe(true);
    expect(since().filter((e) => e.status === 401)).toEqual([]);
    expect(await page.evaluate(() => localStorage.getItem('quorix_session'))).not.toBeNull();
    await page.getByTestId('user-chip').waitFor();
    await page.context().close();
  });

  it('takes the page that is left away at once, so it cannot be pressed while the next one opens', async () => {
    const page = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    // The works page's code is loaded once, so the second visit opens it without waiting.
    await page.evaluate(() => (location.hash = '#/works'));
    await page.getByTestId('works-view').waitFor();
    await page.evaluate(() => (location.hash = '#/home'));
    await page.getByTestId('home-view').waitFor();
    const left = await page.evaluate(async () => {
      location.hash = '#/works';
      await new Promise((r) => setTimeout(r, 60));
      return document.querySelectorAll('[data-testid="home-view"]').length;
    });
    expect(left).toBe(0);
    await page.getByTestId('works-view').waitFor();
    expect(await page.getByTestId('layout-content').locator(':scope > *').count()).toBe(1);
    expect(errorsOf(page)).toEqual([]);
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
