// The creation archive: the page's archive settings (which folder, automatic or not), the folder
// functions that ask the program to choose, keep, grant and reveal it, and the writers that put
// books, works, shot videos, assets and character pictures into it as ordinary files.
import { readBodyBytes } from '../api/http';
import { isDesktop } from '../desktop/bridge';
import { ensureArchiveRootCommand, grantArchiveDirCommand, revealDirCommand } from '../desktop/commands';
import { DesktopOnlyError } from '../desktop/desktopOnly';
import { fetchMediaToFile } from '../desktop/mediaFile';
import { ASSET_TYPE_LABELS, safeTitle, shotFileLabel } from './fileNames';
import { setArchiveRootSource, setAutoArchiveSchedulers } from '../stores/archiveHooks';
import {
  base64ToBytes,
  joinPath,
  makeDir,
  pathExists,
  pickFolder,
  writeBinaryFile,
  writeTextFile,
} from '../desktop/archiveFs';
import { errorTextOf, UNKNOWN_ERROR } from '../api/errors';

export const ARCHIVE_CFG_KEY = 'quorix_archive_cfg';
export const NOVEL_ARCHIVE_DELAY_MS = 3_000;
export const WORK_ARCHIVE_DELAY_MS = 5_000;
export const NO_ROOT_MESSAGE = '尚未设置归档目录';

export interface ArchiveConfig {
  root: string | null;
  auto: boolean;
  manual?: boolean;
  lastArchiveAt?: string;
  /** The automatic root the user was told of, so that it is told once. */
  toldRoot?: string;
}

export interface BulkArchiveResult {
  novels: number;
  works: number;
  assets: number;
  errors: string[];
}

export const IMAGE_MIME_EXTENSIONS: Readonly<Record<string, string>> = Object.freeze({
  'image/png': 'png',
  'image/jpeg': 'jpg',
  'image/webp': 'webp',
  'image/gif': 'gif',
  'image/svg+xml': 'svg',
});

// Shapes the writers read; the stores' records carry more.
export interface ArchiveChapter {
  no: number;
  title?: string;
  content?: string;
  wordCount?: number;
}
export interface ArchiveBook {
  id: string;
  title: string;
  category?: string;
  synopsis?: string;
  chapters: ArchiveChapter[];
  createdAt?: string;
  updatedAt?: string;
}
export interface ArchiveShot {
  shotNo?: number;
  shotType?: string;
  cameraMove?: string;
  duration?: number;
  description?: string;
  prompt?: string;
  negativePrompt?: string;
  status?: string;
  videoUrl?: string;
}
export interface ArchiveEpisode {
  no?: number;
  title?: string;
  hook?: string;
  twist?: string;
  synopsis?: string;
  shots?: ArchiveShot[];
}
export interface ArchiveWork {
  id: string;
  title: string;
  category?: string;
  mode?: string;
  stage?: string;
  scriptSource?: string;
  request?: { prompt?: string };
  product?: { name?: string; videoType?: string; platform?: string };
  novel?: { chapters?: unknown[] };
  episodes?: ArchiveEpisode[];
  [extra: string]: unknown;
}
export interface ArchiveAssetItem {
  id?: string;
  type: string;
  name?: string;
  dataUrl?: string;
  text?: string;
}
export interface ArchiveCharacterItem {
  id?: string;
  name?: string;
  style?: string;
  imageUrl?: string;
}

// ---- settings ----------------------------------------------------------------------------

