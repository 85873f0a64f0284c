// The works page in Chromium against the stand-in: listed pictures and videos, playback from a
// blob in a browser, a batch deletion with one refusal, market submissions (the shot list as a
// JSON text, a rejection), the reload cadence while a copy is pending, and leaving mid-load.

import { beforeEach, describe, expect, it } from 'vitest';
import { marketStateOf } from '../kits/marketStandin';
import { chromiumAvailable, holdRequests, pageClock } from './harness';
import { accepted, clickUntil, useShellApp, type TestPage } from './shellPage';
import { controlHeaders } from '../standin/control';

describe.skipIf(!chromiumAvailable())('works page in Chromium', { timeout: 120_000 }, () => {
  const { harness, open, expectSignedInHome, shot } = useShellApp();

  async function seed(works: Record<string, unknown>[]): Promise<string[]> {
    const res = await fetch(harness.standin.url + '/api/v1/standin/studio/works', {
      method: 'POST',
      headers: controlHeaders(harness.standin.controlSecret),
      body: JSON.stringify({ userId: 'demo', works }),
    });
    return ((await res.json()) as { data: { taskIds: string[] } }).data.taskIds;
  }
  const listLoads = () =>
    harness.standin.requestLog().filter((e) => e.method === 'GET' && e.path === '/api/v1/studio/list').length;

  beforeEach(() => harness.standin.reset());

  async function signedIn(hash: string, clock = false): Promise<TestPage> {
    const page = await open({ ...accepted, clock }, '#/login');
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    await page.evaluate((h) => (location.hash = h), hash);
    return page;
  }
  const row = (page: TestPage, id: string) => page.locator(`[data-testid="work-row"][data-task="${id}"]`);

  it('lists the picture and the video; the video plays from a blob', async () => {
    const [video, picture] = await seed([
      { title: '雾城 · 雨夜', prompt: '雨夜街口', seconds: 2, shotIndex: 1, createdAt: Date.now() - 1000 },
      {
        kind: 'image',
        title: '白瓷杯',
        subjectName: '白瓷杯',
        assetKind: 'product',
        images: [{ url: '/media/portrait/cup.svg' }],
        n: 1,
      },
    ]);
    const page = await signedIn('#/works');
    await row(page, video!).waitFor();
    await row(page, picture!).waitFor();
    expect(await row(page, picture!).getByTestId('work-name').innerText()).toBe('白瓷杯');
    expect(await page.getByTestId('explorer-node').filter({ hasText: '《雾城》' }).count()).toBe(1);
    await clickUntil(row(page, video!).getByTestId('work-play'), page.getByTestId('works-video'));
    await page.waitForFunction(() =>
      (document.querySelector('[data-testid="works-video"]') as HTMLVideoElement | null)?.src.startsWith(
        'blob:',
      ),
    );
    await shot(page, 'works-player');
    await page.context().close();
  });

  it('a batch deletion of three with one refusal reports it and stays in the mode', async () => {
    const ids = await seed([{ title: '甲' }, { title: '乙' }, { title: '丙' }]);
    const page = await signedIn('#/works');
    await row(page, ids[2]!).waitFor();
    harness.standin.addFault({
      method: 'DELETE',
      path: `/api/v1/studio/tasks/${ids[1]}`,
      code: 5000,
      message: '删不掉',
    });
    await clickUntil(page.getByTestId('works-batch'), page.getByTestId('works-pick-all'));
    await page.getByTestId('works-pick-all').click();
    await page.getByTestId('works-delete-picked').click();
    await page.locator('.el-message-box').getByRole('button', { name: '删除 3 条' }).click();
    await page.getByText('已删除 2 条，1 条失败（可稍后重试）').waitFor();
    expect(await page.getByTestId('work-row').count()).toBe(1);
    await row(page, ids[1]!).waitFor();
    expect(await page.getByTestId('works-delete-picked').count()).toBe(1);
    await page.context().close();
  });

  it('submits a custom shot list as a JSON text; a "[reject]" title is refused with its reason', async () => {
    const [custom, rejected] = await seed([
      {
        title: '分镜片',
        prompt: '雨夜重逢',
        shotMode: 'custom',
        seconds: 7,
        shots: [
          { prompt: '街口', duration: 3 },
          { prompt: '对视', duration: 4 },
        ],
      },
      { title: '再投', prompt: '[reject] 夜', createdAt: Date.now() - 5000 },
    ]);
    const page = await signedIn('#/works');
    const submit = async (id: string) => {
      await clickUntil(row(page, id).getByTestId('work-submit'), page.getByTestId('submit-work-dialog'));
      await page.getByTestId('declare-original-yes').check();
      await page.getByTestId('declare-ai-no').check();
      await page.getByTestId('submit-send').click();
      await page.getByTestId('submit-work-dialog').waitFor({ state: 'detached' });
    };
    await row(page, custom!).waitFor();
    await submit(custom!);
    await page.getByText('已受理，进度与收益在「作品市场 → 我的作品」里').waitFor();
    // The service takes the shot list and the handoff only as JSON texts (it refuses lists and
    // objects), so what it kept parsed is what the page sent as text.
    const state = await marketStateOf<{
      submissions: Record<string, { localWorkId: string; body: { shots: unknown; handoff: unknown } }[]>;
    }>(harness.standin);
    const kept = state.submissions.demo![0]!;
    expect(kept.body.shots).toEqual([
      { no: 1, desc: '街口', prompt: '街口', duration: 3 },
      { no: 2, desc: '对视', prompt: '对视', duration: 4 },
    ]);
    expect(kept.body.handoff).toEqual({ studio: { mode: 'video', prompt: '雨夜重逢', seconds: 7 } });
    expect(kept.localWorkId).toBe(custom);

    await submit(rejected!);
    await page.locator('.el-message-box').getByText('稿件未通过审核').waitFor();
    await page.locator('.el-message-box').getByText('与平台已有作品高度相似').waitFor();
    await page.locator('.el-message-box').getByRole('button', { name: '知道了' }).click();
    await page.context().close();
  });

  it('reloads at most seven times while a copy stays pending', async () => {
    await seed([{ title: '待存', archiveState: 'pending' }]);
    const page = await signedIn('#/works', true);
    const clock = pageClock(page);
    await page.getByTestId('work-row').waitFor();
    // From here the page's time moves only by the test's turns of 3 s; a turn's reload is
    // answered (and the next one set) before the next turn.
    await clock.pause();
    await clock.untilAnswersRead();
    const before = listLoads();
    for (let turn = 1; turn <= 12; turn++) {
      await clock.run(3_000);
      if (turn <= 6) await expect.poll(() => listLoads() - before).toBe(turn);
      await clock.untilAnswersRead();
    }
    await clock.run(30_000);
    await clock.untilAnswersRead();
    expect(listLoads() - before + 1).toBe(7);
    await page.context().close();
  });

  it('leaving during a slow load shows nothing and schedules no reload', async () => {
    await seed([{ title: '慢片', archiveState: 'pending' }]);
    const page = await signedIn('#/home', true);
    const clock = pageClock(page);
    await page.getByTestId('home-view').waitFor();
    // The list's answer is held until the page was left.
    const lists = await holdRequests(page, (u) => u.pathname === '/api/v1/studio/list', 'GET');
    lists.hold();
    const before = listLoads();
    await page.evaluate(() => (location.hash = '#/works'));
    await page.getByTestId('works-view').waitFor();
    await lists.reached(1);
    await page.evaluate(() => (location.hash = '#/home'));
    await page.getByTestId('home-view').waitFor();
    await clock.pause();
    lists.release();
    await expect.poll(() => listLoads() - before).toBe(1);
    await clock.untilAnswersRead();
    // Two turns of the reload's time: a reload set after all would go out now.
    await clock.run(6_000);
    await clock.untilAnswersRead();
    expect(listLoads() - before).toBe(1);
    expect(await page.locator('.el-message').count()).toBe(0);
    await page.context().close();
  });
});
