// Test support: a page-side desktop object over a real temporary folder. The stored-works
// commands come from the in-memory fake workspace; the archive-folder and case-library commands
// and the file-system plug-in answer as the program does (same results, same failure texts, the
// same scope rule: only granted folders may be touched). Not used by the application.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import type { QuorixNativeBridge } from '../../web/desktop/bridge';
import { installFakeWorkspace, type FakeWorkspace } from './fakeWorkspace';

export interface ArchiveTestBridge {
  /** The temporary folder everything lives in; removed by `uninstall`. */
  home: string;
  /** The folder `ensure_archive_root` chooses when the page's own is not usable. */
  detectedRoot: string;
  /** The application's local data folder ("AppLocalData"); its media-cache folder is in scope. */
  localData: string;
  /** The user's Downloads folder ("Download"), in scope. */
  downloads: string;
  /** The folder the folder picker answers (null: the user cancelled). */
  pickedFolder: string | null;
  workspace: FakeWorkspace;
  calls: { kind: 'invoke' | 'plugin'; name: string; args: Record<string, unknown> }[];
  /** Commands ("write_case_library") or plug-in calls ("fs.write_file") that fail with the text. */
  failing: Map<string, string>;
  granted: Set<string>;
  revealed: string[];
  opened: string[];
  /** The videos handed to a player (`open_file`), which answers as the desktop's default one. */
  openedFiles: string[];
  uninstall(): void;
}

