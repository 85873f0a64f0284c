// The works page's logic: which generations are listed, where each sits (work, chapter, kind), the
// tree and breadcrumbs, the order, the row texts, the placeholder colour, the market state of a
// work, the submission prefill and the reload cadence after opening. Beside the service's works it
// lists the videos made on this computer: the composed episodes and the edit exports.
import { resolveMediaUrl } from '@/api';
import { truncateCodePoints } from '@/archive/fileNames';
import type { LocalOutput } from '@/archive/localOutputs';
import { isSafePictureSrc } from '@/domain/pictureSrc';
import type { LightboxItem } from '@/components/dialogRules';
import type { CaseHandoff } from '@/stores/casesTypes';
import type { DeletedWorkRef } from '@/stores/handoffs/renderSync';
import { middleEllipsis, shotPartLabel, taskDisplayTitle, type StudioTask } from '@/api/studio';
import type { CaseSubmitShot, MarketCaseType, MyCaseWork } from '@/stores/caseMarket';
import { SEP, chapterLabel, keyOf, type Crumb, type ExplorerNode, type NodeIcon } from '../library/explorer';
import { textOf } from '@/domain/guards';

export const NO_GROUP = '未归类';
/** What the rows of the videos made on this computer are, and what playing one does. */
export const LOCAL_OUTPUTS_NOTE =
  '合成的成片（归档目录的「成片」文件夹）和剪辑导出的成片（「剪辑」文件夹）也列在这里：它们是这台电脑上的文件，「播放」用本机的播放器打开。';
export const RELOAD_MS = 3_000;
export const MAX_PENDING_RELOADS = 5;

export const WORK_KINDS = [
  'portrait',
  'scene',
  'product',
  'logo',
  'brand',
  'image',
  'video',
  'episode',
  'edit',
] as const;
export type WorkKind = (typeof WORK_KINDS)[number];
/** The kinds of the videos made on this computer (the service's videos are all "video"). */
const LOCAL_KINDS: readonly WorkKind[] = ['episode', 'edit'];
const PICTURE_KINDS: readonly WorkKind[] = WORK_KINDS.filter(
  (k) => k !== 'video' && !LOCAL_KINDS.includes(k),
);
export const WORK_KIND_LABELS: Readonly<Record<WorkKind, string>> = {
  video: '镜头视频',
  episode: '成片',
  edit: '剪辑成片',
  portrait: '角色定妆照',
  scene: '场景图',
  product: '商品图',
  logo: '品牌标志',
  brand: '品牌素材',
  image: '其它图片',
};
const KIND_ICONS: Record<WorkKind, NodeIcon> = {
  video: 'video',
  episode: 'video',
  edit: 'video',
  portrait: 'photo',
  scene: 'scene',
  product: 'asset',
  logo: 'asset',
  brand: 'asset',
  image: 'asset',
};
export const SHOT_MODE_LABELS: Readonly<Record<string, string>> = {
  single: '单镜',
  smart: '智能分镜',
  custom: '自定义分镜',
};
export const ASPECT_LABELS: Readonly<Record<string, string>> = {
  '16:9': '横屏 16:9',
  '9:16': '竖屏 9:16',
  '1:1': '方形 1:1',
  '3:4': '竖版 3:4',
};

const isPicture = (t: StudioTask) => t.kind === 'image';

/** Pictures with an image, and finished videos with an address. */
export function isShownWork(t: StudioTask): boolean {
  if (isPicture(t)) return Array.isArray(t.images) && t.images.length > 0;
  return t.taskStatus === 'succeed' && !!(t.videoUrl || t.localVideoUrl);
}

export function workKind(t: StudioTask): WorkKind {
  if (!isPicture(t)) return 'video';
  const k = textOf((t as { assetKind?: unknown }).assetKind).trim();
  return (PICTURE_KINDS as readonly string[]).includes(k) ? (k as WorkKind) : 'image';
}

export interface WorkPlace {
  work: string;
  no: number;
  chap: string;
}

