// The editor page's rules that need no page: the source list, the hand-off take-in, applying an
// operation with undo, the issue texts, the unsaved rule, names, the checks of a loaded project,
// the export error mapping and result texts, the diagnosis texts and the tools' status lines.
import {
  clipLength,
  EDL_EPS,
  EDL_FILTERS,
  EDL_TRANSITIONS,
  editLength,
  EdlError,
  mainTrack,
  timelineOrder,
  validateEdl,
  type Edl,
  type EdlClip,
  type EdlFilterName,
  type EdlIssue,
  type EdlTransitionType,
} from '../../domain/edl';
import {
  appendSource,
  edlFromSource,
  HEAD_TRIM_MIN,
  setCutTransitions,
  trimClipHeads,
  type EditSource,
  type PathResolver,
} from '../../domain/edlOps';
import type { EditUndoStack } from '../../domain/undo';
import { sanitizeFileName, truncateCodePoints } from '../../archive/fileNames';
import type { ClipDiagnosis, RenderEdlResult } from '../../desktop/commands';
import type { RenderJob, StudioTask } from '@/api/studio';
import type { EditHandoff, EditHandoffClip } from '@/stores/handoffs/editHandoff';
import { timeText } from './timelineView';
import { isRecord, trimmedOf } from '@/domain/guards';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';

// ---- labels ------------------------------------------------------------------------------------

export const VERDICT_LABELS: Readonly<Record<string, string>> = {
  ok: '✔ 可用',
  trim: '✂ 可裁',
  regenerate: '↻ 建议重生成',
  invalid: '⚠ 探测失败',
};

export const TRANSITION_LABELS: Readonly<Record<EdlTransitionType, string>> = {
  cut: '硬切',
  fade: '淡入',
  dip: '闪黑',
  wipe: '划像',
};

export const FILTER_LABELS: Readonly<Record<EdlFilterName, string>> = {
  none: '原色',
  warm: '暖调',
  cool: '冷调',
  vivid: '浓郁',
  bw: '黑白',
  film: '胶片',
};

export const FILTER_PREVIEWS: Readonly<Record<EdlFilterName, string>> = {
  none: 'none',
  warm: 'sepia(0.22) saturate(1.06)',
  cool: 'hue-rotate(10deg) saturate(1.02)',
  vivid: 'saturate(1.35) contrast(1.08)',
  bw: 'grayscale(1)',
  film: 'contrast(1.12) saturate(0.88) sepia(0.12)',
};

export const SPEED_PRESETS = [0.5, 1, 1.5, 2, 4] as const;
export const DEFAULT_TRANSITION_SEC = 0.4;
export const PROBE_TIMEOUT_MS = 8_000;
export const PROJECT_NAME_MAX = 24;
export const DEFAULT_PROJECT_NAME = '未命名工程';
export const DEFAULT_EXPORT_TITLE = '成片';

