// The generation toolbar's texts and rules: the pills, the schedule, the fidelity audit's advice,
// the off-peak saving, and the one open menu of the bar.
import { onBeforeUnmount, onMounted, ref, type Ref } from 'vue';
import type { OffPeakQuote } from '@/api/studio';

export interface BarModel {
  key: string;
  label?: string;
  creditsPerSecond?: number;
  available?: boolean;
  unavailableReason?: string;
  recommended?: boolean;
}

export interface BarSupplier {
  code: string;
  label: string;
  available?: boolean;
  unavailableNote?: string;
  count?: number;
  recommended?: string | boolean;
}

export interface BarQuality {
  key: string;
  label: string;
  creditsPerSecond?: number;
}

export interface AuditDim {
  key: string;
  label: string;
  okCount: number;
  total: number;
  weight: number;
  basis?: string;
}

export interface BarAudit {
  score: number;
  rawScore: number;
  count: number;
  headline: string;
  levelLabel?: string;
  detail?: string;
  dims: AuditDim[];
  blocks: { index: number; text: string }[];
  rulesSource?: string;
  rulesVersion?: string;
  rulesNote?: string;
}

export type BarTiming = 'now' | 'offpeak';
export type BarMenu = 'supplier' | 'model' | 'params' | 'timing' | 'audit';

const round = (n: unknown) => Math.round(Number(n) || 0);
const isNum = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);

/** Credits saved by running a batch off-peak. */
export function offPeakSaving(quote: Partial<OffPeakQuote> | null | undefined, shots: number): number {
  if (!quote || !quote.offPeakCheaper) return 0;
  if (isNum(quote.totalCredits) && isNum(quote.offPeakTotalCredits)) {
    return Math.max(0, Math.round(quote.totalCredits - quote.offPeakTotalCredits));
  }
  const each = Number(quote.saveCredits) || 0;
  const n = Math.floor(Number(shots) || 0);
  return Math.max(0, Math.round(each * n));
}

// ---- pills -------------------------------------------------------------------------------------

export const SUPPLIER_TITLE = '出片引擎供应商';
export const MODEL_TITLE = '生成引擎';

export function supplierItemNote(s: BarSupplier): string {
  if (s.available === false) return s.unavailableNote || '不可用';
  return `${s.count ?? 0}档可选`;
}

export function supplierItemTitle(s: BarSupplier): string {
  return s.available === false ? s.unavailableNote || '当前不可用' : '';
}

export function modelPillLabel(models: readonly BarModel[], key: string): string {
  const m = models.find((x) => x.key === key);
  return m ? m.label || m.key : key;
}

export function modelRate(m: BarModel): string {
  return `${round(m.creditsPerSecond)}积分/秒`;
}

export function modelItemTitle(m: BarModel): string {
  return m.available === false ? m.unavailableReason || '当前不可用' : '';
}

export function paramsPillTitle(boardOnly: boolean): string {
  return boardOnly ? '生成参数：时机 / 模式 / 比例 / 数量' : '生成参数：时机 / 模式 / 时长 / 比例 / 数量';
}

export function paramsPillLabel(
  qualities: readonly BarQuality[],
  qualityKey: string,
  seconds: number,
  boardOnly: boolean,
): string {
  const q = qualities.find((x) => String(x.key) === String(qualityKey));
  const label = q ? q.label : qualityKey;
  return boardOnly ? label : `${label} · ${seconds}s`;
}

export function soundTitle(nativeAudio: boolean): string {
  return nativeAudio ? '台词写进画面描述，声音由模型随画面一起生成（无需设置）' : '当前型号不支持音画同出';
}

export function timingLabel(timing: BarTiming, saveCredits: number, savePercent: number): string {
  if (timing !== 'offpeak') return '立即生成';
  if (round(saveCredits) > 0) return `低谷省 ${round(saveCredits)} 积分`;
  if (round(savePercent) > 0) return `低谷省 ${round(savePercent)}%`;
  return '低谷自动';
}

export interface TimingMenuInput {
  busy: boolean;
  saveCredits: number;
  savePercent: number;
  hint: string;
  offpeakDisabled: boolean;
  offpeakReason: string;
}

export function timingMenu(i: TimingMenuInput) {
  const saves = i.saveCredits > 0 || i.savePercent > 0;
  const credits = round(i.saveCredits);
  return {
    title: i.hint || '什么时候开始出片',
    nowLabel: '立即生成',
    nowNote: '提交后马上开始',
    offpeakLabel: saves ? '低谷省积分' : '低谷时段',
    offpeakNote: i.offpeakDisabled ? i.offpeakReason || '当前模式下用不了' : i.hint || '低谷时段自动开跑',
    offpeakDisabled: i.busy || i.offpeakDisabled,
    offpeakTitle: i.offpeakDisabled ? i.offpeakReason || '当前模式下用不了低谷排队' : '',
    footer:
      '低谷计划会把整章镜头排进服务端队列，到点自动开跑 —— 这期间可以关掉客户端，出片照样继续' +
      (credits > 0 ? `；积分为低谷价，比立即生成省 ${credits} 积分。` : '。'),
  };
}