export function workPlacement(t: StudioTask): WorkPlace {
  const no = Math.trunc(Number(t.chapterNo));
  const chap = textOf(t.chapterTitle).trim();
  if (textOf(t.bookTitle).trim() || no > 0 || chap) {
    return { work: textOf(t.bookTitle).trim() || NO_GROUP, no: no > 0 ? no : 0, chap };
  }
  const raw = textOf(t.title);
  const title = raw.trim();
  if (!title) return { work: NO_GROUP, no: 0, chap: '' };
  const at = raw.indexOf(' · ');
  if (at >= 0) return { work: raw.slice(0, at).trim() || NO_GROUP, no: 0, chap: raw.slice(at + 3).trim() };
  return { work: title, no: 0, chap: '' };
}

export interface WorkEntry {
  key: string;
  task: StudioTask;
  kind: WorkKind;
  place: WorkPlace;
  time: number;
  /** The search text, folded to lower case once. */
  folded: string;
  /** A video made on this computer (an episode or an edit export): its file. */
  local?: LocalOutput;
}

const timeOf = (v: unknown) => {
  const n = typeof v === 'number' ? v : Date.parse(textOf(v));
  return Number.isFinite(n) ? n : 0;
};

function withSearchText(e: Omit<WorkEntry, 'folded'>): WorkEntry {
  let folded: string | null = null;
  return Object.defineProperty(e, 'folded', {
    // Made on the first search, then kept for this list.
    get: () => (folded ??= workSearchText(e).toLowerCase()),
    enumerable: true,
  }) as WorkEntry;
}

export function workEntries(tasks: StudioTask[]): WorkEntry[] {
  return tasks.filter(isShownWork).map((task) =>
    withSearchText({
      key: task.taskId,
      task,
      kind: workKind(task),
      place: workPlacement(task),
      time: timeOf(task.createdAt),
    }),
  );
}

/** A title as the program writes it into an output's file name (the characters a file name may
 *  not hold become "_", dots and blanks go from both ends, 60 characters). */
