// The report desk's logic: the status labels, the filter counts, the actions each report offers
// and the handling body.
import { apiGet, apiPost } from '@/api';
import { reportReasonLabels } from '@/api/report';

export type ReportStatus = 'pending' | 'processing' | 'done' | 'rejected';

export interface ReportRecord {
  id: string | number;
  status: string;
  targetType: string;
  targetTitle?: string;
  targetId?: string;
  reasonKey: string;
  reasonText?: string;
  reporterName?: string;
  reporterUid?: string;
  contact?: string;
  createdAt?: string;
  handledAt?: string;
  handledBy?: string;
  handleNote?: string;
}

export const REPORT_STATUS: Readonly<Record<ReportStatus, { label: string; tone: string }>> = Object.freeze({
  pending: { label: '待受理', tone: 'warning' },
  processing: { label: '处理中', tone: 'info' },
  done: { label: '已处理', tone: 'good' },
  rejected: { label: '不予受理', tone: 'muted' },
});

export const reportStatusView = (s: unknown) =>
  REPORT_STATUS[s as ReportStatus] ?? { label: String(s ?? ''), tone: 'muted' };

export const targetTypeLabel = (t: unknown) => (t === 'work' ? '作品' : t === 'member' ? '账号' : '其他');

export type ReportFilter = 'all' | ReportStatus;
export const DEFAULT_FILTER: ReportFilter = 'pending';
export const FILTERS: ReadonlyArray<{ key: ReportFilter; label: string }> = [
  { key: 'all', label: '全部' },
  { key: 'pending', label: '待受理' },
  { key: 'processing', label: '处理中' },
  { key: 'done', label: '已处理' },
  { key: 'rejected', label: '不予受理' },
];

export function filterCounts(list: readonly ReportRecord[]): Record<ReportFilter, number> {
  const c: Record<ReportFilter, number> = {
    all: list.length,
    pending: 0,
    processing: 0,
    done: 0,
    rejected: 0,
  };
  for (const r of list) if (r.status in c && r.status !== 'all') c[r.status as ReportStatus] += 1;
  return c;
}

export const filtered = (list: readonly ReportRecord[], f: ReportFilter) =>
  f === 'all' ? list.slice() : list.filter((r) => r.status === f);

export interface ReportAction {
  to: ReportStatus;
  label: string;
  title: string;
}

const START: ReportAction = { to: 'processing', label: '开始处理', title: '标记为处理中' };
const FINISH: ReportAction = { to: 'done', label: '办结', title: '办结' };
const REFUSE: ReportAction = { to: 'rejected', label: '不予受理', title: '不予受理' };

export function reportActions(status: unknown): ReportAction[] {
  if (status === 'pending') return [START, FINISH, REFUSE];
  if (status === 'processing') return [FINISH, REFUSE];
  if (status === 'done') return [];
  return [FINISH];
}

export const HANDLE_PROMPT =
  '请写清处置依据（例如：已核实下架 / 未发现违规 / 证据不足）。这段记录会留存备查。';

export function handleBody(id: ReportRecord['id'], status: ReportStatus, note: unknown) {
  const text = typeof note === 'string' ? note.trim() : '';
  return { id, status, note: text ? text : null };
}

export function emptyText(loading: boolean, filter: ReportFilter): string {
  if (loading) return '加载中…';
  return filter === DEFAULT_FILTER ? '没有待受理的举报。' : '没有符合条件的举报记录。';
}

export function targetText(r: ReportRecord): string {
  return r.targetTitle || r.targetId || '（未指明对象）';
}

export const listReports = () => apiGet<ReportRecord[] | { list: ReportRecord[] }>('/api/v1/admin/reports');
export const handleReport = (body: ReturnType<typeof handleBody>) =>
  apiPost('/api/v1/admin/reports/handle', body);

/** The list out of the answer (a bare list or {list}). */
export function reportsOf(answer: unknown): ReportRecord[] {
  if (Array.isArray(answer)) return answer as ReportRecord[];
  const list = (answer as { list?: unknown } | null)?.list;
  return Array.isArray(list) ? (list as ReportRecord[]) : [];
}

/** The reason's label from the report reasons; a key without a label as it came. */
export function reasonLabel(key: unknown): string {
  const k = typeof key === 'string' ? key : '';
  return Object.prototype.hasOwnProperty.call(reportReasonLabels, k) ? reportReasonLabels[k]! : k;
}
