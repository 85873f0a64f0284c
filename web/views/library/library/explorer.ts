// The two-pane explorer of the library page: entries (characters and assets) in one order, their
// placement in a work and chapter, the tree of ways to find them, the breadcrumbs, the search and
// the pages of the list. The tree keys and node shape are shared with the works page; the
// selection, search and picks of both pages are `useExplorer`'s.
import { ASSET_TYPE_LABELS } from '@/archive/fileNames';
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';

export const SEP = '\u0001';
export const PAGE_SIZE = 30;
export const NO_WORK = '未标注作品';

export type NodeIcon = 'root' | 'chapter' | 'photo' | 'video' | 'scene' | 'asset' | 'copy' | 'work';

export interface ExplorerNode {
  key: string;
  label: string;
  count: number;
  depth: number;
  icon: NodeIcon;
  hint?: string;
  children?: ExplorerNode[];
  opened?: boolean;
}

export interface Crumb {
  key: string;
  label: string;
}

export const keyOf = (prefix: string, ...parts: (string | number)[]) =>
  [prefix, ...parts.map(String)].join(SEP);
export const characterKey = (id: string) => keyOf('ch', id);
export const categoryKey = (kind: string) => keyOf('t', kind);
export const workKey = (work: string) => keyOf('w', work);
export const chapterKey = (work: string, no: number) => keyOf('c', work, no);

export const KIND_LABELS: Readonly<Record<string, string>> = Object.freeze({
  character: '短剧角色',
  ...ASSET_TYPE_LABELS,
});
export const CATEGORY_ORDER = ['character', 'portrait', 'scene', 'product', 'logo', 'brand', 'copy'];
const CATEGORY_ICONS: Record<string, NodeIcon> = {
  character: 'work',
  portrait: 'photo',
  scene: 'scene',
  product: 'asset',
  logo: 'asset',
  brand: 'asset',
  copy: 'copy',
};
export const ROLE_LABELS: Readonly<Record<string, string>> = { lead: '主角', support: '配角' };

/** Milliseconds of a stored time; 0 when it does not parse. */
export function timeOf(value: unknown): number {
  const t = typeof value === 'number' ? value : Date.parse(String(value ?? ''));
  return Number.isFinite(t) ? t : 0;
}

export interface EntryPlacement {
  work: string;
  no: number;
  chap: string;
}

/** Where a record sits: null without any placement; the unnamed work for a chapter alone. */
export function placementOf(r: {
  workTitle?: unknown;
  chapterNo?: unknown;
  chapterTitle?: unknown;
}): EntryPlacement | null {
  const work = typeof r.workTitle === 'string' ? r.workTitle.trim() : '';
  const n = Math.trunc(Number(r.chapterNo));
  const no = Number.isFinite(n) ? n : 0;
  const chap = typeof r.chapterTitle === 'string' ? r.chapterTitle.trim() : '';
  if (!work && !chap && no === 0) return null;
  return { work: work || NO_WORK, no: no > 0 ? no : 0, chap };
}

/** "第 {no} 章 · {chap}" for a numbered chapter, else its title or "未标注章节". */
export function chapterLabel(no: number, chap: string): string {
  if (no > 0) return chap ? `第 ${no} 章 · ${chap}` : `第 ${no} 章`;
  return chap || '未标注章节';
}

export type LibraryEntry =
  | { kind: 'character'; key: string; time: number; item: LibraryCharacter; place: EntryPlacement | null }
  | { kind: 'asset'; key: string; time: number; item: LibraryAsset; place: EntryPlacement | null };

/** Newest first; ties by key descending. */
export function byTimeThenKey(a: { time: number; key: string }, b: { time: number; key: string }): number {
  return b.time - a.time || (a.key < b.key ? 1 : a.key > b.key ? -1 : 0);
}

export function libraryEntries(characters: LibraryCharacter[], assets: LibraryAsset[]): LibraryEntry[] {
  const out: LibraryEntry[] = [
    ...characters.map((c) => ({
      kind: 'character' as const,
      key: c.id,
      time: timeOf(c.createdAt),
      item: c,
      place: placementOf(c),
    })),
    ...assets.map((a) => ({
      kind: 'asset' as const,
      key: a.id,
      time: timeOf(a.createdAt),
      item: a,
      place: placementOf(a),
    })),
  ];
  return out.sort(byTimeThenKey);
}