export const TEXTS = {
  empty: '还没有可剪的成片',
  emptyHint:
    '先在「故事创作」里点一章的「视频」，到分镜创作出几条镜头视频（进度在「出片任务」里看），再回来剪。',
  allDeleted: '片段都被删光了 —— 点「还原」从头再来。',
  loadFailed: '读取作品失败：',
  handoffMergeFailed: '合并到剪辑时有一段接不上：',
  handoffNone: '从「出片任务」带过来的那几段都取不到，先按最近一条成片剪',
  opFailed: '这一步没成功：',
  movedReordered: '已按新位置调整顺序',
  movedGap: '已移动。中间留出的空隙在成片里是黑场，可用「贴齐」消掉',
  gapOverlay: '空隙 · 成片里是黑场',
  playerError: '这条片子暂时取不到（链接可能过期了），点「刷新」换一份新地址',
  splitInGap: '播放头落在空隙上 —— 先把它挪到要切的位置',
  splitAtEdge: '播放头太靠近片段边缘了 —— 往里挪一点再切',
  diagnoseFailed: '检查没成功：',
  regenerate: '这一镜裁完也不够用，建议回「分镜创作」把这一镜重出一遍，而不是硬裁。',
  noRoot: '没有找到可保存的位置',
  saveFailed: '保存工程失败：',
  saveAsPrompt: '存成另一个工程，原来的工程不受影响。',
  saveAsTitle: '另存为',
  emptyName: '工程名不能为空',
  saveAsFailed: '另存为失败：',
  listFailed: '读不到工程列表：',
  projectGone: '这个工程文件不见了',
  projectBad: '工程文件有问题：',
  openFailed: '打开工程失败：',
  deleteTitle: '删除工程',
  deleteFailed: '删除工程失败：',
  unsavedTitle: '有改动未保存',
  unsavedGo: '不保存，继续',
  unsavedStay: '留在这里',
  pathsRefreshed: '素材地址已刷新',
  pathsFresh: '素材已经是最新的了',
  addFailed: '没能加入时间轴：',
  duplicateTitle: '有重复素材',
  duplicateGo: '仍要加入',
  exportFailed: '导出没成功：',
  exportPreparing: '正在准备渲染…',
  exportDone: '导出完成：',
  revealFailed: '打不开那个目录：',
} as const;

// ---- sources -----------------------------------------------------------------------------------

/** One entry of the page's source list. */
export interface EditPageSource extends EditSource {
  kind: 'video';
  status: string;
  title: string;
  downloadUrl?: string | null;
  bookTitle?: string;
  chapterNo?: number;
  chapterTitle?: string;
  shotIndex?: number;
  shotPart?: number;
  externalFrom?: string;
  /** The render job a shot of one came from. */
  externalJobId?: string;
  ratio?: string;
  modelLabel?: string;
  credits?: number;
  createdAt: number;
  updatedAt?: number;
}

const positive = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

function timeOf(v: unknown): number {
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  if (typeof v === 'string' && v) {
    const t = Date.parse(v);
    return Number.isFinite(t) ? t : 0;
  }
  return 0;
}

/** The studio's finished videos with an address, as sources. */
export function studioSources(items: readonly StudioTask[]): EditPageSource[] {
  const out: EditPageSource[] = [];
  for (const t of items ?? []) {
    if (t.kind !== 'video' || t.taskStatus !== 'succeed') continue;
    if (!trimmedOf(t.localVideoUrl) && !trimmedOf(t.videoUrl)) continue;
    out.push({
      kind: 'video',
      taskId: t.taskId,
      status: 'succeed',
      title: trimmedOf(t.title) || trimmedOf(t.prompt) || t.taskId,
      seconds: positive(t.seconds) || positive(t.duration),
      localVideoUrl: trimmedOf(t.localVideoUrl) || undefined,
      videoUrl: trimmedOf(t.videoUrl) || undefined,
      downloadUrl: trimmedOf(t.downloadUrl) || undefined,
      shots: Array.isArray(t.shots) ? (t.shots as { duration?: unknown }[]) : undefined,
      bookTitle: trimmedOf(t.bookTitle) || undefined,
      chapterNo: positive(t.chapterNo) || undefined,
      chapterTitle: trimmedOf(t.chapterTitle) || undefined,
      shotIndex: positive(t.shotIndex) || undefined,
      shotPart: positive(t.shotPart) || undefined,
      externalFrom: trimmedOf(t.externalFrom) || undefined,
      externalJobId: trimmedOf(t.externalJobId) || undefined,
      ratio: trimmedOf(t.ratio) || trimmedOf(t.aspectRatio) || undefined,
      modelLabel: trimmedOf(t.modelLabel) || undefined,
      credits: positive(t.credits) || undefined,
      createdAt: timeOf(t.createdAt),
    });
  }
  return out;
}

