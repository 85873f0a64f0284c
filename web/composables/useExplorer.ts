// The two-pane explorer a list page shows its entries in: the entries and their tree of lists,
// the selected list (kept while the tree still has it, else back to "all"), the search over the
// entries, the breadcrumbs, the list shown (in the page's order), the view mode and the batch
// picks. What the entries are, how they are found and named is the page's.
import { computed, ref, watch } from 'vue';

/** A batch pick toggled: the set with the key added, or removed when it was there (a new set, for the view to notice). */
export function toggledIn(set: ReadonlySet<string>, key: string): Set<string> {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

/** The selection to keep: the key itself while it still has a list, else "all". */
export function keepSelection(key: string, lists: Map<string, unknown>): string {
  return lists.has(key) ? key : 'all';
}

export interface ExplorerSource<E, T extends { lists: Map<string, E[]> }, C> {
  entries: () => E[];
  tree: (entries: E[]) => T;
  /** The entries a (trimmed, not empty) query finds. */
  find: (entries: E[], query: string) => E[];
  /** The breadcrumbs of a selected list, and of a search with its total and hits. */
  crumbsOf: (key: string, tree: T) => C[];
  searchCrumbsOf: (query: string, total: number, hits: number) => C[];
  /** What a key the tree has no list for shows; nothing by default. */
  unlisted?: (entries: E[]) => E[];
  /** The order the list is shown in; as the tree or the search gives it by default. */
  order?: (list: E[]) => E[];
  /** A selection whose list went is kept while a search is shown (dropped to "all" at once by
   *  default). */
  keepWhileSearching?: boolean;
}

export function useExplorer<E, T extends { lists: Map<string, E[]> }, C>(source: ExplorerSource<E, T, C>) {
  const selected = ref('all');
  const search = ref('');
  const viewMode = ref<'list' | 'thumb'>('list');
  const batch = ref(false);
  const picked = ref<Set<string>>(new Set());

  const entries = computed(() => source.entries());
  const tree = computed(() => source.tree(entries.value));
  const query = computed(() => search.value.trim());
  const list = computed(() => {
    const found = query.value
      ? source.find(entries.value, query.value)
      : (tree.value.lists.get(selected.value) ?? source.unlisted?.(entries.value) ?? []);
    return source.order ? source.order(found) : found;
  });
  const crumbs = computed(() =>
    query.value
      ? source.searchCrumbsOf(query.value, entries.value.length, list.value.length)
      : source.crumbsOf(selected.value, tree.value),
  );

  watch(tree, (t) => {
    if (!source.keepWhileSearching || !query.value) selected.value = keepSelection(selected.value, t.lists);
  });

  function select(key: string) {
    selected.value = key;
    search.value = '';
  }

  function togglePicked(key: string) {
    picked.value = toggledIn(picked.value, key);
  }

  return {
    selected,
    search,
    viewMode,
    batch,
    picked,
    entries,
    tree,
    query,
    list,
    crumbs,
    select,
    togglePicked,
  };
}
