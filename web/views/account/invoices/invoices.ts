// Invoices: the service calls, the status labels of the invoice pages, the application form and
// its check.
import { apiGet, apiPost } from '@/api';
import type { RechargeOrder } from '@quorix/shared/wire';
import { httpLink, labelOf } from '../common/format';

export interface Invoice {
  invoiceNo: string;
  status: string;
  invoiceType: string;
  titleType: string;
  titleName: string;
  taxNo: string;
  email: string;
  mobile: string;
  amount: number;
  invoiceKind: string;
  content: string;
  relatedOrderNo: string;
  provider: string;
  providerOrderId: string;
  invoiceCode: string;
  invoiceNumber: string;
  applyTime: string;
  issueTime: string;
  pdfUrl: string;
  errorMsg: string;
}

export interface InvoiceApplication {
  invoiceType: 'company' | 'personal';
  titleType: 'enterprise' | 'person';
  titleName: string;
  taxNo: string;
  email: string;
  mobile: string;
  amount: number;
  invoiceKind: 'normal' | 'special';
  content: string;
  relatedOrderNo: string;
}

export const DEFAULT_INVOICE_CONTENT = '*人工智能服务*AI内容生成服务费';
/** The detail page re-reads an invoice in processing this often. */
export const INVOICE_REFRESH_MS = 10_000;

export const applyInvoice = (body: InvoiceApplication) =>
  apiPost<{ invoiceNo: string }>('/api/v1/invoice/apply', body);
export const listInvoices = () => apiGet<Invoice[]>('/api/v1/invoice/list');
export const getInvoice = (invoiceNo: string, options: { silent?: boolean } = {}) =>
  apiGet<Invoice>(`/api/v1/invoice/${encodeURIComponent(invoiceNo)}`, options);
export const cancelInvoice = (invoiceNo: string, reason: string) =>
  apiPost(`/api/v1/invoice/cancel/${encodeURIComponent(invoiceNo)}`, { reason });
export const listRechargeOrders = () => apiGet<RechargeOrder[]>('/api/v1/credits/recharge-orders');

export const INVOICE_STATUS: Readonly<Record<string, { label: string; tone: string }>> = Object.freeze({
  applying: { label: '申请中', tone: 'warning' },
  success: { label: '已开票', tone: 'success' },
  failed: { label: '开票失败', tone: 'danger' },
  cancelled: { label: '已作废', tone: 'info' },
});

export function invoiceStatusView(status: unknown): { label: string; tone: string } {
  const s = String(status ?? '');
  return INVOICE_STATUS[s] ?? { label: s, tone: 'info' };
}

export const titleTypeLabel = (t: unknown) => (t === 'enterprise' ? '企业抬头' : '个人抬头');
export const invoiceKindLabel = (k: unknown) => (k === 'special' ? '增值税专用发票' : '增值税普通发票');
export const dashIfEmpty = (v: unknown) => (v === null || v === undefined || v === '' ? '—' : String(v));
export { labelOf };

export function defaultApplication(): InvoiceApplication {
  return {
    invoiceType: 'company',
    titleType: 'enterprise',
    titleName: '',
    taxNo: '',
    email: '',
    mobile: '',
    amount: 0,
    invoiceKind: 'normal',
    content: DEFAULT_INVOICE_CONTENT,
    relatedOrderNo: '',
  };
}

/** The form as the route query fills it: the related order and a positive amount. */
export function applicationFromQuery(query: Record<string, unknown>): InvoiceApplication {
  const form = defaultApplication();
  const one = (v: unknown) => (Array.isArray(v) ? v[0] : v);
  const orderId = one(query.orderId);
  if (typeof orderId === 'string' && orderId) form.relatedOrderNo = orderId;
  const amount = Number(one(query.amount));
  if (one(query.amount) !== undefined && Number.isFinite(amount) && amount > 0) form.amount = amount;
  return form;
}

const INVOICE_EMAIL_RE = /^[\w.+-]+@[\w-]+\.[\w.-]+$/;

export function invoiceFormValid(f: InvoiceApplication): boolean {
  if (!(f.titleName ?? '').trim()) return false;
  if (f.titleType === 'enterprise' && !(f.taxNo ?? '').trim()) return false;
  if (!INVOICE_EMAIL_RE.test((f.email ?? '').trim())) return false;
  const amount = Number(f.amount);
  return Number.isFinite(amount) && amount > 0;
}

/** The body sent: a person's title carries no tax number, even one typed before switching. */
export function applicationBody(f: InvoiceApplication): InvoiceApplication {
  return { ...f, taxNo: f.titleType === 'person' ? '' : f.taxNo };
}

/** The PDF address when it may be linked (http or https only). */
export const pdfLinkOf = (inv: Pick<Invoice, 'pdfUrl'> | null) => httpLink(inv?.pdfUrl);
