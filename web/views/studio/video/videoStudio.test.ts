import { describe, expect, it, vi } from 'vitest';
import { ApiError } from '@/api/errors';
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import type { StudioOptions, StudioQuote, StudioTask } from '@/api/studio';
import {
  FRAME_FAILED_LOG,
  LiveQuote,
  NO_FRAME_WARNING,
  addUploads,
  barSuppliers,
  bibleStripText,
  buildCastNote,
  chipTitle,
  chosenSubjects,
  costRequest,
  handoffToast,
  historyTime,
  historyTitle,
  modelsOf,
  optionChoice,
  optionMaxCount,
  optionNotes,
  optionsErrorText,
  priceHint,
  runStudioGeneration,
  secondsUpdate,
  subjectCandidates,
  supplierModel,
  toggleSubject,
  uploadName,
  uploadPicks,
  type GenerationDeps,
  type GenerationInput,
  type Subject,
} from './videoStudio';
import { noticesThrough } from '@/composables/useFeedback';

const model = (key: string, supplierCode: string, extra: Record<string, unknown> = {}) => ({
  key,
  label: key,
  supplierCode,
  qualities: [
    { key: 'std', label: '标准', creditsPerSecond: 2 },
    { key: 'hd', label: '高清', creditsPerSecond: 3, default: true },
  ],
  durations: [5, 10],
  ...extra,
});

const options = (extra: Record<string, unknown> = {}): StudioOptions =>
  ({
    models: [model('a1', 'A'), model('b1', 'B'), model('b2', 'B', { recommended: true, durations: [3] })],
    suppliers: [
      { code: 'A', label: '甲' },
      { code: 'B', label: '乙', recommended: 'b2' },
    ],
    ...extra,
  }) as StudioOptions;

describe('options', () => {
  it.each([
    [
      'the default model and its supplier',
      { defaultModel: 'b1', defaultQuality: 'hd', defaultDuration: 10, defaultRatio: '1:1' },
      ['b1', 'B', 'hd', 10, '1:1'],
    ],
    [
      'nested defaults',
      { defaults: { model: 'b1', quality: 'std', duration: 5, ratio: '16:9' } },
      ['b1', 'B', 'std', 5, '16:9'],
    ],
    ['a recommended model, the first quality, 5 s, the ratio kept', {}, ['b2', 'B', 'std', 5, '9:16']],
  ])('%s', (_l, extra, [modelKey, supplierCode, qualityKey, seconds, ratio]) =>
    expect(optionChoice(options(extra), { ratio: '9:16' })).toEqual({
      modelKey,
      supplierCode,
      qualityKey,
      seconds,
      ratio,
    }),
  );

  it('the first model without a recommended one; none without models', () => {
    expect(optionChoice(options({ models: [model('x', 'X')] }), { ratio: '9:16' }).modelKey).toBe('x');
    expect(optionChoice({ models: [], suppliers: [] }, { ratio: '9:16' })).toMatchObject({
      modelKey: '',
      seconds: 5,
    });
  });

  it('suppliers, models and rules', () => {
    const o = options();
    expect(modelsOf(o, 'B').map((m) => m.key)).toEqual(['b1', 'b2']);
    expect(modelsOf(o, '').map((m) => m.key)).toEqual(['a1', 'b1', 'b2']);
    expect(supplierModel(o, 'B')).toBe('b2');
    expect(supplierModel(options({ suppliers: [{ code: 'B', label: '乙' }] }), 'B')).toBe('b2');
    expect(supplierModel(o, 'A')).toBe('a1');
    const unavailable = options({ models: [model('a1', 'A', { available: false })] });
    expect(barSuppliers(unavailable).map((s) => [s.code, s.available, s.count])).toEqual([
      ['A', false, 1],
      ['B', false, 0],
    ]);
    expect(optionMaxCount(options())).toBe(4);
    expect(optionMaxCount(options({ limits: { maxCount: 2 } }))).toBe(2);
    expect(optionMaxCount(options({ maxCount: 3 }))).toBe(3);
  });

  it.each([
    ['7.8', 5, 7],
    [0, 5, null],
    [5, 5, null],
    ['x', 5, null],
  ])('seconds update %j from %d', (v, cur, want) => expect(secondsUpdate(v, cur)).toBe(want));

  it.each([
    [2, 5, 1, '按 2 积分/秒 × 5 秒 计'],
    [2.25, 10, 3, '按 2.3 积分/秒 × 10 秒 × 3 条 计'],
  ])('price hint %d × %d × %d', (r, s, c, want) => expect(priceHint(r, s, c)).toBe(want));

  it('notes and the error line', () => {
    expect(optionNotes(options({ charge: false, priceSource: 'unpriced' }))).toEqual([
      '当前网关配置为「不扣积分」（纯联调档），出片不产生消费。',
      '当前没读到统一价格源，这一档暂时报不出价、也不能出片 —— 请先到后台「模型价目表」核对它的定价。',
    ]);
    expect(optionNotes(options({ charge: 'per-clip' }))).toEqual([]);
    expect(optionsErrorText('')).toBe(
      '读不到出片能力：无法读取出片能力 —— 请确认网关已启动（可在「系统设置」里核对地址）。',
    );
  });
});

