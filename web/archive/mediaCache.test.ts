// The local media cache over a temporary folder behind the page bridge, fetching from a loopback
// media server: keys, extensions, one fetch per key, bodies that are no media, clean-up, pins,
// playback through blob URLs and saving into Downloads.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installArchiveTestBridge, type ArchiveTestBridge } from '@/../tests/kits/archiveTestBridge';
import { mp4Bytes, startMediaTestServer, type MediaTestServer } from '@/../tests/kits/mediaTestServer';
import { installMemoryStorage } from '@/../tests/standin/memoryStorage';
import type * as Cache from './mediaCache';

let server: MediaTestServer;
let bridge: ArchiveTestBridge | null = null;
let mc: typeof Cache;

beforeAll(async () => {
  server = await startMediaTestServer();
  server.media.set('a.mp4', mp4Bytes(6000, 1));
  server.media.set('b.MOV', mp4Bytes(5000, 2));
});
afterAll(() => server.close());

async function page(desktop = true): Promise<typeof Cache> {
  vi.resetModules();
  installMemoryStorage();
  if (desktop) bridge = installArchiveTestBridge();
  return import('./mediaCache');
}

const cacheDir = () => path.join(bridge!.localData, 'media-cache');
const names = (dir: string) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  server.hits.clear();
});
afterEach(() => {
  bridge?.uninstall();
  bridge = null;
  vi.restoreAllMocks();
  delete (globalThis as { window?: { __QUORIX__?: unknown } }).window?.__QUORIX__;
});

describe('keys and extensions', () => {
  beforeAll(async () => {
    mc = await import('./mediaCache');
  });

  it.each([
    ['task_12-ab', 'task_12-ab'],
    ['task#12:ab', 'task12ab-' + '?'],
    ['!!!', ''],
    ['', ''],
  ])('the key of %s', (key, want) => {
    const got = mc.mediaCacheKey(key);
    if (want.endsWith('?')) expect(got).toMatch(/^task12ab-[0-9a-f]{8}$/);
    else expect(got).toBe(want);
  });

  it('keys that sanitise alike stay apart; long clean keys are cut and marked', () => {
    expect(mc.mediaCacheKey('j1:23')).not.toBe(mc.mediaCacheKey('j12:3'));
    expect(mc.mediaCacheKey('j1:23')).toBe('j123-' + mc.fnv1aHex('j1:23'));
    const long = mc.mediaCacheKey('a'.repeat(70));
    expect(long).toHaveLength(64);
    expect(long).toBe('a'.repeat(55) + '-' + mc.fnv1aHex('a'.repeat(70)));
    expect(mc.fnv1aHex('')).toBe('811c9dc5');
    expect(mc.fnv1aHex('a')).toBe('e40c292c');
  });

  it.each<[string, string | undefined, string]>([
    ['http://x/a/clip.MOV?x=1', undefined, 'mov'],
    ['http://x/a/clip.php', undefined, 'mp4'],
    ['http://x/a/clip.php', '.WEBM', 'webm'],
    ['http://x/a/clip', 'toolong', 'mp4'],
    ['http://x/p.jpeg', 'mp4', 'jpeg'],
  ])('the extension of %s (caller: %s) is %s', (url, ext, want) => {
    expect(mc.mediaExtension(url, ext)).toBe(want);
  });

  it.each<[Cache.PlaybackPrep, string]>([
    [{ active: false, ratio: 0.5, loaded: 1, total: 2 }, ''],
    [{ active: true, ratio: null, loaded: 3_145_728, total: 0 }, '正在准备播放…（已取 3.0 MB）'],
    [{ active: true, ratio: 0.256, loaded: 1_048_576, total: 4_194_304 }, '正在准备播放… 26%（1.0/4.0 MB）'],
  ])('progress line of %j', (prep, text) => {
    expect(mc.playbackPrepText(prep)).toBe(text);
  });
});

