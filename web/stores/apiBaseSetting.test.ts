import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStorage } from '../../tests/standin/memoryStorage';
import {
  API_BASE_ENV_KEY,
  API_BASE_KEY,
  INVALID_API_BASE_MESSAGE,
  adoptShellSavedApiBase,
  getApiBase,
  getApiBaseSource,
  isApiBaseKeptByShell,
  isRunApiBaseInForce,
} from '@/api';
import { BUILTIN_API_BASE } from '@/api/buildSettings';
import { handStoredApiBaseToShell, saveApiBase } from './apiBaseSetting';

// The program's command, answered as the shell answers: the origin by the rule, and a reload when
// the base in force changed.
const shell = vi.hoisted(() => ({ inForce: '', calls: [] as string[], fails: false }));
vi.mock('@/desktop/commands', () => ({
  saveApiBaseCommand: async (base: string, pageStored = false) => {
    shell.calls.push(pageStored ? `stored ${base}` : base);
    if (shell.fails) throw 'no answer';
    const { parseCustomApiBase } = await import('@/api');
    const origin = base ? parseCustomApiBase(base) : '';
    if (origin === null) throw 'refused';
    const reload = origin !== shell.inForce;
    shell.inForce = origin;
    return { base: origin, reload };
  },
}));

const page = globalThis as { __QUORIX_SAVED_API_BASE__?: unknown; __QUORIX_API_BASE__?: unknown };
let storage: Storage;
beforeEach(() => {
  storage = installMemoryStorage();
  shell.calls = [];
  shell.inForce = '';
  shell.fails = false;
});
afterEach(() => {
  delete page.__QUORIX_SAVED_API_BASE__;
  delete page.__QUORIX_API_BASE__;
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
    // handed by the shell, stored by the page before, run's base, base in force, source
    ['', null, undefined, BUILTIN_API_BASE, 'builtin'],
    ['http://127.0.0.1:4100', null, undefined, 'http://127.0.0.1:4100', 'custom'],
    ['http://127.0.0.1:4100', 'https://old.example.com', undefined, 'http://127.0.0.1:4100', 'custom'],
    // A base the page stored before the program kept one counts until one is saved.
    ['', 'https://old.example.com', undefined, 'https://old.example.com', 'custom'],
    ['http://127.0.0.1:4100', null, 'https://run.example.com', 'https://run.example.com', 'custom'],
  ])('handed %j, stored %j, run %j', (handed, stored, run, inForce, source) => {
    page.__QUORIX_SAVED_API_BASE__ = handed;
    if (run !== undefined) page.__QUORIX_API_BASE__ = run;
    if (stored !== null) {
      storage.setItem(API_BASE_KEY, stored);
      storage.setItem(API_BASE_ENV_KEY, 'production');
    }
    expect(isApiBaseKeptByShell()).toBe(true);
    expect([getApiBase(), getApiBaseSource()]).toEqual([inForce, source]);
  });

  it('in the desktop program the shell keeps it: in force at once, the run base set aside, the page loaded again', async () => {
    page.__QUORIX_SAVED_API_BASE__ = '';
    page.__QUORIX_API_BASE__ = 'https://run.example.com';
    shell.inForce = 'https://run.example.com';
    storage.setItem(API_BASE_KEY, 'https://old.example.com');
    storage.setItem(API_BASE_ENV_KEY, 'production');
    const reload = vi.fn();

    await expect(saveApiBase('http://192.168.1.2', reload)).rejects.toThrow(INVALID_API_BASE_MESSAGE);
    expect(shell.calls).toEqual([]);
    expect(getApiBase()).toBe('https://run.example.com');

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
});

describe('a base the page stored before the program kept it', () => {
  // What this page took on from the shell lasts as long as the page: each case starts anew.
  afterEach(() => {
    page.__QUORIX_SAVED_API_BASE__ = '';
    adoptShellSavedApiBase('');
  });
  it.each([
    // handed by the shell, run's base, stored base and tag, the shell fails, what the shell is asked
    ['', undefined, 'http://127.0.0.1:4100/', 'production', false, ['stored http://127.0.0.1:4100']],
    ['https://kept.example.com', undefined, 'http://127.0.0.1:4100', 'production', false, []],
    ['', 'https://run.example.com', 'http://127.0.0.1:4100', 'production', false, []],
    [undefined, undefined, 'http://127.0.0.1:4100', 'production', false, []],
    ['', undefined, 'http://127.0.0.1:4100', 'staging', false, []],
    ['', undefined, 'https://a.example:0', 'production', false, []],
    ['', undefined, 'http://127.0.0.1:4100', 'production', true, ['stored http://127.0.0.1:4100']],
  ])('handed %j, run %j, stored %j under %j, failing %j', async (handed, run, stored, tag, fails, asked) => {
    if (handed !== undefined) page.__QUORIX_SAVED_API_BASE__ = handed;
    if (run !== undefined) page.__QUORIX_API_BASE__ = run;
    storage.setItem(API_BASE_KEY, stored);
    storage.setItem(API_BASE_ENV_KEY, tag);
    shell.fails = fails;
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
    } else {
      expect(getApiBase()).toBe(before);
      expect(storage.getItem(API_BASE_KEY)).toBe(stored);
    }
  });
});