describe('the live quote', () => {
  it('applies only the newest answer; a failure is 0; nothing after stop', async () => {
    const pending: Array<(q: StudioQuote) => void> = [];
    const applied: number[][] = [];
    const live = new LiveQuote(
      (req) => (req.seconds === 99 ? Promise.reject(new Error('x')) : new Promise((r) => pending.push(r))),
      (c, rate) => applied.push([c, rate]),
    );
    const first = live.ask({ modelKey: 'm', qualityKey: 'q', seconds: 5, count: 1 });
    const second = live.ask({ modelKey: 'm', qualityKey: 'q', seconds: 10, count: 1 });
    pending[1]({ credits: 20, creditsPerSecond: 2 } as StudioQuote);
    await second;
    pending[0]({ credits: 10, creditsPerSecond: 2 } as StudioQuote);
    await first;
    expect(applied).toEqual([[20, 2]]);
    await live.ask({ modelKey: 'm', qualityKey: 'q', seconds: 99, count: 1 });
    expect(applied).toEqual([
      [20, 2],
      [0, 0],
    ]);
    const late = live.ask({ modelKey: 'm', qualityKey: 'q', seconds: 5, count: 1 });
    live.stop();
    pending[2]({ credits: 10, creditsPerSecond: 2 } as StudioQuote);
    await late;
    expect(applied).toHaveLength(2);
  });
});

const character = (id: string, extra: Partial<LibraryCharacter> = {}) =>
  ({
    id,
    name: `角色${id}`,
    gender: 'female',
    ageRange: '20-25',
    style: '短发',
    imageUrl: `data:image/png;base64,${id}`,
    ...extra,
  }) as LibraryCharacter;
const asset = (id: string, extra: Partial<LibraryAsset> = {}) =>
  ({
    id,
    name: `素材${id}`,
    type: 'product',
    dataUrl: `data:image/png;base64,${id}`,
    ...extra,
  }) as LibraryAsset;

