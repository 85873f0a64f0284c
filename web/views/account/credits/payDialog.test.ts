import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CreditPackage, PayOrder } from '@/stores/credits';
import { createPayDialog, NO_QR_MESSAGE, type PayDeps } from './payDialog';

const pkg: CreditPackage = {
  id: 'pkg',
  name: '进阶包',
  credits: 1200,
  bonus: 200,
  originalPrice: 119,
  currentPrice: 68,
};

function deferred<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

function setup(orders: Array<PayOrder | Promise<PayOrder>> = []) {
  let n = 0;
  const status = new Map<string, string>();
  const deps = {
    createRechargeOrder: vi.fn(async (_p: CreditPackage, channel: string) => {
      const next = orders.shift();
      return next ?? { orderId: `o${++n}-${channel}`, qrCode: 'weixin://pay', mock: false };
    }),
    pollOrderStatus: vi.fn(async (id: string) => ({ status: status.get(id) ?? 'PENDING' })),
    closePayOrder: vi.fn(async () => null),
    simulatePayment: vi.fn(async () => undefined),
    onPaid: vi.fn(),
    timers: {
      setInterval: (fn: () => void, ms: number) => setInterval(fn, ms),
      clearInterval: (h: unknown) => clearInterval(h as number),
    },
  } satisfies PayDeps;
  return { deps, status, dialog: createPayDialog(deps) };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('the payment dialog', () => {
  it('stops both timers on "SUCCESS" and refreshes the account', async () => {
    const { dialog, status, deps } = setup();
    await dialog.open(pkg);
    status.set('o1-WECHAT', 'SUCCESS');
    await vi.advanceTimersByTimeAsync(2_000);
    expect(dialog.state.status).toBe('success');
    expect(deps.onPaid).toHaveBeenCalledTimes(1);
    const countdown = dialog.state.countdown;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(dialog.state.countdown).toBe(countdown);
    expect(deps.pollOrderStatus).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('keeps the countdown on "CLOSED"', async () => {
    const { dialog, status, deps } = setup();
    await dialog.open(pkg);
    status.set('o1-WECHAT', 'CLOSED');
    await vi.advanceTimersByTimeAsync(2_000);
    expect([dialog.state.status, dialog.state.error]).toEqual(['error', '订单已关闭或失败']);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(dialog.state.countdown).toBe(900 - 7);
    expect(deps.pollOrderStatus).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(1);
  });

  it('closes the old order once on a switch, restarts at 15:00 and polls only the new one', async () => {
    const { dialog, deps } = setup();
    await dialog.open(pkg);
    await vi.advanceTimersByTimeAsync(4_000);
    expect(dialog.state.countdown).toBe(896);
    await dialog.switchChannel('ALIPAY');
    expect(deps.closePayOrder.mock.calls).toEqual([['o1-WECHAT']]);
    expect(dialog.state.countdown).toBe(900);
    deps.pollOrderStatus.mockClear();
    await vi.advanceTimersByTimeAsync(6_000);
    expect(deps.pollOrderStatus.mock.calls).toEqual([['o2-ALIPAY'], ['o2-ALIPAY'], ['o2-ALIPAY']]);
    expect(vi.getTimerCount()).toBe(2);
    await dialog.switchChannel('ALIPAY');
    expect(deps.createRechargeOrder).toHaveBeenCalledTimes(2);
  });

  it.each([
    [true, true],
    ['true', false],
    [undefined, false],
  ])('offers the test completion for mockAllowed %j: %s', async (mockAllowed, allowed) => {
    const { dialog } = setup([
      { orderId: 'm1', qrCode: '', mock: true, mockAllowed: mockAllowed as boolean },
    ]);
    await dialog.open(pkg);
    expect(dialog.state.mock).toBe(true);
    expect(dialog.state.mockAllowed).toBe(allowed);
  });

  it('shows B when A answers after it was closed: one countdown, A closed on the service', async () => {
    const late = deferred<PayOrder>();
    const { dialog, deps } = setup([late.promise]);
    const a = dialog.open(pkg);
    dialog.close();
    await dialog.open({ ...pkg, id: 'pkg-b', name: 'B' });
    expect(dialog.state.orderId).toBe('o1-WECHAT');
    late.resolve({ orderId: 'A', qrCode: 'weixin://a', mock: false });
    await a;
    expect(dialog.state.orderId).toBe('o1-WECHAT');
    expect(dialog.state.qrCode).toBe('weixin://pay');
    expect(deps.closePayOrder.mock.calls).toEqual([['A']]);
    expect(vi.getTimerCount()).toBe(2);
    await vi.advanceTimersByTimeAsync(3_000);
    expect(dialog.state.countdown).toBe(897);
  });

  it('drops a poll answer of an order no longer shown', async () => {
    const slow = deferred<{ status: string }>();
    const { dialog, deps } = setup();
    await dialog.open(pkg);
    deps.pollOrderStatus.mockImplementationOnce(() => slow.promise);
    await vi.advanceTimersByTimeAsync(2_000);
    await dialog.switchChannel('ALIPAY');
    slow.resolve({ status: 'CLOSED' });
    await vi.advanceTimersByTimeAsync(0);
    expect([dialog.state.status, dialog.state.error]).toEqual(['pending', '']);
  });

  it.each([
    [{ orderId: '', qrCode: 'x' }, '订单创建失败，请稍后重试'],
    [{ orderId: 'r1', qrCode: '', mock: false }, NO_QR_MESSAGE],
  ])('fails a creation answered %o', async (order, error) => {
    const { dialog } = setup([order as PayOrder]);
    await dialog.open(pkg);
    expect([dialog.state.status, dialog.state.error]).toEqual(['error', error]);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('starts nothing for an answer after the page was left', async () => {
    const late = deferred<PayOrder>();
    const { dialog, deps } = setup([late.promise]);
    const a = dialog.open(pkg);
    dialog.dispose();
    late.resolve({ orderId: 'L', qrCode: 'q' });
    await a;
    expect(vi.getTimerCount()).toBe(0);
    expect(deps.closePayOrder).toHaveBeenCalledWith('L');
  });
});
