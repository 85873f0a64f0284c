// Browser-test harness: the stand-in service on loopback, a small static server for a built front
// end (QUORIX_DIST_DIR, or <repo>/dist), and Debian's Chromium driven through playwright-core.
//
//   const h = await startBrowserHarness();            // or { distDir, standin: {...} }
//   const page = await h.newPage();
//   await page.goto(h.siteUrl + '/#/');
//   ...
//   await h.close();
//
// Inside a describe block, `useBrowserHarness(build)` builds a page once, starts the harness on it
// before the block's tests and takes both down after them; `useTestPage(folder)` does so for a test
// page folder, on the copy the run's set-up built (siteBuild.ts).

import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, beforeAll, inject } from 'vitest';
import { lateBound } from '../standin/fixture';
import { startService, type LocalService, type ServiceOptions } from '../../service/server';
import { REPO_ROOT, buildTestPage, testPageName, type BuiltSite, type BuiltSites } from './siteBuild';

export { REPO_ROOT, type BuiltSite };
export const CHROMIUM_PATH = '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
  // Sandboxed frames (the captcha's) stay in their page's renderer: request routing in a frame
  // of its own process starts only once the driver has attached to it, and on a slow machine
  // the frame's first request can go out before that.
  '--disable-features=IsolateSandboxedIframes',
];

export function chromiumAvailable(): boolean {
  return existsSync(CHROMIUM_PATH);
}

/** The built front end: the argument, else QUORIX_DIST_DIR, else <repo>/dist. */
export function resolveDistDir(dir?: string): string {
  return resolve(dir ?? process.env.QUORIX_DIST_DIR ?? join(REPO_ROOT, 'dist'));
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
  '.wasm': 'application/wasm',
};

export interface StaticSite {
  url: string;
  close(): Promise<void>;
}