function errno(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function installArchiveTestBridge(): ArchiveTestBridge {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quorix-archive-'));
  const workspace = installFakeWorkspace();
  const base = workspace.bridge;
  const state: ArchiveTestBridge = {
    home,
    detectedRoot: path.join(home, 'data', 'VELORA'),
    localData: path.join(home, 'local', 'quorix'),
    downloads: path.join(home, 'Downloads'),
    pickedFolder: null,
    workspace,
    calls: [],
    failing: new Map(),
    granted: new Set(),
    revealed: [],
    opened: [],
    openedFiles: [],
    uninstall() {
      workspace.uninstall();
      fs.rmSync(home, { recursive: true, force: true });
    },
  };

  const grant = (dir: string) => state.granted.add(path.resolve(dir));
  const allowed = (p: string) =>
    [...state.granted].some((g) => p === g || p.startsWith(g.endsWith(path.sep) ? g : g + path.sep));

  // The static part of the scope: the media cache and the Downloads folder.
  fs.mkdirSync(state.downloads, { recursive: true });
  fs.mkdirSync(state.localData, { recursive: true });
  grant(path.join(state.localData, 'media-cache'));
  grant(state.downloads);
  const openFiles = new Map<number, number>();
  let nextRid = 1;

  const prepare = (root: string) => {
    try {
      fs.mkdirSync(root, { recursive: true });
    } catch (e) {
      throw `创建目录失败: ${errno(e)}`;
    }
    for (const sub of ['小说', '视频', '素材', '案例库']) {
      try {
        fs.mkdirSync(path.join(root, sub), { recursive: true });
      } catch (e) {
        throw `创建子目录失败: ${errno(e)}`;
      }
    }
    grant(root);
  };

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    ensure_archive_root(args) {
      const current = typeof args.current === 'string' ? args.current.trim() : '';
      if (current && fs.existsSync(current) && fs.statSync(current).isDirectory()) {
        prepare(current);
        return current;
      }
      prepare(state.detectedRoot);
      return state.detectedRoot;
    },
    grant_archive_dir(args) {
      const p = typeof args.path === 'string' ? args.path.trim() : '';
      if (!p) throw '目录路径为空';
      grant(p);
      return null;
    },
    reveal_dir(args) {
      state.revealed.push(String(args.path));
      return String(args.path);
    },
    open_url(args) {
      state.opened.push(String(args.url));
      return String(args.url);
    },
    open_file(args) {
      const p = String(args.path);
      if (!fs.existsSync(p) || !fs.statSync(p).isFile()) throw `文件不存在: ${p}`;
      state.openedFiles.push(p);
      return '系统默认播放器';
    },
    read_case_library(args) {
      const file = path.join(String(args.root).trim(), '案例库', 'cases.json');
      if (!fs.existsSync(file) || !fs.statSync(file).isFile()) return null;
      return fs.readFileSync(file, 'utf8');
    },
    write_case_library(args) {
      const dir = path.join(String(args.root).trim(), '案例库');
      try {
        fs.mkdirSync(dir, { recursive: true });
      } catch (e) {
        throw `创建案例库目录失败: ${errno(e)}`;
      }
      grant(dir);
      const file = path.join(dir, 'cases.json');
      try {
        fs.writeFileSync(file + '.tmp', String(args.content));
      } catch (e) {
        throw `写入案例库失败: ${errno(e)}`;
      }
      fs.renameSync(file + '.tmp', file);
      return file;
    },
  };

  const scoped = (args: Record<string, unknown>): string => {
    const raw = typeof args.path === 'string' ? args.path : '';
    if (!raw || !path.isAbsolute(raw)) throw `path must be absolute: ${raw}`;
    const p = path.resolve(raw);
    if (!allowed(p)) throw `forbidden path: ${raw}`;
    return p;
  };

  const bytesOf = (data: unknown) =>
    typeof data === 'string' ? Buffer.from(data, 'base64') : Buffer.from(Array.isArray(data) ? data : []);
  const ridOf = (a: Record<string, unknown>) => {
    const fd = openFiles.get(Number(a.rid));
    if (fd === undefined) throw `resource id ${String(a.rid)} is invalid`;
    return fd;
  };

  const fsPlugin: Record<string, (args: Record<string, unknown>) => unknown> = {
    exists: (a) => fs.existsSync(scoped(a)),
    stat(a) {
      const p = scoped(a);
      try {
        const st = fs.statSync(p);
        return {
          isFile: st.isFile(),
          isDirectory: st.isDirectory(),
          size: st.size,
          mtime: st.mtimeMs,
          birthtime: null,
        };
      } catch (e) {
        throw `failed to get metadata of ${String(a.path)}: ${errno(e)}`;
      }
    },
    remove(a) {
      const p = scoped(a);
      try {
        fs.rmSync(p, { recursive: a.recursive === true });
      } catch (e) {
        throw `failed to remove ${String(a.path)}: ${errno(e)}`;
      }
      return null;
    },
    rename(a) {
      const from = scoped({ path: a.oldPath });
      const to = scoped({ path: a.newPath });
      try {
        fs.renameSync(from, to);
      } catch (e) {
        throw `failed to rename ${String(a.oldPath)} to ${String(a.newPath)}: ${errno(e)}`;
      }
      return null;
    },
    open(a) {
      const p = scoped(a);
      const o = (a.options ?? {}) as Record<string, unknown>;
      const flags = o.createNew ? 'wx' : o.truncate ? 'w' : o.append ? 'a' : 'r+';
      try {
        const fd = fs.openSync(p, flags);
        const rid = nextRid++;
        openFiles.set(rid, fd);
        return rid;
      } catch (e) {
        throw `failed to open file ${String(a.path)}: ${errno(e)}`;
      }
    },
    write(a) {
      const bytes = bytesOf(a.data);
      fs.writeSync(ridOf(a), bytes);
      return bytes.length;
    },
    mkdir(a) {
      const p = scoped(a);
      try {
        fs.mkdirSync(p, { recursive: a.recursive === true });
      } catch (e) {
        throw `failed to create directory ${String(a.path)}: ${errno(e)}`;
      }
      return null;
    },
    read_dir(a) {
      const p = scoped(a);
      try {
        return fs.readdirSync(p, { withFileTypes: true }).map((d) => ({
          name: d.name,
          isDirectory: d.isDirectory(),
          isFile: d.isFile(),
          isSymlink: d.isSymbolicLink(),
        }));
      } catch (e) {
        throw `failed to read directory ${String(a.path)}: ${errno(e)}`;
      }
    },
    read_text_file(a) {
      const p = scoped(a);
      try {
        return fs.readFileSync(p, 'utf8');
      } catch (e) {
        throw `failed to open file ${String(a.path)}: ${errno(e)}`;
      }
    },
    write_text_file(a) {
      const p = scoped(a);
      try {
        fs.writeFileSync(p, String(a.data));
      } catch (e) {
        throw `failed to write file ${String(a.path)}: ${errno(e)}`;
      }
      return null;
    },
    write_file(a) {
      const p = scoped(a);
      const bytes = bytesOf(a.data);
      try {
        fs.writeFileSync(p, bytes);
      } catch (e) {
        throw `failed to write file ${String(a.path)}: ${errno(e)}`;
      }
      return null;
    },
  };

  const bridge: QuorixNativeBridge = {
    async invoke(command, args = {}) {
      state.calls.push({ kind: 'invoke', name: command, args });
      const failure = state.failing.get(command);
      if (failure !== undefined) throw failure;
      const body = commands[command];
      if (!body) return base.invoke(command, args);
      return JSON.parse(JSON.stringify(body(JSON.parse(JSON.stringify(args))) ?? null));
    },
    async plugin(plugin, command, args = {}) {
      const name = `${plugin}.${command}`;
      state.calls.push({ kind: 'plugin', name, args });
      const failure = state.failing.get(name);
      if (failure !== undefined) throw failure;
      if (plugin === 'dialog' && command === 'open') {
        if (state.pickedFolder) grant(state.pickedFolder);
        return state.pickedFolder;
      }
      if (plugin === 'resources' && command === 'close') {
        const fd = ridOf(args);
        openFiles.delete(Number(args.rid));
        fs.closeSync(fd);
        return null;
      }
      if (plugin === 'path' && command === 'resolve_directory') {
        const dirs: Record<string, string> = {
          AppLocalData: state.localData,
          AppData: path.join(home, 'data', 'quorix'),
          Download: state.downloads,
        };
        const dir = dirs[String(args.directory)];
        if (!dir) throw `unknown base directory: ${String(args.directory)}`;
        return dir;
      }
      const body = plugin === 'fs' ? fsPlugin[command] : undefined;
      if (!body) throw `plugin ${plugin} has no command ${command}`;
      return body(args);
    },
    listen: base.listen,
    unlisten: base.unlisten,
    assetUrl: base.assetUrl,
    async playableUrl(p) {
      const cache = path.join(state.localData, 'media-cache') + path.sep;
      if (!path.resolve(p).startsWith(cache)) throw `not a media-cache file: ${p}`;
      return URL.createObjectURL(new Blob([fs.readFileSync(p)], { type: 'video/mp4' }));
    },
  };
  (globalThis as { window?: { __QUORIX__?: QuorixNativeBridge } }).window!.__QUORIX__ = bridge;
  return state;
}
