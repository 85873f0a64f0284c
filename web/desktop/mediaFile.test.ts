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

// The test bridge, given the raw-bytes write of the shell: each piece is answered a little later
// than the one before may be, and its bytes are read only then (as late as the shell could), so
// that a buffer filled again before its write was answered would show in the file.
function installRawWrites(part: () => string, fail?: (piece: number) => string | null): Log {
  const native = (globalThis as { window?: { __QUORIX__?: QuorixNativeBridge } }).window!.__QUORIX__!;
  const log: Log = { pieces: [], mostInFlight: 0, closedWhileWriting: false };
  let inFlight = 0;
  const plugin = native.plugin.bind(native);
  native.plugin = async (p, c, args) => {
    if (p === 'resources' && c === 'close' && inFlight > 0) log.closedWhileWriting = true;
    return plugin(p, c, args);
  };
  native.writeBytes = async (_rid, bytes, offset) => {
    const n = log.pieces.push(bytes.length);
    log.mostInFlight = Math.max(log.mostInFlight, ++inFlight);
    await new Promise((r) => setTimeout(r, 3 + (n % 3) * 4));
    try {
      const refused = fail?.(n);
      if (refused) throw refused;
      if (typeof offset !== 'number') throw 'no offset';
      const fd = fs.openSync(part(), 'r+');
      try {
        return fs.writeSync(fd, Buffer.from(bytes), 0, bytes.length, offset);
      } finally {
        fs.closeSync(fd);
      }
    } finally {
      inFlight--;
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
    const log = installRawWrites(() => target('raw.mp4') + '.part');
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
      (n) => (n === 2 ? 'failed to write: No space left on device' : null),
    );
    server.media.set('full.mp4', clip(5 * MiB, 9));
    fs.mkdirSync(path.dirname(target('full.mp4')), { recursive: true });
    await expect(mf.fetchMediaToFile(server.url + '/media/full.mp4', target('full.mp4'))).rejects.toThrow(
      '网络取不到文件（failed to write: No space left on device）',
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