/** Serves a folder on 127.0.0.1; unknown paths get index.html; nothing outside the folder. */
export async function startStaticServer(dir: string): Promise<StaticSite> {
  const root = resolve(dir);
  if (!existsSync(join(root, 'index.html')))
    throw new Error(`no index.html in ${root}: build the front end first`);
  const server: Server = createServer((req, res) => {
    let path: string;
    try {
      path = decodeURIComponent(new URL(req.url ?? '/', 'http://site.invalid').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    let file = resolve(root, '.' + path);
    if (file !== root && !file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(root, 'index.html');
    res.writeHead(200, {
      'Content-Type': TYPES[extname(file).toLowerCase()] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok, bad) => {
    server.once('error', bad);
    server.listen(0, '127.0.0.1', () => ok());
  });
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () =>
      new Promise<void>((ok) => {
        server.closeAllConnections();
        server.close(() => ok());
      }),
  };
}

export async function launchChromium(): Promise<Browser> {
  return chromium.launch({ executablePath: CHROMIUM_PATH, headless: true, args: CHROMIUM_ARGS });
}

export interface BrowserHarness {
  standin: LocalService;
  siteUrl: string;
  browser: Browser;
  /** A page in a fresh context (own storage); console errors are collected in `consoleErrors`. */
  newPage(): Promise<Page & { consoleErrors: string[] }>;
  close(): Promise<void>;
}

export interface BrowserHarnessOptions {
  distDir?: string;
  standin?: ServiceOptions;
}

export async function startBrowserHarness(options: BrowserHarnessOptions = {}): Promise<BrowserHarness> {
  const standin = await startService(options.standin);
  const contexts: BrowserContext[] = [];
  let site: StaticSite | null = null;
  let browser: Browser | null = null;
  try {
    site = await startStaticServer(resolveDistDir(options.distDir));
    // The test pages come from the static site: the one origin besides the program's own page
    // that may call the service across origins.
    standin.allowOrigin(site.url);
    browser = await launchChromium();
  } catch (e) {
    await site?.close();
    await standin.close();
    throw e;
  }
  const b = browser;
  return {
    standin,
    siteUrl: site.url,
    browser: b,
    async newPage() {
      const context = await b.newContext();
      contexts.push(context);
      const page = (await context.newPage()) as Page & { consoleErrors: string[] };
      page.consoleErrors = [];
      page.on('console', (m) => {
        if (m.type() === 'error') page.consoleErrors.push(m.text());
      });
      page.on('pageerror', (e) => page.consoleErrors.push(String(e)));
      return page;
    },
    async close() {
      for (const c of contexts) await c.close().catch(() => undefined);
      await b.close().catch(() => undefined);
      await site!.close();
      await standin.close();
    },
  };
}

/**
 * The site `name` built for this run by the run's set-up, else built now by `build` (a file run
 * outside the Chromium project); a site of the run is left for the run's tear-down.
 */
export async function builtSite(name: string, build: () => Promise<BuiltSite>): Promise<BuiltSite> {
  const dir = (inject('builtSites') as BuiltSites | undefined)?.[name];
  if (dir && existsSync(join(dir, 'index.html'))) return { dir, remove: () => undefined };
  return build();
}

/**
 * The harness of a describe block on the site `build` makes (built once, before the block's tests,
 * within `buildTimeoutMs`); the site and the harness go away after the block. The answer stands
 * for the harness the tests use.
 */
export function useBrowserHarness(build: () => Promise<BuiltSite>, buildTimeoutMs = 120_000): BrowserHarness {
  let harness: BrowserHarness | undefined;
  let removeSite: () => void = () => undefined;
  beforeAll(async () => {
    const built = await build();
    removeSite = built.remove;
    harness = await startBrowserHarness({ distDir: built.dir });
  }, buildTimeoutMs);
  afterAll(async () => {
    await harness?.close();
    removeSite();
  });
  return lateBound('the browser harness', () => harness);
}

/** useBrowserHarness on the test page built from the folder `pageDir` (a file: URL). */
export function useTestPage(pageDir: URL): BrowserHarness {
  const dir = fileURLToPath(pageDir);
  return useBrowserHarness(() => builtSite(testPageName(dir), () => buildTestPage(dir)));
}

/** A fresh page on a test page's `path` once the page has set its title to "ready". */
export async function openTestPage(
  harness: BrowserHarness,
  path = '/',
  prepare: (page: Page) => Promise<unknown> = async () => undefined,
): Promise<Page & { consoleErrors: string[] }> {
  const page = await harness.newPage();
  await prepare(page);
  await page.goto(harness.siteUrl + path);
  await page.waitForFunction(() => document.title === 'ready');
  return page;
}

/** The page's console errors, without the failed loads the scenarios cause on purpose. */
export function unexpectedErrors(
  page: { consoleErrors: string[] },
  expected = /Failed to load resource/,
): string[] {
  return page.consoleErrors.filter((t) => !expected.test(t));
}

// ---- the page's time and requests in the test's hand --------------------------------------------

/**
 * Puts the page's timers on playwright's clock (running with real time until `pause`) and keeps a
 * count of the timers the page sets, by delay, so that a test can wait until the page has set the
 * timer it is about to step over; and a count of the signed service calls the page has made and
 * of those whose answer it has read. Call it before the page loads.
 */
export async function installPageClock(page: Page): Promise<void> {
  await page.clock.install();
  // Runs after the clock's own script (the context's scripts come first): wraps its fake timers.
  await page.addInitScript(() => {
    const w = window as unknown as {
      __timersSet: Record<number, number>;
      __calls: { made: number; read: number };
    };
    const set = window.setTimeout;
    const counts: Record<number, number> = (w.__timersSet = {});
    window.setTimeout = ((fn: TimerHandler, ms?: number, ...args: unknown[]) => {
      const delay = Number(ms) || 0;
      counts[delay] = (counts[delay] ?? 0) + 1;
      return set(fn, ms, ...args);
    }) as typeof window.setTimeout;
    // The member's signed calls: one counts as read once its answer's text was read (as the
    // service client reads every answer) or once it failed.
    const calls = (w.__calls = { made: 0, read: 0 });
    const fetch = window.fetch;
    window.fetch = function (input: RequestInfo | URL, init?: RequestInit) {
      const answer = fetch.call(this, input, init);
      const headers = (init?.headers ?? {}) as Record<string, string>;
      if (!headers['X-Sign']) return answer;
      calls.made++;
      return answer.then(
        (res) => {
          const text = res.text.bind(res);
          res.text = () => text().finally(() => void calls.read++);
          return res;
        },
        (e: unknown) => {
          calls.read++;
          throw e;
        },
      );
    };
  });
}

export interface PageClock {
  /** Stops the page's time where it is: from now on only `run` moves it. */
  pause(): Promise<void>;
  /** Lets the page's time run with real time again. */
  resume(): Promise<void>;
  /** Moves the page's time on by `ms`, firing every timer that falls due on the way. */
  run(ms: number): Promise<void>;
  /** How many timers of `ms` the page has set since it loaded. */
  timersSet(ms: number): Promise<number>;
  /** Resolves once the page has set its `n`-th timer of `ms` (counted since it loaded). */
  untilTimersSet(ms: number, n: number): Promise<void>;
  /**
   * Resolves once the page has read the answer of every service call it has made (the work that
   * follows an answer without waiting for another has run by then).
   */
  untilAnswersRead(): Promise<void>;
}

/** The clock of a page opened after installPageClock. */
export function pageClock(page: Page): PageClock {
  const counted = (ms: number) =>
    page.evaluate(
      (d) => (window as unknown as { __timersSet?: Record<number, number> }).__timersSet?.[d] ?? 0,
      ms,
    );
  return {
    async pause() {
      // The clock runs on while its time is read: stop it a little later than read (as if that much
      // time had passed), further on if it has passed even that meanwhile.
      for (let ahead = 50; ; ahead *= 2) {
        try {
          await page.clock.pauseAt((await page.evaluate(() => Date.now())) + ahead);
          return;
        } catch (e) {
          if (!/to the past/.test(String(e)) || ahead > 60_000) throw e;
        }
      }
    },
    resume: () => page.clock.resume(),
    run: (ms) => page.clock.runFor(ms),
    timersSet: counted,
    async untilTimersSet(ms, n) {
      await page.waitForFunction(
        ([d, k]) =>
          ((window as unknown as { __timersSet?: Record<number, number> }).__timersSet?.[d!] ?? 0) >= k!,
        [ms, n],
        { polling: 20, timeout: 0 },
      );
    },
    async untilAnswersRead() {
      await page.waitForFunction(
        () => {
          const c = (window as unknown as { __calls?: { made: number; read: number } }).__calls;
          return !!c && c.made === c.read;
        },
        undefined,
        { polling: 20, timeout: 0 },
      );
    },
  };
}

export interface HeldRequests {
  /** How many of the requests have come so far (answered or held). */
  readonly count: number;
  /** How many are held now. */
  readonly held: number;
  /** Holds the next `n` requests that come (all of them unless given), each until `release`. */
  hold(n?: number): void;
  /** Lets the held ones go on and passes later ones through. */
  release(): void;
  /** Resolves once `n` of the requests have come (counted since `holdRequests`). */
  reached(n: number): Promise<void>;
}

/**
 * The page's requests whose URL `matches` (and of `method`, when given): counted as the browser
 * makes them, passed through, or held while the test wants them held.
 */
export async function holdRequests(
  page: Page,
  matches: (url: URL) => boolean,
  method?: string,
): Promise<HeldRequests> {
  let holding = 0;
  let count = 0;
  const held: Array<() => void> = [];
  const waiters: Array<{ n: number; ok: () => void }> = [];
  await page.route(
    (url) => matches(url),
    async (route) => {
      if (method && route.request().method() !== method) return route.fallback();
      count++;
      for (const w of waiters.filter((x) => count >= x.n)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.ok();
      }
      if (holding > 0) {
        holding--;
        await new Promise<void>((ok) => held.push(ok));
      }
      await route.continue().catch(() => undefined);
    },
  );
  return {
    get count() {
      return count;
    },
    get held() {
      return held.length;
    },
    hold: (n = Infinity) => void (holding = n),
    release() {
      holding = 0;
      held.splice(0).forEach((ok) => ok());
    },
    reached: (n) => (count >= n ? Promise.resolve() : new Promise<void>((ok) => waiters.push({ n, ok }))),
  };
}