/** The succeeded shots of a finished render job with an address, as sources "rj-{job}-{i}". */
export function jobSources(job: RenderJob, resolve: (p: string) => string): EditPageSource[] {
  const out: EditPageSource[] = [];
  for (const s of job.shots ?? []) {
    if (s.status !== 'succeed') continue;
    const video = trimmedOf(s.videoUrl);
    const download = trimmedOf(s.downloadUrl);
    if (!video && !download) continue;
    const done = timeOf(s.doneAt) || timeOf(job.finishedAt);
    out.push({
      kind: 'video',
      taskId: `rj-${job.jobId}-${s.index}`,
      status: 'succeed',
      title: `${trimmedOf(job.title) || '队列作业'} · 镜头${s.index + 1}`,
      bookTitle: trimmedOf(job.bookTitle) || undefined,
      chapterNo: positive(job.chapterNo) || undefined,
      chapterTitle: trimmedOf(job.chapterTitle) || undefined,
      shotIndex: s.index + 1,
      shotPart: 1,
      externalFrom: 'renderQueue',
      externalJobId: job.jobId,
      videoUrl: resolve(video || download) || undefined,
      downloadUrl: resolve(download || video) || undefined,
      seconds: positive(s.seconds) || positive(s.duration),
      credits: positive(s.chargedCredits) || undefined,
      createdAt: done,
      updatedAt: done,
    });
  }
  return out;
}

/** By shot number then creation time when every source has one, else newest first. */
export function sortSources(list: readonly EditPageSource[]): EditPageSource[] {
  const all = list.length > 0 && list.every((s) => positive(s.shotIndex) > 0);
  return [...list].sort((a, b) =>
    all ? a.shotIndex! - b.shotIndex! || a.createdAt - b.createdAt : b.createdAt - a.createdAt,
  );
}

/** The key two copies of one shot share; null for a source without a shot number. */
export function mergeKey(s: EditPageSource): string | null {
  if (!(positive(s.shotIndex) > 0)) return null;
  const chapter =
    positive(s.chapterNo) > 0 ? `c${s.chapterNo}` : `t${s.bookTitle ?? ''}#${s.chapterTitle ?? ''}`;
  return `${chapter}|${s.shotIndex}|${positive(s.shotPart) || 1}`;
}

export function sourceScore(s: EditPageSource): number {
  return (
    (trimmedOf(s.localVideoUrl) ? 4 : 0) + (trimmedOf(s.ratio) ? 2 : 0) + (trimmedOf(s.modelLabel) ? 1 : 0)
  );
}

/** Copies of one shot kept once, at the first one's place; the higher score wins and the winner's
 *  missing details come from the other. */
export function mergeSources(list: readonly EditPageSource[]): EditPageSource[] {
  const out: EditPageSource[] = [];
  const at = new Map<string, number>();
  for (const s of list) {
    const key = mergeKey(s);
    const i = key === null ? undefined : at.get(key);
    if (key === null || i === undefined) {
      if (key !== null) at.set(key, out.length);
      out.push(s);
      continue;
    }
    const old = out[i]!;
    const [win, lose] = sourceScore(s) > sourceScore(old) ? [s, old] : [old, s];
    out[i] = {
      ...win,
      seconds: positive(win.seconds) || positive(lose.seconds),
      ratio: trimmedOf(win.ratio) || trimmedOf(lose.ratio) || undefined,
      modelLabel: trimmedOf(win.modelLabel) || trimmedOf(lose.modelLabel) || undefined,
      localVideoUrl: trimmedOf(win.localVideoUrl) || trimmedOf(lose.localVideoUrl) || undefined,
      bookTitle: trimmedOf(win.bookTitle) || trimmedOf(lose.bookTitle) || undefined,
      chapterTitle: trimmedOf(win.chapterTitle) || trimmedOf(lose.chapterTitle) || undefined,
    };
  }
  return out;
}

/** The list the page shows: studio videos, then the jobs' shots; sorted unless the jobs failed. */
export function buildSourceList(
  studio: readonly EditPageSource[],
  jobs: readonly EditPageSource[] | null,
): EditPageSource[] {
  const all = [...studio, ...(jobs ?? [])];
  return mergeSources(jobs === null ? all : sortSources(all));
}

