// A repeated call: `start` begins it (once: a running poll is not started twice), `stop` ends it,
// and so do leaving the route and unmounting. A failing call (the network gone, say) does not end
// the poll, and a tick that finds the previous call still running is skipped.
import { getCurrentInstance, getCurrentScope, inject, onScopeDispose, ref, type Ref } from 'vue';
import { matchedRouteKey, onBeforeRouteLeave } from 'vue-router';

export interface Poll {
  running: Ref<boolean>;
  start(): void;
  stop(): void;
}

export function usePoll(call: () => Promise<unknown> | unknown, intervalMs: number): Poll {
  const running = ref(false);
  let timer: ReturnType<typeof setInterval> | null = null;
  let inFlight = false;

  async function tick(): Promise<void> {
    if (inFlight) return;
    inFlight = true;
    try {
      await call();
    } catch (err) {
      console.warn('[poll]', err);
    } finally {
      inFlight = false;
    }
  }

  function start(): void {
    if (timer !== null) return;
    running.value = true;
    timer = setInterval(() => void tick(), intervalMs);
  }

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
    running.value = false;
  }

  if (getCurrentScope()) onScopeDispose(stop);
  // Inside a routed page the poll also ends when the route is left.
  if (getCurrentInstance() && inject(matchedRouteKey, null)) onBeforeRouteLeave(() => stop());
  return { running, start, stop };
}
