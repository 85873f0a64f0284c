// The render-jobs page's reading of failed shots: why a shot failed, whether a longer length would
// render it, and the one fix for all shots of a job that failed for being too short.
import type { RenderJobShot } from '@/api/studio';
import { count } from './jobFields';

// ---- failures ---------------------------------------------------------------------------------------

export interface FailureClass {
  why: string;
  advice: string;
  /** The length the shot can be rendered at, when a length is what stands in the way. */
  fixSeconds: number | null;
  retryLabel: string;
}

export const RETRY_SHOT_LABEL = '重出这一镜';

/** The smallest positive A of the ranges written "支持 A~B 秒" in the text; 0 without one. */
export function lowerBoundOf(error: string): number {
  let best = 0;
  for (const m of error.matchAll(/支持\s*(\d+(?:\.\d+)?)\s*~\s*(\d+(?:\.\d+)?)\s*秒/g)) {
    const a = Number(m[1]);
    if (a > 0 && (best === 0 || a < best)) best = a;
  }
  return best;
}

/** What went wrong with a failed shot and what to do; null without an error text. */
export function classifyFailure(error: unknown, duration: unknown, floor = 0): FailureClass | null {
  const e = typeof error === 'string' ? error : '';
  if (!e.trim()) return null;
  const own = count(duration);
  const t = count(floor);
  if (e.includes('全站已锁定') || e.includes('没有符合本镜需求'))
    return {
      why: '这一镜暂时接不上上游（不是你这边的问题，片子本身没毛病）',
      advice: '过几分钟点「重出这一镜」再试；一直不行请联系客服，我们在后台补齐模型配置',
      fixSeconds: null,
      retryLabel: RETRY_SHOT_LABEL,
    };
  if (e.includes('本剧已锁定上游')) {
    const s = Math.max(lowerBoundOf(e) || 4, t);
    return {
      why: `本剧锁定了上游，可它最短支持 ${s} 秒，装不下这 ${own} 秒的镜`,
      advice: `改成 ${s} 秒就能出；或让管理员打开后台「锁定期内允许更换上游」`,
      fixSeconds: s,
      retryLabel: `改成 ${s} 秒重出`,
    };
  }
  if (/装不下\s*\d+(?:\.\d+)?\s*秒/.test(e)) {
    const s = Math.max(lowerBoundOf(e) || 3, t);
    return {
      why: `这镜要 ${own} 秒，能用的上游最短只支持 ${s} 秒`,
      advice: `把这一镜改成 ${s} 秒再出`,
      fixSeconds: s,
      retryLabel: `改成 ${s} 秒重出`,
    };
  }
  if (e.includes('不在允许清单'))
    return {
      why: '这批选的型号与网关派给它的厂商不是一家（配置对不上）',
      advice: '系统侧的问题，本次不用你处理；网关更新后这批会正常出片',
      fixSeconds: null,
      retryLabel: RETRY_SHOT_LABEL,
    };
  return {
    why: '上游拒绝了这一镜',
    advice: '点「重出这一镜」再试一次',
    fixSeconds: null,
    retryLabel: RETRY_SHOT_LABEL,
  };
}

export interface FailureSummary {
  total: number;
  fixable: number;
  pinned: number;
  noModel: number;
  other: number;
  /** The largest fix length of the fixable shots (0 without any). */
  seconds: number;
}

export function failureSummary(shots: readonly RenderJobShot[]): FailureSummary {
  const s: FailureSummary = { total: 0, fixable: 0, pinned: 0, noModel: 0, other: 0, seconds: 0 };
  for (const shot of shots) {
    if (shot.status !== 'failed') continue;
    s.total++;
    const c = classifyFailure(shot.error, shot.duration);
    const e = shot.error ?? '';
    if (!c) s.other++;
    else if (c.fixSeconds !== null) {
      s.fixable++;
      s.seconds = Math.max(s.seconds, c.fixSeconds);
    } else if (e.includes('本剧已锁定上游')) s.pinned++;
    else if (e.includes('不在允许清单')) s.noModel++;
    else s.other++;
  }
  return s;
}

export function failureSummaryLine(s: FailureSummary): string {
  if (!s.total) return '';
  let line = `${s.total} 镜没出成：`;
  if (s.fixable) line += `${s.fixable} 镜的秒数短于上游下限 —— 点上面那颗按钮补齐后重出 `;
  if (s.pinned) line += `${s.pinned} 镜是本剧锁定的上游出不了 —— 等它可用后逐镜「重出」，或让管理员开锁 `;
  if (s.noModel)
    line += `${s.noModel} 镜是网关把型号派给了不对的厂商（系统侧）—— 本次不用你处理，网关更新后这批会正常出片 `;
  if (s.other) line += `${s.other} 镜见下面的原文 `;
  return line;
}

/** Each failed shot's classification with the summary's length as its floor. */
export function classifyShots(shots: readonly RenderJobShot[]): Map<number, FailureClass | null> {
  const floor = failureSummary(shots).seconds;
  const out = new Map<number, FailureClass | null>();
  for (const s of shots)
    if (s.status === 'failed') out.set(s.index, classifyFailure(s.error, s.duration, floor));
  return out;
}

/** The failed shots that a longer length would fix, and that length (the largest of theirs). */
export function fixAllPlan(shots: readonly RenderJobShot[]): { indices: number[]; seconds: number } {
  const classes = classifyShots(shots);
  const indices: number[] = [];
  let seconds = 0;
  for (const [index, c] of classes)
    if (c?.fixSeconds) {
      indices.push(index);
      seconds = Math.max(seconds, c.fixSeconds);
    }
  return { indices, seconds };
}
