// Rendering in the shot studio, in Chromium on the real front end against the stand-in service:
// a batch confirmed and followed to the end, one shot on its own, the follow loop stopping when
// the page is left and one loop again on return, a batch whose job was deleted meanwhile, the top
// bar's balance following a batch's charges, an off-peak batch on the service's scripted clock,
// and the compose bar's buttons in a browser.
import { describe, expect, it } from 'vitest';
import { chromiumAvailable, holdRequests, pageClock } from './harness';
import { accepted, useShellApp, type TestPage } from './shellPage';
import { signedMember, type Member } from '../standin/member';
import { controlHeaders } from '../standin/control';

const BOOK = 'book-render';
const JOBS = '/api/v1/render/jobs';
const JOB_READ = /^\/api\/v1\/render\/jobs\/[^/]+$/;
/** The follow loop reads the batch job, then sleeps this long. */
const POLL_MS = 4_000;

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

  async function studio(marks: string[] = ['', '', ''], query = '', clock = false): Promise<TestPage> {
    harness.standin.reset();
    const res = await fetch(harness.standin.url + '/api/v1/standin/llm/script', {
      method: 'POST',
      headers: controlHeaders(harness.standin.controlSecret),
      body: JSON.stringify([{ match: '雨巷第1幕', content: reply(marks) }]),
    });
    expect(res.ok).toBe(true);
    const page = await open({ ...accepted, clock }, '#/login');
    await page.getByTestId('demo-login').click();
    await page.waitForURL(/#\/home$/);
    member = await signedMember(harness.standin, 'demo');
    await page.evaluate((n) => localStorage.setItem('quorix_novels', JSON.stringify(n)), novels());
    await page.evaluate((h) => (location.hash = h), `#/shots?book=${BOOK}&chapter=1${query}`);
    await page.getByTestId('shot-studio').waitFor();
    await page.locator('[data-card="shot"]').nth(2).waitFor();
    return page;
  }

  /** Holds the page's price quotes while `on`, each until `release`; the others pass. */
  async function holdQuotes(page: TestPage) {
    const waiting: Array<() => void> = [];
    const gate = { on: false, held: () => waiting.length };
    await page.route('**/api/v1/studio/quote', async (route) => {
      if (gate.on) await new Promise<void>((ok) => waiting.push(ok));
      await route.continue();
    });
    return {
      ...gate,
      hold: () => (gate.on = true),
      release: () => {
        gate.on = false;
        waiting.splice(0).forEach((ok) => ok());
      },
      get count() {
        return waiting.length;
      },
    };
  }

  const balance = async () =>
    (await member.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance;

  async function generate(page: TestPage, beforeConfirm: () => Promise<void> = async () => undefined) {
    await page.getByTestId('bar-generate').click();
    await page
      .getByTestId('ai-cost-dialog')
      .getByText('提交方式：批量生成 · 3 镜一次全部交进服务端队列')
      .waitFor();
    await beforeConfirm();
    await page.getByTestId('acd-confirm').click();
  }

  /** The cost line's figures, "（a 镜 × p/镜 + … + r）", summed. */
  const costLineSum = (line: string) =>
    line
      .replace(/[（）]/g, '')
      .split(' + ')
      .reduce((sum, part) => {
        const m = /^(\d+) 镜 × (\d+)\/镜$/.exec(part);
        return sum + (m ? Number(m[1]) * Number(m[2]) : Number(part));
      }, 0);

  it('a batch is confirmed, followed to the end, and its rows and the balance follow', async () => {
    const page = await studio();
    const before = await balance();
    await generate(page, async () => {
      // The cost line adds up to the price asked.
      const dialog = page.getByTestId('ai-cost-dialog');
      const credits = Number(/(\d+) 积分/.exec(await dialog.getByTestId('acd-headline').innerText())![1]);
      expect(credits).toBeGreaterThan(0);
      expect(costLineSum(await dialog.getByTestId('acd-unit').innerText())).toBe(credits);
    });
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

  it('the board is busy while it is priced, the batch sent is the board priced, and the jobs buttons open it', async () => {
    const page = await studio(['[stuck]', '', ''], '&job=job-old&from=jobs');
    const gate = await holdQuotes(page);
    gate.hold();
    await page.getByTestId('bar-generate').click();
    await page.getByTestId('result-heading').getByText('正在核对本次要扣的积分…').waitFor();
    await expect.poll(() => gate.count).toBeGreaterThan(0);
    // Split, add, delete and re-timing are all off while the quote is out.
    for (const id of ['board-split', 'board-add'])
      expect(await page.getByTestId(id).isDisabled(), id).toBe(true);
    for (const id of ['shot-delete', 'shot-plus', 'shot-minus'])
      expect(
        await page.getByTestId(id).evaluateAll((els) => els.map((e) => (e as HTMLButtonElement).disabled)),
        id,
      ).toEqual([true, true, true]);
    gate.release();
    const dialog = page.getByTestId('ai-cost-dialog');
    await dialog.getByText('提交方式：批量生成 · 3 镜一次全部交进服务端队列').waitFor();
    expect(await dialog.getByTestId('acd-unit').innerText()).toMatch(/^（3 镜 × \d+\/镜）$/);
    await page.getByTestId('acd-confirm').click();
    const queued = page.getByText('镜已入队（作业', { exact: false });
    await queued.waitFor();
    const jobId = /作业 ([^）]+)）/.exec(await queued.innerText())![1]!;
    const created = await member.data<{ total: number }>('GET', `${JOBS}/${encodeURIComponent(jobId)}`);
    expect(created.total).toBe(3);
    expect(await page.getByTestId('shot-delete').first().isDisabled()).toBe(false);

    // The banner's and the head's buttons both open the batch just sent, not the one come from.
    await page.getByTestId('jobs-banner').getByRole('button', { name: '在出片任务里看这一批' }).click();
    await page.waitForURL(new RegExp(`#/jobs\\?.*job=${jobId}`));
    await page.goBack();
    await page.getByTestId('head-jobs').click();
    await page.waitForURL(new RegExp(`#/jobs\\?.*job=${jobId}`));
    await page.context().close();
  });

  it('leaving the page stops its price refresh: the quote out is the last one sent', async () => {
    const page = await studio();
    const gate = await holdQuotes(page);
    gate.hold();
    // Re-timing a shot refreshes the price, one quote after the other.
    await page.getByTestId('shot-plus').first().click();
    await expect.poll(() => gate.count).toBeGreaterThan(0);
    harness.standin.clearLog();
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    const out = gate.count;
    const answered = page.waitForResponse((r) => r.url().includes('/api/v1/studio/quote'));
    gate.release();
    await answered;
    // Back on the page, what reached the service before the page asked for its options again
    // is what was sent after leaving.
    await page.evaluate((h) => (location.hash = h), `#/shots?book=${BOOK}&chapter=1`);
    await page.locator('[data-card="shot"]').nth(2).waitFor();
    const log = harness.standin.requestLog();
    const back = log.findIndex((e) => e.method === 'GET' && e.path === '/api/v1/studio/options');
    expect(back).toBeGreaterThanOrEqual(0);
    expect(log.slice(0, back).filter((e) => e.path === '/api/v1/studio/quote')).toHaveLength(out);
    await page.context().close();
  });

  it('a 5000 answer and a dropped connection while following keep the batch and the polling', async () => {
    const page = await studio();
    // The faults are queued before the batch is sent: the loop's first two reads of the job meet
    // them, however long the page and the test take, and the batch cannot end before them (each
    // read moves the job one step).
    await generate(page, async () => {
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
    });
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
    const page = await studio(['[stuck]', '', ''], '', true);
    const clock = pageClock(page);
    const reads = await holdRequests(page, (u) => JOB_READ.test(u.pathname), 'GET');
    // The page's time stops before the batch is sent: the loop reads the job, then sleeps until
    // the test turns the clock.
    let sleeps = await clock.timersSet(POLL_MS);
    await generate(page, () => clock.pause());
    await page.getByTestId('result-heading').getByText('服务端正在逐镜出片', { exact: false }).waitFor();
    await clock.untilTimersSet(POLL_MS, ++sleeps);

    // Left while asleep: the loop wakes once more and reads nothing, and no more after it.
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await page.getByTestId('shot-studio').waitFor({ state: 'detached' });
    const left = reads.count;
    await clock.run(5 * POLL_MS);
    expect(reads.count).toBe(left);

    // Back on the page: the reconciliation's read and the loop's first, then one read a turn.
    await page.evaluate((h) => (location.hash = h), `#/shots?book=${BOOK}&chapter=1`);
    await page.getByTestId('result-heading').getByText('服务端正在逐镜出片', { exact: false }).waitFor();
    await clock.untilTimersSet(POLL_MS, ++sleeps);
    // A read of a loop that went on after leaving would be counted here too.
    expect(reads.count - left).toBe(2);
    const back = reads.count;
    for (let turn = 1; turn <= 3; turn++) {
      await clock.run(POLL_MS);
      await clock.untilTimersSet(POLL_MS, ++sleeps);
    }
    expect(reads.count - back).toBe(3);
    await page.context().close();
  });

  it('a batch whose job was deleted meanwhile is cleared on return with the notice', async () => {
    const page = await studio(['[stuck]', '', '']);
    await generate(page);
    await page.getByTestId('result-heading').getByText('服务端正在逐镜出片', { exact: false }).waitFor();
    // The heading comes with the batch's start; the job's first read may come after it.
    const jobRead = () =>
      harness.standin.requestLog().find((e) => e.method === 'GET' && e.path.startsWith(`${JOBS}/`));
    await expect.poll(() => jobRead()?.path).toBeTruthy();
    const jobId = jobRead()!.path.slice(JOBS.length + 1);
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

  const chip = (page: TestPage) => page.getByTestId('balance-chip').innerText();
  const grouped = (n: number) => n.toLocaleString('en-US');
  const listed = async (jobId: string) =>
    (
      await member.data<{ list: Array<{ jobId: string; status: string; netCredits: number }> }>('GET', JOBS)
    ).list.find((j) => j.jobId === jobId)!;
  const jobIdOf = async (toast: ReturnType<TestPage['getByText']>) =>
    /作业 ([^）]+)）/.exec(await toast.innerText())![1]!;

  it('the top bar’s balance follows the batch’s charges on 出片任务, gone to at once', async () => {
    const page = await studio();
    await generate(page);
    const queued = page.getByText('镜已入队（作业', { exact: false });
    await queued.waitFor();
    const jobId = await jobIdOf(queued);
    await page.evaluate(() => (location.hash = '#/jobs'));
    await page.waitForURL(/#\/jobs$/);
    // 出片任务 reads the job to its end (each read moves it one step, charging the next shot).
    await expect.poll(async () => (await listed(jobId)).status, { timeout: 60_000 }).toBe('done');
    const ledger = await balance();
    expect(ledger).toBe(2000 - (await listed(jobId)).netCredits);
    expect(ledger).toBeLessThan(2000);
    await expect.poll(() => chip(page), { timeout: 15_000 }).toBe(grouped(ledger));
    await page.context().close();
  });

  it('the top bar’s balance follows charges that land while no page reads the job', async () => {
    const page = await studio();
    await generate(page);
    const queued = page.getByText('镜已入队（作业', { exact: false });
    await queued.waitFor();
    const jobId = await jobIdOf(queued);
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await page.getByTestId('shot-studio').waitFor({ state: 'detached' });
    // The service charges the shots as it hands them over, with nobody on the page reading it.
    for (let i = 0; i < 10 && (await listed(jobId)).status !== 'done'; i++)
      await member.data('GET', `${JOBS}/${jobId}`);
    expect((await listed(jobId)).status).toBe('done');
    const ledger = await balance();
    expect(ledger).toBeLessThan(2000);
    await expect.poll(() => chip(page), { timeout: 30_000 }).toBe(grouped(ledger));
    await page.context().close();
  });

  it('an off-peak batch is asked and charged its off-peak price, waits for its window and is followed to its end', async () => {
    const page = await studio();
    const setClock = async (at: number) => {
      const res = await fetch(harness.standin.url + '/__standin/clock', {
        method: 'POST',
        headers: controlHeaders(harness.standin.controlSecret),
        body: JSON.stringify({ at }),
      });
      expect(res.ok).toBe(true);
    };
    // 21:30 and 01:30 of a day, this machine's (and the service's) local time.
    const at = (hour: number) => new Date(2026, 0, 2, hour, 30).getTime();
    await setClock(at(21));
    const price = async () => Number(/(\d+) 积分/.exec(await page.getByTestId('bar-price').innerText())![1]);
    // The service's two prices of the board the page shows, with the options' model.
    const options = await member.data<{ defaultModel: string }>('GET', '/api/v1/studio/options');
    const durations = (await page.getByTestId('shot-seconds').allInnerTexts()).map((t) => parseInt(t, 10));
    const prices = await member.data<{ totalCredits: number; offPeakTotalCredits: number }>(
      'GET',
      `/api/v1/pricing/offpeak?modelKey=${options.defaultModel}&durations=${durations.join(',')}`,
    );
    const [now, offPeak] = [prices.totalCredits, prices.offPeakTotalCredits];
    expect(offPeak).toBeLessThan(now);
    await expect.poll(price).toBe(now);
    await page.getByTestId('pill-timing').click();
    await page.getByTestId('timing-offpeak').click();
    await expect.poll(price).toBe(offPeak);

    // The box asks what the bar says, the off-peak price, and its last line the saving.
    await page.getByTestId('bar-generate').click();
    const dialog = page.getByTestId('ai-cost-dialog');
    await dialog.getByText('提交方式：批量生成 · 3 镜一次全部交进服务端队列').waitFor();
    expect(await dialog.getByTestId('acd-headline').innerText()).toBe(`预计消耗 ${offPeak} 积分`);
    expect(costLineSum(await dialog.getByTestId('acd-unit').innerText())).toBe(offPeak);
    await dialog
      .getByText(
        `生成计划：低谷时段自动开跑（00:00–08:00），比立即生成省 ${now - offPeak} 积分；这期间可以关掉客户端`,
      )
      .waitFor();
    await page.getByTestId('acd-confirm').click();
    const queued = page.getByText('镜已排入低谷队列（作业', { exact: false });
    await queued.waitFor();
    expect(await queued.innerText()).toMatch(
      /^3 镜已排入低谷队列（作业 \S+）。排在 00:00–08:00 自动开跑，这期间可以关掉客户端。$/,
    );
    const jobId = await jobIdOf(queued);

    // Before its window it waits, queued and uncharged, while the page follows it.
    const reads = () =>
      harness.standin.requestLog().filter((e) => e.method === 'GET' && e.path === `${JOBS}/${jobId}`).length;
    await expect.poll(reads, { timeout: 15_000 }).toBeGreaterThanOrEqual(3);
    expect(await listed(jobId)).toMatchObject({ status: 'queued', netCredits: 0 });
    expect(await balance()).toBe(2000);
    const runs = () => page.getByTestId('shot-run').allInnerTexts();
    expect(await runs()).toEqual(['出片中…', '出片中…', '出片中…']);

    // Left and opened again, it is followed on.
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await page.evaluate((h) => (location.hash = h), `#/shots?book=${BOOK}&chapter=1`);
    await page.locator('[data-card="shot"]').nth(2).waitFor();
    const back = reads();
    await expect.poll(reads, { timeout: 15_000 }).toBeGreaterThan(back + 1);

    // Its window opens: it runs, and the board follows it to its end.
    await setClock(at(1));
    await expect.poll(runs, { timeout: 60_000 }).toEqual(['已出片', '已出片', '已出片']);
    const goes = page.getByTestId('shot-go');
    expect(await goes.allInnerTexts()).toEqual(['重出', '重出', '重出']);
    expect(await goes.evaluateAll((els) => els.map((e) => (e as HTMLButtonElement).disabled))).toEqual([
      false,
      false,
      false,
    ]);
    await page.getByTestId('result-heading').getByText('出片了').waitFor();
    expect(await listed(jobId)).toMatchObject({ status: 'done', netCredits: offPeak });
    expect(await balance()).toBe(2000 - offPeak);
    await expect.poll(() => chip(page), { timeout: 15_000 }).toBe(grouped(2000 - offPeak));
    expect(errorsOf(page)).toEqual([]);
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
