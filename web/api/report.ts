// Reporting a market work, an account or other content to the service's report desk: the reasons
// (shared with the administrators' desk), the form's checks and the call that sends a report.
import { apiPost, type RequestOptions } from '@/api';

export type ReportTargetType = 'work' | 'member' | 'other';

export interface ReportReason {
  key: string;
  label: string;
  hint?: string;
}

export const reportReasons: readonly ReportReason[] = [
  { key: 'illegal', label: '违法违规信息（涉政、涉恐、涉暴、涉毒等）' },
  { key: 'porn', label: '色情低俗内容' },
  { key: 'fraud', label: '诈骗、虚假宣传或误导性信息' },
  { key: 'minor', label: '危害未成年人身心健康的内容' },
  {
    key: 'infringe',
    label: '侵犯我的合法权益（著作权、肖像权、名誉权等）',
    hint: '请在说明里写明你是权利人，并留可核实的联系方式，便于我们联系你核实。',
  },
  {
    key: 'ai-unmarked',
    label: 'AI 生成内容未作标识，或标识被删除、篡改',
    hint: '如能提供大致位置或截图说明，会更容易定位。',
  },
  { key: 'other', label: '其他违规内容或行为' },
];

export const reportReasonLabels: Readonly<Record<string, string>> = Object.freeze(
  Object.fromEntries(reportReasons.map((r) => [r.key, r.label])),
);

export const REPORT_TEXT_MAX = 500;
export const REPORT_CONTACT_MAX = 60;
export const REPORT_PATH = '/api/v1/report';

/** The request body of one report. */
export interface ContentReport {
  targetType: ReportTargetType;
  targetId: string | null;
  targetTitle: string | null;
  reasonKey: string;
  reasonText: string;
  contact: string | null;
}

export interface ReportForm {
  reasonKey: string;
  reasonText: string;
  contact: string;
}

export interface ReportTarget {
  targetType: ReportTargetType;
  targetId?: string | null;
  targetTitle?: string | null;
}

export const reportTargetNames: Readonly<Record<ReportTargetType, string>> = {
  work: '作品',
  member: '账号',
  other: '内容',
};

/** The dialog's title for a target type ("内容" for anything unknown). */
export function reportTitle(targetType: string): string {
  return '举报' + (reportTargetNames[targetType as ReportTargetType] ?? '内容');
}

export function reasonHint(reasonKey: string): string {
  return reportReasons.find((r) => r.key === reasonKey)?.hint ?? '';
}

/** The first warning that stops a report from being sent, or null when it may go. */
export function checkReport(form: ReportForm): string | null {
  if (!form.reasonKey || !(form.reasonKey in reportReasonLabels)) return '请选择举报理由';
  const text = form.reasonText.trim();
  if (!text) return '请补充说明具体情况（受理端要据此判断）';
  if (text.length > REPORT_TEXT_MAX) return '补充说明不超过 500 字';
  return null;
}

/** The body sent for a checked form: trimmed texts, and null for what is missing or blank. */
export function buildReport(target: ReportTarget, form: ReportForm): ContentReport {
  const contact = form.contact.trim();
  return {
    targetType: target.targetType,
    targetId: target.targetId ? target.targetId : null,
    targetTitle: target.targetTitle ? target.targetTitle : null,
    reasonKey: form.reasonKey,
    reasonText: form.reasonText.trim(),
    contact: contact ? contact.slice(0, REPORT_CONTACT_MAX) : null,
  };
}

export function submitReport(report: ContentReport, options: RequestOptions = {}): Promise<unknown> {
  return apiPost(REPORT_PATH, report, options);
}

export const REPORT_DONE_TEXT = '举报已提交，我们会在 3 个工作日内核实处理';
