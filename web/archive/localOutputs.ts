// The videos made on this computer, which the service's works list does not hold: the composed
// episodes in the archive folder's 成片 folder ("第{n}集_成片_{title}.mp4") and the edit exports in
// its 剪辑 folder ("{title}_剪辑_{hash}.mp4", beside the edit-project folders). Read from the folders
// themselves, so a file the user moved away or deleted is gone from the list too.
import { invokePlugin, isDesktop } from '../desktop/bridge';
import { joinPath, readDirEntries } from '../desktop/archiveFs';
import { getArchiveConfig } from './archive';

export type LocalOutputKind = 'episode' | 'edit';

export interface LocalOutput {
  kind: LocalOutputKind;
  path: string;
  fileName: string;
  /** The title part of the file name (the work title of an episode, the export title of an edit). */
  title: string;
  /** The episode's number (the chapter it was composed from); 0 for an edit. */
  episodeNo: number;
  size: number;
  /** Last change of the file, milliseconds since the epoch (0 when unknown). */
  mtime: number;
}

export const LOCAL_OUTPUT_FOLDERS: Readonly<Record<LocalOutputKind, string>> = {
  episode: '成片',
  edit: '剪辑',
};

const EPISODE_NAME = /^第(\d+)集_成片_(.*)\.mp4$/i;
const EDIT_NAME = /^(.*)_剪辑_[0-9a-f]{8}\.mp4$/i;

/** What a file name in the folder of `kind` says, or null for a file that is no such output (a
 *  temporary copy, a project folder's neighbour of another kind, anything not MP4). */
export function parseLocalOutputName(
  kind: LocalOutputKind,
  fileName: string,
): { title: string; episodeNo: number } | null {
  if (fileName.startsWith('.') || !/\.mp4$/i.test(fileName)) return null;
  if (kind === 'episode') {
    const m = EPISODE_NAME.exec(fileName);
    if (m) return { title: m[2]!.trim(), episodeNo: Number(m[1]) || 0 };
    return { title: fileName.slice(0, -4).trim(), episodeNo: 0 };
  }
  const m = EDIT_NAME.exec(fileName);
  return { title: (m ? m[1]! : fileName.slice(0, -4)).trim(), episodeNo: 0 };
}

async function statOf(path: string): Promise<{ size: number; mtime: number } | null> {
  try {
    const st = (await invokePlugin<Record<string, unknown>>('fs', 'stat', { path })) ?? {};
    if (st.isFile !== true) return null;
    const size = Number(st.size);
    const mtime = Number(st.mtime);
    // Milliseconds; a shell that reports seconds is read as such.
    const ms = Number.isFinite(mtime) && mtime > 0 ? (mtime < 1e11 ? mtime * 1000 : mtime) : 0;
    return { size: Number.isFinite(size) ? size : 0, mtime: ms };
  } catch {
    return null;
  }
}

/** The outputs in one folder of the archive; nothing when the folder is missing or unreadable. */
async function outputsIn(root: string, kind: LocalOutputKind): Promise<LocalOutput[]> {
  const dir = joinPath(root, LOCAL_OUTPUT_FOLDERS[kind]);
  const out: LocalOutput[] = [];
  for (const e of await readDirEntries(dir)) {
    if (e.isDirectory) continue;
    const named = parseLocalOutputName(kind, e.name);
    if (!named) continue;
    const path = joinPath(dir, e.name);
    const st = await statOf(path);
    if (st) out.push({ kind, path, fileName: e.name, ...named, ...st });
  }
  return out;
}

/** The composed episodes and the edit exports of the archive folder (none in a browser or without
 *  a folder), newest first. */
export async function listLocalOutputs(): Promise<LocalOutput[]> {
  const root = isDesktop() ? getArchiveConfig().root : null;
  if (!root) return [];
  const lists = await Promise.all([outputsIn(root, 'episode'), outputsIn(root, 'edit')]);
  return lists.flat().sort((a, b) => b.mtime - a.mtime);
}
