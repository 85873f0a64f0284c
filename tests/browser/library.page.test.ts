// The library page in Chromium against the stand-in: four candidates rendered as PNGs by the
// service, three kept, the character saved with its two alternates and completed with the two
// extra reference views; the finished pictures are then works of the member. A character deleted
// while its views are drawn gets none of them.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable, holdRequests } from './harness';
import { accepted, clickUntil, recordToasts, seenToasts, useShellApp, type TestPage } from './shellPage';
import { controlHeaders } from '../standin/control';

interface StoredAsset {
  type: string;
  characterId?: string;
  lookTag?: string;
  dataUrl?: string;
}

describe.skipIf(!chromiumAvailable())('library page in Chromium', { timeout: 180_000 }, () => {
  const { harness, open, expectSignedInHome, shot, errorsOf } = useShellApp();

  // The demo member on the library page, with the add form open and a character described.
  async function openAddForm(): Promise<TestPage> {
    const page: TestPage = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    await page.evaluate(() => (location.hash = '#/library'));
    await clickUntil(page.getByTestId('library-add'), page.getByTestId('library-add-form'));
    await page.getByTestId('add-name').fill('苏晚');
    await page.getByTestId('add-description').fill('圆脸浓眉，亲和力强');
    return page;
  }

  it('saves a character from three of four PNG candidates and completes its two views', async () => {
    harness.standin.reset();
    await fetch(harness.standin.url + '/api/v1/standin/portrait/format', {
      method: 'POST',
      headers: controlHeaders(harness.standin.controlSecret),
      body: JSON.stringify({ format: 'png' }),
    });
    const page = await openAddForm();
    await page.getByTestId('add-generate').click();

    const cards = page.getByTestId('add-candidate');
    await expect.poll(() => cards.count(), { timeout: 60_000 }).toBe(4);
    await expect
      .poll(() => page.locator('[data-testid="add-candidate"][data-status="ready"]').count(), {
        timeout: 90_000,
      })
      .toBe(4);
    for (const src of await cards
      .locator('img')
      .evaluateAll((imgs) => imgs.map((i) => (i as HTMLImageElement).src)))
      expect(src).toMatch(/^data:image\//);
    const portraits = harness.standin
      .requestLog()
      .filter((e) => e.method === 'GET' && /^\/media\/portrait\/.+\.png$/.test(e.path));
    expect(portraits.length).toBe(4);

    await cards.nth(3).click();
    const save = page.getByTestId('add-save');
    expect(await save.innerText()).toBe('保存角色（1 主 + 2 备选）并补齐参考图（+2 张）');
    await shot(page, 'library-three-picks');
    await save.click();

    const assets = () =>
      page.evaluate(() => JSON.parse(localStorage.getItem('quorix_assets') ?? '[]') as StoredAsset[]);
    await expect
      .poll(async () => (await assets()).map((a) => a.lookTag).sort(), { timeout: 90_000 })
      .toEqual(['全身造型', '备选', '备选', '面部特写'].sort());
    const characters = await page.evaluate(
      () => JSON.parse(localStorage.getItem('quorix_characters') ?? '[]') as { id: string; name: string }[],
    );
    expect(characters.map((c) => c.name)).toEqual(['苏晚']);
    expect(new Set((await assets()).map((a) => a.characterId))).toEqual(new Set([characters[0]!.id]));
    await page.getByText('苏晚 的参考图已补齐：全身造型 / 面部特写').waitFor();

    // The finished pictures are image works of the member.
    await page.evaluate(() => (location.hash = '#/works'));
    await expect.poll(() => page.getByTestId('work-row').count(), { timeout: 20_000 }).toBe(6);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a character deleted while its views are completed gets no pictures, and no word of them', async () => {
    harness.standin.reset();
    const page = await openAddForm();
    await recordToasts(page);
    await page.getByTestId('add-count-1').click();
    await page.getByTestId('add-generate').click();
    await page.locator('[data-testid="add-candidate"][data-status="ready"]').waitFor({ timeout: 90_000 });

    // The completion's first picture is held until the character is gone.
    const portraits = await holdRequests(page, (u) => u.pathname === '/api/v1/image/portrait', 'POST');
    portraits.hold(1);
    await page.getByTestId('add-save').click();
    await portraits.reached(1);
    await page.getByTestId('library-completing').waitFor();
    await page
      .getByTestId('library-row')
      .filter({ hasText: '苏晚' })
      .getByRole('button', { name: '删除' })
      .click();
    await page.locator('.el-message-box').getByRole('button', { name: '删除' }).click();
    await expect.poll(() => page.getByTestId('library-row').count()).toBe(0);
    portraits.release();
    await page.getByTestId('library-completing').waitFor({ state: 'detached' });

    expect(portraits.count).toBe(1);
    expect(await page.getByTestId('library-row').count()).toBe(0);
    const assets = await page.evaluate(
      () => JSON.parse(localStorage.getItem('quorix_assets') ?? '[]') as unknown[],
    );
    expect(assets).toEqual([]);
    expect((await seenToasts(page)).filter((t) => t.includes('参考图'))).toEqual([]);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});
