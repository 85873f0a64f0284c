// The page side of the desktop shell. The shell's top-frame user script defines one object,
// `window.__QUORIX__`; this module is the only front-end code that touches it.

export interface QuorixNativeBridge {
  /** Runs one of the program's commands; rejects with the command's error text. */
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Runs one plug-in command ("fs", "read_text_file"), subject to the permission set. */
  plugin(plugin: string, command: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Subscribes to a native event; resolves to an id for `unlisten`. */
  listen(event: string, handler: (payload: unknown) => void): Promise<number>;
  unlisten(id: number): Promise<void>;
  /** The asset-protocol address of a local file (media cache only). */
  assetUrl(path: string): string;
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
  if (!b) throw new Error('desktop bridge unavailable');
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
export async function listenNative<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const b = requireBridge();
  const id = await b.listen(event, (p) => handler(p as T));
  return () => {
    void b.unlisten(id);
  };
}
