import { describe, expect, it } from 'vitest';
import { effectScope, nextTick, ref } from 'vue';
import { toggledIn, useExplorer } from './useExplorer';

interface Item {
  key: string;
  group: string;
}

/** An explorer over items grouped by `group`; the tree lists "all" and one list per group. */
function explorer(options: { keepWhileSearching?: boolean; unlisted?: boolean; order?: boolean } = {}) {
  const items = ref<Item[]>([
    { key: 'a1', group: 'a' },
    { key: 'b1', group: 'b' },
    { key: 'a2', group: 'a' },
  ]);
  const scope = effectScope();
  const e = scope.run(() =>
    useExplorer({
      entries: () => items.value,
      tree: (entries) => {
        const lists = new Map<string, Item[]>([['all', entries]]);
        for (const i of entries) lists.set(i.group, [...(lists.get(i.group) ?? []), i]);
        return { lists };
      },
      find: (entries, q) => entries.filter((i) => i.key.includes(q)),
      crumbsOf: (key) => ['全部', ...(key === 'all' ? [] : [key])],
      searchCrumbsOf: (q, total, hits) => [`搜索「${q}」${hits}/${total}`],
      unlisted: options.unlisted ? (entries) => entries.slice(0, 1) : undefined,
      order: options.order ? (list) => [...list].sort((x, y) => (x.key < y.key ? -1 : 1)) : undefined,
      keepWhileSearching: options.keepWhileSearching,
    }),
  )!;
  const keys = () => e.list.value.map((i) => i.key);
  return { e, items, keys, scope };
}

describe('useExplorer', () => {
  it.each<[string, Parameters<typeof explorer>[0], string, string, string[], string[]]>([
    ['all, in the tree’s order', {}, 'all', '', ['a1', 'b1', 'a2'], ['全部']],
    ['a selected list', {}, 'a', '', ['a1', 'a2'], ['全部', 'a']],
    [
      'a search over every entry, its crumb counting the hits',
      {},
      'b',
      ' 1 ',
      ['a1', 'b1'],
      ['搜索「1」2/3'],
    ],
    ['the page’s order', { order: true }, 'all', '', ['a1', 'a2', 'b1'], ['全部']],
    ['a key without a list shows nothing', {}, 'zz', '', [], ['全部', 'zz']],
    ['or what the page shows for it', { unlisted: true }, 'zz', '', ['a1'], ['全部', 'zz']],
  ])('shows %s', (_name, options, key, search, list, crumbs) => {
    const { e, keys, scope } = explorer(options);
    e.selected.value = key;
    e.search.value = search;
    expect([keys(), e.crumbs.value]).toEqual([list, crumbs]);
    scope.stop();
  });

  it.each<[string, boolean, string, string]>([
    ['a selection whose list went falls back to all', false, '', 'all'],
    ['also while a search is shown', false, 'a', 'all'],
    ['unless the page keeps it while searching', true, 'a', 'b'],
    ['which it drops once the search is gone', true, '', 'all'],
  ])('%s', async (_name, keepWhileSearching, search, after) => {
    const { e, items, scope } = explorer({ keepWhileSearching });
    e.selected.value = 'b';
    e.search.value = search;
    items.value = items.value.filter((i) => i.group !== 'b');
    await nextTick();
    expect(e.selected.value).toBe(after);
    scope.stop();
  });

  it('a selection that still has its list is kept when the entries change', async () => {
    const { e, items, keys, scope } = explorer();
    e.selected.value = 'a';
    items.value = [...items.value, { key: 'a3', group: 'a' }];
    await nextTick();
    expect([e.selected.value, keys()]).toEqual(['a', ['a1', 'a2', 'a3']]);
    scope.stop();
  });

  it('selecting a list clears the search; picks toggle in a new set', () => {
    const { e, scope } = explorer();
    e.search.value = 'a';
    e.select('b');
    const first = e.picked.value;
    e.togglePicked('a1');
    e.togglePicked('b1');
    e.togglePicked('a1');
    expect([e.selected.value, e.search.value, [...e.picked.value], first.size]).toEqual(['b', '', ['b1'], 0]);
    scope.stop();
  });
});

describe('batch picks', () => {
  it('toggles a key in a new set and leaves the old one alone', () => {
    const before = new Set(['a']);
    const added = toggledIn(before, 'b');
    expect([...added]).toEqual(['a', 'b']);
    expect([...toggledIn(added, 'a')]).toEqual(['b']);
    expect([...before]).toEqual(['a']);
  });
});
