// The stand-in's video studio over real sockets: options, quotes, generation tasks (charged,
// stepped per read, scripted by prompt markers, refunded on failure), the works list and deletion.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { beforeEach, describe, expect, it } from 'vitest';
import { useStandin } from './fixture';
import { signedMember, type Member } from './member';
import { controlHeaders } from './control';

const { standin } = useStandin();

interface Task {
  taskId: string;
  taskStatus: string;
  videoUrl: string;
  error: string;
  refunded: boolean;
  credits: number;
  seconds: number;
}

let me: Member;
beforeEach(async () => {
  me = await signedMember(standin, `s${Math.random().toString(36).slice(2)}`);
});

const balance = async () => (await me.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance;

function generate(prompt: string, extra: Record<string, unknown> = {}) {
  return me.data<{ taskId: string; balanceAfterDeduct: number }>('POST', '/api/v1/studio/generate', {
    prompt,
    title: '雨夜',
    seconds: 5,
    modelKey: 'standin-std',
    qualityKey: 'std',
    sound: true,
    shotMode: 'single',
    subjects: ['林雨'],
    ratio: '9:16',
    ...extra,
  });
}

const task = (id: string) => me.data<Task>('GET', `/api/v1/studio/tasks/${id}`);

describe('options and quotes', () => {
  it('offers a 5/10 s model and a 2/3 s model with their qualities and suppliers', async () => {
    const o = await me.data<{
      models: Array<{
        key: string;
        durations: number[];
        qualities: Array<{ key: string }>;
        available: boolean;
      }>;
      suppliers: Array<{ code: string; recommended: string; count: number }>;
      limits: { maxCount: number; maxShotPromptLen: number; maxInflight: number };
      defaultModel: string;
      rules: unknown;
    }>('GET', '/api/v1/studio/options');
    expect(o.models.map((m) => [m.key, m.durations, m.available])).toEqual([
      ['standin-std', [5, 10], true],
      ['standin-fast', [2, 3], true],
      ['standin-cine', [5], false],
    ]);
    expect(o.suppliers.map((s) => [s.code, s.recommended, s.count])).toEqual([
      ['standin-a', 'standin-std', 1],
      ['standin-b', 'standin-fast', 2],
    ]);
    expect(o.limits).toEqual({ maxCount: 4, maxShotPromptLen: 512, maxPromptLen: 2000, maxInflight: 3 });
    expect([o.defaultModel, o.rules]).toEqual(['standin-std', null]);
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['5 s standard', { modelKey: 'standin-std', qualityKey: 'std', seconds: 5 }, { credits: 10, seconds: 5 }],
    [
      '7 s billed as 10',
      { modelKey: 'standin-std', qualityKey: 'std', seconds: 7 },
      { credits: 20, seconds: 10 },
    ],
    [
      '12 s billed as 10',
      { modelKey: 'standin-std', qualityKey: 'hd', seconds: 12 },
      { credits: 30, seconds: 10 },
    ],
    [
      'two copies',
      { modelKey: 'standin-std', qualityKey: 'std', seconds: 5, count: 2 },
      { credits: 20, creditsEach: 10 },
    ],
    ['2 s fast', { modelKey: 'standin-fast', qualityKey: 'std', seconds: 2 }, { credits: 2, seconds: 2 }],
    [
      '4 s fast billed as 3',
      { modelKey: 'standin-fast', seconds: 4 },
      { credits: 3, seconds: 3, qualityLabel: '标准' },
    ],
  ])('quotes %s', async (_what, body, want) => {
    expect(await me.data('POST', '/api/v1/studio/quote', body)).toMatchObject(want);
  });

  it.each<[string, Record<string, unknown>]>([
    ['an unknown model', { modelKey: 'nope', seconds: 5 }],
    ['an unknown quality', { modelKey: 'standin-fast', qualityKey: 'hd', seconds: 2 }],
    ['a length that is not whole', { modelKey: 'standin-std', seconds: 2.5 }],
    ['five copies', { modelKey: 'standin-std', seconds: 5, count: 5 }],
  ])('refuses a quote with %s (4000)', async (_what, body) => {
    expect((await me.call('POST', '/api/v1/studio/quote', body)).code).toBe(4000);
  });
});

describe('generation tasks', () => {
  it('charges at submission and moves one step per read to a real clip', async () => {
    const before = await balance();
    const { taskId, balanceAfterDeduct } = await generate('雨夜街头');
    expect(balanceAfterDeduct).toBe(before - 10);
    expect((await task(taskId)).taskStatus).toBe('processing');
    const done = await task(taskId);
    expect(done).toMatchObject({
      taskStatus: 'succeed',
      seconds: 5,
      videoUrl: `/media/studio/${taskId}.mp4`,
    });
    const res = await fetch(standin.url + done.videoUrl, { headers: { Range: 'bytes=0-7' } });
    expect([res.status, res.headers.get('content-type')]).toEqual([206, 'video/mp4']);
    expect(
      Buffer.from(await res.arrayBuffer())
        .subarray(4, 8)
        .toString('latin1'),
    ).toBe('ftyp');
  });

  it('fails a "[fail:<text>]" task with the text and gives the credits back; "[stuck]" stays', async () => {
    const before = await balance();
    const failed = await generate('[fail:画面不合规] 雨');
    await task(failed.taskId);
    expect(await task(failed.taskId)).toMatchObject({
      taskStatus: 'failed',
      error: '画面不合规',
      refunded: true,
    });
    expect(await balance()).toBe(before);
    const stuck = await generate('[stuck] 雨');
    for (let i = 0; i < 4; i++) await task(stuck.taskId);
    expect((await task(stuck.taskId)).taskStatus).toBe('processing');
    expect((await fetch(`${standin.url}/media/studio/${stuck.taskId}.mp4`)).status).toBe(404);
  });

  it('fails a "[fail]" task without a text; the unavailable model cannot be ordered', async () => {
    const bare = await generate('[fail] 雨');
    await task(bare.taskId);
    expect(await task(bare.taskId)).toMatchObject({ taskStatus: 'failed', error: '', refunded: true });
    expect(
      (
        await me.call('POST', '/api/v1/studio/generate', {
          prompt: 'p',
          modelKey: 'standin-cine',
          seconds: 5,
        })
      ).code,
    ).toBe(4000);
  });

  it.each([
    ['9:16', 360, 640],
    ['1:1', 480, 480],
    ['16:9', 640, 360],
  ])('a %s clip is %d x %d of the asked seconds', async (ratio, width, height) => {
    const { taskId } = await generate('雨', { ratio, modelKey: 'standin-fast', seconds: 2 });
    await task(taskId);
    const done = await task(taskId);
    const file = join(mkdtempSync(join(tmpdir(), 'studio-clip-')), 'c.mp4');
    writeFileSync(file, Buffer.from(await (await fetch(standin.url + done.videoUrl)).arrayBuffer()));
    const probe = JSON.parse(
      execFileSync('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file], {
        encoding: 'utf8',
      }),
    ) as { streams: { codec_type: string; width?: number; height?: number }[]; format: { duration: string } };
    const video = probe.streams.find((st) => st.codec_type === 'video')!;
    expect([video.width, video.height]).toEqual([width, height]);
    expect(Number(probe.format.duration)).toBeCloseTo(2, 0);
  });

  it('the options can be told to charge nothing and to have no price source, until reset', async () => {
    const set = (body: unknown) =>
      fetch(`${standin.url}/api/v1/standin/studio/options`, {
        method: 'POST',
        headers: controlHeaders(standin.controlSecret),
        body: JSON.stringify(body),
      });
    await set({ charge: false, priceSource: 'unpriced' });
    const o = await me.data<{ charge: unknown; priceSource: string }>('GET', '/api/v1/studio/options');
    expect([o.charge, o.priceSource]).toEqual([false, 'unpriced']);
    await set({});
    const back = await me.data<{ charge: unknown; priceSource: string }>('GET', '/api/v1/studio/options');
    expect([back.charge, back.priceSource]).toEqual(['per-clip', 'standin']);
  });

  it.each<[string, Record<string, unknown>, number]>([
    ['an empty prompt', { prompt: '  ' }, 4000],
    ['an unknown model', { modelKey: 'nope' }, 4000],
    ['more than the balance holds', { modelKey: 'standin-std', qualityKey: 'hd', seconds: 10 }, 4021],
  ])('refuses %s', async (_what, extra, code) => {
    // 200 credits hold six 10 s clips of 30 credits; the seventh is refused.
    if (code === 4021) for (let i = 0; i < 6; i++) await generate('p', extra);
    expect(
      (
        await me.call('POST', '/api/v1/studio/generate', {
          prompt: 'p',
          seconds: 5,
          modelKey: 'standin-std',
          ...extra,
        })
      ).code,
    ).toBe(code);
  });

  it('needs a token to generate and knows only the caller’s tasks', async () => {
    const { taskId } = await generate('p');
    const other = await signedMember(standin, 'other-member');
    expect((await other.call('GET', `/api/v1/studio/tasks/${taskId}`)).code).toBe(4040);
    const anonymous = await signedMember(standin, null);
    const r = await anonymous.call('POST', '/api/v1/studio/generate', {
      prompt: 'p',
      modelKey: 'standin-std',
      seconds: 5,
    });
    expect([r.status, r.code]).toEqual([401, 4010]);
  });
});

