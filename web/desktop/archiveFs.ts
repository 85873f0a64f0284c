// File access of the creation archive through the shell's file-system plug-in. Writes go through
// the plug-in's whole-file write (a temporary neighbour renamed onto the target), so a failed write
// never leaves half a file. Reads never throw: what cannot be read counts as nothing there.
import { invokePlugin } from './bridge';

export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : v instanceof Error ? v.message : String(v);
}

/** The plug-in's failure as an Error naming the path; the shell's own text (English, for
 *  developers) goes to the console. */
async function call<T>(command: string, args: Record<string, unknown>): Promise<T> {
  try {
    return await invokePlugin<T>('fs', command, args);
  } catch (err) {
    console.warn('[archive] 文件操作失败', command, text(err));
    throw new Error(`${command === 'mkdir' ? '建文件夹失败' : '写文件失败'}：${String(args.path)}`);
  }
}

/** Joins path parts with "/", without doubling separators at the joints. */
export function joinPath(...parts: string[]): string {
  let out = '';
  for (const raw of parts) {
    if (!raw) continue;
    if (!out) {
      out = raw.replace(/[\\/]+$/, '') || raw;
      continue;
    }
    out = out.replace(/[\\/]+$/, '') + '/' + raw.replace(/^[\\/]+/, '');
  }
  return out;
}

export function makeDir(path: string): Promise<void> {
  return call<void>('mkdir', { path, recursive: true });
}

export function writeTextFile(path: string, data: string): Promise<void> {
  return call<void>('write_text_file', { path, data });
}

/** Base64 text of the bytes: the engine's own encoder where it has one (the desktop window's
 *  does, a hundred times faster), else through a Latin-1 text in pieces small enough to pass
 *  as the arguments of one call. */
export function bytesToBase64(bytes: Uint8Array): string {
  const own = (bytes as Uint8Array & { toBase64?: () => string }).toBase64;
  if (typeof own === 'function') return own.call(bytes);
  let bin = '';
  const step = 0x2000;
  for (let i = 0; i < bytes.length; i += step) {
    bin += String.fromCharCode.apply(null, bytes.subarray(i, i + step) as unknown as number[]);
  }
  return btoa(bin);
}

export function base64ToBytes(b64: string): Uint8Array {
  const bin = atob(b64.replace(/\s+/g, ''));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

/** Writes bytes (sent as Base64 text, which the plug-in decodes). */
export function writeBinaryFile(path: string, data: Uint8Array): Promise<void> {
  return call<void>('write_file', { path, data: bytesToBase64(data) });
}

export async function readDirEntries(path: string): Promise<DirEntry[]> {
  try {
    const list = await invokePlugin<unknown>('fs', 'read_dir', { path });
    if (!Array.isArray(list)) return [];
    return list
      .filter((e): e is Record<string, unknown> => !!e && typeof e === 'object')
      .filter((e) => typeof e.name === 'string' && e.name !== '')
      .map((e) => ({
        name: e.name as string,
        isDirectory: e.isDirectory === true,
        isFile: e.isFile === true,
      }));
  } catch {
    return [];
  }
}

export async function pathExists(path: string): Promise<boolean> {
  try {
    return (await invokePlugin<unknown>('fs', 'exists', { path })) === true;
  } catch {
    return false;
  }
}

/** The file's text, or null when it is missing or unreadable. */
export async function readTextFile(path: string): Promise<string | null> {
  try {
    const t = await invokePlugin<unknown>('fs', 'read_text_file', { path });
    return typeof t === 'string' ? t : null;
  } catch {
    return null;
  }
}

/** The file's JSON content, or null when it is missing, unreadable or not JSON. */
export async function readJsonFile(path: string): Promise<unknown> {
  const t = await readTextFile(path);
  if (t === null) return null;
  try {
    return JSON.parse(t) as unknown;
  } catch {
    return null;
  }
}

/** The shell's folder picker; the picked folder, or null when none was chosen. */
export async function pickFolder(title: string): Promise<string | null> {
  const picked = await invokePlugin<unknown>('dialog', 'open', {
    options: { directory: true, multiple: false, title },
  });
  if (Array.isArray(picked)) return typeof picked[0] === 'string' ? picked[0] : null;
  return typeof picked === 'string' && picked ? picked : null;
}
