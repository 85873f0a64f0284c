// The archive card's texts and the "archive everything" run.
import type { BulkArchiveResult } from '@/archive/archive';

export function archiveSummary(r: BulkArchiveResult): string {
  return `故事 ${r.novels} 部 · 视频 ${r.works} 部 · 素材 ${r.assets} 个`;
}

export function archiveDoneText(r: BulkArchiveResult): { type: 'success' | 'warning'; text: string } {
  const summary = archiveSummary(r);
  if (r.errors.length === 0) return { type: 'success', text: `归档完成：${summary}` };
  return { type: 'warning', text: `归档完成（${summary}），${r.errors.length} 项失败：${r.errors[0]}` };
}

export const ensureFailure = (message: string) => `自动创建失败：${message}，请手动选择目录`;
export const CANCELLED_PICK = '未选择目录';
