// The application shell in headless Chromium against the stand-in service over loopback: the
// built front end, a page opened on it with prepared storage, and the checks every feature's
// tests share.
import { afterEach, expect } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { builtSite, installPageClock, unexpectedErrors, useBrowserHarness } from './harness';
import { prepareStorage, signinControl } from './shellBuild';
import { SHELL_SITE, buildShellFrontEnd } from './siteBuild';

export type TestPage = Page & { consoleErrors: string[] };

export const SUFFIX = '澜川坊 AI 短剧';
const SHOTS = process.env.QUORIX_SHELL_SHOTS ?? '';

/** Terms accepted and a main line chosen: the first-run dialogs stay away. */
export const accepted = { terms: 'v1.2', mainline: 'novel' };

/**
 * Keeps every value the page writes into session storage from now on (until it reloads), so that a
 * hand-off can be read after the page it was handed to has taken it in and removed it.
 */
export async function keepSessionWrites(page: Page): Promise<void> {
  await page.evaluate(() => {
    const kept: Record<string, string> = {};
    (window as unknown as { __keptSessionWrites: Record<string, string> }).__keptSessionWrites = kept;
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      if (this === window.sessionStorage) kept[key] = value;
      return setItem.call(this, key, value);
    };
  });
}

/** The last value written under `key` since keepSessionWrites, parsed as JSON (null when none). */
export function keptSessionWrite<T = unknown>(page: Page, key: string): Promise<T | null> {
  return page.evaluate((k) => {
    const kept = (window as unknown as { __keptSessionWrites?: Record<string, string> }).__keptSessionWrites;
    return JSON.parse(kept?.[k] ?? 'null');
  }, key);
}

/** Keeps the text of every toast the page shows in `window.__seenToasts`, as each comes. */
function toastRecorder() {
  const w = window as unknown as { __seenToasts?: string[] };
  if (w.__seenToasts) return;
  const seen: string[] = (w.__seenToasts = []);
  const look = () => {
    for (const el of document.querySelectorAll('.el-message')) {
      const text = (el as HTMLElement).innerText ?? '';
      if (text && !seen.includes(text)) seen.push(text);
    }
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
  look();
}

/**
 * Records every toast the page shows from now on, and after each reload from its start: a toast
 * goes after a few seconds, which a loaded machine's look at the screen can miss.
 */
export async function recordToasts(page: Page): Promise<void> {
  await page.addInitScript(toastRecorder);
  await page.evaluate(toastRecorder);
}

/** The toasts recorded since recordToasts (since the last reload), in the order they came. */
export function seenToasts(page: Page): Promise<string[]> {
  return page.evaluate(() => [...((window as unknown as { __seenToasts?: string[] }).__seenToasts ?? [])]);
}

/** Waits until a toast holding `text` has been shown (recorded by recordToasts). */
export async function toastShown(page: Page, text: string): Promise<void> {
  await page.waitForFunction(
    (t) => ((window as unknown as { __seenToasts?: string[] }).__seenToasts ?? []).some((s) => s.includes(t)),
    text,
    // Only the test's own limit: what a toast waits for may take long on a loaded machine.
    { timeout: 0 },
  );
}

/**
 * Clicks `target` until `shows` appears: right after a route change the leaving view, still in the
 * page while it fades out, may take the click.
 */
export async function clickUntil(target: Locator, shows: Locator): Promise<void> {
  for (let i = 0; i < 10; i++) {
    await target.click();
    try {
      await shows.waitFor({ timeout: 1000 });
      return;
    } catch {
      /* once more */
    }
  }
  throw new Error('the click never showed its result');
}

/**
 * Keeps the text of every toast element the page adds, one entry each (two toasts of one text are
 * two entries), in the top page's `__toastEls`: as an init script (`page.addInitScript`) from the
 * page's start, or from now on through `page.evaluate`. A toast may be gone from the screen before
 * the next one comes; `toastsOf` reads what was kept.
 */
export function keepToasts(): void {
  if (window.top !== window) return;
  const w = window as unknown as { __toastEls: string[] };
  w.__toastEls = [];
  const seen = new WeakSet<Element>();
  new MutationObserver(() => {
    for (const el of document.querySelectorAll('.el-message')) {
      if (seen.has(el)) continue;
      seen.add(el);
      w.__toastEls.push(el.textContent ?? '');
    }
  }).observe(document, { childList: true, subtree: true });
}

/** The texts of the toasts kept by `keepToasts`, in order. */
export const toastsOf = (page: Page): Promise<string[]> =>
  page.evaluate(() => (window as unknown as { __toastEls: string[] }).__toastEls);

/** Inside a describe block: the shell built once and served, with the helpers of its tests. */
export function useShellApp() {
  const harness = useBrowserHarness(() => builtSite(SHELL_SITE, buildShellFrontEnd), 180_000);
  // A test that failed before closing its page leaves it polling the stand-in: its reads would
  // land in the next test's request log. Whatever a test opened is closed when it ends.
  const opened = new Set<TestPage>();
  afterEach(async () => {
    const pages = [...opened];
    opened.clear();
    for (const p of pages)
      await p
        .context()
        .close()
        .catch(() => undefined);
  });

  async function open(
    setup: { terms?: string; mainline?: string; apiBase?: string; clock?: boolean } = {},
    hash = '#/',
  ): Promise<TestPage> {
    await signinControl(harness.standin, 'reset', {});
    const page = await harness.newPage();
    opened.add(page);
    if (setup.clock) await installPageClock(page);
    await prepareStorage(page, { apiBase: setup.apiBase ?? harness.standin.url, ...setup });
    await page.goto(harness.siteUrl + '/' + hash);
    return page;
  }

  async function expectSignedInHome(page: TestPage) {
    await page.waitForURL(/#\/home$/);
    await page.getByTestId('user-chip').waitFor();
    expect(await page.getByText('登录 / 注册').count()).toBe(0);
  }

  async function shot(page: Page, name: string) {
    if (SHOTS) await page.screenshot({ path: `${SHOTS}/${name}.png` });
  }

  function errorsOf(page: TestPage): string[] {
    return unexpectedErrors(page, /Failed to load resource|ERR_FAILED|net::/);
  }

  return { harness, open, expectSignedInHome, shot, errorsOf };
}
