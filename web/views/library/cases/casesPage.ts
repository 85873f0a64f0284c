// The case library page's list: the kind tabs with their counts, the search and the sync line.
import type { CaseLibraryMeta, CaseType, ExampleCase } from '@/stores/casesTypes';

export type CaseTab = 'all' | CaseType;
export const CASE_TABS: readonly { key: CaseTab; label: string }[] = [
  { key: 'all', label: '全部' },
  { key: 'novel', label: '故事案例' },
  { key: 'script', label: '剧本案例' },
  { key: 'video', label: '视频演示' },
];

export function filterCases(cases: readonly ExampleCase[], tab: CaseTab, query: string): ExampleCase[] {
  const q = query.trim().toLowerCase();
  return cases.filter(
    (c) =>
      (tab === 'all' || c.type === tab) &&
      (!q ||
        [c.title, c.genre, c.summary, ...(c.tags ?? [])].some((t) =>
          String(t ?? '')
            .toLowerCase()
            .includes(q),
        )),
  );
}

export function tabCount(cases: readonly ExampleCase[], tab: CaseTab): number {
  return tab === 'all' ? cases.length : cases.filter((c) => c.type === tab).length;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** A local "YYYY-MM-DD HH:mm"; an unparsable value unchanged. */
export function syncTimeText(value: string): string {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

export function syncLine(meta: CaseLibraryMeta, count: number): string {
  let s = `共 ${count} 个现成案例`;
  const at = meta.syncedAt || meta.updatedAt;
  if (at) s += ` · 更新于 ${syncTimeText(at)}`;
  if (meta.version && meta.source !== 'seed') s += ` · 数据版本 ${meta.version}`;
  return s;
}

export function detailLine(c: ExampleCase): string {
  const tail =
    c.type === 'script'
      ? `共 ${c.outline?.length ?? 0} 集大纲`
      : c.type === 'video'
        ? `${c.shots?.length ?? 0} 个镜头拆解`
        : '原创节选';
  return `${c.genre} · ${c.level} · ${tail}`;
}
