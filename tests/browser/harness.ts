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
import { startStandin, type Standin, type StandinOptions } from '../standin/server';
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
  standin: Standin;
  siteUrl: string;
  browser: Browser;
  /** A page in a fresh context (own storage); console errors are collected in `consoleErrors`. */
  newPage(): Promise<Page & { consoleErrors: string[] }>;
  close(): Promise<void>;
}

export interface BrowserHarnessOptions {
  distDir?: string;
  standin?: StandinOptions;
}

export async function startBrowserHarness(options: BrowserHarnessOptions = {}): Promise<BrowserHarness> {
  const standin = await startStandin(options.standin);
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
