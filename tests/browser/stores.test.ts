// The stores in headless Chromium against the stand-in service over loopback; the desktop
// scenarios run with an in-memory workspace behind the page bridge.
import { describe, expect, it } from 'vitest';
import { chromiumAvailable, openTestPage, unexpectedErrors, useTestPage } from './harness';
import { storeScenarios } from './storeScenarios';

describe.skipIf(!chromiumAvailable())('stores in Chromium', () => {
  const harness = useTestPage(new URL('./stores-page', import.meta.url));

  for (const name of Object.keys(storeScenarios)) {
    it(name, async () => {
      const desktop = name.startsWith('desktop:') ? '1' : '0';
      const page = await openTestPage(harness, `/?desktop=${desktop}`);
      const result = await page.evaluate(
        ([n, b, s]) => window.__runStoreScenario(n!, b!, s!),
        [name, harness.standin.url, harness.standin.controlSecret],
      );
      expect(result).toBe('ok');
      expect(unexpectedErrors(page, /Failed to load resource|^保存作品失败 落盘失败/)).toEqual([]);
      await page.context().close();
    });
  }
});
