// The stores in headless Chromium against the stand-in service over loopback; the desktop
// scenarios run with an in-memory workspace behind the page bridge.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fileURLToPath } from 'node:url';
import {
  buildTestPage,
  chromiumAvailable,
  startBrowserHarness,
  type BrowserHarness,
} from '../../tests/browser/harness';
import { storeScenarios } from './storeScenarios';

describe.skipIf(!chromiumAvailable())('stores in Chromium', () => {
  let harness: BrowserHarness;
  let removePage: () => void = () => undefined;

  beforeAll(async () => {
    const built = await buildTestPage(fileURLToPath(new URL('./browserPage', import.meta.url)));
    removePage = built.remove;
    harness = await startBrowserHarness({ distDir: built.dir });
  }, 120_000);

  afterAll(async () => {
    await harness?.close();
    removePage();
  });

  for (const name of Object.keys(storeScenarios)) {
    it(name, async () => {
      const page = await harness.newPage();
      const desktop = name.startsWith('desktop:') ? '1' : '0';
      await page.goto(`${harness.siteUrl}/?desktop=${desktop}`);
      await page.waitForFunction(() => document.title === 'ready');
      const result = await page.evaluate(
        ([n, b]) => window.__runStoreScenario(n!, b!),
        [name, harness.standin.url],
      );
      expect(result).toBe('ok');
      expect(
        page.consoleErrors.filter((t) => !/Failed to load resource|^保存作品失败 落盘失败/.test(t)),
      ).toEqual([]);
      await page.context().close();
    });
  }
});
