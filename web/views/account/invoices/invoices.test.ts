import { describe, expect, it } from 'vitest';
import {
  applicationBody,
  applicationFromQuery,
  defaultApplication,
  invoiceFormValid,
  invoiceStatusView,
} from './invoices';

const filled = {
  ...defaultApplication(),
  titleName: '某某科技',
  taxNo: '91110000',
  email: 'a@b.cn',
  amount: 68,
};

describe('the invoice form', () => {
  it.each([
    [{}, true],
    [{ taxNo: ' ' }, false],
    [{ taxNo: '', titleType: 'person' as const }, true],
    [{ email: 'a@b' }, false],
    [{ email: 'a.b+c@x-y.com.cn' }, true],
    [{ amount: 0 }, false],
    [{ amount: Number.NaN }, false],
    [{ titleName: '  ' }, false],
  ])('%o → %s', (over, valid) => expect(invoiceFormValid({ ...filled, ...over })).toBe(valid));

  it('sends a person title without a tax number', () => {
    expect(applicationBody({ ...filled, titleType: 'person' }).taxNo).toBe('');
    expect(applicationBody(filled).taxNo).toBe('91110000');
  });

  it.each([
    [{ orderId: 'o9', amount: '68' }, 'o9', 68],
    [{ amount: '-1' }, '', 0],
    [{ amount: 'x' }, '', 0],
    [{}, '', 0],
  ])('from the query %o', (q, order, amount) => {
    const f = applicationFromQuery(q);
    expect([f.relatedOrderNo, f.amount]).toEqual([order, amount]);
  });

  it('shows unknown states as they come', () => {
    expect(invoiceStatusView('applying')).toEqual({ label: '申请中', tone: 'warning' });
    expect(invoiceStatusView('odd').label).toBe('odd');
  });
});
