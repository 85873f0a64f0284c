// The story-bible page in Chromium on the real front end, signed in against the stand-in: the
// query rule, derivation with scripted model replies, portraits from the stand-in's picture
// route, library picks, locks, the style text, batches, and late results that belong to another
// chapter or to a page the user has left.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable, holdRequests, pageClock } from './harness';
import { accepted, useShellApp, type TestPage } from './shellPage';
import { controlHeaders } from '../standin/control';

const PICTURE =
  'data:image/svg+xml;base64,' + Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>').toString('base64');

interface Chapter {
  no: number;
  title?: string;
  content: string;
}

const bookOf = (id: string, chapters: Chapter[], extra: Record<string, unknown> = {}) => ({
  id,
  title: '雨夜',
  category: '未分类',
  synopsis: '',
  createdAt: '2025-01-01T00:00:00.000Z',
  updatedAt: '2025-01-01T00:00:00.000Z',
  ...extra,
  chapters: chapters.map((c) => ({ title: '', wordCount: c.content.length, ...c })),
});

const LOOKS = {
  林冲: '方脸浓眉，豹头环眼，燕颔虎须，身材魁梧',
  林娘子: '瓜子脸，柳叶眉，樱桃小嘴，肤色白皙',
  陆谦: '尖下巴，三角眼，薄嘴唇，面皮蜡黄',
  鲁智深: '圆脸大耳，浓眉环眼，满腮胡须，身形肥壮',
  高衙内: '长脸细眼，鹰钩鼻，面白无须，身材瘦高',
};

type Char = { name: string; style?: string; role?: string; characterId?: string; locked?: boolean };

function bibleOf(chars: Char[], scenes: { name: string; assetId?: string }[] = []) {
  return {
    characters: chars.map((c) => ({
      role: 'support',
      style: LOOKS[c.name as keyof typeof LOOKS] ?? '圆脸杏眼',
      ...c,
    })),
    scenes: scenes.map((s) => ({ desc: '风雪中的草料场', usedIn: ['第1章'], ...s })),
    style: { look: '写实', palette: '冷灰', suffix: '电影感' },
  };
}

function docOf(bookId: string, chapterNo: number, bible: unknown) {
  return {
    bookId,
    chapterNo,
    title: '雨夜',
    sourceLabel: `第 ${chapterNo} 章 · 10 字`,
    elapsedMs: 10,
    createdAt: '2025-02-01T00:00:00.000Z',
    updatedAt: '2025-02-01T00:00:00.000Z',
    bible,
  };
}

const reply = (chars: Char[]) => JSON.stringify(bibleOf(chars, [{ name: '草料场' }]));

interface Seed {
  books?: unknown[];
  bibles?: Record<string, unknown>;
  characters?: unknown[];
  assets?: unknown[];
}