// ---- the identity of a shot --------------------------------------------------------------------

/**
 * The names one render-job shot goes by: "{job}:{i}" when the render-jobs page hands it over,
 * "rj-{job}-{i}" in the source list and "{job}-{i}" as the service's own work item. An id's forms
 * are the id itself and the "{job}:{i}" readings of a "…-{i}" id.
 */
export function idForms(id: string): string[] {
  const out = [id];
  if (/^.+:\d+$/.test(id)) return out;
  const dash = /^(.+)-(\d+)$/.exec(id);
  if (dash) {
    out.push(`${dash[1]}:${dash[2]}`);
    const listed = /^rj-(.+)$/.exec(dash[1]!);
    if (listed) out.push(`${listed[1]}:${dash[2]}`);
  }
  return out;
}

/** "{job}:{i}" of a source that names its render job and shot; null otherwise. */
export function sourceShotKey(s: Pick<EditPageSource, 'externalJobId' | 'shotIndex'>): string | null {
  const job = trimmedOf(s.externalJobId);
  const n = positive(s.shotIndex);
  return job && Number.isInteger(n) && n >= 1 ? `${job}:${n - 1}` : null;
}

/** Whether a document's asset is the shot of a source: the same id, or the same job and shot. */
export function assetIsSource(assetId: string, s: EditPageSource): boolean {
  if (assetId === s.taskId) return true;
  const key = sourceShotKey(s);
  return key !== null && idForms(assetId).includes(key);
}

/** The sources under the ids of the document's assets they stand for, so that an address refresh
 *  finds a handed-over shot in the list. */
export function sourcesForAssets(edl: Edl, sources: readonly EditPageSource[]): EditPageSource[] {
  const out: EditPageSource[] = [...sources];
  for (const a of edl.assets) {
    if (sources.some((s) => s.taskId === a.id)) continue;
    const s = sources.find((x) => assetIsSource(a.id, x));
    if (s) out.push({ ...s, taskId: a.id });
  }
  return out;
}

/** The sources already on the timeline. */
export function sourcesOnTimeline(edl: Edl | null, sources: readonly EditPageSource[]): EditPageSource[] {
  if (!edl) return [];
  return sources.filter((s) => edl.assets.some((a) => assetIsSource(a.id, s)));
}

// ---- the hand-off -------------------------------------------------------------------------------

export interface HandoffTakeIn {
  edl: Edl | null;
  /** The ids of the hand-off clips used, in order. */
  used: string[];
  skipped: number;
  /** The message of the append that stopped the merging. */
  mergeError: string | null;
  label: { label: string; n: number };
  projectName: string;
  toast: string;
}

/**
 * Builds the timeline of a hand-off. `lengths` holds the found length of each clip (by index);
 * a clip without one is skipped and counted.
 */
export function takeInHandoff(
  handoff: EditHandoff,
  lengths: readonly number[],
  resolve: PathResolver,
): HandoffTakeIn {
  let edl: Edl | null = null;
  const used: string[] = [];
  let skipped = 0;
  let mergeError: string | null = null;
  handoff.clips.forEach((c: EditHandoffClip, i) => {
    if (mergeError !== null) return;
    const seconds = positive(lengths[i]);
    if (!(seconds > 0)) {
      skipped++;
      return;
    }
    const source: EditSource = { taskId: c.taskId, title: c.title, seconds, videoUrl: c.videoUrl };
    if (edl === null) {
      try {
        edl = edlFromSource(source, 'v1', resolve);
        used.push(c.taskId);
      } catch {
        skipped++;
      }
      return;
    }
    try {
      edl = appendSource(edl, 'v1', source, resolve, 'studio');
      used.push(c.taskId);
    } catch (e) {
      mergeError = errorTextOf(e, UNKNOWN_ERROR);
    }
  });
  const first = handoff.clips[0];
  const labelText = trimmedOf(handoff.label) || trimmedOf(first?.title) || '合并成片';
  const n = used.length;
  const toast =
    `已把 ${n} 段按镜序接上时间轴` + (skipped > 0 ? `（另有 ${skipped} 段取不到时长，没接进来）` : '');
  return {
    edl,
    used,
    skipped,
    mergeError,
    label: { label: labelText, n },
    projectName: projectNameOf(labelText),
    toast,
  };
}

