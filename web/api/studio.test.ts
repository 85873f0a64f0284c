// The studio, render-job and price calls through the real client (signed, against the stand-in's
// handshake), their own routes answered by a fetch stub; the task poller on a fake clock; the
// display functions and the change signals.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useStandin } from '@/../tests/standin/fixture';
import { freshPage } from '@/../tests/kits/standinTestKit';
import { ApiError } from './errors';
import type * as Studio from './studio';

const { standin } = useStandin();

interface Sent {
  method: string;
  path: string;
  query: Record<string, string>;
  search: string;
  body: unknown;
  headers: Record<string, string>;
}

let sent: Sent[];
let answer: { code: number; message?: string; data?: unknown };
let shown: unknown[];
let studio: typeof Studio;
let api: Awaited<ReturnType<typeof freshPage>>['api'];

beforeEach(async () => {
  sent = [];
  shown = [];
  answer = { code: 0, data: {} };
  const realFetch = globalThis.fetch;
  vi.stubGlobal('fetch', async (input: string, init: RequestInit = {}) => {
    const url = new URL(String(input));
    if (!/^\/api\/v1\/(studio|render|pricing|admin)\//.test(url.pathname)) return realFetch(input, init);
    sent.push({
      method: String(init.method),
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      search: url.search,
      body: init.body === undefined ? undefined : JSON.parse(String(init.body)),
      headers: { ...(init.headers as Record<string, string>) },
    });
    return new Response(JSON.stringify({ message: '', data: null, ...answer }), {
      headers: { 'content-type': 'application/json' },
    });
  });
  ({ api } = await freshPage(standin.url, {
    ui: { toast: (type, text) => shown.push([type, text]), alert: (text) => shown.push(['alert', text]) },
  }));
  studio = await import('./studio');
});

afterEach(() => {
  vi.unstubAllGlobals();
});

describe('remote calls', () => {
  it.each<[string, (s: typeof Studio) => Promise<unknown>, string, string, string, unknown]>([
    ['options', (s) => s.fetchStudioOptions(), 'GET', '/api/v1/studio/options', '', undefined],
    [
      'quote',
      (s) => s.quoteStudioPrice({ modelKey: 'm', qualityKey: 'q', seconds: 5 }),
      'POST',
      '/api/v1/studio/quote',
      '',
      { modelKey: 'm', qualityKey: 'q', seconds: 5 },
    ],
    [
      'task with / and ?',
      (s) => s.getStudioTask('a/b?c'),
      'GET',
      '/api/v1/studio/tasks/a%2Fb%3Fc',
      '',
      undefined,
    ],
    ['delete task', (s) => s.deleteStudioTask('t 1'), 'DELETE', '/api/v1/studio/tasks/t%201', '', undefined],
    ['list, nothing given', (s) => s.listStudioTasks(), 'GET', '/api/v1/studio/list', '', undefined],
    [
      'list, chapter 0 left out',
      (s) => s.listStudioTasks({ bookTitle: '雨夜', chapterNo: 0, limit: 1000 }),
      'GET',
      '/api/v1/studio/list',
      '?bookTitle=%E9%9B%A8%E5%A4%9C&limit=1000',
      undefined,
    ],
    [
      'list, chapter 3',
      (s) => s.listStudioTasks({ chapterNo: 3 }),
      'GET',
      '/api/v1/studio/list',
      '?chapterNo=3',
      undefined,
    ],
    ['works', (s) => s.listStudioWorks(), 'GET', '/api/v1/studio/list', '?include=image', undefined],
    ['jobs', (s) => s.listRenderJobs({ limit: 200 }), 'GET', '/api/v1/render/jobs', '?limit=200', undefined],
    ['job with /', (s) => s.getRenderJob('j/1'), 'GET', '/api/v1/render/jobs/j%2F1', '', undefined],
    ['cancel', (s) => s.cancelRenderJob('j?1'), 'POST', '/api/v1/render/jobs/j%3F1/cancel', '', undefined],
    ['retry', (s) => s.retryRenderJob('j1'), 'POST', '/api/v1/render/jobs/j1/retry', '', undefined],
    [
      'retry a shot',
      (s) => s.retryRenderJobShot('j/1', 2, { duration: 5 }),
      'POST',
      '/api/v1/render/jobs/j%2F1/shots/2/retry',
      '',
      { duration: 5 },
    ],
    ['delete job', (s) => s.deleteRenderJob('j/1'), 'DELETE', '/api/v1/render/jobs/j%2F1', '', undefined],
    ['off-peak, bare', (s) => s.getOffPeakQuote(), 'GET', '/api/v1/pricing/offpeak', '', undefined],
    [
      'off-peak, durations',
      (s) => s.getOffPeakQuote({ shotSeconds: 5, modelKey: 'm', durations: [5, 10] }),
      'GET',
      '/api/v1/pricing/offpeak',
      '?shotSeconds=5&modelKey=m&durations=5%2C10',
      undefined,
    ],
    ['monitor', (s) => s.getPricingMonitor('tok'), 'GET', '/api/v1/admin/pricing/monitor', '', undefined],
  ])('%s', async (_name, call, method, path, search, body) => {
    await call(studio);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({ method, path, search });
    expect(sent[0]!.body).toEqual(body);
  });

  it('the durations go as one list joined by ","', async () => {
    await studio.getOffPeakQuote({ durations: [5, 10] });
    expect(sent[0]!.query).toEqual({ durations: '5,10' });
  });

  it('the administrator token goes in its header only', async () => {
    const log = vi.spyOn(console, 'log');
    const warn = vi.spyOn(console, 'warn');
    await studio.getPricingMonitor('secret-token-1');
    expect(sent[0]!.headers['X-Admin-Token']).toBe('secret-token-1');
    expect(sent[0]!.search).toBe('');
    expect(JSON.stringify([log.mock.calls, warn.mock.calls])).not.toContain('secret-token-1');
    expect(JSON.stringify(localStorage)).not.toContain('secret-token-1');
  });

  it.each([-1, 1.5, Number.NaN])('a shot index of %s sends nothing', async (index) => {
    await expect(studio.retryRenderJobShot('j1', index)).rejects.toThrow(studio.BAD_SHOT_INDEX_TEXT);
    expect(sent).toEqual([]);
  });

  it.each<[string, (s: typeof Studio) => Promise<unknown>, boolean]>([
    ['quote', (s) => s.quoteStudioPrice({ modelKey: 'm', qualityKey: 'q', seconds: 5 }), true],
    ['task', (s) => s.getStudioTask('t1'), true],
    ['off-peak', (s) => s.getOffPeakQuote(), true],
    ['monitor', (s) => s.getPricingMonitor('x'), true],
    ['options', (s) => s.fetchStudioOptions(), false],
    ['job', (s) => s.getRenderJob('j1'), false],
  ])('a failed %s call shows itself: %s is silent', async (_name, call, silent) => {
    answer = { code: 5000, message: '坏了' };
    await expect(call(studio)).rejects.toBeInstanceOf(api.ApiError);
    expect(shown).toEqual(silent ? [] : [['error', '坏了']]);
  });
});

describe('waitStudioTask', () => {
  function fakeClock() {
    let now = 0;
    const sleeps: number[] = [];
    return {
      sleeps,
      clock: {
        now: () => now,
        sleep: async (ms: number) => {
          sleeps.push(ms);
          now += ms;
        },
      },
    };
  }
  const rate = () => new ApiError({ code: 4290, message: '请求过于频繁' });
  const server = () => new ApiError({ code: 5000, message: '服务异常' });

  it.each<[string, (Studio.StudioTask | Error)[], string | null, number[], number]>([
    [
      'done on the third read',
      [
        { taskId: 't', taskStatus: 'processing' },
        { taskId: 't', taskStatus: 'processing' },
        { taskId: 't', taskStatus: 'succeed' },
      ],
      'succeed',
      [3000, 3000],
      3,
    ],
    [
      'three rate limits cost one interval each',
      [
        { taskId: 't', taskStatus: 'submitted' },
        rate(),
        rate(),
        rate(),
        { taskId: 't', taskStatus: 'failed' },
      ],
      'failed',
      [3000, 3000, 3000, 3000],
      2,
    ],
    [
      'another error waits 1.5 s more',
      [{ taskId: 't', taskStatus: 'submitted' }, server(), { taskId: 't', taskStatus: 'succeed' }],
      'succeed',
      [3000, 1500, 3000],
      2,
    ],
  ])('%s', async (_name, reads, status, sleeps, ticks) => {
    const { clock, sleeps: slept } = fakeClock();
    const onTick = vi.fn();
    const read = vi.fn(async () => {
      const next = reads.shift()!;
      if (next instanceof Error) throw next;
      return next;
    });
    const task = await studio.waitStudioTask('t', { clock, read, onTick });
    expect(task.taskStatus).toBe(status);
    expect(slept).toEqual(sleeps);
    expect(onTick).toHaveBeenCalledTimes(ticks);
  });

  it('a task that keeps processing is answered after twelve minutes with that state', async () => {
    const { clock, sleeps } = fakeClock();
    const task = await studio.waitStudioTask('t', {
      clock,
      read: async () => ({ taskId: 't', taskStatus: 'processing' }),
    });
    expect(task.taskStatus).toBe('processing');
    expect(sleeps.reduce((a, b) => a + b, 0)).toBe(720_000);
  });

  it.each([
    ['signed out', new ApiError({ code: 4011 })],
    ['task gone', new ApiError({ code: 4040 })],
    ['HTTP 404', new ApiError({ code: 5000, httpStatus: 404 })],
  ])('ends with the error when %s', async (_name, err) => {
    const { clock, sleeps } = fakeClock();
    let n = 0;
    const read = async () => {
      if (n++ === 0) return { taskId: 't', taskStatus: 'processing' };
      throw err;
    };
    await expect(studio.waitStudioTask('t', { clock, read })).rejects.toBe(err);
    expect(sleeps).toEqual([3000]);
  });

  it('an aborted wait reads no more and rejects; nothing is ticked after the abort', async () => {
    const { clock } = fakeClock();
    const stop = new AbortController();
    const onTick = vi.fn();
    let reads = 0;
    const read = async () => {
      reads++;
      if (reads === 2) stop.abort();
      return { taskId: 't', taskStatus: 'processing' };
    };
    const err = await studio
      .waitStudioTask('t', { clock, read, onTick, signal: stop.signal })
      .catch((e) => e);
    expect(studio.isAbortError(err)).toBe(true);
    expect([reads, onTick.mock.calls.length]).toEqual([2, 1]);
    const before = new AbortController();
    before.abort();
    const never = vi.fn();
    await expect(studio.waitStudioTask('t', { clock, read: never, signal: before.signal })).rejects.toThrow();
    expect(never).not.toHaveBeenCalled();
  });

  it('a failed first read is passed on', async () => {
    const err = server();
    await expect(
      studio.waitStudioTask('t', { clock: fakeClock().clock, read: () => Promise.reject(err) }),
    ).rejects.toBe(err);
  });

  it('reads the task through the silent call by default', async () => {
    answer = { code: 0, data: { taskId: 't/1', taskStatus: 'succeed' } };
    const task = await studio.waitStudioTask('t/1', { clock: fakeClock().clock });
    expect(task.taskStatus).toBe('succeed');
    expect(sent.map((s) => s.path)).toEqual(['/api/v1/studio/tasks/t%2F1']);
  });
});

describe('display', () => {
  it.each<[Partial<Studio.StudioTask>, string]>([
    [{ title: '  雨夜\n 归人 ', prompt: 'p' }, '雨夜 归人'],
    [{ title: ' ', prompt: ' a  b ' }, 'a b'],
    [{ shots: [{ prompt: ' 第一镜 ' }] }, '第一镜'],
    [{}, ''],
  ])('title of %j is %s', (task, title) => {
    expect(studio.taskDisplayTitle(task as Studio.StudioTask)).toBe(title);
  });

  it.each<[Partial<Studio.StudioTask>, string]>([
    [{ shotIndex: 3, shotPart: 1 }, '第 3 镜'],
    [{ shotIndex: 3, shotPart: 2 }, '第 3 镜 · 第 2 段'],
    [{ shotIndex: 3.7 }, '第 3 镜'],
    [{}, ''],
    [{ shotIndex: 0, shotPart: 2 }, ''],
  ])('shot label of %j is %s', (task, label) => {
    expect(studio.shotPartLabel(task as Studio.StudioTask)).toBe(label);
  });

  it.each([
    ['a'.repeat(29), 'a'.repeat(29)],
    ['0123456789abcdef' + 'x'.repeat(2) + 'ABCDEFGHIJKL', '0123456789abcdef…ABCDEFGHIJKL'],
    ['  a   b  ', 'a b'],
  ])('middleEllipsis(%s)', (text, out) => {
    expect(studio.middleEllipsis(text)).toBe(out);
  });

  it.each<[Partial<Studio.StudioTask>, boolean, string]>([
    [{ videoUrl: 'r', localVideoUrl: 'l' }, false, 'r'],
    [{ videoUrl: 'r', localVideoUrl: 'l' }, true, 'l'],
    [{ localVideoUrl: 'l' }, false, 'l'],
    [{ videoUrl: 'r' }, true, 'r'],
    [{}, false, ''],
  ])('video URL of %j (local first: %s)', (task, local, url) => {
    expect(studio.pickTaskVideoUrl(task as Studio.StudioTask, local)).toBe(url);
  });
});

describe('change signals', () => {
  it('carry the deleted ids of the last change and count every change', async () => {
    const sync = await import('@/stores/handoffs/renderSync');
    const ids = ['j1', 'j2'];
    sync.notifyJobsChanged({ deleted: ids });
    ids.push('j3');
    expect(sync.jobsDeletedIds.value).toEqual(['j1', 'j2']);
    sync.notifyJobsChanged();
    expect([sync.jobsChangedTick.value, sync.jobsDeletedIds.value]).toEqual([2, []]);
    sync.notifyWorksChanged({ deleted: [{ taskId: 't', jobId: 'j1', shotIndex: 0 }] });
    expect([sync.worksChangedTick.value, sync.worksDeletedItems.value]).toEqual([
      1,
      [{ taskId: 't', jobId: 'j1', shotIndex: 0 }],
    ]);
  });
});
