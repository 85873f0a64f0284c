// The editor's projects as files: what the timeline holds and when it counts as unsaved, with the
// question asked before it is given up; the names a project and an export take; and the checks of
// a project file read back (its shape, its asset paths, then the document's own rules).
import { EDL_FILTERS, EDL_TRANSITIONS, validateEdl, type Edl } from '../../domain/edl';
import { sanitizeFileName, truncateCodePoints } from '../../archive/fileNames';
import { isRecord, trimmedOf } from '@/domain/guards';
import { DEFAULT_EXPORT_TITLE, DEFAULT_PROJECT_NAME, PROJECT_NAME_MAX, TEXTS } from './editPage';
import { issueText } from './editList';

// ---- the unsaved rule and the question -------------------------------------------------------------

export type EditShape = 'empty' | 'source' | 'handoff' | 'project';

/** Compact JSON, the form of the saved snapshot. */
export const snapshotOf = (edl: Edl | null) => (edl ? JSON.stringify(edl) : '');

export interface UnsavedState {
  shape: EditShape;
  edl: Edl | null;
  snapshot: string;
  undoDepth: number;
  /** A mark change since the last open or save (it bypasses the undo stack). */
  markChanged: boolean;
}

/** With a project or hand-off open: the document differs from the saved snapshot; otherwise
 *  some edit is on the undo stack or the mark was changed. */
export function hasUnsavedChanges(s: UnsavedState): boolean {
  if (!s.edl) return false;
  if (s.shape === 'project' || s.shape === 'handoff') return snapshotOf(s.edl) !== s.snapshot;
  return s.undoDepth > 0 || s.markChanged;
}

export type LeaveAction = 'switch' | 'restore' | 'openProject' | 'openSource' | 'reload';

export const LEAVE_WORDS: Readonly<Record<LeaveAction, string>> = {
  switch: '换过去',
  restore: '还原',
  openProject: '打开另一个工程',
  openSource: '换一条片',
  reload: '刷新页面',
};

export const unsavedQuestion = (action: LeaveAction) =>
  `当前时间轴还有改动没保存，${LEAVE_WORDS[action]}就全没了。`;

// ---- names ---------------------------------------------------------------------------------------

/** A label or title as a project name: cut to 24 characters and made a file name. */
export function projectNameOf(label: string): string {
  return sanitizeFileName(truncateCodePoints(trimmedOf(label), PROJECT_NAME_MAX), DEFAULT_PROJECT_NAME);
}

export interface NameContext {
  mergeLabel: string | null;
  projectName: string;
  sourceTitle: string;
}

export function defaultProjectName(c: NameContext): string {
  const base = trimmedOf(c.mergeLabel) || trimmedOf(c.projectName) || trimmedOf(c.sourceTitle);
  return sanitizeFileName(truncateCodePoints(base, PROJECT_NAME_MAX), DEFAULT_PROJECT_NAME);
}

/** The name a save uses: the given one, else the project's, else the default; null when empty. */
export function saveName(given: string | null | undefined, c: NameContext): string {
  const g = sanitizeFileName(trimmedOf(given), '');
  if (g) return g;
  if (trimmedOf(c.projectName)) return sanitizeFileName(trimmedOf(c.projectName), DEFAULT_PROJECT_NAME);
  return defaultProjectName(c);
}

export const saveAsPrefill = (c: NameContext) => `${trimmedOf(c.projectName) || defaultProjectName(c)} 副本`;

/** The save-as name, or null when it sanitises to nothing. */
export function saveAsName(given: string): string | null {
  const n = sanitizeFileName(trimmedOf(given), '');
  return n || null;
}

/** The export title: the merge label, else the open project's name, else the source's title. */
export function exportTitle(c: NameContext & { projectOpen: boolean }): string {
  const base =
    trimmedOf(c.mergeLabel) || (c.projectOpen ? trimmedOf(c.projectName) : '') || trimmedOf(c.sourceTitle);
  return sanitizeFileName(truncateCodePoints(base, PROJECT_NAME_MAX), DEFAULT_EXPORT_TITLE);
}