/** A label or title as a project name: cut to 24 characters and made a file name. */
export function projectNameOf(label: string): string {
  return sanitizeFileName(truncateCodePoints(trimmedOf(label), PROJECT_NAME_MAX), DEFAULT_PROJECT_NAME);
}

// ---- operations ----------------------------------------------------------------------------------

export type OpOutcome =
  | { kind: 'unchanged' }
  | { kind: 'changed'; edl: Edl; issues: string[] }
  | { kind: 'refused'; level: 'warning'; message: string };

/**
 * Runs an operation on the document: an unchanged result does nothing; a change pushes the old
 * document on the stack. An `EdlError` answers its message, any other failure "这一步没成功：".
 */
export function applyOperation(edl: Edl, undo: EditUndoStack, op: (doc: Edl) => Edl): OpOutcome {
  let next: Edl;
  try {
    next = op(edl);
  } catch (e) {
    if (e instanceof EdlError) return { kind: 'refused', level: 'warning', message: e.message };
    return { kind: 'refused', level: 'warning', message: TEXTS.opFailed + errorTextOf(e, UNKNOWN_ERROR) };
  }
  if (next === edl) return { kind: 'unchanged' };
  undo.push(edl);
  return { kind: 'changed', edl: next, issues: issueTexts(next) };
}

const ISSUE_TEXTS: Partial<Record<string, string>> = {
  E_OVERLAP: '有两段叠在一起了 —— 点上方「贴齐」',
  E_SRC_OVERFLOW: '有一段裁到素材末尾之外了 —— 把它的右把手往里拖一点',
  E_SRC_EMPTY: '有一段长度变成 0 了 —— 撤销一步，或把它删掉',
  E_NO_ASSET: '有一段对应的素材找不到了 —— 重新「加入视频」一次',
  E_CUT_DUR: '硬切带了转场时长 —— 重新点一次「硬切」',
};

export function issueText(issue: EdlIssue): string {
  return ISSUE_TEXTS[issue.code] ?? issue.message;
}

export function issueTexts(edl: Edl): string[] {
  return validateEdl(edl).map(issueText);
}

/** The issue line: "⚠ " and the texts joined with "；"; "" without any. */
export function issueLine(texts: readonly string[]): string {
  return texts.length ? '⚠ ' + texts.join('；') : '';
}

/** The badges of a clip block, in order. */
export function clipBadges(c: EdlClip): string[] {
  const out: string[] = [];
  if (Math.abs(c.speed - 1) > EDL_EPS) out.push(`${c.speed}×`);
  if (c.transitionIn.type !== 'cut') out.push(TRANSITION_LABELS[c.transitionIn.type] ?? c.transitionIn.type);
  if (c.filter !== 'none') out.push(FILTER_LABELS[c.filter] ?? c.filter);
  if (c.text.trim()) out.push('字');
  return out;
}

export interface Gap {
  at: number;
  dur: number;
}

/** The gaps between main-track clips, from 0. */
export function gapsOf(edl: Edl | null): Gap[] {
  const track = edl ? mainTrack(edl) : undefined;
  if (!track) return [];
  const out: Gap[] = [];
  let end = 0;
  for (const c of timelineOrder(track.clips)) {
    if (c.at - end > EDL_EPS) out.push({ at: end, dur: c.at - end });
    end = Math.max(end, c.at + clipLength(c));
  }
  return out;
}

