// Writing a fetched body through the page bridge: as raw bytes at their offsets where the shell
// takes them, as Base64 text one after the other where it does not; in pieces of at most 1 MiB,
// answered late and out of order, over a real temporary folder and a loopback media server.
import fs from 'node:fs';
import path from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { installArchiveTestBridge, type ArchiveTestBridge } from '../../tests/kits/archiveTestBridge';
import { mp4Bytes, startMediaTestServer, type MediaTestServer } from '../../tests/kits/mediaTestServer';
import type { QuorixNativeBridge } from './bridge';
import type * as MediaFile from './mediaFile';

const MiB = 1024 * 1024;
let server: MediaTestServer;
let bridge: ArchiveTestBridge | null = null;

beforeAll(async () => {
  server = await startMediaTestServer();
});
afterAll(() => server.close());
afterEach(() => {
  bridge?.uninstall();
  bridge = null;
  delete (globalThis as { window?: { __QUORIX__?: unknown } }).window?.__QUORIX__;
});

interface Log {
  pieces: number[];
  mostInFlight: number;
  closedWhileWriting: boolean;
}

// The test bridge, given the raw-bytes write of the shell. The answers are held until three
// pieces are in flight (or the whole body, `total` bytes, has been sent, or a piece was refused),
// then given in reverse order; each piece's bytes are read only then (as late as the shell
// could), so that a buffer filled again before its write was answered would show in the file. A
// writer that waited for each answer before sending the next piece would never be answered.
function installRawWrites(part: () => string, total: number, fail?: (piece: number) => string | null): Log {
  const native = (globalThis as { window?: { __QUORIX__?: QuorixNativeBridge } }).window!.__QUORIX__!;
  const log: Log = { pieces: [], mostInFlight: 0, closedWhileWriting: false };
  let inFlight = 0;
  let sent = 0;
  let refused = false;
  const held: (() => void)[] = [];
  const answerIfDue = () => {
    if (inFlight >= 3 || sent >= total || refused) for (const answer of held.splice(0).reverse()) answer();
  };
  const plugin = native.plugin.bind(native);
  native.plugin = async (p, c, args) => {
    if (p === 'resources' && c === 'close' && inFlight > 0) log.closedWhileWriting = true;
    return plugin(p, c, args);
  };
  native.writeBytes = async (_rid, bytes, offset) => {
    const n = log.pieces.push(bytes.length);
    sent += bytes.length;
    log.mostInFlight = Math.max(log.mostInFlight, ++inFlight);
    await new Promise<void>((answer) => {
      held.push(answer);
      answerIfDue();
    });
    try {
      const refusal = fail?.(n);
      if (refusal) {
        refused = true;
        throw refusal;
      }
      if (typeof offset !== 'number') throw 'no offset';
      const fd = fs.openSync(part(), 'r+');
      try {
        return fs.writeSync(fd, Buffer.from(bytes), 0, bytes.length, offset);
      } finally {
        fs.closeSync(fd);
      }
    } finally {
      inFlight--;
      answerIfDue();
    }
  };
  return log;
}

// An MP4 head, then bytes that do not repeat from one piece to the next.
function clip(size: number, seed: number): Buffer {
  const b = mp4Bytes(size, seed);
  let x = seed;
  for (let i = 12; i < size; i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    b[i] = x >>> 24;
  }
  return b;
}

async function load(): Promise<typeof MediaFile> {
  vi.resetModules();
  bridge = installArchiveTestBridge();
  return import('./mediaFile');
}

const target = (name: string) => path.join(bridge!.localData, 'media-cache', name);