describe('the works list and deletion', () => {
  it('filters by book, chapter and limit, newest first, and deletes one', async () => {
    const a = await generate('a', { bookTitle: '雨夜', chapterNo: 2 });
    const b = await generate('b', { bookTitle: '雨夜', chapterNo: 3 });
    const c = await generate('c', { bookTitle: '晴天', chapterNo: 3 });
    const ids = async (query: string) =>
      (await me.data<{ items: Task[] }>('GET', `/api/v1/studio/list${query}`)).items.map((t) => t.taskId);
    expect(new Set(await ids(''))).toEqual(new Set([a.taskId, b.taskId, c.taskId]));
    expect(await ids(`?bookTitle=${encodeURIComponent('雨夜')}`)).toHaveLength(2);
    expect(await ids(`?bookTitle=${encodeURIComponent('雨夜')}&chapterNo=3`)).toEqual([b.taskId]);
    expect(await ids('?chapterNo=3&limit=1')).toHaveLength(1);
    expect(await ids('?include=image')).toHaveLength(3);
    expect((await me.call('GET', '/api/v1/studio/list?chapterNo=x')).code).toBe(4000);

    await me.data('DELETE', `/api/v1/studio/tasks/${b.taskId}`);
    expect(await ids('')).not.toContain(b.taskId);
    expect((await me.call('DELETE', `/api/v1/studio/tasks/${b.taskId}`)).code).toBe(4040);
    expect((await me.call('GET', `/api/v1/studio/tasks/${b.taskId}`)).code).toBe(4040);
  });
});