export const gapTitle = (g: Gap) => `空隙 ${g.dur.toFixed(2)} 秒 —— 成片里是黑场，点「贴齐」消掉`;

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

// ---- export ------------------------------------------------------------------------------------------

/** The export failure shown to the user. */
export function exportErrorText(message: string): string {
  if (/E_INVALID_EDL|不自洽/.test(message))
    return '剪辑表有一处对不上（多半是两段叠在一起），点上方「贴齐」再试一次';
  if (message.includes('重叠')) return '有两段叠在一起了，点上方「贴齐」再导出';
  if (/E_SRC_OVERFLOW|超出素材时长/.test(message)) return '有一段裁到素材末尾之外了，把它的右把手往里拖一点';
  return message;
}

export function exportSummary(r: RenderEdlResult): string {
  const parts = [`成片 ${r.durationSec.toFixed(1)} 秒`, `${r.segments} 段`];
  if (r.fillers > 0) parts.push(`${r.fillers} 处空隙补黑场`);
  return parts.join(' · ');
}

export const progressPercentText = (p: number) => `${(Number.isFinite(p) ? p : 0).toFixed(1)}%`;

// ---- diagnosis -----------------------------------------------------------------------------------------

export const verdictLabel = (v: string) => VERDICT_LABELS[v] ?? v;

export function isTrimmable(d: ClipDiagnosis | null | undefined): boolean {
  return !!d && d.suggest.verdict === 'trim' && d.suggest.keep > 0;
}

export interface DiagnosisView {
  verdict: string;
  midFrozen: string;
  reasons: string[];
  defects: string[];
  hints: string;
  trimButton: string;
  regenerate: string;
}

export function diagnosisView(d: ClipDiagnosis): DiagnosisView {
  const s = d.suggest;
  const auto = d.defects.filter((x) => x.auto);
  const others = d.defects.filter((x) => !x.auto);
  return {
    verdict: verdictLabel(s.verdict),
    midFrozen: s.midFrozen > 0 ? `· 中段静止 ${s.midFrozen.toFixed(2)} 秒` : '',
    reasons: [...s.reasons],
    defects: auto.map(
      (x) => `${x.label} ${x.start.toFixed(2)} ~ ${x.end.toFixed(2)} 秒${x.note ? ' ' + x.note : ''}`,
    ),
    hints: others.length
      ? `另有 ${others.length} 处提示（${others[0]!.label} 等）—— 属正常表现，没有动它。`
      : '',
    trimButton: isTrimmable(d) ? `一键裁掉首尾瑕疵（保留 ${s.keep.toFixed(2)} 秒）` : '',
    regenerate: s.verdict === 'regenerate' ? TEXTS.regenerate : '',
  };
}

export const trimmedToast = (d: ClipDiagnosis) =>
  `已裁掉 ${(d.duration - d.suggest.keep).toFixed(2)} 秒，可继续微调后导出`;

// ---- tools ---------------------------------------------------------------------------------------------

export type SplitCheck = { ok: true; clip: EdlClip; offset: number } | { ok: false; message: string };

/** Where "分割" cuts: the clip under the playhead, not within 0.05 s of either end. */
export function splitTarget(edl: Edl, playhead: number): SplitCheck {
  const track = mainTrack(edl);
  const clip = track
    ? timelineOrder(track.clips).find(
        (c) => c.at - EDL_EPS <= playhead && playhead < c.at + clipLength(c) - EDL_EPS,
      )
    : undefined;
  if (!clip) return { ok: false, message: TEXTS.splitInGap };
  const offset = playhead - clip.at;
  if (offset < 0.05 || clipLength(clip) - offset < 0.05) return { ok: false, message: TEXTS.splitAtEdge };
  return { ok: true, clip, offset };
}

export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const one = (n: number) => n.toFixed(1);

export interface BatchResult {
  edl: Edl;
  status: string;
}

