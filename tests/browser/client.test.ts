// The cloud client in headless Chromium against the stand-in service over loopback: the test
// page is built from tests/browser/client-page and reloaded for every scenario.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable, openTestPage, unexpectedErrors, useTestPage } from './harness';
import { clientScenarios } from './clientScenarios';

describe.skipIf(!chromiumAvailable())('cloud client in Chromium', () => {
  const harness = useTestPage(new URL('./client-page', import.meta.url));

  for (const name of Object.keys(clientScenarios)) {
    it(name, async () => {
      // A fresh context per scenario: own storage, own clock.
      const page = await openTestPage(harness, '/', (p) =>
        p.exposeFunction('__setClock', (ms: number) => p.clock.setFixedTime(ms)),
      );
      const { url, altUrl, controlSecret } = harness.standin;
      const result = await page.evaluate(
        ([n, b, a, s]) => window.__runScenario(n!, b!, a!, s!),
        [name, url, altUrl, controlSecret],
      );
      expect(result).toBe('ok');
      expect(unexpectedErrors(page)).toEqual([]);
      await page.context().close();
    });
  }
});
