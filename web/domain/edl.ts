// The edit decision list: the editor's working state, its undo snapshot, the content of a saved
// edit project and the input of the render plan. A document is never changed in place; every
// operation returns a new one.
import type { MarkPref } from './mark';

export type EdlTransitionType = 'cut' | 'fade' | 'dip' | 'wipe';

export interface EdlTransition {
  type: EdlTransitionType;
  /** Seconds; 0 for a cut. */
  dur: number;
}

export type EdlFilterName = 'none' | 'warm' | 'cool' | 'vivid' | 'bw' | 'film';

export type EdlClipOrigin = 'studio' | 'manual' | 'ai';

export interface EdlAsset {
  /** The source's task id. */
  id: string;
  kind: 'video';
  /** A URL or a local path, already resolved for playback. */
  path: string;
  /** Seconds, above 0. */
  duration: number;
  hasAudio: boolean;
}

export interface EdlClip {
  /** Unique within its track. */
  id: string;
  assetId: string;
  srcIn: number;
  srcOut: number;
  /** Start on the timeline, seconds. */
  at: number;
  speed: number;
  volume: number;
  transitionIn: EdlTransition;
  /** Caption; "" for none. */
  text: string;
  filter: EdlFilterName;
  locked: boolean;
  origin: EdlClipOrigin;
}

export interface EdlTrack {
  id: string;
  kind: 'video' | 'voice';
  /** In any order; `timelineOrder` sorts them. */
  clips: EdlClip[];
  muted: boolean;
  volume: number;
}

export interface Edl {
  version: number;
  fps: number;
  width: number;
  height: number;
  assets: EdlAsset[];
  tracks: EdlTrack[];
  /** Absent: the global mark setting applies. */
  mark?: MarkPref;
}

export interface EdlIssue {
  code: EdlErrorCode;
  trackId: string;
  clipId: string;
  message: string;
}

export type EdlErrorCode =
  | 'E_NO_TRACK'
  | 'E_NO_CLIP'
  | 'E_NO_ASSET'
  | 'E_ID_EXHAUSTED'
  | 'E_SRC_NEG'
  | 'E_SRC_EMPTY'
  | 'E_SRC_OVERFLOW'
  | 'E_SPEED'
  | 'E_AT_NEG'
  | 'E_CUT_DUR'
  | 'E_TRANS_INVALID'
  | 'E_OVERLAP'
  | 'E_SPLIT_RANGE'
  | 'E_TRANS_NEG'
  | 'E_TRANS_TOO_LONG'
  | 'E_SPEED_RANGE'
  | 'E_FILTER_UNKNOWN'
  | 'E_INVALID_EDL'
  | 'E_ASSET_ID'
  | 'E_ASSET_PATH'
  | 'E_ASSET_DUR';

/** A refusal of the model; the page shows its message. */
export class EdlError extends Error {
  readonly code: EdlErrorCode;

  constructor(code: EdlErrorCode, message: string) {
    super(message);
    this.name = 'EdlError';
    this.code = code;
  }
}

export const EDL_EPS = 1e-6;
export const SPEED_MIN = 0.25;
export const SPEED_MAX = 4;
export const EDL_FILTERS: readonly EdlFilterName[] = ['none', 'warm', 'cool', 'vivid', 'bw', 'film'];
export const EDL_TRANSITIONS: readonly EdlTransitionType[] = ['cut', 'fade', 'dip', 'wipe'];

/** Numbers inside messages: the shortest decimal form (3, 0.30000000000000004). */
export function num(n: number): string {
  return String(n);
}

/** The speed used for lengths: the clip's when above 0, else 1. */
export function effectiveSpeed(clip: Pick<EdlClip, 'speed'>): number {
  return clip.speed > 0 ? clip.speed : 1;
}

/** Timeline seconds the clip covers. */
export function clipLength(clip: Pick<EdlClip, 'srcIn' | 'srcOut' | 'speed'>): number {
  return Math.max(0, (clip.srcOut - clip.srcIn) / effectiveSpeed(clip));
}

export function clipEnd(clip: Pick<EdlClip, 'srcIn' | 'srcOut' | 'speed' | 'at'>): number {
  return clip.at + clipLength(clip);
}

/** The clips sorted by start, then by id; a new array. */
export function timelineOrder(clips: readonly EdlClip[]): EdlClip[] {
  return [...clips].sort((a, b) => (a.at !== b.at ? a.at - b.at : a.id.localeCompare(b.id)));
}

export function trackEnd(track: EdlTrack): number {
  let end = 0;
  for (const c of track.clips) end = Math.max(end, clipEnd(c));
  return end;
}

/** The first video track. */
export function mainTrack(edl: Edl): EdlTrack | undefined {
  return edl.tracks.find((t) => t.kind === 'video');
}

/** The main track's end; 0 without one. */
export function editLength(edl: Edl): number {
  const t = mainTrack(edl);
  return t ? trackEnd(t) : 0;
}

