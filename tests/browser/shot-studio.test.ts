// The shot studio in Chromium on the real front end, signed in against the stand-in service with
// scripted split answers: load errors, a split shown in pages, the stored board reused without a
// model call, re-splitting on a changed text, the bible-changed notice, the fallback, the banner
// from the render-jobs page, dragging and re-timing, and a late split after a chapter change.
import { describe, expect, it } from 'vitest';
import { chromiumAvailable, holdRequests, pageClock, type HeldRequests } from './harness';
import { accepted, useShellApp, type TestPage } from './shellPage';
import { controlHeaders } from '../standin/control';

interface SeedChapter {
  no: number;
  title: string;
  content: string;
}

const seedBook = (id: string, title: string, chapters: SeedChapter[]) => ({
  id,
  title,
  category: '未分类',
  synopsis: '',
  chapters: chapters.map((c) => ({ ...c, wordCount: 0 })),
  createdAt: '2026-01-01T00:00:00.000Z',
  updatedAt: '2026-01-01T00:00:00.000Z',
});

/** A chapter of `n` narrated beats, long enough for as many shots; `mark` tells its split apart. */
const beats = (mark: string, n: number) =>
  Array.from(
    { length: n },
    (_x, i) => `${mark}第${i + 1}幕，林默沿着潮湿的青石板路慢慢走向远处那盏昏黄的路灯下面。`,
  ).join('');
const reply = (mark: string, n: number) =>
  JSON.stringify(
    Array.from({ length: n }, (_x, i) => ({
      prompt: `${mark}镜${i + 1}：林默走在长街上`,
      shotType: '中景',
      cameraMove: '跟拍',
      lines: [],
    })),
  );

const BOOK = 'book-rain';
const ONE = beats('雨巷', 12);
const TWO = beats('晨光', 5);
const THREE = beats('夜市', 3);
const novels = (one = ONE) => [
  seedBook(BOOK, '雨夜', [
    { no: 1, title: '开端', content: one },
    { no: 2, title: '晨光', content: TWO },
    { no: 3, title: '夜市', content: THREE },
  ]),
];
const bibles = (name = '林默') => ({
  [BOOK]: {
    bookId: BOOK,
    chapterNo: 1,
    title: '雨夜',
    sourceLabel: '',
    elapsedMs: 0,
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
    bible: {
      characters: [{ name, role: 'lead', style: '黑色风衣' }],
      scenes: [{ name: '长街', desc: '', usedIn: [] }],
      style: { look: '', palette: '', suffix: '' },
    },
  },
});

