// The stand-in's render jobs over real sockets: a job moves one step per detail read, the prompt
// markers script its shots, failed shots give their credits back, finished ones become works
// items with real clips; cancel, retry, delete, the list, the off-peak quote and the pricing monitor;
// an off-peak job waiting for its window on the service's scripted clock and charged its price.

import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useStandin } from './fixture';
import { chapterThreeJob, signedMember, type Member } from './member';
import { controlHeaders } from './control';

const { standin, control } = useStandin();

interface Shot {
  index: number;
  status: string;
  seconds: number;
  duration: number;
  error: string;
  chargedCredits: number;
  videoUrl: string;
  downloadUrl: string;
}
interface Job {
  jobId: string;
  status: string;
  createdAt: number;
  finishedAt: number;
  bookId: string;
  total: number;
  succeed: number;
  failed: number;
  cancelled: number;
  pending: number;
  netCredits: number;
  shots: Shot[];
}

let me: Member;
beforeEach(async () => {
  me = await signedMember(standin, `m${Math.random().toString(36).slice(2)}`);
});

const balance = async () => (await me.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance;

function create(prompts: string[], extra: Record<string, unknown> = {}) {
  return me.data<{ jobId: string; total: number; note: string }>(
    'POST',
    '/api/v1/render/jobs',
    chapterThreeJob(
      prompts.map((prompt, index) => ({ index, shotId: `shot-${index}`, prompt, duration: 5 })),
      extra,
    ),
  );
}

const read = (jobId: string) => me.data<Job>('GET', `/api/v1/render/jobs/${encodeURIComponent(jobId)}`);

async function readUntilOver(jobId: string): Promise<Job> {
  for (let i = 0; i < 50; i++) {
    const job = await read(jobId);
    if (job.status === 'done' || job.status === 'cancelled') return job;
  }
  throw new Error(`job ${jobId} did not end`);
}

describe('stepping', () => {
  it('moves one step per detail read and charges each shot when it is handed over', async () => {
    const before = await balance();
    const { jobId, total } = await create(['a', 'b']);
    expect(total).toBe(2);
    const steps: string[] = [];
    for (let i = 0; i < 3; i++) {
      const j = await read(jobId);
      steps.push(`${j.status}:${j.shots.map((s) => s.status).join(',')}`);
    }
    expect(steps).toEqual(['running:submitted,pending', 'running:succeed,submitted', 'done:succeed,succeed']);
    const done = await read(jobId);
    expect(done).toMatchObject({
      total: 2,
      succeed: 2,
      failed: 0,
      pending: 0,
      netCredits: 20,
      bookId: 'book-17',
    });
    expect(done.finishedAt).toBeGreaterThan(0);
    expect(done.shots[1]).toMatchObject({
      seconds: 5,
      chargedCredits: 10,
      videoUrl: `/media/render/${jobId}/1.mp4`,
      downloadUrl: `/media/render/${jobId}/1.mp4`,
    });
    expect(await balance()).toBe(before - 20);
  });

  it.each([
    ['[fail:上游拒绝了]', 'failed', '上游拒绝了'],
    ['[min:5] 短镜', 'succeed', ''],
    ['[min:7] 短镜', 'failed', '本剧已锁定上游，它最短支持 7~10 秒'],
  ])('a shot "%s" of 5 s ends %s', async (prompt, status, error) => {
    const { jobId } = await create([prompt]);
    const job = await readUntilOver(jobId);
    expect(job.shots[0]).toMatchObject({ status, error });
  });

  it('keeps a "[stuck]" shot in work, and a cancel stops the shots after it', async () => {
    const { jobId } = await create(['[stuck] a', 'b', 'c']);
    for (let i = 0; i < 4; i++) await read(jobId);
    let job = await read(jobId);
    expect([job.status, job.shots.map((s) => s.status)]).toEqual([
      'running',
      ['submitted', 'pending', 'pending'],
    ]);
    const cancel = await me.data<{ note: string }>('POST', `/api/v1/render/jobs/${jobId}/cancel`);
    expect(cancel.note).toContain('2');
    job = await read(jobId);
    expect([job.status, job.cancelled, job.pending]).toEqual(['cancelled', 2, 1]);
    // The shots not handed over were never charged.
    expect(job.netCredits).toBe(10);
  });
});

describe('refunds and works items', () => {
  it('gives a failed shot its credits back and lists both shots as works', async () => {
    const before = await balance();
    const { jobId } = await create(['fine', '[fail:不合规]']);
    const job = await readUntilOver(jobId);
    expect([job.succeed, job.failed, job.netCredits]).toEqual([1, 1, 10]);
    expect(job.shots[1]!.chargedCredits).toBe(0);
    expect(await balance()).toBe(before - 10);
    const txs = await me.data<{ list: Array<{ amount: number; bizType: string }> }>(
      'GET',
      '/api/v1/credits/transactions',
    );
    expect(txs.list.map((t) => t.amount)).toEqual([10, -10, -10]);

    const { items } = await me.data<{ items: Record<string, unknown>[] }>(
      'GET',
      '/api/v1/studio/list?bookTitle=%E9%9B%A8%E5%A4%9C&chapterNo=3',
    );
    const byId = Object.fromEntries(items.map((w) => [w.taskId, w]));
    expect(byId[`${jobId}-0`]).toMatchObject({
      kind: 'video',
      taskStatus: 'succeed',
      shotIndex: 1,
      shotPart: 1,
      externalFrom: 'renderQueue',
      externalJobId: jobId,
      bookTitle: '雨夜',
      chapterNo: 3,
      seconds: 5,
      videoUrl: `/media/render/${jobId}/0.mp4`,
      downloadUrl: `/media/render/${jobId}/0.mp4`,
    });
    expect(byId[`${jobId}-1`]).toMatchObject({
      taskStatus: 'failed',
      shotIndex: 2,
      error: '不合规',
      refunded: true,
      videoUrl: '',
    });
  });

  it('fails a "[min:5]" shot of 3 s until it is retried at 5 s, and replaces its failed works item', async () => {
    const { jobId } = await create(['[min:5] 雨', 'ok'], {
      upstreamModel: 'standin-fast',
      shots: [
        { index: 0, prompt: '[min:5] 雨', duration: 3 },
        { index: 1, prompt: 'ok', duration: 3 },
      ],
    });
    let job = await readUntilOver(jobId);
    expect(job.shots[0]).toMatchObject({ status: 'failed', error: '本剧已锁定上游，它最短支持 5~10 秒' });

    // A plain retry fails again: the length is still too short.
    await me.data('POST', `/api/v1/render/jobs/${jobId}/shots/0/retry`, {});
    job = await readUntilOver(jobId);
    expect(job.shots[0]!.status).toBe('failed');

    await me.data('POST', `/api/v1/render/jobs/${jobId}/shots/0/retry`, { duration: 5 });
    job = await readUntilOver(jobId);
    expect(job.shots[0]).toMatchObject({ status: 'succeed', duration: 5, error: '' });
    const { items } = await me.data<{ items: Array<Record<string, unknown>> }>('GET', '/api/v1/studio/list');
    expect(items.filter((w) => w.taskId === `${jobId}-0`)).toMatchObject([{ taskStatus: 'succeed' }]);
  });

  it('re-queues every failed shot of a job', async () => {
    const { jobId } = await create(['[min:10] a', '[min:10] b', 'c']);
    let job = await readUntilOver(jobId);
    expect(job.failed).toBe(2);
    const retry = await me.data<{ note: string }>('POST', `/api/v1/render/jobs/${jobId}/retry`);
    expect(retry.note).toContain('2');
    job = await read(jobId);
    expect([job.status, job.failed, job.pending]).toEqual(['running', 0, 2]);
    const none = await me.data<{ note: string }>(
      'POST',
      `/api/v1/render/jobs/${(await create(['x'])).jobId}/retry`,
    );
    expect(none.note).toBe('这一批没有失败的镜头');
  });
});

describe('errors', () => {
  it.each<[string, number, string, unknown, string]>([
    ['an index that is not a number', 4000, '/shots/x/retry', {}, '[fail:x]'],
    ['a negative index', 4000, '/shots/-1/retry', {}, '[fail:x]'],
    ['an index the job lacks', 4040, '/shots/9/retry', {}, '[fail:x]'],
    ['a shot that did not fail', 4001, '/shots/0/retry', {}, 'a'],
    ['a length of 0', 4000, '/shots/0/retry', { duration: 0 }, '[fail:x]'],
    ['a length of 2.5', 4000, '/shots/0/retry', { duration: 2.5 }, '[fail:x]'],
  ])('answers %s with %i', async (_what, code, tail, body, prompt) => {
    const { jobId } = await create([prompt]);
    await readUntilOver(jobId);
    expect((await me.call('POST', `/api/v1/render/jobs/${jobId}${tail}`, body)).code).toBe(code);
  });

  it.each<[string, number, Record<string, unknown>]>([
    ['no shots', 4000, { shots: [] }],
    ['a shot without a prompt', 4000, { shots: [{ index: 0, prompt: ' ' }] }],
    ['an unknown model', 4000, { upstreamModel: 'nope' }],
    ['an unknown timing', 4000, { mode: 'later' }],
    [
      'more than the balance holds',
      4021,
      { shots: Array.from({ length: 40 }, (_, i) => ({ index: i, prompt: 'p' })) },
    ],
  ])('refuses a job with %s (%i)', async (_what, code, extra) => {
    const r = await me.call('POST', '/api/v1/render/jobs', {
      upstreamModel: 'standin-std',
      shots: [{ index: 0, prompt: 'p' }],
      ...extra,
    });
    expect(r.code).toBe(code);
  });

  it('knows only the caller’s own jobs, and none without a token', async () => {
    const { jobId } = await create(['a']);
    const other = await signedMember(standin, 'someone-else');
    expect((await other.call('GET', `/api/v1/render/jobs/${jobId}`)).code).toBe(4040);
    // An encoded id is one path segment: unknown, not another route.
    for (const odd of ['a%2Fb', 'a%3Fb'])
      expect(await me.call('GET', `/api/v1/render/jobs/${odd}`)).toMatchObject({ status: 200, code: 4040 });
    const anonymous = await signedMember(standin, null);
    expect((await anonymous.call('GET', '/api/v1/render/jobs')).status).toBe(401);
  });
});

describe('the list, deletion and the creation time', () => {
  it('lists the newest first with the status and limit asked, and the queue', async () => {
    const a = await create(['a']);
    const b = await create(['b']);
    await control.setJobCreatedAt(a.jobId, Date.now() + 60_000);
    await read(b.jobId);
    const all = await me.data<{ list: Job[]; queue: { running: number; queued: number } }>(
      'GET',
      '/api/v1/render/jobs',
    );
    expect(all.list.map((j) => j.jobId)).toEqual([a.jobId, b.jobId]);
    expect(all.list[0]).not.toHaveProperty('shots');
    expect(all.queue).toMatchObject({ running: 1, queued: 1 });
    const queued = await me.data<{ list: Job[] }>('GET', '/api/v1/render/jobs?status=queued&limit=5');
    expect(queued.list.map((j) => j.jobId)).toEqual([a.jobId]);
    const one = await me.data<{ list: Job[] }>('GET', '/api/v1/render/jobs?limit=1');
    expect(one.list).toHaveLength(1);
    expect((await me.call('GET', '/api/v1/render/jobs?limit=x')).code).toBe(4000);
  });

  it('deletes a job with its works items and its stored clips', async () => {
    const { jobId } = await create(['a']);
    await readUntilOver(jobId);
    expect((await fetch(`${standin.url}/media/render/${jobId}/0.mp4`, { method: 'GET' })).status).toBe(200);
    await me.data('DELETE', `/api/v1/render/jobs/${jobId}`);
    expect((await me.call('GET', `/api/v1/render/jobs/${jobId}`)).code).toBe(4040);
    const { items } = await me.data<{ items: Array<Record<string, unknown>> }>('GET', '/api/v1/studio/list');
    expect(items.filter((w) => w.externalJobId === jobId)).toEqual([]);
    expect((await fetch(`${standin.url}/media/render/${jobId}/0.mp4`)).status).toBe(404);
  });

  it('forgets jobs, works and charges on a reset of the service', async () => {
    const userId = 'resetting-member';
    me = await signedMember(standin, userId);
    const { jobId } = await create(['a']);
    await readUntilOver(jobId);
    expect(await balance()).toBe(190);
    await control.reset();
    me = await signedMember(standin, userId);
    expect((await me.data<{ list: Job[] }>('GET', '/api/v1/render/jobs')).list).toEqual([]);
    expect((await me.data<{ items: unknown[] }>('GET', '/api/v1/studio/list')).items).toEqual([]);
    expect(await balance()).toBe(200);
  });

  it('refuses a creation time for an unknown job', async () => {
    await expect(control.setJobCreatedAt('rj-none', 1)).rejects.toThrow(/资源不存在/);
  });
});

describe('pricing', () => {
  it.each<[string, Record<string, number>]>([
    ['', { totalCredits: 10, offPeakTotalCredits: 7, saveCredits: 3 }],
    ['?durations=5,10', { totalCredits: 30, offPeakTotalCredits: 21, saveCredits: 3 }],
    [
      '?shotSeconds=10&modelKey=standin-std&quality=hd&durations=10',
      { totalCredits: 30, offPeakTotalCredits: 21, saveCredits: 9 },
    ],
    ['?modelKey=standin-fast&shotSeconds=2', { totalCredits: 2, offPeakTotalCredits: 2, saveCredits: 0 }],
  ])('quotes the off-peak price of "%s"', async (query, want) => {
    const q = await me.data('GET', `/api/v1/pricing/offpeak${query}`);
    expect(q).toEqual({ offPeakCheaper: true, windowLabel: '00:00–08:00', savePercent: 30, ...want });
  });

  it.each(['?modelKey=nope', '?durations=5,x', '?shotSeconds=0.5'])(
    'refuses the off-peak quote of "%s"',
    async (query) => {
      expect((await me.call('GET', `/api/v1/pricing/offpeak${query}`)).code).toBe(4000);
    },
  );

  it('answers the pricing monitor only with the administrator token, which it never logs', async () => {
    const token = 'admin-' + Math.random().toString(36).slice(2);
    const monitor = '/api/v1/admin/pricing/monitor';
    // The monitor is an administrator's: a member with the right token is refused as well.
    const member = me;
    me = await signedMember(standin, 'pricing-admin');
    await fetch(`${standin.url}/api/v1/standin/account/role`, {
      method: 'POST',
      headers: controlHeaders(standin.controlSecret),
      body: JSON.stringify({ userId: 'pricing-admin', role: 'admin' }),
    });
    expect((await me.call('GET', monitor, undefined, { 'X-Admin-Token': token })).code).toBe(4030);
    await control.setAdminToken(token);
    const wrong = await me.call('GET', monitor, undefined, { 'X-Admin-Token': token + 'x' });
    expect([wrong.status, wrong.code]).toEqual([403, 4030]);
    expect((await me.call('GET', monitor)).code).toBe(4030);
    // The period is the service's clock's: 20:30 is the peak.
    await control.setClock(new Date(2026, 0, 2, 20, 30).getTime());
    const { jobId } = await create(['a']);
    await read(jobId);
    const right = await me.call<{ cache: { peakHour: string }; log: Array<{ taskId: string }> }>(
      'GET',
      monitor,
      undefined,
      { 'X-Admin-Token': token },
    );
    expect(right.code).toBe(0);
    expect(right.data.cache.peakHour).toBe('peak');
    expect(right.data.log[0]).toMatchObject({ taskId: `${jobId}-0`, peakHour: 'peak', coef: 1 });
    await control.setClock(null);
    expect((await member.call('GET', monitor, undefined, { 'X-Admin-Token': token })).code).toBe(4030);
    expect(JSON.stringify(standin.requestLog())).not.toContain(token);
  });
});

describe('an off-peak job', () => {
  /** A time of 2 January 2026 at `hour`:30, this machine's local time (the service's too). */
  const at = (hour: number) => new Date(2026, 0, 2, hour, 30).getTime();
  const offPeakTotal = async (durations: number[]) =>
    (
      await me.data<{ offPeakTotalCredits: number; totalCredits: number }>(
        'GET',
        `/api/v1/pricing/offpeak?modelKey=standin-std&quality=std&durations=${durations.join(',')}`,
      )
    ).offPeakTotalCredits;
  afterEach(() => control.setClock(null));

  it('waits queued and uncharged before its window, then runs at the off-peak price it was quoted', async () => {
    await control.setClock(at(21));
    const before = await balance();
    const price = await offPeakTotal([5, 5]);
    const { jobId, note } = await create(['a', 'b'], { mode: 'offpeak' });
    expect(note).toBe('排在 00:00–08:00 自动开跑');
    for (let i = 0; i < 3; i++)
      expect(await read(jobId)).toMatchObject({ status: 'queued', netCredits: 0, pending: 2 });
    expect(await balance()).toBe(before);

    await control.setClock(at(1));
    const done = await readUntilOver(jobId);
    expect(done).toMatchObject({ status: 'done', succeed: 2, mode: 'offpeak', netCredits: price });
    expect(done.shots.map((s) => s.chargedCredits)).toEqual([7, 7]);
    expect(await balance()).toBe(before - price);
  });

  it('runs at once inside its window and, once begun, to its end after the window closed', async () => {
    await control.setClock(at(7));
    const { jobId } = await create(['a', 'b', 'c'], { mode: 'offpeak' });
    expect(await read(jobId)).toMatchObject({ status: 'running' });
    await control.setClock(at(9));
    expect(await readUntilOver(jobId)).toMatchObject({ status: 'done', succeed: 3, netCredits: 21 });
  });

  it('a job for now runs at once at the full price whatever the hour', async () => {
    await control.setClock(at(1));
    const { jobId } = await create(['a']);
    expect(await readUntilOver(jobId)).toMatchObject({ status: 'done', netCredits: 10 });
  });

  it('is taken when the balance holds its off-peak price, though not the price for now', async () => {
    // 200 credits: 21 shots cost 210 now and 147 off-peak.
    const shots = Array.from({ length: 21 }, (_x, i) => `镜${i}`);
    expect((await me.call('POST', '/api/v1/render/jobs', chapterThreeJob(shotsOf(shots)))).code).toBe(4021);
    await control.setClock(at(3));
    const { jobId } = await create(shots, { mode: 'offpeak' });
    expect((await readUntilOver(jobId)).netCredits).toBe(147);
    expect(await balance()).toBe(200 - 147);
  });

  it.each<[string, unknown, number, number]>([
    ['without the secret', { at: 1 }, 403, 4030],
    ['a time that is not a number', { at: '01:00' }, 200, 4000],
    ['a time before the epoch', { at: -1 }, 200, 4000],
  ])('refuses a clock %s', async (_n, body, status, code) => {
    const res = await fetch(`${standin.url}/__standin/clock`, {
      method: 'POST',
      headers:
        status === 403 ? { 'Content-Type': 'application/json' } : controlHeaders(standin.controlSecret),
      body: JSON.stringify(body),
    });
    expect(res.status).toBe(status);
    expect(((await res.json()) as { code: number }).code).toBe(code);
  });
});

function shotsOf(prompts: string[]) {
  return prompts.map((prompt, index) => ({ index, shotId: `shot-${index}`, prompt, duration: 5 }));
}
