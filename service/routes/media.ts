// Example video clips: real H.264 mp4 files made by ffmpeg, a moving test pattern under a band
// coloured by the shot number, the number and "示例" drawn on it and a tone, marked as example
// data in their metadata too. Each clip is made once per set of parameters into the state
// folder's clips/ (written beside, then renamed) and served with Content-Length and byte ranges.
//
//   GET /media/clips/s<shot>-<seconds>s[-<w>x<h>].mp4   a clip by its parameters (360 x 640 default)
//
// Other modules serve their outputs through the clip maker's `serve` (`ctx.model(clipMaker)`).

import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readFile, rename, rm } from 'node:fs/promises';
import { join } from 'node:path';
import {
  bytesReply,
  Failure,
  get,
  type Reply,
  type RouteTable,
  type ServiceContext,
  type ServiceRequest,
} from '../context.js';

export interface ClipParams {
  /** The shot number drawn on the clip (1-based). */
  shot: number;
  seconds: number;
  width?: number;
  height?: number;
  /** Seconds of black picture at the head (0 to 5, in tenths); none unless given. */
  blackHead?: number;
}

export interface ClipMaker {
  /** The clip's file, made when missing. */
  file(p: ClipParams): Promise<string>;
  /** Answers a request for the clip (whole or one byte range). */
  serve(req: ServiceRequest, p: ClipParams): Promise<Reply>;
}

export const DEFAULT_CLIP_WIDTH = 360;
export const DEFAULT_CLIP_HEIGHT = 640;

const FONTS = [
  '/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc',
  '/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc',
  '/usr/share/fonts/opentype/noto/NotoSerifCJK-Regular.ttc',
];
const LATIN_FONT = '/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf';

function whole(v: number, lo: number, hi: number, fallback: number): number {
  return Number.isFinite(v) ? Math.min(hi, Math.max(lo, Math.round(v))) : fallback;
}

/** Parameters made whole and bounded: 1..60 s, sizes even, 16..1920, a black head of 0..5 s in tenths. */
export function normalClip(p: ClipParams): Required<ClipParams> {
  const even = (v: number | undefined, d: number) => whole((v ?? d) / 2, 8, 960, d / 2) * 2;
  return {
    shot: whole(p.shot, 1, 9999, 1),
    seconds: whole(p.seconds, 1, 60, 5),
    width: even(p.width, DEFAULT_CLIP_WIDTH),
    height: even(p.height, DEFAULT_CLIP_HEIGHT),
    blackHead: whole((p.blackHead ?? 0) * 10, 0, 50, 0) / 10,
  };
}

/** The black head a "[blackhead:<seconds>]" marker in a prompt asks for; 0 without one. */
export function blackHeadMarker(prompt: string): number {
  const m = /\[blackhead:(\d{1,2}(?:\.\d+)?)\]/.exec(prompt);
  return m ? Number(m[1]) : 0;
}

/** The band colour of a shot number: hues spread by a step that is prime to 360. */
export function bandColour(shot: number): string {
  const h = (shot * 67) % 360;
  const f = (n: number) => {
    const k = (n + h / 60) % 6;
    return Math.round(255 * (1 - 0.75 * Math.max(0, Math.min(k, 4 - k, 1))));
  };
  return [f(5), f(3), f(1)].map((c) => c.toString(16).padStart(2, '0')).join('');
}

