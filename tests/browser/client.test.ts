// The cloud client in headless Chromium against the stand-in service over loopback: the test
// page is built from tests/browser/client-page and reloaded for every scenario.

import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fileURLToPath } from 'node:url';
import { buildTestPage, chromiumAvailable, startBrowserHarness, type BrowserHarness } from './harness';
import { clientScenarios } from './clientScenarios';

describe.skipIf(!chromiumAvailable())('cloud client in Chromium', () => {
  let harness: BrowserHarness;
  let removePage: () => void = () => undefined;

  beforeAll(async () => {
    const built = await buildTestPage(fileURLToPath(new URL('./client-page', import.meta.url)));
    removePage = built.remove;
    harness = await startBrowserHarness({ distDir: built.dir });
  }, 120_000);

  afterAll(async () => {
    await harness?.close();
    removePage();
  });

  for (const name of Object.keys(clientScenarios)) {
    it(name, async () => {
      // A fresh context per scenario: own storage, own clock.
      const page = await harness.newPage();
      await page.exposeFunction('__setClock', (ms: number) => page.clock.setFixedTime(ms));
      await page.goto(harness.siteUrl + '/');
      await page.waitForFunction(() => document.title === 'ready');
      const { url, altUrl } = harness.standin;
      const result = await page.evaluate(
        ([n, b, a]) => window.__runScenario(n!, b!, a!),
        [name, url, altUrl],
      );
      expect(result).toBe('ok');
      expect(page.consoleErrors.filter((t) => !/Failed to load resource/.test(t))).toEqual([]);
      await page.context().close();
    });
  }
});