export const entryKind = (e: LibraryEntry) => (e.kind === 'character' ? 'character' : e.item.type);

const collator = new Intl.Collator('zh-CN');

export interface LibraryTree {
  nodes: ExplorerNode[];
  lists: Map<string, LibraryEntry[]>;
  /** Chapter key -> its chapter label. */
  chapterLabels: Map<string, string>;
}

export function buildLibraryTree(entries: LibraryEntry[], assets: LibraryAsset[]): LibraryTree {
  const lists = new Map<string, LibraryEntry[]>();
  const chapterLabels = new Map<string, string>();
  const add = (key: string, e: LibraryEntry) => {
    const l = lists.get(key);
    if (l) l.push(e);
    else lists.set(key, [e]);
  };
  lists.set('all', entries);
  const kinds = new Map<string, LibraryEntry[]>();
  const characters: LibraryEntry[] = [];
  const charNodes: ExplorerNode[] = [];
  const placed: LibraryEntry[] = [];
  const works = new Map<
    string,
    {
      latest: number;
      count: number;
      chapters: Map<number | string, { no: number; chap: string; latest: number; key: string }>;
    }
  >();
  const byId = new Map(entries.map((e) => [e.key, e]));
  for (const e of entries) {
    const kind = entryKind(e);
    kinds.set(kind, [...(kinds.get(kind) ?? []), e]);
    if (e.kind === 'character') {
      characters.push(e);
      const portraits = assets
        .filter((a) => a.type === 'portrait' && a.characterId === e.item.id)
        .map((a) => byId.get(a.id))
        .filter((x): x is LibraryEntry => !!x);
      const own = [e, ...portraits];
      lists.set(characterKey(e.item.id), own);
      charNodes.push({
        key: characterKey(e.item.id),
        label: e.item.name,
        count: own.length,
        depth: 2,
        icon: 'photo',
        hint: e.item.role ? (ROLE_LABELS[e.item.role] ?? '') : '',
      });
    }
    if (e.place) {
      placed.push(e);
      const { work, no, chap } = e.place;
      const w = works.get(work) ?? { latest: 0, count: 0, chapters: new Map() };
      works.set(work, w);
      w.latest = Math.max(w.latest, e.time);
      w.count += 1;
      add(workKey(work), e);
      const ck = chapterKey(work, no);
      add(ck, e);
      const c = w.chapters.get(no) ?? { no, chap: '', latest: 0, key: ck };
      w.chapters.set(no, c);
      if (!c.chap && chap) c.chap = chap;
      c.latest = Math.max(c.latest, e.time);
    }
  }
  for (const [kind, l] of kinds) lists.set(categoryKey(kind), l);
  lists.set('chars', characters);
  lists.set('works', placed);
  lists.set('cats', entries);

  const nodes: ExplorerNode[] = [
    { key: 'all', label: '全部素材', count: entries.length, depth: 0, icon: 'root' },
  ];
  if (characters.length) {
    nodes.push({
      key: 'chars',
      label: '短剧角色',
      count: characters.length,
      depth: 1,
      icon: 'work',
      children: charNodes.sort((a, b) => collator.compare(a.label, b.label)),
    });
  }
  if (entries.length) {
    nodes.push({
      key: 'cats',
      label: '素材分类',
      count: entries.length,
      depth: 1,
      icon: 'work',
      children: CATEGORY_ORDER.filter((k) => kinds.has(k)).map((k) => ({
        key: categoryKey(k),
        label: KIND_LABELS[k] ?? k,
        count: kinds.get(k)!.length,
        depth: 2,
        icon: CATEGORY_ICONS[k] ?? 'asset',
      })),
    });
  }
  if (placed.length) {
    const order = [...works.entries()].sort(([a, x], [b, y]) =>
      a === NO_WORK ? 1 : b === NO_WORK ? -1 : y.latest - x.latest,
    );
    nodes.push({
      key: 'works',
      label: '按作品归档',
      count: placed.length,
      depth: 1,
      icon: 'work',
      children: order.map(([work, w]) => ({
        key: workKey(work),
        label: workLabel(work),
        count: w.count,
        depth: 2,
        icon: 'work',
        children: [...w.chapters.values()]
          .sort((a, b) => (a.no > 0 ? (b.no > 0 ? a.no - b.no : -1) : b.no > 0 ? 1 : 0))
          .map((c) => {
            const label = chapterLabel(c.no, c.chap);
            chapterLabels.set(c.key, label);
            return { key: c.key, label, count: lists.get(c.key)!.length, depth: 3, icon: 'chapter' as const };
          }),
      })),
    });
  }
  return { nodes, lists, chapterLabels };
}

