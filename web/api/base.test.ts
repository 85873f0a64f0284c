import { readFileSync } from 'node:fs';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStorage } from '../../tests/standin/memoryStorage';
import {
  API_BASE_ENV_KEY,
  API_BASE_KEY,
  INVALID_API_BASE_MESSAGE,
  checkCustomApiBase,
  getApiBase,
  getApiBaseSource,
  getBuiltinApiBase,
  getStaleCustomBaseLabel,
  isApiBaseKeptByShell,
  isLocalApiBase,
  isRunApiBaseInForce,
  normalizeApiBase,
  parseCustomApiBase,
  setCustomApiBase,
} from './base';
import { BUILTIN_API_BASE } from './buildSettings';

let storage: Storage;
beforeEach(() => {
  storage = installMemoryStorage();
});

describe('normalizeApiBase', () => {
  it.each([
    [undefined, ''],
    [null, ''],
    ['', ''],
    ['  https://a.example.com//  ', 'https://a.example.com'],
    ['https://a.example.com///', 'https://a.example.com'],
    ['///', ''],
    [42, '42'],
  ])('%j -> %j', (input, out) => {
    expect(normalizeApiBase(input)).toBe(out);
  });
});

describe('resolution of the base in force', () => {
  it.each([
    // stored base, stored tag, base in force, source, stale label
    [null, null, BUILTIN_API_BASE, 'builtin', ''],
    ['https://gw.example.com', 'production', 'https://gw.example.com', 'custom', ''],
    ['https://gw.example.com/', ' production ', 'https://gw.example.com', 'custom', ''],
    ['https://gw.example.com', '', BUILTIN_API_BASE, 'builtin', '（未标记版本）'],
    ['https://gw.example.com', null, BUILTIN_API_BASE, 'builtin', '（未标记版本）'],
    ['https://gw.example.com', 'staging', BUILTIN_API_BASE, 'builtin', 'staging'],
    ['', 'staging', BUILTIN_API_BASE, 'builtin', ''],
    // Stored by hand or by an old build: only a bare https (or loopback http) origin counts.
    ['http://gw.example.com', 'production', BUILTIN_API_BASE, 'builtin', ''],
    ['https://gw.example.com/api', 'production', BUILTIN_API_BASE, 'builtin', ''],
    ['javascript:alert(1)', 'production', BUILTIN_API_BASE, 'builtin', ''],
  ])('stored %j under %j', (base, tag, inForce, source, stale) => {
    if (base !== null) storage.setItem(API_BASE_KEY, base);
    if (tag !== null) storage.setItem(API_BASE_ENV_KEY, tag);
    expect(getApiBase()).toBe(inForce);
    expect(getApiBaseSource()).toBe(source);
    expect(getStaleCustomBaseLabel()).toBe(stale);
  });

  it('a storage that throws counts as no custom base', () => {
    Object.defineProperty(globalThis, 'localStorage', {
      configurable: true,
      get() {
        throw new Error('denied');
      },
    });
    expect(getApiBase()).toBe(getBuiltinApiBase());
    expect(getApiBaseSource()).toBe('builtin');
    expect(setCustomApiBase('https://gw.example.com')).toEqual({
      base: 'https://gw.example.com',
      source: 'custom',
    });
  });
});

