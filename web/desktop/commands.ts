// The page's calls of the program's commands. Each wrapper refuses in a browser with the
// desktop-only error of its feature; callers with a browser fallback test `isDesktop` first.
import { invokeNative, isDesktop } from './bridge';
import { DesktopOnlyError, type DesktopCapability } from './desktopOnly';

export interface WorkSummary {
  id: string;
  title: string;
  category: string;
  stage: string;
  mode: string;
  episodeCount: number;
  shotCount: number;
  doneShotCount: number;
  createdAt: string;
  updatedAt: string;
}

export interface EditProjectEntry {
  name: string;
  path: string;
  mtime: number;
}

export interface ComposeResult {
  output: string;
  durationSec: number;
  segments: number;
  withVoice: boolean;
  placeholder: number;
  note: string;
}

export interface RenderEdlResult {
  output: string;
  durationSec: number;
  segments: number;
  fillers: number;
  note: string;
}

/** Runs a command in the desktop window; in a browser throws the desktop-only error of `capability`. */
export function desktopCommand<T>(
  capability: DesktopCapability,
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  if (!isDesktop()) return Promise.reject(new DesktopOnlyError(capability));
  return invokeNative<T>(command, args);
}

// Stored works (the works store falls back to browser storage; see stores/worksPersistence).
export const listWorksCommand = () => desktopCommand<WorkSummary[]>('workspace', 'list_works');
export const saveWorkCommand = (data: unknown) =>
  desktopCommand<WorkSummary>('workspace', 'save_work', { data });
export const loadWorkCommand = (id: string) => desktopCommand<unknown>('workspace', 'load_work', { id });
export const deleteWorkCommand = (id: string) => desktopCommand<null>('workspace', 'delete_work', { id });

// Links and folders.
export const openUrlCommand = (url: string) => desktopCommand<string>('reveal', 'open_url', { url });
export const revealDirCommand = (path: string) => desktopCommand<string>('reveal', 'reveal_dir', { path });

// The archive folder.
export const grantArchiveDirCommand = (path: string) =>
  desktopCommand<null>('archive', 'grant_archive_dir', { path });
export const ensureArchiveRootCommand = (current: string | null) =>
  desktopCommand<string>('archive', 'ensure_archive_root', { current });

// The case-library file.
export const readCaseLibraryCommand = (root: string) =>
  desktopCommand<string | null>('caseLibrary', 'read_case_library', { root });
export const writeCaseLibraryCommand = (root: string, content: string) =>
  desktopCommand<string>('caseLibrary', 'write_case_library', { root, content });

// Edit projects and clip diagnosis.
export const saveEditProjectCommand = (root: string, name: string, content: string) =>
  desktopCommand<string>('editProject', 'save_edit_project', { root, name, content });
export const loadEditProjectCommand = (root: string, name: string) =>
  desktopCommand<string | null>('editProject', 'load_edit_project', { root, name });
export const listEditProjectsCommand = (root: string) =>
  desktopCommand<EditProjectEntry[]>('editProject', 'list_edit_projects', { root });
export const deleteEditProjectCommand = (root: string, name: string) =>
  desktopCommand<null>('editProject', 'delete_edit_project', { root, name });
export const diagnoseClipCommand = <T = unknown>(path: string) =>
  desktopCommand<T>('trim', 'diagnose_clip', { path });

// Rendering.
export const composeEpisodeCommand = (req: object) =>
  desktopCommand<ComposeResult>('render', 'compose_episode', { req });
export const renderEdlCommand = (req: object) =>
  desktopCommand<RenderEdlResult>('render', 'render_edl', { req });
