import { describe, expect, it } from 'vitest';
import type { BoardShot } from './boardShot';
import {
  descriptionParts,
  durationTiers,
  failedRunReason,
  filterShotIndices,
  fitBoardAt,
  lineShares,
  normalizeShotsToTiers,
  packClips,
  pageOfIndex,
  pageSlice,
  rebalanceShotSeconds,
  retimeToCount,
  runTooltip,
  shotRunBucket,
  shotSecondsMax,
  tierChangeSummary,
  tierPlan,
  type TierChange,
} from './boardTiers';

describe('rebalanceShotSeconds', () => {
  it.each([
    { name: 'others share the rest by weight', d: [4, 4, 4], i: 0, v: 8, t: 12, out: [8, 2, 2] },
    { name: 'remainder to the larger fraction', d: [3, 5, 2], i: 2, v: 4, t: 10, out: [3, 3, 4] },
    { name: 'value clamped to the total', d: [1], i: 0, v: 99, t: 6, out: [6] },
    { name: 'unchanged when it already adds up', d: [2, 3], i: 1, v: 3, t: 5, out: [2, 3] },
    { name: 'non-numbers count one second', d: ['x', 2, null], i: 1, v: 3, t: 5, out: [1, 3, 1] },
  ])('$name', ({ d, i, v, t, out }) => {
    const r = rebalanceShotSeconds(d, i, v, t);
    expect(r.ok).toBe(true);
    expect(r.durations).toEqual(out);
    expect(r.durations.reduce((a, b) => a + b, 0)).toBe(t);
  });

  it('lists the other shots that moved with their difference', () => {
    expect(rebalanceShotSeconds([4, 4, 4], 0, 8, 12).moved).toEqual([
      { index: 1, delta: -2 },
      { index: 2, delta: -2 },
    ]);
  });

  it.each([
    { d: [4, 4, 4], i: 3, v: 2, t: 12, reason: '镜头序号不对' },
    { d: [4, 4, 4], i: -1, v: 2, t: 12, reason: '镜头序号不对' },
    { d: [5], i: 0, v: 4, t: 5, reason: '只有一个镜头时，请直接改上面的「生成时长」' },
    { d: [4, 4, 4], i: 0, v: 11, t: 12, reason: '其余 2 个镜头每段至少 1 秒，这一段最多只能 10 秒' },
  ])('refuses $reason', ({ d, i, v, t, reason }) => {
    const r = rebalanceShotSeconds(d, i, v, t);
    expect(r).toMatchObject({ ok: false, reason, moved: [] });
    expect(r.durations).toEqual(d);
  });
});

describe('re-timing to a new count', () => {
  it.each([
    {
      name: 'adding keeps the total',
      existing: [4, 4],
      isNew: [false, false, true],
      total: 8,
      durMax: 10,
      out: [3, 3, 2],
    },
    {
      name: 'new shot weight capped by the longest tier',
      existing: [20, 20],
      isNew: [false, false, true],
      total: 45,
      durMax: 5,
      out: [20, 20, 5],
    },
    {
      name: 'deleting shares the total anew',
      existing: [3, 5],
      isNew: [false, false],
      total: 12,
      durMax: 10,
      out: [5, 7],
    },
  ])('$name', ({ existing, isNew, total, durMax, out }) => {
    const got = retimeToCount(existing, isNew, total, durMax);
    expect(got).toEqual(out);
    expect(got.reduce((a, b) => a + b, 0)).toBe(total);
  });

  it.each([
    [12, 3, 10, 10],
    [12, 3, 5, 5],
    [3, 3, 10, 1],
    [5, 1, 10, 5],
  ])('a shot of a %i-second board of %i shots with tier %i takes at most %i', (t, n, m, out) => {
    expect(shotSecondsMax(t, n, m)).toBe(out);
  });
});

