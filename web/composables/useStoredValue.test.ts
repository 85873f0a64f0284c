import { afterEach, describe, expect, it } from 'vitest';
import { installMemoryStorage } from '../../tests/standin/memoryStorage';
import { useStoredValue } from './useStoredValue';

const g = globalThis as { localStorage?: unknown };
afterEach(() => delete g.localStorage);

describe('useStoredValue', () => {
  it('reads, writes and removes one key', () => {
    const storage = installMemoryStorage();
    storage.setItem('k', 'v1');
    const v = useStoredValue('k');
    expect(v.value.value).toBe('v1');
    v.set('v2');
    expect([v.value.value, storage.getItem('k')]).toEqual(['v2', 'v2']);
    storage.setItem('k', 'v3');
    expect(v.reload()).toBe('v3');
    v.remove();
    expect([v.value.value, storage.getItem('k')]).toEqual([null, null]);
  });

  it.each([
    ['no storage at all', undefined],
    [
      'a storage that throws',
      {
        getItem: () => {
          throw new Error('denied');
        },
        setItem: () => {
          throw new Error('quota');
        },
        removeItem: () => {
          throw new Error('denied');
        },
      },
    ],
  ])('%s reads as nothing stored and keeps a write for this page', (_name, storage) => {
    if (storage) g.localStorage = storage;
    const v = useStoredValue('k');
    expect(v.value.value).toBeNull();
    v.set('x');
    expect(v.value.value).toBe('x');
    expect(() => v.remove()).not.toThrow();
  });
});
