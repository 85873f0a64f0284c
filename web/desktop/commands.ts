// The page's calls of the program's commands. Each wrapper refuses in a browser with the
// desktop-only error of its feature; callers with a browser fallback test `isDesktop` first.
import type { ShellApiBase } from '@/api';
import { invokeNative, invokePlugin, isDesktop, listenNative, nativeBridge } from './bridge';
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

// ---- render records, named and shaped as the program reads and writes them ----------------

/** The AI-content mark of a render. */
export interface MarkPrefIn {
  mode?: string | null;
  text?: string | null;
}

/** One shot of an episode: its clip (or a text card when there is none) and its dialogue. */
export interface ComposeShot {
  index: number;
  video?: string | null;
  keepNativeAudio?: boolean;
  duration: number;
  cardTitle?: string;
  cardSub?: string;
  cardDesc?: string;
  dialogue?: string;
}

/** The argument `req` of `compose_episode`. */
export interface ComposeRequest {
  workTitle: string;
  episodeNo: number;
  outDir: string;
  shots: ComposeShot[];
  bgm?: string | null;
  bgmVolume?: number | null;
  aiMark?: MarkPrefIn | null;
}

export interface ComposeResult {
  output: string;
  durationSec: number;
  segments: number;
  /** How many shots carry a voice (their own sound): a count, not a flag. */
  withVoice: number;
  placeholder: number;
  note: string;
}

/** One clip of the timeline as `render_edl` reads it. */
export interface EdlSegmentIn {
  index: number;
  assetPath: string;
  srcIn: number;
  srcOut: number;
  at: number;
  dur: number;
  speed?: number | null;
  volume?: number | null;
  text?: string;
  transitionIn?: string;
  transDur?: number | null;
  filter?: string | null;
}

/** One black, silent gap. */
export interface EdlFillerIn {
  at: number;
  dur: number;
}

/** The argument `req` of `render_edl`. */
export interface RenderEdlRequest {
  title: string;
  outDir: string;
  width?: number;
  height?: number;
  fps?: number;
  totalDur?: number;
  segments: EdlSegmentIn[];
  fillers?: EdlFillerIn[];
  bgm?: string | null;
  bgmVolume?: number | null;
  aiMark?: MarkPrefIn | null;
}

export interface RenderEdlResult {
  output: string;
  durationSec: number;
  segments: number;
  fillers: number;
  note: string;
}

/** The `compose-progress` event of both renders. */
export interface ComposeProgress {
  phase: 'segment' | 'merge' | 'subtitle' | 'done' | string;
  done: number;
  total: number;
  percent: number;
  message: string;
}

export const COMPOSE_PROGRESS_EVENT = 'compose-progress';

/** One defect found in a clip. */
export interface ClipDefect {
  kind: 'freeze' | 'black' | 'silence' | 'scene' | string;
  label: string;
  start: number;
  end: number;
  dur: number;
  auto: boolean;
  note: string;
}

/** The answer of `diagnose_clip`. */
export interface ClipDiagnosis {
  path: string;
  duration: number;
  fps: number;
  size: string;
  hasAudio: boolean;
  defects: ClipDefect[];
  suggest: {
    verdict: 'ok' | 'trim' | 'regenerate' | 'invalid' | string;
    inSec: number;
    outSec: number;
    keep: number;
    midFrozen: number;
    reasons: string[];
  };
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
/** A finished video to a player of this computer; answers the player's name. */
export const openFileCommand = (path: string) => desktopCommand<string>('reveal', 'open_file', { path });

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
export const diagnoseClipCommand = (path: string) =>
  desktopCommand<ClipDiagnosis>('trim', 'diagnose_clip', { path });

// Rendering.
export const composeEpisodeCommand = (req: ComposeRequest) =>
  desktopCommand<ComposeResult>('render', 'compose_episode', { req });
export const renderEdlCommand = (req: RenderEdlRequest) =>
  desktopCommand<RenderEdlResult>('render', 'render_edl', { req });

/** Follows the progress of the renders; the answer unsubscribes. In a browser nothing comes. */
export async function onComposeProgress(handler: (p: ComposeProgress) => void): Promise<() => void> {
  if (!isDesktop()) return () => undefined;
  return listenNative<ComposeProgress>(COMPOSE_PROGRESS_EVENT, handler);
}

// Media files downloaded by the shell itself into a file opened with the fs plug-in's `open`.

/** The answer of `fs.download`: the bytes written and what the first of them announce. */
export interface ShellDownloadResult {
  bytes: number;
  kind: 'video' | 'image';
  extension: '.mp4' | '.jpg' | '.png' | '.webp' | '.gif';
}

export interface ShellDownloadOptions {
  /** Names the download for its progress events and `cancelShellDownloadCommand`. */
  id?: string;
  /** Gives up when no byte came for this long (ms); absent: never. */
  idleMs?: number;
  /** Gives up when the whole download took this long (ms); absent: never. */
  timeoutMs?: number;
}

/** The `media-download-progress` event: bytes so far and the announced length (null: none). */
export interface ShellDownloadProgress {
  id: string;
  loaded: number;
  total: number | null;
}

export const SHELL_DOWNLOAD_PROGRESS_EVENT = 'media-download-progress';

/** Whether the shell downloads media itself (else the page fetches and writes the pieces). */
export const shellDownloadsAvailable = (): boolean => nativeBridge()?.shellDownloads === true;

/**
 * Downloads an http(s) media file into the opened file `rid`; resolves when it is complete, rejects
 * with the shell's "media:<code>" text (see `mediaFile.ts`) having removed what it wrote.
 */
export const shellDownloadCommand = (rid: number, url: string, options: ShellDownloadOptions = {}) =>
  invokePlugin<ShellDownloadResult>('fs', 'download', { rid, url, ...options });

/** Ends the download of that id; resolves to whether one was running. */
export const cancelShellDownloadCommand = (id: string) =>
  invokePlugin<boolean>('fs', 'cancel_download', { id });

/** Follows the progress of the shell's downloads; the answer unsubscribes. */
export const onShellDownloadProgress = (handler: (p: ShellDownloadProgress) => void) =>
  listenNative<ShellDownloadProgress>(SHELL_DOWNLOAD_PROGRESS_EVENT, handler);

/**
 * The program's answer to a saved API base: the origin it keeps (empty when the text cleared it),
 * whether the page must load again, for the page's policy to name the new base, and the base in
 * force from then on, with its source.
 */
export interface SavedApiBaseAnswer {
  base: string;
  reload: boolean;
  inForce: ShellApiBase;
}

/**
 * Saves the API base in the program, which checks it by the custom-base rule (empty: clears it).
 * With `pageStored`, the base is one the page had stored itself: the program takes it only while it
 * has none saved and the run names none, and otherwise answers the base it keeps.
 */
export const saveApiBaseCommand = (base: string, pageStored = false) =>
  invokePlugin<SavedApiBaseAnswer>('app', 'set_api_base', pageStored ? { base, pageStored } : { base });
