// The stand-in's account, billing and administration routes over real sockets: orders priced
// from their package, the scripted payment channel, invoices for paid orders only, masks of the
// typed numbers, and the admin routes closed to members.

import { beforeEach, describe, expect, it } from 'vitest';
import { controlHeaders } from './control';
import { useStandin } from './fixture';
import { signedMember, type Member } from './member';

const { standin } = useStandin();

async function standinPost(path: string, body: unknown): Promise<unknown> {
  const res = await fetch(standin.url + path, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
    body: JSON.stringify(body),
  });
  return ((await res.json()) as { data: unknown }).data;
}

let me: Member;
let userId: string;
beforeEach(async () => {
  userId = `a${Math.random().toString(36).slice(2)}`;
  me = await signedMember(standin, userId);
});

const balance = async () => (await me.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance;

describe('starting balances', () => {
  it('the demo account starts with the 2000 credits its button promises, another with 200', async () => {
    expect(await balance()).toBe(200);
    me = await signedMember(standin, 'demo');
    expect(await balance()).toBe(2000);
  });
});

describe('payment orders', () => {
  it('prices an order from its package, whatever credits and amount the body claims', async () => {
    const order = await me.data<{ orderId: string }>('POST', '/api/v1/pay/create', {
      packageId: 'pkg-pro',
      credits: 999_999,
      amount: 0.01,
      payChannel: 'WECHAT',
    });
    const [listed] = await me.data<Array<Record<string, unknown>>>('GET', '/api/v1/credits/recharge-orders');
    expect(listed).toMatchObject({
      orderId: order.orderId,
      credits: 1200,
      bonus: 200,
      amount: 68,
      status: 'PENDING',
    });
    await me.data('POST', '/api/v1/pay/mock-complete', { orderId: order.orderId });
    expect(await balance()).toBe(200 + 1400);
    expect(
      (await me.call('POST', '/api/v1/pay/create', { packageId: 'nope', payChannel: 'WECHAT' })).code,
    ).toBe(4000);
  });

  it.each([[{ mock: false, qrCode: 'weixin://wxpay/{orderId}' }], [{ mock: true, mockAllowed: 'true' }]])(
    'completes by the test entry only an allowed mock order: %o',
    async (config) => {
      await standinPost('/api/v1/standin/pay/config', config);
      try {
        const order = await me.data<{ orderId: string; qrCode: string }>('POST', '/api/v1/pay/create', {
          packageId: 'pkg-cloud',
          payChannel: 'ALIPAY',
        });
        if (config.mock === false) expect(order.qrCode).toBe(`weixin://wxpay/${order.orderId}`);
        expect((await me.call('POST', '/api/v1/pay/mock-complete', { orderId: order.orderId })).code).toBe(
          4030,
        );
        await standinPost(`/api/v1/standin/pay/order/${order.orderId}`, { status: 'SUCCESS' });
        expect(await me.data('GET', `/api/v1/pay/query/${order.orderId}`)).toEqual({ status: 'SUCCESS' });
        expect(await balance()).toBe(200 + 770);
      } finally {
        await standinPost('/api/v1/standin/pay/config', {
          mock: true,
          mockAllowed: true,
          qrCode: 'standin://pay/{orderId}',
        });
      }
    },
  );

  it('totals the account from its ledger: bought, given, and spent net of refunds', async () => {
    // One of each seeded kind: +500 bought, -10 spent, +50 given, +10 refunded, -30 spent, +12
    // earned, -12 exchanged.
    await standinPost('/api/v1/standin/credits/seed', { userId, count: 7 });
    const account = await me.data<Record<string, number>>('GET', '/api/v1/credits/balance');
    expect(account).toMatchObject({
      balance: 200 + 500 - 10 + 50 + 10 - 30 + 12 - 12,
      totalRechargeCredits: 500,
      totalGrantCredits: 250,
      totalConsumed: 30,
    });
  });

  it('seeds 41 transactions', async () => {
    await standinPost('/api/v1/standin/credits/seed', { userId });
    const page3 = await me.data<{ list: unknown[]; total: number }>(
      'GET',
      '/api/v1/credits/transactions?page=3&size=20',
    );
    expect([page3.list.length, page3.total]).toEqual([1, 41]);
  });
});

describe('invoices', () => {
  async function paidOrder(): Promise<string> {
    const { orderId } = await me.data<{ orderId: string }>('POST', '/api/v1/pay/create', {
      packageId: 'pkg-pro',
      payChannel: 'WECHAT',
    });
    await standinPost(`/api/v1/standin/pay/order/${orderId}`, { status: 'SUCCESS' });
    return orderId;
  }
  const form = (relatedOrderNo: string, amount = 68) => ({
    invoiceType: 'company',
    titleType: 'enterprise',
    titleName: '某某科技',
    taxNo: '91110000',
    email: 'a@b.cn',
    mobile: '',
    amount,
    invoiceKind: 'normal',
    content: '',
    relatedOrderNo,
  });

  it('issues one invoice per paid order for at most the paid amount, and voids it while applying', async () => {
    const { orderId: unpaid } = await me.data<{ orderId: string }>('POST', '/api/v1/pay/create', {
      packageId: 'pkg-pro',
      payChannel: 'WECHAT',
    });
    expect((await me.call('POST', '/api/v1/invoice/apply', form(unpaid))).code).toBe(4001);
    const paid = await paidOrder();
    expect((await me.call('POST', '/api/v1/invoice/apply', form(paid, 68.01))).code).toBe(4001);
    const other = await signedMember(standin, `${userId}-other`);
    expect((await other.call('POST', '/api/v1/invoice/apply', form(paid))).code).toBe(4001);
    me = await signedMember(standin, userId);
    const { invoiceNo } = await me.data<{ invoiceNo: string }>('POST', '/api/v1/invoice/apply', form(paid));
    expect((await me.call('POST', '/api/v1/invoice/apply', form(paid))).code).toBe(4001);
    expect(await me.data('GET', `/api/v1/invoice/${invoiceNo}`)).toMatchObject({
      status: 'applying',
      amount: 68,
    });
    await me.data('POST', `/api/v1/invoice/cancel/${invoiceNo}`, { reason: '用户主动作废' });
    expect((await me.call('POST', `/api/v1/invoice/cancel/${invoiceNo}`, { reason: '' })).code).toBe(4091);
    await standinPost(`/api/v1/standin/invoice/${invoiceNo}`, {
      status: 'success',
      pdfUrl: 'https://x/a.pdf',
    });
    expect(await me.data('GET', '/api/v1/invoice/list')).toMatchObject([
      { invoiceNo, status: 'success', pdfUrl: 'https://x/a.pdf' },
    ]);
  });
});

describe('real name, payee and closure', () => {
  it('keeps only masks of the identity and account numbers', async () => {
    await me.data('POST', '/api/v1/member/realname/submit', {
      realName: '林一',
      idcard: '110101199001011234',
    });
    expect(
      (
        await me.call('POST', '/api/v1/member/payee/bind', {
          payeeName: '林一',
          bankName: '工行',
          accountNo: '6222000011112222',
        })
      ).code,
    ).toBe(4001);
    await standinPost('/api/v1/standin/account/review', { userId, kind: 'realname', status: 2 });
    await me.data('POST', '/api/v1/member/payee/bind', {
      payeeName: '林一',
      bankName: '工行',
      branchName: '',
      accountNo: '6222 0000 1111 2222',
    });
    expect(await me.data('GET', '/api/v1/member/realname')).toMatchObject({
      status: 2,
      idcardMask: '1101**********1234',
    });
    expect(await me.data('GET', '/api/v1/member/payee')).toMatchObject({
      status: 1,
      accountMask: '6222********2222',
    });
    const kept = JSON.stringify(
      await (
        await fetch(`${standin.url}/api/v1/standin/account/secrets?userId=${userId}`, {
          headers: controlHeaders(standin.controlSecret),
        })
      ).json(),
    );
    expect(kept).not.toContain('110101199001011234');
    expect(kept).not.toContain('6222000011112222');
  });

  it('applies, asks for the choice and withdraws', async () => {
    expect(await me.data('POST', '/api/v1/member/close/apply', {})).toEqual({ needChoice: true });
    expect(
      (await me.call('POST', '/api/v1/member/close/choice', { choice: 'keep_selling', payoutNote: ' ' }))
        .code,
    ).toBe(4000);
    expect(
      await me.data('POST', '/api/v1/member/close/choice', { choice: 'offline', payoutNote: '' }),
    ).toEqual({ offlined: 2 });
    expect(await me.data('GET', '/api/v1/member/close/current')).toMatchObject({
      hasRequest: true,
      status: 'pending',
      needChoice: false,
    });
    await me.data('POST', '/api/v1/member/close/cancel', { reason: '' });
    expect(await me.data('GET', '/api/v1/member/close/current')).toEqual({ hasRequest: false });
  });
});

describe('administration', () => {
  it.each(['/api/v1/admin/reports', '/api/v1/debug/model-config', '/api/v1/admin/pricing/monitor'])(
    'refuses %s to a member and answers an admin',
    async (path) => {
      expect((await me.call('GET', path)).code).toBe(4030);
      await standinPost('/api/v1/standin/account/role', { userId, role: 'admin' });
      const code = (await me.call('GET', path)).code;
      // The monitor still wants the administrator token.
      expect(code).toBe(path.includes('pricing') ? 4030 : 0);
      expect((await me.data<{ role: string }>('POST', '/api/v1/auth/profile')).role).toBe('admin');
    },
  );

  it('moves a report only along the desk and keeps only masks of debug keys', async () => {
    await standinPost('/api/v1/standin/account/role', { userId, role: 'admin' });
    const [id] = (await standinPost('/api/v1/standin/admin/reports', [{ reasonText: 'x' }])) as string[];
    const handle = (status: string, note: string | null) =>
      me.call('POST', '/api/v1/admin/reports/handle', { id, status, note });
    expect((await handle('rejected', null)).code).toBe(0);
    expect((await handle('processing', null)).code).toBe(4091);
    expect((await handle('done', '已下架')).code).toBe(0);
    expect((await handle('done', null)).code).toBe(4091);
    await me.data('POST', '/api/v1/debug/model-config', {
      llm: { apiKey: 'sk-abcdefgh12345678', model: 'm' },
      keling: {},
      video: { provider: 'mock' },
    });
    const cfg = await me.data<{ llm: { keyMask: string } }>('GET', '/api/v1/debug/model-config');
    expect(cfg.llm.keyMask).toBe('sk-a***********5678');
  });
});
