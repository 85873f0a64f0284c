// The timeline's tools and what it draws besides the clips: a clip's badges, the gaps, where 分割
// cuts, and the batch head trim and cut transition with their status lines.
import {
  clipLength,
  EDL_EPS,
  mainTrack,
  timelineOrder,
  type Edl,
  type EdlClip,
  type EdlTransitionType,
} from '../../domain/edl';
import { HEAD_TRIM_MIN, setCutTransitions, trimClipHeads } from '../../domain/edlOps';
import { clamp, DEFAULT_TRANSITION_SEC, FILTER_LABELS, TEXTS, TRANSITION_LABELS } from './editPage';

// ---- what the timeline draws --------------------------------------------------------------------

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
