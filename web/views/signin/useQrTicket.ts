// The QR sign-in of one page: the ticket of the chosen channel, its count-down, the status poll,
// the demo confirmation and the Alipay frame's hand-back. A page without a ticket (an offline
// start, a failed fetch) fetches one for the current channel as soon as the service is reachable.
import { computed, onBeforeUnmount, ref, watch, type UnwrapNestedRefs } from 'vue';
import { usePoll } from '@/composables/usePoll';
import { errorTextOf } from '@/api';
import { useConnectivityStore } from '@/stores/connectivity';
import type { UserProfile } from '@/stores/user';
import { checkQrTicket, confirmQrTicket, fetchQrTicket } from './authApi';
import {
  alipayKickUrl,
  demoNickname,
  POLL_MS,
  QR_CHANNELS,
  qrStageOf,
  scanAddressOf,
  ticketLife,
  TICK_MS,
  wechatFrameUrl,
  type QrChannelKey,
  type QrTicket,
} from './loginLogic';
import { ALIPAY_KICK_DELAY_MS, ALIPAY_MAX_KICKS, ALIPAY_PAGE } from './signinSettings';
import { usePresence } from '@/composables/usePresence';

export type QrStatus = 'waiting' | 'scanned' | 'confirmed' | 'expired';

export interface QrTicketOptions {
  /** True while the QR pane is the one shown (the count-down and the poll run only then). */
  active(): boolean;
  /** A confirmed scan with its session. */
  onSession(token: string, user: UserProfile): void;
}

