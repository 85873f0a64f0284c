// Whether the remote service can be reached. The probe is a plain GET of the capabilities path
// (no token, no signature); failures back off from 1.5 s to 12 s, and a return to online is
// confirmed once 30 s later. While the status is "offline" the API client refuses business calls.

import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { getApiBase } from '../api/base';
import { setApiConnectivitySource } from '../api/client';

export type ConnectivityStatus = 'unknown' | 'online' | 'offline';

export const PROBE_PATH = '/api/v1/capabilities';
export const PROBE_TIMEOUT_MS = 8_000;
export const CONFIRM_DELAY_MS = 30_000;
export const BACKOFF_BASE_MS = 1_500;
export const BACKOFF_CAP_MS = 12_000;

/** Delay before the next probe after the n-th failure in a row (n >= 1). */
export function backoffDelay(failStreak: number): number {
  return Math.min(BACKOFF_CAP_MS, BACKOFF_BASE_MS * 2 ** Math.max(0, failStreak - 1));
}

/** Why a probe that threw could not reach the service. */
export function probeFailureReason(err: unknown): string {
  const e = err as { name?: string; message?: string } | null;
  if (e && e.name === 'AbortError') return `云端 ${Math.round(PROBE_TIMEOUT_MS / 1000)} 秒无响应（连接超时）`;
  const msg = e && typeof e.message === 'string' ? e.message : '';
  if (/Failed to fetch|NetworkError|Load failed|ERR_/i.test(msg)) return '无法连接到云端（请求发不出去）';
  return msg || '无法连接到云端';
}

// One record per page, beside the store.
const runtime: {
  timer: ReturnType<typeof setTimeout> | null;
  started: boolean;
  inflight: Promise<boolean> | null;
  listeners: boolean;
} = { timer: null, started: false, inflight: null, listeners: false };

export const useConnectivityStore = defineStore('connectivity', () => {
  const status = ref<ConnectivityStatus>('unknown');
  const lastOkAt = ref(0);
  const lastFailAt = ref(0);
  const failStreak = ref(0);
  const lastReason = ref('');
  const probing = ref(false);

  const isOnline = computed(() => status.value === 'online');
  const isOffline = computed(() => status.value === 'offline');
  const blocksBusiness = computed(() => status.value === 'offline');

  function cancelTimer(): void {
    if (runtime.timer !== null) {
      clearTimeout(runtime.timer);
      runtime.timer = null;
    }
  }

  function schedule(delay: number): void {
    cancelTimer();
    if (!runtime.started) return;
    runtime.timer = setTimeout(() => {
      runtime.timer = null;
      void probe();
    }, delay);
  }

  function goOnline(): void {
    const previous = status.value;
    status.value = 'online';
    lastOkAt.value = Date.now();
    failStreak.value = 0;
    lastReason.value = '';
    if (previous !== 'online') schedule(CONFIRM_DELAY_MS);
  }

  function goOffline(reason: string): void {
    lastFailAt.value = Date.now();
    lastReason.value = reason;
    failStreak.value += 1;
    status.value = 'offline';
    schedule(backoffDelay(failStreak.value));
  }

  function probe(): Promise<boolean> {
    if (runtime.inflight) return runtime.inflight;
    probing.value = true;
    const controller = new AbortController();
    const abortTimer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
    const run = (async () => {
      try {
        const res = await fetch(getApiBase() + PROBE_PATH, {
          method: 'GET',
          cache: 'no-store',
          headers: { Accept: 'application/json' },
          signal: controller.signal,
        });
        goOnline();
        if (res.status < 200 || res.status > 299) lastReason.value = `网关返回 HTTP ${res.status}`;
        // The body is not needed; let the connection go.
        res.body?.cancel().catch(() => undefined);
        return true;
      } catch (e) {
        goOffline(probeFailureReason(e));
        return false;
      } finally {
        clearTimeout(abortTimer);
        probing.value = false;
        runtime.inflight = null;
      }
    })();
    runtime.inflight = run;
    return run;
  }

  function start(): void {
    if (runtime.started) return;
    runtime.started = true;
    if (
      !runtime.listeners &&
      typeof window !== 'undefined' &&
      typeof window.addEventListener === 'function'
    ) {
      runtime.listeners = true;
      window.addEventListener('offline', () => goOffline('系统报告网络已断开'));
      window.addEventListener('online', () => void probe());
    }
    schedule(0);
  }

  async function ensureProbed(): Promise<boolean> {
    if (status.value === 'unknown') return probe();
    return status.value === 'online';
  }

  function retryNow(): Promise<boolean> {
    cancelTimer();
    return probe();
  }

  function recheck(): Promise<boolean> {
    failStreak.value = 0;
    status.value = 'unknown';
    return retryNow();
  }

  function reportOk(): void {
    lastOkAt.value = Date.now();
    if (status.value === 'online') failStreak.value = 0;
    else goOnline();
  }

  function reportFail(reason: string): void {
    goOffline(reason);
  }

  return {
    status,
    lastOkAt,
    lastFailAt,
    failStreak,
    lastReason,
    probing,
    isOnline,
    isOffline,
    blocksBusiness,
    start,
    probe,
    ensureProbed,
    retryNow,
    recheck,
    reportOk,
    reportFail,
  };
});

// The API client refuses business calls while offline and reports what its calls saw, through the
// store of the active store container (none outside one: nothing refused, nothing reported).
setApiConnectivitySource(() => useConnectivityStore());