describe('subjects', () => {
  it('candidates: characters with portraits first, then assets with pictures', () => {
    const list = subjectCandidates(
      [
        character('c1'),
        character('c2', { imageUrl: '' }),
        character('c3', { gender: 'other', ageRange: '', style: '' }),
      ],
      [asset('a1'), asset('a2', { dataUrl: '' }), asset('a3', { type: 'weird' as never })],
    );
    expect(list.map((s) => [s.id, s.label, s.appearance])).toEqual([
      ['c1', '角色卡', '女，20-25，短发'],
      ['c3', '角色卡', '中性'],
      ['a1', '商品图', '商品图'],
      ['a3', '素材图', '素材a3'],
    ]);
  });

  it.each([
    ['portrait.final.png', 'portrait.f'],
    ['林舟.jpg', '林舟'],
    ['.png', '上传图'],
  ])('upload name %s', (file, want) => expect(uploadName(file)).toBe(want));

  it('toggling: add in order, remove, refuse a fifth', () => {
    const cands = ['1', '2', '3', '4', '5'].map((i) => subjectCandidates([character(i)], [])[0]);
    let pick = { libraryIds: [] as string[], uploadIds: [] as string[] };
    for (const id of ['3', '1', '2', '4']) pick = toggleSubject(pick, id, cands, []).pick;
    expect(chosenSubjects(cands, [], pick).map((s) => s.id)).toEqual(['3', '1', '2', '4']);
    const fifth = toggleSubject(pick, '5', cands, []);
    expect(fifth.warning).toBe('最多 4 个主体');
    expect(fifth.pick).toBe(pick);
    pick = toggleSubject(pick, '1', cands, []).pick;
    expect(pick.libraryIds).toEqual(['3', '2', '4']);
  });

  it('uploads: images only, at most four; chosen while there is room; a file that does not decode is refused', async () => {
    const files = ['a.png', 'b.txt', 'bad.png', 'c.png', 'd.png', 'e.png'].map((name) => ({
      name,
      type: name.endsWith('.txt') ? 'text/plain' : 'image/png',
    }));
    expect(uploadPicks(files).map((f) => f.name)).toEqual(['a.png', 'bad.png', 'c.png', 'd.png']);
    const warn = vi.fn();
    let seq = 0;
    const cands = subjectCandidates([character('1'), character('2')], []);
    const got = await addUploads(
      files,
      {
        read: async (f) => `data:image/png;base64,${f.name}`,
        scale: async (raw) => (raw.includes('bad') ? raw : raw.replace('png', 'jpeg')),
        now: () => 1000,
        nextSeq: () => ++seq,
        warn,
      },
      { uploads: [], pick: { libraryIds: ['1', '2'], uploadIds: [] }, candidates: cands },
    );
    expect(warn.mock.calls).toEqual([['「bad.png」读不出图片，没有加进主体']]);
    expect(got.uploads.map((u) => [u.id, u.name, u.label])).toEqual([
      ['up-1000-1', 'a', '本次上传'],
      ['up-1000-2', 'c', '本次上传'],
      ['up-1000-3', 'd', '本次上传'],
    ]);
    // Two library subjects leave room for two uploads.
    expect(got.pick.uploadIds).toEqual(['up-1000-1', 'up-1000-2']);
    expect(chosenSubjects(cands, got.uploads, got.pick).map((s) => s.id)).toEqual([
      '1',
      '2',
      'up-1000-1',
      'up-1000-2',
    ]);
  });

  it('the cast note describes every subject but the lead', () => {
    const s = (name: string, appearance: string) => ({ name, appearance }) as Subject;
    expect(buildCastNote([s('林', '女')])).toBe('');
    expect(buildCastNote([s('林', '女'), s('周', '男，30'), s('杯', '')])).toBe(
      '；画面中还需出现：男，30、杯（与参考图中同一批角色，保持外观一致）',
    );
  });
});

describe('hand-off texts', () => {
  it.each([
    ['林家', 2, '冷色', '已按剧情设定《林家》—— 2 位演员进主体（第 1 位锁脸） · 视觉总纲「冷色」'],
    ['林家', 0, '', '已按剧情设定《林家》—— 没有可用的演员（定妆照还没配）'],
  ])('bible strip %s %d', (t, n, style, want) => expect(bibleStripText(t, n, style)).toBe(want));

  it.each([
    [
      { title: '雨夜', shots: [1, 2, 3] },
      'info',
      '已把《雨夜》的文字内容填进描述栏。这套作品原本带 3 个镜头，本页只按一句话出片 —— 要按镜头拍请去「分镜创作」。',
      7000,
    ],
    [
      { shots: [1] },
      'info',
      '已把《这套作品》的文字内容填进描述栏。这套作品原本带 1 个镜头，本页只按一句话出片 —— 要按镜头拍请去「分镜创作」。',
      7000,
    ],
    [{}, 'success', '已把《买到的作品》的描述填进描述栏', 3000],
  ])('hand-off toast %j', (h, type, text, ms) => expect(handoffToast(h)).toEqual({ type, text, ms }));
});

describe('history texts', () => {
  const now = Date.UTC(2026, 0, 10, 12);
  it.each([
    [now - 30_000, '刚刚'],
    [now - 5 * 60_000, '5 分钟前'],
    [(now - 3 * 3_600_000) / 1000, '3 小时前'],
    [new Date(now - 3_600_000).toISOString(), '1 小时前'],
    ['', ''],
  ])('%j', (at, want) => expect(historyTime(at, now)).toBe(want));

  it('older than a day is the local date', () =>
    expect(historyTime(now - 3 * 86_400_000, now)).toBe(new Date(now - 3 * 86_400_000).toLocaleDateString()));

  it.each([
    [{ taskId: 't', title: '  ' }, '未命名'],
    [{ taskId: 't', prompt: '一只橘猫' }, '一只橘猫'],
    [
      {
        taskId: 't',
        prompt: '一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十',
      },
      '一二三四五六七八九十一二三四五六七八九十…五六七八九十一二三四五六七八九十',
    ],
  ])('title %j', (task, want) => expect(historyTitle(task as StudioTask)).toBe(want));

  it.each([
    [{ taskId: 'a', status: 'failed', url: '', err: '违规' }, '违规'],
    [{ taskId: 'a', status: 'succeed', url: '/v.mp4', err: '' }, '点击查看这一条'],
    [{ taskId: 'a', status: 'processing', url: '', err: '' }, '正在生成'],
  ])('chip %j', (t, want) => expect(chipTitle(t)).toBe(want));
});

