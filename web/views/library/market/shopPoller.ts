// The shop's background refresh: the same query again, silently, on a clock while the document is
// visible and once whenever it becomes visible again; never during a load, a purchase or an open
// detail. New ids are held back behind a pill until the user asks for them.
import type { CaseListing } from '@/stores/caseMarket';

export const SHOP_POLL_MS = 60_000;
export const SHOP_RETRY_AFTER = 3;
export const NEW_MARK_MS = 30_000;

export interface PollClock {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface VisibilitySource {
  visible(): boolean;
  /** Calls fn on every change; answers the function that stops listening. */
  onChange(fn: () => void): () => void;
}

export interface ShopState {
  list: CaseListing[];
  /** The answer held back while it has new ids. */
  held: CaseListing[] | null;
  newCount: number;
  /** Ids shown marked as new for a while after the held list is shown. */
  marked: string[];
  failures: number;
}

export interface ShopPollerOptions {
  state: ShopState;
  /** The shop's current query, run silently. */
  fetch(): Promise<CaseListing[]>;
  /** A load, a purchase or the detail dialog is under way. */
  busy(): boolean;
  signedIn(): boolean;
  pollMs: number;
  clock?: PollClock;
  visibility?: VisibilitySource;
}

export const browserClock: PollClock = {
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const documentVisibility: VisibilitySource = {
  visible: () => typeof document === 'undefined' || document.visibilityState !== 'hidden',
  onChange(fn) {
    if (typeof document === 'undefined') return () => {};
    document.addEventListener('visibilitychange', fn);
    return () => document.removeEventListener('visibilitychange', fn);
  },
};

export function emptyShopState(): ShopState {
  return { list: [], held: null, newCount: 0, marked: [], failures: 0 };
}

export function retryShown(state: ShopState): boolean {
  return state.failures >= SHOP_RETRY_AFTER;
}

export interface ShopPoller {
  start(): void;
  stop(): void;
  /** One silent poll now (the retry line). */
  poll(): Promise<void>;
  /** A load replaced the list: the held answer and a poll under way are dropped. */
  loaded(list: CaseListing[]): void;
  /** Shows the held list and marks its new cards for a while. */
  showHeld(): void;
}

export function createShopPoller(options: ShopPollerOptions): ShopPoller {
  const clock = options.clock ?? browserClock;
  const visibility = options.visibility ?? documentVisibility;
  const { state } = options;
  let interval: unknown = null;
  let markTimer: unknown = null;
  let stopListening: (() => void) | null = null;
  let inFlight = false;
  let generation = 0;
  let running = false;

  async function poll(): Promise<void> {
    if (!running || inFlight || !options.signedIn() || options.busy()) return;
    inFlight = true;
    const mine = generation;
    try {
      const answer = await options.fetch();
      if (!running || mine !== generation) return;
      state.failures = 0;
      const known = new Set(state.list.map((c) => c.id));
      const fresh = answer.filter((c) => !known.has(c.id));
      if (state.list.length === 0 || fresh.length === 0) {
        state.list = answer;
        state.held = null;
        state.newCount = 0;
      } else {
        state.held = answer;
        state.newCount = fresh.length;
      }
    } catch {
      if (running && mine === generation) state.failures += 1;
    } finally {
      inFlight = false;
    }
  }

  function tick() {
    if (visibility.visible()) void poll();
  }

  function onVisibility() {
    if (visibility.visible()) void poll();
  }

  return {
    start() {
      if (running) return;
      running = true;
      if (options.pollMs > 0) interval = clock.setInterval(tick, options.pollMs);
      stopListening = visibility.onChange(onVisibility);
    },
    stop() {
      running = false;
      generation += 1;
      if (interval !== null) clock.clearInterval(interval);
      if (markTimer !== null) clock.clearTimeout(markTimer);
      interval = markTimer = null;
      stopListening?.();
      stopListening = null;
    },
    poll: () => poll(),
    loaded(list) {
      generation += 1;
      state.list = list;
      state.held = null;
      state.newCount = 0;
    },
    showHeld() {
      if (!state.held) return;
      const known = new Set(state.list.map((c) => c.id));
      state.marked = state.held.filter((c) => !known.has(c.id)).map((c) => c.id);
      state.list = state.held;
      state.held = null;
      state.newCount = 0;
      if (markTimer !== null) clock.clearTimeout(markTimer);
      markTimer = clock.setTimeout(() => {
        markTimer = null;
        state.marked = [];
      }, NEW_MARK_MS);
    },
  };
}