describe('buckets and pages', () => {
  it.each([
    ['quoting', false, 'busy'],
    ['submitting', true, 'busy'],
    ['rendering', false, 'busy'],
    ['failed', true, 'bad'],
    ['succeed', false, 'done'],
    [undefined, true, 'done'],
    [undefined, false, 'todo'],
  ] as const)('%s (done %s) is %s', (status, done, bucket) => {
    expect(shotRunBucket(status, done)).toBe(bucket);
  });

  it('filters by bucket', () => {
    const b = ['done', 'todo', 'bad', 'todo'] as const;
    expect(filterShotIndices(b, 'all')).toEqual([0, 1, 2, 3]);
    expect(filterShotIndices(b, 'todo')).toEqual([1, 3]);
    expect(filterShotIndices(b, 'busy')).toEqual([]);
  });

  const twelve = Array.from({ length: 12 }, (_x, i) => i);
  it.each([
    {
      name: 'second page of twelve',
      ix: twelve,
      page: 2,
      size: 10,
      out: { page: 2, totalPages: 2, from: 11, to: 12 },
    },
    {
      name: 'page clamped high',
      ix: twelve,
      page: 9,
      size: 10,
      out: { page: 2, totalPages: 2, from: 11, to: 12 },
    },
    {
      name: 'page clamped low and floored',
      ix: twelve,
      page: 0.5,
      size: 10,
      out: { page: 1, from: 1, to: 10 },
    },
    { name: 'empty list', ix: [], page: 1, size: 10, out: { page: 1, totalPages: 1, from: 0, to: 0 } },
    {
      name: 'no size: one page',
      ix: twelve,
      page: 3,
      size: 0,
      out: { page: 1, totalPages: 1, from: 1, to: 12 },
    },
  ])('$name', ({ ix, page, size, out }) => {
    expect(pageSlice(ix, page, size)).toMatchObject(out);
  });

  it('finds the page of a shot in the filtered list', () => {
    expect(pageOfIndex(twelve, 10, 10)).toBe(2);
    expect(pageOfIndex([1, 3, 5], 5, 2)).toBe(2);
    expect(pageOfIndex([1, 3], 4, 2)).toBe(1);
    expect(pageOfIndex(twelve, 11, 0)).toBe(1);
  });
});

describe('duration tiers', () => {
  it('cleans the tier list', () => {
    expect(durationTiers([10, 5, 5.2, -1, 0, NaN, Infinity, '8'])).toEqual([5, 8, 10]);
    expect(durationTiers(undefined)).toEqual([]);
  });

  it.each([
    { s: 23, d: [5, 10], out: { want: 23, clips: [10, 10, 5], packed: 25, slack: 2 } },
    { s: 7, d: [5, 10], out: { want: 7, clips: [10], packed: 10, slack: 3 } },
    { s: 0, d: [], out: { want: 1, clips: [1], packed: 1, slack: 0 } },
    { s: 12, d: [4, 6], out: { want: 12, clips: [6, 6], packed: 12, slack: 0 } },
  ])('packClips($s, $d)', ({ s, d, out }) => {
    expect(packClips(s, d)).toEqual(out);
  });

  it.each([
    { name: 'no tiers', s: 13, tiers: [], out: [13] },
    { name: 'below the shortest', s: 2, tiers: [5, 10], out: [5] },
    { name: 'between tiers', s: 7, tiers: [5, 10], out: [10] },
    { name: 'gapped: packed', s: 23, tiers: [5, 10], out: [10, 10, 5] },
    { name: 'contiguous: even pieces', s: 23, tiers: [3, 4, 5, 6, 7, 8, 9, 10], out: [8, 8, 7] },
    { name: 'contiguous: clamped to the range', s: 11, tiers: [6, 7, 8, 9, 10], out: [6, 6] },
  ])('tierPlan: $name', ({ s, tiers, out }) => {
    expect(tierPlan(s, tiers)).toEqual(out);
  });
});