// ---- the generation run on fakes -------------------------------------------------------------

const subject = (id: string, appearance = `${id}的样子`): Subject => ({
  id,
  kind: 'character',
  name: `名${id}`,
  imageUrl: `data:image/png;base64,${id}`,
  label: '角色卡',
  appearance,
});

function input(extra: Partial<GenerationInput> = {}): GenerationInput {
  return {
    prompt: ' 雨夜街头 ',
    modelKey: 'm',
    qualityKey: 'std',
    seconds: 7,
    count: 1,
    ratio: '9:16',
    nativeAudio: true,
    subjects: [],
    styleSuffix: (p) => `${p}【冷色】`,
    ...extra,
  };
}

interface FakeOptions {
  quote?: () => Promise<StudioQuote>;
  balance?: number | null;
  confirm?: boolean;
  frame?: () => Promise<string | undefined>;
  submit?: (n: number) => Promise<{ taskId: string; balanceAfterDeduct: number }>;
  wait?: (taskId: string, onTick: (t: StudioTask) => void, signal: AbortSignal) => Promise<StudioTask>;
}

function fakes(o: FakeOptions = {}) {
  const order: string[] = [];
  const submitted: Record<string, unknown>[] = [];
  const toasts: string[][] = [];
  const logs: string[] = [];
  const updates: Record<string, unknown>[] = [];
  let alive = true;
  const stop = new AbortController();
  let n = 0;
  const deps: GenerationDeps = {
    quote: async (req) => {
      order.push(`quote ${req.seconds}x${req.count}`);
      return o.quote
        ? o.quote()
        : ({
            credits: 20 * (req.count ?? 1),
            seconds: 10,
            creditsPerSecond: 2,
            modelLabel: '模型',
            qualityLabel: '标准',
            creditsEach: 20,
          } as StudioQuote);
    },
    refreshBalance: async () => void order.push('balance'),
    balance: () => (o.balance === undefined ? 500 : o.balance),
    confirm: async (req) => {
      order.push(`dialog ${req.credits}`);
      return o.confirm ?? true;
    },
    composeFrame: async (members) => {
      order.push(`frame ${members.map((m) => m.id).join(',')}`);
      return o.frame ? o.frame() : 'data:image/jpeg;base64,FRAME';
    },
    submit: async (req) => {
      const i = ++n;
      order.push(`submit ${i}`);
      submitted.push(req as never);
      return o.submit ? o.submit(i) : { taskId: `t${i}`, balanceAfterDeduct: 500 - 20 * i };
    },
    wait: async (taskId, onTick, signal) => {
      order.push(`wait ${taskId}`);
      if (o.wait) return o.wait(taskId, onTick, signal);
      const t = { taskId, taskStatus: 'succeed', videoUrl: `/v/${taskId}.mp4` };
      onTick(t);
      return t;
    },
    reloadHistory: async () => void order.push('history'),
    update: (p) => void updates.push(p),
    feedback: noticesThrough((type, text) => void toasts.push([type, text])),
    log: (text) => void logs.push(text),
    scrollToResult: () => void order.push('scroll'),
    alive: () => alive,
    signal: stop.signal,
  };
  return {
    deps,
    order,
    submitted,
    toasts,
    logs,
    updates,
    leave: () => {
      alive = false;
      stop.abort();
    },
  };
}

