// The archive card's texts and the "archive everything" run.
import type { ArchiveConfig, BulkArchiveResult } from '@/archive/archive';

export const ARCHIVE_INTRO =
  '把故事、视频作品、素材库归档为普通文件，自动保存在数据盘（没有数据盘时在你的「视频」文件夹或主目录）的 VELORA 文件夹里，应用外的编辑器 / 网盘都能直接用。';
export const ARCHIVE_LAYOUT = ['VELORA/小说/书名_日期', 'VELORA/视频/作品名_日期', 'VELORA/素材/'];
export const DETECTING_TEXT = '正在自动选择保存位置…';

/** Who chose the folder in use: the user, or the client (a data disk, else the user's own folders). */
export function rootOriginNote(cfg: Pick<ArchiveConfig, 'manual'>): string {
  return cfg.manual === true
    ? '这个文件夹是你手动选择的'
    : 'VELORA 文件夹由客户端自动创建：有数据盘时建在数据盘上，没有时建在你的「视频」文件夹或主目录里';
}

export function archiveSummary(r: BulkArchiveResult): string {
  return `故事 ${r.novels} 部 · 视频 ${r.works} 部 · 素材 ${r.assets} 个`;
}

export function archiveDoneText(r: BulkArchiveResult): { type: 'success' | 'warning'; text: string } {
  const summary = archiveSummary(r);
  if (r.errors.length === 0) return { type: 'success', text: `归档完成：${summary}` };
  return { type: 'warning', text: `归档完成（${summary}），${r.errors.length} 项失败：${r.errors[0]}` };
}

/** The card's badge: 「已启用」 while saves are archived automatically (a folder set and 自动归档
 *  ticked), none otherwise, so that it never stands beside an unticked box. */
export function archiveBadge(desktop: boolean, cfg: Pick<ArchiveConfig, 'root' | 'auto'>): string | null {
  return desktop && !!cfg.root && cfg.auto === true ? '已启用' : null;
}

export const ensureFailure = (message: string) => `自动创建失败：${message}，请手动选择目录`;
export const CANCELLED_PICK = '未选择目录';
