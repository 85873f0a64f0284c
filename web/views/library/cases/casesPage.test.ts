import { describe, expect, it } from 'vitest';
import { SEED_CASES } from '@/stores/cases';
import type { CaseLibraryMeta } from '@/stores/casesTypes';
import { filterCases, syncLine, syncTimeText, tabCount } from './casesPage';

describe('case library page', () => {
  it('tabs count their kind; the search folds case over title, genre, summary and tags', () => {
    const cases = [
      { ...SEED_CASES[0]!, id: 'a', type: 'novel' as const, title: 'Rainy 雾城', tags: ['反转'] },
      { ...SEED_CASES[0]!, id: 'b', type: 'video' as const, title: '杯子', genre: '商品', tags: [] },
    ];
    expect([tabCount(cases, 'all'), tabCount(cases, 'novel'), tabCount(cases, 'script')]).toEqual([2, 1, 0]);
    expect(filterCases(cases, 'all', ' RAINY ').map((c) => c.id)).toEqual(['a']);
    expect(filterCases(cases, 'all', '反转').map((c) => c.id)).toEqual(['a']);
    expect(filterCases(cases, 'video', '雾城')).toEqual([]);
  });

  it('the sync line', () => {
    const meta: CaseLibraryMeta = {
      version: 'cloud-7',
      updatedAt: '2026-01-02T03:04:00',
      count: 3,
      source: 'cache',
      syncedAt: null,
      checkedAt: null,
      savedPath: null,
      error: null,
    };
    expect(syncLine(meta, 3)).toBe('共 3 个现成案例 · 更新于 2026-01-02 03:04 · 数据版本 cloud-7');
    expect(syncLine({ ...meta, source: 'seed', updatedAt: null }, 3)).toBe('共 3 个现成案例');
    expect(syncTimeText('soon')).toBe('soon');
  });
});
