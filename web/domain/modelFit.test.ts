import { describe, expect, it } from 'vitest';
import { fitToModel } from './modelFit';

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

describe('fitToModel', () => {
  it.each([
    ['kept', 'std', 10, ['std', 10]],
    ['the model default quality', 'ultra', 10, ['hd', 10]],
    ['the first duration', 'std', 7, ['std', 5]],
  ])('model change: %s', (_l, q, s, [qualityKey, seconds]) =>
    expect(fitToModel(model('m', 'M') as never, q as string, s as number)).toEqual({ qualityKey, seconds }),
  );
});