describe('fetching into the cache', () => {
  it('two callers of one key make one request and get one file', async () => {
    mc = await page();
    const url = server.url + '/media/a.mp4';
    const [p1, p2] = await Promise.all([mc.localMediaPath('t1', url), mc.localMediaPath('t1', [url, url])]);
    expect(p1).toBe(path.join(cacheDir(), 't1.mp4'));
    expect(p2).toBe(p1);
    expect(server.hits.get('/media/a.mp4')).toBe(1);
    expect(fs.readFileSync(p1!).equals(server.media.get('a.mp4')!)).toBe(true);
    expect(names(cacheDir())).toEqual(['t1.mp4']);
    // A later call finds "<key>." without asking the server.
    expect(await mc.localMediaPath('t1', server.url + '/media/b.MOV')).toBe(p1);
    expect(await mc.cachedMediaPath('t1')).toBe(p1);
    expect(await mc.cachedMediaPath('t2')).toBeNull();
    expect(server.hits.get('/media/a.mp4')).toBe(1);
  });

  it('takes the extension of the first candidate and moves on to the next when one fails', async () => {
    mc = await page();
    const got = await mc.localMediaPath('t:1', [server.url + '/html', server.url + '/media/b.MOV']);
    expect(path.basename(got!)).toBe(`${mc.mediaCacheKey('t:1')}.mp4`);
    const mov = await mc.localMediaPath('t2', [server.url + '/media/b.MOV']);
    expect(path.basename(mov!)).toBe('t2.mov');
  });

  it.each(['/html', '/html-as-video', '/cut', '/empty', '/not-media', '/missing'])(
    'a body from %s is not cached and leaves no file',
    async (route) => {
      mc = await page();
      expect(await mc.localMediaPath('t1', server.url + route)).toBeNull();
      expect(names(cacheDir())).toEqual([]);
      expect(console.warn).toHaveBeenCalledWith(mc.FETCH_FAILED_LOG, expect.any(String));
    },
  );

  it.each<[string, string]>([
    ['/html', '取回的是网页而不是媒体文件'],
    ['/html-as-video', '取回的不是视频或图片文件'],
    ['/not-media', '取回的不是视频或图片文件'],
    ['/empty', '取回的是空文件'],
    ['/missing', '服务器返回 404'],
  ])('%s fails with %s', async (route, text) => {
    mc = await page(false);
    const { fetchMediaInto, memorySink } = await import('@/desktop/mediaFile');
    await expect(fetchMediaInto(server.url + route, memorySink('video/mp4'))).rejects.toThrow(text);
  });

  it('gives up after the idle time without a byte, and when the caller cancels', async () => {
    mc = await page(false);
    const { fetchMediaInto, memorySink, MediaFetchCancelled } = await import('@/desktop/mediaFile');
    await expect(fetchMediaInto(server.url + '/hang', memorySink('x'), { idleMs: 50 })).rejects.toThrow(
      /^网络取不到文件（.*没有收到数据）$/,
    );
    const stop = new AbortController();
    const running = fetchMediaInto(server.url + '/hang', memorySink('x'), { signal: stop.signal });
    stop.abort();
    await expect(running).rejects.toBeInstanceOf(MediaFetchCancelled);
  });

  it('refuses an announced length over 1 GiB before reading', async () => {
    mc = await page(false);
    const { fetchMediaInto, memorySink, TOO_BIG_TEXT } = await import('@/desktop/mediaFile');
    vi.stubGlobal(
      'fetch',
      async () =>
        new Response(new Uint8Array(mp4Bytes(16)), { headers: { 'content-length': String(2 ** 30 + 1) } }),
    );
    await expect(fetchMediaInto('http://x/big.mp4', memorySink('x'))).rejects.toThrow(TOO_BIG_TEXT);
    vi.unstubAllGlobals();
  });
});