export function useQrTicket(options: QrTicketOptions) {
  const channelKey = ref<QrChannelKey>('wechat-scan');
  const channel = computed(() => QR_CHANNELS.find((c) => c.key === channelKey.value) ?? QR_CHANNELS[0]!);
  const ticket = ref<QrTicket | null>(null);
  const ticketId = ref('');
  const status = ref<QrStatus>('waiting');
  const secondsLeft = ref(0);
  const failedPolls = ref(0);
  const seed = ref('qr-' + Date.now() + '-wechat-scan');
  /** Set when the service confirmed a scan but handed out no session: the scan has to start over. */
  const failure = ref('');
  const error = ref('');
  let loading = false;
  const { alive } = usePresence();

  const scanAddress = computed(() => scanAddressOf(ticket.value));
  const stage = computed(() => qrStageOf(ticket.value, scanAddress.value));
  const hasFrame = computed(() => stage.value === 'wechat-frame' || stage.value === 'alipay-frame');
  const wechatSrc = computed(() => (scanAddress.value ? wechatFrameUrl(scanAddress.value) : ''));
  const showDemoConfirm = computed(
    () => !!ticket.value && !ticket.value.authorized && ticket.value.mock === true,
  );
  const canDemoConfirm = computed(() => !scanAddress.value && status.value === 'waiting' && !!ticketId.value);
  const degradedText = computed(() => {
    const t = ticket.value;
    if (!t || scanAddress.value) return '';
    if (t.authError) return '真实扫码登录未启用：' + t.authError;
    if (t.authorized) return '未能生成可扫的授权链接，请点击刷新重试';
    return '';
  });

  const poll = usePoll(checkOnce, POLL_MS);

  async function load(): Promise<void> {
    const key = channelKey.value;
    error.value = '';
    failure.value = '';
    loading = true;
    try {
      const t = await fetchQrTicket(key);
      if (!alive() || key !== channelKey.value) return;
      ticket.value = t;
      ticketId.value = t?.ticket ?? '';
      seed.value = t?.qrPayload || ticketId.value;
      secondsLeft.value = ticketLife(t?.expiresIn);
      status.value = 'waiting';
      failedPolls.value = 0;
      poll.start();
    } catch (e) {
      if (key !== channelKey.value) return;
      ticket.value = null;
      ticketId.value = '';
      error.value = errorTextOf(e, '取票失败');
    } finally {
      if (key === channelKey.value) loading = false;
    }
  }

  async function checkOnce(): Promise<void> {
    if (!options.active() || status.value === 'expired' || !ticketId.value || failure.value) return;
    const key = channelKey.value;
    const id = ticketId.value;
    try {
      const st = await checkQrTicket(key, id);
      if (!alive() || id !== ticketId.value) return;
      failedPolls.value = 0;
      if (st?.status === 'SCANNED') status.value = 'scanned';
      else if (st?.status === 'CONFIRMED') {
        status.value = 'confirmed';
        if (st.token && st.user) {
          stop();
          options.onSession(st.token, st.user as UserProfile);
        } else {
          // Without a token there is nothing to sign in with; waiting longer would never end.
          poll.stop();
          failure.value = '扫码已确认，但未收到登录凭证，请点击刷新重新扫码';
        }
      }
    } catch {
      if (id === ticketId.value && (status.value as QrStatus) !== 'expired') failedPolls.value += 1;
    }
  }

  const tickTimer = setInterval(() => {
    if (options.active() && secondsLeft.value > 0) {
      secondsLeft.value -= 1;
      if (secondsLeft.value === 0) status.value = 'expired';
    }
  }, TICK_MS);

  function stop(): void {
    poll.stop();
    clearInterval(tickTimer);
  }

  function switchChannel(key: QrChannelKey): void {
    channelKey.value = key;
    seed.value = 'qr-' + Date.now() + '-' + key;
    status.value = 'waiting';
    secondsLeft.value = 600;
    void load();
  }

  /** Fetches a ticket unless one is there (or on its way). */
  function ensureTicket(): void {
    if (!ticket.value && !loading) void load();
  }

  async function demoConfirm(inviteCode: string): Promise<void> {
    if (!canDemoConfirm.value || !ticket.value?.mock) return;
    try {
      await confirmQrTicket(
        channelKey.value,
        ticketId.value,
        demoNickname(channel.value.label, Date.now()),
        inviteCode.trim(),
      );
      status.value = 'scanned';
    } catch (e) {
      error.value = errorTextOf(e, '确认失败');
    }
  }

  // Alipay's page tries to take over the top window after a scan; the sandbox blocks that, so from
  // its second load on the frame is pointed back at the authorisation address (at most twice).
  const alipayScale = 240 / ALIPAY_PAGE.qrSize;
  const alipaySrc = ref('');
  let alipayLoads = 0;
  let alipayKicks = 0;
  watch(
    scanAddress,
    (addr) => {
      alipayLoads = 0;
      alipayKicks = 0;
      alipaySrc.value = addr ?? '';
    },
    { immediate: true },
  );

  function kickAllowed(): boolean {
    return alipayKicks < ALIPAY_MAX_KICKS && status.value !== 'expired' && status.value !== 'confirmed';
  }

  function onAlipayLoad(): void {
    alipayLoads += 1;
    if (alipayLoads < 2 || !kickAllowed()) return;
    setTimeout(() => {
      if (!alive() || !kickAllowed() || !scanAddress.value || stage.value !== 'alipay-frame') return;
      alipayKicks += 1;
      console.info(
        `[alipay-kick] 第 ${alipayKicks} 次接棒：把帧改指授权地址（支付宝那页跳顶层被拦后的兜底）`,
      );
      alipaySrc.value = alipayKickUrl(scanAddress.value, Date.now());
    }, ALIPAY_KICK_DELAY_MS);
  }

  // A ticket that could not be fetched (offline start) is fetched again once the service answers.
  const connectivity = useConnectivityStore();
  watch(
    () => connectivity.isOnline,
    (online) => {
      if (online && options.active()) ensureTicket();
    },
  );

  onBeforeUnmount(() => {
    stop();
  });

  return {
    channelKey,
    channel,
    ticket,
    status,
    secondsLeft,
    failedPolls,
    seed,
    failure,
    error,
    scanAddress,
    stage,
    hasFrame,
    wechatSrc,
    showDemoConfirm,
    canDemoConfirm,
    degradedText,
    alipayScale,
    alipaySrc,
    load,
    ensureTicket,
    switchChannel,
    demoConfirm,
    onAlipayLoad,
  };
}

/** The state as the panes see it (through `reactive`). */
export type QrTicketState = UnwrapNestedRefs<ReturnType<typeof useQrTicket>>;