function storage(): Storage | null {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

export function getArchiveConfig(): ArchiveConfig {
  let text: string | null = null;
  try {
    text = storage()?.getItem(ARCHIVE_CFG_KEY) ?? null;
  } catch {
    text = null;
  }
  if (text === null) return { root: null, auto: false };
  try {
    const v: unknown = JSON.parse(text);
    if (!v || typeof v !== 'object' || Array.isArray(v)) return { root: null, auto: false };
    const o = v as Record<string, unknown>;
    return {
      ...(o as Partial<ArchiveConfig>),
      root: typeof o.root === 'string' && o.root ? o.root : null,
      auto: o.auto === true,
    };
  } catch {
    return { root: null, auto: false };
  }
}

export function saveArchiveConfig(patch: Partial<ArchiveConfig>): ArchiveConfig {
  const merged: ArchiveConfig = { ...getArchiveConfig(), ...patch };
  try {
    storage()?.setItem(ARCHIVE_CFG_KEY, JSON.stringify(merged));
  } catch {
    /* a refused write keeps the settings for this page only */
  }
  return merged;
}

export function isArchiveSupported(): boolean {
  return isDesktop();
}

export function hasArchiveRoot(): boolean {
  return isDesktop() && !!getArchiveConfig().root;
}

function requireDesktop(): void {
  if (!isDesktop()) throw new DesktopOnlyError('archive');
}

/** The archive root for a writer; in a browser the desktop-only error comes first, whatever the
 *  stored settings say. */
function requireRoot(): string {
  requireDesktop();
  const root = getArchiveConfig().root;
  if (!root) throw new Error(NO_ROOT_MESSAGE);
  return root;
}

export async function grantArchiveRoot(): Promise<boolean> {
  if (!isDesktop()) return false;
  const root = getArchiveConfig().root;
  if (!root) return false;
  try {
    await grantArchiveDirCommand(root);
    return true;
  } catch {
    return false;
  }
}

export async function pickArchiveRoot(): Promise<ArchiveConfig> {
  requireDesktop();
  const folder = await pickFolder('选择创作档案保存位置');
  if (!folder) throw new Error('未选择目录');
  await grantArchiveDirCommand(folder).catch((e) => {
    throw new Error(errorTextOf(e, UNKNOWN_ERROR));
  });
  await makeDir(folder);
  for (const sub of ['小说', '视频', '素材']) await makeDir(joinPath(folder, sub));
  return saveArchiveConfig({ root: folder, manual: true });
}

/** The stored root the program is asked to keep: a hand-picked one, or an automatic VELORA folder. */
export function keptArchiveRoot(): string | null {
  const cfg = getArchiveConfig();
  if (!cfg.root) return null;
  if (cfg.manual === true) return cfg.root;
  const last =
    cfg.root
      .replace(/[\\/]+$/, '')
      .split(/[\\/]/)
      .pop() ?? '';
  return last.toLowerCase() === 'velora' ? cfg.root : null;
}

async function askRoot(current: string | null): Promise<string> {
  let answer: unknown;
  try {
    answer = await ensureArchiveRootCommand(current);
  } catch (e) {
    throw new Error(errorTextOf(e, UNKNOWN_ERROR));
  }
  if (typeof answer !== 'string' || !answer) throw new Error('没有找到可用的归档位置');
  return answer;
}

export async function ensureArchiveRoot(): Promise<ArchiveConfig> {
  requireDesktop();
  const before = getArchiveConfig();
  const root = await askRoot(keptArchiveRoot());
  return saveArchiveConfig({ root, manual: before.manual === true && before.root === root });
}

export async function redetectArchiveRoot(): Promise<ArchiveConfig> {
  requireDesktop();
  const root = await askRoot(null);
  return saveArchiveConfig({ root, manual: false });
}

/**
 * Where the automatic archive folder was made, told once per folder: the notice's text, and the
 * folder marked as told; null for a hand-picked folder, no folder, or one already told.
 */
export function takeArchiveRootNotice(): string | null {
  const cfg = getArchiveConfig();
  if (!cfg.root || cfg.manual === true || cfg.toldRoot === cfg.root) return null;
  saveArchiveConfig({ toldRoot: cfg.root });
  return `本地创作档案的文件夹已建在：${cfg.root}（可在「个人中心」更换）`;
}

export async function revealArchiveRoot(): Promise<void> {
  const root = requireRoot();
  try {
    await revealDirCommand(root);
  } catch (e) {
    throw new Error(errorTextOf(e, UNKNOWN_ERROR));
  }
}

// ---- names and texts ---------------------------------------------------------------------

function two(n: number): string {
  return String(n).padStart(2, '0');
}

/** The local date as year-month-day, for example 2025-03-07. */
export function dateStamp(d: Date = new Date()): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

function localDateTime(): string {
  return new Date().toLocaleString('zh-CN');
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v);
}

