// The market page's member tabs in Chromium against the stand-in: my works with their earnings
// and an appeal, the cases bought and used from there, the settlement with its confirmation and
// recheck; refused and dropped writes that leave the rows as they were, and answers that arrive
// after the user switched tab or left the page.

import { beforeEach, describe, expect, it } from 'vitest';
import { marketStateOf, scriptMarket } from '../kits/marketStandin';
import { chromiumAvailable, holdRequests, pageClock } from './harness';
import { accepted, clickUntil, useShellApp, type TestPage } from './shellPage';

const WORKS = [
  {
    id: 'w-rejected',
    caseType: 'video',
    title: '雨巷',
    status: 'rejected',
    statusLabel: '未通过',
    appealLabel: '',
    priceCredits: 0,
    soldCount: 0,
    listedAt: null,
    submittedAt: '2026-03-01T09:05:00',
    offlineReason: '与平台已有作品高度相似',
    earningSettled: 0,
    earningSettling: 0,
    canAppeal: true,
  },
  {
    id: 'w-listed',
    caseType: 'image',
    title: '白瓷',
    status: 'published',
    statusLabel: '已上架',
    priceCredits: 300,
    priceTier: 'standard',
    priceLabel: '标准',
    soldCount: 3,
    listedAt: '2026-03-02T10:00:00',
    submittedAt: '2026-03-01T08:00:00',
    earningSettled: 120,
    earningSettling: 240,
    nextReleaseAt: '2026-03-09T10:00:00',
    canAppeal: false,
  },
];

const SETTLEMENTS = [
  {
    id: 's-pending',
    caseTitle: '白瓷',
    status: 'pending',
    statusLabel: '可申请',
    round: 2,
    buyerCount: 5,
    credits: 500,
    creditsLocked: 0,
    creditsConsumed: 100,
    createdAt: '2026-03-05T08:00:00',
    amountEstimatedYuan: 40,
  },
  {
    id: 's-applied',
    caseTitle: '青瓦',
    status: 'applied',
    statusLabel: '结算中',
    round: 1,
    buyerCount: 3,
    credits: 100,
    creditsLocked: 100,
    appliedAt: '2026-03-04T08:00:00',
    amountYuan: 8,
  },
  {
    id: 's-paid',
    caseTitle: '红烛',
    status: 'paid',
    statusLabel: '已打款',
    buyerCount: 4,
    credits: 150,
    creditsLocked: 150,
    appliedAt: '2026-02-01T08:00:00',
    paidAt: '2026-02-10T12:30:00',
    amountYuan: 12.5,
  },
  {
    id: 's-void',
    caseTitle: '旧梦',
    status: 'void',
    statusLabel: '已作废',
    buyerCount: 2,
    credits: 60,
    createdAt: '2026-01-05T08:00:00',
    voidReason: '买家退款后未达门槛',
    amountYuan: 0,
  },
];

const LISTINGS = [
  {
    id: 'c-image',
    caseType: 'image',
    title: '白瓷杯',
    priceTier: 'custom',
    priceCredits: 50,
    listedAt: '2026-03-02',
    content: { novelText: '白色陶瓷杯，木质桌面，柔和侧光', handoff: { studio: { mode: 'image' } } },
  },
];

const WORKS_API = '/api/v1/cases/my-works';
const SETTLE_API = '/api/v1/cases/my-settlements';
const APPLY_API = '/api/v1/cases/apply-settlement';

