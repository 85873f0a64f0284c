// The first frame drawn in headless Chromium: fixtures whose red encodes y and green encodes x,
// the decoded JPEG sampled and mapped back through the cover crop and the zoom window; the tile
// layouts, the edge ramps, failed pictures and a cross-origin picture served without CORS.

import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { PNG } from 'pngjs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  FIRST_FRAME_HEIGHT,
  FIRST_FRAME_WIDTH,
  rampPixels,
  tileLayoutFor,
  tilePixelBox,
  zoomWindow,
  type PixelBox,
} from '../../web/domain/castFrame';
import type { FrameAnswer, FrameRun } from './first-frame-page/main';
import { chromiumAvailable, openTestPage, unexpectedErrors, useTestPage } from './harness';

const BG: [number, number, number] = [0x11, 0x14, 0x1c];
const TOL = 10;

function near(got: number[], want: number[], tol = TOL) {
  for (let i = 0; i < 3; i++) {
    expect(
      Math.abs(got[i]! - want[i]!),
      `channel ${i}: got ${got.join(',')} want ${want.join(',')}`,
    ).toBeLessThanOrEqual(tol);
  }
}

/** The gradient colour the frame shows at (px, py) of a box drawn from a pw x ph picture. */
function expectedAt(px: number, py: number, box: PixelBox, pw: number, ph: number, crop: string) {
  const w = zoomWindow(pw, ph, box.w, box.h, crop);
  const sx = w.sx + ((px + 0.5 - box.x) / box.w) * w.sw;
  const sy = w.sy + ((py + 0.5 - box.y) / box.h) * w.sh;
  const clamp = (v: number) => Math.max(0, Math.min(255, v));
  return [clamp(((sy - 0.5) / (ph - 1)) * 255), clamp(((sx - 0.5) / (pw - 1)) * 255), 0];
}

describe.skipIf(!chromiumAvailable())('first frame in Chromium', { timeout: 120_000 }, () => {
  const harness = useTestPage(new URL('./first-frame-page', import.meta.url));
  let server: Server;
  let pictureUrl = '';

  beforeAll(async () => {
    // A picture on another origin, answered without any CORS header.
    const png = new PNG({ width: 16, height: 16 });
    png.data.fill(255);
    const body = PNG.sync.write(png);
    server = createServer((_req, res) => {
      res.writeHead(200, { 'content-type': 'image/png' });
      res.end(body);
    });
    await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
    pictureUrl = `http://127.0.0.1:${(server.address() as AddressInfo).port}/p.png`;
  });
  afterAll(() => new Promise<void>((ok) => server.close(() => ok())));

  async function frame(run: FrameRun): Promise<FrameAnswer> {
    const page = await openTestPage(harness);
    const r = await page.evaluate((arg) => window.__frame(arg), run);
    expect(unexpectedErrors(page, /Failed to load resource|Access to image|CORS/)).toEqual([]);
    await page.context().close();
    return r;
  }

  const whole: PixelBox = { x: 0, y: 0, w: FIRST_FRAME_WIDTH, h: FIRST_FRAME_HEIGHT };
  const corners: Array<[number, number]> = [
    [3, 3],
    [536, 3],
    [3, 956],
    [536, 956],
    [270, 300],
  ];

  it.each([
    ['full', 400, 400],
    ['half', 400, 400],
    ['close', 400, 400],
    ['close', 300, 900],
  ])('a %s crop of a %d x %d portrait maps back to the cover crop and zoom window', async (crop, pw, ph) => {
    const r = await frame({ members: [{ kind: 'gradient', w: pw, h: ph }], crop, samples: corners });
    expect([r.frame, r.head, r.size]).toEqual([true, 'data:image/jpeg;base64,', [540, 960]]);
    r.pixels.forEach((px, i) => near(px, expectedAt(corners[i]![0], corners[i]![1], whole, pw, ph, crop)));
  });

  const colours: Array<[number, number, number]> = [
    [230, 40, 40],
    [40, 200, 60],
    [50, 70, 230],
    [230, 210, 40],
  ];
  it.each([2, 3, 4])('tile centres of a %d-member grid show each member', async (n) => {
    const boxes = tileLayoutFor(n).tiles.map(tilePixelBox);
    const centres = boxes.map(
      (b) => [Math.round(b.x + b.w / 2), Math.round(b.y + b.h / 2)] as [number, number],
    );
    const r = await frame({
      members: colours.slice(0, n).map((colour) => ({ kind: 'solid', colour })),
      strategy: 'grid',
      samples: centres,
    });
    expect(r.frame).toBe(true);
    r.pixels.forEach((px, i) => near(px, colours[i]!));
  });

  it('a ramped tile starts as background at its edge and is full b pixels in; a failed tile stays background', async () => {
    const blue: [number, number, number] = [50, 70, 230];
    const right = tilePixelBox(tileLayoutFor(2).tiles[1]!);
    const b = rampPixels(right);
    const r = await frame({
      members: [{ kind: 'broken' }, { kind: 'solid', colour: blue }],
      strategy: 'grid',
      samples: [
        [135, 480],
        [right.x, 480],
        [right.x + b + 2, 480],
        [right.x + right.w - 4, 480],
      ],
    });
    expect(r.frame).toBe(true);
    near(r.pixels[0]!, BG);
    near(r.pixels[1]!, BG, 14);
    near(r.pixels[2]!, blue);
    near(r.pixels[3]!, blue);
  });

  it('the bottom tiles of four ramp from the top', async () => {
    const green: [number, number, number] = [40, 200, 60];
    const bottomLeft = tilePixelBox(tileLayoutFor(4).tiles[2]!);
    const b = rampPixels(bottomLeft);
    const r = await frame({
      members: [{ kind: 'broken' }, { kind: 'broken' }, { kind: 'solid', colour: green }, { kind: 'broken' }],
      strategy: 'grid',
      samples: [
        [135, bottomLeft.y],
        [135, bottomLeft.y + b + 2],
      ],
    });
    near(r.pixels[0]!, BG, 14);
    near(r.pixels[1]!, green);
  });

  it('every picture failing gives no frame', async () => {
    const r = await frame({
      members: [{ kind: 'broken' }, { kind: 'broken' }],
      strategy: 'grid',
      samples: [],
    });
    expect([r.frame, r.error]).toEqual([false, '']);
  });

  it('a cross-origin picture without CORS stays background with no SecurityError', async () => {
    const red: [number, number, number] = [230, 40, 40];
    const r = await frame({
      members: [
        { kind: 'url', url: pictureUrl },
        { kind: 'solid', colour: red },
      ],
      strategy: 'grid',
      anyAddress: true,
      samples: [
        [100, 480],
        [450, 480],
      ],
    });
    expect([r.frame, r.error]).toEqual([true, '']);
    near(r.pixels[0]!, BG);
    near(r.pixels[1]!, red);
    // The picture-source rule refuses a plain http address without fetching it.
    const ruled = await frame({ members: [{ kind: 'url', url: pictureUrl }], samples: [] });
    expect([ruled.frame, ruled.error]).toEqual([false, '']);
  });
});