describe('setCustomApiBase', () => {
  it('stores the trimmed origin with the build tag and an empty text removes both keys', () => {
    expect(setCustomApiBase('  https://gw.example.com:8443///  ')).toEqual({
      base: 'https://gw.example.com:8443',
      source: 'custom',
    });
    expect(storage.getItem(API_BASE_KEY)).toBe('https://gw.example.com:8443');
    expect(storage.getItem(API_BASE_ENV_KEY)).toBe('production');
    expect(getApiBase()).toBe('https://gw.example.com:8443');
    expect(setCustomApiBase('   ')).toEqual({ base: BUILTIN_API_BASE, source: 'builtin' });
    expect(storage.length).toBe(0);
  });

  it.each([
    ['https://gw.example.com', true],
    ['HTTPS://GW.Example.com', true],
    ['http://127.0.0.1:8080', true],
    ['http://localhost:5173', true],
    ['http://[::1]:9000', false],
    ['http://gw.example.com', false],
    ['https://gw.example.com/api/v1', false],
    ['https://gw.example.com?x=1', false],
    ['https://gw.example.com#x', false],
    ['https://user:pw@gw.example.com', false],
    ['ftp://gw.example.com', false],
    ['gw.example.com', false],
    ['file:///etc/passwd', false],
  ])('%s accepted: %s', (text, accepted) => {
    expect(checkCustomApiBase(text)).toBe(accepted ? '' : INVALID_API_BASE_MESSAGE);
    if (accepted) {
      expect(setCustomApiBase(text).source).toBe('custom');
    } else {
      storage.setItem(API_BASE_KEY, 'https://kept.example.com');
      storage.setItem(API_BASE_ENV_KEY, 'production');
      expect(() => setCustomApiBase(text)).toThrow(INVALID_API_BASE_MESSAGE);
      expect(getApiBase()).toBe('https://kept.example.com');
    }
  });
});

describe('the one table of the custom-base rule', () => {
  // The same table runs through the shell's rule and run.sh's.
  const table = JSON.parse(
    readFileSync(new URL('../../tests/fixtures/api-base-cases.json', import.meta.url), 'utf8'),
  ) as { cases: [string, string | null, ('local' | 'public')?][] };
  it.each(table.cases)('%j gives %j (%s)', (text, origin, kind) => {
    expect(parseCustomApiBase(text)).toBe(origin);
    expect(checkCustomApiBase(text)).toBe(origin || !text.trim() ? '' : INVALID_API_BASE_MESSAGE);
    if (origin) expect(isLocalApiBase(origin) ? 'local' : 'public').toBe(kind);
  });
});

describe('in the desktop window the page uses the base the shell hands it', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    // the shell's base, source and whether the run's base was refused; the page's source, whether
    // it is the run's base
    ['http://127.0.0.1:4100', 'run', false, 'custom', true],
    ['https://kept.example.com', 'saved', false, 'custom', false],
    ['http://127.0.0.1:4100', 'pageStored', false, 'custom', false],
    [BUILTIN_API_BASE, 'builtin', false, 'builtin', false],
    [BUILTIN_API_BASE, 'builtin', true, 'builtin', false],
  ] as const)('%j from %j (run refused: %j)', (base, source, runRefused, pageSource, fromRun) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    // The page's own storage holds another base, and one under another tag: neither counts.
    for (const tag of ['production', 'staging']) {
      setCustomApiBase('https://stored.example.com');
      storage.setItem(API_BASE_ENV_KEY, tag);
      const apiBase = { base, source, takesPageStored: false, runRefused };
      vi.stubGlobal('window', { __QUORIX__: { apiBase } });
      for (let i = 0; i < 3; i++) {
        expect([getApiBase(), getApiBaseSource(), isRunApiBaseInForce()]).toEqual([
          base,
          pageSource,
          fromRun,
        ]);
      }
      expect(isApiBaseKeptByShell()).toBe(true);
    }
    // A refused run's base is told in the console once per page.
    expect(warn).toHaveBeenCalledTimes(runRefused ? 2 : 0);
    if (runRefused) expect(String(warn.mock.calls[0]![0])).toContain('改用内置地址');
  });

  it('in a browser no run base exists and the stored one counts', () => {
    setCustomApiBase('https://stored.example.com');
    expect([getApiBase(), getApiBaseSource(), isRunApiBaseInForce()]).toEqual([
      'https://stored.example.com',
      'custom',
      false,
    ]);
    expect(isApiBaseKeptByShell()).toBe(false);
  });
});
