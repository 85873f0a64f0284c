// Editing operations on an edit decision list. Each takes a document and returns a new one, or the
// very same object when nothing changed, so the page can tell a no-op from an edit. Refusals are
// `EdlError`s (or plain errors where the message is meant for the user as it stands).
import {
  addAsset,
  clipEnd,
  clipLength,
  EDL_EPS,
  EDL_FILTERS,
  EdlError,
  effectiveSpeed,
  num,
  requireAsset,
  requireClip,
  requireTrack,
  SPEED_MAX,
  SPEED_MIN,
  timelineOrder,
  trackEnd,
  uniqueClipId,
  type Edl,
  type EdlAsset,
  type EdlClip,
  type EdlClipOrigin,
  type EdlFilterName,
  type EdlTrack,
  type EdlTransitionType,
} from './edl';

/** One source the editor can open: a finished video of the studio or a render-job shot. */
export interface EditSource {
  taskId: string;
  title: string;
  /** Length in seconds; 0 when unknown. */
  seconds: number;
  localVideoUrl?: string | null;
  videoUrl?: string | null;
  /** The shots the video was generated from, in order; their durations give the first cuts. */
  shots?: ReadonlyArray<{ duration?: unknown }> | null;
}

/** Turns a source address into what the player and the renderer can open. */
export type PathResolver = (address: string) => string;

const identity: PathResolver = (a) => a;

export const SPLIT_MARGIN = EDL_EPS;
export const HEAD_TRIM_MIN = 0.2;
export const KEEP_RANGE_MIN = 0.08;
export const DRAG_TRIM_MIN = 0.1;
export const TRANSITION_MIN = 0.05;
/** The shortest clip the renderer makes as it is (it stretches shorter ones), in timeline seconds. */
export const MIN_CLIP_LENGTH = 0.05;
/** Cut points closer than this to each other or to an end are not made. */
const CUT_POINT_GAP = MIN_CLIP_LENGTH;

function tooShort(length: number): boolean {
  return length < MIN_CLIP_LENGTH - EDL_EPS;
}

/** Source seconds that play for the shortest clip at the clip's speed. */
function minSource(clip: Pick<EdlClip, 'speed'>): number {
  return MIN_CLIP_LENGTH * effectiveSpeed(clip);
}

