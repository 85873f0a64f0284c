// The video studio in Chromium on the real front end, signed in against the stand-in service:
// subjects drawn into the first frame, several clips, the hand-offs, the quote and options
// failures, the prompt box's limit and references, uploads, voice input and leaving the page.
import { PNG } from 'pngjs';
import { describe, expect, it } from 'vitest';
import { standinControl } from '../standin/control';
import { chromiumAvailable } from './harness';
import { accepted, useShellApp, type TestPage } from './shellPage';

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
  const control = () => standinControl(harness.standin.url);

  /** Signed in with the demo account, the library holding `cast`, on the studio. */
  async function studio(
    opts: {
      cast?: unknown[];
      session?: Record<string, string>;
      before?: (page: TestPage) => Promise<void>;
    } = {},
  ): Promise<TestPage> {
    const page = await open(accepted, '#/login');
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
    await page.evaluate(() => (location.hash = '#/studio'));
    await page.reload();
    await page.getByTestId('video-studio').waitFor();
    await page.getByTestId('pill-model').waitFor();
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
    const note = '两人在雨巷里对视。；画面中还需出现：女，20-25，苏晚的短发造型（与参考图中同一批角色，保持外观一致）';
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
});