function bookFolder(root: string, title: unknown): string {
  return joinPath(root, '小说', `${safeTitle(title)}_${dateStamp()}`);
}

function workFolder(root: string, title: unknown): string {
  return joinPath(root, '视频', `${safeTitle(title)}_${dateStamp()}`);
}

function chapterHeading(no: unknown, title: unknown): string {
  const t = str(title);
  return `第${str(no)}章${t ? ' ' + t : ''}`;
}

function chapterFileName(ch: ArchiveChapter): string {
  const no = String(Math.trunc(Number(ch.no)) || 0).padStart(2, '0');
  return `第${no}章_${safeTitle(ch.title || '未命名', 30)}.md`;
}

export function wholeBookMarkdown(book: ArchiveBook, chapters: ArchiveChapter[]): string {
  const lines: string[] = [];
  lines.push(`# ${str(book.title)}`, '');
  lines.push(`> 分类：${str(book.category)} · ${chapters.length} 章 · 归档于 ${localDateTime()}`, '');
  if (book.synopsis) lines.push(`**简介**：${book.synopsis}`, '');
  const body = chapters
    .map((c) => `## ${chapterHeading(c.no, c.title)}\n\n${str(c.content)}`)
    .join('\n\n---\n\n');
  return lines.join('\n') + '\n' + body + '\n';
}

export async function archiveNovel(book: ArchiveBook): Promise<string> {
  const root = requireRoot();
  const folder = bookFolder(root, book.title);
  await makeDir(folder);
  const chapters = [...(Array.isArray(book.chapters) ? book.chapters : [])].sort(
    (a, b) => Number(a.no) - Number(b.no),
  );
  for (const ch of chapters) {
    if (!str(ch.content).trim()) continue;
    await writeTextFile(
      joinPath(folder, chapterFileName(ch)),
      `# ${chapterHeading(ch.no, ch.title)}\n\n${str(ch.content)}\n`,
    );
  }
  await writeTextFile(
    joinPath(folder, `全书_${safeTitle(book.title, 30)}.md`),
    wholeBookMarkdown(book, chapters),
  );
  const info = {
    id: book.id,
    title: book.title,
    category: book.category,
    chapterCount: chapters.length,
    wordCount: chapters.reduce((n, c) => n + (Number(c.wordCount) || 0), 0),
    createdAt: book.createdAt,
    updatedAt: book.updatedAt,
  };
  await writeTextFile(joinPath(folder, '作品信息.json'), JSON.stringify(info, null, 2));
  return folder;
}

const MODE_LABELS: Record<string, string> = { product: '商品视频', novel: '小说拍片' };
const SHOT_STATUS_LABELS: Record<string, string> = { done: '已完成', failed: '失败', rendering: '生成中' };

const orDash = (v: unknown) => str(v) || '—';

