// The payment dialog's state machine: one order at a time, its QR code, a countdown and a poll of
// the order every 2 s. Timers are injected so tests can drive them.
//
// Every order creation is numbered. An answer that arrives for a closed dialog, for a creation
// that a newer one replaced, or after the page was left, is dropped: it starts no timer and its
// order is closed on the service. A poll answer counts only while its order is still the one
// shown, and at most one countdown and one poll timer exist.
import { reactive } from 'vue';
import { errorTextOf } from '@/api';
import { PAY_CHANNELS, type CreditPackage, type PayChannelKey, type PayOrder } from '@/stores/credits';

export const PAY_COUNTDOWN_SEC = 900;
export const PAY_POLL_MS = 2_000;
export const PAY_TICK_MS = 1_000;
export const NO_QR_MESSAGE = '支付通道没有返回二维码，请换个支付方式再试';

export interface PayTimers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface PayDeps {
  createRechargeOrder(pkg: CreditPackage, channel: PayChannelKey): Promise<PayOrder>;
  pollOrderStatus(orderId: string): Promise<{ status: string }>;
  closePayOrder(orderId: string): Promise<unknown>;
  /** Marks a mock order paid (and refreshes the balance and transactions). */
  simulatePayment(orderId: string): Promise<void>;
  /** After a poll reports the payment: refresh the balance and the transactions. */
  onPaid(): void;
  timers?: PayTimers;
}

export type PayStatus = 'pending' | 'success' | 'error';

export interface PayState {
  visible: boolean;
  pkg: CreditPackage | null;
  channel: PayChannelKey;
  orderId: string;
  qrCode: string;
  qrType: string;
  mock: boolean;
  mockAllowed: boolean;
  fallbackReason: string;
  creating: boolean;
  status: PayStatus;
  error: string;
  countdown: number;
}

const realTimers: PayTimers = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

/** "mm:ss" of a number of seconds. */
export function countdownText(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  return `${String(Math.floor(s / 60)).padStart(2, '0')}:${String(s % 60).padStart(2, '0')}`;
}

export function createPayDialog(deps: PayDeps) {
  const timers = deps.timers ?? realTimers;
  const state = reactive<PayState>({
    visible: false,
    pkg: null,
    channel: PAY_CHANNELS[0]!.key,
    orderId: '',
    qrCode: '',
    qrType: '',
    mock: false,
    mockAllowed: false,
    fallbackReason: '',
    creating: false,
    status: 'pending',
    error: '',
    countdown: PAY_COUNTDOWN_SEC,
  });
  let creation = 0;
  let left = false;
  let tickTimer: unknown = null;
  let pollTimer: unknown = null;

  function stopPoll(): void {
    if (pollTimer !== null) timers.clearInterval(pollTimer);
    pollTimer = null;
  }
  function stopTimers(): void {
    if (tickTimer !== null) timers.clearInterval(tickTimer);
    tickTimer = null;
    stopPoll();
  }
  function closeQuietly(orderId: string): void {
    if (!orderId) return;
    void deps.closePayOrder(orderId).catch(() => undefined);
  }
  const current = (mine: number) => mine === creation && state.visible && !left;

  function startTimers(orderId: string, mine: number): void {
    stopTimers();
    tickTimer = timers.setInterval(() => {
      if (state.countdown > 0) state.countdown -= 1;
    }, PAY_TICK_MS);
    pollTimer = timers.setInterval(() => void pollOnce(orderId, mine), PAY_POLL_MS);
  }

  async function pollOnce(orderId: string, mine: number): Promise<void> {
    if (!current(mine) || state.orderId !== orderId) return;
    let answer: { status: string };
    try {
      answer = await deps.pollOrderStatus(orderId);
    } catch {
      return;
    }
    if (!current(mine) || state.orderId !== orderId || state.status === 'success') return;
    const status = answer?.status;
    if (status === 'SUCCESS') {
      state.status = 'success';
      stopTimers();
      deps.onPaid();
    } else if (status === 'CLOSED' || status === 'FAILED') {
      state.status = 'error';
      state.error = '订单已关闭或失败';
      stopPoll();
    }
  }

  async function createOrder(channel: PayChannelKey): Promise<void> {
    const pkg = state.pkg;
    if (!pkg) return;
    stopTimers();
    const mine = ++creation;
    state.orderId = '';
    state.qrCode = '';
    state.qrType = '';
    state.mock = false;
    state.mockAllowed = false;
    state.fallbackReason = '';
    state.error = '';
    state.countdown = PAY_COUNTDOWN_SEC;
    state.creating = true;
    let order: PayOrder;
    try {
      order = await deps.createRechargeOrder(pkg, channel);
    } catch (err) {
      if (current(mine)) {
        state.status = 'error';
        state.error = errorTextOf(err, '订单创建失败，请稍后重试');
        state.creating = false;
      }
      return;
    }
    const orderId = order && typeof order.orderId === 'string' ? order.orderId : '';
    if (!current(mine)) {
      // Nobody is shown this order any more: it must not stay open on the service.
      closeQuietly(orderId);
      return;
    }
    state.creating = false;
    const mock = !!order?.mock;
    if (!orderId) {
      state.status = 'error';
      state.error = '订单创建失败，请稍后重试';
      return;
    }
    if (!mock && !(typeof order.qrCode === 'string' && order.qrCode)) {
      closeQuietly(orderId);
      state.status = 'error';
      state.error = NO_QR_MESSAGE;
      return;
    }
    state.orderId = orderId;
    state.qrCode = typeof order.qrCode === 'string' ? order.qrCode : '';
    state.qrType = typeof order.qrType === 'string' ? order.qrType : '';
    state.mock = mock;
    state.mockAllowed = order.mockAllowed === true;
    state.fallbackReason = typeof order.fallbackReason === 'string' ? order.fallbackReason : '';
    startTimers(orderId, mine);
  }

  function open(pkg: CreditPackage): Promise<void> {
    left = false;
    state.pkg = pkg;
    state.channel = PAY_CHANNELS[0]!.key;
    state.status = 'pending';
    state.error = '';
    state.orderId = '';
    state.qrCode = '';
    state.fallbackReason = '';
    state.visible = true;
    return createOrder(state.channel);
  }

  function switchChannel(channel: PayChannelKey): Promise<void> {
    if (state.status === 'success' || state.creating || channel === state.channel) return Promise.resolve();
    const old = state.orderId;
    state.channel = channel;
    state.status = 'pending';
    closeQuietly(old);
    return createOrder(channel);
  }

  async function completeMock(): Promise<void> {
    if (!state.pkg || state.status !== 'pending' || !state.orderId) return;
    const mine = creation;
    const orderId = state.orderId;
    state.error = '';
    try {
      await deps.simulatePayment(orderId);
    } catch (err) {
      if (current(mine) && state.orderId === orderId) state.error = errorTextOf(err, '支付确认失败，请重试');
      return;
    }
    if (!current(mine) || state.orderId !== orderId) return;
    state.status = 'success';
    stopTimers();
  }

  /** Hides the dialog; the order stays open on the service. */
  function close(): void {
    stopTimers();
    state.visible = false;
    state.creating = false;
  }

  /** The page is left: nothing started from here on, nothing running. */
  function dispose(): void {
    left = true;
    close();
  }

  return { state, open, switchChannel, completeMock, close, dispose };
}

export type PayDialog = ReturnType<typeof createPayDialog>;
