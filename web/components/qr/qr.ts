// Drawing of the two code pictures of the sign-in page and the payment dialog: a real QR code
// (the encoder of the `qrcode` package, Model 2) and a seeded placeholder that encodes nothing.
import QRCode from 'qrcode';

export type QrLevel = 'L' | 'M' | 'Q' | 'H';

export const QR_DARK = '#0f172a';
export const QR_LIGHT = '#ffffff';

export interface QrDrawing {
  /** Side of the picture in modules, quiet zone included. */
  side: number;
  /** One SVG path of unit squares, one per dark module, in module coordinates. */
  path: string;
}

/** Encodes `value`; a logo on top needs level Q so the covered modules can be recovered. */
export function encodeQr(value: string, level: QrLevel = 'L', margin = 2, withLogo = false): QrDrawing {
  const qr = QRCode.create(value, { errorCorrectionLevel: withLogo ? 'Q' : level });
  const n = qr.modules.size;
  const m = Math.max(0, Math.floor(margin));
  const parts: string[] = [];
  for (let row = 0; row < n; row++) {
    for (let col = 0; col < n; col++) {
      if (qr.modules.get(row, col)) parts.push(`M${col + m} ${row + m}h1v1h-1z`);
    }
  }
  return { side: n + 2 * m, path: parts.join('') };
}

/** 32-bit FNV-1a over the UTF-16 code units of `text`. */
export function fnv1a(text: string): number {
  let h = 2166136261;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 16777619);
  }
  return h >>> 0;
}

/** Mulberry32: a small seeded generator of numbers in [0, 1). */
export function mulberry32(seed: number): () => number {
  let t = seed | 0;
  return () => {
    t = (t + 1831565813) | 0;
    let r = Math.imul(t ^ (t >>> 15), 1 | t);
    r = (r + Math.imul(r ^ (r >>> 7), 61 | r)) ^ r;
    return ((r ^ (r >>> 14)) >>> 0) / 4294967296;
  };
}

export const MOCK_GRID = 25;

function inFinderZone(x: number, y: number): boolean {
  return (x < 8 && y < 8) || (x > 16 && y < 8) || (x < 8 && y > 16);
}

export interface MockCell {
  x: number;
  y: number;
}

/** The dark data cells of the placeholder picture for `seed` (finder squares not included). */
export function mockCells(seed: string): MockCell[] {
  const next = mulberry32(fnv1a(seed));
  const cells: MockCell[] = [];
  for (let y = 1; y <= 23; y++) {
    for (let x = 1; x <= 23; x++) {
      if (inFinderZone(x, y)) continue;
      if (next() > 0.52) cells.push({ x, y });
    }
  }
  return cells;
}

/** Top-left cells of the three finder squares. */
export const MOCK_FINDERS: ReadonlyArray<readonly [number, number]> = [
  [0, 0],
  [18, 0],
  [0, 18],
];
