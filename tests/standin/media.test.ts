// The stand-in's clips over real sockets and real ffmpeg: a served clip is a 9:16 H.264 mp4 of the
// asked length with a tone, moving (no frozen stretch), banded in the shot's colour and marked as
// stand-in data; it is made once; byte ranges; and the faults of media fetches.

import { describe, expect, it } from 'vitest';
import { mkdtempSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { useStandin } from './fixture';
import { bandColour } from '../../service/routes/media';
import { run } from '../kits/invokeKit';

const { standin } = useStandin();
const work = mkdtempSync(join(tmpdir(), 'standin-media-'));

async function fetchClip(name: string, init?: RequestInit): Promise<{ res: Response; bytes: Buffer }> {
  const res = await fetch(`${standin.url}/media/clips/${name}`, init);
  return { res, bytes: Buffer.from(await res.arrayBuffer()) };
}

async function saved(name: string): Promise<string> {
  const { res, bytes } = await fetchClip(name);
  expect(res.status).toBe(200);
  const file = join(work, name);
  writeFileSync(file, bytes);
  return file;
}

interface Probe {
  streams: Array<{ codec_type: string; codec_name: string; width?: number; height?: number }>;
  format: { format_name: string; duration: string; tags?: Record<string, string> };
}

async function probe(file: string): Promise<Probe> {
  const r = await run('ffprobe', ['-v', 'error', '-show_streams', '-show_format', '-of', 'json', file]);
  expect(r.code).toBe(0);
  return JSON.parse(r.stdout) as Probe;
}

/** What ffmpeg's detector `filter` reports on the clip's picture (its log lines). */
async function detect(file: string, filter: string): Promise<string> {
  const r = await run('ffmpeg', [
    '-hide_banner',
    '-i',
    file,
    '-an',
    '-vf',
    filter,
    '-map',
    '0:v',
    '-f',
    'null',
    '-',
  ]);
  expect(r.code).toBe(0);
  return r.stderr;
}

/** The colour of the first frame at (x, y), as "rrggbb" (a 2 x 2 crop: the chroma is subsampled). */
async function pixel(file: string, x: number, y: number): Promise<string> {
  const out = join(work, `px-${x}-${y}-${Math.random().toString(36).slice(2)}.rgb`);
  const r = await run('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-i',
    file,
    '-frames:v',
    '1',
    '-vf',
    `crop=2:2:${x}:${y}`,
    '-f',
    'rawvideo',
    '-pix_fmt',
    'rgb24',
    out,
  ]);
  expect(r.code).toBe(0);
  return readFileSync(out).subarray(0, 3).toString('hex');
}

