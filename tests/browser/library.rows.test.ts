// The library page's row actions in Chromium against the stand-in: zoom, the alternates of a
// character, the role, gender and age edits, making an alternate the main picture, deleting a
// character with its alternates or an asset (one by one or in a batch), and completing a
// character's missing views; each confirmation, and a write the browser refuses, which says so
// and keeps what was stored.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable } from './harness';
import { accepted, useShellApp, type TestPage } from './shellPage';

const png = (body: string) => `data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSnc${body}`;
const RED = png('AAAAEUlEQVR4nGM4oaGBFTEMLQkAgl1GAWqNFmsAAAAASUVORK5CYII=');
const GREEN = png('AAAAEUlEQVR4nGPQWGCDFTEMLQkAYT9BAZjEcQwAAAAASUVORK5CYII=');
const BLUE = png('AAAAEUlEQVR4nGPQsDmBFTEMLQkAJntLAR5fKWYAAAAASUVORK5CYII=');

const CHARACTERS = [
  {
    id: 'ch-su',
    name: '苏晚',
    gender: 'female',
    ageRange: '26-35 岁',
    style: '职场精英，短发',
    imageUrl: RED,
    source: 'photo-ai',
    styleVersion: 'live-lite-v2',
    role: 'lead',
    workTitle: '雨夜',
    chapterNo: 2,
    createdAt: '2026-03-06T10:00:00.000Z',
    usedCount: 0,
  },
  {
    id: 'ch-gu',
    name: '顾言',
    gender: 'male',
    ageRange: '二十出头',
    style: '',
    imageUrl: BLUE,
    source: 'upload',
    role: 'support',
    createdAt: '2026-03-05T10:00:00.000Z',
    usedCount: 0,
  },
];
const portrait = (id: string, lookTag: string, dataUrl: string, at: string) => ({
  id,
  name: `苏晚 · ${lookTag}`,
  type: 'portrait',
  dataUrl,
  characterId: 'ch-su',
  lookTag,
  createdAt: at,
});
const ASSETS = [
  portrait('as-alt', '备选', GREEN, '2026-03-04T10:00:00.000Z'),
  portrait('as-full', '全身造型', RED, '2026-03-03T10:00:00.000Z'),
  portrait('as-face', '面部特写', RED, '2026-03-02T10:00:00.000Z'),
  { id: 'as-scene', name: '雨巷', type: 'scene', dataUrl: BLUE, createdAt: '2026-03-01T10:00:00.000Z' },
  {
    id: 'as-copy',
    name: '开场文案',
    type: 'copy',
    text: '三秒抓住眼球',
    createdAt: '2026-02-28T10:00:00.000Z',
  },
];

interface Stored {
  characters: {
    id: string;
    name: string;
    role?: string;
    gender: string;
    ageRange: string;
    imageUrl: string;
  }[];
  assets: { id: string; name: string; lookTag?: string; dataUrl?: string; characterId?: string }[];
}

