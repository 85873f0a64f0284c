// Test page of the first-frame drawing: fixture pictures made on a canvas (red encodes y, green
// encodes x, or one flat colour), drawn by composeFirstFrame, the JPEG decoded and sampled.

import { composeFirstFrame, loadFrameImage } from '../../../web/archive/firstFrame';
import type { CastMember } from '../../../web/domain/castFrame';

export type FixtureSpec =
  | { kind: 'gradient'; w: number; h: number }
  | { kind: 'solid'; colour: [number, number, number]; w?: number; h?: number }
  | { kind: 'url'; url: string }
  | { kind: 'broken' };

export interface FrameRun {
  members: FixtureSpec[];
  strategy?: string;
  crop?: string;
  /** Loads any address (the picture-source rule off) to reach the browser's own CORS check. */
  anyAddress?: boolean;
  samples: Array<[number, number]>;
}

export interface FrameAnswer {
  frame: boolean;
  head: string;
  size: [number, number];
  pixels: Array<[number, number, number]>;
  error: string;
}

declare global {
  interface Window {
    __frame(run: FrameRun): Promise<FrameAnswer>;
    __plainBench(n: number): Promise<number>;
    __frameBench(n: number): Promise<number>;
  }
}

function fixture(spec: FixtureSpec): string {
  if (spec.kind === 'url') return spec.url;
  if (spec.kind === 'broken') return 'data:image/png;base64,bm90IGEgcGljdHVyZQ==';
  const w = spec.w ?? 64;
  const h = spec.h ?? 64;
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d')!;
  if (spec.kind === 'solid') {
    ctx.fillStyle = `rgb(${spec.colour.join(',')})`;
    ctx.fillRect(0, 0, w, h);
    return c.toDataURL('image/png');
  }
  const img = ctx.createImageData(w, h);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = (y * w + x) * 4;
      img.data[i] = Math.round((y / (h - 1)) * 255);
      img.data[i + 1] = Math.round((x / (w - 1)) * 255);
      img.data[i + 2] = 0;
      img.data[i + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
  return c.toDataURL('image/png');
}

async function decode(url: string): Promise<CanvasRenderingContext2D> {
  const img = new Image();
  img.src = url;
  await img.decode();
  const c = document.createElement('canvas');
  c.width = img.naturalWidth;
  c.height = img.naturalHeight;
  const ctx = c.getContext('2d')!;
  ctx.drawImage(img, 0, 0);
  return ctx;
}

window.__frame = async (run) => {
  const members: CastMember[] = run.members.map((m, i) => ({
    id: `m${i}`,
    kind: 'character',
    name: `成员${i}`,
    imageUrl: fixture(m),
    style: '',
  }));
  try {
    const url = await composeFirstFrame(members, {
      strategy: run.strategy ?? 'lead-only',
      crop: run.crop,
      loadImage: run.anyAddress ? (u) => loadFrameImage(u, () => true) : undefined,
    });
    if (!url) return { frame: false, head: '', size: [0, 0], pixels: [], error: '' };
    const ctx = await decode(url);
    const pixels = run.samples.map(([x, y]) => {
      const d = ctx.getImageData(x, y, 1, 1).data;
      return [d[0], d[1], d[2]] as [number, number, number];
    });
    return {
      frame: true,
      head: url.slice(0, 23),
      size: [ctx.canvas.width, ctx.canvas.height],
      pixels,
      error: '',
    };
  } catch (e) {
    return {
      frame: false,
      head: '',
      size: [0, 0],
      pixels: [],
      error: `${(e as Error).name}: ${(e as Error).message}`,
    };
  }
};

// ---- the benchmark's two sides: the same 60 close frames, and plain drawImage + toDataURL --------

let benchPicture = '';
async function picture(): Promise<string> {
  if (!benchPicture) benchPicture = fixture({ kind: 'gradient', w: 1024, h: 1024 });
  return benchPicture;
}

window.__frameBench = async (n) => {
  const url = await picture();
  const member: CastMember = { id: 'a', kind: 'character', name: '甲', imageUrl: url, style: '' };
  const t0 = performance.now();
  for (let i = 0; i < n; i++) await composeFirstFrame([member], { crop: 'close' });
  return performance.now() - t0;
};

window.__plainBench = async (n) => {
  const url = await picture();
  const t0 = performance.now();
  for (let i = 0; i < n; i++) {
    const img = new Image();
    img.src = url;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = 540;
    c.height = 960;
    const ctx = c.getContext('2d')!;
    ctx.drawImage(img, 0, 0, 540, 960);
    c.toDataURL('image/jpeg', 0.85);
  }
  return performance.now() - t0;
};

document.title = 'ready';
