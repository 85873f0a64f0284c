import { describe, expect, it } from 'vitest';
import {
  applyInvoiceStep,
  checkProfileForm,
  invoiceCell,
  orderStats,
  profileForm,
  type RechargeOrder,
} from './profile';
import { checkPayeeForm, checkRealnameForm, payeeView, realnameView } from './verify';

const order = (status: string, invoiced = false, amount = 68): RechargeOrder => ({
  orderId: `o-${status}-${invoiced}`,
  credits: 1200,
  bonus: 200,
  amount,
  payChannel: 'WECHAT',
  status,
  createdAt: '',
  invoiced,
});

describe('the profile editor', () => {
  it.each([
    ['a'.repeat(33), '', '昵称最多 32 个字'],
    ['a'.repeat(32), '', ''],
    ['   ', '', '昵称不能为空'],
    ['林', 'a@b', '邮箱格式不正确'],
    ['林', 'a@b.c', ''],
    ['林', '  ', ''],
  ])('nickname %j, e-mail %j → %j', (nickname, email, want) => {
    expect(checkProfileForm({ ...profileForm(null), nickname, email })).toBe(want);
  });

  it('starts a long nickname from the service as it is', () => {
    expect(profileForm({ nickname: 'x'.repeat(40), username: 'u' }).nickname).toHaveLength(40);
    expect(profileForm({ username: 'u' }).nickname).toBe('u');
  });
});

describe('the invoice rule of an order', () => {
  it.each<[RechargeOrder, string, string]>([
    [order('PENDING'), 'none', 'warning'],
    [order('SUCCESS'), 'apply', 'route'],
    [order('SUCCESS', true), 'done', 'notice'],
    [order('CLOSED'), 'none', 'warning'],
    [order('REFUNDED', true), 'done', 'warning'],
  ])('%o', (o, cell, step) => {
    expect(invoiceCell(o)).toBe(cell);
    expect(applyInvoiceStep(o).kind).toBe(step);
  });

  it('leads a paid order to the form with its amount as text, an invoiced one to the list', () => {
    expect(applyInvoiceStep(order('SUCCESS'))).toEqual({
      kind: 'route',
      path: '/invoice/apply',
      query: { orderId: 'o-SUCCESS-false', amount: '68' },
    });
    expect(applyInvoiceStep(order('SUCCESS', true))).toMatchObject({ path: '/invoice/list' });
  });

  it('counts only paid orders', () => {
    const s = orderStats([order('SUCCESS'), order('SUCCESS', true, 30.5), order('PENDING', false, 999)]);
    expect(s).toEqual({ paidYuan: '¥98.50', paidCount: 2, invoiceable: 1, invoiced: 1 });
  });
});

describe('real name and payee', () => {
  it.each([
    [null, null, '尚未实名。完成实名后才可绑定收款账户。', '去实名', '请先完成实名认证'],
    [{ status: 3, rejectReason: '' }, null, '审核未通过：—', '重新提交', '请先完成实名认证'],
    [{ status: 1 }, null, '已提交，等待人工审核。审核通过后即可绑定收款账户。', null, '请先完成实名认证'],
    [
      { status: 2, realName: '林一', idcardMask: '1101**********1234' },
      { status: 0 },
      '林一 · 1101**********1234',
      null,
      '尚未绑定',
    ],
    [
      { status: 2 },
      { status: 3, hasPayee: true, rejectReason: '户名不符' },
      '',
      null,
      '审核未通过：户名不符',
    ],
  ])('%o / %o', (r, p, text, button, payeeStart) => {
    const v = realnameView(r);
    if (text) expect(v.text).toBe(text);
    expect(v.button).toBe(button);
    expect(payeeView(r, p).text.startsWith(payeeStart)).toBe(true);
  });

  it('offers a change of a payee on record and no button for an approved one', () => {
    expect(payeeView({ status: 2 }, { status: 3, hasPayee: true }).button).toBe('变更账户');
    expect(payeeView({ status: 2 }, { status: 0 }).button).toBe('绑定账户');
    expect(
      payeeView({ status: 2 }, { status: 2, payeeName: '林一', bankName: '工行', accountMask: '****1234' }),
    ).toEqual({
      text: '林一 · 工行 · ****1234',
      button: null,
    });
  });

  it.each([
    [{ realName: ' ', idcard: '1' }, '请填写真实姓名'],
    [{ realName: '林', idcard: ' ' }, '请填写身份证号'],
  ])('refuses %o', (f, error) => expect(checkRealnameForm(f)).toEqual({ error }));

  it('sends the account number without white space', () => {
    expect(
      checkPayeeForm({
        payeeName: ' 林一 ',
        bankName: '工行',
        branchName: ' 西城 ',
        accountNo: '6222 0000 1111',
      }),
    ).toEqual({
      body: { payeeName: '林一', bankName: '工行', branchName: '西城', accountNo: '622200001111' },
    });
    expect(checkPayeeForm({ payeeName: '林', bankName: '', branchName: '', accountNo: '1' })).toEqual({
      error: '请填写开户银行',
    });
  });
});
