import { describe, expect, it } from 'vitest';
import { fitToModel } from './modelFit';

// A model with two qualities (the second its default) and two durations.
const model = () => ({
  key: 'm',
  qualities: [{ key: 'std' }, { key: 'hd', default: true }],
  durations: [5, 10],
});

describe('fitToModel', () => {
  it.each([
    ['kept', 'std', 10, ['std', 10]],
    ['the model default quality', 'ultra', 10, ['hd', 10]],
    ['the first duration', 'std', 7, ['std', 5]],
  ])('model change: %s', (_l, q, s, [qualityKey, seconds]) =>
    expect(fitToModel(model() as never, q as string, s as number)).toEqual({ qualityKey, seconds }),
  );
});
