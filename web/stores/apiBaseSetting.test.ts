import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStorage } from '../../tests/standin/memoryStorage';
import {
  API_BASE_ENV_KEY,
  API_BASE_KEY,
  INVALID_API_BASE_MESSAGE,
  getApiBase,
  getApiBaseSource,
  getApiBaseTrust,
  isApiBaseKeptByShell,
  isRunApiBaseInForce,
} from '@/api';
import { BUILTIN_API_BASE } from '@/api/buildSettings';
import type { ShellApiBase } from '@/api';
import { followApiBaseTrust, handStoredApiBaseToShell, saveApiBase } from './apiBaseSetting';

// The shell as the page sees it: the base it decides (the run's, the saved one, one it took from
// the page, the built-in one), handed at the page's start, and its command, answered as the shell
// answers: the origin by the rule, a reload when the base in force changed, the base in force.
const shell = vi.hoisted(() => ({
  run: undefined as string | undefined,
  saved: '',
  fromPage: false,
  calls: [] as string[],
  fails: false,
}));
function shellInForce(): ShellApiBase {
  const none = { takesPageStored: false, runRefused: false };
  if (shell.run !== undefined) return { ...none, base: shell.run, source: 'run' };
  if (!shell.saved) return { ...none, base: BUILTIN_API_BASE, source: 'builtin', takesPageStored: true };
  return { ...none, base: shell.saved, source: shell.fromPage ? 'pageStored' : 'saved' };
}
vi.mock('@/desktop/commands', () => ({
  saveApiBaseCommand: async (base: string, pageStored = false) => {
    shell.calls.push(pageStored ? `stored ${base}` : base);
    if (shell.fails) throw 'no answer';
    const { parseCustomApiBase } = await import('@/api');
    const origin = base ? parseCustomApiBase(base) : '';
    if (origin === null) throw 'refused';
    if (pageStored && !shellInForce().takesPageStored)
      return { base: shell.saved, reload: false, inForce: shellInForce() };
    const before = shellInForce().base;
    [shell.saved, shell.run, shell.fromPage] = [origin, undefined, pageStored];
    return { base: origin, reload: shellInForce().base !== before, inForce: shellInForce() };
  },
}));

/** The page starting in the window: the shell hands it the base in force. */
function pageStarts(): void {
  vi.stubGlobal('window', { __QUORIX__: { apiBase: Object.freeze(shellInForce()) } });
}

function pageStores(base: string, tag = 'production'): void {
  storage.setItem(API_BASE_KEY, base);
  storage.setItem(API_BASE_ENV_KEY, tag);
}

let storage: Storage;
beforeEach(() => {
  storage = installMemoryStorage();
  Object.assign(shell, { run: undefined, saved: '', fromPage: false, calls: [], fails: false });
});
afterEach(() => {
  vi.unstubAllGlobals();
});

