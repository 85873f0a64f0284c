// The case market, the case library, reports and the home page in Chromium against the stand-in:
// purchases that hand a case to the studio or the library form, a repeated purchase, a refused
// one that keeps the dialog, sellers' texts shown as text, a report that sends nothing while its
// explanation is blank, continuing a story case into one book, and the home page's balance.

import { beforeEach, describe, expect, it } from 'vitest';
import { marketStateOf, scriptMarket } from '../kits/marketStandin';
import { chromiumAvailable } from './harness';
import {
  accepted,
  clickUntil,
  keepSessionWrites,
  keptSessionWrite,
  useShellApp,
  type TestPage,
} from './shellPage';

const LISTINGS = [
  {
    id: 'c-shots',
    caseType: 'video',
    title: '雨夜重逢',
    summary: '三个镜头的重逢',
    priceTier: 'entry',
    listedAt: '2026-03-03',
    previewText: '雨夜，街口。',
    content: {
      novelText: '全文：雨夜，街口，两人重逢。',
      shots: [
        { prompt: '街口远景', duration: 3 },
        { prompt: '两人对视', duration: 4 },
      ],
      handoff: { studio: { mode: 'video', prompt: '雨夜重逢' } },
    },
  },
  {
    id: 'c-image',
    caseType: 'image',
    title: '白瓷杯',
    priceTier: 'custom',
    priceCredits: 50,
    priceLabel: '自定义',
    listedAt: '2026-03-02',
    content: { novelText: '白色陶瓷杯，木质桌面，柔和侧光', handoff: { studio: { mode: 'image' } } },
  },
  {
    id: 'c-dear',
    caseType: 'novel',
    title: '<b>x</b>',
    // Dearer than the demo account's 2000 credits.
    priceTier: 'custom',
    priceCredits: 5000,
    priceLabel: '自定义',
    listedAt: '2026-03-01',
    summary: '<i>贵</i>',
  },
];

