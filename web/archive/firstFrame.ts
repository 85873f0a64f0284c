// Draws a generation's first frame: the planned members' pictures on a 540 x 960 canvas, a tile
// that borders another one fading in over its shared edge, sent as a JPEG data URL.
import { isSafePictureSrc } from '@/domain/pictureSrc';
import {
  FIRST_FRAME_HEIGHT,
  FIRST_FRAME_WIDTH,
  FRAME_BACKGROUND,
  FRAME_JPEG_QUALITY,
  planCastFirstFrame,
  rampPixels,
  tileEdgeRamps,
  tilePixelBox,
  zoomWindow,
  type CastMember,
  type PixelBox,
  type ShotSize,
} from '@/domain/castFrame';

export const FRAME_LOAD_ERROR = '首帧素材加载失败';

export type FrameImageLoader = (url: string) => Promise<CanvasImageSource>;

/**
 * Loads one member's picture for drawing. Anonymous cross-origin loading keeps the canvas
 * exportable: a picture served without CORS fails to load instead of tainting the frame.
 * Addresses outside the picture-source rule are refused without being fetched.
 */
export function loadFrameImage(
  url: string,
  accept: (src: unknown) => boolean = isSafePictureSrc,
): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    if (!accept(url)) {
      reject(new Error(FRAME_LOAD_ERROR));
      return;
    }
    const img = new Image();
    img.crossOrigin = 'anonymous';
    img.decoding = 'async';
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error(FRAME_LOAD_ERROR));
    img.src = url;
  });
}

export interface ComposeFrameOptions {
  strategy?: unknown;
  leadId?: string | null;
  crop?: ShotSize | string;
  /** Replaces the picture loader (tests, other sources). */
  loadImage?: FrameImageLoader;
}

function naturalSize(img: CanvasImageSource) {
  const s = img as { naturalWidth?: number; naturalHeight?: number; width?: unknown; height?: unknown };
  const w = Number(s.naturalWidth ?? s.width) || 0;
  const h = Number(s.naturalHeight ?? s.height) || 0;
  return { w, h };
}

function drawMember(
  ctx: CanvasRenderingContext2D,
  img: CanvasImageSource,
  box: PixelBox,
  crop: unknown,
): void {
  const { w, h } = naturalSize(img);
  const win = zoomWindow(w, h, box.w, box.h, crop);
  ctx.drawImage(img, win.sx, win.sy, win.sw, win.sh, box.x, box.y, box.w, box.h);
}

function maskEdge(ctx: CanvasRenderingContext2D, box: PixelBox, b: number, edge: 'left' | 'top'): void {
  const size = edge === 'left' ? box.w : box.h;
  const g =
    edge === 'left' ? ctx.createLinearGradient(0, 0, box.w, 0) : ctx.createLinearGradient(0, 0, 0, box.h);
  g.addColorStop(0, 'rgba(0,0,0,0)');
  g.addColorStop(Math.min(1, b / size), 'rgba(0,0,0,1)');
  g.addColorStop(1, 'rgba(0,0,0,1)');
  ctx.globalCompositeOperation = 'destination-in';
  ctx.fillStyle = g;
  ctx.fillRect(0, 0, box.w, box.h);
  ctx.globalCompositeOperation = 'source-over';
}

/**
 * The first frame of the members as a JPEG data URL. Nothing without a canvas, without members,
 * or when no member's picture could be drawn (a plain background would only steer the video).
 */
export async function composeFirstFrame(
  members: readonly (CastMember | null | undefined)[],
  opts: ComposeFrameOptions = {},
): Promise<string | undefined> {
  if (typeof document === 'undefined' || (typeof Image === 'undefined' && !opts.loadImage)) return undefined;
  const plan = planCastFirstFrame(members, { strategy: opts.strategy, leadId: opts.leadId });
  if (plan.mode === 'none' || plan.frameMembers.length === 0) return undefined;
  const crop = opts.crop || 'full';
  const load = opts.loadImage ?? ((url: string) => loadFrameImage(url));
  const canvas = document.createElement('canvas');
  canvas.width = FIRST_FRAME_WIDTH;
  canvas.height = FIRST_FRAME_HEIGHT;
  const ctx = canvas.getContext('2d');
  if (!ctx) return undefined;
  ctx.fillStyle = FRAME_BACKGROUND;
  ctx.fillRect(0, 0, FIRST_FRAME_WIDTH, FIRST_FRAME_HEIGHT);
  const ramps = tileEdgeRamps(plan.tiles);
  let drawn = 0;
  for (let i = 0; i < plan.tiles.length; i++) {
    const member = plan.frameMembers[i];
    if (!member) continue;
    let img: CanvasImageSource;
    try {
      img = await load(member.imageUrl);
    } catch {
      continue;
    }
    const box = tilePixelBox(plan.tiles[i]);
    const { rampLeft, rampTop } = ramps[i];
    try {
      if (!rampLeft && !rampTop) {
        drawMember(ctx, img, box, crop);
      } else {
        const tile = document.createElement('canvas');
        tile.width = box.w;
        tile.height = box.h;
        const tctx = tile.getContext('2d');
        if (!tctx) continue;
        drawMember(tctx, img, { x: 0, y: 0, w: box.w, h: box.h }, crop);
        const b = rampPixels(box);
        if (rampLeft) maskEdge(tctx, box, b, 'left');
        if (rampTop) maskEdge(tctx, box, b, 'top');
        ctx.drawImage(tile, box.x, box.y, box.w, box.h);
      }
      drawn++;
    } catch {
      // A picture the canvas cannot draw leaves its tile as background.
    }
  }
  if (drawn === 0) return undefined;
  return canvas.toDataURL('image/jpeg', FRAME_JPEG_QUALITY);
}
