// @vitest-environment happy-dom
// The guards before the page loads again: their order, a guard that keeps the page, one that
// fails, taking a guard down; the question handed to the desktop shell, and the browser's own
// question on leaving while something would be lost.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Module = typeof import('./pageReload');
type Bridge = { setReloadQuestion?: (ask: () => Promise<boolean>) => void };

async function fresh(bridge?: Bridge): Promise<Module> {
  vi.resetModules();
  if (bridge) (window as unknown as { __QUORIX__?: Bridge }).__QUORIX__ = bridge;
  return import('./pageReload');
}

beforeEach(() => {
  delete (window as unknown as { __QUORIX__?: Bridge }).__QUORIX__;
});
afterEach(() => {
  delete (window as unknown as { __QUORIX__?: Bridge }).__QUORIX__;
});

describe('the guards before a reload', () => {
  it.each([
    ['every guard lets it', [true, true], true, 2],
    ['the first keeps the page: the second is not asked', [false, true], false, 1],
    ['a later one keeps the page', [true, false], false, 2],
    ['a guard that fails lets it go', ['throw', true], true, 2],
    ['a guard that answers late is waited for', ['late', false], false, 2],
  ] as const)('%s', async (_name, answers, go, asked) => {
    const m = await fresh();
    const seen: number[] = [];
    answers.forEach((a, i) =>
      m.guardReload({
        beforeReload: () => {
          seen.push(i);
          if (a === 'throw') throw new Error('broken');
          if (a === 'late') return new Promise<boolean>((r) => setTimeout(() => r(true), 5));
          return a;
        },
      }),
    );
    const reload = vi.fn();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(await m.reloadPage(reload)).toBe(go);
    expect(reload).toHaveBeenCalledTimes(go ? 1 : 0);
    expect(seen).toEqual([0, 1].slice(0, asked));
  });

  it('a guard taken down is no longer asked', async () => {
    const m = await fresh();
    const down = m.guardReload({ beforeReload: () => false });
    expect(await m.mayReload()).toBe(false);
    down();
    expect(await m.mayReload()).toBe(true);
  });
});

describe('where the question is asked', () => {
  it('in the desktop program the shell is handed the question with the first guard', async () => {
    let ask: (() => Promise<boolean>) | null = null;
    const m = await fresh({ setReloadQuestion: (fn) => (ask = fn) });
    expect(ask).toBeNull();
    m.guardReload({ beforeReload: () => false, unsaved: () => true });
    expect(await ask!()).toBe(false);
    // No browser question there: the shell's own comes first.
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(false);
  });

  it.each([
    [true, true],
    [false, false],
  ])('in a browser, with something unsaved %s, leaving asks: %s', async (unsaved, asks) => {
    const m = await fresh();
    const down = m.guardReload({ beforeReload: () => true, unsaved: () => unsaved });
    const e = new Event('beforeunload', { cancelable: true });
    window.dispatchEvent(e);
    expect(e.defaultPrevented).toBe(asks);
    down();
  });
});
