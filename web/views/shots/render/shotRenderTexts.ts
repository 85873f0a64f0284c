// The shot renderer's texts: the refusals, the price and timing hints, the batch's confirmation
// lines, and what the result area says of the batch and its rows.
import type { OffPeakQuote } from '@/api/studio';
import { archiveDownloadingText } from '@/archive/renderQueue';
import type { CastGate } from './castGate';
import type { BatchRow, BatchStage, RunStatus } from './shotRenderTypes';

// ---- texts -----------------------------------------------------------------------------------------

export const RUN_LABELS: Record<RunStatus, string> = {
  quoting: '核价中',
  submitting: '提交中',
  rendering: '出片中',
  succeed: '已出片',
  failed: '失败',
};

export const batchBusyText = (jobId: string) => `上一批还在服务端出片（作业 ${jobId}）—— 等它跑完再排下一批`;
export const batchBusyShotText = (jobId: string) =>
  `上一批还在服务端出片（作业 ${jobId}）—— 等它跑完再单独提交`;
export const SHOT_RUNNING_TEXT = '有镜头正在逐镜提交 —— 等它出完再整批排（否则那一镜会花两份钱）';
export const NO_SHOTS_TEXT = '还没有镜头 —— 先点「AI 拆分镜」把这一章的正文拆成镜头';
export const BLANK_SHOT_TEXT = '还有镜头没写画面内容';
export const batchGoneText = (jobId: string) =>
  `作业 ${jobId} 在服务端已经不在了（已删除或已过期清理）—— 本页的批次进度已重置，可以重新排`;
export const readFailText = (message: string) => `查询队列作业失败：${message}`;
export const shotGoneText = (n: number, jobId: string) =>
  `镜头${n} 的作业 ${jobId} 在服务端已经不在了（已删除或已过期清理）—— 这一镜的状态已清掉`;
export const PEEK_MISSING_TEXT = '这一镜刚出，作品库还没登记上 —— 稍等一下再点';

export function castGapText(gaps: Array<{ index: number; gate: CastGate }>): string {
  const list = gaps
    .slice(0, 4)
    .map((g) => `第 ${g.index + 1} 镜缺「${g.gate.missing.map((m) => m.name).join('、')}」`)
    .join('；');
  const more = gaps.length > 4 ? ' …' : '';
  return `有 ${gaps.length} 镜的出场角色还没有定妆照：${list}${more}。先到「剧情设定」里给这些角色生成/上传定妆照（或把他们从本镜正文里去掉）再出片 —— 缺脸出片必然是错的，钱照扣。`;
}

/** A rate rounded to one decimal, without decimals when whole. */
export function rateText(rate: number): string {
  const r = Math.round((Number(rate) || 0) * 10) / 10;
  return Number.isInteger(r) ? String(r) : r.toFixed(1);
}

export function priceHint(input: {
  timing: 'now' | 'offpeak';
  offPeak: OffPeakQuote | null;
  rate: number;
  seconds: number;
  count: number;
}): string {
  if (input.timing === 'offpeak' && input.offPeak)
    return `低谷价：排在 ${input.offPeak.windowLabel} 自动开跑，本批合计 ${input.offPeak.offPeakTotalCredits || 0} 积分`;
  if (!input.rate) return '';
  const tail = input.count > 1 ? ` × ${input.count} 条 计` : ' 计';
  return `按 ${rateText(input.rate)} 积分/秒 × ${input.seconds} 秒${tail}`;
}

export function shownCredits(
  timing: 'now' | 'offpeak',
  offPeak: OffPeakQuote | null,
  quoted: number,
): number {
  if (timing === 'offpeak' && offPeak) return offPeak.offPeakTotalCredits ?? quoted;
  return quoted;
}

export function timingHint(offPeak: OffPeakQuote | null, saving: number): string {
  if (!offPeak) return '';
  if (!offPeak.offPeakCheaper) return `${offPeak.windowLabel} 自动开跑`;
  return `${offPeak.windowLabel} 自动开跑 · ${saving > 0 ? `省 ${saving} 积分` : `约省 ${offPeak.savePercent}%`}`;
}

export const offPeakQueuedText = (total: number, jobId: string, note: string) =>
  `${total} 镜已排入低谷队列（作业 ${jobId}）。${note}，这期间可以关掉客户端。`;

export function batchTitle(label: string, count: number): string {
  return count > 1 ? `${label}（1/${count}）` : label;
}

export function shotTitle(label: string, index: number): string {
  const nnn = `第${String(index + 1).padStart(3, '0')}段`;
  return label ? `${label} · ${nnn}` : nnn;
}

export function batchConfirmLines(input: {
  shots: number;
  billedSeconds: number;
  rate: number;
  fitSummaryLine: string;
  audit: { headline: string; levelLabel: string } | null;
  timing: 'now' | 'offpeak';
  offPeak: OffPeakQuote | null;
  saving: number;
}): string[] {
  const lines = [
    `提交方式：批量生成 · ${input.shots} 镜一次全部交进服务端队列`,
    '出片方式：一镜一条镜头素材（关掉客户端也照跑）',
    `按上游计费档位逐镜计（不足最短档的按最短档算），合计 ${input.billedSeconds} 秒`,
  ];
  if (input.fitSummaryLine) lines.push(input.fitSummaryLine);
  lines.push(
    `单价 ${input.rate} 积分/秒`,
    '整片不用在这儿干等 —— 全部出完后在「出片任务」页或剪辑页一键合成',
    '报价与实扣同源；生成失败按原路退还',
  );
  if (input.audit) lines.push(`${input.audit.headline}（${input.audit.levelLabel}）`);
  if (input.timing === 'offpeak') {
    let plan = '生成计划：低谷时段自动开跑';
    if (input.offPeak) plan += `（${input.offPeak.windowLabel}）`;
    if (input.saving > 0) plan += `，比立即生成省 ${input.saving} 积分`;
    lines.push(plan + '；这期间可以关掉客户端');
  } else {
    const plan = '生成计划：立即开跑 —— 排进服务端队列，一镜一镜出（按上游上限自动串行，不会一次打满）';
    lines.push(
      plan +
        (input.saving > 0
          ? `；想省 ${input.saving} 积分就切「生成计划 → 低谷省积分」`
          : '；想排到夜里再跑就切「生成计划 → 低谷时段」'),
    );
  }
  return lines;
}

// ---- the result area -------------------------------------------------------------------------------

export function resultHeading(stage: BatchStage): string {
  switch (stage) {
    case 'done':
      return '出片了';
    case 'failed':
      return '没出成';
    case 'quoting':
      return '正在核对本次要扣的积分…';
    case 'submitting':
      return '正在提交出片任务…';
    case 'queued':
      return '服务端正在逐镜出片（每镜一条片，按上游上限自动分批）…';
    default:
      return '';
  }
}

export function rowStateText(row: Pick<BatchRow, 'status' | 'err'>): string {
  if (row.status === 'succeed') return '已完成';
  if (row.status === 'failed') return row.err || '失败';
  return '生成中…';
}

/** A finished row's place in the archive queue. */
export function rowArchiveText(status: string, progress: number): string {
  switch (status) {
    case 'done':
      return '已存到本机';
    case 'downloading':
      return archiveDownloadingText(progress);
    case 'queued':
      return '排队待存…';
    case 'failed':
      return '未存到本机';
    default:
      return '待下载';
  }
}

export const PLAYER_GONE_TEXT = '这条片子暂时取不到（上游链接可能已过期）';
export const BAD_ROW_TEXT = '这一行没有镜头序号 —— 请点上面镜头卡标题行右侧的「生成」';
