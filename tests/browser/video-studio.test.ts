// The video studio in Chromium on the real front end, signed in against the stand-in service:
// subjects drawn into the first frame, several clips, the hand-offs, the quote and options
// failures, the prompt box's limit and references, uploads, voice input and leaving the page.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser } from 'playwright-core';
import { PNG } from 'pngjs';
import { afterAll, describe, expect, it } from 'vitest';
import { controlHeaders, standinControl } from '../standin/control';
import {
  CHROMIUM_ARGS,
  CHROMIUM_PATH,
  chromiumAvailable,
  holdRequests,
  installPageClock,
  pageClock,
  type HeldRequests,
} from './harness';
import { prepareStorage } from './shellBuild';
import { accepted, recordToasts, seenToasts, toastShown, useShellApp, type TestPage } from './shellPage';

function pngDataUrl(colour: [number, number, number], w = 200, h = 300): string {
  const png = new PNG({ width: w, height: h });
  for (let i = 0; i < w * h; i++) {
    png.data[i * 4] = colour[0];
    png.data[i * 4 + 1] = colour[1];
    png.data[i * 4 + 2] = colour[2];
    png.data[i * 4 + 3] = 255;
  }
  return 'data:image/png;base64,' + PNG.sync.write(png).toString('base64');
}

/** The studio reads a task under way this often. */
const TASK_POLL_MS = 3_000;

const RED: [number, number, number] = [220, 40, 40];
const BLUE: [number, number, number] = [40, 60, 220];

function character(
  id: string,
  name: string,
  colour: [number, number, number],
  extra: Record<string, unknown> = {},
) {
  return {
    id,
    name,
    gender: 'female',
    ageRange: '20-25',
    style: `${name}的短发造型`,
    imageUrl: pngDataUrl(colour),
    source: 'upload',
    createdAt: '2026-01-01T00:00:00.000Z',
    usedCount: 0,
    ...extra,
  };
}

const CAST = [
  character('c1', '林舟', RED),
  character('c2', '苏晚', BLUE),
  character('c3', '老周', [40, 180, 60]),
  character('c4', '阿杏', [200, 180, 40]),
  character('c5', '小满', [160, 60, 200]),
];

interface Sent {
  prompt: string;
  referenceImage?: string;
  seconds: number;
  subjects: string[];
  ratio: string;
}