describe('splitting a shot into pieces', () => {
  it.each([
    { text: '一。二。三。四。五。', n: 2, out: ['一。二。', '三。四。五。'] },
    { text: '甲！乙？丙；', n: 3, out: ['甲！', '乙？', '丙；'] },
    { text: '只有一句', n: 3, out: ['只有一句', '只有一句', '只有一句'] },
    { text: '  ', n: 2, out: ['', ''] },
  ])('descriptionParts($text, $n)', ({ text, n, out }) => {
    expect(descriptionParts(text, n)).toEqual(out);
  });

  it('shares lines one per piece, or in runs', () => {
    const l = (t: string) => ({ who: 'A', text: t });
    expect(lineShares([l('1'), l(''), l('2')], 3)).toEqual([[l('1')], [l('2')], []]);
    expect(lineShares([l('1'), l('2'), l('3'), l('4'), l('5')], 2)).toEqual([
      [l('1'), l('2'), l('3')],
      [l('4'), l('5')],
    ]);
  });

  const shot: BoardShot = {
    prompt: '张三推门。李四回头。',
    duration: 23,
    castNames: ['张三', '李四'],
    blocking: [{ who: '张三', rel: '门口正中' }],
    expression: '平静',
    expressionTo: '惊讶',
    angle: '',
    lines: [{ who: '张三', text: '你来了' }],
  };

  it('keeps cast and blocking in every piece and the end expression only in the first', () => {
    const fit = normalizeShotsToTiers([shot], [5, 10]);
    expect(fit.shots.map((s) => s.duration)).toEqual([10, 10, 5]);
    expect(fit.added).toBe(2);
    for (const p of fit.shots) {
      expect(p.castNames).toEqual(['张三', '李四']);
      expect(p.blocking).toEqual([{ who: '张三', rel: '门口正中' }]);
      expect('angle' in p).toBe(false);
      expect(p.prompt).toBe(shot.prompt);
    }
    expect(fit.shots.map((p) => p.expressionTo)).toEqual(['惊讶', undefined, undefined]);
    expect(fit.shots.map((p) => p.lines)).toEqual([[{ who: '张三', text: '你来了' }], undefined, undefined]);
    expect(fit.changes[0]).toMatchObject({
      kind: 'split',
      from: 23,
      to: [10, 10, 5],
      note: '镜头1：23 秒超过单条最长 10 秒，已拆成 3 镜（10 + 10 + 5 秒）',
    });
    expect(shot.duration).toBe(23);
  });

  it('raises a short shot with its note', () => {
    const fit = normalizeShotsToTiers(
      [
        { prompt: 'a', duration: 7 },
        { prompt: 'b', duration: 5 },
      ],
      [5, 10],
    );
    expect(fit.changes.map((c) => c.kind)).toEqual(['raise', 'keep']);
    expect(fit.changes[0].note).toBe('镜头1：7 秒 → 10 秒（这一档最短 5 秒）');
    expect(fit.shots.map((s) => s.duration)).toEqual([10, 5]);
  });

  it('leaves a board alone without tiers', () => {
    const fit = normalizeShotsToTiers([{ prompt: 'a', duration: 30 }], []);
    expect(fit).toEqual({ shots: [{ prompt: 'a', duration: 30 }], changes: [], added: 0 });
    expect(fitBoardAt('split', [{ prompt: 'a', duration: 5 }], [5, 10])).toBeNull();
  });
});

describe('the summary and the messages', () => {
  const change = (i: number): TierChange => ({ index: i, from: 1, to: [5], kind: 'raise', note: `n${i}` });
  it.each([
    { changes: [], out: '' },
    { changes: [{ ...change(0), kind: 'keep' as const }], out: '' },
    { changes: [change(0), change(1)], out: 'n0；n1' },
    { changes: [0, 1, 2, 3, 4].map(change), out: 'n0；n1；n2；另有 2 处同样调整' },
  ])('$out', ({ changes, out }) => {
    expect(tierChangeSummary({ changes })).toBe(out);
  });

  it('a single-shot fit is a warning that stops the submission', () => {
    const r = fitBoardAt('single', [{ prompt: 'a', duration: 7 }], [5, 10]);
    expect(r?.message).toMatchObject({ type: 'warning', stop: true });
    expect(r?.message.text).toContain('—— 请重新点这一镜');
    const batch = fitBoardAt('batch', [{ prompt: 'a', duration: 7 }], [5, 10]);
    expect(batch?.message.confirmLine).toBe('镜头已按型号档位整理：镜头1：7 秒 → 10 秒（这一档最短 5 秒）');
    expect(fitBoardAt('model', [{ prompt: 'a', duration: 7 }], [5, 10], 'M2')?.message.text).toMatch(
      /^型号已换成「M2」，镜头秒数随之整理：/,
    );
  });
});

describe('failed run reasons', () => {
  it.each([
    ['模型锁定，积分不足', '上游暂时接不上'],
    ['最长 10 秒', '这一镜的秒数超出了上游能出的范围'],
    ['余额不足', '积分不够'],
    ['Request TIMEOUT', '网络不稳'],
    ['别的原因', ''],
  ])('%s → %s (first match wins)', (note, reason) => {
    expect(failedRunReason(note)).toBe(reason);
  });

  it('a failed tooltip carries the reason only when one applies', () => {
    expect(runTooltip({ status: 'failed', note: 'network down' })).toMatch(
      /^这一镜没出成：网络不稳。点右侧「重出」/,
    );
    expect(runTooltip({ status: 'failed', note: '' })).toMatch(/^这一镜没出成。点右侧/);
    expect(runTooltip({ status: 'rendering', note: '第 1 条出片中' })).toBe('第 1 条出片中');
  });
});
