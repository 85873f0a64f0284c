// Re-import from the creation archive: scan the archive folder, merge the dated snapshots of one
// book or work into one candidate, compare it with what the application holds, and bring the
// chosen ones back without overwriting newer data. Also the client-download information of the
// desktop-only notice.
import { apiGet } from '../api/client';
import { countChapterWords, listBooks, saveBook, type Book, type Chapter } from '../stores/novels';
import { listWorks, saveWork } from '../stores/worksPersistence';
import type { Work, WorkSummary } from '../stores/workTypes';
import { isDesktop } from '../desktop/bridge';
import { ensureArchiveRoot, getArchiveConfig } from './archive';
import { joinPath, readDirEntries, readJsonFile, readTextFile } from '../desktop/archiveFs';
import { isRecord, textOf } from '@/domain/guards';
import { errorTextOf, UNKNOWN_ERROR } from '../api/errors';

export interface ArchiveImportItemBase {
  kind: 'novel' | 'work';
  dir: string;
  dirName: string;
  id: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  inApp: boolean;
  newerInApp: boolean;
  snapshotCount: number;
}

export interface ArchiveNovelItem extends ArchiveImportItemBase {
  kind: 'novel';
  origId: string;
  idChanged: boolean;
  category: string;
  chapterCount: number;
  wordCount: number;
  synopsis: string;
  hasContent: boolean;
}

export interface ArchiveWorkItem extends ArchiveImportItemBase {
  kind: 'work';
  mode: string;
  stage: string;
  episodeCount: number;
  shotCount: number;
  raw: Record<string, unknown> & { episodes: unknown[] };
}

export type ArchiveImportItem = ArchiveNovelItem | ArchiveWorkItem;

export interface ArchiveScan {
  root: string;
  novels: ArchiveNovelItem[];
  works: ArchiveWorkItem[];
  errors: string[];
}

export interface ArchiveImportResult {
  imported: number;
  skipped: number;
  failed: number;
  messages: string[];
}

export interface ClientDownloadInfo {
  available: boolean;
  version: string | null;
  downloadUrl: string | null;
  packageSize: string | null;
  reason: string | null;
}

const CHAPTER_FILE = /^第\d+章.*\.md$/i;
const WHOLE_BOOK_FILE = /^全书_.*\.md$/i;
const INFO_FILE = '作品信息.json';
const DATE_SUFFIX = /_\d{4}-\d{2}-\d{2}$/;
const BOOK_HEADING = /^##[ \t]*第[ \t]*(\d+)[ \t]*章(.*)$/;
const SYNOPSIS_LINE = /^\*\*简介\*\*[:：](.*)$/;

function num(v: unknown): number {
  const n = Number(v);
  return Number.isFinite(n) ? n : 0;
}

// ---- file-name helpers -------------------------------------------------------------------

export function chapterNoFromFileName(name: string): number {
  const m = /^第(\d+)章/.exec(textOf(name));
  return m ? Number(m[1]) : 0;
}

export function chapterTitleFromFileName(name: string): string {
  return textOf(name)
    .replace(/^第\d+章_?/, '')
    .replace(/\.md$/i, '')
    .trim();
}