export function storyboardMarkdown(work: ArchiveWork): string {
  const lines: string[] = [];
  lines.push(`# ${str(work.title)}`);
  lines.push(
    `> 模式：${MODE_LABELS[str(work.mode)] ?? '短剧创作'} · 分类：${str(work.category)} · 剧本来源：${
      work.scriptSource === 'ai' ? 'AI' : '模板'
    } · 归档于 ${localDateTime()}`,
  );
  if (work.request?.prompt) lines.push(`> 故事：${work.request.prompt}`);
  if (work.product) {
    lines.push(
      `> 商品：${str(work.product.name)}（${str(work.product.videoType)} · ${str(work.product.platform)}）`,
    );
  }
  if (work.novel) {
    const n = Array.isArray(work.novel.chapters) ? work.novel.chapters.length : 0;
    lines.push(`> 原著：${n} 章小说拍片`);
  }
  lines.push('');
  for (const ep of Array.isArray(work.episodes) ? work.episodes : []) {
    lines.push(`## 第${str(ep.no)}集 · ${str(ep.title)}`);
    lines.push(
      `- 钩子：${orDash(ep.hook)}`,
      `- 反转：${orDash(ep.twist)}`,
      `- 简介：${orDash(ep.synopsis)}`,
      '',
    );
    for (const s of Array.isArray(ep.shots) ? ep.shots : []) {
      lines.push(
        `### 第${str(ep.no)}集 镜头${str(s.shotNo)} · ${str(s.shotType)} · ${str(s.cameraMove)} · ${str(s.duration)}s`,
      );
      lines.push(`- 画面：${str(s.description)}`, `- 提示词：${str(s.prompt)}`);
      if (s.negativePrompt) lines.push(`- 负向：${s.negativePrompt}`);
      const status = SHOT_STATUS_LABELS[str(s.status)] ?? '排队中';
      lines.push(`- 状态：${status}${s.videoUrl ? ' · 视频：' + s.videoUrl : ''}`, '');
    }
  }
  return lines.join('\n');
}

export type ProgressFn = (done: number, total: number) => void;

/**
 * Limits of every shot download of the archive: no byte for a minute, or half an hour in all,
 * ends it, so a stalled shot fails and the queue moves on to the next.
 */
export const ARCHIVE_DOWNLOAD_LIMITS = { idleMs: 60_000, timeoutMs: 30 * 60_000 } as const;

/** The body of a URL, chunk by chunk with progress; a failed answer throws "HTTP {status}". */
export async function downloadBytes(url: string, onProgress?: ProgressFn): Promise<Uint8Array> {
  const res = await fetch(url);
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const total = Number(res.headers.get('content-length')) || 0;
  return readBodyBytes(res, (got, whole) => onProgress?.(got, whole ? total || got : total));
}

export async function archiveShotFile(
  folder: string,
  episodeNo: unknown,
  shotNo: unknown,
  url: string,
  name: unknown,
  onProgress?: ProgressFn,
): Promise<string | null> {
  const path = joinPath(folder, `${shotFileLabel({ shotNo, episodeNo, name })}.mp4`);
  try {
    if (/^data:/i.test(url)) {
      const comma = url.indexOf(',');
      const bytes = base64ToBytes(comma >= 0 ? url.slice(comma + 1) : '');
      await writeBinaryFile(path, bytes);
      onProgress?.(bytes.length, bytes.length);
      return path;
    }
    if (/^https?:\/\//i.test(url)) {
      // Streamed to the file through its temporary neighbour; only a video or picture is written.
      await fetchMediaToFile(url, path, {
        ...ARCHIVE_DOWNLOAD_LIMITS,
        onProgress: (loaded, total) => onProgress?.(loaded, total ?? 0),
      });
      return path;
    }
    return null;
  } catch (err) {
    console.warn(`镜头视频归档失败（第${str(episodeNo)}集 镜${str(shotNo)}）`, err);
    return null;
  }
}

export async function archiveWork(work: ArchiveWork): Promise<string> {
  const root = requireRoot();
  const folder = workFolder(root, work.title);
  await makeDir(folder);
  await writeTextFile(joinPath(folder, '分镜剧本.md'), storyboardMarkdown(work));
  await writeTextFile(
    joinPath(folder, '作品信息.json'),
    JSON.stringify(JSON.parse(JSON.stringify(work)), null, 2),
  );
  let count = 0;
  for (const ep of Array.isArray(work.episodes) ? work.episodes : []) {
    for (const s of Array.isArray(ep.shots) ? ep.shots : []) {
      if (s.status !== 'done' || !s.videoUrl) continue;
      if (await archiveShotFile(folder, ep.no, s.shotNo, s.videoUrl, work.title)) count++;
    }
  }
  if (count > 0) console.info(`[archive] ${str(work.title)} 已归档 ${count} 个镜头视频`);
  return folder;
}