/** The batch head trim and its status line. */
export function batchHeadTrim(edl: Edl, seconds: number): BatchResult {
  const value = clamp(Number.isFinite(seconds) ? seconds : 0, 0, 3);
  if (!(value > 0)) return { edl, status: '先填一个大于 0 的秒数：整批按它掐掉每段开头' };
  const track = mainTrack(edl)!;
  const next = trimClipHeads(edl, track.id, value);
  if (next === edl)
    return { edl, status: `每段都已经掐到最短了（再掐就不足 ${HEAD_TRIM_MIN} 秒），这次没有改动` };
  const before = new Map(track.clips.map((c) => [c.id, c]));
  const after = mainTrack(next)!.clips;
  let shortened = 0;
  let total = 0;
  for (const c of after) {
    const old = before.get(c.id);
    if (old && c.srcIn - old.srcIn > EDL_EPS) {
      shortened++;
      total += clipLength(old) - clipLength(c);
    }
  }
  const untouched = after.length - shortened;
  let status = `已给 ${shortened} 段掐掉开头（每段最多 ${value} 秒，合计短了 ${one(total)} 秒）`;
  if (untouched > 0) status += `；${untouched} 段已到最短、没动`;
  return { edl: next, status: status + ' · Ctrl+Z 可整体撤销' };
}

/** The batch transition of every cut and its status line. */
export function batchTransition(edl: Edl, type: EdlTransitionType, seconds: number): BatchResult {
  const track = mainTrack(edl)!;
  const dur = Number.isFinite(seconds) ? clamp(seconds, 0.05, 2) : DEFAULT_TRANSITION_SEC;
  const next = setCutTransitions(edl, track.id, type, dur);
  const cuts = track.clips.length - 1;
  const label = TRANSITION_LABELS[type];
  if (next === edl) {
    return {
      edl,
      status:
        type === 'cut'
          ? '所有切镜本来就是硬切，这次没有改动'
          : `所有切镜本来就是「${label}」${one(dur)} 秒，这次没有改动`,
    };
  }
  return {
    edl: next,
    status:
      type === 'cut'
        ? `已把 ${cuts} 处切镜改成硬切（第 1 段没有上一段，本来就没有入场转场）`
        : `已给 ${cuts} 处切镜加上「${label}」${one(dur)} 秒（第 1 段不加） · 短段会自动收窄到本段时长 · Ctrl+Z 可整体撤销`,
  };
}

/** The clip panel's transition length bound: the clip length clamped to [0.05, 0.5]. */
export function transitionBound(clip: EdlClip): number {
  return clamp(clipLength(clip), 0.05, 0.5);
}

/** A speed entry: clamped to [0.25, 4]; null for an empty or non-number entry. */
export function speedEntry(v: unknown): number | null {
  if (v === '' || v === null || v === undefined) return null;
  const n = typeof v === 'number' ? v : Number(v);
  if (!Number.isFinite(n)) return null;
  return clamp(n, 0.25, 4);
}

/** "（原 …）" beside the total when the timeline length differs from the source's. */
export function originalLengthNote(edl: Edl | null, sourceSeconds: number): string {
  if (!edl || !(sourceSeconds > 0)) return '';
  const len = editLength(edl);
  return Math.abs(len - sourceSeconds) > 0.001 ? `（原 ${timeText(sourceSeconds)}）` : '';
}

/** The message of the duplicate question; null when none of the chosen is on the timeline. */
export function duplicateQuestion(dups: readonly EditPageSource[]): string | null {
  if (!dups.length) return null;
  const names = dups
    .slice(0, 3)
    .map((s) => s.title)
    .join('、');
  return `其中 ${dups.length} 条已经在时间轴上了：${names}${dups.length > 3 ? ' 等' : ''}。再加一遍会在末尾重复出现（同一镜放两次），确定要继续吗？`;
}

export const addedToast = (n: number, total: number) =>
  `已把 ${n} 条视频接到时间轴末尾（合计 ${timeText(total)}）`;