describe('a fetched body written to a file', () => {
  it.each([
    ['a small picture-sized body', 5000],
    ['exactly one piece', MiB],
    ['three pieces and a few bytes', 3 * MiB + 7],
  ])('%s lands byte for byte as raw bytes, at most three pieces in flight', async (_what, size) => {
    const mf = await load();
    const log = installRawWrites(() => target('raw.mp4') + '.part', size);
    const body = clip(size, 3);
    server.media.set('raw.mp4', body);
    fs.mkdirSync(path.dirname(target('raw.mp4')), { recursive: true });
    expect(await mf.fetchMediaToFile(server.url + '/media/raw.mp4', target('raw.mp4'))).toBe(size);
    expect(fs.readFileSync(target('raw.mp4')).equals(body)).toBe(true);
    expect(fs.readdirSync(path.dirname(target('raw.mp4')))).toEqual(['raw.mp4']);
    expect(log.pieces.reduce((a, b) => a + b, 0)).toBe(size);
    expect(Math.max(...log.pieces)).toBeLessThanOrEqual(MiB);
    expect(log.mostInFlight).toBeLessThanOrEqual(3);
    if (size > 3 * MiB) expect(log.mostInFlight).toBe(3);
    expect(log.closedWhileWriting).toBe(false);
    expect(bridge!.calls.filter((c) => c.name === 'fs.write')).toEqual([]);
  });

  it('without the raw-bytes write the pieces go as Base64 text, byte for byte', async () => {
    const mf = await load();
    const body = clip(2 * MiB + 11, 5);
    server.media.set('b64.mp4', body);
    fs.mkdirSync(path.dirname(target('b64.mp4')), { recursive: true });
    await mf.fetchMediaToFile(server.url + '/media/b64.mp4', target('b64.mp4'));
    expect(fs.readFileSync(target('b64.mp4')).equals(body)).toBe(true);
    const writes = bridge!.calls.filter((c) => c.name === 'fs.write');
    expect(writes.map((c) => Buffer.from(String(c.args.data), 'base64').length)).toEqual([MiB, MiB, 11]);
  });

  it('a refused piece fails the fetch with its text, after every write was answered, and leaves no file', async () => {
    const mf = await load();
    const log = installRawWrites(
      () => target('full.mp4') + '.part',
      5 * MiB,
      (n) => (n === 2 ? 'failed to write: No space left on device' : null),
    );
    server.media.set('full.mp4', clip(5 * MiB, 9));
    fs.mkdirSync(path.dirname(target('full.mp4')), { recursive: true });
    await expect(mf.fetchMediaToFile(server.url + '/media/full.mp4', target('full.mp4'))).rejects.toThrow(
      '文件写不进去（磁盘空间不足）',
    );
    expect(fs.readdirSync(path.dirname(target('full.mp4')))).toEqual([]);
    expect(log.closedWhileWriting).toBe(false);
    // Nothing is written after the refusal has been seen, beyond the pieces already under way.
    expect(log.pieces.length).toBeLessThanOrEqual(2 + 3);
  });
});

describe('Base64 text of bytes', () => {
  it.each([0, 1, 2, 3, 0x2000, 0x2001, 70000])('%i bytes give what Node gives', async (n) => {
    const { bytesToBase64 } = await import('./archiveFs');
    const bytes = Uint8Array.from({ length: n }, (_, i) => (i * 131 + 7) & 0xff);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString('base64'));
  });
});

// The shell's own download, as `fs.download` answers it: the test bridge writes the body into the
// opened file through its own `fs.write` (or refuses with the shell's code, having removed the
// file), and sends progress to the page's listeners, as the shell does.
interface ShellAnswer {
  body?: Buffer;
  failure?: string;
  /** Waits for `fs.cancel_download` of its id, then fails as cancelled. */
  hang?: boolean;
}