export function outputFileStem(title: string): string {
  const replaced = [...title]
    .map((c) => (/["*/:<>?\\|]/.test(c) || (c.codePointAt(0) ?? 0) < 32 ? '_' : c))
    .join('')
    .trim()
    .replace(/^\.+|\.+$/g, '');
  return truncateCodePoints(replaced, 60);
}

/**
 * Where a video made on this computer sits in the tree, beside the service's works it was made
 * from: an episode under its work (the title in its file name, matched to the work's own spelling)
 * and the chapter of its number; an edit export named "<work> · <chapter>" (a chapter handed to
 * the editor) under that work and chapter, one named after a work under the work, others
 * unplaced.
 */
export function localOutputPlacement(o: LocalOutput, known: WorkEntry[]): WorkPlace {
  const workOf = (stem: string) => {
    const s = stem.trim();
    return (
      known.find((e) => e.place.work !== NO_GROUP && outputFileStem(e.place.work) === s)?.place.work ?? ''
    );
  };
  if (o.kind === 'episode')
    return { work: workOf(o.title) || o.title || NO_GROUP, no: o.episodeNo, chap: '' };
  const at = o.title.indexOf(' · ');
  if (at >= 0) {
    const work = workOf(o.title.slice(0, at)) || o.title.slice(0, at).trim() || NO_GROUP;
    const chap = o.title.slice(at + 3).trim();
    const same = known.find(
      (e) => e.place.work === work && (outputFileStem(e.place.chap) === chap || `第${e.place.no}章` === chap),
    );
    return same ? { work, no: same.place.no, chap: same.place.chap } : { work, no: 0, chap };
  }
  return { work: workOf(o.title) || NO_GROUP, no: 0, chap: '' };
}

/** The rows of the videos made on this computer, placed beside the service's works `known`. */
export function localWorkEntries(outputs: LocalOutput[], known: WorkEntry[]): WorkEntry[] {
  return outputs.map((o) => {
    const place = localOutputPlacement(o, known);
    const title =
      o.kind === 'episode' && o.episodeNo > 0
        ? `第${o.episodeNo}集 · ${place.work === NO_GROUP ? o.title : place.work}`
        : o.title;
    const task = { taskId: `local:${o.path}`, kind: 'video', title, taskStatus: 'succeed' } as StudioTask;
    return withSearchText({ key: task.taskId, task, kind: o.kind, place, time: o.mtime, local: o });
  });
}

export const isLocalWork = (e: WorkEntry): e is WorkEntry & { local: LocalOutput } => !!e.local;

export const worksWorkKey = (work: string) => keyOf('w', work);
export const worksChapterKey = (work: string, no: number) => keyOf('c', work, no);
export const worksKindKey = (work: string, no: number, kind: string) => keyOf('k', work, no, kind);
export const worksWorkLabel = (work: string) => (work === NO_GROUP ? NO_GROUP : `《${work}》`);

export interface WorksTree {
  nodes: ExplorerNode[];
  lists: Map<string, WorkEntry[]>;
  chapterLabels: Map<string, string>;
}

export function buildWorksTree(entries: WorkEntry[]): WorksTree {
  const lists = new Map<string, WorkEntry[]>([['all', entries]]);
  const chapterLabels = new Map<string, string>();
  // Each work, chapter and kind holds its own list, so no key is made per entry.
  type Chap = { no: number; chap: string; list: WorkEntry[]; kinds: Map<WorkKind, WorkEntry[]> };
  const works = new Map<string, { latest: number; list: WorkEntry[]; chapters: Map<number, Chap> }>();
  for (const e of entries) {
    const { work, no, chap } = e.place;
    let w = works.get(work);
    if (!w) works.set(work, (w = { latest: 0, list: [], chapters: new Map() }));
    w.list.push(e);
    w.latest = Math.max(w.latest, e.time);
    let c = w.chapters.get(no);
    if (!c) w.chapters.set(no, (c = { no, chap: '', list: [], kinds: new Map() }));
    c.list.push(e);
    if (!c.chap && chap) c.chap = chap;
    const kind = c.kinds.get(e.kind);
    if (kind) kind.push(e);
    else c.kinds.set(e.kind, [e]);
  }
  const nodes: ExplorerNode[] = [
    { key: 'all', label: '全部作品', count: entries.length, depth: 0, icon: 'root' },
  ];
  const order = [...works.entries()].sort(([a, x], [b, y]) =>
    a === NO_GROUP ? 1 : b === NO_GROUP ? -1 : y.latest - x.latest,
  );
  for (const [work, w] of order) {
    const chapters = [...w.chapters.values()].sort((a, b) =>
      a.no > 0 ? (b.no > 0 ? a.no - b.no : -1) : b.no > 0 ? 1 : 0,
    );
    lists.set(worksWorkKey(work), w.list);
    nodes.push({
      key: worksWorkKey(work),
      label: worksWorkLabel(work),
      count: w.list.length,
      depth: 1,
      icon: 'work',
      children: chapters.map((c) => {
        const key = worksChapterKey(work, c.no);
        const label = chapterLabel(c.no, c.chap);
        chapterLabels.set(key, label);
        lists.set(key, c.list);
        return {
          key,
          label,
          count: c.list.length,
          depth: 2,
          icon: 'chapter' as const,
          children: WORK_KINDS.filter((k) => c.kinds.has(k)).map((k) => {
            const kindList = c.kinds.get(k)!;
            lists.set(worksKindKey(work, c.no, k), kindList);
            return {
              key: worksKindKey(work, c.no, k),
              label: WORK_KIND_LABELS[k],
              count: kindList.length,
              depth: 3,
              icon: KIND_ICONS[k],
            };
          }),
        };
      }),
    });
  }
  return { nodes, lists, chapterLabels };
}

export function worksCrumbs(key: string, tree: WorksTree): Crumb[] {
  const crumbs: Crumb[] = [{ key: 'all', label: '全部作品' }];
  if (!tree.lists.has(key) || key === 'all') return crumbs;
  const [prefix, work = '', no = '0', kind = ''] = key.split(SEP);
  crumbs.push({ key: worksWorkKey(work), label: worksWorkLabel(work) });
  if (prefix === 'w') return crumbs;
  const ck = worksChapterKey(work, Number(no));
  crumbs.push({ key: ck, label: tree.chapterLabels.get(ck) ?? chapterLabel(Number(no), '') });
  if (prefix === 'k') crumbs.push({ key, label: WORK_KIND_LABELS[kind as WorkKind] ?? kind });
  return crumbs;
}

export function workSearchText(e: Pick<WorkEntry, 'task' | 'kind' | 'place'>): string {
  const t = e.task;
  return [
    taskDisplayTitle(t),
    textOf(t.prompt),
    textOf(t.subjectName),
    ...(Array.isArray(t.subjects) ? t.subjects.map(textOf) : []),
    e.place.work,
    e.place.chap,
    WORK_KIND_LABELS[e.kind],
  ].join(' ');
}

/** The videos made on this computer first (newest first), then the service's works: by shot
 *  number when every one has one, else newest first. */
export function orderWorks(list: WorkEntry[]): WorkEntry[] {
  const local = list.filter(isLocalWork).sort((a, b) => b.time - a.time);
  const rest = list.filter((e) => !e.local);
  const shot = (e: WorkEntry) => Number(e.task.shotIndex);
  if (rest.length && rest.every((e) => shot(e) > 0)) {
    return [...local, ...rest.sort((a, b) => shot(a) - shot(b) || a.time - b.time)];
  }
  return [...local, ...rest.sort((a, b) => b.time - a.time)];
}

/** h = (h × 31 + code) mod 360 over the characters. */
export function hueOf(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (h * 31 + id.charCodeAt(i)) % 360;
  return h;
}

export function placeholderBackground(id: string): string {
  const h = hueOf(id);
  return `linear-gradient(135deg, hsl(${h} 55% 42%), hsl(${(h + 40) % 360} 55% 30%))`;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export type NameFit = 'row' | 'card' | 'player';
const FITS: Record<NameFit, [number, number]> = { row: [20, 16], card: [26, 18], player: [34, 22] };

export function workName(t: StudioTask, fit: NameFit = 'row'): string {
  const raw = isPicture(t) ? textOf(t.subjectName).trim() || taskDisplayTitle(t) : taskDisplayTitle(t);
  if (raw) return middleEllipsis(raw, ...FITS[fit]);
  const time = timeOf(t.createdAt);
  if (!time) return '未命名';
  const d = new Date(time);
  return `未命名（${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}）`;
}

export function relativeTime(ms: number, now = Date.now()): string {
  if (!ms) return '';
  const s = (now - ms) / 1000;
  if (s < 60) return '刚刚';
  if (s < 3600) return `${Math.floor(s / 60)} 分钟前`;
  if (s < 86400) return `${Math.floor(s / 3600)} 小时前`;
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

const secondsOf = (t: StudioTask) => Number(t.seconds ?? t.duration) || 0;
const customCount = (t: StudioTask) =>
  t.shotMode === 'custom' ? Number(t.shotCount) || (Array.isArray(t.shots) ? t.shots.length : 0) : 0;

export function lengthText(t: StudioTask): string {
  if (isPicture(t)) return `${Number(t.n) || t.images?.length || 0} 张`;
  const n = customCount(t);
  return n ? `${secondsOf(t)}s · ${n} 段` : `${secondsOf(t)}s`;
}

export function creditsText(t: StudioTask): string {
  const c = Number(t.credits);
  return c > 0 ? ` · ${c} 积分` : '';
}

export const needsDownload = (t: StudioTask) => t.archiveState === 'unavailable';

/** A file's size for people: "820 KB", "12.3 MB", "1.20 GB". */
export function fileSizeText(bytes: number): string {
  if (!(bytes > 0)) return '0 KB';
  if (bytes < 1024 * 1024) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
  return `${(bytes / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

/** Where a video made on this computer lies, for its row: "成片/第1集_成片_茶馆夜话.mp4". */
export function localFileText(o: LocalOutput): string {
  return `${o.kind === 'episode' ? '成片' : '剪辑'}/${o.fileName}`;
}

export function descriptionText(t: StudioTask): string {
  const raw = isPicture(t)
    ? textOf(t.prompt).trim()
    : (Array.isArray(t.subjects) ? t.subjects.filter((s) => typeof s === 'string' && s) : []).join('、');
  if (!raw) return '—';
  return raw.length > 26 ? raw.slice(0, 26) + '…' : raw;
}

export function originText(e: WorkEntry): string {
  if (e.place.work === NO_GROUP) return '未标注';
  let s = `《${e.place.work}》`;
  if (e.place.no > 0) s += ` 第 ${e.place.no} 章`;
  const shot = shotPartLabel(e.task);
  if (shot) s += ` · ${shot}`;
  return s;
}

export function cardMeta(t: StudioTask): string {
  if (isPicture(t)) {
    const ratio = textOf(t.aspectRatio);
    return [`共 ${Number(t.n) || t.images?.length || 0} 张`, ASPECT_LABELS[ratio] ?? ratio]
      .filter(Boolean)
      .join(' · ');
  }
  const n = customCount(t);
  return [
    textOf(t.qualityLabel),
    `${secondsOf(t)}s`,
    textOf(t.ratio),
    SHOT_MODE_LABELS[textOf(t.shotMode)] ?? '',
    n ? `${n} 段` : '',
  ]
    .filter(Boolean)
    .join(' · ');
}

export function deletedRef(t: StudioTask): DeletedWorkRef {
  if (isPicture(t)) return { taskId: t.taskId };
  return { taskId: t.taskId, jobId: textOf(t.externalJobId), shotIndex: Number(t.shotIndex) || 0 };
}

export function downloadCandidates(t: StudioTask): string[] {
  const list = isPicture(t)
    ? [t.images?.[0]?.downloadUrl, t.images?.[0]?.url]
    : [t.downloadUrl, t.videoUrl, t.localDownloadUrl, t.localVideoUrl];
  return list.filter((u): u is string => typeof u === 'string' && u !== '');
}

export function playCandidates(t: StudioTask): string[] {
  return [t.videoUrl, t.localVideoUrl, t.downloadUrl, t.localDownloadUrl].filter(
    (u): u is string => typeof u === 'string' && u !== '',
  );
}

export function fileLabelInput(e: WorkEntry): { shotNo: number; episodeNo: number; name: string } {
  return {
    shotNo: Number(e.task.shotIndex) || 0,
    episodeNo: e.place.no,
    name: taskDisplayTitle(e.task) || 'AI视频',
  };
}

export function batchDeleteText(ok: number, failed: number): string {
  return failed ? `已删除 ${ok} 条，${failed} 条失败（可稍后重试）` : `已删除 ${ok} 条`;
}

// ---- market state ----------------------------------------------------------------------------

export type MarketState = { state: 'none' } | { state: 'submitted' | 'rejected'; label: string };

export function marketStateOf(taskId: string, submissions: MyCaseWork[]): MarketState {
  const mine = submissions.filter((s) => s.localWorkId === taskId);
  if (!mine.length) return { state: 'none' };
  const live = mine.filter((s) => s.status !== 'rejected');
  const pool = live.length ? live : mine;
  const latest = pool.reduce((a, b) => (textOf(b.submittedAt) > textOf(a.submittedAt) ? b : a));
  return {
    state: latest.status === 'rejected' ? 'rejected' : 'submitted',
    label: textOf(latest.statusLabel),
  };
}

export function marketTooltip(m: MarketState): string {
  if (m.state === 'submitted') return `已投稿：${m.label || '审核中'} —— 进度与收益看「作品市场 → 我的作品」`;
  if (m.state === 'rejected') return `上次投稿${m.label || '未通过'} —— 点这里重新投稿`;
  return '投稿到作品市场（需后台审核）';
}

export function alreadySubmittedText(m: MarketState): string {
  return `这条已经投过稿了（${(m.state !== 'none' && m.label) || '审核中'}）—— 进度和收益在「作品市场 → 我的作品」里`;
}

// ---- submission ------------------------------------------------------------------------------

export interface SubmitPrefill {
  caseType: MarketCaseType;
  title: string;
  genre?: string;
  summary: string;
  novelText: string;
  shots: CaseSubmitShot[];
  handoff: CaseHandoff | null;
  localWorkId: string;
  fromLabel: string;
}

const collapse = (v: string) => v.replace(/\s+/g, ' ').trim();
// Cut by characters (code points): an emoji is never halved.
const cut = (v: string, n: number) => {
  const head = truncateCodePoints(v, n);
  return head === v ? v : head + '…';
};

export function submitPrefill(t: StudioTask): SubmitPrefill {
  const prompt = textOf(t.prompt).trim();
  const base = {
    title: cut(collapse(prompt), 40),
    summary: cut(collapse(prompt), 120),
    novelText: prompt,
    localWorkId: t.taskId,
  };
  if (isPicture(t)) {
    return {
      ...base,
      caseType: 'image',
      shots: [],
      handoff: { studio: { mode: 'image', prompt } },
      fromLabel: `来自作品库的这张图片 · 共 ${Number(t.n) || t.images?.length || 0} 张`,
    };
  }
  const shots = (Array.isArray(t.shots) ? t.shots : []).map((s, i) => {
    const p = textOf((s as { prompt?: unknown }).prompt);
    const d = Number((s as { duration?: unknown }).duration);
    return { no: i + 1, desc: p, prompt: p, ...(Number.isFinite(d) && d > 0 ? { duration: d } : {}) };
  });
  const custom = t.shotMode === 'custom' && shots.length > 0;
  return {
    ...base,
    caseType: 'video',
    shots: custom ? shots : [],
    handoff: { studio: { mode: 'video', prompt, seconds: secondsOf(t) } },
    fromLabel: custom
      ? `来自作品库的这条视频 · 自定义分镜 ${shots.length} 镜（分镜一并提交）`
      : '来自作品库的这条视频 · 单镜 / 智能分镜（没有分段镜头可带）',
  };
}

export function materialLabel(caseType: string): string {
  return caseType === 'image'
    ? '作品说明'
    : caseType === 'novel'
      ? '创作素材'
      : caseType === 'script'
        ? '分集大纲 / 正文'
        : '说明';
}

export function missingItems(form: {
  title: string;
  summary: string;
  declareOriginal: 0 | 1 | null;
  declareUsedPlatformAi: 0 | 1 | null;
}): string[] {
  const out: string[] = [];
  if (!form.title.trim()) out.push('标题');
  if (!form.summary.trim()) out.push('简介');
  const open = [form.declareOriginal, form.declareUsedPlatformAi].filter((v) => v !== 0 && v !== 1).length;
  if (open) out.push(`原创性声明 ${open} 项`);
  return out;
}

// ---- reload cadence --------------------------------------------------------------------------

/** The wait before the next automatic load after `done` of them (1 = the opening load), or null
 *  for none: 3 s after the opening, then every 3 s while a video is pending, at most 5 more. */
export function nextReloadDelay(done: number, pending: boolean): number | null {
  if (done <= 0) return 0;
  if (done === 1) return RELOAD_MS;
  return pending && done < 2 + MAX_PENDING_RELOADS ? RELOAD_MS : null;
}

export const hasPendingVideo = (tasks: StudioTask[]) =>
  tasks.some((t) => !isPicture(t) && t.archiveState === 'pending');

/** A picture address that may be shown (the shared picture rule, after resolving service paths). */
export function safeThumb(url: string | undefined): string {
  const resolved = resolveMediaUrl(url ?? '');
  return isSafePictureSrc(resolved) ? resolved : '';
}

/** The row's line under the name: length, age and credits; for a file of this computer its size
 *  and age. */
export function workSubLine(e: WorkEntry, now = Date.now()): string {
  if (e.local) return `本机文件 ${fileSizeText(e.local.size)} · ${relativeTime(e.time, now)}`;
  return `${lengthText(e.task)} · ${relativeTime(e.time, now)}${creditsText(e.task)}`;
}

/** The first picture of a work that may be shown as its thumbnail, '' when none. */
export function workThumb(t: StudioTask): string {
  return t.images?.[0]?.url ? safeThumb(t.images[0].url) : '';
}

/** A picture work's images for the viewer, each titled by its place and described by its origin. */
export function pictureViewerList(e: WorkEntry): LightboxItem[] {
  const imgs = e.task.images ?? [];
  const desc = [
    e.place.work !== NO_GROUP ? `《${e.place.work}》` : '',
    e.place.no > 0 ? `第 ${e.place.no} 章` : '',
    e.task.subjectName ? `主体：${e.task.subjectName}` : '',
    e.task.prompt ?? '',
  ]
    .filter(Boolean)
    .join(' ｜ ');
  return imgs.map((img, i) => ({ src: safeThumb(img.url), title: `第 ${i + 1} / ${imgs.length} 张`, desc }));
}

/** Whether a failed download is the user's own cancel (nothing to report). */
export interface PlayToast {
  type: 'success' | 'warning';
  message: string;
  duration: number;
}

/** What 「播放」 of a video on this computer says: the player that really took the file, or the
 *  command's own words (no player was found, and the video's folder was opened instead). */
export function localPlayToast(fileName: string, outcome: { player: string } | { error: string }): PlayToast {
  if ('player' in outcome)
    return { type: 'success', message: `已用${outcome.player}打开：${fileName}`, duration: 3000 };
  return { type: 'warning', message: outcome.error, duration: 6000 };
}

export const isCancelText = (message: string) => /cancel|取消/i.test(message);