export function stripChapterHeading(content: string): string {
  return textOf(content)
    .replace(/^\s*#+[ \t]*第[ \t]*\d+[ \t]*章[^\n]*(\n|$)/, '')
    .trim();
}

function titleFromDirName(dirName: string): string {
  return dirName.replace(DATE_SUFFIX, '').trim();
}

function lines(t: string): string[] {
  return t.split(/\r?\n/);
}

function synopsisOf(whole: string): string {
  for (const l of lines(whole)) {
    const m = SYNOPSIS_LINE.exec(l);
    if (m) return m[1]!.trim();
  }
  return '';
}

function headingCount(whole: string): number {
  return lines(whole).filter((l) => BOOK_HEADING.test(l)).length;
}

function wholeBookHasBody(whole: string): boolean {
  return lines(whole).some((l) => {
    if (/^#{1,6}/.test(l) || /^>/.test(l) || /^-{3,}\s*$/.test(l) || SYNOPSIS_LINE.test(l)) return false;
    return l.trim() !== '';
  });
}

// ---- scan --------------------------------------------------------------------------------

interface BookRecord {
  dir: string;
  dirName: string;
  origId: string;
  title: string;
  category: string;
  chapterCount: number;
  wordCount: number;
  createdAt: string;
  updatedAt: string;
  synopsis: string;
  hasContent: boolean;
}

interface WorkRecord {
  dir: string;
  dirName: string;
  info: Record<string, unknown> & { episodes: unknown[] };
  shotCount: number;
}

async function readBookRecord(dir: string, dirName: string): Promise<BookRecord> {
  const files = (await readDirEntries(dir)).filter((e) => !e.isDirectory).map((e) => e.name);
  const info = await readJsonFile(joinPath(dir, INFO_FILE));
  const I = isRecord(info) ? info : {};
  const chapterFiles = files.filter((f) => CHAPTER_FILE.test(f));
  const title = textOf(I.title).trim() || titleFromDirName(dirName) || dirName;
  let chapterCount = num(I.chapterCount) || chapterFiles.length;
  let hasContent = num(I.wordCount) > 0;
  let synopsis = '';
  const wholeName = files.find((f) => WHOLE_BOOK_FILE.test(f));
  if (wholeName) {
    const whole = await readTextFile(joinPath(dir, wholeName));
    if (whole) {
      synopsis = synopsisOf(whole);
      const headings = headingCount(whole);
      if (headings > 0) {
        if (chapterCount === 0) chapterCount = headings;
        if (wholeBookHasBody(whole)) hasContent = true;
      }
    }
  }
  return {
    dir,
    dirName,
    origId: textOf(I.id).trim() || `book-archive-${dirName}`,
    title,
    category: textOf(I.category) || '未分类',
    chapterCount,
    wordCount: num(I.wordCount),
    createdAt: textOf(I.createdAt),
    updatedAt: textOf(I.updatedAt),
    synopsis,
    hasContent,
  };
}

function maxText(values: string[]): string {
  return values.reduce((m, v) => (v > m ? v : m), '');
}

function groupBy<T>(list: T[], key: (x: T) => string): T[][] {
  const groups = new Map<string, T[]>();
  for (const x of list) {
    const k = key(x);
    const g = groups.get(k);
    if (g) g.push(x);
    else groups.set(k, [x]);
  }
  return [...groups.values()];
}

function byText(a: string, b: string): number {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function mergeBookSnapshots(
  records: BookRecord[],
  books: Book[],
  now = Date.now(),
): ArchiveNovelItem[] {
  const groups = groupBy(records, (r) =>
    r.createdAt.trim() ? `${r.title.trim()}|${r.createdAt.trim()}` : `dir:${r.dirName}`,
  );
  const taken = new Set(books.map((b) => b.id));
  const items: ArchiveNovelItem[] = [];
  for (const group of groups) {
    const rep = [...group].sort(
      (a, b) =>
        Number(b.hasContent) - Number(a.hasContent) ||
        b.chapterCount - a.chapterCount ||
        b.wordCount - a.wordCount ||
        byText(b.updatedAt, a.updatedAt) ||
        byText(a.dirName, b.dirName),
    )[0]!;
    const updatedAt = maxText(group.map((r) => r.updatedAt)) || rep.updatedAt;
    const repTitle = rep.title.trim();
    const match =
      books.find((b) => b.id === rep.origId && repTitle !== '' && textOf(b.title).trim() === repTitle) ??
      books.find((b) => `${textOf(b.title)}|${textOf(b.createdAt)}` === `${rep.title}|${rep.createdAt}`);
    let id = rep.origId;
    let idChanged = false;
    if (taken.has(id) && !match) {
      id = `book-${now}${items.length}`;
      idChanged = true;
    }
    taken.add(id);
    items.push({
      kind: 'novel',
      dir: rep.dir,
      dirName: rep.dirName,
      id,
      origId: rep.origId,
      idChanged,
      title: rep.title,
      category: rep.category,
      chapterCount: rep.chapterCount,
      wordCount: rep.wordCount,
      synopsis: rep.synopsis,
      hasContent: rep.hasContent,
      createdAt: rep.createdAt || new Date(now).toISOString(),
      updatedAt,
      inApp: !!match,
      newerInApp: !!match && textOf(match.updatedAt) >= updatedAt,
      snapshotCount: group.length,
    });
  }
  return items;
}

function episodesOf(info: Record<string, unknown>): unknown[] {
  return Array.isArray(info.episodes) ? info.episodes : [];
}

function shotsIn(episodes: unknown[]): number {
  return episodes.reduce<number>(
    (n, ep) => n + (isRecord(ep) && Array.isArray(ep.shots) ? ep.shots.length : 0),
    0,
  );
}

/**
 * A work in the application is the same work when it has the same id, whatever its title now is:
 * a work renamed after its last archive must not be overwritten by an older snapshot.
 */
export function mergeWorkSnapshots(records: WorkRecord[], works: WorkSummary[]): ArchiveWorkItem[] {
  const groups = groupBy(records, (r) => textOf(r.info.id));
  return groups.map((group) => {
    const rep = [...group].sort(
      (a, b) =>
        b.shotCount - a.shotCount ||
        b.info.episodes.length - a.info.episodes.length ||
        byText(textOf(b.info.updatedAt), textOf(a.info.updatedAt)) ||
        byText(a.dirName, b.dirName),
    )[0]!;
    const updatedAt = maxText(group.map((r) => textOf(r.info.updatedAt))) || textOf(rep.info.updatedAt);
    const id = textOf(rep.info.id);
    const match = works.find((w) => w.id === id);
    return {
      kind: 'work' as const,
      dir: rep.dir,
      dirName: rep.dirName,
      id,
      title: textOf(rep.info.title) || titleFromDirName(rep.dirName),
      mode: textOf(rep.info.mode) || 'drama',
      stage: textOf(rep.info.stage) || 'scripting',
      episodeCount: rep.info.episodes.length,
      shotCount: rep.shotCount,
      createdAt: textOf(rep.info.createdAt),
      updatedAt,
      raw: rep.info,
      inApp: !!match,
      newerInApp: !!match && textOf(match.updatedAt) >= updatedAt,
      snapshotCount: group.length,
    };
  });
}

function emptyScan(root: string): ArchiveScan {
  return { root, novels: [], works: [], errors: [] };
}

export async function scanArchive(root?: string | null): Promise<ArchiveScan> {
  const base = (root || getArchiveConfig().root || '').trim();
  if (!isDesktop() || !base) return emptyScan(base);
  const scan = emptyScan(base);
  const books = listBooks();
  let works: WorkSummary[] = [];
  try {
    works = await listWorks();
  } catch {
    works = [];
  }

  const bookRecords: BookRecord[] = [];
  const novelRoot = joinPath(base, '小说');
  for (const e of await readDirEntries(novelRoot)) {
    if (!e.isDirectory) continue;
    try {
      bookRecords.push(await readBookRecord(joinPath(novelRoot, e.name), e.name));
    } catch (err) {
      scan.errors.push(`故事「${e.name}」：${errorTextOf(err, UNKNOWN_ERROR)}`);
    }
  }
  scan.novels = mergeBookSnapshots(bookRecords, books);

  const workRecords: WorkRecord[] = [];
  const videoRoot = joinPath(base, '视频');
  for (const e of await readDirEntries(videoRoot)) {
    if (!e.isDirectory) continue;
    try {
      const dir = joinPath(videoRoot, e.name);
      const info = await readJsonFile(joinPath(dir, INFO_FILE));
      if (!isRecord(info) || !textOf(info.id)) continue;
      const episodes = episodesOf(info);
      workRecords.push({ dir, dirName: e.name, info: { ...info, episodes }, shotCount: shotsIn(episodes) });
    } catch (err) {
      scan.errors.push(`作品「${e.name}」：${errorTextOf(err, UNKNOWN_ERROR)}`);
    }
  }
  scan.works = mergeWorkSnapshots(workRecords, works);
  return scan;
}

// ---- reading a book back -----------------------------------------------------------------

function chaptersFromWholeBook(whole: string): Chapter[] {
  const out: Chapter[] = [];
  let current: { no: number; title: string; body: string[] } | null = null;
  const flush = () => {
    if (!current) return;
    const content = current.body
      .join('\n')
      .replace(/\n[ \t]*-{3,}[ \t]*\s*$/, '')
      .trim();
    out.push({ no: current.no, title: current.title, content, wordCount: countChapterWords(content) });
  };
  for (const l of lines(whole)) {
    const m = BOOK_HEADING.exec(l);
    if (m) {
      flush();
      current = { no: Number(m[1]), title: m[2]!.trim(), body: [] };
    } else if (current) {
      current.body.push(l);
    }
  }
  flush();
  return out;
}

export async function readBookFromArchive(item: ArchiveNovelItem, now = Date.now()): Promise<Book> {
  const files = (await readDirEntries(item.dir)).filter((e) => !e.isDirectory).map((e) => e.name);
  const chapterFiles = files
    .filter((f) => CHAPTER_FILE.test(f))
    .sort((a, b) => chapterNoFromFileName(a) - chapterNoFromFileName(b));
  const wholeName = files.find((f) => WHOLE_BOOK_FILE.test(f));
  const whole = wholeName ? await readTextFile(joinPath(item.dir, wholeName)) : null;
  const synopsis = whole ? synopsisOf(whole) : item.synopsis;
  let chapters: Chapter[] = [];
  if (chapterFiles.length) {
    for (const [i, f] of chapterFiles.entries()) {
      const content = stripChapterHeading((await readTextFile(joinPath(item.dir, f))) ?? '');
      chapters.push({
        no: chapterNoFromFileName(f) || i + 1,
        title: chapterTitleFromFileName(f),
        content,
        wordCount: countChapterWords(content),
      });
    }
    chapters.sort((a, b) => a.no - b.no);
  } else if (whole) {
    chapters = chaptersFromWholeBook(whole);
  }
  chapters = chapters.filter((c) => c.content.trim() !== '');
  if (!chapters.length) throw new Error('归档目录里没有可解析的章节正文');
  const iso = new Date(now).toISOString();
  return {
    id: item.id,
    title: item.title,
    category: item.category || '未分类',
    synopsis,
    chapters,
    createdAt: item.createdAt || iso,
    updatedAt: item.updatedAt || iso,
  };
}

// ---- import ------------------------------------------------------------------------------

export async function importFromArchive(
  chosen: { novels?: ArchiveNovelItem[]; works?: ArchiveWorkItem[] },
  options: { overwrite?: boolean } = {},
): Promise<ArchiveImportResult> {
  const result: ArchiveImportResult = { imported: 0, skipped: 0, failed: 0, messages: [] };
  const overwrite = options.overwrite === true;
  for (const item of chosen.novels ?? []) {
    if (item.inApp && item.newerInApp && !overwrite) {
      result.skipped++;
      result.messages.push(`《${item.title}》：应用内已有更新的版本，已跳过`);
      continue;
    }
    try {
      const book = await readBookFromArchive(item);
      saveBook(book, { keepUpdatedAt: true, skipArchive: true });
      result.imported++;
      result.messages.push(`《${item.title}》：已导入 ${book.chapters.length} 章`);
    } catch (e) {
      result.failed++;
      result.messages.push(`《${item.title}》：${errorTextOf(e, UNKNOWN_ERROR)}`);
    }
  }
  for (const item of chosen.works ?? []) {
    if (item.inApp && item.newerInApp && !overwrite) {
      result.skipped++;
      result.messages.push(`「${item.title}」：应用内已有更新的版本，已跳过`);
      continue;
    }
    try {
      await saveWork(item.raw as unknown as Work);
      result.imported++;
      result.messages.push(`「${item.title}」：已导入 ${item.episodeCount} 集 / ${item.shotCount} 镜`);
    } catch (e) {
      result.failed++;
      result.messages.push(`「${item.title}」：${errorTextOf(e, UNKNOWN_ERROR)}`);
    }
  }
  return result;
}

export function isImportable(item: ArchiveImportItem): boolean {
  if (item.kind === 'novel' && !item.hasContent) return false;
  return !(item.inApp && item.newerInApp);
}

export async function probeArchiveImports(): Promise<{ novels: number; works: number; root: string } | null> {
  if (!isDesktop()) return null;
  try {
    if (!getArchiveConfig().root) {
      try {
        await ensureArchiveRoot();
      } catch {
        return null;
      }
    }
    const scan = await scanArchive();
    const novels = scan.novels.filter((n) => n.hasContent && !n.newerInApp).length;
    const works = scan.works.filter((w) => !w.newerInApp).length;
    return novels + works > 0 ? { novels, works, root: scan.root } : null;
  } catch {
    return null;
  }
}

// ---- client download -----------------------------------------------------------------------

function textOrNull(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : typeof v === 'number' ? String(v) : null;
}

export async function fetchClientDownload(): Promise<ClientDownloadInfo> {
  const d = await apiGet<unknown>('/api/v1/app/download');
  const o = isRecord(d) ? d : {};
  return {
    available: o.available === true,
    version: textOrNull(o.version),
    downloadUrl: textOrNull(o.downloadUrl),
    packageSize: textOrNull(o.packageSize),
    reason: textOrNull(o.reason),
  };
}

export const DOWNLOAD_UNAVAILABLE_REASON = '暂时无法获取下载地址，请稍后再试';
let downloadInfo: ClientDownloadInfo | null = null;

/** The client download information; the first successful answer is reused for the whole run. */
export async function loadClientDownload(): Promise<ClientDownloadInfo> {
  if (downloadInfo) return downloadInfo;
  try {
    downloadInfo = await fetchClientDownload();
    return downloadInfo;
  } catch {
    return {
      available: false,
      version: null,
      downloadUrl: null,
      packageSize: null,
      reason: DOWNLOAD_UNAVAILABLE_REASON,
    };
  }
}

/** Test support: forgets the reused answer. */
export function resetClientDownload(): void {
  downloadInfo = null;
}

// ---- the import dialog's texts and order ---------------------------------------------------

/** The preselection: what is not in the application yet and, for a book, has text. */
export function isPreselected(item: ArchiveImportItem): boolean {
  return !item.inApp && (item.kind !== 'novel' || item.hasContent);
}

export function sortNovelItems(list: ArchiveNovelItem[]): ArchiveNovelItem[] {
  return [...list].sort(
    (a, b) =>
      Number(a.inApp) - Number(b.inApp) ||
      Number(b.hasContent) - Number(a.hasContent) ||
      byText(b.updatedAt, a.updatedAt),
  );
}

export function sortWorkItems(list: ArchiveWorkItem[]): ArchiveWorkItem[] {
  return [...list].sort((a, b) => Number(a.inApp) - Number(b.inApp) || byText(b.updatedAt, a.updatedAt));
}

export function wordsLabel(n: number): string {
  return n >= 10_000 ? `${(n / 10_000).toFixed(1)} 万字` : `${n} 字`;
}

export function importDateLabel(value: string): string {
  if (!value) return '—';
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  const p = (x: number) => String(x).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

const WORK_MODE_LABELS: Record<string, string> = { product: '商品视频', novel: '故事拍片' };

export function itemMetaLine(item: ArchiveImportItem): string {
  let head: string;
  if (item.kind === 'novel') head = `${item.chapterCount} 章 · ${wordsLabel(item.wordCount)}`;
  else
    head = `${WORK_MODE_LABELS[item.mode] ?? '短剧创作'} · ${item.episodeCount} 集 / ${item.shotCount} 镜 `;
  let line = `${head} · ${importDateLabel(item.updatedAt)}`;
  if (item.snapshotCount > 1) line += ` · 已合并 ${item.snapshotCount} 份快照`;
  if (item.kind === 'novel' && item.idChanged) line += ' · id 已自动避让冲突';
  return line;
}

export function itemStatus(item: ArchiveImportItem): string {
  if (item.inApp && item.newerInApp) return '已导入·应用内更新';
  if (item.inApp) return '已导入';
  if (item.kind === 'novel' && !item.hasContent) return '无正文';
  return '可导入';
}

export function itemKey(item: ArchiveImportItem): string {
  return `${item.kind}:${item.dir}`;
}

export function scanSubtitle(scan: ArchiveScan | null): string {
  const total = scan ? scan.novels.length + scan.works.length : 0;
  if (!scan || total === 0) return '没有发现可导入的历史作品';
  const importable = [...scan.novels, ...scan.works].filter(isImportable).length;
  return `共发现 ${total} 部作品 · 可导入 ${importable} 部`;
}

export function importToast(r: ArchiveImportResult): {
  type: 'success' | 'info' | 'warning';
  message: string;
} {
  if (r.imported > 0) return { type: 'success', message: `已导入 ${r.imported} 部历史作品` };
  if (r.skipped > 0) return { type: 'info', message: '所选作品应用内都已有更新的版本，未做改动' };
  return { type: 'warning', message: '没有导入任何内容，请查看下方说明' };
}
