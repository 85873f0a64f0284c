// The timeline's geometry: zoom, the ruler, time texts, the drag threshold and snapping, and the
// mapping between timeline time and the player's time.
import { clipEnd, clipLength, EDL_EPS, effectiveSpeed, timelineOrder, type EdlClip } from '../../domain/edl';

export const ZOOM_MIN = 8;
export const ZOOM_MAX = 240;
export const ZOOM_DEFAULT = 60;
export const ZOOM_STEP = 1.4;
export const FIT_MARGIN_PX = 24;
/** The width "适应" assumes when the timeline's own is not known. */
export const FIT_FALLBACK_WIDTH_PX = 900;
export const DRAG_THRESHOLD_PX = 4;
export const SNAP_DISTANCE_PX = 8;
export const MIN_BLOCK_PX = 3;
export const RULER_STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120] as const;
export const RULER_MIN_STEP_PX = 64;
export const RULER_MAX_MARKS = 400;
/** Within this much of the media's end the player counts as at the end. */
export const END_ZONE_SEC = 0.05;
/** A document change moves the player when its time is this far off. */
export const RESEEK_SEC = 0.15;
export const RATE_TOLERANCE = 0.001;

export function clampZoom(z: number): number {
  if (!Number.isFinite(z)) return ZOOM_DEFAULT;
  return Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, z));
}

export const zoomIn = (z: number) => clampZoom(clampZoom(z) * ZOOM_STEP);
export const zoomOut = (z: number) => clampZoom(clampZoom(z) / ZOOM_STEP);

/** "适应": the whole edit in the visible width less the margin (900 px when the width is unknown). */
export function fitZoom(visibleWidth: number | null | undefined, length: number): number {
  const width =
    typeof visibleWidth === 'number' && Number.isFinite(visibleWidth) && visibleWidth > 0
      ? visibleWidth
      : FIT_FALLBACK_WIDTH_PX;
  const usable = width - FIT_MARGIN_PX;
  if (!(usable > 0) || !(length > 0)) return ZOOM_DEFAULT;
  return clampZoom(usable / length);
}

/** The first ruler step at least 64 px wide at this zoom (120 s otherwise). */
export function rulerStep(zoom: number): number {
  for (const s of RULER_STEPS) if (s * zoom >= RULER_MIN_STEP_PX) return s;
  return 120;
}

/** The ruler's marks over [0, length], at most 400. */
export function rulerMarks(zoom: number, length: number): number[] {
  const step = rulerStep(zoom);
  const marks: number[] = [];
  const end = Math.max(0, Number.isFinite(length) ? length : 0);
  for (let i = 0; marks.length < RULER_MAX_MARKS; i++) {
    const t = Math.round(i * step * 1000) / 1000;
    if (t > end + EDL_EPS) break;
    marks.push(t);
  }
  return marks;
}

/** "12.3s" below a minute, else "1:05.0". */
export function timeText(sec: number): string {
  const s = Number.isFinite(sec) && sec > 0 ? sec : 0;
  if (s < 60) return `${s.toFixed(1)}s`;
  const m = Math.floor(s / 60);
  const rest = (s - m * 60).toFixed(1);
  const [whole, frac] = rest.split('.');
  return `${m}:${whole!.padStart(2, '0')}.${frac}`;
}

export function blockWidth(clip: EdlClip, zoom: number): number {
  return Math.max(MIN_BLOCK_PX, clipLength(clip) * zoom);
}

/** Whether a pointer movement counts as a drag. */
export function pastThreshold(dx: number): boolean {
  return Math.abs(dx) >= DRAG_THRESHOLD_PX;
}

/** The places a moved clip may snap to, sorted by time; `order` is each one's rank in the list
 *  0, the other clips' starts and ends (in the given order), the playhead. */
export interface SnapTargets {
  times: Float64Array;
  order: Int32Array;
}

export function snapTargets(clip: EdlClip, others: readonly EdlClip[], playhead: number): SnapTargets {
  const list = [0];
  for (const o of others) if (o.id !== clip.id) list.push(o.at, clipEnd(o));
  if (playhead > EDL_EPS) list.push(playhead);
  const idx = list.map((_, i) => i).sort((a, b) => list[a]! - list[b]! || a - b);
  return { times: Float64Array.from(idx, (i) => list[i]!), order: Int32Array.from(idx) };
}

/** The first index whose time is at least t. */
function lowerBound(times: Float64Array, t: number): number {
  let lo = 0;
  let hi = times.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid]! < t) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * The start a moved clip of length `len` snaps to: both its start and its end are tried against
 * the targets; the nearest within 8 px wins, and of candidates as near as each other (within 1e-6)
 * the one first in the targets' list, the start before the end. The start is at least 0.
 */
