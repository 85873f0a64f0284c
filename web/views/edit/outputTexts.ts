// The texts of the editor's output: the export's failures, result and progress, and the
// diagnosis of a clip with its one-click trim.
import type { ClipDiagnosis, RenderEdlResult } from '../../desktop/commands';
import { TEXTS } from './editPage';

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

export const VERDICT_LABELS: Readonly<Record<string, string>> = {
  ok: '✔ 可用',
  trim: '✂ 可裁',
  regenerate: '↻ 建议重生成',
  invalid: '⚠ 探测失败',
};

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