describe('saving the base where it is kept', () => {
  it('in a browser the page stores it itself and loads nothing again', async () => {
    const reload = vi.fn();
    expect(isApiBaseKeptByShell()).toBe(false);
    expect(await saveApiBase(' https://gw.example.com/ ', reload)).toEqual({
      base: 'https://gw.example.com',
      source: 'custom',
      reloading: false,
    });
    expect(storage.getItem(API_BASE_KEY)).toBe('https://gw.example.com');
    expect(shell.calls).toEqual([]);
    expect(reload).not.toHaveBeenCalled();
  });

  it.each([
    // saved in the shell, stored by the page before, run's base, base in force, source
    ['', null, undefined, BUILTIN_API_BASE, 'builtin'],
    ['http://127.0.0.1:4100', null, undefined, 'http://127.0.0.1:4100', 'custom'],
    ['http://127.0.0.1:4100', 'https://old.example.com', undefined, 'http://127.0.0.1:4100', 'custom'],
    // A base the page stored itself does not count in the window: the shell's base is in force
    // until the shell took the stored one.
    ['', 'https://old.example.com', undefined, BUILTIN_API_BASE, 'builtin'],
    ['http://127.0.0.1:4100', null, 'https://run.example.com', 'https://run.example.com', 'custom'],
  ])('saved %j, stored %j, run %j', (saved, stored, run, inForce, source) => {
    [shell.saved, shell.run] = [saved, run];
    if (stored !== null) pageStores(stored);
    pageStarts();
    expect(isApiBaseKeptByShell()).toBe(true);
    expect([getApiBase(), getApiBaseSource(), isRunApiBaseInForce()]).toEqual([
      inForce,
      source,
      run !== undefined,
    ]);
  });

  it('in the desktop program the shell keeps it: in force at once, the run base set aside, the page loaded again', async () => {
    shell.run = 'https://run.example.com';
    pageStores('https://old.example.com');
    pageStarts();
    const reload = vi.fn();

    await expect(saveApiBase('http://192.168.1.2', reload)).rejects.toThrow(INVALID_API_BASE_MESSAGE);
    expect(shell.calls).toEqual([]);
    expect([getApiBase(), isRunApiBaseInForce()]).toEqual(['https://run.example.com', true]);

    expect(await saveApiBase(' http://127.0.0.1:4100/ ', reload)).toEqual({
      base: 'http://127.0.0.1:4100',
      source: 'custom',
      reloading: true,
    });
    expect(shell.calls).toEqual(['http://127.0.0.1:4100']);
    expect(reload).toHaveBeenCalledTimes(1);
    expect([getApiBase(), isRunApiBaseInForce()]).toEqual(['http://127.0.0.1:4100', false]);
    // The page's own copy is gone: the shell is the one owner now.
    expect([storage.getItem(API_BASE_KEY), storage.getItem(API_BASE_ENV_KEY)]).toEqual([null, null]);

    // The same base again needs no new load; the empty text clears it.
    expect((await saveApiBase('http://127.0.0.1:4100', reload)).reloading).toBe(false);
    expect(await saveApiBase('', reload)).toEqual({
      base: BUILTIN_API_BASE,
      source: 'builtin',
      reloading: true,
    });
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it("saving the run's base as it is sets the run aside without a new load", async () => {
    shell.run = 'http://127.0.0.1:4100';
    pageStarts();
    const reload = vi.fn();
    expect(await saveApiBase('http://127.0.0.1:4100', reload)).toEqual({
      base: 'http://127.0.0.1:4100',
      source: 'custom',
      reloading: false,
    });
    expect([getApiBase(), isRunApiBaseInForce()]).toEqual(['http://127.0.0.1:4100', false]);
  });
});

describe('a base the page stored before the program kept it', () => {
  it.each([
    // saved in the shell, run's base, stored base and tag, the shell fails, what the shell is asked
    ['', undefined, 'http://127.0.0.1:4100/', 'production', false, ['stored http://127.0.0.1:4100']],
    ['https://kept.example.com', undefined, 'http://127.0.0.1:4100', 'production', false, []],
    ['', 'https://run.example.com', 'http://127.0.0.1:4100', 'production', false, []],
    ['', undefined, 'http://127.0.0.1:4100', 'staging', false, []],
    ['', undefined, 'https://a.example:0', 'production', false, []],
    ['', undefined, 'http://127.0.0.1:4100', 'production', true, ['stored http://127.0.0.1:4100']],
  ])('saved %j, run %j, stored %j under %j, failing %j', async (saved, run, stored, tag, fails, asked) => {
    [shell.saved, shell.run, shell.fails] = [saved, run, fails];
    pageStores(stored, tag);
    pageStarts();
    const before = getApiBase();
    const reload = vi.fn();
    const taken = asked.length > 0 && !fails;
    expect(await handStoredApiBaseToShell(reload)).toBe(taken);
    expect(shell.calls).toEqual(asked);
    expect(reload).toHaveBeenCalledTimes(taken ? 1 : 0);
    if (taken) {
      // The page reads the program's base from now on; its own copy is gone.
      expect([getApiBase(), getApiBaseSource()]).toEqual(['http://127.0.0.1:4100', 'custom']);
      expect([storage.getItem(API_BASE_KEY), storage.getItem(API_BASE_ENV_KEY)]).toEqual([null, null]);
      expect(await handStoredApiBaseToShell(reload)).toBe(false);
      expect(shell.calls).toEqual(asked);
      // The page loaded again is handed the same.
      pageStarts();
      expect(window.__QUORIX__?.apiBase).toEqual({
        base: 'http://127.0.0.1:4100',
        source: 'pageStored',
        takesPageStored: false,
        runRefused: false,
      });
    } else {
      expect(getApiBase()).toBe(before);
      expect(storage.getItem(API_BASE_KEY)).toBe(stored);
    }
  });

  it('outside the window nothing is handed over', async () => {
    pageStores('http://127.0.0.1:4100');
    expect(await handStoredApiBaseToShell(vi.fn())).toBe(false);
    expect(shell.calls).toEqual([]);
  });
});

describe("the program's word on the trust of the base", () => {
  const told = { base: 'http://127.0.0.1:4100', source: 'saved', takesPageStored: false, runRefused: false };
  it.each([
    [{ ...told, trust: 'trusted' }, true, 'trusted'],
    [{ ...told, trust: 'declined' }, true, 'declined'],
    [{ ...told, trust: 'unconfirmed' }, true, 'unconfirmed'],
    [{ ...told, trust: 'maybe' }, false, 'unconfirmed'],
    [{ ...told, base: 4100, trust: 'trusted' }, false, 'unconfirmed'],
    [null, false, 'unconfirmed'],
    ['trusted', false, 'unconfirmed'],
  ])('%j is taken on: %j', (payload, taken, trust) => {
    shell.saved = 'http://127.0.0.1:4100';
    pageStarts();
    (window as unknown as { __QUORIX__: { apiBase: ShellApiBase } }).__QUORIX__.apiBase = Object.freeze({
      ...shellInForce(),
      trust: 'unconfirmed',
    });
    expect(getApiBaseTrust()).toBe('unconfirmed');
    expect(followApiBaseTrust(payload)).toBe(taken);
    expect(getApiBaseTrust()).toBe(trust);
    expect(getApiBase()).toBe('http://127.0.0.1:4100');
  });

  it('is none in a browser and from a program that says nothing of it', () => {
    expect(getApiBaseTrust()).toBe('none');
    shell.saved = 'http://127.0.0.1:4100';
    pageStarts();
    expect(getApiBaseTrust()).toBe('none');
  });
});
