// The video editor in Chromium against the stand-in service: the page's shapes, the hand-off from
// the render-jobs page, splitting, dragging and snapping, the shortcuts, the desktop-only notice,
// the unsaved question on the back key, and answers that come after the page was left.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable, pageClock } from './harness';
import { accepted, recordToasts, toastShown, useShellApp, type TestPage } from './shellPage';
import { standinControl } from '../standin/control';

const HANDOFF_KEY = 'quorix_edit_handoff';

describe.skipIf(!chromiumAvailable())('the video editor in Chromium', { timeout: 120_000 }, () => {
  const { harness, open, expectSignedInHome, shot, errorsOf } = useShellApp();
  const control = () => standinControl(harness.standin);

  /** Signed in, with the given works listed; then the editor (with a hand-off when given). */
  /**
   * The editor after a demo sign-in, with `works` on the service and `handoffOf` handed over.
   * With `stillClock` the page's clock stands still from the editor's opening on (the test turns
   * it), so a time limit of the page cannot run out on a slow machine.
   */
  async function editor(
    works: Record<string, unknown>[],
    handoffOf?: Record<string, unknown> | (() => Promise<Record<string, unknown>>),
    stillClock = false,
  ): Promise<TestPage> {
    const page = await open({ ...accepted, clock: stillClock }, '#/login');
    await recordToasts(page);
    await page.getByTestId('demo-login').click();
    await expectSignedInHome(page);
    if (works.length) await control().seedWorks(works);
    // Made once signed in: the stand-in forgets its data when a page opens.
    const handoff = typeof handoffOf === 'function' ? await handoffOf() : handoffOf;
    if (handoff)
      await page.evaluate(([k, v]) => sessionStorage.setItem(k!, v!), [HANDOFF_KEY, JSON.stringify(handoff)]);
    if (stillClock) await pageClock(page).pause();
    await page.evaluate(() => (location.hash = '#/edit'));
    await page.getByTestId('edit-view').waitFor();
    return page;
  }

  const six = (taskId = 'st-six', more: Record<string, unknown> = {}) => ({
    taskId,
    title: '雨夜重逢',
    videoUrl: '/media/clips/s1-6s.mp4',
    seconds: 6,
    shots: [{ duration: 2 }, { duration: 2 }, { duration: 2 }],
    ...more,
  });

  const clipUrl = (shot: number, seconds: number) =>
    `${harness.standin.url}/media/clips/s${shot}-${seconds}s.mp4`;

  async function clipIds(page: TestPage): Promise<string[]> {
    return page
      .locator('[data-testid=edit-clip]')
      .evaluateAll((els) => els.map((e) => e.getAttribute('data-clip-id')!));
  }

  async function clipAt(page: TestPage, id: string): Promise<number> {
    return Number(await page.locator(`[data-clip-id="${id}"]`).getAttribute('data-at'));
  }

  async function zoom(page: TestPage): Promise<number> {
    return Number(await page.getByTestId('edit-timeline').getAttribute('data-zoom'));
  }

  async function playhead(page: TestPage): Promise<number> {
    return Number(await page.getByTestId('edit-timeline').getAttribute('data-playhead'));
  }

  /** Presses the ruler at timeline time t. */
  async function scrub(page: TestPage, t: number) {
    await page.getByTestId('edit-timeline').scrollIntoViewIfNeeded();
    const x = await page
      .getByTestId('edit-timeline')
      .evaluate((el) => el.getBoundingClientRect().left + el.clientLeft - el.scrollLeft);
    const ruler = await page.getByTestId('edit-ruler').boundingBox();
    await page.mouse.move(x + t * (await zoom(page)), ruler!.y + 10);
    await page.mouse.down();
    await page.mouse.up();
  }

  /** Drags a clip block from its centre by the given pixel steps, then releases. */
  async function drag(page: TestPage, id: string, ...steps: number[]) {
    const block = page.locator(`[data-clip-id="${id}"]`);
    await block.scrollIntoViewIfNeeded();
    const box = (await block.boundingBox())!;
    const view = (await page.getByTestId('edit-timeline').boundingBox())!;
    // The middle of the block's visible part.
    const left = Math.max(box.x, view.x);
    const right = Math.min(box.x + box.width, view.x + view.width);
    let x = (left + right) / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (const dx of steps) {
      x += dx;
      await page.mouse.move(x, y);
    }
    await page.mouse.up();
  }

  const toasts = (page: TestPage) => page.locator('.el-message').allInnerTexts();

  it('shows nothing to edit without sources', async () => {
    const page = await editor([]);
    await page.getByText('还没有可剪的成片').waitFor();
    expect(await page.getByTestId('edit-view').getAttribute('data-shape')).toBe('empty');
    await page.context().close();
  });

  it('opens a source pre-cut at its shots and warns on a split 0.03 s into a clip', async () => {
    const page = await editor([six()]);
    await page.locator('[data-testid=edit-clip]').nth(2).waitFor();
    expect(await page.getByTestId('edit-view').getAttribute('data-shape')).toBe('source');
    expect(await page.getByTestId('head-title').innerText()).toBe('雨夜重逢');
    expect(await page.getByTestId('edit-total').innerText()).toBe('6.0s');
    // The preview plays a local copy of the clip.
    await expect
      .poll(() => page.getByTestId('edit-video').evaluate((v) => (v as HTMLVideoElement).currentSrc), {
        timeout: 60_000,
      })
      .toMatch(/^blob:/);
    await scrub(page, 2.03);
    expect(await playhead(page)).toBeCloseTo(2.03, 1);
    await page.getByTestId('tool-split').click();
    await toastShown(page, '播放头太靠近片段边缘了 —— 往里挪一点再切');
    expect(await clipIds(page)).toHaveLength(3);
    expect(await page.getByTestId('tool-undo').innerText()).toContain('0');
    await scrub(page, 3);
    await page.getByTestId('tool-split').click();
    await expect.poll(() => clipIds(page)).toHaveLength(4);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('ignores a 3 px drag, reorders a drag past 4 px onto another clip and snaps to the playhead', async () => {
    const page = await editor([six()]);
    await page.locator('[data-testid=edit-clip]').nth(2).waitFor();
    const before = await clipIds(page);
    await drag(page, before[0]!, 3);
    expect(await clipAt(page, before[0]!)).toBe(0);
    expect(await page.getByTestId('tool-undo').innerText()).toContain('0');

    // Past the threshold, then on over the next clip's centre: the place is taken.
    const z = await zoom(page);
    await drag(page, before[0]!, 5, 2 * z - 5);
    await toastShown(page, '已按新位置调整顺序');
    expect(await clipAt(page, before[1]!)).toBe(0);
    expect(await clipAt(page, before[0]!)).toBeCloseTo(2, 6);

    // A free place: the last clip moved on by 2 s leaves a gap.
    await drag(page, before[2]!, 5, 2 * z - 5);
    await toastShown(page, '已移动。中间留出的空隙在成片里是黑场，可用「贴齐」消掉');
    expect(await clipAt(page, before[2]!)).toBeCloseTo(6, 1);
    expect(await page.getByTestId('tool-snap').innerText()).toBe('贴齐（1）');
    // Playhead at 5 in the gap; the clip dropped 3 px right of it snaps onto it.
    await scrub(page, 5);
    const ph = await playhead(page);
    const at = await clipAt(page, before[2]!);
    await drag(page, before[2]!, -5, (ph - at) * z + 8);
    await expect.poll(() => clipAt(page, before[2]!)).toBeCloseTo(ph, 9);
    await shot(page, 'edit-timeline');
    await page.getByTestId('tool-snap').click();
    await expect.poll(() => clipAt(page, before[2]!)).toBeCloseTo(4, 6);

    // The right handle of the first block, half a second in: the track closes up behind it.
    const firstBlock = page.locator('[data-testid=edit-clip]').first();
    const handle = (await firstBlock.getByTestId('edit-handle-right').boundingBox())!;
    await page.mouse.move(handle.x + handle.width / 2, handle.y + handle.height / 2);
    await page.mouse.down();
    await page.mouse.move(handle.x + handle.width / 2 - 5, handle.y + handle.height / 2);
    await page.mouse.move(handle.x + handle.width / 2 - 0.5 * z, handle.y + handle.height / 2);
    await page.mouse.up();
    await expect.poll(() => page.getByTestId('edit-total').innerText()).toBe('5.5s（原 6.0s）');
    await page.context().close();
  });

  it('runs every shortcut, and none while typing', async () => {
    const page = await editor([six()]);
    await page.locator('[data-testid=edit-clip]').nth(2).waitFor();
    const ids = await clipIds(page);
    await page.locator(`[data-clip-id="${ids[1]}"]`).click();
    await page.keyboard.press('Delete');
    await expect.poll(() => clipIds(page)).toHaveLength(2);
    await page.keyboard.press('Control+z');
    await expect.poll(() => clipIds(page)).toHaveLength(3);
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(() => clipIds(page)).toHaveLength(2);
    await page.keyboard.press('Control+z');
    await expect.poll(() => clipIds(page)).toHaveLength(3);
    await page.keyboard.press('Control+y');
    await expect.poll(() => clipIds(page)).toHaveLength(2);
    await page.keyboard.press('Meta+z');
    await expect.poll(() => clipIds(page)).toHaveLength(3);
    await page.keyboard.press('Space');
    await expect.poll(() => page.getByTestId('edit-play').innerText()).toBe('暂停');
    await page.keyboard.press('Space');
    await expect.poll(() => page.getByTestId('edit-play').innerText()).toBe('播放');

    // Typing in the caption: Delete, undo and Space stay in the entry.
    await page.locator(`[data-clip-id="${ids[0]}"]`).click();
    const caption = page.locator('input[data-testid=clip-caption], [data-testid=clip-caption] input');
    await caption.click();
    await caption.pressSequentially('台词 ');
    await page.keyboard.press('Delete');
    await page.keyboard.press('Control+z');
    await page.keyboard.press('Control+y');
    expect(await clipIds(page)).toHaveLength(3);
    expect(await page.getByTestId('edit-play').innerText()).toBe('播放');
    await caption.press('Enter');
    await expect.poll(() => page.locator(`[data-clip-id="${ids[0]}"]`).innerText()).toContain('字');
    await page.context().close();
  });

  it('asks before a mark change is dropped, and before adding a source already on the timeline', async () => {
    const now = Date.now();
    const page = await editor([
      six('st-two', {
        title: '第二条',
        videoUrl: '/media/clips/s2-2s.mp4',
        seconds: 2,
        shots: [],
        createdAt: now - 1000,
      }),
      six('st-six', { createdAt: now }),
    ]);
    await page.locator('[data-testid=edit-clip]').nth(2).waitFor();
    expect(await page.getByTestId('head-title').innerText()).toBe('雨夜重逢');
    // The mark is outside the undo stack, yet switching would lose it.
    await page.getByTestId('mark-custom').click();
    await page.getByTestId('source-select').click();
    await page.locator('.el-select-dropdown__item', { hasText: '第二条' }).click();
    await page.getByText('当前时间轴还有改动没保存，换一条片就全没了。').waitFor();
    await page.getByRole('button', { name: '留在这里' }).click();
    expect(await page.getByTestId('head-title').innerText()).toBe('雨夜重逢');
    expect(await page.getByTestId('mark-label').innerText()).toContain('本片会烧上的字：AI 生成内容');
    // The closed question no longer holds the shortcuts back.
    await page.locator('[data-testid=edit-clip]').first().click();
    await page.keyboard.press('Delete');
    await expect.poll(() => clipIds(page)).toHaveLength(2);
    await page.keyboard.press('Control+z');
    await expect.poll(() => clipIds(page)).toHaveLength(3);

    // "加入视频" with the open source chosen again asks first.
    await page.getByTestId('add-open').click();
    await page.locator('[data-source="st-six"]').getByText('已在时间轴').waitFor();
    await page.getByTestId('add-all').click();
    expect(await page.getByTestId('add-count').innerText()).toBe('已选 2 / 2（其中 1 条已在时间轴）');
    await page.getByTestId('add-run').click();
    await page
      .getByText(
        '其中 1 条已经在时间轴上了：雨夜重逢。再加一遍会在末尾重复出现（同一镜放两次），确定要继续吗？',
      )
      .waitFor();
    await page.getByRole('button', { name: '仍要加入' }).click();
    await toastShown(page, '已把 2 条视频接到时间轴末尾（合计 8.0s）');
    expect(await clipIds(page)).toHaveLength(7);
    expect(await page.getByTestId('edit-total').innerText()).toBe('14.0s（原 6.0s）');
    await page.context().close();
  });

  it('previews the clip under the playhead at its speed, with its caption and look, and moves on at its end', async () => {
    const now = Date.now();
    const page = await editor([
      six('st-gone', {
        title: '过期',
        videoUrl: '/media/clips/gone.mp4',
        seconds: 3,
        shots: [],
        createdAt: now - 1000,
      }),
      six('st-six', { createdAt: now }),
    ]);
    await page.locator('[data-testid=edit-clip]').nth(2).waitFor();
    const video = page.getByTestId('edit-video');
    const ids = await clipIds(page);
    await page.locator(`[data-clip-id="${ids[0]}"]`).click();
    await page.getByTestId('speed-2').click();
    await expect.poll(() => page.getByTestId('edit-total').innerText()).toBe('5.0s（原 6.0s）');
    const caption = page.locator('input[data-testid=clip-caption], [data-testid=clip-caption] input');
    await caption.fill('台词');
    await caption.press('Enter');
    await page.getByTestId('filter-bw').click();
    await scrub(page, 0.5);
    await expect.poll(() => video.evaluate((v) => (v as HTMLVideoElement).playbackRate)).toBe(2);
    await expect.poll(() => video.evaluate((v) => (v as HTMLVideoElement).currentTime)).toBeCloseTo(1, 0);
    expect(await page.getByTestId('edit-caption').innerText()).toBe('台词');
    expect(await video.evaluate((v) => (v as HTMLVideoElement).style.filter)).toBe('grayscale(1)');
    expect(await page.locator(`[data-clip-id="${ids[0]}"]`).innerText()).toMatch(/2×[\s\S]*黑白[\s\S]*字/);

    // Playing from the start runs into the second clip at speed 1, its own look and no caption.
    await scrub(page, 0);
    await video.evaluate((v) => ((v as HTMLVideoElement).muted = true));
    await page.getByTestId('edit-play').click();
    await expect.poll(() => playhead(page)).toBeGreaterThan(1.3);
    expect(await video.evaluate((v) => (v as HTMLVideoElement).playbackRate)).toBe(1);
    expect(await video.evaluate((v) => (v as HTMLVideoElement).style.filter)).toBe('none');
    expect(await page.getByTestId('edit-caption').count()).toBe(0);
    await page.getByTestId('edit-play').click();

    // A source whose address is gone: the player's warning.
    await page.getByTestId('source-select').click();
    await page.locator('.el-select-dropdown__item', { hasText: '过期' }).click();
    await page.getByRole('button', { name: '不保存，继续' }).click();
    await toastShown(page, '这条片子暂时取不到（链接可能过期了），点「刷新」换一份新地址');
    await page.context().close();
  });

  it('asks on the back key with changes unsaved, and stays or leaves as answered', async () => {
    const page = await editor([six()]);
    await page.locator('[data-testid=edit-clip]').nth(2).waitFor();
    // Into the editor once more by the menu, so that the back key has a page of the program behind.
    await page.getByTestId('sidebar').getByText('创作中心').click();
    await page.getByTestId('home-view').waitFor();
    await page.getByTestId('sidebar').getByText('视频剪辑').click();
    await page.locator('[data-testid=edit-clip]').nth(2).waitFor();
    await page.getByTestId('mark-custom').click();
    const question = page.getByText('当前时间轴还有改动没保存，换过去就全没了。');
    await page.goBack();
    await question.waitFor();
    await page.getByRole('button', { name: '留在这里' }).click();
    await question.waitFor({ state: 'detached' });
    await page.waitForURL(/#\/edit$/);
    expect(await page.getByTestId('mark-custom').getAttribute('class')).toContain('is-active');
    await page.goBack();
    await question.waitFor();
    await page.getByRole('button', { name: '不保存，继续' }).click();
    await page.getByTestId('home-view').waitFor();
    expect(page.url()).toMatch(/#\/home$/);
    expect(errorsOf(page)).toEqual([]);
    await page.context().close();
  });

  it('merges a selection handed over from the render-jobs page, with its toast', async () => {
    const handoff = {
      label: '第一章 · 三镜',
      at: Date.now(),
      clips: [
        { taskId: 'rj-9:0', title: '镜头1', videoUrl: clipUrl(1, 2), seconds: 2 },
        { taskId: 'rj-9:1', title: '镜头2', videoUrl: clipUrl(2, 3), seconds: 0 },
        { taskId: 'rj-9:2', title: '镜头3', videoUrl: clipUrl(3, 2), seconds: 2 },
      ],
    };
    // The clip with no length is probed with a time limit: the page's clock stands still until
    // the hand-off is in, so a loaded machine cannot run the limit out.
    const page = await editor([six()], handoff, true);
    await toastShown(page, '已把 3 段按镜序接上时间轴');
    await pageClock(page).resume();
    expect(await page.getByTestId('edit-view').getAttribute('data-shape')).toBe('handoff');
    expect(await page.getByTestId('head-title').innerText()).toBe('第一章 · 三镜');
    expect(await clipIds(page)).toHaveLength(3);
    expect(await page.getByTestId('edit-total').innerText()).toBe('7.0s');
    // Read once: a reload opens the newest source instead.
    expect(await page.evaluate((k) => sessionStorage.getItem(k), HANDOFF_KEY)).toBeNull();
    // The project and export calls are the desktop program's.
    await page.getByTestId('project-save').click();
    await page.getByTestId('desktop-only-dialog').waitFor();
    expect(await page.getByTestId('desktop-only-dialog').innerText()).toContain('剪辑工程要保存成本地文件');
    await page.context().close();
  });

  it('takes a hand-off in even when the source list cannot be read', async () => {
    const handoff = {
      label: '列表读不到',
      at: Date.now(),
      clips: [{ taskId: 'rj-7:0', title: '镜头1', videoUrl: clipUrl(1, 2), seconds: 2 }],
    };
    harness.standin.addFault({ path: '/api/v1/studio/list', code: 5000, message: '服务开小差了' });
    const page = await editor([], handoff);
    await toastShown(page, '读取作品失败：');
    await toastShown(page, '已把 1 段按镜序接上时间轴');
    expect(await page.getByTestId('edit-view').getAttribute('data-shape')).toBe('handoff');
    await page.context().close();
  });

  it('knows a handed-over shot and its render-job source as one: the tag and the duplicate question', async () => {
    let jobId = '';
    const page = await editor([], async () => {
      jobId = await control().seedRenderJob({
        title: '同一镜',
        chapterNo: 2,
        shots: [{ seconds: 2 }, { seconds: 3 }],
      });
      return {
        label: '同一镜',
        at: Date.now(),
        clips: [
          {
            taskId: `${jobId}:0`,
            title: '镜头1',
            videoUrl: `${harness.standin.url}/media/render/${jobId}/0.mp4`,
            seconds: 2,
          },
        ],
      };
    });
    await toastShown(page, '已把 1 段按镜序接上时间轴');
    // The service lists the job's shots as its own works ("{job}-{i}"), merged with the job's.
    await page.getByTestId('add-open').click();
    await page.locator(`[data-source="${jobId}-0"]`).getByText('已在时间轴').waitFor();
    expect(await page.locator(`[data-source="${jobId}-1"]`).getByText('已在时间轴').count()).toBe(0);
    await page.locator(`[data-source="${jobId}-0"] .el-checkbox`).click();
    await page.getByTestId('add-run').click();
    await page.getByText('有重复素材').waitFor();
    await page.getByRole('button', { name: '取消' }).last().click();
    expect(await clipIds(page)).toHaveLength(1);
    await page.context().close();
  });

  it('shows no toast for a probe or a source list that answers after the page was left', async () => {
    // A hand-off clip without a length is probed; its clip answers late.
    harness.standin.addFault({ path: '/media/clips/s4-2s.mp4', delayMs: 2_500, times: 5 });
    const handoff = {
      label: '晚到',
      at: Date.now(),
      clips: [{ taskId: 'rj-8:0', title: '镜头1', videoUrl: clipUrl(4, 2), seconds: 0 }],
    };
    const page = await editor([six()], handoff);
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForTimeout(3_500);
    expect(await toasts(page)).toEqual([]);

    harness.standin.addFault({ path: '/api/v1/studio/list', delayMs: 2_000 });
    await page.evaluate(
      ([k, v]) => sessionStorage.setItem(k!, v!),
      [HANDOFF_KEY, JSON.stringify({ ...handoff, clips: [{ ...handoff.clips[0], seconds: 2 }] })],
    );
    await page.evaluate(() => (location.hash = '#/edit'));
    await page.getByTestId('edit-view').waitFor();
    await page.evaluate(() => (location.hash = '#/home'));
    await page.waitForTimeout(3_000);
    expect(await toasts(page)).toEqual([]);
    await page.context().close();
  });
});