describe.skipIf(!chromiumAvailable())('the shot studio in Chromium', { timeout: 180_000 }, () => {
  const { harness, open, errorsOf } = useShellApp();

  async function llmScript(rules: unknown[]) {
    const res = await fetch(harness.standin.url + '/api/v1/standin/llm/script', {
      method: 'POST',
      headers: controlHeaders(harness.standin.controlSecret),
      body: JSON.stringify(rules),
    });
    expect(res.ok).toBe(true);
  }
  const splitScript = (extra: unknown[] = []) =>
    llmScript([
      ...extra,
      { match: '雨巷第1幕', content: reply('雨巷', 12) },
      { match: '晨光第1幕', content: reply('晨光', 5) },
      { match: '夜市第1幕', content: reply('夜市', 1) },
    ]);
  const modelCalls = () => harness.standin.requestLog().filter((e) => e.path === '/api/v1/llm/chat').length;

  /** Signed in with the demo account and the given local storage, then on `hash`. */
  async function studio(
    hash: string,
    storage: Record<string, unknown> = {},
    opts: { clock?: boolean; before?: (page: TestPage) => Promise<void> } = {},
  ): Promise<TestPage> {
    const page = await open({ ...accepted, clock: opts.clock }, '#/login');
    await page.getByTestId('demo-login').click();
    await page.waitForURL(/#\/home$/);
    await page.evaluate((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, JSON.stringify(v));
    }, storage);
    await opts.before?.(page);
    await page.evaluate((h) => (location.hash = h), hash);
    await page.getByTestId('shot-studio').waitFor();
    return page;
  }
  /** The studio on `hash`, its split's model call (asked for as it opens) held until released. */
  async function heldSplit(hash: string, storage: Record<string, unknown>) {
    let calls!: HeldRequests;
    const page = await studio(hash, storage, {
      clock: true,
      before: async (p) => {
        calls = await holdRequests(p, (u) => u.pathname === '/api/v1/llm/chat', 'POST');
        calls.hold(1);
      },
    });
    await page.getByTestId('board-split').getByText('AI 拆分镜中…').waitFor();
    await calls.reached(1);
    return { page, split: calls };
  }
  const seeded = (one = ONE, name = '林默') => ({ quorix_novels: novels(one), quorix_bibles: bibles(name) });
  const cards = (page: TestPage) => page.locator('[data-card="shot"]');
  const prompts = (page: TestPage) =>
    page.getByTestId('shot-prompt').evaluateAll((els) => els.map((e) => (e as HTMLTextAreaElement).value));

  it.each([
    ['#/shots', '链接里没有带上「哪本书 · 哪一章」—— 请从「剧情设定」点「开始出片」进来。'],
    [`#/shots?book=${BOOK}&chapter=9`, '《雨夜》里没有第 9 章 —— 换一章，或回「剧情设定」重新进。'],
  ])('%s shows its load error', async (hash, text) => {
    const page = await studio(hash, seeded());
    await page.getByTestId('load-error').getByText(text).waitFor();
    expect(await page.getByTestId('shot-board').count()).toBe(0);
    await page.context().close();
  });

  it('a split is shown in pages of 10, and reopening uses the stored board without a model call', async () => {
    await splitScript();
    const page = await studio(`#/shots?book=${BOOK}&chapter=1`, seeded());
    await page.getByTestId('board-pager').getByText('第 1-10 / 共 12 镜 1/2 页').waitFor();
    await page.getByText('已拆成 12 个镜头', { exact: false }).waitFor();
    expect(await cards(page).count()).toBe(10);
    await page.getByTestId('board-next').click();
    await page.getByTestId('board-pager').getByText('第 11-12 / 共 12 镜 2/2 页').waitFor();
    expect(await prompts(page)).toEqual(['雨巷镜11：林默走在长街上', '雨巷镜12：林默走在长街上']);
    await page.getByTestId('fit-badge').getByText('已拆 12 镜', { exact: false }).waitFor();

    harness.standin.clearLog();
    await page.reload();
    await page.getByTestId('board-pager').getByText('共 12 镜', { exact: false }).waitFor();
    expect(modelCalls()).toBe(0);
    // One changed character of the chapter text: a new split.
    await page.evaluate(
      (n) => localStorage.setItem('quorix_novels', JSON.stringify(n)),
      novels(ONE.replace('第3幕', '第三幕')),
    );
    await page.reload();
    await page.getByText('已拆成 12 个镜头', { exact: false }).waitFor();
    expect(modelCalls()).toBeGreaterThan(0);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a renamed bible character keeps the board and says so; a failing model falls back to sentences', async () => {
    await splitScript();
    const page = await studio(`#/shots?book=${BOOK}&chapter=1`, seeded());
    await page.getByText('已拆成 12 个镜头', { exact: false }).waitFor();
    harness.standin.clearLog();
    await page.evaluate((b) => localStorage.setItem('quorix_bibles', JSON.stringify(b)), bibles('林墨'));
    await page.reload();
    await page.getByText('这一章的剧情设定改过了', { exact: false }).waitFor();
    expect(await page.getByTestId('board-pager').textContent()).toContain('共 12 镜');
    expect(modelCalls()).toBe(0);

    await llmScript([{ match: '雨巷第1幕', code: 5000, message: '上游繁忙' }]);
    await page.getByTestId('board-split').click();
    await page.getByText('AI 没连通，已按原文分句粗分', { exact: false }).waitFor();
    await page.getByTestId('board-split-error').getByText('AI 没连通', { exact: false }).waitFor();
    // A dropped connection falls back the same way; the board on screen is the fallback's.
    await llmScript([{ match: '雨巷第1幕', drop: true }]);
    await page.reload();
    await page.getByTestId('board-split').click();
    await page.getByText('AI 没连通，已按原文分句粗分', { exact: false }).waitFor();
    await page.context().close();
  });

  it('the banner from the render-jobs page: missing, mismatch, and ok with the shot focused', async () => {
    await splitScript();
    const page = await studio(`#/shots?book=${BOOK}&chapter=1&shot=15&from=jobs`, seeded());
    const banner = page.getByTestId('jobs-banner');
    await banner.getByText('这一章现在只有 12 镜，原来的镜头 15 已经不在了', { exact: false }).waitFor();
    expect(await banner.getAttribute('data-state')).toBe('missing');

    harness.standin.addFault({
      method: 'GET',
      path: '/api/v1/render/jobs/job-9',
      code: 0,
      data: { jobId: 'job-9', status: 'done', total: 9 },
      times: 5,
    });
    await page.evaluate(
      () => (location.hash = '#/shots?book=book-rain&chapter=1&shot=3&job=job-9&from=jobs'),
    );
    await page.locator('[data-testid="jobs-banner"][data-state="mismatch"]').waitFor();
    expect(await banner.locator('b').allTextContents()).toEqual(['12 镜', '9 镜']);

    await page.evaluate(() => (location.hash = '#/shots?book=book-rain&chapter=1&shot=11&from=jobs'));
    await page.locator('[data-testid="jobs-banner"][data-state="ok"]').waitFor();
    await page.getByTestId('shot-card-11').waitFor();
    expect(await page.getByTestId('shot-card-11').locator('details').getAttribute('open')).not.toBeNull();
    await page.getByTestId('board-pager').getByText('2/2 页', { exact: false }).waitFor();

    await page.getByTestId('banner-cancel').click();
    await page.waitForURL(/#\/shots\?book=book-rain&chapter=1$/);
    await page.getByTestId('jobs-banner').waitFor({ state: 'detached' });
    await page.context().close();
  });

  it('drag order, the single shot that cannot be re-timed, and the chapter picker', async () => {
    await splitScript();
    const page = await studio(`#/shots?book=${BOOK}&chapter=2&shot=2&from=jobs`, seeded());
    await page.getByTestId('board-pager').getByText('共 5 镜').waitFor();
    // The drag events as the browser sends them for a drop of card 1 onto card 3.
    const dt = await page.evaluateHandle(() => new DataTransfer());
    await page
      .getByTestId('shot-card-1')
      .getByTestId('shot-grip')
      .dispatchEvent('dragstart', { dataTransfer: dt });
    await page.getByTestId('shot-card-3').dispatchEvent('dragover', { dataTransfer: dt });
    await page.getByTestId('shot-card-3').dispatchEvent('drop', { dataTransfer: dt });
    await expect
      .poll(() => prompts(page))
      .toEqual([
        '晨光镜2：林默走在长街上',
        '晨光镜3：林默走在长街上',
        '晨光镜1：林默走在长街上',
        '晨光镜4：林默走在长街上',
        '晨光镜5：林默走在长街上',
      ]);

    await page.getByTestId('chapter-picker').selectOption('3');
    await page.waitForURL(/#\/shots\?book=book-rain&chapter=3$/);
    await page.getByTestId('board-pager').getByText('共 1 镜').waitFor();
    expect(await page.getByTestId('shot-plus').isDisabled()).toBe(true);
    await page.getByTestId('shot-minus').click();
    await page.getByText('只有一个镜头时，请直接改上面的「生成时长」').waitFor();
    expect(await page.getByTestId('shot-delete').isDisabled()).toBe(true);

    // The moved order was saved under chapter 2.
    await page.getByTestId('chapter-picker').selectOption('2');
    await page.getByTestId('board-pager').getByText('共 5 镜').waitFor();
    expect((await prompts(page))[0]).toBe('晨光镜2：林默走在长街上');
    await page.context().close();
  });

  it('another supplier brings its model: quality and seconds corrected, the board fitted to its tiers', async () => {
    await splitScript();
    const page = await studio(`#/shots?book=${BOOK}&chapter=2`, seeded());
    await page.getByTestId('board-pager').getByText('共 5 镜').waitFor();
    const seconds = () => page.getByTestId('shot-seconds').allTextContents();
    expect(await seconds()).toEqual(['5 s', '5 s', '5 s', '5 s', '5 s']);
    await page.getByTestId('pill-supplier').click();
    await page.getByTestId('menu-supplier').getByText('示例厂商 B').click();
    await page.getByText('型号已换成「示例快速版」，镜头秒数随之整理：', { exact: false }).waitFor();
    await expect.poll(() => page.getByTestId('board-pager').textContent()).toContain('共 10 镜');
    expect(new Set(await seconds())).toEqual(new Set(['3 s', '2 s']));
    await page.context().close();
  });

  it('a split delayed while the user changes chapter leaves the new chapter’s board alone', async () => {
    await splitScript();
    const { page, split } = await heldSplit(`#/shots?book=${BOOK}&chapter=1`, seeded(beats('雨巷', 12)));
    await page.evaluate(() => (location.hash = '#/shots?book=book-rain&chapter=2'));
    await page.getByTestId('board-pager').getByText('共 5 镜').waitFor();
    split.release();
    await pageClock(page).untilAnswersRead();
    expect((await prompts(page))[0]).toBe('晨光镜1：林默走在长街上');
    expect(await page.getByTestId('board-pager').textContent()).toContain('共 5 镜');
    // The late board went to chapter 1's cache: back there, no new model call.
    harness.standin.clearLog();
    await page.getByTestId('chapter-picker').selectOption('1');
    await page.getByTestId('board-pager').getByText('共 12 镜', { exact: false }).waitFor();
    expect(modelCalls()).toBe(0);
    await page.context().close();
  });

  it('a split answering after the user left is stored, and the way back needs no model call', async () => {
    await splitScript();
    const { page, split } = await heldSplit(`#/shots?book=${BOOK}&chapter=1`, seeded());
    await page.evaluate(() => (location.hash = '#/home'));
    await page.getByTestId('shot-studio').waitFor({ state: 'detached' });
    split.release();
    await pageClock(page).untilAnswersRead();
    harness.standin.clearLog();
    await page.evaluate(() => (location.hash = '#/shots?book=book-rain&chapter=1'));
    await page.getByTestId('board-pager').getByText('共 12 镜', { exact: false }).waitFor();
    expect(modelCalls()).toBe(0);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a shot rendering while an earlier shot is deleted gets its clip on the card it moved to', async () => {
    await splitScript();
    const page = await studio(`#/shots?book=${BOOK}&chapter=2`, seeded());
    await page.getByTestId('board-pager').getByText('共 5 镜').waitFor();
    // The job reads wait until the shot before it is deleted.
    const reads = await holdRequests(page, (u) => /^\/api\/v1\/render\/jobs\/[^/]+$/.test(u.pathname), 'GET');
    reads.hold();
    const runs = page.getByTestId('shot-run');
    await page.getByTestId('shot-card-2').getByTestId('shot-go').click();
    await page.getByTestId('ai-cost-dialog').getByText('只提交这一镜', { exact: false }).waitFor();
    await page.getByTestId('acd-confirm').click();
    await runs.nth(1).getByText('出片中').waitFor();
    await reads.reached(1);

    await page.getByTestId('shot-card-1').getByTestId('shot-delete').click();
    await page.getByText('删掉这一镜之后，后面 1 个镜头的出片状态已跟着前移（镜号不会串位）').waitFor();
    await page.getByTestId('board-pager').getByText('共 4 镜').waitFor();
    expect((await prompts(page))[0]).toBe('晨光镜2：林默走在长街上');
    await runs.nth(0).getByText('出片中').waitFor();

    reads.release();
    await runs.nth(0).getByText('已出片').waitFor();
    await page.getByTestId('result-heading').getByText('出片了').waitFor();
    expect(await runs.nth(1).textContent()).toBe('未生成');
    expect(await page.getByTestId('shot-card-2').getByText('播放').count()).toBe(0);
    // Opened again: the stored run and the works list put the clip on the same card.
    await page.reload();
    await runs.nth(0).getByText('已出片').waitFor();
    expect(await runs.nth(1).textContent()).toBe('未生成');
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a shot whose cast has no portrait carries the badge and cannot be sent', async () => {
    await splitScript();
    const lin = {
      id: 'c1',
      name: '林默',
      gender: 'male',
      ageRange: '',
      style: '',
      imageUrl: '',
      source: 'upload',
      createdAt: '',
      usedCount: 0,
    };
    const page = await studio(`#/shots?book=${BOOK}&chapter=3`, {
      ...seeded(),
      quorix_characters: [lin],
    });
    await page.reload();
    const card = page.getByTestId('shot-card-1');
    await card.getByTestId('shot-missing').getByText('缺定妆照 · 林默').waitFor();
    expect(await card.getByTestId('shot-go').isDisabled()).toBe(true);
    expect(await card.getByTestId('shot-go').getAttribute('title')).toBe(
      '本镜出场角色「林默」还没有定妆照 —— 先到「剧情设定」里补齐，再出片',
    );
    await page.context().close();
  });
});
