// Picture generation tasks and the pictures they make. The subject name steers a task:
// "[fail]" / "[fail-silent]" end failed (with / without a message), "[stuck]" never finishes,
// "[text]" answers a text page as the picture, "[foreign]" a plain-http address elsewhere,
// "[none]" no address; anything else succeeds on the second poll. A finished picture is also a
// work of its member (an image work in the studio's works list).
//
// The pictures are an SVG by default; the scripting (../scripting/portrait.ts) switches to "png"
// (360 x 480, or 480 x 480 for the ratio 1:1, a colour of its own per task) or "jpeg" (the same
// made by ffmpeg), and "svg" back.

import { execFile } from 'node:child_process';
import { mkdir, readFile, rename } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { PNG } from 'pngjs';
import {
  bodyOf,
  Failure,
  get,
  KeptMap,
  keptMapsAndCounter,
  memberOf,
  post,
  raw,
  SIGNED_IN,
  type RouteTable,
  type ServiceContext,
} from '../context.js';
import { upsertWork, workRecord, worksStore, type WorksStore } from './studio.js';

/** The picture of the SVG format: a red card that says it is an example ("示例"). */
export const PICTURE_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="30" height="40"><rect width="30" height="40" fill="#c33"/>' +
  '<text x="15" y="24" font-size="9" text-anchor="middle" fill="#fff">示例</text></svg>';

interface Task {
  id: string;
  subject: string;
  polls: number;
  body: Record<string, unknown>;
  userId: string;
  /** The picture's address once it finished. */
  url?: string;
}

export type PictureFormat = 'svg' | 'png' | 'jpeg';

/** The size of a picture for a ratio: square for 1:1, else 3:4 portrait. */
export function pictureSize(ratio: unknown): { width: number; height: number } {
  return ratio === '1:1' ? { width: 480, height: 480 } : { width: 360, height: 480 };
}

function taskHue(id: string): number {
  let h = 0;
  for (const ch of id) h = (h * 31 + ch.charCodeAt(0)) % 360;
  return h;
}

function rgb(hue: number): [number, number, number] {
  const f = (n: number) => {
    const k = (n + hue / 60) % 6;
    return Math.round(255 * (1 - 0.7 * Math.max(0, Math.min(k, 4 - k, 1))));
  };
  return [f(5), f(3), f(1)];
}

/** A PNG card: the task's colour with a white band, so that every task's picture differs. */
export function stagePng(id: string, ratio: unknown): Buffer {
  const { width, height } = pictureSize(ratio);
  const png = new PNG({ width, height });
  const [r, g, b] = rgb(taskHue(id));
  for (let y = 0; y < height; y++) {
    const band = y > height * 0.45 && y < height * 0.55;
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 4;
      png.data[i] = band ? 255 : r;
      png.data[i + 1] = band ? 255 : g;
      png.data[i + 2] = band ? 255 : b;
      png.data[i + 3] = 255;
    }
  }
  return PNG.sync.write(png);
}

function ffmpegJpeg(colour: string, width: number, height: number, out: string): Promise<void> {
  const args = ['-y', '-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i'];
  args.push(
    `color=c=0x${colour}:s=${width}x${height}`,
    '-frames:v',
    '1',
    '-f',
    'image2',
    '-c:v',
    'mjpeg',
    out,
  );
  return new Promise((resolve, reject) =>
    execFile('ffmpeg', args, { timeout: 60_000 }, (err, _o, stderr) =>
      err ? reject(new Error(`ffmpeg did not make the picture: ${stderr || err.message}`)) : resolve(),
    ),
  );
}

type TaskAnswer = { taskStatus: string; statusMsg?: string; imageUrls: string[] };

/** The picture tasks, the pictures they make, and the format they make them in. */
export class PortraitStudio {
  readonly tasks = new KeptMap<Task>();
  next = 1;
  format: PictureFormat = 'svg';

  constructor(
    readonly works: WorksStore,
    /** Where the JPEG pictures are made. */
    private readonly jpegDir: string,
  ) {}

  private ext(): string {
    return this.format === 'jpeg' ? 'jpg' : this.format;
  }

  /** Records a finished picture among its member's works (once). */
  private finish(t: Task, url: string): void {
    if (t.url) return;
    t.url = url;
    const b = t.body;
    const chapterNo = Number(b.chapterNo);
    upsertWork(
      this.works,
      t.userId,
      workRecord({
        taskId: t.id,
        kind: 'image',
        taskStatus: 'succeed',
        title: String(b.subjectName ?? ''),
        prompt: String(b.prompt ?? ''),
        subjectName: String(b.subjectName ?? ''),
        assetKind: String(b.assetKind ?? ''),
        bookTitle: String(b.bookTitle ?? ''),
        chapterNo: Number.isFinite(chapterNo) && chapterNo > 0 ? Math.floor(chapterNo) : 0,
        chapterTitle: String(b.chapterTitle ?? ''),
        aspectRatio: String(b.aspectRatio ?? '3:4'),
        ratio: String(b.aspectRatio ?? '3:4'),
        n: 1,
        images: [{ url, downloadUrl: url }],
        shotMode: '',
        shotCount: 0,
        createdAt: Date.now(),
      }),
    );
  }

