// Rendering in the shot studio, in Chromium on the real front end against the stand-in service:
// a batch confirmed and followed to the end, one shot on its own, the follow loop stopping when
// the page is left and one loop again on return, a batch whose job was deleted meanwhile, and the
// compose bar's buttons in a browser.
import { describe, expect, it } from 'vitest';
import { chromiumAvailable } from './harness';
import { accepted, useShellApp, type TestPage } from './shellPage';
import { signedMember, type Member } from '../standin/member';

const BOOK = 'book-render';
const JOBS = '/api/v1/render/jobs';

const beats = (n: number) =>
  Array.from(
    { length: n },
    (_x, i) => `雨巷第${i + 1}幕，林默沿着潮湿的青石板路慢慢走向远处那盏昏黄的路灯。`,
  ).join('');
const novels = () => [
  {
    id: BOOK,
    title: '雨夜',
    category: '未分类',
    synopsis: '',
    chapters: [{ no: 1, title: '开端', content: beats(3), wordCount: 0 }],
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
  },
];
const reply = (marks: string[]) =>
  JSON.stringify(
    marks.map((m, i) => ({
      prompt: `镜${i + 1}：林默走在长街上${m}`,
      shotType: '中景',
      cameraMove: '跟拍',
      lines: [],
    })),
  );

