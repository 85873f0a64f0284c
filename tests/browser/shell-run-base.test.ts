// The API base a run is started with (QUORIX_API_BASE), in the real desktop window with a
// temporary HOME: the program's test entry (QUORIX_AUTOMATION_BIN) is driven through
// WebKitWebDriver. A base that names the stand-in service is used for the run and never stored;
// a refused one leaves the page on the built-in base, with a line in the program's log and in
// the page's console. Start after start, the page uses the base the shell hands it.

import { afterAll, describe, expect, it } from 'vitest';
import { mkdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  appDirs,
  automationBinary,
  openWindow,
  records,
  tempHome,
  waitFor,
  type DesktopWindow,
} from '../desktop/desktop_support.mjs';
import { useStandin } from '../standin/fixture';
import { PAGE_ON_SHELL_BASE } from './desktopShell';
import { BUILTIN_API_BASE } from '../../web/api/buildSettings';

const BIN = automationBinary() ?? '';

const GATE = '[data-testid=connectivity-gate]';

describe.skipIf(!BIN)('the API base of one run, in the desktop window', { timeout: 180_000 }, () => {
  const { standin, control } = useStandin();
  const homes: string[] = [];
  afterAll(() => homes.forEach((h) => rmSync(h, { recursive: true, force: true })));

  async function inPage<T>(win: DesktopWindow, body: string, ...args: unknown[]): Promise<T> {
    const r = await win.driver.page<T>(body, ...args);
    if (r.error) throw new Error(r.error);
    return r.value as T;
  }

  const until = (win: DesktopWindow, what: string, body: string) =>
    waitFor(what, async () => (await inPage<boolean>(win, body)) === true, 60_000, 250);

  /** The program started with QUORIX_API_BASE=`base`, the terms accepted, on the sign-in page. */
  async function startedWith(base: string, run: (win: DesktopWindow, home: string) => Promise<void>) {
    const home = tempHome('quorix-run-base-');
    homes.push(home);
    const win = await openWindow(BIN, { home, width: 1366, height: 868, env: { QUORIX_API_BASE: base } });
    try {
      await inPage(
        win,
        `localStorage.setItem('quorix_compliance_version', 'v1.2');
         localStorage.setItem('quorix_onboarding_mainline', 'novel');
         location.hash = '#/login';`,
      );
      await win.driver.reload();
      await until(win, 'the sign-in page', `return !!document.querySelector('.login-page [data-stage]');`);
      await run(win, home);
    } finally {
      await win.close();
    }
  }

  const stored = (win: DesktopWindow) =>
    inPage<[string | null, string | null]>(
      win,
      `return [localStorage.getItem('quorix_api_base'), localStorage.getItem('quorix_api_base_env')];`,
    );

  const logRecords = (home: string) => records(readFileSync(appDirs(home).logFile, 'utf8'));

  it('a base naming the local service: no gate, the demo sign-in reaches the home page, nothing stored', async () => {
    await startedWith(standin.url, async (win, home) => {
      await waitFor('the page to probe the service', async () =>
        (await control.log()).some((e) => e.path === '/api/v1/capabilities' && e.status === 200),
      );
      await inPage(win, `document.querySelector('[data-testid=demo-login]').click();`);
      await until(
        win,
        'the home page',
        `return location.hash === '#/home' && !!document.querySelector('[data-testid=user-chip]');`,
      );
      expect(
        await inPage<string>(win, `return document.querySelector('[data-testid=user-chip]').innerText;`),
      ).toContain('示例');
      expect(await inPage<boolean>(win, `return !!document.querySelector('${GATE}');`)).toBe(false);
      expect(await stored(win)).toEqual([null, null]);
      expect((await control.log()).some((e) => e.path === '/api/v1/auth/demo-login' && e.code === 0)).toBe(
        true,
      );
      expect(logRecords(home)).toContainEqual([
        'INFO',
        `本次运行使用 QUORIX_API_BASE 指定的云端地址: ${standin.url}`,
      ]);

      // The run's base is the user's own word: the shell's downloads reach it without a question.
      const cache = appDirs(home).mediaCache;
      mkdirSync(cache, { recursive: true });
      await control.clearLog();
      const download = await inPage<string>(
        win,
        `const q = window.__QUORIX__;
         const rid = await q.plugin('fs', 'open', { path: args[0], options: { write: true, create: true } });
         return q.plugin('fs', 'download', { rid, url: args[1] }).then(() => 'done', (e) => String((e && e.message) || e));`,
        join(cache, 'probe.bin'),
        `${standin.url}/api/v1/capabilities`,
      );
      expect(download).not.toBe('media:url');
      expect(
        (await control.log())
          .filter((e) => e.path === '/api/v1/capabilities')
          .map((e) => e.userAgent.split('/')[0]),
      ).toContain('Quorix');
    });
  });

  it('a refused base (http to another computer): the built-in base, with a log line', async () => {
    await control.clearLog();
    await startedWith('http://example.org', async (win, home) => {
      // The built-in base cannot be reached from a test machine: the gate opens, and it offers
      // the base in force for editing.
      await until(win, 'the connectivity gate', `return !!document.querySelector('${GATE}');`);
      await inPage(win, `document.querySelector('${GATE} .gate-base button').click();`);
      await until(win, 'the base field', `return !!document.querySelector('#gate-base-input');`);
      expect(await inPage<string>(win, `return document.querySelector('#gate-base-input').value;`)).toBe(
        BUILTIN_API_BASE,
      );
      expect(await stored(win)).toEqual([null, null]);
      expect(win.driver.out.stdout + win.driver.out.stderr).toContain(
        '[api] 本次运行指定的云端地址不可用（只接受 https，或指向本机的 http 源地址），改用内置地址',
      );
      expect(logRecords(home)).toContainEqual([
        'WARN',
        'QUORIX_API_BASE 不是可用的云端地址（只接受 https，或指向本机的 http），本次运行使用内置地址',
      ]);
      expect(await control.log()).toEqual([]);
    });
  });

  it("start after start, the page's base is the shell's, whatever the page's own storage holds", async () => {
    const home = tempHome('quorix-run-base-');
    homes.push(home);
    const other = 'https://other.example.com';
    const rows: [string, Record<string, string>, string, string, string, string | null, string][] = [
      // the start, its environment, the base the page's storage holds before it, the shell's
      // base and source, the page's source label, what the page's storage holds after, and
      // whether downloads reach the base (a base taken from the page is asked about, and the
      // question is left unanswered here)
      [
        'the first start takes the base the page stored',
        {},
        standin.url,
        'pageStored',
        '手动设置',
        null,
        'unconfirmed',
      ],
      [
        'a later start keeps the base taken though the page stored another',
        {},
        other,
        'saved',
        '手动设置',
        other,
        'unconfirmed',
      ],
      [
        "the run's base over both",
        { QUORIX_API_BASE: `${standin.url}/` },
        other,
        'run',
        '本次启动时指定',
        other,
        'none',
      ],
    ];
    for (const [start, env, pageStored, source, label, storedAfter, trust] of rows) {
      const win = await openWindow(BIN, { home, width: 1366, height: 868, env });
      try {
        await inPage(
          win,
          `localStorage.setItem('quorix_api_base', args[0]);
           localStorage.setItem('quorix_api_base_env', 'production');
           localStorage.setItem('quorix_compliance_version', 'v1.2');
           localStorage.setItem('quorix_onboarding_mainline', 'novel');
           location.hash = '#/login';`,
          pageStored,
        );
        await win.driver.reload();
        await until(win, `${start}: the page on the program's base`, PAGE_ON_SHELL_BASE);
        // The demo sign-in goes through the base in force, the stand-in's (a later start is
        // signed in already).
        await until(
          win,
          `${start}: the sign-in page or the home page`,
          `return !!document.querySelector('[data-testid=demo-login]') || location.hash === '#/home';`,
        );
        await inPage(win, `document.querySelector('[data-testid=demo-login]')?.click();`);
        await until(win, `${start}: the home page`, `return location.hash === '#/home';`);
        await inPage(win, `location.hash = '#/settings';`);
        await until(
          win,
          `${start}: the settings page naming the base`,
          `return document.querySelector('[data-testid=api-base]')?.value === ${JSON.stringify(standin.url)};`,
        );
        expect(await inPage<unknown>(win, `return window.__QUORIX__.apiBase;`), start).toEqual({
          base: standin.url,
          source,
          takesPageStored: false,
          runRefused: false,
          trust,
        });
        expect(
          await inPage<string>(win, `return document.querySelector('[data-testid=base-source]').innerText;`),
          start,
        ).toContain(label);
        expect((await stored(win))[0], start).toBe(storedAfter);
      } finally {
        await win.close();
      }
    }
  });
});
