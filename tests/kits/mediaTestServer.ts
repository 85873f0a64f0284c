// Test support: a loopback HTTP server with media bodies and the faults a download must survive
// (an HTML page with status 200, a cut body, an empty one, bytes that are no media, no answer).
import { createServer, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';

/** A few bytes that begin like an MP4 file. */
export function mp4Bytes(size = 4096, seed = 1): Buffer {
  const b = Buffer.alloc(size);
  b.writeUInt32BE(24, 0);
  b.write('ftypisom', 4, 'latin1');
  for (let i = 12; i < size; i++) b[i] = (i * 31 + seed) & 0xff;
  return b;
}

export interface MediaTestServer {
  url: string;
  /** Requests per path. */
  hits: Map<string, number>;
  /** Bodies served at /media/<name> (content type video/mp4). */
  media: Map<string, Buffer>;
  /**
   * Holds the answers of /media/<name> until the function returned is called; a request that
   * comes after that is answered at once.
   */
  hold(name: string): () => void;
  close(): Promise<void>;
}

export async function startMediaTestServer(): Promise<MediaTestServer> {
  const hits = new Map<string, number>();
  const media = new Map<string, Buffer>();
  const held: ServerResponse[] = [];
  const holds = new Map<string, Promise<void>>();
  const server = createServer((req, res) => {
    const path = new URL(req.url ?? '/', 'http://x').pathname;
    hits.set(path, (hits.get(path) ?? 0) + 1);
    const send = (status: number, type: string, body: Buffer, length = body.length) => {
      res.writeHead(status, { 'content-type': type, 'content-length': String(length) });
      res.end(body);
    };
    if (path.startsWith('/media/')) {
      const name = path.slice('/media/'.length);
      const body = media.get(name);
      if (!body) return send(404, 'text/plain', Buffer.from('missing'));
      void (holds.get(name) ?? Promise.resolve()).then(() => send(200, 'video/mp4', body));
      return;
    }
    if (path === '/html')
      return send(200, 'text/html; charset=utf-8', Buffer.from('<!doctype html><p>登录</p>'));
    if (path === '/html-as-video')
      return send(200, 'video/mp4', Buffer.from('<!DOCTYPE html><html><body>x</body></html>'));
    if (path === '/not-media') return send(200, 'video/mp4', Buffer.alloc(2048, 7));
    if (path === '/empty') return send(200, 'video/mp4', Buffer.alloc(0));
    if (path === '/missing') return send(404, 'text/plain', Buffer.from('no'));
    if (path === '/cut') {
      const body = mp4Bytes(1000);
      res.writeHead(200, { 'content-type': 'video/mp4', 'content-length': '5000' });
      res.write(body, () => res.destroy());
      return;
    }
    if (path === '/hang') {
      held.push(res);
      return;
    }
    send(404, 'text/plain', Buffer.from('no route'));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    hits,
    media,
    hold(name) {
      let release!: () => void;
      holds.set(name, new Promise<void>((r) => (release = r)));
      return () => {
        holds.delete(name);
        release();
      };
    },
    close: () =>
      new Promise<void>((resolve) => {
        for (const r of held) r.destroy();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}