describe('runStudioGeneration', () => {
  it('runs quote → balance → dialog → frame → submits → waits, adopting the quote seconds', async () => {
    const f = fakes();
    const view = await runStudioGeneration(
      input({ count: 2, subjects: [subject('a'), subject('b', '男，戴眼镜')] }),
      f.deps,
    );
    expect(f.order).toEqual([
      'quote 7x2',
      'balance',
      'dialog 40',
      'frame a,b',
      'submit 1',
      'submit 2',
      'wait t1',
      'wait t2',
      'history',
      'scroll',
      'balance',
    ]);
    expect(view).toMatchObject({ phase: 'done', message: '', seconds: 10, balanceAfter: 460 });
    expect(view.result?.taskId).toBe('t1');
    expect(f.submitted[0]).toEqual({
      prompt: '雨夜街头；画面中还需出现：男，戴眼镜（与参考图中同一批角色，保持外观一致）【冷色】',
      title: '',
      seconds: 10,
      modelKey: 'm',
      qualityKey: 'std',
      referenceImage: 'data:image/jpeg;base64,FRAME',
      sound: true,
      shotMode: 'single',
      subjects: ['名a', '名b'],
      ratio: '9:16',
    });
    expect(f.updates[0]).toMatchObject({ phase: 'quoting' });
  });

  it('no subjects: no frame drawn and no reference image', async () => {
    const f = fakes();
    await runStudioGeneration(input(), f.deps);
    expect(f.order.some((s) => s.startsWith('frame'))).toBe(false);
    expect('referenceImage' in f.submitted[0]).toBe(false);
    expect(f.submitted[0].prompt).toBe('雨夜街头【冷色】');
  });

  it('a frame with no picture drawn: logged, warned, sent without a frame; a throw is logged only', async () => {
    const none = fakes({ frame: async () => undefined });
    await runStudioGeneration(input({ subjects: [subject('a')] }), none.deps);
    expect(none.logs).toEqual([FRAME_FAILED_LOG]);
    expect(none.toasts).toEqual([['warning', NO_FRAME_WARNING]]);
    expect('referenceImage' in none.submitted[0]).toBe(false);
    const thrown = fakes({ frame: async () => Promise.reject(new Error('canvas')) });
    await runStudioGeneration(input({ subjects: [subject('a')] }), thrown.deps);
    expect(thrown.logs).toEqual([FRAME_FAILED_LOG]);
    expect('referenceImage' in thrown.submitted[0]).toBe(false);
  });

  it('cancel in the dialog: idle, nothing drawn or sent', async () => {
    const f = fakes({ confirm: false });
    const view = await runStudioGeneration(input({ subjects: [subject('a')] }), f.deps);
    expect(view.phase).toBe('idle');
    expect(f.order).toEqual(['quote 7x1', 'balance', 'dialog 20']);
  });

  it('a failed quote fails the run with its text', async () => {
    const f = fakes({ quote: () => Promise.reject(new ApiError({ code: 5000, message: '报价服务忙' })) });
    const view = await runStudioGeneration(input(), f.deps);
    expect(view).toMatchObject({ phase: 'failed', message: '无法获取报价：报价服务忙' });
  });

  it('several clips and a short balance: idle with the warning, after the frame, before any submit', async () => {
    const f = fakes({ balance: 30 });
    const view = await runStudioGeneration(input({ count: 3, subjects: [subject('a')] }), f.deps);
    expect(view.phase).toBe('idle');
    expect(f.order.at(-1)).toBe('frame a');
    expect(f.toasts).toEqual([['warning', '积分不足：这次要出 3 条，共需 60 积分，当前 30 积分']]);
  });

  const drop = () => new ApiError({ code: -1, message: '与云端的连接已断开', kind: 'network' });
  it.each<[string, () => Error, number, string]>([
    [
      '4000 stops the rest',
      () => new ApiError({ code: 4000, message: '描述不合规' }),
      1,
      '2 条没能提交（描述不合规）',
    ],
    [
      '4021 stops the rest',
      () => new ApiError({ code: 4021, message: '积分不足' }),
      1,
      '2 条没能提交（积分不足）',
    ],
    [
      'an auth error stops the rest',
      () => new ApiError({ code: 4011, message: '登录已过期' }),
      1,
      '2 条没能提交（登录已过期）',
    ],
    ['a dropped connection goes on', drop, 2, '1 条没能提交（与云端的连接已断开）'],
  ])('submit 2 of 3 fails: %s', async (_l, err, tasks, message) => {
    const f = fakes({
      submit: async (i) => {
        if (i === 2) throw err();
        return { taskId: `t${i}`, balanceAfterDeduct: 100 };
      },
    });
    const view = await runStudioGeneration(input({ count: 3 }), f.deps);
    expect(f.order.filter((s) => s.startsWith('submit'))).toHaveLength(tasks === 1 ? 2 : 3);
    expect(view.tasks).toHaveLength(tasks);
    expect(view).toMatchObject({ phase: 'done', message });
  });

  it('no submit went through: failed with the first error', async () => {
    const f = fakes({
      submit: async () => Promise.reject(new ApiError({ code: 5000, message: '服务异常' })),
    });
    const view = await runStudioGeneration(input({ count: 2 }), f.deps);
    expect(view).toMatchObject({ phase: 'failed', message: '服务异常' });
  });

  it.each<[string, StudioTask[], string, string]>([
    [
      '"[fail:…]" with its text',
      [{ taskId: 't1', taskStatus: 'failed', error: '画面不合规' }],
      'failed',
      '画面不合规',
    ],
    ['a failure without text', [{ taskId: 't1', taskStatus: 'failed', error: '' }], 'failed', '上游渲染失败'],
    [
      'one failed, one still queued',
      [
        { taskId: 't1', taskStatus: 'failed', error: 'x' },
        { taskId: 't2', taskStatus: 'processing' },
      ],
      'idle',
      '1 条还在排队，可在下方历史里查看',
    ],
  ])('waits: %s', async (_l, answers, phase, message) => {
    const f = fakes({ wait: async (id) => answers.find((a) => a.taskId === id)! });
    const view = await runStudioGeneration(input({ count: answers.length }), f.deps);
    expect(view).toMatchObject({ phase, message });
  });

  it('a wait ending with an error makes that task failed with its text, not still queued', async () => {
    const f = fakes({
      wait: async (id) => {
        if (id === 't1') throw new ApiError({ code: 4040, message: '任务不存在' });
        return { taskId: id, taskStatus: 'succeed', videoUrl: '/v.mp4' };
      },
    });
    const view = await runStudioGeneration(input({ count: 2 }), f.deps);
    expect(view.tasks.map((t) => [t.taskId, t.status, t.err])).toEqual([
      ['t1', 'failed', '任务不存在'],
      ['t2', 'succeed', ''],
    ]);
    expect(view).toMatchObject({ phase: 'done', message: '' });
    const all = fakes({
      wait: async () => Promise.reject(new ApiError({ code: 4011, message: '登录已过期' })),
    });
    expect(await runStudioGeneration(input(), all.deps)).toMatchObject({
      phase: 'failed',
      message: '登录已过期',
    });
  });

  it('leaving the page: confirmed submits still go out, the waits stop, nothing is shown afterwards', async () => {
    let leave = () => undefined as void;
    const waits: AbortSignal[] = [];
    const f = fakes({
      submit: async (i) => {
        if (i === 1) leave();
        return { taskId: `t${i}`, balanceAfterDeduct: 100 };
      },
      wait: (_id, _tick, signal) =>
        new Promise((_, reject) => {
          waits.push(signal);
          if (signal.aborted) reject(Object.assign(new Error('stop'), { name: 'AbortError' }));
        }),
    });
    leave = f.leave;
    const before = f.updates.length;
    await runStudioGeneration(input({ count: 2 }), f.deps);
    expect(f.order.filter((s) => s.startsWith('submit'))).toEqual(['submit 1', 'submit 2']);
    expect(waits.every((s) => s.aborted)).toBe(true);
    // Quoting, the adopted seconds and submitting; nothing after leaving.
    expect(f.updates.map((u) => Object.keys(u)[0])).toEqual(['phase', 'seconds', 'phase']);
    expect(before).toBe(0);
    expect(f.order).not.toContain('history');
    expect(f.toasts).toEqual([]);
  });
});

describe('the cost confirmation', () => {
  const quote = {
    credits: 60,
    seconds: 10,
    creditsPerSecond: 2,
    modelLabel: '示例',
    qualityLabel: '标准',
    creditsEach: 20,
  } as StudioQuote;
  it.each([
    [3, 500, 500, '单条 20 积分 × 3 条'],
    [1, Number.NaN, undefined, '单条 20 积分'],
  ])('%d clips, balance %d', (count, balance, shown, each) =>
    expect(costRequest(quote, count, balance)).toEqual({
      title: '生成视频',
      credits: 60,
      shots: count,
      unitLabel: '条',
      balance: shown,
      lines: ['出片档位：示例 · 标准', '单价：2 积分/秒 × 10 秒', each, '报价与实扣同源；生成失败按原路退还'],
      confirmText: '确认生成',
    }),
  );
});