function ffmpegArgs(p: Required<ClipParams>, out: string): string[] {
  const { shot, seconds, width: w, height: h, blackHead } = p;
  const band = Math.round(h * 0.2);
  const cjk = FONTS.find((f) => existsSync(f));
  const numberFont = existsSync(LATIN_FONT) ? LATIN_FONT : cjk;
  const filters = [`drawbox=x=0:y=0:w=iw:h=${band}:color=0x${bandColour(shot)}@1:t=fill`];
  if (numberFont) {
    filters.push(
      `drawtext=fontfile=${numberFont}:text='${shot}':fontsize=${Math.round(band * 0.6)}` +
        `:fontcolor=white:borderw=2:x=(w-tw)/2:y=${Math.round(band * 0.2)}`,
    );
  } else {
    // No font: the number as that many small boxes in the band.
    for (let i = 0; i < Math.min(shot, 20); i++)
      filters.push(`drawbox=x=${8 + i * 14}:y=${Math.round(band / 3)}:w=10:h=10:color=white@1:t=fill`);
  }
  if (cjk) {
    filters.push(
      `drawtext=fontfile=${cjk}:text='示例':fontsize=${Math.round(band * 0.3)}` +
        `:fontcolor=white:borderw=2:x=w-tw-8:y=h-th-8`,
    );
  }
  if (blackHead > 0)
    filters.push(`drawbox=x=0:y=0:w=iw:h=ih:color=black@1:t=fill:enable='lt(t,${blackHead})'`);
  return [
    '-y',
    '-hide_banner',
    '-loglevel',
    'error',
    '-f',
    'lavfi',
    '-i',
    `testsrc2=size=${w}x${h}:rate=25:duration=${seconds}`,
    '-f',
    'lavfi',
    '-i',
    `sine=frequency=${220 + (shot % 12) * 40}:sample_rate=44100:duration=${seconds}`,
    '-vf',
    filters.join(','),
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-threads',
    '2',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    '-b:a',
    '64k',
    '-shortest',
    '-metadata',
    `title=示例 镜头${shot}`,
    '-metadata',
    'comment=示例（本地替身服务生成的测试片）',
    '-movflags',
    '+faststart',
    '-f',
    'mp4',
    out,
  ];
}

function runFfmpeg(args: string[]): Promise<void> {
  return new Promise((resolve, reject) => {
    execFile('ffmpeg', args, { timeout: 120_000 }, (err, _out, stderr) => {
      if (err) reject(new Error(`ffmpeg did not make the clip: ${stderr || err.message}`));
      else resolve();
    });
  });
}

/** The clips of the service, made into its state folder's clips/. */
export function clipMaker(ctx: ServiceContext): ClipMaker {
  return clipsIn(join(ctx.stateDir, 'clips'));
}

/** Makes the clips in `dir`, each once (a second ask while one is made waits for it). */
export function clipsIn(dir: string): ClipMaker {
  const making = new Map<string, Promise<string>>();
  let tmpSeq = 0;

  async function make(p: Required<ClipParams>, file: string): Promise<string> {
    if (existsSync(file)) return file;
    await mkdir(dir, { recursive: true });
    const tmp = `${file}.${process.pid}-${++tmpSeq}.part`;
    try {
      await runFfmpeg(ffmpegArgs(p, tmp));
      await rename(tmp, file);
    } catch (e) {
      await rm(tmp, { force: true });
      throw e;
    }
    return file;
  }

  const maker: ClipMaker = {
    file(params) {
      const p = normalClip(params);
      const black = p.blackHead > 0 ? `-b${Math.round(p.blackHead * 10)}` : '';
      const file = join(dir, `clip-s${p.shot}-${p.seconds}s-${p.width}x${p.height}${black}.mp4`);
      let pending = making.get(file);
      if (!pending) {
        pending = make(p, file).finally(() => making.delete(file));
        making.set(file, pending);
      }
      return pending;
    },
    async serve(req, params) {
      const data = await readFile(await maker.file(params));
      const range = req.headers.range;
      return bytesReply(data, 'video/mp4', typeof range === 'string' ? range : undefined);
    },
  };
  return maker;
}

/** The clip a name under /media/clips/ asks for: s<shot>-<seconds>s[-<w>x<h>].mp4; null for another name. */
export function clipOfName(name: string): ClipParams | null {
  const m = /^s([1-9]\d{0,3})-([1-9]\d?)s(?:-(\d{2,4})x(\d{2,4}))?\.mp4$/.exec(name);
  if (!m) return null;
  return {
    shot: Number(m[1]),
    seconds: Number(m[2]),
    width: m[3] ? Number(m[3]) : undefined,
    height: m[4] ? Number(m[4]) : undefined,
  };
}

export function mediaRoutes(clips: ClipMaker): RouteTable {
  return {
    clip: get(
      '/media/clips/:name',
      (req) => {
        const p = clipOfName(req.params.name!);
        if (!p) throw new Failure(4040, undefined, 404);
        return clips.serve(req, p);
      },
      { signed: false },
    ),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => mediaRoutes(ctx.model(clipMaker));
