// The archive download queue over a temporary folder behind the page bridge, fetching from a
// loopback media server: refusals, notes and counts, the saved marks across a reload, files that
// never overwrite each other, bodies that are no media, and the check of saved shots.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { installArchiveTestBridge, type ArchiveTestBridge } from '@/../tests/kits/archiveTestBridge';
import { mp4Bytes, startMediaTestServer, type MediaTestServer } from '@/../tests/kits/mediaTestServer';
import { installMemoryStorage, type MemoryStorage } from '@/../tests/standin/memoryStorage';
import type * as Queue from './renderQueue';

let server: MediaTestServer;
let bridge: ArchiveTestBridge | null;
let storage: MemoryStorage;
let q: typeof Queue;

beforeAll(async () => {
  server = await startMediaTestServer();
  server.media.set('a.mp4', mp4Bytes(6000, 1));
  server.media.set('b.mp4', mp4Bytes(7000, 2));
});
afterAll(() => server.close());

async function page(options: { desktop?: boolean; keepStorage?: boolean } = {}): Promise<typeof Queue> {
  vi.resetModules();
  if (!options.keepStorage) storage = installMemoryStorage();
  else
    Object.defineProperty(globalThis, 'localStorage', { value: storage, configurable: true, writable: true });
  if (options.desktop !== false && !bridge) bridge = installArchiveTestBridge();
  const mod = await import('./renderQueue');
  if (options.desktop !== false) expect(await mod.prepareArchive()).toBe(true);
  return mod;
}

/** Waits until the queue of `mod` has nothing waiting or running. */
async function idle(mod: typeof Queue = q): Promise<void> {
  await vi.waitFor(
    () => {
      expect(mod.archiveQueueStats.pending).toBe(0);
      expect(mod.archiveQueueStats.activeLabel).toBe('');
    },
    { timeout: 10_000, interval: 5 },
  );
}

const item = (
  key: string,
  url: string,
  extra: Partial<Queue.ShotArchiveItem> = {},
): Queue.ShotArchiveItem => ({
  key,
  url,
  title: '雨夜',
  episodeNo: 3,
  shotNo: 1,
  ...extra,
});

const videoDir = () => path.join(bridge!.detectedRoot, '视频');
function filesUnder(dir: string): string[] {
  if (!fs.existsSync(dir)) return [];
  return (fs.readdirSync(dir, { recursive: true }) as string[])
    .filter((p) => fs.statSync(path.join(dir, p)).isFile())
    .sort();
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  bridge = null;
});
afterEach(async () => {
  if (q) await idle(q).catch(() => undefined);
  bridge?.uninstall();
  bridge = null;
  vi.restoreAllMocks();
  delete (globalThis as { window?: { __QUORIX__?: unknown } }).window?.__QUORIX__;
});