function finiteOr0(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function nonEmpty(v: string | null | undefined): string {
  return typeof v === 'string' ? v.trim() : '';
}

/** The address a source is cut from: the local copy first, else the web address; "" for none. */
export function sourceAddress(source: Pick<EditSource, 'localVideoUrl' | 'videoUrl'>): string {
  return nonEmpty(source.localVideoUrl) || nonEmpty(source.videoUrl);
}

/** Puts the track's clips in place; the same document when every clip is the same object. */
function withClips(edl: Edl, track: EdlTrack, clips: EdlClip[]): Edl {
  if (clips.length === track.clips.length && clips.every((c, i) => c === track.clips[i])) return edl;
  return { ...edl, tracks: edl.tracks.map((t) => (t === track ? { ...t, clips } : t)) };
}

/** Replaces one clip (kept in its stored place). */
function withClip(edl: Edl, track: EdlTrack, old: EdlClip, next: EdlClip): Edl {
  return withClips(
    edl,
    track,
    track.clips.map((c) => (c === old ? next : c)),
  );
}

/** Lays clips (already in the wanted order) end to end from `start`; a clip moves only when it is
 *  more than the tolerance off its place. */
function layEndToEnd(ordered: readonly EdlClip[], start: number): EdlClip[] {
  let end = start;
  return ordered.map((c) => {
    const placed = Math.abs(c.at - end) > EDL_EPS ? { ...c, at: end } : c;
    end = placed.at + clipLength(placed);
    return placed;
  });
}

/** A clip as it first enters the timeline: speed and volume 1, a cut in, no text, no look. */
export function freshClip(
  id: string,
  assetId: string,
  srcIn: number,
  srcOut: number,
  at: number,
  origin: EdlClipOrigin,
): EdlClip {
  return {
    id,
    assetId,
    srcIn,
    srcOut,
    at,
    speed: 1,
    volume: 1,
    transitionIn: { type: 'cut', dur: 0 },
    text: '',
    filter: 'none',
    locked: false,
    origin,
  };
}

/** The first cuts of a source: 0, every shot boundary strictly inside, and the length. */
function cutPoints(seconds: number, shots: EditSource['shots']): number[] {
  const points = [0];
  let p = 0;
  for (const shot of shots ?? []) {
    p += finiteOr0(shot?.duration);
    const last = points[points.length - 1];
    if (p > CUT_POINT_GAP && p < seconds - CUT_POINT_GAP && p > last + CUT_POINT_GAP) points.push(p);
  }
  points.push(seconds);
  return points;
}

/** A new document holding one source, pre-cut at its shot boundaries. */
export function edlFromSource(source: EditSource, trackId = 'v1', resolve: PathResolver = identity): Edl {
  const seconds = source.seconds;
  if (!(Number.isFinite(seconds) && seconds > 0)) throw new Error('这条片子没有时长信息，没法剪');
  if (tooShort(seconds)) throw new Error(`这条片子只有 ${num(seconds)} 秒，太短了，没法剪`);
  const address = sourceAddress(source);
  if (!address) throw new Error('这条片子还没落到本地，取不到可剪的地址');
  const asset: EdlAsset = {
    id: source.taskId,
    kind: 'video',
    path: resolve(address),
    duration: seconds,
    hasAudio: true,
  };
  const points = cutPoints(seconds, source.shots);
  const clips: EdlClip[] = [];
  for (let k = 1; k < points.length; k++) {
    clips.push(freshClip(`c${k}`, asset.id, points[k - 1], points[k], points[k - 1], 'studio'));
  }
  return {
    version: 1,
    fps: 30,
    width: 1080,
    height: 1920,
    assets: [asset],
    tracks: [
      { id: trackId, kind: 'video', clips, muted: false, volume: 1 },
      { id: 'a1', kind: 'voice', clips: [], muted: false, volume: 1 },
    ],
  };
}

/** The source's clips appended after the track's end. */
export function appendSource(
  edl: Edl,
  trackId: string,
  source: EditSource,
  resolve: PathResolver = identity,
  origin: EdlClipOrigin = 'manual',
): Edl {
  const built = edlFromSource(source, trackId, resolve);
  const asset = built.assets[0];
  if (!asset) throw new EdlError('E_NO_ASSET', '这条片子没能解析出可用的素材');
  const target = edl.tracks.find((t) => t.id === trackId);
  if (!target) throw new EdlError('E_NO_TRACK', `找不到轨道 ${trackId}`);
  const builtTrack = built.tracks.find((t) => t.id === trackId);
  if (!builtTrack) throw new EdlError('E_NO_TRACK', `这条片子没有视频轨 ${trackId}`);
  const doc = addAsset(edl, asset);
  const used = new Set(target.clips.map((c) => c.id));
  const end = trackEnd(target);
  const added = builtTrack.clips.map((c, i) => {
    const id = uniqueClipId(used, `${asset.id}-${i + 1}`);
    used.add(id);
    return { ...c, id, at: end + c.at, origin };
  });
  const clips = timelineOrder([...target.clips, ...added]);
  return { ...doc, tracks: doc.tracks.map((t) => (t === target ? { ...t, clips } : t)) };
}

const WEB_ADDRESS = /^https?:/i;

/** Points every asset at its source's current address; lists assets left on a web address whose
 *  source is gone or has no address any more. */
export function refreshAssetPaths(
  edl: Edl,
  sources: readonly EditSource[],
  resolve: PathResolver = identity,
): { edl: Edl; stale: string[] } {
  const stale: string[] = [];
  let changed = false;
  const assets = edl.assets.map((asset) => {
    const source = sources.find((s) => s.taskId === asset.id);
    const address = source ? sourceAddress(source) : '';
    if (!address) {
      if (WEB_ADDRESS.test(asset.path)) stale.push(asset.id);
      return asset;
    }
    const path = resolve(address);
    if (path === asset.path) return asset;
    changed = true;
    return { ...asset, path };
  });
  return { edl: changed ? { ...edl, assets } : edl, stale };
}

/** Cuts a clip in two at `offset` timeline seconds into it. */
export function splitClip(
  edl: Edl,
  trackId: string,
  clipId: string,
  offset: number,
  origin: EdlClipOrigin = 'manual',
): Edl {
  const track = requireTrack(edl, trackId);
  const clip = requireClip(track, clipId);
  const len = clipLength(clip);
  if (!(offset > SPLIT_MARGIN && offset < len - SPLIT_MARGIN)) {
    throw new EdlError('E_SPLIT_RANGE', `拆分点 ${num(offset)} 秒不在 (0, ${len.toFixed(3)}) 内`);
  }
  if (tooShort(offset) || tooShort(len - offset)) {
    throw new EdlError(
      'E_SPLIT_RANGE',
      `拆分点 ${num(offset)} 秒离片段开头或结尾不足 ${num(MIN_CLIP_LENGTH)} 秒`,
    );
  }
  const v = clip.srcIn + offset * effectiveSpeed(clip);
  const first: EdlClip = { ...clip, srcOut: v, origin };
  const second: EdlClip = {
    ...clip,
    id: uniqueClipId(new Set(track.clips.map((c) => c.id)), `${clip.id}b`),
    srcIn: v,
    at: clip.at + offset,
    transitionIn: { type: 'cut', dur: 0 },
    text: '',
    origin,
  };
  const rest = track.clips.filter((c) => c !== clip);
  return withClips(edl, track, timelineOrder([...rest, first, second]));
}

function rippleIf(edl: Edl, trackId: string, ripple: boolean): Edl {
  return ripple ? rippleTrack(edl, trackId) : edl;
}

/** Puts `edit(clip)` in the place of one clip; the same document when `edit` hands back the clip
 *  itself. With `ripple` the changed track closes up. `edit` throws to refuse. */
function updateClip(
  edl: Edl,
  trackId: string,
  clipId: string,
  ripple: boolean,
  edit: (clip: EdlClip) => EdlClip,
): Edl {
  const track = requireTrack(edl, trackId);
  const clip = requireClip(track, clipId);
  const next = edit(clip);
  if (next === clip) return edl;
  return rippleIf(withClip(edl, track, clip, next), trackId, ripple);
}

/** New source range of a clip; the track closes up behind it unless `ripple` is off. */
export function trimClip(
  edl: Edl,
  trackId: string,
  clipId: string,
  srcIn: number,
  srcOut: number,
  ripple = true,
  origin: EdlClipOrigin = 'manual',
): Edl {
  return updateClip(edl, trackId, clipId, ripple, (clip) => {
    const asset = requireAsset(edl, clip.assetId);
    if (srcIn < -EDL_EPS) throw new EdlError('E_SRC_NEG', `源内起点 ${num(srcIn)} 为负`);
    if (srcOut > asset.duration + EDL_EPS) {
      throw new EdlError('E_SRC_OVERFLOW', `源内终点 ${num(srcOut)} 超出素材时长 ${num(asset.duration)}`);
    }
    if (!(srcOut - srcIn > EDL_EPS)) throw new EdlError('E_SRC_EMPTY', '裁剪后区间为空');
    if (tooShort(clipLength({ srcIn, srcOut, speed: clip.speed }))) {
      throw new EdlError('E_SRC_EMPTY', `裁剪后片段不足 ${num(MIN_CLIP_LENGTH)} 秒`);
    }
    if (srcIn === clip.srcIn && srcOut === clip.srcOut) return clip;
    return { ...clip, srcIn, srcOut, origin };
  });
}

/** Places a clip at `at`; the track is kept in timeline order. */
export function moveClip(
  edl: Edl,
  trackId: string,
  clipId: string,
  at: number,
  origin: EdlClipOrigin = 'manual',
): Edl {
  const track = requireTrack(edl, trackId);
  const clip = requireClip(track, clipId);
  if (!(at >= -EDL_EPS)) throw new EdlError('E_AT_NEG', `入点 ${num(at)} 为负`);
  if (at === clip.at && origin === clip.origin) return edl;
  const moved = { ...clip, at, origin };
  return withClips(edl, track, timelineOrder(track.clips.map((c) => (c === clip ? moved : c))));
}

function centre(c: EdlClip): number {
  return c.at + clipLength(c) / 2;
}

/** True when a clip of the given clip's length starting at `start` would cover another clip. */
export function placeTaken(track: EdlTrack, clipId: string, start: number): boolean {
  const clip = requireClip(track, clipId);
  const len = clipLength(clip);
  return track.clips.some((o) => o !== clip && start < clipEnd(o) - EDL_EPS && start + len > o.at + EDL_EPS);
}

function wantedStart(wanted: unknown): number {
  return Math.max(0, finiteOr0(wanted));
}

/** Moves a clip to a free place, or, when the place is taken, puts it in the order its centre
 *  points at and lays the whole track end to end from 0. */
export function moveOrReorderClip(
  edl: Edl,
  trackId: string,
  clipId: string,
  wanted: number,
  origin: EdlClipOrigin = 'manual',
): Edl {
  const track = requireTrack(edl, trackId);
  const clip = requireClip(track, clipId);
  const r = wantedStart(wanted);
  if (!placeTaken(track, clipId, r)) return moveClip(edl, trackId, clipId, r, origin);
  const w = r + clipLength(clip) / 2;
  const movingLeft = r < clip.at;
  const others = timelineOrder(track.clips.filter((c) => c !== clip));
  let idx = others.findIndex((o) => (movingLeft ? centre(o) >= w : centre(o) > w));
  if (idx < 0) idx = others.length;
  const moved = clip.origin === origin ? clip : { ...clip, origin };
  const ordered = [...others.slice(0, idx), moved, ...others.slice(idx)];
  return withClips(edl, track, layEndToEnd(ordered, 0));
}

/** Removes clips; the track closes up unless `ripple` is off. */
export function deleteClips(edl: Edl, trackId: string, clipIds: readonly string[], ripple = true): Edl {
  const track = requireTrack(edl, trackId);
  const doomed = new Set(clipIds.map((id) => requireClip(track, id)));
  if (doomed.size === 0) return edl;
  return rippleIf(
    withClips(
      edl,
      track,
      track.clips.filter((c) => !doomed.has(c)),
    ),
    trackId,
    ripple,
  );
}

/** Closes every gap and overlap, laying the clips end to end from the first clip's start. */
export function rippleTrack(edl: Edl, trackId: string): Edl {
  const track = requireTrack(edl, trackId);
  const ordered = timelineOrder(track.clips);
  if (ordered.length === 0) return edl;
  return withClips(edl, track, layEndToEnd(ordered, ordered[0].at));
}

export interface KeepRangeOptions {
  /** Clips left with this much source or less are dropped; 0.08 s. */
  minKeep?: number;
  origin?: EdlClipOrigin;
  /** Only clips of this asset are cut; the others stay as they are. */
  assetId?: string;
}

/** Cuts the clips to the source range [inSec, outSec] and lays the track end to end from 0. */
export function keepSourceRange(
  edl: Edl,
  trackId: string,
  inSec: number,
  outSec: number,
  options: KeepRangeOptions = {},
): Edl {
  const track = edl.tracks.find((t) => t.id === trackId);
  if (!track) throw new Error(`找不到轨道 ${trackId}`);
  if (!(outSec > inSec)) throw new Error(`可用区间不合法：${num(inSec)} ~ ${num(outSec)}`);
  const minKeep = options.minKeep ?? KEEP_RANGE_MIN;
  const origin = options.origin ?? 'manual';
  const kept: EdlClip[] = [];
  for (const c of timelineOrder(track.clips)) {
    if (options.assetId !== undefined && c.assetId !== options.assetId) {
      kept.push(c);
      continue;
    }
    const srcIn = Math.max(c.srcIn, inSec);
    const srcOut = Math.min(c.srcOut, outSec);
    if (srcOut - srcIn <= minKeep || tooShort(clipLength({ srcIn, srcOut, speed: c.speed }))) continue;
    kept.push(srcIn === c.srcIn && srcOut === c.srcOut ? c : { ...c, srcIn, srcOut, origin });
  }
  return withClips(edl, track, layEndToEnd(kept, 0));
}

/** "贴齐": closes every gap from 0, cuts ranges back to their asset's length and drops slivers. */
export function snapTrack(edl: Edl, trackId: string, origin: EdlClipOrigin = 'manual'): Edl {
  requireTrack(edl, trackId);
  if (edl.assets.length === 0) throw new EdlError('E_NO_ASSET', '没有素材，先导入一条视频');
  let doc = edl;
  for (const asset of edl.assets) {
    doc = keepSourceRange(doc, trackId, 0, asset.duration, { assetId: asset.id, origin });
  }
  return doc;
}

/** Shortens every clip's head by up to `seconds` of source, keeping at least 0.2 s, then ripples. */
export function trimClipHeads(
  edl: Edl,
  trackId: string,
  seconds: number,
  origin: EdlClipOrigin = 'manual',
): Edl {
  const track = requireTrack(edl, trackId);
  if (!(Number.isFinite(seconds) && seconds > 0)) return edl;
  let any = false;
  const clips = track.clips.map((c) => {
    const room = c.srcOut - c.srcIn - Math.max(HEAD_TRIM_MIN, minSource(c));
    if (!(room > EDL_EPS)) return c;
    any = true;
    return { ...c, srcIn: c.srcIn + Math.min(seconds, room), origin };
  });
  if (!any) return edl;
  return rippleTrack(withClips(edl, track, clips), trackId);
}

/** The same transition on every cut between clips; the first clip keeps its own. */
export function setCutTransitions(
  edl: Edl,
  trackId: string,
  type: EdlTransitionType,
  dur: number,
  origin: EdlClipOrigin = 'manual',
): Edl {
  const track = requireTrack(edl, trackId);
  const ordered = timelineOrder(track.clips);
  if (ordered.length < 2) return edl;
  const first = ordered[0];
  const want = Math.max(TRANSITION_MIN, finiteOr0(dur));
  const clips = track.clips.map((c) => {
    if (c === first) return c;
    const d = type === 'cut' ? 0 : Math.min(want, clipLength(c));
    if (c.transitionIn.type === type && Math.abs(c.transitionIn.dur - d) <= EDL_EPS) return c;
    return { ...c, transitionIn: { type, dur: d }, origin };
  });
  return withClips(edl, track, clips);
}

/** The transition into one clip. */
export function setTransition(
  edl: Edl,
  trackId: string,
  clipId: string,
  type: EdlTransitionType,
  dur = 0,
  origin: EdlClipOrigin = 'manual',
): Edl {
  return updateClip(edl, trackId, clipId, false, (clip) => {
    if (type === 'cut' && Math.abs(dur) > EDL_EPS) throw new EdlError('E_CUT_DUR', '硬切不应带时长');
    if (dur < -EDL_EPS) throw new EdlError('E_TRANS_NEG', '转场时长为负');
    const len = clipLength(clip);
    if (dur > len + EDL_EPS) {
      throw new EdlError('E_TRANS_TOO_LONG', `转场 ${num(dur)} 秒超过片段 ${len.toFixed(3)} 秒`);
    }
    const d = type === 'cut' ? 0 : dur;
    if (clip.transitionIn.type === type && Math.abs(clip.transitionIn.dur - d) <= EDL_EPS) return clip;
    return { ...clip, transitionIn: { type, dur: d }, origin };
  });
}

/** The caption of one clip. */
export function setClipText(
  edl: Edl,
  trackId: string,
  clipId: string,
  text: string,
  origin: EdlClipOrigin = 'manual',
): Edl {
  return updateClip(edl, trackId, clipId, false, (clip) =>
    clip.text === text ? clip : { ...clip, text, origin },
  );
}

/** The playback speed of one clip, 0.25 to 4; the track closes up unless `ripple` is off. */
export function setClipSpeed(
  edl: Edl,
  trackId: string,
  clipId: string,
  speed: number,
  ripple = true,
  origin: EdlClipOrigin = 'manual',
): Edl {
  return updateClip(edl, trackId, clipId, ripple, (clip) => {
    if (!(Number.isFinite(speed) && speed >= SPEED_MIN && speed <= SPEED_MAX)) {
      throw new EdlError('E_SPEED_RANGE', `倍速 ${num(speed)} 超出 [${num(SPEED_MIN)}, ${num(SPEED_MAX)}]`);
    }
    if (tooShort(clipLength({ ...clip, speed }))) {
      throw new EdlError('E_SPEED_RANGE', `倍速 ${num(speed)} 会让片段不足 ${num(MIN_CLIP_LENGTH)} 秒`);
    }
    return clip.speed === speed ? clip : { ...clip, speed, origin };
  });
}

/** The colour look of one clip. */
export function setClipFilter(
  edl: Edl,
  trackId: string,
  clipId: string,
  name: string,
  origin: EdlClipOrigin = 'manual',
): Edl {
  return updateClip(edl, trackId, clipId, false, (clip) => {
    if (!(EDL_FILTERS as readonly string[]).includes(name)) {
      throw new EdlError('E_FILTER_UNKNOWN', `未知滤镜预设 ${name}`);
    }
    return clip.filter === name ? clip : { ...clip, filter: name as EdlFilterName, origin };
  });
}

/** Where an edit's mark comes from: the global setting, the platform's line, or the user's text. */
export type EdlMarkMode = 'inherit' | 'platform' | 'custom';

/** The edit's mark mode; a custom mark starts from `customText`. */
export function setMarkMode(edl: Edl, mode: EdlMarkMode, customText: string): Edl {
  if (mode === 'inherit') {
    if (!edl.mark) return edl;
    const { mark: _m, ...rest } = edl;
    return rest;
  }
  if (edl.mark?.mode === mode) return edl;
  return { ...edl, mark: { mode, text: mode === 'custom' ? customText : '' } };
}

/** The text of a custom mark; no change while the mark is not custom. */
export function setMarkText(edl: Edl, text: string): Edl {
  if (edl.mark?.mode !== 'custom' || edl.mark.text === text) return edl;
  return { ...edl, mark: { mode: 'custom', text } };
}

export type TrimEdge = 'left' | 'right';

/** The source range after dragging one edge of a clip by `drag` timeline seconds; at least 0.1 s
 *  of source (and the shortest clip) stays, and the range stays within the asset. */
export function dragTrimRange(
  clip: Pick<EdlClip, 'srcIn' | 'srcOut' | 'speed'>,
  edge: TrimEdge,
  drag: number,
  assetDuration: number,
): { srcIn: number; srcOut: number } {
  const shift = finiteOr0(drag) * effectiveSpeed(clip);
  const keep = Math.max(DRAG_TRIM_MIN, minSource(clip));
  if (edge === 'left') {
    return {
      srcIn: Math.min(clip.srcOut - keep, Math.max(0, clip.srcIn + shift)),
      srcOut: clip.srcOut,
    };
  }
  return {
    srcIn: clip.srcIn,
    srcOut: Math.max(clip.srcIn + keep, Math.min(assetDuration, clip.srcOut + shift)),
  };
}

/** Applies an edge drag with `trimClip` (the track closes up). */
export function dragTrimEdges(
  edl: Edl,
  trackId: string,
  clipId: string,
  edge: TrimEdge,
  drag: number,
  origin: EdlClipOrigin = 'manual',
): Edl {
  const track = requireTrack(edl, trackId);
  const clip = requireClip(track, clipId);
  const asset = requireAsset(edl, clip.assetId);
  const range = dragTrimRange(clip, edge, drag, asset.duration);
  return trimClip(edl, trackId, clipId, range.srcIn, range.srcOut, true, origin);
}
