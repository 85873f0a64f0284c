#!/usr/bin/env python3
"""A web server on loopback that answers every request as a hostile media server would, for the
attacks on the program's web client (bench/web-input-attack). Prints its port, then serves until
killed.

  bench/hostile-media-server.py MODE

MODE:
  chunks     an MP4 body in chunks of one byte, each size line with a 60-byte extension, without
             end, written a byte at a time (CR LF line ends)
  chunks-lf  the same with LF line ends
  chunks-split     the same body as fast as it goes, in writes of some 4 KB that each end ten
                   bytes into a chunk-size line (CR LF line ends)
  chunks-split-lf  the same with LF line ends
  large      1,000,000,000 bytes of an MP4 head and zeros, announced, as fast as they go
  drip       a valid head announcing 1,000,000,000 bytes and the first 4 KiB of an MP4 body, then
             one byte every 50 seconds
"""
import socket
import sys
import threading
import time

MP4_HEAD = b"\0\0\0\x18ftypisom" + bytes(range(256)) * 16


def chunked_bytes(eol):
    """The wire bytes of an endless chunked body, one body byte per chunk."""
    ext = b";x=" + b"a" * 60
    at = 0
    while True:
        c = MP4_HEAD[at % len(MP4_HEAD)]
        at += 1
        yield b"1" + ext + eol + bytes([c]) + eol


def serve(conn, mode):
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    req = b""
    while b"\r\n\r\n" not in req:
        got = conn.recv(4096)
        if not got:
            return
        req += got
    try:
        if mode.startswith("chunks"):
            eol = b"\n" if mode.endswith("-lf") else b"\r\n"
            conn.sendall(b"HTTP/1.1 200 OK" + eol + b"Content-Type: video/mp4" + eol +
                         b"Transfer-Encoding: chunked" + eol + eol)
            if mode.startswith("chunks-split"):
                lines = chunked_bytes(eol)
                first = next(lines)
                conn.sendall(first[:10])
                pending = first[10:]
                while True:
                    for _ in range(60):
                        pending += next(lines)
                    # Every write ends where the first did: ten bytes into a size line.
                    cut = len(pending) - len(first) + 10
                    conn.sendall(pending[:cut])
                    pending = pending[cut:]
            for piece in chunked_bytes(eol):
                for b in piece:
                    conn.send(bytes([b]))
        elif mode == "large":
            size = 1000000000
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                         b"Content-Length: %d\r\n\r\n" % size + MP4_HEAD)
            left = size - len(MP4_HEAD)
            block = bytes(1 << 20)
            while left > 0:
                conn.sendall(block[:min(left, len(block))])
                left -= len(block)
        elif mode == "drip":
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n"
                         b"Content-Length: 1000000000\r\n\r\n" + MP4_HEAD)
            while True:
                time.sleep(50)
                conn.send(b"x")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode not in ("chunks", "chunks-lf", "chunks-split", "chunks-split-lf", "large", "drip"):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 0))
    s.listen(16)
    print(s.getsockname()[1], flush=True)
    while True:
        conn, _ = s.accept()
        threading.Thread(target=serve, args=(conn, mode), daemon=True).start()


if __name__ == "__main__":
    main()