/** The most numbered variants ("name(2)" … "name(99)") tried for a file name already held. */
export const MAX_NAME_VARIANT = 99;

/** "<stem>.<ext>", or "<stem>(n).<ext>" for n ≥ 2. */
export function numberedName(stem: string, ext: string, n: number): string {
  return n <= 1 ? `${stem}.${ext}` : `${stem}(${n}).${ext}`;
}

/**
 * Fetches one shot video into `视频/<title>_<date>/` of the archive folder; only a video or picture
 * is written, chunk by chunk through a temporary neighbour. A file name that `taken` reports held
 * (another shot's file, or one already there) becomes "<label>(2).mp4" and so on. Answers the
 * folder and the file written, or null when nothing was written; never throws.
 */
export async function archiveShotVideo(opts: {
  url: string;
  title: string;
  episodeNo: unknown;
  shotNo: unknown;
  onProgress?: ProgressFn;
  taken?: (file: string) => boolean | Promise<boolean>;
}): Promise<{ dir: string; file: string } | null> {
  const root = getArchiveConfig().root;
  if (!opts?.url || !root) return null;
  if (!/^(https?|data):/i.test(opts.url)) return null;
  try {
    const dir = workFolder(root, opts.title);
    await makeDir(dir);
    const label = shotFileLabel({ shotNo: opts.shotNo, episodeNo: opts.episodeNo, name: opts.title });
    let file = '';
    for (let n = 1; n <= MAX_NAME_VARIANT && !file; n++) {
      const candidate = joinPath(dir, numberedName(label, 'mp4', n));
      const held = (await opts.taken?.(candidate)) === true || (await pathExists(candidate));
      if (!held) file = candidate;
    }
    if (!file) {
      console.warn('[archive] 同名的镜头视频太多，没有归档', label);
      return null;
    }
    await fetchMediaToFile(opts.url, file, {
      ...ARCHIVE_DOWNLOAD_LIMITS,
      onProgress: (loaded, total) => opts.onProgress?.(loaded, total ?? 0),
    });
    return { dir, file };
  } catch (err) {
    console.warn('[archive] 单镜归档失败', errorTextOf(err, UNKNOWN_ERROR));
    return null;
  }
}

export function decodeDataUrl(text: unknown): { bytes: Uint8Array; mime: string; ext: string } | null {
  if (typeof text !== 'string') return null;
  const m = /^data:([^;,]*)((?:;[^;,]*)*?)(;base64)?,(.*)$/is.exec(text);
  if (!m) return null;
  const mime = (m[1] || '').toLowerCase();
  const ext = IMAGE_MIME_EXTENSIONS[mime] ?? 'png';
  try {
    const bytes = m[3] ? base64ToBytes(m[4]!) : new TextEncoder().encode(decodeURIComponent(m[4]!));
    return { bytes, mime, ext };
  } catch {
    return null;
  }
}

export async function archiveAsset(asset: ArchiveAssetItem): Promise<string | null> {
  const root = requireRoot();
  const folder = joinPath(root, '素材');
  await makeDir(folder);
  const label = ASSET_TYPE_LABELS[asset.type] ?? asset.type;
  const base = `${label}_${safeTitle(asset.name, 30)}_${dateStamp()}`;
  if (asset.dataUrl) {
    const decoded = decodeDataUrl(asset.dataUrl);
    if (!decoded) return null;
    const path = joinPath(folder, `${base}.${decoded.ext}`);
    await writeBinaryFile(path, decoded.bytes);
    return path;
  }
  if (asset.text) {
    const path = joinPath(folder, `${base}.txt`);
    await writeTextFile(path, `${str(asset.name)}\n\n${asset.text}\n`);
    return path;
  }
  return null;
}