describe.skipIf(!chromiumAvailable())('market member tabs in Chromium', { timeout: 120_000 }, () => {
  const { harness, open, expectSignedInHome, shot, errorsOf } = useShellApp();

  const script = (body: unknown) => scriptMarket(harness.standin, body);
  const marketState = () => marketStateOf<{ appeals: unknown[] }>(harness.standin);
  const calls = (method: string, path: string) =>
    harness.standin.requestLog().filter((e) => e.method === method && e.path === path);

  beforeEach(async () => {
    harness.standin.reset();
    await script({ listings: LISTINGS, works: WORKS, settlements: SETTLEMENTS });
  });

  /** Signs in and opens the market; `before` runs (queues faults) just before it opens. */
  async function market(before?: () => void, clock = false): Promise<TestPage> {
    const page = await open({ ...accepted, clock }, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    before?.();
    await page.evaluate(() => (location.hash = '#/market'));
    await page.getByTestId('market-view').waitFor();
    return page;
  }
  const tab = (page: TestPage, key: string) => page.locator(`[role="tab"][data-tab="${key}"]`);
  const box = (page: TestPage) => page.locator('.el-message-box');
  const rows = (page: TestPage, id: string) => page.getByTestId(id);

  it('my works: totals and rows; an appeal needs a reason, a refused one keeps the button, a sent one is shown', async () => {
    const page = await market();
    await expect.poll(() => tab(page, 'works').innerText()).toBe('我的作品（2）');
    await clickUntil(tab(page, 'works'), page.getByTestId('market-works'));
    const pane = page.getByTestId('market-works');
    await expect.poll(() => rows(page, 'market-work').count()).toBe(2);
    expect(await pane.locator('.mk-totals').innerText()).toMatch(
      /120\s*已到账收益（积分）\s*240\s*保障期中（售出后 T\+7 到账）/,
    );
    const [rejected, listed] = [rows(page, 'market-work').nth(0), rows(page, 'market-work').nth(1)];
    expect(await rejected.innerText()).toContain('尚未定价 · 已售 0 份 · 投稿于 2026-03-01 09:05');
    expect(await rejected.innerText()).toContain('与平台已有作品高度相似');
    expect(await listed.innerText()).toContain('标准 · 300 积分 · 已售 3 份 · 上架于 2026-03-02 10:00');
    expect(await listed.innerText()).toContain('保障期中 240 积分，预计 2026-03-09 10:00 到账');
    expect(await listed.getByRole('button', { name: '申诉复核' }).count()).toBe(0);
    await shot(page, 'market-works');

    // A blank reason sends nothing.
    await rejected.getByRole('button', { name: '申诉复核' }).click();
    expect(await box(page).innerText()).toContain(
      '未通过原因：与平台已有作品高度相似\n如认为判定有误，请说明理由（同一作品只能申诉一次）。',
    );
    await box(page).locator('textarea').fill('   ');
    await box(page).getByRole('button', { name: '提交申诉' }).click();
    await page.getByText('请填写申诉理由').waitFor();
    expect(calls('POST', '/api/v1/cases/appeal')).toHaveLength(0);

    // The service refuses: its text is shown once and the row still offers the appeal.
    harness.standin.addFault({
      method: 'POST',
      path: '/api/v1/cases/appeal',
      code: 4001,
      message: '申诉通道维护中',
    });
    await box(page).waitFor({ state: 'detached' });
    await rejected.getByRole('button', { name: '申诉复核' }).click();
    await box(page).locator('textarea').fill('原创手稿可供核验');
    await box(page).getByRole('button', { name: '提交申诉' }).click();
    await page.getByText('申诉通道维护中').waitFor();
    expect(await page.getByText('申诉通道维护中').count()).toBe(1);
    expect(await page.getByText('申诉已提交，我们会人工复核').count()).toBe(0);
    expect(await rejected.getByRole('button', { name: '申诉复核' }).count()).toBe(1);
    expect((await marketState()).appeals).toEqual([]);

    await box(page).waitFor({ state: 'detached' });
    await rejected.getByRole('button', { name: '申诉复核' }).click();
    await box(page).locator('textarea').fill('  原创手稿可供核验  ');
    await box(page).getByRole('button', { name: '提交申诉' }).click();
    await page.getByText('申诉已提交，我们会人工复核').waitFor();
    await rejected.getByText('申诉复核中').waitFor();
    expect(await rejected.getByRole('button', { name: '申诉复核' }).count()).toBe(0);
    expect((await marketState()).appeals).toEqual([{ caseId: 'w-rejected', reason: '原创手稿可供核验' }]);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('owned: empty at first; a purchase is listed there and is used from its row', async () => {
    const page = await market();
    await clickUntil(tab(page, 'owned'), page.getByTestId('market-owned'));
    await page.getByText('还没有购买过作品。到「作品商店」看看有没有合用的。').waitFor();
    expect(await tab(page, 'owned').innerText()).toBe('我购买的');

    await tab(page, 'shop').click();
    const card = page.locator('[data-testid="shop-card"][data-case="c-image"]');
    await clickUntil(card.getByTestId('shop-open'), page.getByTestId('shop-buy'));
    await page.getByTestId('shop-buy').click();
    await box(page).getByRole('button', { name: '确认购买' }).click();
    await page.waitForURL(/#\/library$/);
    await page.getByTestId('library-add-form').waitFor();

    await page.evaluate(() => (location.hash = '#/market'));
    await expect.poll(() => tab(page, 'owned').innerText()).toBe('我购买的（1）');
    await clickUntil(tab(page, 'owned'), rows(page, 'market-purchase').first());
    const row = rows(page, 'market-purchase');
    expect(await row.count()).toBe(1);
    expect(await row.innerText()).toMatch(/白瓷杯\s*已购买\s*50 积分 · 购买于 \d{4}-\d\d-\d\d \d\d:\d\d/);
    await row.getByRole('button', { name: '立即使用' }).click();
    await page.waitForURL(/#\/library$/);
    await page.getByTestId('library-add-form').waitFor();
    await expect
      .poll(() => page.getByTestId('add-description').inputValue())
      .toBe('白色陶瓷杯，木质桌面，柔和侧光');
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('settlement: totals and rows; a refused and a dropped application keep the row; one applies it; recheck', async () => {
    const page = await market(undefined, true);
    await expect.poll(() => tab(page, 'settle').innerText()).toBe('收益结算（1）');
    await clickUntil(tab(page, 'settle'), page.getByTestId('market-settle'));
    const pane = page.getByTestId('market-settle');
    await expect.poll(() => rows(page, 'market-settlement').count()).toBe(4);
    expect(await pane.locator('.mk-totals').innerText()).toMatch(
      /¥40\.00\s*可申请（预计）\s*¥8\.00\s*结算中（已锁定）\s*¥12\.50\s*已到账/,
    );
    const row = (n: number) => rows(page, 'market-settlement').nth(n);
    const pending = row(0);
    expect(await pending.innerText()).toContain('第 2 期');
    expect(await pending.innerText()).toContain('达标买家 5 人 · 应结 500 积分 · 建单于 2026-03-05 08:00');
    expect(await pending.innerText()).toContain('差额 100 积分已用于站内生成消费，不参与本次结算');
    expect(await pending.innerText()).toContain('预计可结 ¥40.00');
    expect(await row(1).innerText()).toContain('· 已锁定 100 积分 · 申请于 2026-03-04 08:00');
    expect(await row(1).innerText()).toContain('锁定额 ¥8.00');
    expect(await row(1).innerText()).not.toContain('第 1 期');
    expect(await row(2).innerText()).toContain('已于 2026-02-10 12:30 打款到账');
    expect(await row(2).innerText()).toContain('已到账 ¥12.50');
    expect(await row(3).innerText()).toContain('买家退款后未达门槛');
    expect(await pane.getByRole('button', { name: '申请结算' }).count()).toBe(1);
    await shot(page, 'market-settle');

    const apply = async () => {
      await pending.getByRole('button', { name: '申请结算' }).click();
      expect(await box(page).innerText()).toContain(
        '申请后本单约 ¥40.00 的收益将被锁定，平台按月统一打款到你的收款账户。\n\n锁定期间这部分积分不能用于站内生成消费；打款成功后账户可用余额相应扣减。',
      );
      expect(await box(page).locator('.el-message-box__title').innerText()).toBe('申请结算《白瓷》');
      await box(page).getByRole('button', { name: '确认申请' }).click();
    };

    // "再想想" sends nothing.
    await pending.getByRole('button', { name: '申请结算' }).click();
    await box(page).getByRole('button', { name: '再想想' }).click();
    await box(page).waitFor({ state: 'detached' });
    expect(calls('POST', APPLY_API)).toHaveLength(0);

    // A service code: its text, the row still pending.
    harness.standin.addFault({ method: 'POST', path: APPLY_API, code: 4091, message: '该结算单正在处理中' });
    await apply();
    await page.getByText('该结算单正在处理中').waitFor();
    expect(await pending.getByRole('button', { name: '申请结算' }).count()).toBe(1);
    expect(await page.getByText('已申请结算', { exact: false }).count()).toBe(0);

    // A dropped connection (the connectivity store hears of it): the row is untouched.
    await box(page).waitFor({ state: 'detached' });
    // (A browser repeats a request by itself when a reused connection closes: drop those too.)
    harness.standin.addFault({ method: 'POST', path: APPLY_API, drop: true, times: 10 });
    await apply();
    await expect.poll(() => calls('POST', APPLY_API).some((e) => e.status === 0)).toBe(true);
    await box(page).waitFor({ state: 'detached' });
    // The browser's own repeats are over once the page's call has failed.
    await pageClock(page).untilAnswersRead();
    harness.standin.clearFaults();
    // The gate goes with the store's next probe that is answered: its back-off (up to 12 s) and,
    // on a busy machine, a probe's own time decide when, so only the test's limit bounds the wait.
    await page.getByTestId('connectivity-gate').waitFor({ state: 'detached', timeout: 0 });
    expect(await pending.innerText()).toContain('预计可结 ¥40.00');
    expect(await page.getByText('已申请结算', { exact: false }).count()).toBe(0);

    await apply();
    await page.getByText('已申请结算，锁定 400 积分（应结 500，差额 100 已用于站内生成消费）').waitFor();
    await expect.poll(() => pane.getByRole('button', { name: '申请结算' }).count()).toBe(0);
    await pending.getByText('锁定额 ¥40.00').waitFor();
    await expect.poll(() => tab(page, 'settle').innerText()).toBe('收益结算');
    const sent = calls('POST', APPLY_API);
    expect(new Set(sent.map((e) => e.body))).toEqual(
      new Set([JSON.stringify({ settlementId: 's-pending' })]),
    );
    expect(sent.map((e) => e.status).filter((s) => s !== 0)).toEqual([200, 200]);

    await script({ recheckCreated: 2 });
    await pane.getByRole('button', { name: '重新核算' }).click();
    await page.getByText('已重新核算，新增 2 张可申请结算单').waitFor();
    await pane.getByRole('button', { name: '重新核算' }).click();
    await page.getByText('已重新核算，暂无可申请的新结算单').waitFor();
    await page.context().close();
  });

  it('a list the service refuses or drops is shown empty and quiet', async () => {
    const page = await market(() =>
      harness.standin.addFault([
        { method: 'GET', path: WORKS_API, code: 5000, message: '服务忙' },
        { method: 'GET', path: SETTLE_API, drop: true, times: 10 },
      ]),
    );
    await expect.poll(() => calls('GET', SETTLE_API).some((e) => e.status === 0)).toBe(true);
    await clickUntil(tab(page, 'works'), page.getByTestId('market-works'));
    await page.getByText('还没有投稿。', { exact: false }).waitFor();
    expect(await page.getByText('服务忙').count()).toBe(0);
    await tab(page, 'settle').click();
    await page.getByText('还没有结算单。', { exact: false }).waitFor();
    await page.getByRole('button', { name: '看我的作品' }).click();
    await page.getByTestId('market-works').waitFor();
    // Asking again brings the lists (once the connectivity gate, if the drop raised it, is gone).
    harness.standin.clearFaults();
    await page.getByTestId('connectivity-gate').waitFor({ state: 'detached', timeout: 0 });
    await page.getByRole('button', { name: '刷新' }).click();
    await expect.poll(() => rows(page, 'market-work').count()).toBe(2);
    await expect.poll(() => tab(page, 'settle').innerText()).toBe('收益结算（1）');
    await page.context().close();
  });

  it('a list answered after the user switched tab lands on its own tab, not on the one shown', async () => {
    // The settlements answer late (titles marked, to tell where the answer went).
    const late = SETTLEMENTS.map((s) => ({ ...s, caseTitle: `迟·${s.caseTitle}` }));
    const page = await market(() =>
      harness.standin.addFault({
        method: 'GET',
        path: SETTLE_API,
        delayMs: 3_000,
        code: 0,
        data: { list: late },
      }),
    );
    await clickUntil(tab(page, 'settle'), page.getByTestId('market-settle'));
    await page.getByTestId('market-settle').getByText('加载中…').waitFor();
    // The user moves on to my works before the answer comes.
    await tab(page, 'works').click();
    await expect.poll(() => rows(page, 'market-work').count()).toBe(2);
    await expect.poll(() => tab(page, 'settle').innerText()).toBe('收益结算（1）');
    expect(await rows(page, 'market-work').count()).toBe(2);
    expect(await rows(page, 'market-settlement').count()).toBe(0);
    expect(await page.getByTestId('market-works').innerText()).not.toContain('迟·');
    await tab(page, 'settle').click();
    await expect.poll(() => rows(page, 'market-settlement').count()).toBe(4);
    expect(await rows(page, 'market-settlement').first().innerText()).toContain('迟·白瓷');
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('an application answered after the user left is not reported on the page they went to', async () => {
    const page = await market(undefined, true);
    await clickUntil(tab(page, 'settle'), page.getByTestId('market-settle'));
    await expect.poll(() => rows(page, 'market-settlement').count()).toBe(4);
    // The application's answer is held until the user has left.
    const applied = await holdRequests(page, (u) => u.pathname === APPLY_API, 'POST');
    applied.hold();
    await rows(page, 'market-settlement').first().getByRole('button', { name: '申请结算' }).click();
    await box(page).getByRole('button', { name: '确认申请' }).click();
    await applied.reached(1);
    await page.evaluate(() => (location.hash = '#/works'));
    await page.waitForURL(/#\/works$/);
    // Left once the page is gone (the address changes first, while the next page's code loads).
    await page.getByTestId('market-view').waitFor({ state: 'detached' });
    const reads = calls('GET', SETTLE_API).length;
    applied.release();
    await expect.poll(() => calls('POST', APPLY_API).length).toBe(1);
    await pageClock(page).untilAnswersRead();
    expect(await page.getByText('已申请结算', { exact: false }).count()).toBe(0);
    expect(calls('GET', SETTLE_API)).toHaveLength(reads);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});