export function snapWithTargets(targets: SnapTargets, proposed: number, len: number, zoom: number): number {
  const reach = SNAP_DISTANCE_PX / clampZoom(zoom) + EDL_EPS;
  const { times, order } = targets;
  let best = proposed;
  let bestDist = Infinity;
  let bestRank = Infinity;
  const consider = (edge: number, shift: number, edgeRank: number) => {
    let i = lowerBound(times, edge - reach);
    for (; i < times.length && times[i]! <= edge + reach; i++) {
      const d = Math.abs(edge - times[i]!);
      if (d > reach) continue;
      const rank = order[i]! * 2 + edgeRank;
      if (d < bestDist - EDL_EPS || (d <= bestDist + EDL_EPS && rank < bestRank)) {
        best = times[i]! - shift;
        bestDist = Math.min(d, bestDist);
        bestRank = rank;
      }
    }
  };
  consider(proposed, 0, 0);
  consider(proposed + len, len, 1);
  return Math.max(0, best);
}

/** `snapWithTargets` for one move: 0, the other clips' edges and the playhead (when above 1e-6). */
export function snapStart(
  proposed: number,
  clip: EdlClip,
  others: readonly EdlClip[],
  playhead: number,
  zoom: number,
): number {
  return snapWithTargets(snapTargets(clip, others, playhead), proposed, clipLength(clip), zoom);
}

// ---- playback ----------------------------------------------------------------------------------

/** The clip under timeline time t, in timeline order. */
export function clipAt(clips: readonly EdlClip[], t: number): EdlClip | undefined {
  return timelineOrder(clips).find((c) => c.at - EDL_EPS <= t && t < clipEnd(c) - EDL_EPS);
}

/** The source time that plays at timeline time t, or null in a gap. */
export function sourceTimeAt(clips: readonly EdlClip[], t: number): { clip: EdlClip; src: number } | null {
  const clip = clipAt(clips, t);
  if (!clip) return null;
  return { clip, src: clip.srcIn + (t - clip.at) * effectiveSpeed(clip) };
}

export type PlaybackStep =
  | { kind: 'wait' }
  | { kind: 'follow'; playhead: number }
  | { kind: 'jump'; clip: EdlClip; playhead: number; src: number }
  | { kind: 'stop'; playhead: number };

/**
 * What one time update of the playing player means. `current` is the clip being played (null in a
 * gap), `playerTime` the player's time and `mediaEnd` the media's length (0 when unknown).
 */
export function playbackStep(
  clips: readonly EdlClip[],
  current: EdlClip | null,
  playhead: number,
  playerTime: number,
  mediaEnd: number,
): PlaybackStep {
  const ordered = timelineOrder(clips);
  const jumpFrom = (after: number, strict: boolean): PlaybackStep => {
    const next = ordered.find((c) => (strict ? c.at > after + EDL_EPS : c.at >= after - EDL_EPS));
    if (!next) return { kind: 'stop', playhead: ordered.length ? clipEnd(ordered[ordered.length - 1]!) : 0 };
    return { kind: 'jump', clip: next, playhead: next.at, src: next.srcIn };
  };
  if (!current) return jumpFrom(playhead, true);
  if (playerTime < current.srcIn - EDL_EPS) return { kind: 'wait' };
  const nearEnd = mediaEnd > 0 && playerTime >= mediaEnd - END_ZONE_SEC;
  if (playerTime < current.srcOut - EDL_EPS && !nearEnd) {
    return { kind: 'follow', playhead: current.at + (playerTime - current.srcIn) / effectiveSpeed(current) };
  }
  const idx = ordered.findIndex((c) => c.id === current.id);
  const next = idx >= 0 ? ordered[idx + 1] : undefined;
  if (!next) return { kind: 'stop', playhead: clipEnd(current) };
  return { kind: 'jump', clip: next, playhead: next.at, src: next.srcIn };
}

/** Whether a document change must move the player: its time is 0.15 s or more off. */
export function needsReseek(playerTime: number, wanted: number): boolean {
  return Math.abs(playerTime - wanted) >= RESEEK_SEC - EDL_EPS;
}

/** The playhead after the edit's length changed: at most length - 0.05. */
export function clampPlayhead(playhead: number, length: number): number {
  if (length < playhead) return Math.max(0, length - END_ZONE_SEC);
  return playhead;
}

/** The player's aspect ratio from "W:H" (also "x" or "/"); 9 by 16 otherwise. */
export function aspectOf(ratio: string | null | undefined): { w: number; h: number } {
  const m = /^\s*(\d+(?:\.\d+)?)\s*[:x/]\s*(\d+(?:\.\d+)?)\s*$/i.exec(ratio ?? '');
  if (m) {
    const w = Number(m[1]);
    const h = Number(m[2]);
    if (w > 0 && h > 0) return { w, h };
  }
  return { w: 9, h: 16 };
}