function installShellDownloads(answer: (url: string) => ShellAnswer) {
  const native = (globalThis as { window?: { __QUORIX__?: QuorixNativeBridge } }).window!.__QUORIX__!;
  const listeners = new Map<number, { event: string; handler: (p: unknown) => void }>();
  let nextListener = 0;
  const emit = (event: string, payload: unknown) =>
    listeners.forEach((l) => l.event === event && l.handler(payload));
  native.listen = async (event, handler) => {
    listeners.set(++nextListener, { event, handler });
    return nextListener;
  };
  native.unlisten = async (id) => void listeners.delete(id);
  native.shellDownloads = true;
  const opened = new Map<number, string>();
  const cancels = new Map<string, () => void>();
  const log = { downloads: [] as Record<string, unknown>[], cancelled: [] as string[], listeners };
  const plugin = native.plugin.bind(native);
  native.plugin = async (p, c, args = {}) => {
    if (p === 'fs' && c === 'open') {
      const rid = (await plugin(p, c, args)) as number;
      opened.set(rid, String(args.path));
      return rid;
    }
    if (p === 'fs' && c === 'cancel_download') {
      log.cancelled.push(String(args.id));
      cancels.get(String(args.id))?.();
      return cancels.has(String(args.id));
    }
    if (p !== 'fs' || c !== 'download') return plugin(p, c, args);
    log.downloads.push(args);
    const a = answer(String(args.url));
    const removeOpened = () => fs.rmSync(opened.get(Number(args.rid))!, { force: true });
    if (a.hang) {
      await new Promise<void>((r) => cancels.set(String(args.id), r));
      removeOpened();
      throw 'media:cancelled';
    }
    if (a.failure) {
      removeOpened();
      throw a.failure;
    }
    const body = a.body!;
    const half = Math.floor(body.length / 2);
    emit('media-download-progress', { id: 'someone-else', loaded: 1, total: 2 });
    await plugin('fs', 'write', { rid: args.rid, data: body.subarray(0, half).toString('base64') });
    emit('media-download-progress', { id: args.id, loaded: half, total: body.length });
    await plugin('fs', 'write', { rid: args.rid, data: body.subarray(half).toString('base64') });
    emit('media-download-progress', { id: args.id, loaded: body.length, total: body.length });
    const png = body[0] === 0x89;
    return { bytes: body.length, kind: png ? 'image' : 'video', extension: png ? '.png' : '.mp4' };
  };
  return log;
}