function near(a: string, b: string, tolerance: number): boolean {
  const parts = (h: string) => [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  const [pa, pb] = [parts(a), parts(b)];
  return pa.every((v, i) => Math.abs(v - pb[i]!) <= tolerance);
}

describe('a served clip', () => {
  it.each([
    ['s3-4s.mp4', 360, 640, 4],
    ['s12-6s-720x1280.mp4', 720, 1280, 6],
  ])(
    '%s is a %ix%i H.264 mp4 of %i s with sound, moving and marked as stand-in data',
    async (name, w, h, seconds) => {
      const file = await saved(name);
      const p = await probe(file);
      const video = p.streams.find((s) => s.codec_type === 'video')!;
      expect([video.codec_name, video.width, video.height]).toEqual(['h264', w, h]);
      expect(video.width! * 16).toBe(video.height! * 9);
      expect(p.streams.some((s) => s.codec_type === 'audio' && s.codec_name === 'aac')).toBe(true);
      expect(p.format.format_name).toContain('mp4');
      expect(Math.abs(Number(p.format.duration) - seconds)).toBeLessThan(0.15);
      expect(p.format.tags?.title).toContain('示例');
      // The thresholds of clip diagnosis: no frozen stretch, no black stretch.
      expect(await detect(file, 'freezedetect=n=-45dB:d=0.3')).not.toContain('freeze_start');
      expect(await detect(file, 'blackdetect=d=0.1:pix_th=0.10')).not.toContain('black_start');
    },
  );

  it('carries a band in the colour of its shot number', async () => {
    const [one, two] = await Promise.all([saved('s1-1s.mp4'), saved('s2-1s.mp4')]);
    const [a, b] = await Promise.all([pixel(one, 4, 4), pixel(two, 4, 4)]);
    expect(near(a, bandColour(1), 24)).toBe(true);
    expect(near(b, bandColour(2), 24)).toBe(true);
    expect(near(a, b, 24)).toBe(false);
  });

  it('is made once for concurrent and later requests, with no temporary file left', async () => {
    const name = 's7-2s.mp4';
    const answers = await Promise.all([fetchClip(name), fetchClip(name), fetchClip(name)]);
    expect(answers.map((a) => a.res.status)).toEqual([200, 200, 200]);
    expect(answers[1]!.bytes.equals(answers[0]!.bytes)).toBe(true);
    const dir = join(standin.stateDir, 'clips');
    const made = readdirSync(dir).filter((f) => f.includes('s7-2s'));
    expect(made).toEqual(['clip-s7-2s-360x640.mp4']);
    const first = statSync(join(dir, made[0]!));
    await fetchClip(name);
    expect(statSync(join(dir, made[0]!)).mtimeMs).toBe(first.mtimeMs);
    expect(readdirSync(dir).filter((f) => f.endsWith('.part'))).toEqual([]);
  });

  it.each(['s0-5s.mp4', 's1-0s.mp4', 's1-5s.webm', 's1.mp4', '..%2Fserver-key.json'])(
    'answers 404 for %s',
    async (name) => {
      expect((await fetchClip(name)).res.status).toBe(404);
    },
  );
});

describe('byte ranges', () => {
  it('answers the whole file with its length and that it takes ranges', async () => {
    const { res, bytes } = await fetchClip('s5-2s.mp4');
    expect(res.headers.get('content-length')).toBe(String(bytes.length));
    expect(res.headers.get('accept-ranges')).toBe('bytes');
    expect(res.headers.get('content-type')).toBe('video/mp4');
  });

  it.each<[string, (size: number) => [number, number]]>([
    ['bytes=0-99', () => [0, 99]],
    ['bytes=100-', (size) => [100, size - 1]],
    ['bytes=-50', (size) => [size - 50, size - 1]],
    ['bytes=10-99999999', (size) => [10, size - 1]],
  ])('answers %s with 206 and its part', async (range, want) => {
    const whole = (await fetchClip('s5-2s.mp4')).bytes;
    const [start, end] = want(whole.length);
    const { res, bytes } = await fetchClip('s5-2s.mp4', { headers: { Range: range } });
    expect(res.status).toBe(206);
    expect(res.headers.get('content-range')).toBe(`bytes ${start}-${end}/${whole.length}`);
    expect(res.headers.get('content-length')).toBe(String(end - start + 1));
    expect(bytes.equals(whole.subarray(start, end + 1))).toBe(true);
  });

  it.each([(size: number) => `bytes=${size}-`, () => 'bytes=-0', () => 'bytes=50-10'])(
    'answers a range outside the file with 416 (%#)',
    async (range) => {
      const size = (await fetchClip('s5-2s.mp4')).bytes.length;
      const { res, bytes } = await fetchClip('s5-2s.mp4', { headers: { Range: range(size) } });
      expect([res.status, res.headers.get('content-range'), bytes.length]).toEqual([
        416,
        `bytes */${size}`,
        0,
      ]);
    },
  );
});

describe('faults of media fetches', () => {
  const path = '/media/clips/s6-1s.mp4';

  it('answers a web page with status 200', async () => {
    standin.addFault({ path, status: 200, html: '<html><body>链接已过期</body></html>' });
    const { res, bytes } = await fetchClip('s6-1s.mp4');
    expect([res.status, res.headers.get('content-type')]).toEqual([200, 'text/html; charset=utf-8']);
    expect(bytes.toString('utf8')).toContain('链接已过期');
  });

  it('cuts the body after half the announced bytes', async () => {
    const size = (await fetchClip('s6-1s.mp4')).bytes.length;
    standin.addFault({ path, cut: true });
    const res = await fetch(standin.url + path);
    expect([res.status, res.headers.get('content-length')]).toEqual([200, String(size)]);
    let got = 0;
    const reader = res.body!.getReader();
    await expect(
      (async () => {
        for (;;) {
          const { done, value } = await reader.read();
          if (done) return;
          got += value.length;
        }
      })(),
    ).rejects.toThrow();
    expect(got).toBeLessThan(size);
  });

  it('answers an empty body with the usual status and type', async () => {
    standin.addFault({ path, empty: true });
    const { res, bytes } = await fetchClip('s6-1s.mp4');
    expect([
      res.status,
      res.headers.get('content-type'),
      res.headers.get('content-length'),
      bytes.length,
    ]).toEqual([200, 'video/mp4', '0', 0]);
  });

  it('sends a slow body in pieces, complete in the end', async () => {
    const whole = (await fetchClip('s6-1s.mp4')).bytes;
    standin.addFault({ path, slowMs: 20, chunkBytes: 8192 });
    const res = await fetch(standin.url + path);
    const reader = res.body!.getReader();
    const pieces: Uint8Array[] = [];
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pieces.push(value);
    }
    expect(pieces.length).toBeGreaterThan(1);
    expect(Math.max(...pieces.map((p) => p.length))).toBeLessThanOrEqual(8192);
    expect(Buffer.concat(pieces).equals(whole)).toBe(true);
    expect(standin.requestLog().at(-1)).toMatchObject({ path, fault: true, status: 200 });
  });
});