describe('clean-up', () => {
  const GiB = 2 ** 30;
  function file(name: string, size: number, ageMs: number, now: number): void {
    const p = path.join(cacheDir(), name);
    fs.writeFileSync(p, '');
    fs.truncateSync(p, size);
    const t = (now - ageMs) / 1000;
    fs.utimesSync(p, t, t);
  }

  it('removes stale .part files and the oldest unpinned clips down to 2 GiB, never the new one', async () => {
    mc = await page();
    fs.mkdirSync(cacheDir(), { recursive: true });
    const now = Date.now();
    const H = 3_600_000;
    file('crashed.mp4.part', 100, 2 * H, now);
    file('writing.mp4.part', 100, 10 * 60_000, now);
    file('oldest.mp4', GiB / 2, 10 * H, now);
    file('pinned.mp4', GiB / 2, 9 * H, now);
    file('old.mp4', GiB / 2, 8 * H, now);
    file('mid.mp4', GiB / 2, 7 * H, now);
    file('new.mp4', GiB / 2, 11 * H, now);
    mc.pinMedia(['pinned']);
    const freed = await mc.cleanupMediaCache(cacheDir(), path.join(cacheDir(), 'new.mp4'), { now });
    expect(freed).toBe(GiB / 2);
    expect(names(cacheDir())).toEqual(['mid.mp4', 'new.mp4', 'old.mp4', 'pinned.mp4', 'writing.mp4.part']);
    mc.unpinMedia(['pinned']);
    file('more.mp4', GiB, 0, now);
    expect(await mc.cleanupMediaCache(cacheDir(), path.join(cacheDir(), 'more.mp4'), { now })).toBe(GiB);
    expect(names(cacheDir())).toEqual(['mid.mp4', 'more.mp4', 'old.mp4', 'writing.mp4.part']);
  });

  it('a cache within the limit keeps everything but stale .part files', async () => {
    mc = await page();
    fs.mkdirSync(cacheDir(), { recursive: true });
    const now = Date.now();
    file('a.mp4', 10, 100 * 3_600_000, now);
    file('b.mp4.part', 10, 3_600_001, now);
    expect(await mc.cleanupMediaCache(cacheDir(), '', { now })).toBe(0);
    expect(names(cacheDir())).toEqual(['a.mp4']);
  });
});

describe('playback', () => {
  it('plays a cached clip as a blob URL that release revokes; an overtaken prepare is dropped', async () => {
    mc = await page();
    const unit = mc.useLocalPlayback();
    const revoke = vi.spyOn(URL, 'revokeObjectURL');
    const answerFirst = server.hold('a.mp4');
    const first = unit.prepare('t1', server.url + '/media/a.mp4');
    const second = unit.prepare('t2', server.url + '/media/b.MOV');
    expect(await second).toBe(true);
    answerFirst();
    expect(await first).toBe(false);
    const src = unit.src.value!;
    expect(src).toMatch(/^blob:/);
    const blob = await (await fetch(src)).arrayBuffer();
    expect(Buffer.from(blob).equals(server.media.get('b.MOV')!)).toBe(true);
    expect(revoke).toHaveBeenCalledTimes(1);
    unit.reset();
    expect(revoke).toHaveBeenLastCalledWith(src);
    expect([unit.src.value, unit.prep.active]).toEqual([null, false]);
    expect(await unit.prepare('!!!', server.url + '/media/a.mp4')).toBe(false);
    expect(await unit.prepare('t3', ['  '])).toBe(false);
  });

  it('a clip the player cannot decode is removed, unless pinned', async () => {
    mc = await page();
    const unit = mc.useLocalPlayback();
    expect(await unit.prepare('t1', server.url + '/media/a.mp4')).toBe(true);
    await unit.failed();
    expect(unit.src.value).toBeNull();
    expect(names(cacheDir())).toEqual([]);
    mc.pinMedia(['t1']);
    expect(await unit.prepare('t1', server.url + '/media/a.mp4')).toBe(true);
    await unit.failed();
    expect(names(cacheDir())).toEqual(['t1.mp4']);
    expect(server.hits.get('/media/a.mp4')).toBe(2);
  });

  it('in a browser plays from memory', async () => {
    mc = await page(false);
    const unit = mc.useLocalPlayback();
    expect(await unit.prepare('t1', server.url + '/media/a.mp4')).toBe(true);
    expect(unit.src.value).toMatch(/^blob:/);
    expect(await mc.localMediaPath('t1', server.url + '/media/a.mp4')).toBeNull();
  });
});