  /** A new task for `userId` (4000 without a prompt); answers its id. */
  start(userId: string, body: Record<string, unknown>): { taskId: string } {
    if (typeof body.prompt !== 'string' || !body.prompt) throw new Failure(4000, 'prompt 不能为空');
    const id = `pt-${this.next++}`;
    this.tasks.set(id, { id, subject: String(body.subjectName ?? ''), polls: 0, body, userId });
    return { taskId: id };
  }

  /** A poll of a task: it finishes at the second, as its subject's markers say. */
  poll(taskId: string): TaskAnswer {
    const t = this.tasks.get(taskId);
    if (!t) throw new Failure(4040);
    t.polls++;
    if (t.subject.includes('[stuck]') || t.polls < 2)
      return { taskStatus: 'processing', statusMsg: '', imageUrls: [] };
    if (t.subject.includes('[fail]'))
      return { taskStatus: 'failed', statusMsg: '参考图不合规', imageUrls: [] };
    if (t.subject.includes('[fail-silent]')) return { taskStatus: 'failed', imageUrls: [] };
    const url = t.subject.includes('[text]')
      ? `/media/portrait/${t.id}.html`
      : t.subject.includes('[foreign]')
        ? `http://198.51.100.7/media/${t.id}.png`
        : t.subject.includes('[none]')
          ? null
          : (t.url ?? `/media/portrait/${t.id}.${this.ext()}`);
    if (url && /^\/media\/portrait\/.+\.(svg|png|jpg)$/.test(url)) this.finish(t, url);
    return { taskStatus: 'succeed', statusMsg: '', imageUrls: url ? [url] : [] };
  }

  /** The file under /media/portrait/: the SVG, a task's PNG or JPEG, else an expired link's page. */
  async picture(file: string) {
    if (file.endsWith('.svg')) return raw(200, PICTURE_SVG, 'image/svg+xml');
    const m = /^(.+)\.(png|jpg)$/.exec(file);
    const t = m ? this.tasks.get(m[1]!) : undefined;
    if (m && t) {
      if (m[2] === 'png') return raw(200, stagePng(t.id, t.body.aspectRatio), 'image/png');
      return raw(200, await this.jpegOf(t), 'image/jpeg');
    }
    if (m) throw new Failure(4040, undefined, 404);
    return raw(200, '<html><body>链接已过期</body></html>', 'text/html; charset=utf-8');
  }

  private async jpegOf(t: Task): Promise<Buffer> {
    const { width, height } = pictureSize(t.body.aspectRatio);
    const colour = rgb(taskHue(t.id))
      .map((c) => c.toString(16).padStart(2, '0'))
      .join('');
    const file = join(this.jpegDir, `${colour}-${width}x${height}.jpg`);
    if (!existsSync(file)) {
      await mkdir(this.jpegDir, { recursive: true });
      const tmp = `${file}.${process.pid}-${t.id}.part`;
      await ffmpegJpeg(colour, width, height, tmp);
      await rename(tmp, file);
    }
    return readFile(file);
  }

  /** The format of the pictures made from now on (4000 for another than svg, png or jpeg). */
  setFormat(f: string): void {
    if (f !== 'svg' && f !== 'png' && f !== 'jpeg') throw new Failure(4000, 'format 只能是 svg、png 或 jpeg');
    this.format = f;
  }

  reset(): void {
    this.tasks.clear();
    this.format = 'svg';
  }
}

export function portraitStudio(ctx: ServiceContext): PortraitStudio {
  const studio = new PortraitStudio(ctx.model(worksStore), join(ctx.stateDir, 'pictures'));
  ctx.onReset(() => studio.reset());
  ctx.keep('portraits', keptMapsAndCounter({ tasks: studio.tasks }, studio, 'next', 1));
  return studio;
}

export function portraitRoutes(studio: PortraitStudio): RouteTable {
  return {
    start: post('/api/v1/image/portrait', (req) => studio.start(memberOf(req), bodyOf(req)), SIGNED_IN),
    poll: get('/api/v1/image/portrait/:taskId', (req) => studio.poll(req.params.taskId!), SIGNED_IN),
    picture: get('/media/portrait/:file', (req) => studio.picture(req.params.file!), { signed: false }),
  };
}

export const routes = (ctx: ServiceContext): RouteTable => portraitRoutes(ctx.model(portraitStudio));
