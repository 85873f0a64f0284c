// The home page's figures: the greeting by the hour, the member's works and their progress, the
// stories, relative times and the example case of each kind.
import { CASE_TYPE_LABELS, SEED_CASES } from '@/stores/cases';
import type { CaseType, ExampleCase } from '@/stores/casesTypes';
import type { Book } from '@/stores/novels';
import { WORK_STAGE_LABELS, type WorkSummary } from '@/stores/works';
import { hueOf } from '../works/worksPage';

export const HOME_SHOP_LIMIT = 6;
export const WORK_MODE_LABELS: Readonly<Record<string, string>> = {
  novel: '故事拍片',
  product: '商品视频',
  drama: '短剧',
};
const RETIRED_MODES = ['drama', 'product', 'novel'];
const UNFINISHED_STAGES = ['scripting', 'storyboarding', 'rendering'];

export function greeting(hour: number): string {
  if (hour < 6) return '夜深了';
  if (hour < 12) return '早上好';
  if (hour < 14) return '中午好';
  if (hour < 18) return '下午好';
  return '晚上好';
}

const grouped = new Intl.NumberFormat('zh-CN');
export const groupDigits = (n: unknown) => grouped.format(Number.isFinite(Number(n)) ? Number(n) : 0);

export function sortedWorks(list: WorkSummary[]): WorkSummary[] {
  const t = (w: WorkSummary) => (typeof w.updatedAt === 'string' ? w.updatedAt : '');
  return [...list].sort((a, b) => (t(a) < t(b) ? 1 : t(a) > t(b) ? -1 : 0));
}

export interface WorkFigures {
  recent: WorkSummary[];
  count: number;
  modeLine: string;
  done: number;
  shotLine: string;
}

export function workFigures(list: WorkSummary[]): WorkFigures {
  const sorted = sortedWorks(list);
  const mode = (m: string) => sorted.filter((w) => w.mode === m).length;
  const sum = (f: (w: WorkSummary) => number) => sorted.reduce((n, w) => n + (Number(f(w)) || 0), 0);
  return {
    recent: sorted.slice(0, 4),
    count: sorted.length,
    modeLine: `短剧 ${mode('drama')} · 商品 ${mode('product')} · 拍片 ${mode('novel')}`,
    done: sorted.filter((w) => w.stage === 'done').length,
    shotLine: `完成镜头 ${sum((w) => w.doneShotCount)}/${sum((w) => w.shotCount)}`,
  };
}

export function progressPercent(w: Pick<WorkSummary, 'shotCount' | 'doneShotCount'>): number {
  const total = Number(w.shotCount) || 0;
  return total > 0 ? Math.round(((Number(w.doneShotCount) || 0) / total) * 100) : 0;
}

export const workModeLabel = (mode: string) => WORK_MODE_LABELS[mode] ?? '短剧';

export function stageText(w: Pick<WorkSummary, 'mode' | 'stage'>): string {
  if (RETIRED_MODES.includes(w.mode) && UNFINISHED_STAGES.includes(w.stage)) return '已停止（历史作品）';
  return WORK_STAGE_LABELS[w.stage as keyof typeof WORK_STAGE_LABELS] ?? w.stage;
}

export const workSquareColour = (id: string) => `hsl(${hueOf(id)} 32% 24%)`;

export function retiredWorkText(w: Pick<WorkSummary, 'title' | 'mode'>): string {
  return (
    `《${w.title}》属于已下线的「${workModeLabel(w.mode)}」创作方式，无法再打开编辑；` +
    '作品文件与成片仍保留在本地创作档案（个人中心 → 本地创作档案）中。'
  );
}

/** "-" for a missing time; minutes, hours, days; the stored date after a week. */
export function homeRelativeTime(value: unknown, now = Date.now()): string {
  const text = typeof value === 'string' ? value : '';
  const t = Date.parse(text);
  if (!text || !Number.isFinite(t)) return '-';
  const s = (now - t) / 1000;
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)} 天前`;
  return text.slice(0, 10);
}

export function storyLine(b: Book, now = Date.now()): string {
  const words = (b.chapters ?? []).reduce((n, c) => n + (Number(c.wordCount) || 0), 0);
  return `${b.category} · ${(b.chapters ?? []).length} 章 · ${groupDigits(words)} 字 · ${homeRelativeTime(b.updatedAt, now)}`;
}

export const storyRoute = (b: Book) => `/novel?book=${encodeURIComponent(b.id)}`;

/** The first built-in case of each kind: story, script, video. */
export function exampleCases(
  cases: readonly ExampleCase[] = SEED_CASES,
): { label: string; item: ExampleCase }[] {
  const out: { label: string; item: ExampleCase }[] = [];
  for (const kind of ['novel', 'script', 'video'] as CaseType[]) {
    const item = cases.find((c) => c.type === kind);
    if (item) out.push({ label: CASE_TYPE_LABELS[kind], item });
  }
  return out;
}
