// Draws the application icon (the page's logo: a blue-to-violet rounded square with a white V)
// at every size the bundle needs and writes 32x32.png, 128x128.png, 128x128@2x.png, icon.ico and
// icon.icns beside this file. Run with `node icons/generate_icons.mjs` from the project root.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';

const here = import.meta.dirname;
const require = createRequire(path.join(here, '..', 'package.json'));
const { PNG } = require('pngjs');

const FROM = [40, 100, 235]; // top-left
const TO = [120, 60, 238]; // bottom-right
const RADIUS = 0.19; // corner radius, share of the side
const STROKE = 0.115; // width of the V
const V = [
  [0.285, 0.255],
  [0.5, 0.75],
  [0.715, 0.255],
];
const SAMPLES = 4; // per axis, for smooth edges

function insideRoundedSquare(x, y) {
  const r = RADIUS;
  const cx = Math.min(Math.max(x, r), 1 - r);
  const cy = Math.min(Math.max(y, r), 1 - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= 0 && x <= 1 && y >= 0 && y <= 1;
}

function distanceToSegment(px, py, [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

function onV(x, y) {
  return Math.min(distanceToSegment(x, y, V[0], V[1]), distanceToSegment(x, y, V[1], V[2])) <= STROKE / 2;
}

export function drawIcon(size) {
  const png = new PNG({ width: size, height: size });
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let cover = 0;
      let white = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = (px + (sx + 0.5) / SAMPLES) / size;
          const y = (py + (sy + 0.5) / SAMPLES) / size;
          if (!insideRoundedSquare(x, y)) continue;
          cover++;
          if (onV(x, y)) white++;
        }
      }
      const n = SAMPLES * SAMPLES;
      const t = (px + py) / (2 * (size - 1));
      const base = FROM.map((c, i) => c + (TO[i] - c) * t);
      const w = cover ? white / cover : 0;
      const i = (py * size + px) * 4;
      for (let k = 0; k < 3; k++) png.data[i + k] = Math.round(base[k] * (1 - w) + 255 * w);
      png.data[i + 3] = Math.round((255 * cover) / n);
    }
  }
  return PNG.sync.write(png);
}

// An ICO file whose images are PNG streams (read by every current system).
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, data }, k) => {
    const e = 6 + 16 * k;
    header.writeUInt8(size >= 256 ? 0 : size, e);
    header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt8(0, e + 2);
    header.writeUInt8(0, e + 3);
    header.writeUInt16LE(1, e + 4);
    header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(data.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.data)]);
}

// An ICNS file with PNG entries of the given types.
function icns(entries) {
  const chunks = entries.map(({ type, data }) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, 'ascii');
    h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const body = Buffer.concat(chunks);
  const h = Buffer.alloc(8);
  h.write('icns', 0, 'ascii');
  h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

const sizes = {};
for (const s of [16, 32, 48, 64, 128, 256, 512]) sizes[s] = drawIcon(s);

fs.writeFileSync(path.join(here, '32x32.png'), sizes[32]);
fs.writeFileSync(path.join(here, '128x128.png'), sizes[128]);
fs.writeFileSync(path.join(here, '128x128@2x.png'), sizes[256]);
fs.writeFileSync(
  path.join(here, 'icon.ico'),
  ico([16, 32, 48, 64, 128, 256].map((size) => ({ size, data: sizes[size] }))),
);
fs.writeFileSync(
  path.join(here, 'icon.icns'),
  icns([
    { type: 'icp4', data: sizes[16] },
    { type: 'icp5', data: sizes[32] },
    { type: 'icp6', data: sizes[64] },
    { type: 'ic07', data: sizes[128] },
    { type: 'ic08', data: sizes[256] },
    { type: 'ic09', data: sizes[512] },
  ]),
);