export function requireTrack(edl: Edl, trackId: string): EdlTrack {
  const t = edl.tracks.find((x) => x.id === trackId);
  if (!t) throw new EdlError('E_NO_TRACK', `轨道 ${trackId} 不存在`);
  return t;
}

export function requireClip(track: EdlTrack, clipId: string): EdlClip {
  const c = track.clips.find((x) => x.id === clipId);
  if (!c) throw new EdlError('E_NO_CLIP', `轨道 ${track.id} 上没有片段 ${clipId}`);
  return c;
}

export function requireAsset(edl: Edl, assetId: string): EdlAsset {
  const a = edl.assets.find((x) => x.id === assetId);
  if (!a) throw new EdlError('E_NO_ASSET', `素材 ${assetId} 不在 EDL 的 assets 里`);
  return a;
}

export const MAX_ID_SUFFIX = 9999;

/** The base when free, else the first free "base-2" … "base-9999". */
export function uniqueClipId(used: ReadonlySet<string>, base: string): string {
  if (!used.has(base)) return base;
  for (let n = 2; n <= MAX_ID_SUFFIX; n++) {
    const id = `${base}-${n}`;
    if (!used.has(id)) return id;
  }
  throw new EdlError('E_ID_EXHAUSTED', `基名 ${base} 已用尽`);
}

/** Appends the asset unless one with its id is there already (then the same document). */
export function addAsset(edl: Edl, asset: EdlAsset): Edl {
  if (typeof asset.id !== 'string' || asset.id.trim() === '') {
    throw new EdlError('E_ASSET_ID', '素材必须有 id');
  }
  if (typeof asset.path !== 'string' || asset.path.trim() === '') {
    throw new EdlError('E_ASSET_PATH', `素材 ${asset.id} 没有可用的地址`);
  }
  if (!(asset.duration > 0)) {
    throw new EdlError('E_ASSET_DUR', `素材 ${asset.id} 没有时长，没法剪`);
  }
  if (edl.assets.some((a) => a.id === asset.id)) return edl;
  return { ...edl, assets: [...edl.assets, asset] };
}

function isTransition(v: unknown): v is EdlTransition {
  if (!v || typeof v !== 'object') return false;
  const t = v as { type?: unknown; dur?: unknown };
  return (EDL_TRANSITIONS as readonly unknown[]).includes(t.type) && Number.isFinite(t.dur);
}

/** Every problem of the document; empty when it is sound. */
export function validateEdl(edl: Edl): EdlIssue[] {
  const issues: EdlIssue[] = [];
  const assets = new Map(edl.assets.map((a) => [a.id, a]));
  for (const track of edl.tracks) {
    const add = (code: EdlErrorCode, clip: EdlClip, message: string) =>
      issues.push({ code, trackId: track.id, clipId: clip.id, message });
    for (const clip of track.clips) {
      const asset = assets.get(clip.assetId);
      if (!asset) {
        add('E_NO_ASSET', clip, `素材 ${clip.assetId} 不存在`);
        continue;
      }
      // A loaded document may hold anything: a time that is not a finite number cannot be
      // rendered, so it is reported on the field it stands in.
      if (!Number.isFinite(clip.srcIn)) add('E_SRC_NEG', clip, '源内起点缺失或不是数字');
      else if (clip.srcIn < -EDL_EPS) add('E_SRC_NEG', clip, `源内起点 ${num(clip.srcIn)} 为负`);
      if (clip.srcOut - clip.srcIn <= EDL_EPS) add('E_SRC_EMPTY', clip, '源内区间为空');
      if (!Number.isFinite(clip.srcOut)) add('E_SRC_OVERFLOW', clip, '源内终点缺失或不是数字');
      else if (clip.srcOut > asset.duration + EDL_EPS) {
        add('E_SRC_OVERFLOW', clip, `源内终点 ${num(clip.srcOut)} 超出素材时长 ${num(asset.duration)}`);
      }
      // A speed that is not a finite number above 0 cannot be rendered (an infinite one would
      // give the clip no length at all).
      if (!(Number.isFinite(clip.speed) && clip.speed > 0))
        add('E_SPEED', clip, `倍速 ${num(clip.speed)} 非法`);
      if (!Number.isFinite(clip.at)) add('E_AT_NEG', clip, '入点缺失或不是数字');
      else if (clip.at < -EDL_EPS) add('E_AT_NEG', clip, `入点 ${num(clip.at)} 为负`);
      const tr: unknown = clip.transitionIn;
      if (!isTransition(tr)) add('E_TRANS_INVALID', clip, '转场设置缺失或非法');
      else if (tr.type === 'cut' && Math.abs(tr.dur) > EDL_EPS) add('E_CUT_DUR', clip, '硬切不应带时长');
    }
    const ordered = timelineOrder(track.clips);
    for (let i = 1; i < ordered.length; i++) {
      const prev = ordered[i - 1];
      const clip = ordered[i];
      if (clipEnd(prev) > clip.at + EDL_EPS) add('E_OVERLAP', clip, `与 ${prev.id} 在时间轴上重叠`);
    }
  }
  return issues;
}
