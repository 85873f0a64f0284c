// The render-jobs page in Chromium against the stand-in service: a batch whose shots are too
// short for the locked engine fixed in one go, cancelling and deleting, the refresh cadence and
// its reads on a fake clock, a list answer that comes after the user left, and a selection across
// two jobs handed to the editor.
import { describe, expect, it } from 'vitest';
import { chromiumAvailable, holdRequests, pageClock } from './harness';
import {
  accepted,
  keepSessionWrites,
  keepToasts,
  keptSessionWrite,
  toastsOf,
  useShellApp,
  type TestPage,
} from './shellPage';
import { chapterThreeJob, signedMember, type Member } from '../standin/member';

interface Shot {
  index: number;
  status: string;
}
interface Job {
  jobId: string;
  status: string;
  shots: Shot[];
}

const LIST = '/api/v1/render/jobs';
/** The page's refresh with a live job, and with none. */
const LIVE_REFRESH_MS = 5_000;
const IDLE_REFRESH_MS = 30_000;

describe.skipIf(!chromiumAvailable())('render-jobs page in Chromium', { timeout: 90_000 }, () => {
  const { harness, open, expectSignedInHome, errorsOf, shot } = useShellApp();
  let member: Member;

  async function signedIn(setup: { clock?: boolean } = {}): Promise<TestPage> {
    harness.standin.reset();
    const page = await open({ ...accepted, ...setup }, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    member = await signedMember(harness.standin, 'demo');
    return page;
  }

  async function createJob(
    shots: { prompt: string; duration?: number }[],
    extra: Record<string, unknown> = {},
  ): Promise<string> {
    const r = await member.data<{ jobId: string }>(
      'POST',
      LIST,
      chapterThreeJob(
        shots.map((s, index) => ({ index, shotId: `s${index}`, duration: 5, ...s })),
        extra,
      ),
    );
    return r.jobId;
  }

  const read = (jobId: string) => member.data<Job>('GET', `${LIST}/${encodeURIComponent(jobId)}`);

  /** Reads the job (each read moves it a step) until it is no longer live. */
  async function driveDone(jobId: string): Promise<Job> {
    for (let i = 0; i < 40; i++) {
      const j = await read(jobId);
      if (j.status !== 'queued' && j.status !== 'running') return j;
    }
    throw new Error(`job ${jobId} did not finish`);
  }

  async function toJobs(page: TestPage, query = '') {
    await page.evaluate((q) => (location.hash = '#/jobs' + q), query);
    await page.locator('[data-view=RenderJobsView]').waitFor();
  }

  const group = (page: TestPage, key = '雨夜#3') => page.locator(`[data-group-key="${key}"]`);
  const jobCard = (page: TestPage, jobId: string) => page.locator(`[data-job-id="${jobId}"]`);

  async function openGroup(page: TestPage, key = '雨夜#3') {
    await group(page, key).locator('.job-group__toggle').click();
  }

  const requests = (pred: (e: { method: string; path: string }) => boolean) =>
    harness.standin.requestLog().filter((e) => pred(e));
  const detailReads = () => requests((e) => e.method === 'GET' && e.path.startsWith(LIST + '/'));
  const listReads = () => requests((e) => e.method === 'GET' && e.path === LIST);

  it('fixes a batch whose shots are too short for the locked engine with one button', async () => {
    const page = await signedIn();
    const jobId = await createJob([
      { prompt: '雨夜街口' },
      { prompt: '[min:5] 回头', duration: 3 },
      { prompt: '[min:5] 对视', duration: 3 },
    ]);
    expect((await driveDone(jobId)).shots.map((s) => s.status)).toEqual(['succeed', 'failed', 'failed']);

    await toJobs(page);
    await openGroup(page);
    await jobCard(page, jobId).getByRole('button', { name: '逐镜' }).click();
    await page.getByTestId('failure-summary').waitFor();
    expect(await page.getByTestId('failure-summary').innerText()).toContain(
      '2 镜没出成：2 镜的秒数短于上游下限 —— 点上面那颗按钮补齐后重出',
    );
    await page.getByText('本剧锁定了上游，可它最短支持 5 秒，装不下这 3 秒的镜').first().waitFor();

    harness.standin.clearLog();
    await page.getByRole('button', { name: '把 2 镜补到 5 秒并重出' }).click();
    await page.getByText('这 2 镜的秒数短于上游下限（最短要 5 秒）').waitFor();
    await page.getByRole('button', { name: '补到 5 秒并重出', exact: true }).click();
    await page.getByText('已把 2/2 镜改成 5 秒并重新排队').waitFor();
    const retries = requests((e) => e.method === 'POST' && e.path.endsWith('/retry'));
    expect(retries.map((e) => [e.path, JSON.parse(e.body)])).toEqual([
      [`${LIST}/${jobId}/shots/1/retry`, { duration: 5 }],
      [`${LIST}/${jobId}/shots/2/retry`, { duration: 5 }],
    ]);
    expect((await driveDone(jobId)).shots.map((s) => s.status)).toEqual(['succeed', 'succeed', 'succeed']);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('shows the texts of the service as text, never as markup', async () => {
    const page = await signedIn();
    const markup = '<img src=x onerror="window.__hit=1"><b>上游坏了</b>';
    const jobId = await createJob([{ prompt: `[fail:${markup}]` }]);
    await driveDone(jobId);
    await toJobs(page);
    await openGroup(page);
    await jobCard(page, jobId).getByRole('button', { name: '逐镜' }).click();
    await page.getByTestId('shot-error').waitFor();
    expect(await page.getByTestId('shot-error').innerText()).toBe(markup);
    expect(await page.getByTestId('shot-list').locator('img, b').count()).toBe(0);
    await page.getByText('上游拒绝了这一镜').waitFor();
    expect(await page.evaluate(() => (window as { __hit?: number }).__hit)).toBeUndefined();
    await page.context().close();
  });

  it('cancels and deletes jobs: a live one is stopped first, its saved marks go, others stay', async () => {
    const page = await signedIn();
    const a = await createJob([{ prompt: '[stuck] 雨' }, { prompt: '伞' }]);
    const b = await createJob([{ prompt: '[stuck] 风' }]);
    await page.evaluate(
      ([ja, jb]) =>
        localStorage.setItem(
          'quorix_shot_archived_v1',
          JSON.stringify({
            [`${ja}:0`]: { dir: '/a', file: '/a/1.mp4' },
            [`${jb}:0`]: { dir: '/b', file: '/b/1.mp4' },
            'other-job:0': { dir: '/c', file: '/c/1.mp4' },
          }),
        ),
      [a, b],
    );
    await toJobs(page);
    await openGroup(page);

    await jobCard(page, a).getByRole('button', { name: '取消', exact: true }).click();
    await page.getByText('取消 = 不再提交新的镜头').waitFor();
    await page.getByRole('button', { name: '取消后续镜头' }).click();
    await page.getByText('已取消后续 1 镜').waitFor();
    await jobCard(page, a).getByTestId('job-status').getByText('已取消').waitFor();

    harness.standin.clearLog();
    await jobCard(page, a).getByRole('button', { name: '删除' }).click();
    await page.getByText('删除会连同服务端为这个作业存的成片文件一起删掉').waitFor();
    await page.getByRole('button', { name: '删除', exact: true }).last().click();
    await jobCard(page, a).waitFor({ state: 'detached' });
    expect(
      requests((e) => e.method !== 'GET' && e.method !== 'OPTIONS').map((e) => `${e.method} ${e.path}`),
    ).toEqual([`DELETE ${LIST}/${a}`]);

    // A live job is cancelled before it is deleted.
    harness.standin.clearLog();
    await jobCard(page, b).getByRole('button', { name: '删除' }).click();
    await page.getByText('这批判还在队列里。').waitFor();
    await page.getByRole('button', { name: '删除', exact: true }).last().click();
    await jobCard(page, b).waitFor({ state: 'detached' });
    expect(
      requests((e) => e.method !== 'GET' && e.method !== 'OPTIONS').map((e) => `${e.method} ${e.path}`),
    ).toEqual([`POST ${LIST}/${b}/cancel`, `DELETE ${LIST}/${b}`]);
    await page.getByText('这里还没有任务。').waitFor();
    const marks = await page.evaluate(() =>
      JSON.parse(localStorage.getItem('quorix_shot_archived_v1') ?? '{}'),
    );
    expect(Object.keys(marks)).toEqual(['other-job:0']);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('a refused cancel and a refused delete show one toast each, naming the action', async () => {
    const page = await signedIn();
    const a = await createJob([{ prompt: '[stuck] 雨' }]);
    await toJobs(page);
    await openGroup(page);
    harness.standin.addFault([
      { method: 'POST', path: `${LIST}/${a}/cancel`, code: 4031, message: '这一批不是你的', times: 2 },
      { method: 'DELETE', path: `${LIST}/${a}`, code: 4031, message: '这一批删不掉' },
    ]);
    // Every toast the page adds from here: on a busy machine the first may be gone from the
    // screen before the second comes.
    await page.evaluate(keepToasts);
    const toasts = () => toastsOf(page);
    await jobCard(page, a).getByRole('button', { name: '取消', exact: true }).click();
    await page.getByRole('button', { name: '取消后续镜头' }).click();
    await expect.poll(toasts).toEqual(['取消失败：这一批不是你的']);
    await jobCard(page, a).getByRole('button', { name: '删除' }).click();
    await page.getByRole('button', { name: '删除', exact: true }).last().click();
    await expect.poll(toasts).toEqual(['取消失败：这一批不是你的', '删除失败：这一批删不掉']);
    await jobCard(page, a).waitFor();
    await page.context().close();
  });

  // The session ends before the action: a refresh that comes while the box asks finds it ended,
  // and the action then runs into it too.
  it.each([
    ['取消', '取消后续镜头', '已取消 0/1 批'],
    ['重试失败', null, '重试没成功，稍后再点一次'],
    ['删除', '删除', '已删除 0/2 批'],
  ])(
    'a chapter action (%s) with an ended session: the box goes, the count toast and one sign-in prompt',
    async (button, confirm, toast) => {
      const page = await signedIn();
      const live = await createJob([{ prompt: '[stuck] 雨' }]);
      const bad = await createJob([{ prompt: '[fail:上游超时] 风' }]);
      await driveDone(bad);
      await toJobs(page);
      await openGroup(page);
      await jobCard(page, bad).waitFor();
      await page.evaluate(keepToasts);
      const token = await page.evaluate(
        () => JSON.parse(localStorage.getItem('quorix_session') ?? '{}').token,
      );
      harness.standin.tokens.expire(token);
      harness.standin.clearLog();
      const titles = () => page.locator('.el-message-box__title:visible').allInnerTexts();
      const line = page.getByRole('alert').filter({ hasText: '读不到任务列表' });
      await group(page)
        .locator('.job-group__actions')
        .getByRole('button', { name: button, exact: true })
        .click();
      if (confirm) {
        const box = page.getByRole('dialog');
        await box.getByRole('button', { name: confirm, exact: true }).waitFor();
        // The refresh (5 s with a live job) is refused while the box asks: nothing covers the box.
        await expect.poll(() => listReads().length, { timeout: 30_000 }).toBeGreaterThan(0);
        // The page's line names the one cause, with the gateway hint every list failure carries.
        await expect
          .poll(() => line.innerText())
          .toBe('读不到任务列表：登录已过期，请重新登录 —— 请确认网关已启动（「系统设置」里可核对地址）。');
        expect(await titles()).toEqual([await box.locator('.el-message-box__title').innerText()]);
        await box.getByRole('button', { name: confirm, exact: true }).click();
      }
      await expect.poll(titles).toEqual(['会话过期']);
      await expect.poll(() => toastsOf(page)).toEqual([toast]);
      // Signed out now, the page's line says so.
      await expect
        .poll(() => line.innerText())
        .toBe('读不到任务列表：请先登录 —— 请确认网关已启动（「系统设置」里可核对地址）。');
      // Nothing was changed by the service, and no second prompt came.
      expect(['queued', 'running']).toContain((await read(live)).status);
      await page.getByRole('button', { name: '去登录' }).click();
      await page.waitForURL(/#\/login$/);
      await expect.poll(titles).toEqual([]);
      expect(await toastsOf(page)).toEqual([toast]);
      await page.context().close();
    },
  );

  it('refreshes after 5 s with a live job, with one list and at most four detail reads', async () => {
    const page = await signedIn({ clock: true });
    const clock = pageClock(page);
    const ids: string[] = [];
    for (let i = 0; i < 6; i++) ids.push(await createJob([{ prompt: `[stuck] ${i}` }]));
    harness.standin.clearLog();
    // The page's time is the test's from here: the refresh comes when the test turns the clock.
    await clock.pause();
    await toJobs(page);
    // Opening reads the list and every job's shots, four at a time.
    await expect.poll(() => detailReads().length).toBe(6);
    expect(listReads()).toHaveLength(1);
    // The answers are applied and the refresh timer set.
    await clock.untilAnswersRead();

    harness.standin.clearLog();
    await clock.run(LIVE_REFRESH_MS);
    await expect.poll(() => listReads().length).toBe(1);
    // Four of the six live jobs are read again.
    await expect.poll(() => detailReads().length).toBe(4);
    await clock.untilAnswersRead();
    expect(listReads()).toHaveLength(1);
    expect(detailReads()).toHaveLength(4);
    await page.context().close();
  });

  it('waits 30 s between refreshes when no job is live', async () => {
    const page = await signedIn({ clock: true });
    const clock = pageClock(page);
    await driveDone(await createJob([{ prompt: '雨' }]));
    harness.standin.clearLog();
    await clock.pause();
    await toJobs(page);
    await expect.poll(() => detailReads().length).toBe(1);
    await clock.untilAnswersRead();
    harness.standin.clearLog();
    await clock.run(LIVE_REFRESH_MS + 1_000);
    await clock.untilAnswersRead();
    expect(listReads()).toHaveLength(0);
    await clock.run(IDLE_REFRESH_MS - LIVE_REFRESH_MS - 1_000);
    await expect.poll(() => listReads().length).toBe(1);
    await page.context().close();
  });

  it('starts nothing when the list answers after the user left the page', async () => {
    const page = await signedIn({ clock: true });
    const clock = pageClock(page);
    await driveDone(await createJob([{ prompt: '雨' }]));
    harness.standin.clearLog();
    // The list's answer is held until the page was left.
    const lists = await holdRequests(page, (u) => u.pathname === LIST, 'GET');
    lists.hold();
    await page.evaluate(() => (location.hash = '#/jobs'));
    await page.locator('[data-view=RenderJobsView]').waitFor();
    await lists.reached(1);
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForURL(/#\/home$/);
    await page.locator('[data-view=RenderJobsView]').waitFor({ state: 'detached' });
    lists.release();
    await expect.poll(() => listReads().length).toBe(1);
    await clock.untilAnswersRead();
    expect(detailReads()).toHaveLength(0);
    await page.context().close();
  });

  it('hands a selection across two jobs to the editor in shot order', async () => {
    const page = await signedIn();
    const a = await createJob([{ prompt: '雨' }, { prompt: '伞' }]);
    await driveDone(a);
    const b = await createJob([{ prompt: '风' }], {
      projectId: 'shot_book-17_2',
      chapterNo: 2,
      chapterTitle: '初见',
    });
    await driveDone(b);
    await toJobs(page);
    await openGroup(page, '雨夜#3');
    await openGroup(page, '雨夜#2');
    await jobCard(page, a).getByRole('button', { name: '逐镜' }).click();
    await jobCard(page, a).getByLabel('选中镜头2').check();
    await jobCard(page, b).getByRole('button', { name: '逐镜' }).click();
    await jobCard(page, b).getByLabel('选中镜头1').check();
    expect(await page.getByTestId('jobs-selection').innerText()).toContain('已选 2 段 · 约 10 秒');
    // The editor takes the hand-off in (and removes it) as it opens: keep what was written.
    await keepSessionWrites(page);
    await page.getByRole('button', { name: '合并到剪辑' }).click();
    await page.waitForURL(/#\/edit$/);
    const handoff = (await keptSessionWrite(page, 'quorix_edit_handoff')) as {
      label: string;
      clips: { taskId: string; title: string; videoUrl: string }[];
    };
    expect(handoff.label).toBe('雨夜 · 第2章 · 初见 等 2 批');
    expect(handoff.clips.map((c: { taskId: string; title: string }) => [c.taskId, c.title])).toEqual([
      [`${b}:0`, '雨夜 · 第2章 · 初见 · 镜头1'],
      [`${a}:1`, '雨夜 · 第3章 · 重逢 · 镜头2'],
    ]);
    expect(handoff.clips[0].videoUrl).toBe(`${harness.standin.url}/media/render/${b}/0.mp4`);
    await page.context().close();
  });

  it('hands a batch to the editor when the click comes before the page has read its shots', async () => {
    const page = await signedIn();
    const a = await createJob([{ prompt: '雨' }, { prompt: '伞' }]);
    await driveDone(a);
    // The page's first read of the batch is held: the card counts the list's finished shots.
    const details = await holdRequests(page, (u) => u.pathname.startsWith(LIST + '/'), 'GET');
    details.hold();
    await toJobs(page);
    await details.reached(1);
    await openGroup(page);
    await keepSessionWrites(page);
    await jobCard(page, a).getByRole('button', { name: '把这批 2 段按镜序接进剪辑' }).click();
    details.release();
    await page.waitForURL(/#\/edit$/);
    const handoff = (await keptSessionWrite(page, 'quorix_edit_handoff')) as { clips: { taskId: string }[] };
    expect(handoff.clips.map((c) => c.taskId)).toEqual([`${a}:0`, `${a}:1`]);
    await page.context().close();
  });

  it('follows the focus of the route and leads back to the shot studio', async () => {
    const page = await signedIn();
    const a = await createJob([{ prompt: '雨' }, { prompt: '伞' }]);
    await driveDone(a);
    await driveDone(
      await createJob([{ prompt: '风' }], { projectId: 'shot_book-9_1', bookTitle: '别书', chapterNo: 1 }),
    );
    await toJobs(page, `?book=book-17&chapter=3&job=${a}`);
    await jobCard(page, a).getByTestId('shot-list').waitFor();
    expect(await page.getByTestId('job-group').count()).toBe(1);
    await shot(page, 'render-jobs-focus');

    await toJobs(page, '?book=book-17&chapter=3&job=rj-gone');
    await page.getByTestId('focus-gone').waitFor();
    await toJobs(page, '?book=book-17&chapter=8');
    await page.getByText('这一章还没有出片任务').waitFor();
    await page.getByRole('button', { name: '看全部任务' }).click();
    await page.waitForURL(/#\/jobs$/);
    await expect.poll(() => page.getByTestId('job-group').count()).toBe(2);

    await group(page).getByRole('button', { name: '改分镜' }).click();
    await page.waitForURL(/#\/shots\?/);
    const query = new URL(page.url().replace('#/shots', '')).searchParams;
    expect(Object.fromEntries(query)).toEqual({ book: 'book-17', chapter: '3', job: a, from: 'jobs' });
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });
});