/** A modification time as local "YYYY-MM-DD HH:mm"; "" for 0. */
export function mtimeText(mtime: number, tzDate: (ms: number) => Date = (ms) => new Date(ms)): string {
  if (!(mtime > 0)) return '';
  const ms = mtime < 1e11 ? mtime * 1000 : mtime;
  const d = tzDate(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

export const deleteQuestion = (name: string) =>
  `删除工程「${name}」？工程里的剪辑记录会一起删掉，已经导出的成片不受影响。`;

export const projectJson = (edl: Edl) => JSON.stringify(edl, null, 2);

// ---- a loaded project -------------------------------------------------------------------------------

export interface PathRoots {
  /** The media cache folder ("" when unknown). */
  cacheDir: string;
  /** The archive folder ("" when unknown). */
  archiveRoot: string;
}

function inside(path: string, dir: string): boolean {
  const d = dir.replace(/[\\/]+$/, '');
  if (!d) return false;
  return path.startsWith(d + '/') || path.startsWith(d + '\\');
}

/** Whether an asset path of a loaded project may reach the renderer: an http(s) URL, or an
 *  absolute path inside the media cache or the archive folder without ".." steps. */
export function isAllowedAssetPath(path: unknown, roots: PathRoots): boolean {
  if (typeof path !== 'string' || !path || path !== path.trim()) return false;
  if (/^https?:\/\/[^\s/]/i.test(path)) return true;
  if (!(path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path))) return false;
  if (/[\\/]\.\.?(?:[\\/]|$)/.test(path) || /[\0\r\n]/.test(path)) return false;
  return inside(path, roots.cacheDir) || inside(path, roots.archiveRoot);
}

const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);

export type ProjectParse = { ok: true; edl: Edl } | { ok: false; message: string };

const bad = (detail: string): ProjectParse => ({ ok: false, message: TEXTS.projectBad + detail });

/**
 * Reads a project file: the JSON, the document's shape (finite numbers, unique asset and clip
 * ids, known kinds), the asset paths, then `validateEdl`. A refusal answers "工程文件有问题：…".
 */
export function parseProject(textIn: string, roots: PathRoots): ProjectParse {
  let v: unknown;
  try {
    v = JSON.parse(textIn);
  } catch {
    return bad('不是有效的 JSON');
  }
  if (!isRecord(v)) return bad('内容不是一份剪辑表');
  if (!Array.isArray(v.assets) || !Array.isArray(v.tracks)) return bad('缺少素材或轨道');
  for (const k of ['version', 'fps', 'width', 'height'] as const) {
    if (!finite(v[k])) return bad(`${k} 不是数字`);
  }
  const assetIds = new Set<string>();
  for (const a of v.assets as unknown[]) {
    if (!isRecord(a) || typeof a.id !== 'string' || !a.id) return bad('有一条素材没有 id');
    if (assetIds.has(a.id)) return bad(`素材「${a.id}」重复了`);
    assetIds.add(a.id);
    if (a.kind !== 'video') return bad(`素材「${a.id}」的类型不认识`);
    if (!finite(a.duration) || !((a.duration as number) > 0)) return bad(`素材「${a.id}」的时长不对`);
    if (typeof a.hasAudio !== 'boolean') return bad(`素材「${a.id}」的声音标记不对`);
    if (!isAllowedAssetPath(a.path, roots)) return bad(`素材「${a.id}」的地址不能用`);
  }
  const trackIds = new Set<string>();
  for (const t of v.tracks as unknown[]) {
    if (!isRecord(t) || typeof t.id !== 'string' || !t.id || trackIds.has(t.id))
      return bad('轨道 id 缺失或重复');
    trackIds.add(t.id);
    if (t.kind !== 'video' && t.kind !== 'voice') return bad(`轨道「${t.id}」的类型不认识`);
    if (!Array.isArray(t.clips) || !finite(t.volume) || typeof t.muted !== 'boolean')
      return bad(`轨道「${t.id}」的内容不对`);
    const clipIds = new Set<string>();
    for (const c of t.clips as unknown[]) {
      if (!isRecord(c) || typeof c.id !== 'string' || !c.id) return bad('有一段没有 id');
      if (clipIds.has(c.id)) return bad(`片段「${c.id}」重复了`);
      clipIds.add(c.id);
      if (typeof c.assetId !== 'string') return bad(`片段「${c.id}」没有素材`);
      for (const k of ['srcIn', 'srcOut', 'at', 'speed', 'volume'] as const) {
        if (!finite(c[k])) return bad(`片段「${c.id}」的 ${k} 不是数字`);
      }
      const tr = c.transitionIn;
      if (!isRecord(tr) || !(EDL_TRANSITIONS as readonly unknown[]).includes(tr.type) || !finite(tr.dur))
        return bad(`片段「${c.id}」的转场不对`);
      if (typeof c.text !== 'string') return bad(`片段「${c.id}」的字幕不对`);
      if (!(EDL_FILTERS as readonly unknown[]).includes(c.filter)) return bad(`片段「${c.id}」的滤镜不认识`);
      if (typeof c.locked !== 'boolean' || !['studio', 'manual', 'ai'].includes(c.origin as string))
        return bad(`片段「${c.id}」的内容不对`);
    }
  }
  if (v.mark !== undefined && !isRecord(v.mark)) return bad('署名设置不对');
  const edl = v as unknown as Edl;
  const issues = validateEdl(edl);
  if (issues.length) return bad(issueText(issues[0]!));
  return { ok: true, edl };
}