describe.skipIf(!chromiumAvailable())('the video studio in Chromium', { timeout: 180_000 }, () => {
  const { harness, open, errorsOf } = useShellApp();
  const control = () => standinControl(harness.standin);

  /** Signed in with the demo account, the library holding `cast`, on the studio. */
  async function studio(
    opts: {
      cast?: unknown[];
      session?: Record<string, string>;
      before?: (page: TestPage) => Promise<void>;
      /** Waits for the studio bar (off when the options are meant to fail). */
      waitBar?: boolean;
      /** Opens the signed-out page (the shell's own browser unless given). */
      page?: () => Promise<TestPage>;
      /** The page's timers on the test's clock (see installPageClock). */
      clock?: boolean;
    } = {},
  ): Promise<TestPage> {
    // Each test starts with no works and a full balance.
    await control().reset();
    const page = opts.page ? await opts.page() : await open({ ...accepted, clock: opts.clock }, '#/login');
    // Every toast is recorded as it comes: one of a few seconds can go before a loaded machine looks.
    await recordToasts(page);
    await page.getByTestId('demo-login').click();
    await page.waitForURL(/#\/home$/);
    await page.evaluate(
      ({ cast, session }) => {
        localStorage.setItem('quorix_characters', JSON.stringify(cast));
        for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v);
      },
      { cast: opts.cast ?? CAST, session: opts.session ?? {} },
    );
    await opts.before?.(page);
    // The address changes without the router seeing it, so the studio first opens after the
    // reload: opened before it, it would take the session hand-offs in and the reload find none.
    await page.evaluate(() => history.replaceState(history.state, '', '#/studio'));
    await page.reload();
    await page.getByTestId('video-studio').waitFor();
    if (opts.waitBar !== false) await page.getByTestId('pill-model').waitFor();
    return page;
  }

  async function type(page: TestPage, text: string) {
    await page.getByTestId('prompt-box').click();
    await page.keyboard.insertText(text);
  }

  async function chooseSubjects(page: TestPage, names: string[]) {
    await page.getByTestId('subject-open').click();
    for (const n of names) await page.getByTestId('cp-item').filter({ hasText: n }).click();
  }

  async function closeDialog(page: TestPage) {
    await page.getByTestId('subject-dialog').getByRole('button', { name: '完成' }).click();
  }

  async function generate(page: TestPage) {
    await page.getByTestId('bar-generate').click();
    await page.getByTestId('acd-confirm').click();
  }

  const toasts = (page: TestPage) => page.locator('.el-message').allInnerTexts();

  async function sent(): Promise<Sent[]> {
    const log = await control().log();
    return log
      .filter((e) => e.path === '/api/v1/studio/generate' && e.status === 200)
      .map((e) => JSON.parse(e.body) as Sent);
  }

  it('two portraits: the first frame is 540 x 960 in the lead colour, the prompt carries the cast note and style', async () => {
    const bible = {
      bookId: 'b1',
      chapterNo: 1,
      title: '雨巷',
      bible: {
        characters: [
          { name: '林舟', characterId: 'c1', locked: true },
          { name: '苏晚', characterId: 'c2' },
        ],
        scenes: [],
        style: { brief: '冷色调港风' },
      },
    };
    await control().clearLog();
    const page = await studio({ session: { quorix_studio_bible: JSON.stringify(bible) } });
    await expect
      .poll(() => page.getByTestId('bible-strip').innerText())
      .toContain('2 位演员进主体（第 1 位锁脸）');
    expect(await page.getByTestId('subject-item').count()).toBe(2);
    await type(page, '两人在雨巷里对视。');
    await generate(page);
    await page.getByTestId('result-video').waitFor({ timeout: 60_000 });
    const [req] = await sent();
    // The prompt, the cast note of the second subject, then the bible's style line after "，".
    const note =
      '两人在雨巷里对视。；画面中还需出现：女，20-25，苏晚的短发造型（与参考图中同一批角色，保持外观一致）';
    expect(req!.prompt.slice(0, note.length + 1)).toBe(note + '，');
    expect(req!.prompt.length).toBeGreaterThan(note.length + 2);
    expect(req!.subjects).toEqual(['林舟', '苏晚']);
    const frame = await page.evaluate(async (url) => {
      const img = new Image();
      img.src = url;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.naturalWidth;
      c.height = img.naturalHeight;
      const ctx = c.getContext('2d')!;
      ctx.drawImage(img, 0, 0);
      return { w: c.width, h: c.height, px: Array.from(ctx.getImageData(270, 480, 1, 1).data.slice(0, 3)) };
    }, req!.referenceImage!);
    expect([frame.w, frame.h]).toEqual([540, 960]);
    frame.px.forEach((v, i) => expect(Math.abs(v - RED[i]!)).toBeLessThanOrEqual(10));
    expect(await page.evaluate(() => sessionStorage.getItem('quorix_studio_bible'))).toBeNull();
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('three clips: numbered chips, playback, another take, and a deleted record', async () => {
    await control().clearLog();
    const page = await studio();
    await type(page, '一只橘猫在窗台上晒太阳');
    await page.getByTestId('pill-params').click();
    await page.getByTestId('params-count').getByRole('button', { name: '3' }).click();
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByTestId('bar-price').innerText()).toBe('30 积分');
    await generate(page);
    await expect.poll(() => page.getByTestId('result-chip').count(), { timeout: 60_000 }).toBe(3);
    await page.getByTestId('result-video').waitFor({ timeout: 60_000 });
    await expect
      .poll(() => page.getByTestId('result-chip').and(page.locator(':not([disabled])')).count(), {
        timeout: 60_000,
      })
      .toBe(3);
    await expect
      .poll(() => page.getByTestId('result-video').evaluate((v: HTMLVideoElement) => v.readyState), {
        timeout: 30_000,
      })
      .toBeGreaterThan(0);
    await page.getByTestId('result-chip').nth(2).click();
    expect(await sent()).toHaveLength(3);
    await expect.poll(() => page.getByTestId('history-item').count()).toBe(3);
    await page.getByTestId('result-again').click();
    await page.getByTestId('acd-confirm').click();
    await expect.poll(async () => (await sent()).length).toBe(6);
    await expect.poll(() => page.getByTestId('history-item').count(), { timeout: 60_000 }).toBe(6);
    await page.getByTestId('history-delete').first().click();
    await expect.poll(() => page.getByTestId('history-item').count()).toBe(5);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('the hand-offs: the studio prompt fills the box, the case only toasts; both are removed once read', async () => {
    const page = await studio({
      session: {
        quorix_studio_prompt: '来自案例的描述',
        quorix_studio_handoff: JSON.stringify({
          prompt: '另一段描述',
          title: '雨夜',
          shots: [{ prompt: '甲', duration: 5 }],
        }),
      },
    });
    await expect.poll(() => page.getByTestId('prompt-box').innerText()).toBe('来自案例的描述');
    await expect
      .poll(() => seenToasts(page))
      .toContain(
        '已把《雨夜》的文字内容填进描述栏。这套作品原本带 1 个镜头，本页只按一句话出片 —— 要按镜头拍请去「分镜创作」。',
      );
    expect(
      await page.evaluate(() => [
        sessionStorage.getItem('quorix_studio_prompt'),
        sessionStorage.getItem('quorix_studio_handoff'),
      ]),
    ).toEqual([null, null]);
    await page.reload();
    await page.getByTestId('pill-model').waitFor();
    expect(await page.getByTestId('prompt-box').innerText()).toBe('');
    await page.context().close();
  });

  it('a late first quote does not replace the newer price', async () => {
    let quotes!: HeldRequests;
    const page = await studio({
      clock: true,
      // The first quote's answer is held until the newer price is shown.
      before: async (p) => {
        quotes = await holdRequests(p, (u) => u.pathname === '/api/v1/studio/quote', 'POST');
        quotes.hold(1);
      },
    });
    await page.getByTestId('pill-params').click();
    await page.getByTestId('params-duration').getByRole('button', { name: '10s' }).click();
    await expect.poll(() => page.getByTestId('bar-price').innerText()).toBe('20 积分');
    expect(quotes.held).toBe(1);
    quotes.release();
    await pageClock(page).untilAnswersRead();
    expect(await page.getByTestId('bar-price').innerText()).toBe('20 积分');
    await page.context().close();
  });

  it('options that cannot be read say so once, and nothing can be generated', async () => {
    const page = await studio({
      waitBar: false,
      before: () =>
        control().addFault({
          method: 'GET',
          path: '/api/v1/studio/options',
          code: 5000,
          message: '网关挂了',
          times: 1,
        }),
    });
    await expect
      .poll(() => page.getByTestId('options-error').innerText())
      .toBe('读不到出片能力：网关挂了 —— 请确认网关已启动（可在「系统设置」里核对地址）。');
    expect(await page.getByTestId('bar-generate').isDisabled()).toBe(true);
    expect(await toasts(page)).toEqual([]);
    await page.context().close();
  });

  it('the limit on a paste and on typing; "@" by keyboard inserts a reference', async () => {
    const page = await studio();
    await page.getByTestId('prompt-box').click();
    await page.evaluate((text) => {
      const dt = new DataTransfer();
      dt.setData('text/plain', text);
      document
        .querySelector('[data-testid=prompt-box]')!
        .dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
    }, '长'.repeat(2_100));
    await expect.poll(() => page.getByTestId('prompt-count').innerText()).toBe('2000 / 2000');
    await expect.poll(() => seenToasts(page)).toContain('粘贴内容过长，只取了前 2000 字');
    await page.keyboard.type('a');
    await expect.poll(() => seenToasts(page)).toContain('描述最多 2000 字');
    expect(await page.getByTestId('prompt-count').innerText()).toBe('2000 / 2000');

    await page.evaluate(() => document.querySelectorAll('.el-message').forEach((m) => m.remove()));
    await page.keyboard.press('Control+A');
    await page.keyboard.press('Delete');
    await page.keyboard.type('看 @苏');
    await page.getByTestId('mention-panel').waitFor();
    expect(await page.getByTestId('mention-item').allInnerTexts()).toEqual([expect.stringContaining('苏晚')]);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('[data-testid=prompt-box] [data-ref-id=c2]').count()).toBe(1);
    await expect
      .poll(() => seenToasts(page))
      .toContain('已引用「苏晚」—— 要让它参与出片，请把它加进上面的「主体」');
    await page.keyboard.type('走来');
    expect(await page.getByTestId('prompt-box').textContent()).toBe('看 苏晚 走来');
    // Enter starts a new line; the text counts the reference as "@苏晚".
    await page.keyboard.press('Enter');
    await page.keyboard.type('下一行');
    await expect
      .poll(() => page.getByTestId('prompt-count').innerText())
      .toBe(`${'看 @苏晚 走来\n下一行'.length} / 2000`);
    expect(await page.getByTestId('prompt-box').innerText()).toContain('下一行');
    await page.context().close();
  });

  it('a fifth subject is refused, a broken upload is refused, a good one is added; an empty prompt is refused', async () => {
    const page = await studio();
    await chooseSubjects(page, ['林舟', '苏晚', '老周', '阿杏', '小满']);
    await expect.poll(() => seenToasts(page)).toContain('最多 4 个主体');
    await page.getByTestId('cp-item').filter({ hasText: '阿杏' }).click();
    await page.getByTestId('subject-file').setInputFiles([
      { name: 'bad.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') },
      {
        name: '橘猫写真.png',
        mimeType: 'image/png',
        buffer: PNG.sync.write(new PNG({ width: 20, height: 20 })),
      },
    ]);
    await expect.poll(() => seenToasts(page)).toContain('「bad.png」读不出图片，没有加进主体');
    await closeDialog(page);
    await expect
      .poll(() => page.getByTestId('subject-item').allInnerTexts())
      .toEqual([
        expect.stringContaining('林舟'),
        expect.stringContaining('苏晚'),
        expect.stringContaining('老周'),
        expect.stringContaining('橘猫写真'),
      ]);
    await page.getByTestId('bar-generate').click();
    await expect.poll(() => seenToasts(page)).toContain('先写一句画面描述');
    expect(await page.getByTestId('ai-cost-dialog').count()).toBe(0);
    await page.context().close();
  });

  it('after a failed render the prompt and the subjects stay', async () => {
    const page = await studio();
    await chooseSubjects(page, ['林舟']);
    await closeDialog(page);
    await type(page, '[fail:画面不合规] 雨夜');
    await generate(page);
    await expect
      .poll(() => page.getByTestId('phase-error').innerText(), { timeout: 60_000 })
      .toBe('画面不合规');
    expect(await page.getByTestId('prompt-box').innerText()).toBe('[fail:画面不合规] 雨夜');
    expect(await page.getByTestId('subject-item').count()).toBe(1);
    await page.context().close();
  });

  it('leaving while it renders: no more task reads or toasts; the clip is in the history on return', async () => {
    const page = await studio({ clock: true });
    const clock = pageClock(page);
    await type(page, '海边日落');
    await generate(page);
    await page.getByTestId('phase-text').filter({ hasText: '视频生成中' }).waitFor({ timeout: 30_000 });
    // Left with the page's time stopped; a read on its way then is answered before the count.
    await clock.pause();
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await page.getByTestId('video-studio').waitFor({ state: 'detached' });
    await clock.untilAnswersRead();
    await control().clearLog();
    const shown = (await seenToasts(page)).length;
    // Three turns of the task poll.
    await clock.run(3 * TASK_POLL_MS);
    await clock.untilAnswersRead();
    const reads = (await control().log()).filter((e) => e.path.startsWith('/api/v1/studio/tasks/'));
    expect(reads).toEqual([]);
    expect((await seenToasts(page)).slice(shown)).toEqual([]);
    await clock.resume();
    await page.evaluate(() => (location.hash = '#/studio'));
    await expect
      .poll(() => page.getByTestId('history-item').allInnerTexts())
      .toEqual([expect.stringContaining('海边日落')]);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  // ---- voice input on a fake microphone fed by a tone -------------------------------------------

  let micBrowser: Browser | null = null;
  const micDir = mkdtempSync(join(tmpdir(), 'quorix-mic-'));
  afterAll(async () => {
    await micBrowser?.close();
    rmSync(micDir, { recursive: true, force: true });
  });

  // The recorder's clock once it has counted one or two seconds (it reads m:ss).
  const AT_LEAST_ONE_SECOND = /^(0:0[1-9]|0:[1-5]\d|[1-9]\d*:\d\d)$/;
  const AT_LEAST_TWO_SECONDS = /^(0:0[2-9]|0:[1-5]\d|[1-9]\d*:\d\d)$/;

  async function micPage(clock = false): Promise<TestPage> {
    if (!micBrowser) {
      const wav = join(micDir, 'tone.wav');
      execFileSync('ffmpeg', [
        '-v',
        'error',
        '-y',
        '-f',
        'lavfi',
        '-i',
        'sine=frequency=440:duration=8',
        '-ar',
        '48000',
        '-ac',
        '1',
        '-c:a',
        'pcm_s16le',
        wav,
      ]);
      micBrowser = await chromium.launch({
        executablePath: CHROMIUM_PATH,
        headless: true,
        args: [
          ...CHROMIUM_ARGS,
          '--use-fake-ui-for-media-stream',
          '--use-fake-device-for-media-stream',
          `--use-file-for-fake-audio-capture=${wav}`,
        ],
      });
    }
    const context = await micBrowser.newContext({ permissions: ['microphone'] });
    const page = (await context.newPage()) as TestPage;
    page.consoleErrors = [];
    page.on('console', (m) => {
      if (m.type() === 'error') page.consoleErrors.push(m.text());
    });
    page.on('pageerror', (e) => page.consoleErrors.push(String(e)));
    if (clock) await installPageClock(page);
    await prepareStorage(page, { apiBase: harness.standin.url, ...accepted });
    await page.goto(harness.siteUrl + '/#/login');
    return page;
  }

  async function asrScript(body: unknown) {
    await fetch(harness.standin.url + '/api/v1/standin/asr/script', {
      method: 'POST',
      headers: controlHeaders(harness.standin.controlSecret),
      body: JSON.stringify(body),
    });
  }
  const heard = async () =>
    (
      await (
        await fetch(harness.standin.url + '/api/v1/standin/asr/heard', {
          headers: controlHeaders(harness.standin.controlSecret),
        })
      ).json()
    ).data as Array<{
      seconds: number;
      sampleRate: number;
    }>;

  it('voice input: the scripted text goes into the prompt; a press under 0.4 s is too short', async () => {
    const page = await studio({ page: micPage });
    await asrScript({ text: '镜头缓缓推近' });
    const mic = page.getByTestId('mic-button');
    const pressed = Date.now();
    await mic.click();
    // Held until the recorder's own clock has counted two seconds (on a busy machine its next
    // look may come past 0:02).
    await page.getByTestId('mic-clock').getByText(AT_LEAST_TWO_SECONDS).waitFor();
    await mic.click();
    const held = (Date.now() - pressed) / 1000;
    await expect
      .poll(() => page.getByTestId('prompt-box').innerText(), { timeout: 60_000 })
      .toBe('镜头缓缓推近');
    const [rec] = await heard();
    expect(rec!.sampleRate).toBe(16_000);
    // As long as the press: the recorder's two seconds, at most the time the test held it.
    expect(rec!.seconds).toBeGreaterThan(1);
    expect(rec!.seconds).toBeLessThan(held + 0.5);
    // The toast names the length from three seconds on (a slow press on a loaded machine).
    await toastShown(page, rec!.seconds >= 3 ? `已识别 ${Math.round(rec!.seconds)} 秒语音` : '已识别语音');

    // A second press ended the moment the recorder shows it records.
    await page.evaluate(() => {
      const button = document.querySelector<HTMLElement>('[data-testid=mic-button]')!;
      const recording = new MutationObserver(() => {
        if (!document.querySelector('[data-testid=mic-clock]')) return;
        recording.disconnect();
        button.click();
      });
      recording.observe(document.body, { childList: true, subtree: true });
      button.click();
    });
    await expect.poll(() => page.getByTestId('mic-note').innerText()).toBe('太短了 —— 说完再点一下结束');
    expect(await heard()).toHaveLength(1);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a recognition answer that arrives after leaving changes and shows nothing', async () => {
    let answers!: HeldRequests;
    const page = await studio({
      page: () => micPage(true),
      before: async (p) => {
        // The recognition's answer is held until the page was left.
        answers = await holdRequests(p, (u) => u.pathname === '/api/v1/asr/transcribe', 'POST');
        answers.hold();
      },
    });
    await asrScript({ text: '迟到的识别' });
    const mic = page.getByTestId('mic-button');
    await mic.click();
    await page.getByTestId('mic-clock').getByText(AT_LEAST_ONE_SECOND).waitFor();
    await mic.click();
    await answers.reached(1);
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await page.getByTestId('video-studio').waitFor({ state: 'detached' });
    const shown = (await seenToasts(page)).length;
    answers.release();
    await expect.poll(async () => (await heard()).length).toBe(1);
    await pageClock(page).untilAnswersRead();
    expect((await seenToasts(page)).slice(shown).filter((t) => t.includes('识别'))).toEqual([]);
    await page.evaluate(() => (location.hash = '#/studio'));
    await page.getByTestId('pill-model').waitFor();
    expect(await page.getByTestId('prompt-box').innerText()).toBe('');
    await page.context().close();
  });
});
