// The novel studio in Chromium on the real front end, signed in against the stand-in service:
// writing and the automatic save, import, the assistants with scripted model answers, the answers
// and saves that must not go astray, dictation over a scripted recognition.
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import { chromiumAvailable, holdRequests, pageClock } from './harness';
import { accepted, useShellApp, type TestPage } from './shellPage';
import { controlHeaders } from '../standin/control';

interface SeedChapter {
  no: number;
  title: string;
  content: string;
}

function seedBook(id: string, title: string, chapters: SeedChapter[]) {
  return {
    id,
    title,
    category: '未分类',
    synopsis: '',
    chapters: chapters.map((c) => ({ ...c, wordCount: 0 })),
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
  };
}

function gb18030(text: string): Buffer {
  return execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GB18030'], { input: Buffer.from(text, 'utf8') });
}

describe.skipIf(!chromiumAvailable())('the novel studio in Chromium', { timeout: 180_000 }, () => {
  const { harness, open, errorsOf } = useShellApp();

  async function llmScript(rules: unknown[]) {
    const res = await fetch(harness.standin.url + '/api/v1/standin/llm/script', {
      method: 'POST',
      headers: controlHeaders(harness.standin.controlSecret),
      body: JSON.stringify(rules),
    });
    expect(res.ok).toBe(true);
  }

  /** Signed in with the demo account, with the given local storage, on the studio. */
  async function studio(
    storage: Record<string, unknown> = {},
    init?: () => void,
    clock = false,
  ): Promise<TestPage> {
    await llmScript([]);
    const page = await open({ ...accepted, clock }, '#/login');
    if (init) await page.addInitScript(init);
    await page.getByTestId('demo-login').click();
    await page.waitForURL(/#\/home$/);
    await page.evaluate((s) => {
      for (const [k, v] of Object.entries(s)) localStorage.setItem(k, JSON.stringify(v));
    }, storage);
    await page.evaluate(() => (location.hash = '#/novel'));
    if (init) await page.reload();
    await page.getByTestId('novel-studio').waitFor();
    return page;
  }

  const stored = (page: TestPage) =>
    page.evaluate(() => JSON.parse(localStorage.getItem('quorix_novels') ?? '[]')) as Promise<
      ReturnType<typeof seedBook>[]
    >;

  async function backToStudio(page: TestPage) {
    await page.reload();
    await page.getByTestId('novel-studio').waitFor();
  }

  const content = (page: TestPage) => page.getByTestId('chapter-content');
  const chapterRow = (page: TestPage, name: string) =>
    page.getByTestId('shelf-chapter').filter({ hasText: name }).locator('.ns-ch');

  it('a new book (an input-method Enter creates nothing), a chapter written, all there after a reload', async () => {
    const page = await studio();
    await page.getByTestId('new-book').click();
    const title = page.getByTestId('new-book-title');
    await title.fill('雨夜');
    await title.dispatchEvent('keydown', { key: 'Enter', keyCode: 229, isComposing: true, bubbles: true });
    // The key's handling and what it changed on screen are over once the page has drawn a frame.
    await page.evaluate(() => new Promise((drawn) => requestAnimationFrame(drawn)));
    expect(await page.getByTestId('new-book-dialog').count()).toBe(1);
    expect(await stored(page)).toEqual([]);
    await page.getByTestId('new-book-synopsis').fill('一段简介');
    await title.press('Enter');
    await page.getByText('已创建《雨夜》').waitFor();
    await page.getByTestId('new-chapter').click();
    await page.getByTestId('chapter-title').fill('开端');
    await content(page).fill('她推开门，雨声涌了进来。');
    await page.getByTestId('saved-at').waitFor();
    await backToStudio(page);
    await chapterRow(page, '开端').click();
    expect(await content(page).inputValue()).toBe('她推开门，雨声涌了进来。');
    expect((await stored(page))[0]).toMatchObject({ title: '雨夜', synopsis: '一段简介' });
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('imports pasted text, then a GB18030 file beside a zip file, which is skipped', async () => {
    const page = await studio();
    await page.getByTestId('import-novel').click();
    await page.getByTestId('novel-import-paste').fill('第1章 开端\n她推开门。\n第2章 雨夜\n雨下了一夜。');
    await page.getByTestId('novel-import-title').fill('粘贴的书');
    await page.getByTestId('novel-import-run').click();
    await page.getByTestId('novel-import-dialog').waitFor({ state: 'detached' });
    await page.getByTestId('shelf-book').filter({ hasText: '粘贴的书' }).getByText('2 章').waitFor();

    await page.getByTestId('import-novel').click();
    await page.getByText('选择文件').click();
    // The files are picked with the kit's button; the browser's own field, with its own text
    // beside the files listed, is not shown.
    await page.getByTestId('novel-import-pick').waitFor();
    expect(await page.getByTestId('novel-import-files').isVisible()).toBe(false);
    await page.getByTestId('novel-import-files').setInputFiles([
      {
        name: '旧书.txt',
        mimeType: 'text/plain',
        buffer: gb18030('第一章 故园\n春风又绿江南岸。\n第二章 归途\n明月何时照我还。'),
      },
      { name: '文档.txt', mimeType: 'text/plain', buffer: Buffer.from([0x50, 0x4b, 0x03, 0x04, 1, 2, 3, 4]) },
    ]);
    await page.getByText('1 个 Word / EPUB 文件是压缩格式').waitFor();
    await page.getByTestId('novel-import-result').getByText('GB18030', { exact: false }).waitFor();
    await page.getByTestId('novel-import-run').click();
    await page.getByTestId('novel-import-dialog').waitFor({ state: 'detached' });
    const book = (await stored(page)).find((b) =>
      b.chapters.some((c) => c.content.includes('春风又绿江南岸')),
    )!;
    expect(book.chapters.map((c) => c.title)).toEqual(['故园', '归途']);
    expect(await page.getByTestId('shelf-book').count()).toBe(2);
    await page.context().close();
  });

  it('a click beside the import dialog closes it and keeps the parsed file for its next opening', async () => {
    const page = await studio();
    await page.getByTestId('import-novel').click();
    await page.getByText('选择文件').click();
    await page.getByTestId('novel-import-files').setInputFiles([
      {
        name: '旧书.txt',
        mimeType: 'text/plain',
        buffer: gb18030('第一章 故园\n春风又绿江南岸。\n第二章 归途\n明月何时照我还。'),
      },
    ]);
    const result = page.getByTestId('novel-import-result');
    await result.getByText('GB18030', { exact: false }).waitFor();
    await page.getByTestId('novel-import-title').fill('江南');
    // Beside the card, on the dimmed layer.
    await page.mouse.click(4, 4);
    await page.getByTestId('novel-import-dialog').waitFor({ state: 'detached' });
    expect(await page.getByTestId('shelf-book').count()).toBe(0);

    await page.getByTestId('import-novel').click();
    await result.getByText('GB18030', { exact: false }).waitFor();
    expect(await page.getByTestId('novel-import-dialog').locator('.nid-files li').allInnerTexts()).toEqual([
      expect.stringContaining('旧书.txt'),
    ]);
    expect(await page.getByTestId('novel-import-run').innerText()).toBe('导入《江南》（2 章）');
    await page.getByTestId('novel-import-run').click();
    await page.getByTestId('novel-import-dialog').waitFor({ state: 'detached' });
    await page.getByTestId('shelf-book').filter({ hasText: '江南' }).getByText('2 章').waitFor();
    // Imported, nothing is kept: the next opening is empty.
    await page.getByTestId('import-novel').click();
    await page.getByTestId('novel-import-waiting').waitFor();
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('polishes through the cost dialog and replaces the chapter with the voice rules applied, kept after a reload', async () => {
    const page = await studio({
      quorix_novels: [seedBook('b1', '雨夜', [{ no: 1, title: '雨夜', content: '她站在雨里，一动不动。' }])],
      quorix_voice_rules: { replaces: [{ from: '按耐', to: '按捺' }] },
    });
    await llmScript([{ match: '请润色以下章节正文', content: '标题：雨夜\n她终于按耐不住，冲进了雨里。' }]);
    await chapterRow(page, '雨夜').click();
    await page.getByTestId('ai-polish').click();
    await page.getByTestId('ai-cost-dialog').getByText('AI 润色（全章覆盖）').waitFor();
    await page.getByTestId('acd-confirm').click();
    await page.getByTestId('ai-result-text').getByText('她终于按耐不住，冲进了雨里。').waitFor();
    await page.getByTestId('ai-replace').click();
    await page.getByText('润色结果已按校正规则改了 1 处').waitFor();
    expect(await content(page).inputValue()).toBe('她终于按捺不住，冲进了雨里。');
    await page.getByTestId('saved-at').waitFor();
    await backToStudio(page);
    await chapterRow(page, '雨夜').click();
    expect(await content(page).inputValue()).toBe('她终于按捺不住，冲进了雨里。');
    await page.context().close();
  });

  it('a 4021 answer shows the failure and leaves the chapter unchanged', async () => {
    const page = await studio({
      quorix_novels: [seedBook('b1', '雨夜', [{ no: 1, title: '雨夜', content: '她站在雨里。' }])],
    });
    await llmScript([{ match: '请润色以下章节正文', code: 4021, message: '' }]);
    await chapterRow(page, '雨夜').click();
    await page.getByTestId('ai-polish').click();
    await page.getByTestId('acd-confirm').click();
    expect(await page.getByTestId('ai-error').innerText()).toBe('AI 调用失败：积分不足，请充值');
    expect(await content(page).inputValue()).toBe('她站在雨里。');
    expect((await stored(page))[0]!.chapters[0]!.content).toBe('她站在雨里。');
    await page.context().close();
  });

  it('a late answer after a switch of chapter shows and writes nothing', async () => {
    const page = await studio(
      {
        quorix_novels: [
          seedBook('b1', '雨夜', [
            { no: 1, title: '甲章', content: '甲章的正文。' },
            { no: 2, title: '乙章', content: '乙章的正文。' },
          ]),
        ],
      },
      undefined,
      true,
    );
    await llmScript([{ match: '请润色以下章节正文', content: '迟到的润色' }]);
    // The model's answer is held until the user is on the other chapter.
    const answers = await holdRequests(page, (u) => u.pathname === '/api/v1/llm/chat', 'POST');
    answers.hold();
    await chapterRow(page, '甲章').click();
    await page.getByTestId('ai-polish').click();
    await page.getByTestId('acd-confirm').click();
    await page.getByText('润色中…').waitFor();
    await answers.reached(1);
    await chapterRow(page, '乙章').click();
    expect(await content(page).inputValue()).toBe('乙章的正文。');
    answers.release();
    await pageClock(page).untilAnswersRead();
    expect(await page.getByTestId('ai-result').count()).toBe(0);
    expect(await page.getByText('迟到的润色').count()).toBe(0);
    expect(await content(page).inputValue()).toBe('乙章的正文。');
    expect((await stored(page))[0]!.chapters.map((c) => c.content)).toEqual(['甲章的正文。', '乙章的正文。']);
    await page.context().close();
  });

  it.each([
    ['going to another page', (p: TestPage) => p.evaluate(() => (location.hash = '#/home'))],
    ['reloading', (p: TestPage) => p.reload()],
  ])('a change made less than a second before %s is stored', async (_name, leave) => {
    const page = await studio({
      quorix_novels: [seedBook('b1', '雨夜', [{ no: 1, title: '甲章', content: '' }])],
    });
    await chapterRow(page, '甲章').click();
    await content(page).fill('最后一句话');
    await leave(page);
    await expect.poll(async () => (await stored(page))[0]?.chapters[0]?.content).toBe('最后一句话');
    await page.context().close();
  });

  it('deleting an earlier chapter keeps the editor on its chapter and moves the story bibles', async () => {
    const bible = (name: string) => ({
      title: '雨夜',
      sourceLabel: name,
      elapsedMs: 0,
      createdAt: '2026-01-01T00:00:00.000Z',
      updatedAt: '2026-01-01T00:00:00.000Z',
      bible: { characters: [{ name }], scenes: [], style: {} },
    });
    const page = await studio({
      quorix_novels: [
        seedBook('b1', '雨夜', [
          { no: 1, title: '甲章', content: '甲' },
          { no: 2, title: '乙章', content: '乙' },
          { no: 3, title: '丙章', content: '丙章的正文' },
        ]),
      ],
      quorix_bibles: { b1: bible('甲'), 'b1::2': bible('乙'), 'b1::3': bible('丙') },
    });
    await chapterRow(page, '丙章').click();
    await page.getByTestId('shelf-chapter').filter({ hasText: '甲章' }).getByTestId('delete-chapter').click();
    await page.locator('.el-message-box').getByRole('button', { name: '删除' }).click();
    await expect
      .poll(async () => (await stored(page))[0]!.chapters.map((c) => [c.no, c.title]))
      .toEqual([
        [1, '乙章'],
        [2, '丙章'],
      ]);
    expect(await page.getByTestId('chapter-title').inputValue()).toBe('丙章');
    expect(await content(page).inputValue()).toBe('丙章的正文');
    const bibles = (await page.evaluate(() => JSON.parse(localStorage.getItem('quorix_bibles')!))) as Record<
      string,
      { sourceLabel: string }
    >;
    expect(Object.fromEntries(Object.entries(bibles).map(([k, v]) => [k, v.sourceLabel]))).toEqual({
      b1: '乙',
      'b1::2': '丙',
    });
    await page.context().close();
  });

  it('a full storage warns, keeps the text, shows no save time, and the next change after space is freed is stored', async () => {
    const page = await studio({
      quorix_novels: [seedBook('b1', '雨夜', [{ no: 1, title: '甲章', content: '开头' }])],
    });
    await chapterRow(page, '甲章').click();
    await content(page).fill('开头，第二句');
    await page.getByTestId('saved-at').waitFor();
    // Fill the storage up to the last few characters.
    await page.evaluate(() => {
      let lo = 0;
      let hi = 16 * 1024 * 1024;
      while (lo < hi) {
        const mid = Math.ceil((lo + hi) / 2);
        try {
          localStorage.setItem('filler', 'x'.repeat(mid));
          lo = mid;
        } catch {
          hi = mid - 1;
        }
      }
      localStorage.setItem('filler', 'x'.repeat(lo));
    });
    await content(page).fill('开头，第二句，还有很长很长的第三句，存不下了');
    await page.getByTestId('save-error').waitFor();
    await page.getByText('自动保存失败').first().waitFor();
    expect(await page.getByTestId('saved-at').count()).toBe(0);
    expect(await content(page).inputValue()).toBe('开头，第二句，还有很长很长的第三句，存不下了');
    expect((await stored(page))[0]!.chapters[0]!.content).toBe('开头，第二句');
    await page.evaluate(() => localStorage.removeItem('filler'));
    await content(page).press('End');
    await content(page).pressSequentially('。');
    await page.getByTestId('saved-at').waitFor();
    expect((await stored(page))[0]!.chapters[0]!.content).toBe(
      '开头，第二句，还有很长很长的第三句，存不下了。',
    );
    await page.context().close();
  });

  it('a scripted recognition is corrected with the voice rules ("校正 n 处") and undone', async () => {
    const page = await studio(
      {
        quorix_novels: [seedBook('b1', '雨夜', [{ no: 1, title: '甲章', content: '她说。' }])],
        quorix_voice_rules: { replaces: [{ from: '按耐', to: '按捺' }] },
      },
      () => {
        // The page's recognition: the test speaks through window.__speak and ends with __stop.
        class ScriptedRecognition {
          lang = '';
          continuous = false;
          interimResults = false;
          onresult: ((e: unknown) => void) | null = null;
          onerror: ((e: unknown) => void) | null = null;
          onend: (() => void) | null = null;
          start() {
            const w = window as unknown as Record<string, unknown>;
            w.__recognition = { lang: this.lang, continuous: this.continuous, interim: this.interimResults };
            w.__speak = (text: string) =>
              this.onresult?.({
                resultIndex: 0,
                results: [Object.assign([{ transcript: text }], { isFinal: true })],
              });
            w.__stop = () => this.onend?.();
          }
          stop() {
            this.onend?.();
          }
          abort() {}
        }
        (window as unknown as Record<string, unknown>).webkitSpeechRecognition = ScriptedRecognition;
        (window as unknown as Record<string, unknown>).SpeechRecognition = ScriptedRecognition;
      },
    );
    await chapterRow(page, '甲章').click();
    await page.getByTestId('chapter-editor').getByTestId('voice-button').first().click();
    expect(
      await page.evaluate(() => (window as unknown as { __recognition: unknown }).__recognition),
    ).toEqual({
      lang: 'zh-CN',
      continuous: true,
      interim: true,
    });
    await page.evaluate(() => (window as unknown as { __speak(t: string): void }).__speak('他按耐不住'));
    await page.evaluate(() => (window as unknown as { __stop(): void }).__stop());
    await page.getByTestId('voice-note').getByText('校正 1 处').waitFor();
    expect(await content(page).inputValue()).toBe('她说。他按捺不住');
    await page.getByTestId('voice-undo').click();
    expect(await content(page).inputValue()).toBe('她说。他按耐不住');
    await page.getByTestId('saved-at').waitFor();
    expect((await stored(page))[0]!.chapters[0]!.content).toBe('她说。他按耐不住');
    await page.context().close();
  });
});
