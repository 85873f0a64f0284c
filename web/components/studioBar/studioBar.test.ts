import { describe, expect, it } from 'vitest';
import {
  auditWarns,
  bestNextStep,
  durationRows,
  generateLabel,
  modelPillLabel,
  offPeakSaving,
  paramsPillLabel,
  paramsPillTitle,
  rulesLine,
  supplierItemNote,
  timingLabel,
  timingMenu,
  type AuditDim,
} from './studioBar';

describe('offPeakSaving', () => {
  it.each([
    ['not cheaper', { offPeakCheaper: false, totalCredits: 120, offPeakTotalCredits: 90 }, 3, 0],
    ['the totals', { offPeakCheaper: true, totalCredits: 120, offPeakTotalCredits: 90 }, 3, 30],
    ['totals the wrong way round', { offPeakCheaper: true, totalCredits: 80, offPeakTotalCredits: 90 }, 3, 0],
    ['per shot, halves up', { offPeakCheaper: true, saveCredits: 2.5 }, 7, 18],
    ['per shot, whole shots only', { offPeakCheaper: true, saveCredits: 2 }, 3.9, 6],
    ['nothing', null, 3, 0],
  ])('%s', (_l, quote, shots, want) => expect(offPeakSaving(quote, shots)).toBe(want));
});

describe('pill texts in both modes', () => {
  const qualities = [
    { key: 'std', label: '标准' },
    { key: 'pro', label: '高清' },
  ];
  it.each([
    [false, 'std', 5, '标准 · 5s', '生成参数：时机 / 模式 / 时长 / 比例 / 数量', '生成'],
    [true, 'pro', 5, '高清', '生成参数：时机 / 模式 / 比例 / 数量', '批量生成'],
    [false, 'gone', 8, 'gone · 8s', '生成参数：时机 / 模式 / 时长 / 比例 / 数量', '生成'],
  ])('board %s, quality %s', (board, key, seconds, label, title, go) => {
    expect(paramsPillLabel(qualities, key, seconds, board)).toBe(label);
    expect(paramsPillTitle(board)).toBe(title);
    expect(generateLabel(false, board)).toBe(go);
    expect(generateLabel(true, board)).toBe('生成中');
  });

  it('model and supplier labels', () => {
    expect(modelPillLabel([{ key: 'm1', label: '快' }, { key: 'm2' }], 'm2')).toBe('m2');
    expect(modelPillLabel([{ key: 'm1', label: '快' }], 'm1')).toBe('快');
    expect(supplierItemNote({ code: 'a', label: 'A', count: 3 })).toBe('3档可选');
    expect(supplierItemNote({ code: 'a', label: 'A' })).toBe('0档可选');
    expect(supplierItemNote({ code: 'b', label: 'B', available: false })).toBe('不可用');
    expect(supplierItemNote({ code: 'b', label: 'B', available: false, unavailableNote: '维护中' })).toBe(
      '维护中',
    );
  });

  it.each([
    ['now', 12, 15, '立即生成'],
    ['offpeak', 12, 15, '低谷省 12 积分'],
    ['offpeak', 0, 15, '低谷省 15%'],
    ['offpeak', 0.4, 0.2, '低谷自动'],
  ] as const)('schedule %s %d %d', (timing, credits, percent, want) =>
    expect(timingLabel(timing, credits, percent)).toBe(want),
  );

  it('the schedule menu', () => {
    const base = {
      busy: false,
      saveCredits: 0,
      savePercent: 0,
      hint: '',
      offpeakDisabled: false,
      offpeakReason: '',
    };
    expect(timingMenu(base)).toMatchObject({
      title: '什么时候开始出片',
      offpeakLabel: '低谷时段',
      offpeakNote: '低谷时段自动开跑',
      offpeakDisabled: false,
      footer: '低谷计划会把整章镜头排进服务端队列，到点自动开跑 —— 这期间可以关掉客户端，出片照样继续。',
    });
    expect(timingMenu({ ...base, saveCredits: 12.4, offpeakDisabled: true })).toMatchObject({
      offpeakLabel: '低谷省积分',
      offpeakNote: '当前模式下用不了',
      offpeakTitle: '当前模式下用不了低谷排队',
      offpeakDisabled: true,
      footer:
        '低谷计划会把整章镜头排进服务端队列，到点自动开跑 —— 这期间可以关掉客户端，出片照样继续；积分为低谷价，比立即生成省 12 积分。',
    });
    expect(timingMenu({ ...base, busy: true, hint: '今晚 0 点起' })).toMatchObject({
      title: '今晚 0 点起',
      offpeakNote: '今晚 0 点起',
      offpeakDisabled: true,
    });
  });

  it('durations in rows of six', () => {
    expect(durationRows([1, 2, 3, 4, 5, 6, 7, 8])).toEqual([
      [1, 2, 3, 4, 5, 6],
      [7, 8],
    ]);
  });
});

describe('the audit', () => {
  const dim = (key: string, okCount: number, total: number, weight: number): AuditDim => ({
    key,
    label: key,
    okCount,
    total,
    weight,
  });
  it.each([
    [85, 1, true],
    [79, 0, true],
    [80, 0, false],
  ])('score %d with %d blocks warns: %s', (score, blocks, want) =>
    expect(
      auditWarns({ score, blocks: Array.from({ length: blocks }, (_, i) => ({ index: i + 1, text: 'x' })) }),
    ).toBe(want),
  );

  it.each([
    [
      'the first of equal gains',
      { count: 4, rawScore: 70, dims: [dim('a', 4, 4, 20), dim('b', 2, 4, 10), dim('c', 3, 4, 20)] },
      '最划算先补「b」：还有 2 镜没写 —— 每镜值 10 分，只补它整批能到 75%',
    ],
    [
      'the largest gain',
      { count: 3, rawScore: 61.25, dims: [dim('a', 2, 3, 10), dim('b', 0, 3, 15)] },
      '最划算先补「b」：还有 3 镜没写 —— 每镜值 15 分，只补它整批能到 76.2%',
    ],
    [
      'capped at 100',
      { count: 2, rawScore: 95, dims: [dim('a', 0, 2, 20)] },
      '最划算先补「a」：还有 2 镜没写 —— 每镜值 20 分，只补它整批能到 100%',
    ],
    ['nothing audited', { count: 0, rawScore: 0, dims: [dim('a', 0, 2, 20)] }, ''],
    ['all complete', { count: 2, rawScore: 100, dims: [dim('a', 2, 2, 20)] }, ''],
  ])('best next step: %s', (_l, audit, want) => expect(bestNextStep(audit)).toBe(want));

  it.each([
    [{ rulesSource: 'backend', rulesVersion: 'v3' }, '按 v3 规则校验 · 云端下发'],
    [{ rulesSource: 'builtin', rulesNote: '签名不符' }, '按内置规则校验 · 云端规则未通过校验（签名不符）'],
    [{}, '按内置规则校验 · 未取到云端规则'],
  ])('rules line %j', (audit, want) => expect(rulesLine(audit)).toBe(want));
});