describe.skipIf(!chromiumAvailable())('library row actions in Chromium', { timeout: 180_000 }, () => {
  const { harness, open, expectSignedInHome, shot, errorsOf } = useShellApp();

  /** Signed in, the library seeded and the page opened on it. */
  async function library(): Promise<TestPage> {
    harness.standin.reset();
    const page = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    await page.evaluate(
      ([c, a]) => {
        localStorage.setItem('quorix_characters', JSON.stringify(c));
        localStorage.setItem('quorix_assets', JSON.stringify(a));
        location.hash = '#/library';
      },
      [CHARACTERS, ASSETS],
    );
    await page.reload();
    await page.getByTestId('library-view').waitFor();
    await expect.poll(() => page.getByTestId('library-row').count()).toBe(7);
    return page;
  }
  const row = (page: TestPage, key: string) => page.locator(`[data-testid="library-row"][data-key="${key}"]`);
  const box = (page: TestPage) => page.locator('.el-message-box');
  const stored = (page: TestPage) =>
    page.evaluate((): Stored => ({
      characters: JSON.parse(localStorage.getItem('quorix_characters') ?? '[]'),
      assets: JSON.parse(localStorage.getItem('quorix_assets') ?? '[]'),
    }));
  /** The browser refuses every write of `key` from now on (null: writes go through again). */
  const refuse = (page: TestPage, key: string | null) =>
    page.evaluate((k) => {
      const w = window as unknown as { __realSetItem?: Storage['setItem'] };
      const real = (w.__realSetItem ??= Storage.prototype.setItem);
      Storage.prototype.setItem = function (name: string, value: string) {
        if (name === k) throw new DOMException('full', 'QuotaExceededError');
        return real.call(this, name, value);
      };
    }, key);
  const role = (page: TestPage, key: string) => row(page, key).locator('td').nth(2).getByRole('button');
  const selects = (page: TestPage, key: string) => row(page, key).locator('select');

  it('zoom and the alternates of a character; role, gender and age are stored, a refused edit keeps what was', async () => {
    const page = await library();

    await row(page, 'ch-su').getByRole('button', { name: '放大' }).click();
    const lightbox = page.getByTestId('lightbox');
    await lightbox.waitFor();
    expect(await lightbox.locator('.lb-caption').innerText()).toMatch(
      /苏晚 · AI 出图\s*《雨夜》 第 2 章 · 短剧角色/,
    );
    expect(await page.getByTestId('lb-counter').innerText()).toBe('1 / 6');
    expect(await page.getByTestId('lb-img').getAttribute('src')).toBe(RED);
    await page.keyboard.press('Escape');
    await lightbox.waitFor({ state: 'detached' });

    await row(page, 'ch-su').getByRole('button', { name: '备选 3' }).click();
    await expect.poll(() => page.getByTestId('library-row').count()).toBe(4);
    expect(await page.getByTestId('explorer-crumbs').innerText()).toContain('苏晚');
    expect(await row(page, 'as-alt').innerText()).toContain('属 苏晚');
    expect(await row(page, 'as-scene').count()).toBe(0);
    await page.getByTestId('explorer-crumbs').getByText('全部素材').click();
    await expect.poll(() => page.getByTestId('library-row').count()).toBe(7);

    // Role, gender and age go to storage.
    expect(await role(page, 'ch-su').innerText()).toBe('主角');
    await role(page, 'ch-su').click();
    await expect.poll(() => role(page, 'ch-su').innerText()).toBe('配角');
    await role(page, 'ch-gu').click();
    await expect.poll(() => role(page, 'ch-gu').innerText()).toBe('主角');
    await selects(page, 'ch-su').nth(0).selectOption('other');
    expect(await selects(page, 'ch-gu').nth(1).inputValue()).toBe('二十出头');
    await selects(page, 'ch-gu').nth(1).selectOption('18-25 岁');
    await expect
      .poll(async () => (await stored(page)).characters.map((c) => [c.id, c.role, c.gender, c.ageRange]))
      .toEqual([
        ['ch-su', 'support', 'other', '26-35 岁'],
        ['ch-gu', 'lead', 'male', '18-25 岁'],
      ]);
    // The age band that is no longer stored is no longer offered.
    expect(await selects(page, 'ch-gu').nth(1).locator('option').allInnerTexts()).not.toContain('二十出头');

    // Refused: the page says so, shows what is stored, and storage is as it was.
    const before = await stored(page);
    await refuse(page, 'quorix_characters');
    await role(page, 'ch-su').click();
    await page.getByText('本地存储空间不足，改动没有保存').waitFor();
    expect(await role(page, 'ch-su').innerText()).toBe('配角');
    await selects(page, 'ch-su').nth(0).selectOption('male');
    await expect.poll(() => page.getByText('本地存储空间不足，改动没有保存').count()).toBe(2);
    expect(await selects(page, 'ch-su').nth(0).inputValue()).toBe('other');
    await selects(page, 'ch-su').nth(1).selectOption('不限');
    await expect.poll(() => page.getByText('本地存储空间不足，改动没有保存').count()).toBe(3);
    expect(await selects(page, 'ch-su').nth(1).inputValue()).toBe('26-35 岁');
    expect(await stored(page)).toEqual(before);
    await shot(page, 'library-refused-edit');

    await refuse(page, null);
    await page.reload();
    await page.getByTestId('library-view').waitFor();
    await expect.poll(() => role(page, 'ch-su').innerText()).toBe('配角');
    expect(await selects(page, 'ch-su').nth(0).inputValue()).toBe('other');
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('an alternate becomes the main picture after its confirmation; a refused swap keeps both pictures', async () => {
    const page = await library();
    expect(await row(page, 'as-scene').getByRole('button', { name: '设主图' }).count()).toBe(0);
    const promote = async () => {
      await row(page, 'as-alt').getByRole('button', { name: '设主图' }).click();
      expect(await box(page).locator('.el-message-box__title').innerText()).toBe('换主形象');
      expect(await box(page).innerText()).toContain(
        '把这张换作「苏晚」的主形象？原主图会降级为备选，不会丢失。',
      );
    };

    await promote();
    await box(page).getByRole('button', { name: '取消' }).click();
    await box(page).waitFor({ state: 'detached' });
    const before = await stored(page);
    expect(before.characters[0]!.imageUrl).toBe(RED);

    await refuse(page, 'quorix_assets');
    await promote();
    await box(page).getByRole('button', { name: '换过来' }).click();
    await page.getByText('本地存储空间不足，换图没有保存').waitFor();
    expect(await stored(page)).toEqual(before);
    expect(await row(page, 'as-alt').count()).toBe(1);
    expect(await row(page, 'ch-su').locator('img').getAttribute('src')).toBe(RED);

    await refuse(page, null);
    await box(page).waitFor({ state: 'detached' });
    await promote();
    await box(page).getByRole('button', { name: '换过来' }).click();
    await row(page, 'as-alt').waitFor({ state: 'detached' });
    await expect.poll(() => row(page, 'ch-su').locator('img').getAttribute('src')).toBe(GREEN);
    const after = await stored(page);
    expect(after.characters[0]!.imageUrl).toBe(GREEN);
    expect(after.assets.map((a) => [a.name, a.lookTag, a.dataUrl, a.characterId])[0]).toEqual([
      '苏晚 · 原主图',
      '原主图',
      RED,
      'ch-su',
    ]);
    expect(after.assets.map((a) => a.id)).not.toContain('as-alt');
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('deleting a character takes its alternates after the confirmation; a refused delete keeps the row and the record', async () => {
    const page = await library();
    const ask = async (key: string, title: string, text: string) => {
      await row(page, key).getByRole('button', { name: '删除' }).click();
      expect(await box(page).locator('.el-message-box__title').innerText()).toBe(title);
      expect(await box(page).locator('.el-message-box__message').innerText()).toBe(text);
    };

    await ask('ch-su', '删除角色', '确定删除这个角色？该角色的 3 张备选形象也会一并从素材库删除。');
    await box(page).getByRole('button', { name: '取消' }).click();
    await box(page).waitFor({ state: 'detached' });
    const before = await stored(page);

    await refuse(page, 'quorix_characters');
    await ask('ch-su', '删除角色', '确定删除这个角色？该角色的 3 张备选形象也会一并从素材库删除。');
    await box(page).getByRole('button', { name: '删除' }).click();
    await page.getByText('本地存储空间不足，删除没有保存').waitFor();
    expect(await page.getByTestId('library-row').count()).toBe(7);
    expect(await stored(page)).toEqual(before);

    await refuse(page, null);
    await box(page).waitFor({ state: 'detached' });
    await ask('ch-su', '删除角色', '确定删除这个角色？该角色的 3 张备选形象也会一并从素材库删除。');
    await box(page).getByRole('button', { name: '删除' }).click();
    await expect.poll(() => page.getByTestId('library-row').count()).toBe(3);
    await box(page).waitFor({ state: 'detached' });

    await page.getByText('本地存储空间不足，删除没有保存').waitFor({ state: 'detached' });
    await ask('ch-gu', '删除角色', '确定删除这个角色？');
    await box(page).getByRole('button', { name: '取消' }).click();
    await box(page).waitFor({ state: 'detached' });
    await refuse(page, 'quorix_assets');
    await ask('as-scene', '删除素材', '确定删除该素材？');
    await box(page).getByRole('button', { name: '删除' }).click();
    await page.getByText('本地存储空间不足，删除没有保存').waitFor();
    expect(await row(page, 'as-scene').count()).toBe(1);
    await refuse(page, null);
    await box(page).waitFor({ state: 'detached' });
    await ask('as-scene', '删除素材', '确定删除该素材？');
    await box(page).getByRole('button', { name: '删除' }).click();
    await row(page, 'as-scene').waitFor({ state: 'detached' });

    const after = await stored(page);
    expect(after.characters.map((c) => c.id)).toEqual(['ch-gu']);
    expect(after.assets.map((a) => a.id)).toEqual(['as-copy']);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('batch deletion asks once; a refused one says so instead of counting, and keeps the records', async () => {
    const page = await library();
    await page.getByRole('button', { name: '批量删除' }).click();
    const pick = (key: string) => row(page, key).locator('input[type="checkbox"]').check();
    await pick('ch-su');
    await pick('as-scene');
    await page.getByText('已选 2 项').waitFor();
    const before = await stored(page);

    await refuse(page, 'quorix_assets');
    await page.getByRole('button', { name: '删除选中' }).click();
    expect(await box(page).locator('.el-message-box__message').innerText()).toBe(
      '确定删除选中的 2 项素材？其中 1 个角色，其备选形象会一并删除。删除后不可恢复。',
    );
    await box(page).getByRole('button', { name: '删除 2 项' }).click();
    await page.getByText('本地存储空间不足，删除没有保存').waitFor();
    expect(await page.getByText('已删除', { exact: false }).count()).toBe(0);
    expect(await page.getByTestId('library-row').count()).toBe(7);
    expect(await stored(page)).toEqual(before);

    await refuse(page, null);
    await box(page).waitFor({ state: 'detached' });
    await page.getByRole('button', { name: '批量删除' }).click();
    await pick('ch-su');
    await pick('as-scene');
    await page.getByRole('button', { name: '删除选中' }).click();
    await box(page).getByRole('button', { name: '删除 2 项' }).click();
    await page.getByText('已删除 2 项（素材 1 · 角色 1）').waitFor();
    const after = await stored(page);
    expect(after.characters.map((c) => c.id)).toEqual(['ch-gu']);
    expect(after.assets.map((a) => a.id)).toEqual(['as-copy']);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('completing a character adds its two missing views; one without missing views offers none', async () => {
    const page = await library();
    expect(await row(page, 'ch-su').getByRole('button', { name: '补齐' }).count()).toBe(0);
    const complete = row(page, 'ch-gu').getByRole('button', { name: '补齐' });
    expect(await complete.getAttribute('title')).toBe(
      '还缺 全身造型、面部特写 —— 点一下让 AI 按主形象补出来',
    );
    await complete.click();
    await page.getByTestId('library-completing').waitFor();
    expect(await page.getByTestId('library-completing').innerText()).toMatch(
      /^正在为「顾言」补参考图 \d\/2（全身造型 \/ 面部特写）$/,
    );
    await page.getByText('顾言 的参考图已补齐：全身造型 / 面部特写').waitFor({ timeout: 90_000 });
    await page.getByTestId('library-completing').waitFor({ state: 'detached' });
    expect(await row(page, 'ch-gu').getByRole('button', { name: '补齐' }).count()).toBe(0);
    expect(await row(page, 'ch-gu').getByRole('button', { name: '备选 2' }).count()).toBe(1);
    const views = (await stored(page)).assets.filter((a) => a.characterId === 'ch-gu');
    expect(views.map((a) => a.lookTag).sort()).toEqual(['全身造型', '面部特写'].sort());
    for (const v of views) expect(v.dataUrl).toMatch(/^data:image\//);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});