export async function archiveCharacter(character: ArchiveCharacterItem): Promise<string | null> {
  const root = requireRoot();
  if (!character.imageUrl || !/^data:/i.test(character.imageUrl)) return null;
  const decoded = decodeDataUrl(character.imageUrl);
  if (!decoded) return null;
  const folder = joinPath(root, '素材');
  await makeDir(folder);
  const path = joinPath(
    folder,
    `角色_${safeTitle(character.name, 20)}_${safeTitle(character.style, 20)}_${dateStamp()}.${decoded.ext}`,
  );
  await writeBinaryFile(path, decoded.bytes);
  return path;
}

// ---- automatic archive ---------------------------------------------------------------------

/** An automatic archive waiting for its delay: its timer and its write. */
interface PendingArchive {
  timer: ReturnType<typeof setTimeout>;
  run: () => Promise<unknown>;
  warning: string;
  /** After a write that went. */
  done?: () => void;
}

const novelTimers = new Map<string, PendingArchive>();
const workTimers = new Map<string, PendingArchive>();
/** The automatic writes under way. */
const archiving = new Set<Promise<void>>();

function autoOn(): boolean {
  return hasArchiveRoot() && getArchiveConfig().auto === true;
}

function noteArchived(): void {
  saveArchiveConfig({ lastArchiveAt: new Date().toISOString() });
}

function startArchive(p: PendingArchive): void {
  const job = p.run().then(
    () => {
      noteArchived();
      p.done?.();
    },
    (err) => console.warn(p.warning, err),
  );
  archiving.add(job);
  void job.finally(() => archiving.delete(job));
}

function debounce(
  timers: Map<string, PendingArchive>,
  id: string,
  delay: number,
  run: () => Promise<unknown>,
  warning: string,
  done?: () => void,
): void {
  const pending = timers.get(id);
  if (pending) clearTimeout(pending.timer);
  const entry: PendingArchive = {
    timer: setTimeout(() => {
      timers.delete(id);
      startArchive(entry);
    }, delay),
    run,
    warning,
    done,
  };
  timers.set(id, entry);
}

// ---- books whose archive copy is behind --------------------------------------------------
// A book saved with the automatic archive on is owed its archive copy until the copy is written:
// the page may go before the archive's delay is over (a window closed, a page that ended), and
// the next start writes what is still owed.

export const ARCHIVE_OWED_KEY = 'quorix_archive_owed_v1';

function owedBooks(): string[] {
  try {
    const v: unknown = JSON.parse(storage()?.getItem(ARCHIVE_OWED_KEY) ?? '[]');
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x !== '') : [];
  } catch {
    return [];
  }
}

function setOwedBooks(ids: readonly string[]): void {
  try {
    if (ids.length) storage()?.setItem(ARCHIVE_OWED_KEY, JSON.stringify([...new Set(ids)]));
    else storage()?.removeItem(ARCHIVE_OWED_KEY);
  } catch {
    /* a refused write: the copy is owed for this page only */
  }
}

function owe(id: string): void {
  const ids = owedBooks();
  if (!ids.includes(id)) setOwedBooks([...ids, id]);
}

/** The book's copy was written: owed no more, unless a newer save waits for its own write. */
function paid(id: string): void {
  if (novelTimers.has(id)) return;
  setOwedBooks(owedBooks().filter((x) => x !== id));
}

export function scheduleNovelArchive(book: ArchiveBook): void {
  if (!autoOn() || !book) return;
  const id = str(book.id);
  owe(id);
  debounce(
    novelTimers,
    id,
    NOVEL_ARCHIVE_DELAY_MS,
    () => archiveNovel(book),
    '[archive] 小说自动归档失败',
    () => paid(id),
  );
}

/**
 * Writes the books' archive copies waiting for their delay now, and answers once they and the
 * copies under way are written (or failed): the page loads again only after that.
 */
export async function flushNovelArchives(): Promise<void> {
  for (const [id, p] of [...novelTimers]) {
    clearTimeout(p.timer);
    novelTimers.delete(id);
    startArchive(p);
  }
  await Promise.all([...archiving]);
}

/**
 * At start: writes the archive copy of each book still owed one (from `books`, the stored
 * shelf); a book no longer on the shelf is owed nothing. Answers how many were written.
 */