describe('a body the shell downloads itself', () => {
  it('lands in the target through its ".part", with its own progress only, and the page fetches nothing', async () => {
    const mf = await load();
    const body = clip(3 * MiB + 5, 11);
    const log = installShellDownloads(() => ({ body }));
    const pageFetch = vi.spyOn(globalThis, 'fetch');
    fs.mkdirSync(path.dirname(target('shell.mp4')), { recursive: true });
    const seen: [number, number | null][] = [];
    const url = server.url + '/media/shell.mp4';
    const got = await mf.fetchMediaToFile(url, target('shell.mp4'), {
      idleMs: 60_000,
      onProgress: (loaded, total) => seen.push([loaded, total]),
    });
    expect(got).toBe(body.length);
    expect(fs.readFileSync(target('shell.mp4')).equals(body)).toBe(true);
    expect(fs.readdirSync(path.dirname(target('shell.mp4')))).toEqual(['shell.mp4']);
    expect(seen).toEqual([
      [Math.floor(body.length / 2), body.length],
      [body.length, body.length],
    ]);
    expect(log.downloads).toEqual([{ rid: expect.any(Number), url, id: expect.any(String), idleMs: 60_000 }]);
    expect(log.listeners.size).toBe(0);
    expect(pageFetch).not.toHaveBeenCalled();
    expect(bridge!.calls.filter((c) => c.name === 'resources.close')).toHaveLength(1);
    pageFetch.mockRestore();
  });

  it('a data: address is read by the page even where the shell downloads', async () => {
    const mf = await load();
    const log = installShellDownloads(() => ({ failure: 'media:url' }));
    const body = clip(5000, 2);
    fs.mkdirSync(path.dirname(target('d.mp4')), { recursive: true });
    await mf.fetchMediaToFile(`data:video/mp4;base64,${body.toString('base64')}`, target('d.mp4'));
    expect(fs.readFileSync(target('d.mp4')).equals(body)).toBe(true);
    expect(log.downloads).toEqual([]);
  });

  it.each([
    ['media:html', '取回的是网页而不是媒体文件'],
    ['media:not_media', '取回的不是视频或图片文件'],
    ['media:too_big', '文件太大（超过 1024 MB），没有缓存'],
    ['media:empty', '取回的是空文件'],
    ['media:cut:100000/3000000', '文件没下全（100000/3000000 字节）'],
    ['media:status:404', '服务器返回 404'],
    ['media:idle:60', '网络取不到文件（60 秒没有收到数据）'],
    ['media:timeout:60', '网络取不到文件（60 秒没有取完）'],
    ['media:url', '网络取不到文件（不是 http(s) 地址）'],
    [
      'media:untrusted_base',
      '这是保存的云端地址，尚未经您确认信任：请在「系统设置」点「保存设置」，在程序弹出的对话框里选「信任」',
    ],
    [
      'media:network:Could not connect to 127.0.0.1: Connection refused',
      '网络取不到文件（Could not connect to 127.0.0.1: Connection refused）',
    ],
    ['media:write:No space left on device', '文件写不进去（磁盘空间不足）'],
    ['media:write:Read-only file system', '文件写不进去（磁盘是只读的）'],
    ['media:write:Disk quota exceeded', '文件写不进去（超出了磁盘配额）'],
    ['media:write:Input/output error', '文件写不进去（磁盘读写出错）'],
    ['resource id 9 is invalid', '文件写不进去（resource id 9 is invalid）'],
    [
      'failed to open file /home/u/Downloads/a.part: No such file or directory',
      '文件写不进去（文件夹不存在）',
    ],
    ['failed to open file /home/u/Downloads/a.part: Permission denied', '文件写不进去（没有写入权限）'],
    ['forbidden path: /home/u/bin/a.part', '文件写不进去（这个位置不在程序可以写入的范围里）'],
    ['media:later_kind:what', '下载没成功（media:later_kind:what）'],
  ])('"%s" fails with "%s" and leaves no file', async (failure, text) => {
    const mf = await load();
    installShellDownloads(() => ({ failure }));
    fs.mkdirSync(path.dirname(target('x.mp4')), { recursive: true });
    const running = mf.fetchMediaToFile(server.url + '/media/x.mp4', target('x.mp4'));
    await expect(running).rejects.toThrow(mf.MediaFetchError);
    await expect(running).rejects.toThrow(text);
    expect(fs.readdirSync(path.dirname(target('x.mp4')))).toEqual([]);
  });

  it('an abort cancels the download by its id and fails as cancelled', async () => {
    const mf = await load();
    const log = installShellDownloads(() => ({ hang: true }));
    fs.mkdirSync(path.dirname(target('x.mp4')), { recursive: true });
    const stop = new AbortController();
    const running = mf.fetchMediaToFile(server.url + '/media/x.mp4', target('x.mp4'), {
      signal: stop.signal,
    });
    await vi.waitFor(() => expect(log.downloads).toHaveLength(1));
    stop.abort();
    await expect(running).rejects.toThrow(mf.MediaFetchCancelled);
    expect(log.cancelled).toEqual([log.downloads[0]!.id]);
    expect(fs.readdirSync(path.dirname(target('x.mp4')))).toEqual([]);
  });

  it('a file named after its kind is named once the shell says what it got', async () => {
    const mf = await load();
    const png = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.alloc(100, 1)]);
    installShellDownloads(() => ({ body: png }));
    const dir = bridge!.downloads;
    fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, '雨夜.png'), 'taken');
    const chosen = await mf.fetchMediaToChosenFile(
      server.url + '/media/p',
      path.join(dir, '雨夜-1.part'),
      async (ext) =>
        path.join(dir, fs.existsSync(path.join(dir, '雨夜' + ext)) ? `雨夜(2)${ext}` : '雨夜' + ext),
    );
    expect(chosen).toBe(path.join(dir, '雨夜(2).png'));
    expect(fs.readFileSync(chosen).equals(png)).toBe(true);
    expect(fs.readdirSync(dir).sort()).toEqual(['雨夜(2).png', '雨夜.png']);
    // A refused name leaves nothing behind.
    await expect(
      mf.fetchMediaToChosenFile(server.url + '/media/p', path.join(dir, '雨夜-2.part'), async () => {
        throw new Error('下载文件夹里同名的片子太多了，先清理一下再下');
      }),
    ).rejects.toThrow('下载文件夹里同名的片子太多了');
    expect(fs.readdirSync(dir).sort()).toEqual(['雨夜(2).png', '雨夜.png']);
  });
});
