// The application shell in headless Chromium against the stand-in service over loopback: the
// built front end, a page opened on it with prepared storage, and the checks every feature's
// tests share.
import { expect } from 'vitest';
import type { Page } from 'playwright-core';
import { unexpectedErrors, useBrowserHarness } from './harness';
import { buildShellFrontEnd, prepareStorage, signinControl } from './shellBuild';

export type TestPage = Page & { consoleErrors: string[] };

export const SUFFIX = '澜川坊 AI 短剧';
const SHOTS = process.env.QUORIX_SHELL_SHOTS ?? '';

/** Terms accepted and a main line chosen: the first-run dialogs stay away. */
export const accepted = { terms: 'v1.2', mainline: 'novel' };

/** Inside a describe block: the shell built once and served, with the helpers of its tests. */
export function useShellApp() {
  const harness = useBrowserHarness(buildShellFrontEnd, 180_000);

  async function open(
    setup: { terms?: string; mainline?: string; apiBase?: string; clock?: boolean } = {},
    hash = '#/',
  ): Promise<TestPage> {
    await signinControl(harness.standin.url, 'reset', {});
    const page = await harness.newPage();
    if (setup.clock) await page.clock.install();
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