export async function archiveOwedNovels(books: readonly ArchiveBook[]): Promise<number> {
  const ids = owedBooks();
  if (!ids.length || !autoOn()) return 0;
  let written = 0;
  for (const id of ids) {
    const book = books.find((b) => str(b?.id) === id);
    if (book) {
      try {
        await archiveNovel(book);
        written++;
      } catch (err) {
        console.warn('[archive] 小说自动归档失败', err);
        continue;
      }
    }
    paid(id);
  }
  if (written) noteArchived();
  return written;
}

export function scheduleWorkArchive(work: ArchiveWork): void {
  if (!autoOn() || !work) return;
  if (work.stage === 'scripting' || !Array.isArray(work.episodes) || work.episodes.length === 0) return;
  debounce(
    workTimers,
    str(work.id),
    WORK_ARCHIVE_DELAY_MS,
    () => archiveWork(work),
    '[archive] 作品自动归档失败',
  );
}

/** Archives an asset (an item with a `type`) or a character at once; never throws. */
export function autoArchiveAsset(item: ArchiveAssetItem | ArchiveCharacterItem): void {
  if (!autoOn() || !item) return;
  const job =
    'type' in item && (item as ArchiveAssetItem).type !== undefined
      ? archiveAsset(item as ArchiveAssetItem)
      : archiveCharacter(item as ArchiveCharacterItem);
  job.then(
    // Nothing written (no picture to keep) is no archive.
    (path) => {
      if (path) noteArchived();
    },
    (err) => console.warn('[archive] 素材自动归档失败', err),
  );
}

/** Test support: drops the pending automatic archives. */
export function cancelPendingArchives(): void {
  for (const t of [...novelTimers.values(), ...workTimers.values()]) clearTimeout(t.timer);
  novelTimers.clear();
  workTimers.clear();
}

export async function archiveAll(
  books: ArchiveBook[],
  works: ArchiveWork[],
  assets: ArchiveAssetItem[],
  characters: ArchiveCharacterItem[],
): Promise<BulkArchiveResult> {
  // Refused as a whole in a browser, so that the caller opens the notice once.
  requireDesktop();
  const result: BulkArchiveResult = { novels: 0, works: 0, assets: 0, errors: [] };
  for (const b of books ?? []) {
    try {
      await archiveNovel(b);
      result.novels++;
    } catch (e) {
      result.errors.push(`故事《${str(b?.title)}》：${errorTextOf(e, UNKNOWN_ERROR)}`);
    }
  }
  for (const w of works ?? []) {
    try {
      await archiveWork(w);
      result.works++;
    } catch (e) {
      result.errors.push(`作品「${str(w?.title)}」：${errorTextOf(e, UNKNOWN_ERROR)}`);
    }
  }
  for (const a of assets ?? []) {
    try {
      if (await archiveAsset(a)) result.assets++;
    } catch (e) {
      result.errors.push(`素材「${str(a?.name)}」：${errorTextOf(e, UNKNOWN_ERROR)}`);
    }
  }
  for (const c of characters ?? []) {
    try {
      if (await archiveCharacter(c)) result.assets++;
    } catch (e) {
      result.errors.push(`角色「${str(c?.name)}」：${errorTextOf(e, UNKNOWN_ERROR)}`);
    }
  }
  // The time of the last archive is the time something was actually written.
  if (result.novels + result.works + result.assets > 0) noteArchived();
  return result;
}

// Saves of books, works and assets reach the automatic archive, and the stores the archive root,
// through these hooks.
setAutoArchiveSchedulers({
  novel: (item) => scheduleNovelArchive(item as ArchiveBook),
  work: (item) => scheduleWorkArchive(item as ArchiveWork),
  asset: (item) => autoArchiveAsset(item as ArchiveAssetItem | ArchiveCharacterItem),
});
setArchiveRootSource({
  current: () => getArchiveConfig().root,
  ensure: async () => (await ensureArchiveRoot()).root,
});