describe('saving into Downloads', () => {
  it('numbers a name already there and refuses past 99', async () => {
    mc = await page();
    const dl = bridge!.downloads;
    fs.writeFileSync(path.join(dl, '雨夜.mp4'), 'mine');
    const r = await mc.downloadVideo(server.url + '/media/a.mp4', ' 雨夜.MP4 ');
    expect(r).toEqual({ ok: true, name: '雨夜(2).mp4', path: path.join(dl, '雨夜(2).mp4') });
    expect(fs.readFileSync(path.join(dl, '雨夜.mp4'), 'utf8')).toBe('mine');
    expect(fs.readFileSync(r.path!).equals(server.media.get('a.mp4')!)).toBe(true);
    for (let n = 3; n <= 99; n++) fs.writeFileSync(path.join(dl, `雨夜(${n}).mp4`), '');
    await expect(mc.downloadVideo(server.url + '/media/a.mp4', '雨夜')).rejects.toThrow(
      mc.TOO_MANY_NAMES_TEXT,
    );
  });

  it.each([
    ['p.png', Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 1, 2, 3]), '.png'],
    ['p.bin', Buffer.from([0xff, 0xd8, 0xff, 0xe0, 0, 16, 0x4a, 0x46, 0x49, 0x46, 0, 1, 1]), '.jpg'],
    ['p.img', Buffer.from('RIFF\x10\x00\x00\x00WEBPVP8 ', 'latin1'), '.webp'],
    ['p.gif', Buffer.from('GIF89a\x01\x00\x01\x00\x00\x00\x00;', 'latin1'), '.gif'],
    ['p.mp4', mp4Bytes(3000, 3), '.mp4'],
  ])('a body like %s is saved with %s, numbered before that extension', async (file, body, ext) => {
    mc = await page();
    server.media.set(file, body);
    const dl = bridge!.downloads;
    fs.writeFileSync(path.join(dl, `雨夜${ext}`), 'mine');
    const r = await mc.downloadVideo(server.url + '/media/' + file, '雨夜');
    expect(r.name).toBe(`雨夜(2)${ext}`);
    expect(fs.readFileSync(r.path!).equals(body)).toBe(true);
    expect(names(dl).filter((n) => n.endsWith('.part'))).toEqual([]);
  });

  // Each failure is worded by its cause: the folder that could not be made, the file that could
  // not be written, the folder the program may not write to.
  it.each([
    [
      'a downloads folder that cannot be made',
      'path.resolve_directory',
      'failed to create directory /home/u/plain/Downloads: Not a directory',
      '下载文件夹建不起来（/home/u/plain/Downloads：路径里有一段不是文件夹）',
    ],
    [
      'no downloads folder at all',
      'path.resolve_directory',
      'unknown base directory: Download',
      '取不到系统「下载」文件夹',
    ],
    [
      'a full disk',
      'fs.open',
      'failed to open file /d/雨夜.mp4.part: No space left on device',
      '文件写不进去（磁盘空间不足）',
    ],
    [
      'a name looked up outside the file access',
      'fs.exists',
      'forbidden path: /home/u/bin/雨夜.mp4',
      '文件写不进去（这个位置不在程序可以写入的范围里）',
    ],
    [
      'a rename refused',
      'fs.rename',
      'failed to rename a to b: Read-only file system',
      '文件写不进去（磁盘是只读的）',
    ],
  ])('%s fails with its own words', async (_what, call, failure, text) => {
    mc = await page();
    bridge!.failing.set(call, failure);
    await expect(mc.downloadVideo(server.url + '/media/a.mp4', '雨夜')).rejects.toThrow(text);
    expect(names(bridge!.downloads).filter((n) => n.endsWith('.part'))).toEqual([]);
  });

  it.each<[string, string | string[], string]>([
    ['no address', ['', '  '], '这条片子还没有可下载的地址'],
    ['an HTML page', '/html', '取回的是网页而不是媒体文件'],
    ['a page served as video', '/html-as-video', '取回的不是视频或图片文件'],
  ])('%s is refused and writes nothing', async (_name, route, text) => {
    mc = await page();
    const urls = typeof route === 'string' ? server.url + route : route;
    await expect(mc.downloadVideo(urls, '片子')).rejects.toThrow(text);
    expect(names(bridge!.downloads)).toEqual([]);
  });

  it.each([
    ['', 'AI视频.mp4'],
    ['a/b:c.webm', 'a_b_c.mp4'],
    ['长'.repeat(70), '长'.repeat(60) + '.mp4'],
  ])('the file name of %s is %s', async (title, name) => {
    mc = await page(false);
    expect(mc.downloadFileName(title)).toBe(name);
  });
});
