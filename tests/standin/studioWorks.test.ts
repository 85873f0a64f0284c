// The stand-in's works beyond the studio's own tasks: seeded records (a video with a real clip)
// and finished pictures of the portrait routes as image works, in SVG, PNG or JPEG.

import { beforeEach, describe, expect, it } from 'vitest';
import { PNG } from 'pngjs';
import { controlHeaders } from './control';
import { useStandin } from './fixture';
import { signedMember, type Member } from './member';

const { standin, control } = useStandin();

let me: Member;
let userId: string;
beforeEach(async () => {
  await control.reset();
  userId = `w${Math.random().toString(36).slice(2)}`;
  me = await signedMember(standin, userId);
});

const post = (path: string, body: unknown) =>
  fetch(standin.url + path, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
    body: JSON.stringify(body),
  });
const bytes = async (path: string) => new Uint8Array(await (await fetch(standin.url + path)).arrayBuffer());
type Work = {
  taskId: string;
  kind: string;
  videoUrl: string;
  images?: { url: string }[];
  assetKind?: string;
};
const list = async (q: string) => (await me.data<{ items: Work[] }>('GET', `/api/v1/studio/list${q}`)).items;

async function picture(ratio: string): Promise<string> {
  const { taskId } = await me.data<{ taskId: string }>('POST', '/api/v1/image/portrait', {
    prompt: '定妆照',
    aspectRatio: ratio,
    assetKind: 'scene',
    subjectName: '街口',
  });
  await me.data('GET', `/api/v1/image/portrait/${taskId}`);
  const done = await me.data<{ imageUrls: string[] }>('GET', `/api/v1/image/portrait/${taskId}`);
  return done.imageUrls[0]!;
}

describe('seeded works', () => {
  it('a video without an address gets a real clip; records keep their order', async () => {
    const res = await post('/api/v1/standin/studio/works', {
      userId,
      works: [
        { title: '甲', shotIndex: 2, seconds: 1 },
        { title: '乙', kind: 'video', videoUrl: '' },
      ],
    });
    expect(res.status).toBe(200);
    const items = await list('');
    expect(items.map((w) => [w.kind, w.videoUrl])).toEqual([
      ['video', '/media/clips/s2-1s.mp4'],
      ['video', ''],
    ]);
    const clip = await bytes(items[0]!.videoUrl);
    expect(new TextDecoder().decode(clip.slice(4, 8))).toBe('ftyp');
  });
});

describe('pictures as works', () => {
  it.each([
    ['3:4', 360, 480],
    ['1:1', 480, 480],
  ])('png at %s is %i x %i and listed only with include=image', async (ratio, w, h) => {
    await post('/api/v1/standin/portrait/format', { format: 'png' });
    const url = await picture(ratio);
    expect(url).toMatch(/\.png$/);
    const png = PNG.sync.read(Buffer.from(await bytes(url)));
    expect([png.width, png.height]).toEqual([w, h]);
    expect(await list('')).toEqual([]);
    const items = await list('?include=image');
    expect(items.map((x) => [x.kind, x.assetKind, x.images?.[0]?.url])).toEqual([['image', 'scene', url]]);
  });

  it('jpeg is made by ffmpeg; svg stays the default', async () => {
    expect(await picture('3:4')).toMatch(/\.svg$/);
    await post('/api/v1/standin/portrait/format', { format: 'jpeg' });
    const url = await picture('3:4');
    const jpg = await bytes(url);
    expect([jpg[0], jpg[1]]).toEqual([0xff, 0xd8]);
    const refused = (await (await post('/api/v1/standin/portrait/format', { format: 'gif' })).json()) as {
      code: number;
    };
    expect(refused.code).toBe(4000);
  });
});
