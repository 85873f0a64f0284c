// Picture generation and the bible sync in headless Chromium against the stand-in service: the
// reference shrunk by the canvas below the request limit, the generated picture re-encoded as a
// small JPEG, and bible blobs checked with the browser's own digest.

import { describe, expect, it } from 'vitest';
import { chromiumAvailable, openTestPage, unexpectedErrors, useTestPage } from './harness';

// The canvas work on a large picture is slow on a loaded machine: a generous limit, no timing.
describe.skipIf(!chromiumAvailable())('library and bibles in Chromium', { timeout: 120_000 }, () => {
  const harness = useTestPage(new URL('./library-page', import.meta.url));

  it('shrinks the reference, stores a small JPEG and syncs a bible both ways', async () => {
    const page = await openTestPage(harness);
    const r = await page.evaluate(
      ([base, secret]) => window.__runLibrary(base!, secret!),
      [harness.standin.url, harness.standin.controlSecret],
    );
    expect(r.referenceLength).toBeGreaterThan(3_500_000);
    expect(r.sentImageHead).toBe('data:image/jpeg;base64,');
    expect(r.sentImageLength).toBeLessThanOrEqual(3_500_000);
    expect(r.pictureHead).toBe('data:image/jpeg;base64,');
    expect(r.pictureLength).toBeLessThanOrEqual(600_000);
    // The stand-in's 30 x 40 picture keeps its size (it is below the 768 px limit).
    expect(r.decoded).toEqual({ w: 30, h: 40 });
    expect(r.secure).toBe(true);
    expect(r.pushed).toEqual({ pulled: 0, pushed: 1, skipped: 0, reached: true });
    expect(r.pulled).toEqual({ pulled: 1, pushed: 0, skipped: 0, reached: true });
    expect(unexpectedErrors(page)).toEqual([]);
    await page.context().close();
  });
});
