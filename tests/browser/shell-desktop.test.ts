// The sign-in page and the main layout in the real desktop window, on a private virtual screen:
// the program's test entry (QUORIX_AUTOMATION_BIN, built by the desktop tests) is driven through
// WebKitWebDriver against the stand-in service, and the screen is captured at both steps
// (QUORIX_SHELL_SHOTS names the folder of the pictures; a temporary folder otherwise).

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { REPO_ROOT } from './harness';
import { startStandin, type Standin } from '../standin/server';

const BIN = process.env.QUORIX_AUTOMATION_BIN ?? '';
const haveTools = () =>
  ['WebKitWebDriver', 'Xvfb', 'ffmpeg'].every((t) => spawnSync('sh', ['-c', `command -v ${t}`]).status === 0);
const enabled = !!BIN && existsSync(BIN) && haveTools();

interface Proc {
  stop(): Promise<unknown>;
}
interface Support {
  startXvfb(w: number, h: number): Promise<{ display: string; stop(): Promise<unknown> }>;
  start(argv: string[], env: NodeJS.ProcessEnv): Proc;
  homeEnv(home: string, extra?: Record<string, string>): NodeJS.ProcessEnv;
  tempHome(prefix: string): string;
  waitFor<T>(what: string, probe: () => Promise<T> | T, limitMs?: number, everyMs?: number): Promise<T>;
  screenshot(display: string, w: number, h: number, file: string): { width: number; height: number };
  distinctColours(png: unknown, x: number, y: number, w: number, h: number): number;
}

const SCREEN = { width: 1366, height: 868 };

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const a = s.address();
      s.close(() => resolve(typeof a === 'object' && a ? a.port : 0));
    });
    s.on('error', reject);
  });
}

describe.skipIf(!enabled)('shell in the desktop window', { timeout: 120_000 }, () => {
  let support: Support;
  let standin: Standin;
  let screen: { display: string; stop(): Promise<unknown> };
  let driver: Proc;
  let base = '';
  let session = '';
  const shots = process.env.QUORIX_SHELL_SHOTS || mkdtempSync(join(tmpdir(), 'quorix-shell-shots-'));

  async function wd(method: string, url: string, body?: unknown): Promise<unknown> {
    const r = await fetch(base + url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = (await r.json()) as { value: unknown };
    if (!r.ok) throw new Error(`${method} ${url}: ${JSON.stringify(json.value)}`);
    return json.value;
  }

  /** Runs a script body in the page; it answers through `done(value)`. */
  async function inPage<T>(body: string, ...args: unknown[]): Promise<T> {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ value: v === undefined ? null : v }), (e) => done({ error: String((e && e.message) || e) }));`;
    const r = (await wd('POST', `/session/${session}/execute/async`, { script, args })) as {
      value?: T;
      error?: string;
    };
    if (r.error) throw new Error(r.error);
    return r.value as T;
  }

  /** The screen once the window has drawn what the page shows (a few frames later). */
  async function capture(name: string) {
    await inPage(
      `await new Promise((r) => setTimeout(r, 1000)); await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
    );
    return support.screenshot(screen.display, SCREEN.width, SCREEN.height, join(shots, name));
  }

  const until = (what: string, body: string) =>
    support.waitFor(what, async () => (await inPage<boolean>(body)) === true, 60_000, 250);

  beforeAll(async () => {
    support = (await import(
      /* @vite-ignore */ join(REPO_ROOT, 'tests/desktop/desktop_support.mjs')
    )) as Support;
    standin = await startStandin();
    screen = await support.startXvfb(SCREEN.width, SCREEN.height);
    const home = support.tempHome('quorix-shell-desktop-');
    const port = await freePort();
    base = `http://127.0.0.1:${port}`;
    driver = support.start(
      ['WebKitWebDriver', `--port=${port}`],
      support.homeEnv(home, { DISPLAY: screen.display }),
    );
    await support.waitFor(
      'WebKitWebDriver',
      async () => (await fetch(`${base}/status`).catch(() => null))?.ok,
      30_000,
    );
    const created = (await wd('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BIN, args: ['--automation'] } } },
    })) as { sessionId: string };
    session = created.sessionId;
    await until(
      'the page',
      `return typeof window.__QUORIX__ === 'object' && document.readyState === 'complete';`,
    );
    // The stand-in as the service, the terms accepted and a main line chosen, then a fresh start.
    await inPage(
      `localStorage.setItem('quorix_api_base', args[0]);
       localStorage.setItem('quorix_api_base_env', 'production');
       localStorage.setItem('quorix_compliance_version', 'v1.2');
       localStorage.setItem('quorix_onboarding_mainline', 'novel');
       location.hash = '#/login';
       setTimeout(() => location.reload(), 0);`,
      standin.url,
    );
  });

  afterAll(async () => {
    if (session) await wd('DELETE', `/session/${session}`).catch(() => undefined);
    await driver?.stop();
    await screen?.stop();
    await standin?.close();
  });

  it('shows the sign-in page, then the main layout after the demo sign-in', async () => {
    mkdirSync(shots, { recursive: true });
    await until('the sign-in page', `return !!document.querySelector('.login-page [data-stage]');`);
    const signin = await capture('desktop-signin.png');
    expect(support.distinctColours(signin, 0, 0, SCREEN.width, SCREEN.height)).toBeGreaterThan(20);

    // The service offers a newer client; the layout's first check comes 3 s after it appears.
    await fetch(standin.url + '/api/v1/standin/signin/config', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        latest: {
          updateAvailable: true,
          forceUpdate: false,
          latest: {
            version: 'v1.2.0',
            title: '新版本',
            notes: '修复若干问题\n新增导出',
            downloadUrl: 'https://dl.example.com/q.exe',
          },
        },
      }),
    });
    await inPage(`document.querySelector('[data-testid=demo-login]').click();`);
    await until(
      'the main layout',
      `return location.hash === '#/home' && !!document.querySelector('[data-testid=user-chip]');`,
    );
    const layout = await capture('desktop-layout.png');
    expect(support.distinctColours(layout, 0, 0, SCREEN.width, SCREEN.height)).toBeGreaterThan(20);
    expect(await inPage<string>(`return document.title;`)).toBe('创作中心 · 澜川坊 AI 短剧');

    await until('the update offer', `return !!document.querySelector('[data-testid=update-dialog]');`);
    const offer = await inPage<string>(
      `return document.querySelector('[data-testid=update-dialog]').innerText;`,
    );
    expect(offer).toContain('发现新版本');
    expect(offer).toContain('v1.2.0');
    expect(offer).not.toContain('下载完成');
    await capture('desktop-update.png');
  });
});