describe('queueing', () => {
  it.each<[string, Partial<Queue.ShotArchiveItem>]>([
    ['no key', { key: '' }],
    ['no url', { url: '' }],
    ['an ftp url', { url: 'ftp://127.0.0.1/a.mp4' }],
    ['a file url', { url: 'file:///etc/passwd' }],
    ['a script url', { url: 'javascript:alert(1)' }],
    ['a bare path', { url: '/media/a.mp4' }],
  ])('refuses an item with %s', async (_name, patch) => {
    q = await page();
    expect(q.enqueueArchive({ ...item('j1:0', server.url + '/media/a.mp4'), ...patch })).toBe(false);
    expect(q.archiveStatus('j1:0')).toBe('');
  });

  it('a waiting key is refused; after a failure it is taken again with its note cleared', async () => {
    q = await page();
    const events: Queue.ArchiveDoneEvent[] = [];
    q.onArchiveDone((e) => events.push(e));
    expect(q.enqueueArchive(item('j1:0', server.url + '/missing'))).toBe(true);
    expect(q.enqueueArchive(item('j1:0', server.url + '/missing'))).toBe(false);
    await idle();
    expect([q.archiveStatus('j1:0'), q.archiveNote('j1:0')]).toEqual(['failed', q.DESKTOP_FAIL_NOTE]);
    expect(events).toEqual([{ ok: false, key: 'j1:0', title: '雨夜', shotNo: 1, note: q.DESKTOP_FAIL_NOTE }]);
    expect(q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'))).toBe(true);
    expect(q.archiveNote('j1:0')).toBe('');
    await idle();
    expect(q.archiveStatus('j1:0')).toBe('done');
    expect(q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'))).toBe(false);
    expect(q.archiveQueueStats).toMatchObject({ done: 1, failed: 1, pending: 0, activePct: -1 });
    expect(events[1]).toMatchObject({ ok: true, key: 'j1:0', dir: q.archivedDir('j1:0') });
    expect(q.archivedCountForJob('j1')).toBe(1);
    expect(q.archivedCountForJob('')).toBe(0);
  });

  it('a shot whose download stalls fails at its limit and the next one is still archived', async () => {
    q = await page();
    const { ARCHIVE_DOWNLOAD_LIMITS } = await import('./archive');
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      expect(q.enqueueArchive(item('j1:0', server.url + '/hang'))).toBe(true);
      expect(q.enqueueArchive(item('j1:1', server.url + '/media/b.mp4', { shotNo: 2 }))).toBe(true);
      await vi.waitFor(() => expect(server.hits.get('/hang')).toBeGreaterThan(0), { timeout: 10_000 });
      vi.advanceTimersByTime(ARCHIVE_DOWNLOAD_LIMITS.idleMs);
    } finally {
      vi.useRealTimers();
    }
    await idle();
    expect([q.archiveStatus('j1:0'), q.archiveStatus('j1:1')]).toEqual(['failed', 'done']);
  });

  it('takes 400 automatic items in a page load; a manual one still goes in', async () => {
    q = await page();
    const bad = 'data:video/mp4;base64,AAAA';
    let taken = 0;
    for (let i = 0; i < 401; i++) if (q.enqueueArchive(item(`j:${i}`, bad), { auto: true })) taken++;
    expect(taken).toBe(400);
    expect(q.enqueueArchive(item('j:manual', bad))).toBe(true);
    await idle();
    expect(q.archiveQueueStats.failed).toBe(401);
    expect(q.enqueueArchive(item('j:0', bad), { auto: true })).toBe(false);
  });

  it('in a browser automatic items are refused and every item fails with the browser note', async () => {
    q = await page({ desktop: false });
    expect(await q.prepareArchive()).toBe(false);
    expect(q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'), { auto: true })).toBe(false);
    expect(q.enqueueArchiveMany([item('j1:0', server.url + '/media/a.mp4'), item('j1:1', 'data:,x')])).toBe(
      2,
    );
    await idle();
    expect([q.archiveNote('j1:0'), q.archiveNote('j1:1')]).toEqual([
      q.BROWSER_FAIL_NOTE,
      q.BROWSER_FAIL_NOTE,
    ]);
  });
});

describe('files', () => {
  it('two jobs of one chapter on one day keep both files, the second numbered', async () => {
    q = await page();
    q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'));
    q.enqueueArchive(item('j2:0', server.url + '/media/b.mp4'));
    await idle();
    const first = q.archivedShots.value['j1:0'] as Queue.ArchivedShot;
    const second = q.archivedShots.value['j2:0'] as Queue.ArchivedShot;
    expect(path.basename(first.file)).toBe('镜001 · 第003集 · 雨夜.mp4');
    expect(path.basename(second.file)).toBe('镜001 · 第003集 · 雨夜(2).mp4');
    expect(fs.readFileSync(first.file).equals(server.media.get('a.mp4')!)).toBe(true);
    expect(fs.readFileSync(second.file).equals(server.media.get('b.mp4')!)).toBe(true);
    expect(filesUnder(videoDir())).toHaveLength(2);
  });

  it('a file the record of another shot names is not written over, even when gone from disk', async () => {
    q = await page();
    q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'));
    await idle();
    const first = (q.archivedShots.value['j1:0'] as Queue.ArchivedShot).file;
    fs.rmSync(first);
    q.enqueueArchive(item('j2:0', server.url + '/media/b.mp4'));
    await idle();
    expect(path.basename((q.archivedShots.value['j2:0'] as Queue.ArchivedShot).file)).toBe(
      '镜001 · 第003集 · 雨夜(2).mp4',
    );
  });

  it.each(['/html', '/html-as-video', '/cut', '/empty', '/not-media', '/missing'])(
    'a body from %s leaves no file',
    async (route) => {
      q = await page();
      q.enqueueArchive(item('j1:0', server.url + route));
      await idle();
      expect(q.archiveStatus('j1:0')).toBe('failed');
      expect(filesUnder(videoDir())).toEqual([]);
    },
  );

  it('writes the video in pieces, never as one text of the whole file', async () => {
    q = await page();
    server.media.set('big.mp4', mp4Bytes(3 * 1024 * 1024 + 5, 4));
    q.enqueueArchive(item('j1:0', server.url + '/media/big.mp4'));
    await idle();
    const writes = bridge!.calls.filter((c) => c.name === 'fs.write');
    expect(writes.length).toBeGreaterThanOrEqual(3);
    expect(Math.max(...writes.map((w) => String(w.args.data).length))).toBeLessThan(2 * 1024 * 1024);
    expect(bridge!.calls.map((c) => c.name)).not.toContain('fs.write_file');
    const file = (q.archivedShots.value['j1:0'] as Queue.ArchivedShot).file;
    expect(fs.readFileSync(file).equals(server.media.get('big.mp4')!)).toBe(true);
  });

  it('a reload keeps the saved marks and drops the queue', async () => {
    q = await page();
    server.media.set('slow.mp4', mp4Bytes(3000, 3));
    const answerSlow = server.hold('slow.mp4');
    q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'));
    await idle();
    q.enqueueArchive(item('j1:1', server.url + '/media/slow.mp4', { shotNo: 2 }));
    q.enqueueArchive(item('j1:2', server.url + '/media/b.mp4', { shotNo: 3 }));
    expect(q.archiveStatus('j1:2')).toBe('queued');
    const before = q;
    q = await page({ keepStorage: true });
    expect([q.archiveStatus('j1:0'), q.archiveStatus('j1:2'), q.archiveQueueStats.pending]).toEqual([
      'done',
      '',
      0,
    ]);
    // The page before the reload finishes its download once the body comes.
    answerSlow();
    await idle(before);
  });

  it('stored marks of earlier versions (a bare folder) are read', async () => {
    storage = installMemoryStorage();
    storage.setItem('quorix_shot_archived_v1', JSON.stringify({ 'j1:0': '/old/folder', 'j1:1': 7 }));
    q = await page({ keepStorage: true });
    expect([q.archiveStatus('j1:0'), q.archivedDir('j1:0'), q.archiveStatus('j1:1')]).toEqual([
      'done',
      '/old/folder',
      '',
    ]);
  });
});

describe('checking saved shots', () => {
  it('forgets entries whose files are gone, grants only the archive folder', async () => {
    q = await page();
    q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'));
    q.enqueueArchive(item('j1:1', server.url + '/media/b.mp4', { shotNo: 2 }));
    await idle();
    const gone = q.archivedShots.value['j1:1'] as Queue.ArchivedShot;
    fs.rmSync(gone.file);
    const emptyDir = path.join(bridge!.detectedRoot, '视频', 'empty');
    const fullDir = path.join(bridge!.detectedRoot, '视频', 'full');
    fs.mkdirSync(emptyDir);
    fs.mkdirSync(fullDir);
    fs.writeFileSync(path.join(fullDir, 'x.mp4'), 'x');
    const outside = path.join(bridge!.home, 'elsewhere');
    fs.mkdirSync(outside);
    const stored = {
      ...q.archivedShots.value,
      'old:0': emptyDir,
      'old:1': fullDir,
      'old:2': outside,
      'far:0': { dir: outside, file: path.join(outside, 'gone.mp4') },
    };
    storage.setItem(q.ARCHIVED_SHOTS_KEY, JSON.stringify(stored));
    const before = q;
    await idle(before);
    q = await page({ keepStorage: true });
    bridge!.calls.length = 0;
    expect(await q.verifyArchivedShots()).toBe(2);
    expect(Object.keys(q.archivedShots.value).sort()).toEqual(['far:0', 'j1:0', 'old:1', 'old:2']);
    const grants = bridge!.calls.filter((c) => c.name === 'grant_archive_dir').map((c) => c.args.path);
    expect(grants).toEqual([bridge!.detectedRoot]);
    expect(JSON.parse(storage.getItem(q.ARCHIVED_SHOTS_KEY)!)).toEqual(q.archivedShots.value);
  });

  it('answers 0 in a browser', async () => {
    q = await page({ desktop: false });
    expect(await q.verifyArchivedShots()).toBe(0);
  });

  it('a saved shot’s file is answered while it is there; an earlier version’s bare folder names none', async () => {
    q = await page();
    q.enqueueArchive(item('j1:0', server.url + '/media/a.mp4'));
    await idle();
    const saved = (q.archivedShots.value['j1:0'] as Queue.ArchivedShot).file;
    const old = path.join(bridge!.detectedRoot, '视频', 'old');
    fs.mkdirSync(old);
    q.archivedShots.value = { ...q.archivedShots.value, 'old:0': old };
    expect(await q.archivedShotFile('j1:0')).toBe(saved);
    expect(await q.archivedShotFile('old:0')).toBeNull();
    expect(await q.archivedShotFile('none:0')).toBeNull();
    fs.rmSync(saved);
    expect(await q.archivedShotFile('j1:0')).toBeNull();
  });
});

describe('local calls and media paths', () => {
  it('in a browser a folder reveal does nothing', async () => {
    q = await page({ desktop: false });
    await expect(q.revealDir('/x')).resolves.toBeUndefined();
  });

  it('on the desktop a folder is revealed by the program', async () => {
    q = await page();
    await q.revealDir(bridge!.detectedRoot);
    expect(bridge!.revealed).toEqual([bridge!.detectedRoot]);
  });

  it('media paths: local files of the cache and the archive stay, service paths get the base', async () => {
    q = await page();
    const { resolveMediaUrl } = await import('@/api');
    const { mediaCacheDir } = await import('./mediaCache');
    const cache = await mediaCacheDir();
    const root = bridge!.detectedRoot;
    const table: [string, string][] = [
      ['', ''],
      ['HTTPS://x/a.mp4', 'HTTPS://x/a.mp4'],
      ['blob:abc', 'blob:abc'],
      ['data:video/mp4;base64,AA', 'data:video/mp4;base64,AA'],
      ['C:/Users/a.mp4', 'C:/Users/a.mp4'],
      ['D:\\a.mp4', 'D:\\a.mp4'],
      ['\\\\host\\share\\a.mp4', ''],
      [`${cache}/t1.mp4`, `${cache}/t1.mp4`],
      [`${root}/视频/x.mp4`, `${root}/视频/x.mp4`],
      [`${root}x/a.mp4`, resolveMediaUrl(`${root}x/a.mp4`)],
      ['/api/v1/files/a.mp4', resolveMediaUrl('/api/v1/files/a.mp4')],
      ['files/a.mp4', resolveMediaUrl('files/a.mp4')],
    ];
    expect(table.map(([p]) => [p, q.resolveMediaPath(p)])).toEqual(table);
  });
});
