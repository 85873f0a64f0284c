import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStorage } from '../../tests/standin/memoryStorage';

type Store = ReturnType<typeof import('./connectivity').useConnectivityStore>;

let store: Store;
let mod: typeof import('./connectivity');
let answers: Array<number | Error | 'hang'>;
let fetchMock: ReturnType<typeof vi.fn>;

beforeEach(async () => {
  vi.useFakeTimers();
  vi.resetModules();
  installMemoryStorage();
  answers = [];
  fetchMock = vi.fn((_url: string, init: RequestInit) => {
    const next = answers.shift() ?? 200;
    if (next === 'hang') {
      return new Promise((_ok, bad) =>
        init.signal!.addEventListener('abort', () => bad(new DOMException('aborted', 'AbortError'))),
      );
    }
    if (next instanceof Error) return Promise.reject(next);
    return Promise.resolve(new Response('{}', { status: next }));
  });
  vi.stubGlobal('fetch', fetchMock);
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  mod = await import('./connectivity');
  store = mod.useConnectivityStore();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

/** Times (ms after start) at which probes were sent while advancing the clock. */
async function probeTimes(total: number): Promise<number[]> {
  const t0 = Date.now();
  const seen: number[] = [];
  let count = fetchMock.mock.calls.length;
  for (let t = 0; t <= total; t += 100) {
    await vi.advanceTimersByTimeAsync(t === 0 ? 0 : 100);
    while (fetchMock.mock.calls.length > count) {
      seen.push(Date.now() - t0);
      count++;
    }
  }
  return seen;
}

describe('probe schedule', () => {
  it('failures back off 1.5, 3, 6, 12 and 12 s; a success resets the sequence', async () => {
    const down = new TypeError('Failed to fetch');
    answers = [down, down, down, down, down, down, 200, down, down];
    store.start();
    const times = await probeTimes(60_000);
    // probe at 0, then 1.5, 4.5, 10.5, 22.5, 34.5 s; the seventh (46.5 s) succeeds; then 30 s confirmation.
    expect(times.slice(0, 7)).toEqual([0, 1500, 4500, 10500, 22500, 34500, 46500]);
    expect(store.status).toBe('online');
    expect(store.failStreak).toBe(0);
    // From 60 s on: the confirmation at 76.5 s fails, and the back-off starts again at 1.5 s, 3 s.
    expect(await probeTimes(22_000)).toEqual([16_500, 18_000, 21_000]);
  });

  it('coming online schedules exactly one confirmation 30 s later and then nothing', async () => {
    answers = [new TypeError('Failed to fetch'), 200, 200, 200];
    store.start();
    expect(await probeTimes(200_000)).toEqual([0, 1500, 31500]);
    expect(store.status).toBe('online');
  });

  it('start followed at once by ensureProbed sends one probe', async () => {
    store.start();
    const ok = store.ensureProbed();
    await vi.advanceTimersByTimeAsync(0);
    expect(await ok).toBe(true);
    expect(fetchMock).toHaveBeenCalledTimes(1);
    const [url, init] = fetchMock.mock.calls[0]!;
    expect(url).toBe('https://api.lanchuanfang.com/api/v1/capabilities');
    expect(init).toMatchObject({ method: 'GET', cache: 'no-store', headers: { Accept: 'application/json' } });
    expect(await store.ensureProbed()).toBe(true);
    expect(fetchMock).toHaveBeenCalledTimes(1);
  });

  it('nothing is scheduled before start, though reports change the state', async () => {
    store.reportFail('无法连接到云端');
    expect([store.status, store.failStreak, store.lastReason]).toEqual(['offline', 1, '无法连接到云端']);
    store.reportOk();
    expect(store.status).toBe('online');
    await vi.advanceTimersByTimeAsync(120_000);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it('recheck resets the streak and probes now', async () => {
    answers = [new TypeError('Failed to fetch'), new TypeError('Failed to fetch'), 200];
    store.start();
    await probeTimes(2000);
    expect(store.failStreak).toBe(2);
    const p = store.recheck();
    expect(store.status).toBe('unknown');
    expect(await p).toBe(true);
    expect([store.status, store.failStreak]).toEqual(['online', 0]);
  });
});

describe('probe outcomes', () => {
  it('an HTTP 502 answer is online with the gateway reason', async () => {
    answers = [502];
    expect(await store.probe()).toBe(true);
    expect([store.status, store.lastReason, store.isOnline, store.blocksBusiness]).toEqual([
      'online',
      '网关返回 HTTP 502',
      true,
      false,
    ]);
  });

  it('a probe without an answer for 8 s is offline with the time-out reason', async () => {
    answers = ['hang'];
    const p = store.probe();
    expect(store.probing).toBe(true);
    void store.probe();
    expect(fetchMock).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(8000);
    expect(await p).toBe(false);
    expect([store.status, store.lastReason, store.probing, store.blocksBusiness]).toEqual([
      'offline',
      '云端 8 秒无响应（连接超时）',
      false,
      true,
    ]);
  });

  it.each([
    [new TypeError('Failed to fetch'), '无法连接到云端（请求发不出去）'],
    [new TypeError('NetworkError when attempting to fetch resource.'), '无法连接到云端（请求发不出去）'],
    [new TypeError('Load failed'), '无法连接到云端（请求发不出去）'],
    [new Error('net::err_connection_refused'), '无法连接到云端（请求发不出去）'],
    [new Error('証明書エラー'), '証明書エラー'],
    [new Error(''), '无法连接到云端'],
  ])('a probe failing with %s gives %j', async (err, reason) => {
    answers = [err];
    expect(await store.probe()).toBe(false);
    expect(store.lastReason).toBe(reason);
  });

  it('the window events: offline goes offline, online probes', async () => {
    const target = new EventTarget();
    vi.stubGlobal('window', target);
    store.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(store.status).toBe('online');
    target.dispatchEvent(new Event('offline'));
    expect([store.status, store.lastReason]).toEqual(['offline', '系统报告网络已断开']);
    target.dispatchEvent(new Event('online'));
    await vi.advanceTimersByTimeAsync(0);
    expect(store.status).toBe('online');
    expect(fetchMock).toHaveBeenCalledTimes(2);
  });
});

it('backoffDelay', () => {
  expect([1, 2, 3, 4, 5, 9].map((n) => mod.backoffDelay(n))).toEqual([1500, 3000, 6000, 12000, 12000, 12000]);
});