describe.skipIf(!chromiumAvailable())('story-bible page in Chromium', { timeout: 120_000 }, () => {
  const { harness, open, expectSignedInHome, errorsOf } = useShellApp();

  async function script(rules: unknown[]) {
    const res = await fetch(`${harness.standin.url}/api/v1/standin/llm/script`, {
      method: 'POST',
      headers: controlHeaders(harness.standin.controlSecret),
      body: JSON.stringify(rules),
    });
    expect(res.status).toBe(200);
  }

  const chatCalls = () =>
    harness.standin.requestLog().filter((e) => e.method === 'POST' && e.path === '/api/v1/llm/chat');

  /** Signed in, the storage seeded, then the page opened at `hash`. */
  async function start(
    seed: Seed,
    hash: string,
    videoModels: unknown[] = [],
    clock = false,
  ): Promise<TestPage> {
    // Each test's member starts with an empty cloud, so the sign-in sync brings nothing back.
    harness.standin.reset();
    harness.standin.capabilities.videoModels = videoModels;
    await script([]);
    const page = await open({ ...accepted, clock }, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    await page.evaluate((s: Seed) => {
      localStorage.setItem('quorix_novels', JSON.stringify(s.books ?? []));
      localStorage.setItem('quorix_bibles', JSON.stringify(s.bibles ?? {}));
      localStorage.setItem('quorix_characters', JSON.stringify(s.characters ?? []));
      localStorage.setItem('quorix_assets', JSON.stringify(s.assets ?? []));
    }, seed);
    await page.evaluate((h) => (location.hash = h), hash);
    await page.reload();
    await page.locator('[data-view="BibleView"]').waitFor();
    harness.standin.clearLog();
    return page;
  }

  const stored = (page: TestPage) =>
    page.evaluate(
      () =>
        JSON.parse(localStorage.getItem('quorix_bibles') ?? '{}') as Record<
          string,
          {
            bible: {
              characters: Char[];
              scenes: { name: string; assetId?: string }[];
              style: Record<string, string>;
            };
          }
        >,
    );
  /** Waits until the view of chapter `no` is the only one and has finished fading in. */
  const atChapter = (page: TestPage, no: number) =>
    page.waitForFunction((n) => {
      const views = document.querySelectorAll('[data-view="BibleView"]');
      if (views.length !== 1 || views[0].className.includes('fade-')) return false;
      return views[0].querySelector(`[data-testid="chapter-${n}"]`)?.classList.contains('current') === true;
    }, no);
  const card = (page: TestPage, name: string) =>
    page.locator(`[data-testid="bible-card"][data-name="${name}"]`);

  it('rewrites the query, derives a chapter, links a portrait that survives a reload, and reports a failed one', async () => {
    const book = bookOf('b1', [{ no: 1, title: '风雪', content: '林冲踏雪来到草料场，陆谦在暗处窥视。' }]);
    const page = await start({ books: [book] }, '#/bible?book=b1&chapter=1');
    await page.waitForURL(/#\/bible\?book=b1$/);
    await script([
      {
        match: '草料场',
        content: '```json\n' + reply([{ name: '林冲', role: 'lead' }, { name: '[fail]陆谦' }]) + '\n```',
      },
    ]);
    await page.getByTestId('bible-derive').click();
    await page.getByText(/勘定完成(（\d+\.\d 秒）)?/).waitFor();
    await card(page, '林冲').waitFor();
    // Both are ticked and neither has a portrait yet: no face counts as locked.
    expect(await page.getByTestId('lock-quota').innerText()).toBe('锁脸 0/4（另有 2 个待配定妆照）');
    expect(await page.getByTestId('chapter-1').innerText()).toContain('这一章已配');

    await card(page, '林冲').getByTestId('bc-generate').click();
    await page.getByText('「林冲」的定妆照已配好').waitFor();
    await card(page, '林冲').getByTestId('bc-picture').waitFor();
    const portrait = harness.standin
      .requestLog()
      .find((e) => e.method === 'POST' && e.path === '/api/v1/image/portrait')!;
    expect(JSON.parse(portrait.body)).toMatchObject({
      aspectRatio: '3:4',
      assetKind: 'portrait',
      subjectName: '林冲',
      chapterNo: 1,
      chapterTitle: '风雪',
    });
    await page.reload();
    await card(page, '林冲').getByTestId('bc-picture').waitFor();
    const linked = (await stored(page)).b1.bible;
    expect(linked.characters[0].characterId).toMatch(/^char-/);

    await card(page, '[fail]陆谦').getByTestId('bc-generate').click();
    await page.getByText('出图失败：参考图不合规').waitFor();
    expect((await stored(page)).b1.bible).toEqual(linked);
    expect(await card(page, '[fail]陆谦').getByTestId('bc-picture').count()).toBe(0);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('picks from the library, completes and overflows the locks, commits style edits, deletes and starts shooting', async () => {
    const book = bookOf(
      'b1',
      [
        { no: 1, title: '风雪', content: '林冲踏雪来到草料场。' },
        { no: 2, title: '夜奔', content: '林冲夜奔梁山。' },
      ],
      { category: '武侠' },
    );
    const five = ['林冲', '林娘子', '陆谦', '鲁智深', '高衙内'].map((name) => ({ name }));
    const page = await start(
      {
        books: [book],
        bibles: {
          b1: docOf('b1', 1, bibleOf(five, [{ name: '草料场' }])),
          'b1::2': docOf('b1', 2, bibleOf([{ name: '林冲' }])),
        },
        characters: [
          {
            id: 'c-lib',
            name: '库里的林冲',
            gender: 'male',
            ageRange: '',
            style: '',
            imageUrl: PICTURE,
            source: 'upload',
            createdAt: '',
            usedCount: 0,
          },
        ],
      },
      '#/bible?book=b1',
      [
        { label: '标准画质', current: false, listCreditsPerSec: 2 },
        { label: '高清画质', current: true, listCreditsPerSec: 3.25 },
      ],
    );
    // A library pick.
    await card(page, '林冲').getByTestId('bc-pick').click();
    await page.getByText('给这个角色选一张定妆照').waitFor();
    await page.getByTestId('cp-item').click();
    await page.getByText('已配好', { exact: true }).waitFor();
    expect((await stored(page)).b1.bible.characters[0].characterId).toBe('c-lib');
    expect(await page.getByTestId('use-首帧').innerText()).toBe('@林冲（定妆照 · 锁脸）');
    expect(await page.getByTestId('use-出片规格').innerText()).toBe('自动优选 · 高清画质 · 3.3 积分/秒');
    // A look edited in place: Escape cancels, Enter commits.
    await card(page, '林娘子').getByTestId('bc-text').click();
    await card(page, '林娘子').getByTestId('bc-edit').fill('改过的外貌');
    await page.keyboard.press('Escape');
    expect(await card(page, '林娘子').getByTestId('bc-text').innerText()).toBe(LOOKS.林娘子);
    await card(page, '林娘子').getByTestId('bc-text').click();
    await card(page, '林娘子').getByTestId('bc-edit').fill('鹅蛋脸，弯月眉，杏眼，肤色白皙');
    await page.keyboard.press('Enter');
    await card(page, '林娘子').getByText('鹅蛋脸，弯月眉，杏眼，肤色白皙').waitFor();
    expect((await stored(page)).b1.bible.characters[1].style).toBe('鹅蛋脸，弯月眉，杏眼，肤色白皙');
    // One-click completion locks the first four; a fifth lock goes over the quota.
    await page.getByTestId('bible-complete').click();
    await page.getByText(/补好了不花钱的项（锁脸名额）；还有 5 张图/).waitFor();
    // Four ticks, one of them a face with its portrait (the library pick); three wait for one.
    await expect
      .poll(() => page.getByTestId('lock-quota').innerText())
      .toBe('锁脸 1/4（另有 3 个待配定妆照）');
    expect((await stored(page)).b1.bible.characters.map((c) => c.locked === true)).toEqual([
      true,
      true,
      true,
      true,
      false,
    ]);
    await card(page, '高衙内').getByTestId('bc-lock').check();
    await expect
      .poll(() => page.getByTestId('lock-quota').innerText())
      .toBe('锁脸 1/4（另有 4 个待配定妆照）');
    await page
      .locator('[data-testid="bible-issue"][data-kind="cast-overflow"]')
      .getByText('锁脸名额')
      .waitFor();
    // A preset keeps the genre line the category button wrote.
    await page.getByTestId('style-category').click();
    await page.getByText('已把题材「武侠」写进总纲').waitFor();
    await page.getByTestId('preset-ink').click();
    await page.getByText('已套用「国风水墨」风格').waitFor();
    const brief = (await stored(page)).b1.bible.style.brief;
    expect(brief.split('\n')[0]).toBe('题材：武侠');
    expect(brief).toContain('风格后缀：国风章回画质感，水墨晕染，市井烟火气');
    // An unsaved style edit is stored in the chapter that was open when the query changes.
    await page.getByTestId('style-text').fill('我的总纲：冷峻写实');
    await page.getByTestId('style-dirty').waitFor();
    await page.evaluate(() => (location.hash = '#/bible?book=b1&chapter=2'));
    await page.waitForFunction(() =>
      document.querySelector('[data-testid="chapter-2"]')?.classList.contains('current'),
    );
    let all = await stored(page);
    expect(all.b1.bible.style.brief).toBe('我的总纲：冷峻写实');
    expect(all['b1::2'].bible.style.brief).toBeUndefined();
    // Delete chapter 2's bible.
    await page.getByTestId('bible-delete').click();
    await page.getByRole('button', { name: '删除', exact: true }).last().click();
    await page.getByText('已删除').waitFor();
    all = await stored(page);
    expect(all['b1::2']).toBeUndefined();
    await page.getByTestId('bible-invite').waitFor();
    // Start shooting from chapter 1: the chapter choice, then the shot studio.
    await page.getByTestId('chapter-1').click();
    await page.getByTestId('bible-shoot').click();
    await page.getByText('这一条片拍哪一章？').waitFor();
    await page.getByTestId('shoot-go').click();
    await page.waitForURL(/#\/shots\?book=b1&chapter=1$/);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('derives three chapters one at a time, naming the one that failed, and drops a deleted library link on open', async () => {
    const book = bookOf('b1', [
      { no: 1, content: '章一标记：林冲踏雪。' },
      { no: 2, content: '章二标记：林冲夜奔。' },
      { no: 3, content: '章三标记：林冲上山。' },
    ]);
    const page = await start({ books: [book] }, '#/bible?book=b1');
    await script([
      { match: '章二标记', code: 5000, message: '模型繁忙' },
      { match: '标记', content: reply([{ name: '林冲' }]), delayMs: 200 },
    ]);
    await page.getByTestId('bible-batch').click();
    await page.getByRole('button', { name: '开始勘定（3 章）' }).click();
    await page
      .getByText('勘定结束，但有 1 章没成功（第 2 章） —— 可以切到那一章单独点「勘定第 N 章」重试')
      .waitFor();
    expect(await page.getByTestId('batch-count').innerText()).toBe('2 / 3');
    await card(page, '林冲').waitFor();
    const all = await stored(page);
    expect(Object.keys(all).sort()).toEqual(['b1', 'b1::3']);
    expect(chatCalls()).toHaveLength(3);

    // A bible whose linked library character was deleted loses the link on opening.
    const gone = { b2: docOf('b2', 1, bibleOf([{ name: '林冲', characterId: 'c-gone' }, { name: '陆谦' }])) };
    await page.evaluate((g) => {
      const set = { ...JSON.parse(localStorage.getItem('quorix_bibles') ?? '{}'), ...g };
      localStorage.setItem('quorix_bibles', JSON.stringify(set));
      localStorage.setItem(
        'quorix_novels',
        JSON.stringify([
          ...JSON.parse(localStorage.getItem('quorix_novels')!),
          { ...JSON.parse(localStorage.getItem('quorix_novels')!)[0], id: 'b2' },
        ]),
      );
    }, gone);
    await page.evaluate(() => (location.hash = '#/bible?book=b2'));
    await page.getByText('有 1 项配的素材已经被删掉了，已按「未配」重算').waitFor();
    expect((await stored(page)).b2.bible.characters[0].characterId).toBeUndefined();
    await page.context().close();
  });

  it('counts characters on the shelf, warns on shooting an underived chapter, and says when every chapter is derived', async () => {
    const book = bookOf('b1', [
      { no: 1, content: '你好，世界！' },
      { no: 2, content: '章二标记：林冲夜奔。' },
    ]);
    const page = await start({ books: [book] }, '#/bible');
    await page.getByTestId('book-b1').getByText('2 章 · 16 字').waitFor();
    await page.getByTestId('book-b1').click();
    await page.getByTestId('bible-shoot').click();
    await page
      .getByText('第 1 章还没勘定 —— 先点「勘定第 1 章」把这一章的角色和场景定下来，再开机拍')
      .waitFor();
    expect(page.url()).toContain('#/bible');

    await script([
      { match: '林冲', content: reply([{ name: '林冲' }]) },
      { match: '你好', content: reply([{ name: '林冲' }]) },
    ]);
    await page.getByTestId('bible-batch').click();
    await page.getByRole('button', { name: '开始勘定（2 章）' }).click();
    await page.getByText('《雨夜》这 2 章都勘定好了').waitFor();
    const batch = page.getByTestId('bible-batch');
    expect(await batch.isDisabled()).toBe(false);
    await batch.click();
    await page.getByText('这本书每一章都已经勘定过了').waitFor();
    expect(chatCalls()).toHaveLength(2);
    await page.context().close();
  });

  it('shows an unusable document with only re-derivation and deletion, and a bible whose book is gone without derivation', async () => {
    const book = bookOf('b1', [{ no: 1, content: '林冲踏雪来到草料场。' }]);
    const page = await start(
      {
        books: [book],
        bibles: {
          b1: docOf('b1', 1, { characters: '林冲', scenes: [], style: {} }),
          gone: docOf('gone', 1, bibleOf([{ name: '林冲' }])),
        },
      },
      '#/bible?book=b1',
    );
    await page.getByTestId('bible-unusable').waitFor();
    expect(await page.getByTestId('bible-shoot').count()).toBe(0);
    expect(await page.getByTestId('bible-batch').count()).toBe(0);
    await script([{ match: '草料场', content: reply([{ name: '林冲' }]) }]);
    await page.getByTestId('bible-derive').click();
    await card(page, '林冲').waitFor();

    await page.evaluate(() => (location.hash = '#/bible?book=gone'));
    await page.getByTestId('book-gone').waitFor();
    await card(page, '林冲').waitFor();
    const rederive = page.getByTestId('bible-rederive');
    expect(await rederive.isDisabled()).toBe(true);
    expect(await rederive.getAttribute('title')).toBe('这本书已经不在书架上了，AI 没有正文可读');
    await card(page, '林冲').getByTestId('bc-lock').check();
    expect((await stored(page)).gone.bible.characters[0].locked).toBe(true);
    await page.context().close();
  });

  it('keeps a lock set while a slow derivation runs', async () => {
    const book = bookOf('b1', [{ no: 1, content: '林冲踏雪来到草料场。' }]);
    const chars = ['林冲', '林娘子', '陆谦', '鲁智深', '高衙内'].map((name) => ({ name }));
    const page = await start(
      { books: [book], bibles: { b1: docOf('b1', 1, bibleOf(chars)) } },
      '#/bible?book=b1',
    );
    await script([{ match: '草料场', content: reply(chars), delayMs: 2_500 }]);
    await page.getByTestId('bible-rederive').click();
    await expect.poll(() => chatCalls().length).toBe(1);
    await card(page, '林冲').getByTestId('bc-lock').check();
    await page.getByText(/勘定完成/).waitFor();
    const after = (await stored(page)).b1.bible.characters;
    expect(after.map((c) => c.locked === true)).toEqual([true, false, false, false, false]);
    expect(await card(page, '林冲').getByTestId('bc-lock').isChecked()).toBe(true);
    await page.context().close();
  });

  it('links a portrait into the chapter it was made for after a chapter switch', async () => {
    const book = bookOf('b1', [
      { no: 1, content: '林冲踏雪。' },
      { no: 2, content: '林冲夜奔。' },
    ]);
    const page = await start(
      {
        books: [book],
        bibles: {
          b1: docOf('b1', 1, bibleOf([{ name: '林冲' }])),
          'b1::2': docOf('b1', 2, bibleOf([{ name: '林冲' }, { name: '鲁智深' }])),
        },
      },
      '#/bible?book=b1',
    );
    await card(page, '林冲').getByTestId('bc-generate').click();
    await page.getByTestId('chapter-2').click();
    await card(page, '鲁智深').waitFor();
    await page.getByText('「林冲」的定妆照已配好').waitFor();
    const all = await stored(page);
    expect(all.b1.bible.characters[0].characterId).toMatch(/^char-/);
    expect(all['b1::2'].bible.characters[0].characterId).toBeUndefined();
    expect(await card(page, '林冲').getByTestId('bc-picture').count()).toBe(0);
    await page.getByTestId('chapter-1').click();
    await card(page, '林冲').getByTestId('bc-picture').waitFor();
    await page.context().close();
  });

  it('a derivation that ends after the user went to another chapter and back shows in its chapter', async () => {
    const book = bookOf('b1', [
      { no: 1, content: '林冲踏雪来到草料场。' },
      { no: 2, content: '林冲夜奔。' },
    ]);
    const page = await start({ books: [book] }, '#/bible?book=b1');
    // The model's answer is held on its way to the page until the user is back at chapter 1.
    let answer!: () => void;
    const answered = new Promise<void>((r) => (answer = r));
    await page.route('**/api/v1/llm/chat', async (route) => {
      const response = await route.fetch();
      await answered;
      await route.fulfill({ response });
    });
    await script([{ match: '草料场', content: reply([{ name: '林冲' }]) }]);
    await page.getByTestId('bible-derive').click();
    await expect.poll(() => chatCalls().length).toBe(1);
    await page.getByTestId('chapter-2').click();
    await atChapter(page, 2);
    // The derivation under way keeps every derive button of the page disabled.
    expect(await page.getByTestId('bible-derive').isDisabled()).toBe(true);
    await page.getByTestId('chapter-1').click();
    await atChapter(page, 1);
    expect(await card(page, '林冲').count()).toBe(0);
    answer();
    await card(page, '林冲').waitFor();
    expect(Object.keys(await stored(page))).toEqual(['b1']);
    expect(chatCalls()).toHaveLength(1);
    await page.context().close();
  });

  it('stops a batch when the user leaves: the running chapter is stored, no further call is made', async () => {
    const book = bookOf('b1', [
      { no: 1, content: '章一标记。' },
      { no: 2, content: '章二标记。' },
      { no: 3, content: '章三标记。' },
    ]);
    const page = await start({ books: [book] }, '#/bible?book=b1', [], true);
    await script([{ match: '标记', content: reply([{ name: '林冲' }]) }]);
    // The first chapter's answer is held until the user has left.
    const answers = await holdRequests(page, (u) => u.pathname === '/api/v1/llm/chat', 'POST');
    answers.hold();
    await page.getByTestId('bible-batch').click();
    await page.getByRole('button', { name: '开始勘定（3 章）' }).click();
    await answers.reached(1);
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    // Left once the page is gone (the address changes first, while the next page's code loads).
    await page.locator('[data-view="BibleView"]').waitFor({ state: 'detached' });
    answers.release();
    await expect.poll(async () => Object.keys(await stored(page))).toEqual(['b1']);
    await pageClock(page).untilAnswersRead();
    expect(answers.count).toBe(1);
    expect(chatCalls()).toHaveLength(1);
    await page.context().close();
  });

  it('a generated picture whose link cannot be stored shows only the storage warning', async () => {
    const book = bookOf('b1', [{ no: 1, content: '林冲踏雪。' }]);
    const page = await start(
      { books: [book], bibles: { b1: docOf('b1', 1, bibleOf([{ name: '林冲' }])) } },
      '#/bible?book=b1',
    );
    await page.evaluate(() => {
      const set = Storage.prototype.setItem;
      Storage.prototype.setItem = function (k: string, v: string) {
        if (k === 'quorix_bibles') throw new DOMException('full', 'QuotaExceededError');
        return set.call(this, k, v);
      };
    });
    await card(page, '林冲').getByTestId('bc-generate').click();
    await page.getByText('本地存储写入失败（可能空间不足）—— 这次的改动没能存下来').waitFor();
    expect(await page.getByText('「林冲」的定妆照已配好').count()).toBe(0);
    expect(await card(page, '林冲').getByTestId('bc-picture').count()).toBe(0);
    const library = await page.evaluate(
      () => JSON.parse(localStorage.getItem('quorix_characters') ?? '[]') as { name: string }[],
    );
    expect(library.map((c) => c.name)).toEqual(['林冲']);
    await page.context().close();
  });
});
