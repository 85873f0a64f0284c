// The page side of the desktop shell. The shell's top-frame user script defines one object,
// `window.__QUORIX__`; this module is the only front-end code that touches it, but for the API
// base the shell hands over on it (`apiBase`), which web/api/base.ts reads from beneath this layer.

import type { ShellApiBase } from '@/api';

export interface QuorixNativeBridge {
  /** The API base in force, as the shell handed it when the page started (read-only). */
  apiBase?: ShellApiBase;
  /** Runs one of the program's commands; rejects with the command's error text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * Runs one plug-in command, subject to the permission set. Arguments as the shell reads them:
   * fs: exists/stat/read_dir/read_file (bytes as a number array)/read_text_file/
   * read_text_file_lines {path}; read_text_file_lines_next {rid} -> {line, done};
   * mkdir/remove {path, recursive?}; rename {oldPath, newPath};
   * write_file {path, data: Uint8Array | number[] | base64 text, options?: {append?, create?}};
   * write_text_file {path, data, options?: {append?}}; open {path, options: {read?, write?,
   * append?, truncate?, create?, createNew?}} -> rid; write {rid, data}; resources.close {rid};
   * download {rid, url, id?, idleMs?, timeoutMs?} -> {bytes, kind, extension} (the shell fetches
   * an http(s) media file into the opened file); cancel_download {id} -> whether one ran.
   * Paths are absolute and must lie in the file-system scope.
   * path: resolve_directory {directory: "AppLocalData" | "AppData" | "Document" | ..., path?},
   * join/resolve {paths}, normalize/dirname/extname/is_absolute {path}, basename {path, ext?}.
   * dialog: message {message, title?, kind?}; open {options: {directory?, multiple?, title?,
   * defaultPath?, filters?}}; save {options: {...}} -> path or null.
   * shell: open {path}. window: close, set_title {value}, and the read-only queries.
   */
  plugin(plugin: string, command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a native event; resolves to an id for `unlisten`. */
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
  /**
   * Writes bytes to a file opened with the fs plug-in's `open` (its `rid`) as they are, without
   * Base64 text: where the last write ended, or at byte `offset` of the file (not in a file opened
   * for appending); resolves to the count written. Checked and granted as `fs.write`.
   */
  writeBytes?(rid: number, bytes: Uint8Array, offset?: number): Promise<unknown>;
  /**
   * True where the shell downloads http(s) media itself into a file opened with `fs.open`
   * (`fs.download`, `fs.cancel_download`; see `commands.ts`).
   */
  shellDownloads?: boolean;
  /** The asset-protocol address of a local file (media cache only). */
  assetUrl(path: string): string;
  /**
   * An address of a media-cache file that a <video> or <audio> can play and seek (the web view's
   * media elements cannot play the asset protocol directly): the shell's media server on loopback
   * (http://127.0.0.1:PORT/…, answered at once, streamed as the element reads it), or, where that
   * server did not start, a blob: address of the clip fetched whole. A file outside the media
   * cache or missing is then a media error of the element. Hand it to
   * URL.revokeObjectURL when the element no longer needs it (a no-op for the http address).
   */
  playableUrl?(path: string): Promise<string>;
  /**
   * What the shell asks before it loads the page again (F5, Ctrl+R): `ask` answers whether to go
   * on; the page is loaded again on true, kept on false. Without one the shell loads at once.
   */
  setReloadQuestion?(ask: () => Promise<boolean>): void;
}

declare global {
  interface Window {
    __QUORIX__?: QuorixNativeBridge;
  }
}

export function nativeBridge(): QuorixNativeBridge | undefined {
  return typeof window !== 'undefined' ? window.__QUORIX__ : undefined;
}

/** True inside the desktop program's window. */
export function isDesktop(): boolean {
  return nativeBridge() !== undefined;
}

function requireBridge(): QuorixNativeBridge {
  const b = nativeBridge();
  if (!b) throw new Error('这项功能需要桌面客户端，网页端用不了');
  return b;
}

export function invokeNative<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return requireBridge().invoke(command, args) as Promise<T>;
}

export function invokePlugin<T = unknown>(
  plugin: string,
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  return requireBridge().plugin(plugin, command, args) as Promise<T>;
}

/** Subscribes to a native event; the returned function unsubscribes. */
export async function listenNative<T = unknown>(
  event: string,
  handler: (payload: T) => void,
): Promise<() => void> {
  const b = requireBridge();
  const id = await b.listen(event, (p) => handler(p as T));
  return () => {
    void b.unlisten(id);
  };
}

/**
 * The playable address of a media-cache file for a media element (see `playableUrl`): the shell's
 * media server's address of the file, or a blob: URL holding the clip fetched through the asset
 * protocol, which rejects with the shell's text when the file is outside the media cache or
 * missing. The caller revokes it (URL.revokeObjectURL, harmless on an http address) when done.
 */
export async function playableAssetUrl(path: string): Promise<string> {
  const b = requireBridge();
  if (b.playableUrl) return b.playableUrl(path);
  const r = await fetch(b.assetUrl(path));
  if (!r.ok) throw new Error((await r.text()) || `HTTP ${r.status}`);
  return URL.createObjectURL(await r.blob());
}