export const AUDIT_TITLE = '按官方提示词规则，生成前预检这一批镜头能还原到几成';

export function auditWarns(audit: Pick<BarAudit, 'score' | 'blocks'>): boolean {
  return audit.score < 80 || (audit.blocks?.length ?? 0) > 0;
}

export function dimGainTitle(weight: number): string {
  return `这一维每镜价值 ${weight} 分（八维权重合计 100）`;
}

/** The cheapest way up: the incomplete dimension worth the most over the batch. */
export function bestNextStep(
  audit: Pick<BarAudit, 'count' | 'dims' | 'rawScore'> | null | undefined,
): string {
  if (!audit || !(audit.count > 0)) return '';
  let best: AuditDim | null = null;
  let bestGain = -Infinity;
  for (const d of audit.dims || []) {
    if (!(d.total > 0) || d.okCount >= d.total) continue;
    const gain = (d.weight * (d.total - d.okCount)) / d.total;
    if (gain > bestGain) {
      best = d;
      bestGain = gain;
    }
  }
  if (!best) return '';
  const reach = Math.min(100, Math.floor((audit.rawScore + bestGain) * 10 + 1e-9) / 10);
  return `最划算先补「${best.label}」：还有 ${best.total - best.okCount} 镜没写 —— 每镜值 ${best.weight} 分，只补它整批能到 ${reach}%`;
}

export function rulesLine(audit: Pick<BarAudit, 'rulesSource' | 'rulesVersion' | 'rulesNote'>): string {
  if (audit.rulesSource === 'backend') return `按 ${audit.rulesVersion ?? ''} 规则校验 · 云端下发`;
  if (audit.rulesNote) return `按内置规则校验 · 云端规则未通过校验（${audit.rulesNote}）`;
  return '按内置规则校验 · 未取到云端规则';
}

export function batchLabel(shotTotal: number): { text: string; title: string } {
  return {
    text: `全部 ${shotTotal} 镜`,
    title: `一次把本章 ${shotTotal} 镜全部交进服务端队列（一镜一条素材，关掉客户端也照跑）`,
  };
}

export function generateLabel(busy: boolean, boardOnly: boolean): string {
  if (busy) return '生成中';
  return boardOnly ? '批量生成' : '生成';
}

// ---- the parameter panel -------------------------------------------------------------------------

export function ratioLabel(ratio: string): string {
  return ratio === 'smart' ? '智能' : ratio;
}

/** The small outline drawn in a ratio button. */
export function ratioShape(ratio: string): 'dashed' | 'tall' | 'square' | 'wide' {
  if (ratio === 'smart') return 'dashed';
  if (ratio === '9:16') return 'tall';
  if (ratio === '1:1') return 'square';
  return 'wide';
}

/** Duration buttons in rows of at most six. */
export function durationRows(durations: readonly number[]): number[][] {
  const rows: number[][] = [];
  for (let i = 0; i < durations.length; i += 6) rows.push(durations.slice(i, i + 6));
  return rows;
}

export const OFFPEAK_PANEL_NOTE =
  '这批镜头排到服务端队列，到低谷时段自动开跑 —— 这期间可以关掉客户端，服务端继续跑； 已提交的镜头会跑完，未提交的可以随时取消。';
export const FRAME_RATIO_NOTE = '已经用主体拼了首帧，画面比例由首帧决定（上游不接受两者同时指定）。';

// ---- one menu ----------------------------------------------------------------------------------

/**
 * At most one open menu of a bar: a pill toggles its menu (nothing opens while busy); a press
 * outside the bar, seen in the capture phase, or Escape closes it. The listeners live while the
 * owner is mounted.
 */
export function useOneMenu(root: Ref<HTMLElement | null | undefined>, busy: () => boolean) {
  const open = ref<BarMenu | null>(null);
  const toggle = (menu: BarMenu) => {
    if (open.value === menu) open.value = null;
    else if (!busy()) open.value = menu;
  };
  const close = () => {
    open.value = null;
  };
  const onPress = (e: Event) => {
    if (!open.value) return;
    const el = root.value;
    const target = e.target as Node | null;
    if (el && target && el.contains(target)) return;
    open.value = null;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === 'Escape' && open.value) open.value = null;
  };
  onMounted(() => {
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('keydown', onKey, true);
  });
  onBeforeUnmount(() => {
    document.removeEventListener('pointerdown', onPress, true);
    document.removeEventListener('keydown', onKey, true);
  });
  return { open, toggle, close };
}
