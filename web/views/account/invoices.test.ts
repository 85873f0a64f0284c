import { describe, expect, it } from 'vitest';
import {
  applicationBody,
  applicationFromQuery,
  defaultApplication,
  invoiceFormValid,
  invoiceStatusView,
} from './invoices';
import { inviteLink, levelProgress, memberLevelLabel, inviteStatusView } from './referral';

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

describe('referral', () => {
  it.each([
    [{ nextLevelYuan: null, levelYuan: 10 }, 100, '已解锁最高等级'],
    [{ nextLevelYuan: 0, levelYuan: 10 }, 100, '再消费 ¥0 升级'],
    [{ nextLevelYuan: 0, levelYuan: 0 }, 0, '再消费 ¥0 升级'],
    [{ nextLevelYuan: 300, consumedYuan: 100 }, 25, '再消费 ¥300 升级'],
  ])('progress of %o', (s, percent, text) => expect(levelProgress(s)).toEqual({ percent, text }));

  it('percent-encodes the code in the invite link and has none off the web', () => {
    const page = { protocol: 'https:', origin: 'https://app.example', pathname: '/' };
    expect(inviteLink(page, 'A/B 1')).toBe('https://app.example/#/login?invite=A%2FB%201');
    expect(inviteLink(page, '')).toBeNull();
    expect(inviteLink({ protocol: 'quorix:', origin: 'quorix://app', pathname: '/' }, 'A1')).toBeNull();
  });

  it.each([
    ['', '普通会员'],
    ['SVIP', 'SVIP 会员'],
    ['GOLD', 'GOLD'],
  ])('level %j', (tag, want) => expect(memberLevelLabel(tag)).toBe(want));

  it.each([
    ['SETTLED', '已到账'],
    ['REVOKED', '已收回'],
    ['PENDING', '待结算'],
  ])('invite %s', (s, label) => expect(inviteStatusView(s).label).toBe(label));
});