describe.skipIf(!chromiumAvailable())('shot rendering in Chromium', { timeout: 180_000 }, () => {
  const { harness, open, errorsOf } = useShellApp();
  let member: Member;

  async function studio(marks: string[] = ['', '', '']): Promise<TestPage> {
    harness.standin.reset();
    const res = await fetch(harness.standin.url + '/api/v1/standin/llm/script', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify([{ match: '雨巷第1幕', content: reply(marks) }]),
    });
    expect(res.ok).toBe(true);
    const page = await open(accepted, '#/login');
    await page.getByTestId('demo-login').click();
    await page.waitForURL(/#\/home$/);
    member = await signedMember(harness.standin, 'demo');
    await page.evaluate((n) => localStorage.setItem('quorix_novels', JSON.stringify(n)), novels());
    await page.evaluate((h) => (location.hash = h), `#/shots?book=${BOOK}&chapter=1`);
    await page.getByTestId('shot-studio').waitFor();
    await page.locator('[data-card="shot"]').nth(2).waitFor();
    return page;
  }

  const jobReads = () =>
    harness.standin
      .requestLog()
      .filter((e) => e.method === 'GET' && /^\/api\/v1\/render\/jobs\/[^/]+$/.test(e.path));
  const balance = async () =>
    (await member.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance;

  async function generate(page: TestPage) {
    await page.getByTestId('bar-generate').click();
    await page
      .getByTestId('ai-cost-dialog')
      .getByText('提交方式：批量生成 · 3 镜一次全部交进服务端队列')
      .waitFor();
    await page.getByTestId('acd-confirm').click();
  }

  it('a batch is confirmed, followed to the end, and its rows and the balance follow', async () => {
    const page = await studio();
    const before = await balance();
    await generate(page);
    await page.getByText('镜已入队（作业', { exact: false }).waitFor();
    await page.getByTestId('result-heading').getByText('出片了').waitFor({ timeout: 60_000 });
    const rows = page.getByTestId('result-row');
    expect(await rows.count()).toBe(3);
    expect(await rows.evaluateAll((els) => els.map((e) => e.getAttribute('data-status')))).toEqual([
      'succeed',
      'succeed',
      'succeed',
    ]);
    // In a browser the archive queue takes nothing: each finished row waits for a download.
    expect(await page.getByTestId('row-archive').allTextContents()).toEqual(['待下载', '待下载', '待下载']);
    await page.getByTestId('result-message').getByText('已出 3/3 镜', { exact: false }).waitFor();
    expect(await balance()).toBeLessThan(before);
    const created = harness.standin.requestLog().filter((e) => e.method === 'POST' && e.path === JOBS);
    expect(created).toHaveLength(1);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a 5000 answer and a dropped connection while following keep the batch and the polling', async () => {
    const page = await studio();
    await generate(page);
    await page.getByText('镜已入队（作业', { exact: false }).waitFor();
    // Every text the message line shows is kept: the next poll may replace the failure's text
    // before a look at the screen finds it.
    await page.evaluate(() => {
      const seen: string[] = ((window as unknown as { __messages: string[] }).__messages = []);
      const note = () => {
        const t = document.querySelector('[data-testid=result-message]')?.textContent ?? '';
        if (t && seen[seen.length - 1] !== t) seen.push(t);
      };
      new MutationObserver(note).observe(document.body, {
        subtree: true,
        childList: true,
        characterData: true,
      });
    });
    harness.standin.addFault([
      { method: 'GET', path: `${JOBS}/*`, code: 5000, message: '服务忙', times: 1 },
      { method: 'GET', path: `${JOBS}/*`, drop: true, times: 1 },
    ]);
    await expect
      .poll(() => page.evaluate(() => (window as unknown as { __messages: string[] }).__messages))
      .toContainEqual(expect.stringContaining('查询队列作业失败：服务忙'));
    await page.getByTestId('result-heading').getByText('出片了').waitFor({ timeout: 60_000 });
    expect(await page.getByTestId('result-row').count()).toBe(3);
    expect(await page.getByText('已经不在了', { exact: false }).count()).toBe(0);
    await page.context().close();
  });

  it('one shot is priced, confirmed and followed on its own', async () => {
    const page = await studio();
    await page.getByTestId('shot-go').nth(1).click();
    await page.getByTestId('ai-cost-dialog').getByText('只提交这一镜', { exact: false }).waitFor();
    await page.getByTestId('acd-confirm').click();
    await page.getByTestId('shot-run').nth(1).getByText('已出片').waitFor({ timeout: 60_000 });
    await page.getByTestId('result-heading').getByText('出片了').waitFor();
    expect(await page.getByTestId('result-player').count()).toBe(1);
    expect(await page.getByTestId('shot-run').nth(0).textContent()).toBe('未生成');
    await page.context().close();
  });

  it('leaving mid-follow stops the reads within one interval; returning follows again in one loop', async () => {
    const page = await studio(['[stuck]', '', '']);
    await generate(page);
    await page.getByTestId('result-heading').getByText('服务端正在逐镜出片', { exact: false }).waitFor();
    await expect.poll(() => jobReads().length, { timeout: 15_000 }).toBeGreaterThan(1);

    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await page.waitForTimeout(4_500);
    harness.standin.clearLog();
    await page.waitForTimeout(5_000);
    expect(jobReads()).toHaveLength(0);

    await page.evaluate((h) => (location.hash = h), `#/shots?book=${BOOK}&chapter=1`);
    await page.getByTestId('result-heading').getByText('服务端正在逐镜出片', { exact: false }).waitFor();
    // The reconciliation's read and the loop's first one, then a read every 4 s.
    await page.waitForTimeout(2_000);
    harness.standin.clearLog();
    await page.waitForTimeout(8_500);
    const n = jobReads().length;
    expect(n).toBeGreaterThanOrEqual(2);
    expect(n).toBeLessThanOrEqual(3);
    await page.context().close();
  });

  it('a batch whose job was deleted meanwhile is cleared on return with the notice', async () => {
    const page = await studio(['[stuck]', '', '']);
    await generate(page);
    await page.getByTestId('result-heading').getByText('服务端正在逐镜出片', { exact: false }).waitFor();
    const jobId = harness.standin
      .requestLog()
      .find((e) => e.method === 'GET' && e.path.startsWith(`${JOBS}/`))!
      .path.slice(JOBS.length + 1);
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await member.data('POST', `${JOBS}/${jobId}/cancel`);
    await member.data('DELETE', `${JOBS}/${jobId}`);
    await page.evaluate((h) => (location.hash = h), `#/shots?book=${BOOK}&chapter=1`);
    await page.getByText('上一批作业在服务端已经不在了（已删除/已清理），本页的批次进度已重置').waitFor();
    expect(await page.getByTestId('result-row').count()).toBe(0);
    const stored = await page.evaluate(() => localStorage.getItem('quorix_shot_run_v1'));
    expect(stored).toContain(jobId);
    await page.context().close();
  });

  it('in a browser the compose bar keeps download and compose disabled, the download title says why', async () => {
    const page = await studio();
    const bar = page.getByTestId('episode-bar');
    await bar.waitFor();
    await bar.getByText('尚未出片').waitFor();
    expect(await page.getByTestId('episode-download').isDisabled()).toBe(true);
    expect(await page.getByTestId('episode-compose').isDisabled()).toBe(true);
    expect(await page.getByTestId('episode-download').getAttribute('title')).toBe(
      '网页端没有本机磁盘 —— 请用桌面客户端下载后再合成',
    );
    expect(await page.getByTestId('episode-compose').getAttribute('title')).toBe(
      '本章还没有出片 —— 先逐镜或整批生成',
    );
    await page.context().close();
  });
});
