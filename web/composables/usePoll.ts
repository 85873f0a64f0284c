// A repeated call: `start` begins it (once: a running poll is not started twice), `stop` ends it,
// and so does unmounting (or the end of the effect scope it was made in). A failing call (the
// network gone, say) does not end the poll, and a call is never started while the previous one
// still runs.
//
// Two forms. Given a number, the call runs on a fixed interval, a tick that finds the previous
// call still running is skipped, and inside a routed page the poll also ends as soon as the route
// is left. Given `{ delay }`, each wait is set when the previous call has ended, as long as
// `delay()` reads then (it may depend on what the call brought); a null delay ends the poll. That
// form runs on `timer` when one is given (a test's own clock).
import { getCurrentInstance, getCurrentScope, inject, onScopeDispose, ref, type Ref } from 'vue';
import { matchedRouteKey, onBeforeRouteLeave } from 'vue-router';

export interface Poll {
  running: Ref<boolean>;
  start(): void;
  stop(): void;
  /** Starts the wait afresh from now (and the poll, when it was stopped). */
  restart(): void;
  /** Runs the call at once (unless one is running; the poll is started when it was stopped),
   *  then waits for the next as usual. */
  now(): Promise<void>;
}

export interface PollTimer {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface PollOptions {
  /** The wait before the next call, read when the previous call has ended; null ends the poll. */
  delay: () => number | null;
  timer?: PollTimer;
}

const timeouts: PollTimer = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

const intervals: PollTimer = {
  set: (fn, ms) => setInterval(fn, ms),
  clear: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

export function usePoll(call: () => Promise<unknown> | unknown, every: number | PollOptions): Poll {
  const running = ref(false);
  const fixed = typeof every === 'number';
  const timer = fixed ? intervals : (every.timer ?? timeouts);
  let handle: unknown = null;
  let inFlight = false;

  async function tick(): Promise<boolean> {
    if (inFlight) return false;
    inFlight = true;
    try {
      await call();
    } catch (err) {
      console.warn('[poll]', err);
    } finally {
      inFlight = false;
    }
    return true;
  }

  function clear(): void {
    if (handle !== null) timer.clear(handle);
    handle = null;
  }

  /** Sets the one timer: the interval, or the wait before the next call. */
  function arm(): void {
    clear();
    if (fixed) {
      handle = timer.set(() => void tick(), every);
      return;
    }
    const ms = every.delay();
    if (ms === null) return stop();
    handle = timer.set(() => void fire(), ms);
  }

  async function fire(): Promise<void> {
    handle = null;
    if (!(await tick())) return;
    if (running.value && !fixed) arm();
  }

  function start(): void {
    if (running.value) return;
    running.value = true;
    arm();
  }

  function stop(): void {
    clear();
    running.value = false;
  }

  function restart(): void {
    running.value = true;
    arm();
  }

  async function now(): Promise<void> {
    if (inFlight) return;
    running.value = true;
    clear();
    await fire();
    if (fixed && running.value && handle === null) arm();
  }

  if (getCurrentScope()) onScopeDispose(stop);
  if (fixed && getCurrentInstance() && inject(matchedRouteKey, null)) onBeforeRouteLeave(() => stop());
  return { running, start, stop, restart, now };
}