export const workLabel = (work: string) => (work === NO_WORK ? NO_WORK : `《${work}》`);

export function libraryCrumbs(key: string, tree: LibraryTree, characters: LibraryCharacter[]): Crumb[] {
  const crumbs: Crumb[] = [{ key: 'all', label: '全部素材' }];
  const roots: Record<string, string> = { chars: '短剧角色', cats: '素材分类', works: '按作品归档' };
  if (roots[key]) return [...crumbs, { key, label: roots[key]! }];
  const [prefix, ...parts] = key.split(SEP);
  if (prefix === 'ch') {
    const c = characters.find((x) => x.id === parts[0]);
    return [...crumbs, { key: 'chars', label: '短剧角色' }, { key, label: c ? c.name : '已删除角色' }];
  }
  if (prefix === 't')
    return [
      ...crumbs,
      { key: 'cats', label: '素材分类' },
      { key, label: KIND_LABELS[parts[0]!] ?? parts[0]! },
    ];
  if (prefix === 'w')
    return [...crumbs, { key: 'works', label: '按作品归档' }, { key, label: workLabel(parts[0]!) }];
  if (prefix === 'c') {
    const work = parts[0]!;
    const label = tree.chapterLabels.get(key) ?? chapterLabel(Number(parts[1]) || 0, '');
    return [
      ...crumbs,
      { key: 'works', label: '按作品归档' },
      { key: workKey(work), label: workLabel(work) },
      { key, label },
    ];
  }
  return crumbs;
}

/** The text an entry is found by. */
export function entrySearchText(e: LibraryEntry, characters: LibraryCharacter[]): string {
  const place = [e.place?.work ?? '', e.place?.chap ?? ''];
  if (e.kind === 'character') {
    const c = e.item;
    return [c.name, '短剧角色', c.style, c.ageRange, ...place].join(' ');
  }
  const a = e.item;
  const owner = a.characterId ? (characters.find((c) => c.id === a.characterId)?.name ?? '') : '';
  return [a.name, KIND_LABELS[a.type] ?? a.type, owner, a.lookTag ?? '', a.text ?? '', ...place].join(' ');
}

/** The entries whose text holds the query, case folded on both sides. */
export function searchEntries<T>(entries: T[], query: string, textOf: (e: T) => string): T[] {
  const q = query.trim().toLowerCase();
  if (!q) return entries;
  return entries.filter((e) => textOf(e).toLowerCase().includes(q));
}

/** The same over texts folded to lower case beforehand (one fold per list, not per keystroke). */
export function searchFolded<T>(entries: T[], query: string, foldedOf: (e: T) => string): T[] {
  const q = query.trim().toLowerCase();
  if (!q) return entries;
  return entries.filter((e) => foldedOf(e).includes(q));
}

export function searchCrumb(query: string, total: number, hits: number, unit = '项'): Crumb[] {
  return [{ key: 'all', label: `搜索「${query.trim()}」（在 ${total} ${unit}里命中 ${hits} ${unit}）` }];
}

/** The shown part of a list and the line about the rest. */
export function pageOf<T>(list: T[], limit: number): { shown: T[]; rest: number; restText: string } {
  const shown = list.slice(0, limit);
  const rest = list.length - shown.length;
  return { shown, rest, restText: rest > 0 ? `这里还有 ${rest} 项` : '' };
}

export const nextLimit = (limit: number) => limit + PAGE_SIZE;
