import { describe, expect, it } from 'vitest';
import type { StudioModel } from '@/api/studio';
import {
  barModels,
  barSuppliersOf,
  correctForModel,
  currentModel,
  durMaxOf,
  initialSelection,
  markSuppliers,
  modelForSupplier,
  offeredModels,
  optionsErrorText,
  promptLimitOf,
  secondsFromBar,
  type StudioOptionsIn,
} from './studioSelection';

const model = (key: string, supplierCode: string, extra: Partial<StudioModel> = {}): StudioModel => ({
  key,
  label: key.toUpperCase(),
  supplierCode,
  qualities: [
    { key: 'std', label: '标准', creditsPerSecond: 2 },
    { key: 'hd', label: '高清', creditsPerSecond: 3, default: true },
  ],
  durations: [5, 10],
  ...extra,
});
const models = [
  model('a1', 'A'),
  model('b1', 'B'),
  model('b2', 'B', { recommended: true, durations: [2, 3] }),
];
const options = (extra: Record<string, unknown> = {}): StudioOptionsIn =>
  ({
    models,
    suppliers: [
      { code: 'A', label: 'A 家' },
      { code: 'B', label: 'B 家', recommended: 'b1' },
      { code: 'C', label: 'C 家' },
    ],
    ...extra,
  }) as StudioOptionsIn;

describe('the first selection', () => {
  it.each([
    {
      name: 'the defaults',
      o: options({
        defaultModel: 'b1',
        defaultQuality: 'hd',
        defaultDuration: 10,
        defaultRatio: '16:9',
        credits: 9,
        creditsPerSecond: 2,
      }),
      out: {
        modelKey: 'b1',
        supplierCode: 'B',
        qualityKey: 'hd',
        seconds: 10,
        ratio: '16:9',
        credits: 9,
        rate: 2,
      },
    },
    {
      name: 'grouped defaults',
      o: options({ defaults: { model: 'a1', quality: 'std', duration: 5 } }),
      out: { modelKey: 'a1', qualityKey: 'std', seconds: 5 },
    },
    {
      name: 'no defaults: the first recommended model, the first quality, its first duration for 5 s, 9:16',
      o: options(),
      out: {
        modelKey: 'b2',
        supplierCode: 'B',
        qualityKey: 'std',
        seconds: 2,
        ratio: '9:16',
        count: 1,
        timing: 'now',
      },
    },
    { name: 'an unknown default model', o: options({ defaultModel: 'zz' }), out: { modelKey: 'b2' } },
    {
      name: 'seconds and quality the first model does not offer: its first duration and its default quality',
      o: options({ defaultModel: 'a1', defaultDuration: 4, defaultQuality: 'uhd' }),
      out: { modelKey: 'a1', qualityKey: 'hd', seconds: 5 },
    },
    {
      name: 'a model without durations keeps the default seconds',
      o: options({ models: [model('c1', 'C', { durations: [] })], defaultDuration: 7 }),
      out: { modelKey: 'c1', seconds: 7 },
    },
  ])('$name', ({ o, out }) => {
    expect(initialSelection(o)).toMatchObject(out);
  });

  it('the prompt limit, the longest tier and the error text', () => {
    expect(promptLimitOf(options({ maxShotPromptLen: 300 }))).toBe(300);
    expect(promptLimitOf(options({ limits: { maxShotPromptLen: 400 } }))).toBe(400);
    expect(promptLimitOf(options())).toBe(512);
    expect(durMaxOf(models[0])).toBe(10);
    expect(durMaxOf(model('x', 'A', { durations: [] }))).toBe(10);
    expect(optionsErrorText('')).toBe(
      '读不到出片能力：无法读取出片能力 —— 请确认网关已启动（可在「系统设置」里核对地址）。',
    );
  });
});

describe('suppliers and models', () => {
  it('marks suppliers from the vendors of the capabilities', () => {
    const caps = {
      video: {
        mode: 'live',
        vendors: {
          A: { implemented: true, credentials: true, label: '' },
          B: { implemented: true, credentials: false, label: '' },
          C: { implemented: false, credentials: false, label: '' },
        },
      },
    };
    expect(markSuppliers(options(), caps).map((s) => [s.code, s.available, s.note])).toEqual([
      ['A', true, ''],
      ['B', false, '未配密钥'],
      ['C', false, '尚未接入'],
    ]);
    expect(markSuppliers(options(), {}).every((s) => s.available && s.note === '')).toBe(true);
  });

  it('offers the chosen supplier’s models, all without one', () => {
    expect(offeredModels(models, 'B').map((m) => m.key)).toEqual(['b1', 'b2']);
    expect(offeredModels(models, '')).toHaveLength(3);
    expect(currentModel(models, 'nope')?.key).toBe('a1');
  });

  it.each([
    ['B', 'b1'],
    ['A', 'a1'],
    ['C', null],
  ])('supplier %s brings %s', (code, key) => {
    expect(modelForSupplier(models, options().suppliers, code)?.key ?? null).toBe(key);
  });

  it.each([
    { name: 'kept', m: models[0], q: 'std', s: 10, out: { qualityKey: 'std', seconds: 10 } },
    {
      name: 'quality to the default, seconds to the first',
      m: model('x', 'A', {
        qualities: [
          { key: 'lo', label: '', creditsPerSecond: 1 },
          { key: 'mid', label: '', creditsPerSecond: 1, default: true },
        ],
        durations: [2, 3],
      }),
      q: 'hd',
      s: 5,
      out: { qualityKey: 'mid', seconds: 2 },
    },
    {
      name: 'no default quality: the first',
      m: model('x', 'A', { qualities: [{ key: 'lo', label: '', creditsPerSecond: 1 }] }),
      q: 'hd',
      s: 5,
      out: { qualityKey: 'lo', seconds: 5 },
    },
  ])('a model change: $name', ({ m, q, s, out }) => {
    expect(correctForModel(m, q, s)).toEqual(out);
  });

  it('a seconds value from the bar that is no positive number keeps the old one', () => {
    expect(secondsFromBar(10, 5)).toBe(10);
    expect(secondsFromBar('3', 5)).toBe(3);
    expect(secondsFromBar(0, 5)).toBe(5);
    expect(secondsFromBar('x', 5)).toBe(5);
    expect(barModels([model('m', 'A', { available: false, unavailableReason: '维护中' })])[0]).toEqual({
      key: 'm',
      label: 'M',
      creditsPerSecond: 0,
      available: false,
      unavailableReason: '维护中',
      recommended: false,
    });
  });
});

describe('suppliers on the bar', () => {
  it('carries the reason a supplier cannot take work as its note', () => {
    expect(
      barSuppliersOf([
        { code: 'a', label: 'A', recommended: '推荐', available: true, note: '', count: 2 },
        { code: 'b', label: 'B', recommended: '', available: false, note: '未开通', count: 1 },
      ]),
    ).toEqual([
      { code: 'a', label: 'A', available: true, unavailableNote: '', recommended: '推荐', count: 2 },
      { code: 'b', label: 'B', available: false, unavailableNote: '未开通', recommended: '', count: 1 },
    ]);
  });

  it.each<[string, number | undefined, number[]]>([
    ['the service’s count', 3, [3, 3, 3]],
    ['no count: the models listed under it', undefined, [1, 2, 0]],
    ['a count of 0: the models listed under it', 0, [1, 2, 0]],
  ])('a supplier offers %s (never 「0档可选」 while it has models)', (_n, count, want) => {
    const o = options();
    o.suppliers = o.suppliers.map((x) => ({ ...x, count }));
    expect(markSuppliers(o, {}).map((x) => x.count)).toEqual(want);
  });
});
