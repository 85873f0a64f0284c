import { describe, expect, it } from 'vitest';
import {
  createShopPoller,
  emptyShopState,
  retryShown,
  type PollClock,
  type VisibilitySource,
} from './shopPoller';
import type { CaseListing } from '@/stores/caseMarket';

class FakeClock implements PollClock {
  now = 0;
  private timers: { at: number; every: number; fn: () => void; id: number }[] = [];
  private next = 1;
  setInterval(fn: () => void, ms: number) {
    this.timers.push({ at: this.now + ms, every: ms, fn, id: this.next });
    return this.next++;
  }
  setTimeout(fn: () => void, ms: number) {
    this.timers.push({ at: this.now + ms, every: 0, fn, id: this.next });
    return this.next++;
  }
  clearInterval(id: unknown) {
    this.timers = this.timers.filter((t) => t.id !== id);
  }
  clearTimeout(id: unknown) {
    this.clearInterval(id);
  }
  get pending() {
    return this.timers.length;
  }
  async advance(ms: number) {
    const end = this.now + ms;
    for (;;) {
      const t = this.timers.filter((x) => x.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!t) break;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this.clearTimeout(t.id);
      t.fn();
      await flush();
    }
    this.now = end;
  }
}

class FakeVisibility implements VisibilitySource {
  shown = true;
  private fns: (() => void)[] = [];
  visible() {
    return this.shown;
  }
  onChange(fn: () => void) {
    this.fns.push(fn);
    return () => (this.fns = this.fns.filter((f) => f !== fn));
  }
  set(shown: boolean) {
    this.shown = shown;
    for (const f of this.fns) f();
  }
  get listeners() {
    return this.fns.length;
  }
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));
const cards = (...ids: string[]): CaseListing[] => ids.map((id) => ({ id, caseType: 'novel', title: id }));

function setup(opts: { pollMs?: number; signedIn?: boolean } = {}) {
  const clock = new FakeClock();
  const visibility = new FakeVisibility();
  const state = emptyShopState();
  const answers: (CaseListing[] | Error)[] = [];
  let busy = false;
  let requests = 0;
  const poller = createShopPoller({
    state,
    clock,
    visibility,
    pollMs: opts.pollMs ?? 60_000,
    signedIn: () => opts.signedIn ?? true,
    busy: () => busy,
    fetch: async () => {
      requests += 1;
      const a = answers.shift() ?? [];
      if (a instanceof Error) throw a;
      return a;
    },
  });
  return {
    clock,
    visibility,
    state,
    answers,
    poller,
    setBusy: (b: boolean) => (busy = b),
    requests: () => requests,
  };
}

describe('shop poller', () => {
  it('the same ids replace the list at once', async () => {
    const t = setup();
    t.poller.start();
    t.poller.loaded(cards('a', 'b'));
    t.answers.push(cards('b', 'a'));
    await t.clock.advance(60_000);
    expect(t.state.list.map((c) => c.id)).toEqual(['b', 'a']);
    expect(t.state.newCount).toBe(0);
  });

  it('two new ids are held behind the pill until shown, then marked for 30 s', async () => {
    const t = setup();
    t.poller.start();
    t.poller.loaded(cards('a'));
    t.answers.push(cards('n1', 'n2', 'a'));
    await t.clock.advance(60_000);
    expect(t.state.list.map((c) => c.id)).toEqual(['a']);
    expect(t.state.newCount).toBe(2);
    t.poller.showHeld();
    expect(t.state.list.map((c) => c.id)).toEqual(['n1', 'n2', 'a']);
    expect(t.state.marked).toEqual(['n1', 'n2']);
    await t.clock.advance(29_999);
    expect(t.state.marked).toEqual(['n1', 'n2']);
    await t.clock.advance(1);
    expect(t.state.marked).toEqual([]);
  });

  it('three failures show the retry line; a later success hides it', async () => {
    const t = setup();
    t.poller.start();
    t.answers.push(new Error('a'), new Error('b'), new Error('c'), cards('x'));
    await t.clock.advance(120_000);
    expect(retryShown(t.state)).toBe(false);
    await t.clock.advance(60_000);
    expect(retryShown(t.state)).toBe(true);
    await t.poller.poll();
    expect(retryShown(t.state)).toBe(false);
    expect(t.state.list.map((c) => c.id)).toEqual(['x']);
  });

  it('hidden: no poll runs; becoming visible polls once', async () => {
    const t = setup();
    t.poller.start();
    t.visibility.set(false);
    await t.clock.advance(180_000);
    expect(t.requests()).toBe(0);
    t.visibility.set(true);
    await flush();
    expect(t.requests()).toBe(1);
  });

  it('pollMs 0: no clock, yet becoming visible polls', async () => {
    const t = setup({ pollMs: 0 });
    t.poller.start();
    expect(t.clock.pending).toBe(0);
    await t.clock.advance(600_000);
    expect(t.requests()).toBe(0);
    t.visibility.set(false);
    t.visibility.set(true);
    await flush();
    expect(t.requests()).toBe(1);
  });

  it('signed out or busy: no request; stop removes the clock and the listener', async () => {
    const out = setup({ signedIn: false });
    out.poller.start();
    await out.clock.advance(120_000);
    expect(out.requests()).toBe(0);
    const t = setup();
    t.poller.start();
    t.setBusy(true);
    await t.clock.advance(120_000);
    expect(t.requests()).toBe(0);
    t.poller.stop();
    expect(t.clock.pending).toBe(0);
    expect(t.visibility.listeners).toBe(0);
  });

  it('a load during a poll drops the poll answer', async () => {
    const t = setup();
    t.poller.start();
    let release: (v: CaseListing[]) => void = () => {};
    const slow = createShopPoller({
      state: t.state,
      clock: t.clock,
      visibility: t.visibility,
      pollMs: 0,
      signedIn: () => true,
      busy: () => false,
      fetch: () => new Promise((r) => (release = r)),
    });
    slow.start();
    const p = slow.poll();
    slow.loaded(cards('fresh'));
    release(cards('late'));
    await p;
    expect(t.state.list.map((c) => c.id)).toEqual(['fresh']);
  });
});
