// Whole seconds counted down to 0, one a tick; starting again restarts the count. Stops with the
// component (or effect scope) that made it.
import { getCurrentScope, onScopeDispose, ref, type Ref } from 'vue';

export interface Countdown {
  left: Ref<number>;
  start(seconds: number): void;
  stop(): void;
}

export function useCountdown(tickMs = 1000): Countdown {
  const left = ref(0);
  let timer: ReturnType<typeof setInterval> | null = null;

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function start(seconds: number): void {
    left.value = Math.max(0, Math.floor(seconds));
    stop();
    if (left.value === 0) return;
    timer = setInterval(() => {
      left.value = Math.max(0, left.value - 1);
      if (left.value === 0) stop();
    }, tickMs);
  }

  if (getCurrentScope()) onScopeDispose(stop);
  return { left, start, stop };
}