describe.skipIf(!chromiumAvailable())(
  'market, cases, reports and home in Chromium',
  { timeout: 120_000 },
  () => {
    const { harness, open, expectSignedInHome, shot, errorsOf } = useShellApp();

    const script = (body: unknown) => scriptMarket(harness.standin, body);
    const marketState = () =>
      marketStateOf<{ reports: unknown[]; purchases: Record<string, unknown[]> }>(harness.standin);

    beforeEach(async () => {
      harness.standin.reset();
      await script({ listings: LISTINGS });
    });

    async function signedIn(hash: string): Promise<TestPage> {
      const page = await open(accepted, '#/login');
      await page.getByTestId('demo-login').click();
      await expectSignedInHome(page);
      await page.evaluate((h) => (location.hash = h), hash);
      return page;
    }
    const card = (page: TestPage, id: string) => page.locator(`[data-testid="shop-card"][data-case="${id}"]`);

    async function buy(page: TestPage, id: string) {
      await clickUntil(card(page, id).getByTestId('shop-open'), page.getByTestId('shop-buy'));
      await page.getByTestId('shop-buy').click();
      await page.locator('.el-message-box').getByRole('button', { name: '确认购买' }).click();
    }

    it("shows sellers' texts literally; a short balance keeps the dialog; purchases hand over", async () => {
      const page = await signedIn('#/market');
      await card(page, 'c-dear').waitFor();
      expect(await card(page, 'c-dear').getByTestId('shop-title').innerText()).toBe('<b>x</b>');
      expect(await card(page, 'c-dear').locator('b, i').count()).toBe(0);
      await shot(page, 'market-shop');

      await buy(page, 'c-dear');
      await page.getByText('积分不足', { exact: true }).waitFor();
      await page.getByRole('button', { name: '去充值' }).click();
      expect(await page.getByTestId('shop-detail').isVisible()).toBe(true);
      await page.keyboard.press('Escape');
      await page.getByTestId('shop-detail').click({ position: { x: 5, y: 5 } });
      await page.getByTestId('shop-detail').waitFor({ state: 'detached' });

      // The video studio takes the hand-off in (and removes it) as it opens: keep what was written.
      await keepSessionWrites(page);
      await buy(page, 'c-shots');
      await page.waitForURL(/#\/studio$/);
      await page.getByText('购买成功，余额 1900').waitFor();
      const handoff = await keptSessionWrite(page, 'quorix_studio_handoff');
      expect(handoff).toEqual({
        mode: 'video',
        prompt: '雨夜重逢',
        shots: [
          { prompt: '街口远景', duration: 3 },
          { prompt: '两人对视', duration: 4 },
        ],
        seconds: 7,
        title: '雨夜重逢',
      });

      // A repeat: the detail still loading its content offers the purchase once more.
      await page.evaluate(() => (location.hash = '#/market'));
      await card(page, 'c-shots').waitFor();
      harness.standin.addFault({ method: 'GET', path: '/api/v1/cases/content', delayMs: 4000 });
      await clickUntil(card(page, 'c-shots').getByTestId('shop-open'), page.getByTestId('shop-buy'));
      await page.getByTestId('shop-buy').click();
      await page.locator('.el-message-box').getByRole('button', { name: '确认购买' }).click();
      await page.getByText('你已拥有该作品，可直接使用').waitFor();
      await page.waitForURL(/#\/studio$/);

      await page.evaluate(() => (location.hash = '#/market'));
      await buy(page, 'c-image');
      await page.waitForURL(/#\/library$/);
      await page.getByTestId('library-add-form').waitFor();
      expect(await page.getByTestId('add-description').inputValue()).toBe('白色陶瓷杯，木质桌面，柔和侧光');
      await shot(page, 'market-image-to-library');
      expect((await marketState()).purchases.demo).toHaveLength(2);
      expect(errorsOf(page)).toEqual([]);
      await page.context().close();
    });

    it('a report with a blank explanation sends nothing; a filled one reaches the desk', async () => {
      const page = await signedIn('#/market');
      await clickUntil(card(page, 'c-dear').getByTestId('shop-report'), page.getByTestId('report-dialog'));
      expect(await page.getByTestId('report-target').innerText()).toBe('<b>x</b>');
      await page.getByText('色情低俗内容').click();
      await page.getByTestId('report-text').fill('    ');
      await page.getByTestId('report-submit').click();
      await page.getByText('请补充说明具体情况（受理端要据此判断）').waitFor();
      expect((await marketState()).reports).toEqual([]);
      await page.getByTestId('report-text').fill('封面不当');
      await page.getByTestId('report-submit').click();
      await page.getByTestId('report-dialog').waitFor({ state: 'detached' });
      const reports = (await marketState()).reports as Record<string, unknown>[];
      expect(reports.map((r) => [r.targetId, r.reasonKey, r.reasonText, r.contact])).toEqual([
        ['c-dear', 'porn', '封面不当', null],
      ]);
      await page.context().close();
    });

    it('home: the compact shop of 6, and a purchase refreshes the balance', async () => {
      await script({
        listings: [
          ...LISTINGS,
          ...Array.from({ length: 6 }, (_, i) => ({
            id: `more-${i}`,
            title: `更多 ${i}`,
            listedAt: `2026-01-0${i + 1}`,
          })),
        ],
      });
      const page = await signedIn('#/home');
      await page.getByTestId('home-view').waitFor();
      await page.getByTestId('shop-card').first().waitFor();
      expect(await page.getByTestId('shop-card').count()).toBe(6);
      expect(await page.getByTestId('shop-search').count()).toBe(0);
      await page.getByTestId('balance-chip').getByText('2,000').waitFor();
      await buy(page, 'c-shots');
      await page.waitForURL(/#\/studio$/);
      await page.getByTestId('balance-chip').getByText('1,900').waitFor();
      await page.context().close();
    });

    it('continuing a story case twice opens one book; once deleted, a new one', async () => {
      const page = await signedIn('#/cases');
      const first = page.locator('[data-testid="case-card"]').filter({ hasText: '故事案例' }).first();
      const books = () =>
        page.evaluate(() => JSON.parse(localStorage.getItem('quorix_novels') ?? '[]') as { id: string }[]);
      const cont = async () => {
        await clickUntil(first, page.getByTestId('case-continue'));
        await page.getByTestId('case-continue').click();
        await page.waitForURL(/#\/novel\?book=/);
        const id = new URL(page.url().replace('#', '')).searchParams.get('book');
        await page.evaluate(() => (location.hash = '#/cases'));
        return id;
      };
      const a = await cont();
      const b = await cont();
      expect(b).toBe(a);
      expect((await books()).map((x) => x.id)).toEqual([a]);
      await page.evaluate(() => localStorage.setItem('quorix_novels', '[]'));
      const c = await cont();
      expect(c).not.toBe(a);
      expect((await books()).map((x) => x.id)).toEqual([c]);
      await page.context().close();
    });
  },
);
