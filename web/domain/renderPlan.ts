// From an edit decision list to what `render_edl` renders. The backend joins clips end to end and
// refuses gaps it was not told about, so the plan states every gap as a filler.
import {
  clipLength,
  EDL_EPS,
  editLength,
  EdlError,
  mainTrack,
  timelineOrder,
  validateEdl,
  type Edl,
  type EdlTransition,
} from './edl';
import { resolveMark, type MarkPref } from './mark';

/** Where one clip's picture comes from and where it sits on the timeline. */
export interface SegmentSpan {
  assetPath: string;
  srcIn: number;
  srcOut: number;
  at: number;
  /** The clip's length on the timeline. */
  dur: number;
  speed: number;
  volume: number;
}

/** `dur` is the clip's length, plus a gap shorter than one frame that follows it (or that leads
 *  the track, for the first segment, which then starts at 0). */
export interface RenderPlanSegment extends SegmentSpan {
  clipId: string;
  transitionIn: EdlTransition;
}

export interface RenderPlanFiller {
  at: number;
  dur: number;
  kind: 'gap';
  media: 'video' | 'audio';
}

export interface RenderPlanTrack {
  trackId: string;
  kind: 'video' | 'voice';
  muted: boolean;
  volume: number;
  segments: RenderPlanSegment[];
  fillers: RenderPlanFiller[];
}

export interface RenderPlan {
  fps: number;
  width: number;
  height: number;
  /** The edit length: the main track's end. */
  duration: number;
  tracks: RenderPlanTrack[];
}

// The records of `render_edl` are the desktop commands' own.
import type { EdlFillerIn, EdlSegmentIn, MarkPrefIn, RenderEdlRequest } from '../desktop/commands';
export type { EdlFillerIn, EdlSegmentIn, MarkPrefIn, RenderEdlRequest };

/** A request as the plan builds it: every field given. */
export type PlannedRenderEdlRequest = Required<RenderEdlRequest> & {
  segments: Required<EdlSegmentIn>[];
  aiMark: Required<MarkPrefIn>;
};

/** Per track, the clips as segments in timeline order and every gap as a filler. Refuses a
 *  document with any issue. */
export function buildRenderPlan(edl: Edl): RenderPlan {
  const issues = validateEdl(edl);
  if (issues.length > 0) {
    throw new EdlError('E_INVALID_EDL', `EDL 不自洽（${issues.length} 处）：${issues[0].message}`);
  }
  const paths = new Map(edl.assets.map((a) => [a.id, a.path]));
  const frame = 1 / (edl.fps > 0 ? edl.fps : 30);
  const tracks = edl.tracks.map((track): RenderPlanTrack => {
    const media = track.kind === 'video' ? 'video' : 'audio';
    const ordered = timelineOrder(track.clips);
    const segments: RenderPlanSegment[] = [];
    const fillers: RenderPlanFiller[] = [];
    let covered = 0;
    for (const clip of ordered) {
      const dur = clipLength(clip);
      const gap = clip.at - covered;
      // The renderer makes every item at least 0.05 s long, so a gap shorter than one frame
      // would lengthen the edit: the clip before it holds its last frame over it instead (a
      // first clip starts at 0).
      let at = clip.at;
      let len = dur;
      if (gap > EDL_EPS) {
        if (gap >= frame) fillers.push({ at: covered, dur: gap, kind: 'gap', media });
        else if (segments.length > 0) segments[segments.length - 1].dur += gap;
        else {
          at = covered;
          len = dur + gap;
        }
      }
      segments.push({
        clipId: clip.id,
        assetPath: paths.get(clip.assetId) ?? '',
        srcIn: clip.srcIn,
        srcOut: clip.srcOut,
        at,
        dur: len,
        speed: clip.speed,
        volume: clip.volume,
        transitionIn: clip.transitionIn,
      });
      covered = clip.at + dur;
    }
    return {
      trackId: track.id,
      kind: track.kind,
      muted: track.muted,
      volume: track.volume,
      segments,
      fillers,
    };
  });
  return { fps: edl.fps, width: edl.width, height: edl.height, duration: editLength(edl), tracks };
}

export interface RenderEdlOptions {
  /** Part of the output file name. */
  title: string;
  /** The archive folder that receives 剪辑. */
  outDir: string;
  /** The global mark preference; the document's own `mark` wins over it. */
  globalMark?: MarkPref | null;
  bgm?: string | null;
  bgmVolume?: number | null;
}

/** The `render_edl` request for the document's main track. */
export function buildRenderEdlRequest(edl: Edl, options: RenderEdlOptions): PlannedRenderEdlRequest {
  const plan = buildRenderPlan(edl);
  const main = mainTrack(edl);
  if (!main) throw new Error('这份剪辑表里没有视频轨');
  const otherClips = edl.tracks.filter((t) => t !== main).reduce((n, t) => n + t.clips.length, 0);
  if (otherClips > 0) {
    throw new Error(`配音 / 配乐轨上还有 ${otherClips} 段，第一版导出还不会处理它们 —— 先清空那几条轨再导出`);
  }
  const planTrack = plan.tracks[edl.tracks.indexOf(main)];
  if (!planTrack || planTrack.trackId !== main.id) throw new Error('渲染计划里找不到主视频轨');
  // The plan's segments are the main track's clips in timeline order.
  const ordered = timelineOrder(main.clips);
  const segments = planTrack.segments.map((s, i): Required<EdlSegmentIn> => {
    const clip = ordered[i];
    return {
      index: i + 1,
      assetPath: s.assetPath,
      srcIn: s.srcIn,
      srcOut: s.srcOut,
      at: s.at,
      dur: s.dur,
      speed: s.speed,
      volume: s.volume,
      text: clip?.text || '',
      transitionIn: s.transitionIn.type,
      transDur: s.transitionIn.dur,
      filter: clip?.filter || 'none',
    };
  });
  if (segments.length === 0) throw new Error('时间轴上一段都没有，先点「还原」再导出');
  return {
    title: options.title,
    outDir: options.outDir,
    width: plan.width,
    height: plan.height,
    fps: plan.fps,
    totalDur: plan.duration,
    segments,
    fillers: planTrack.fillers.map((f) => ({ at: f.at, dur: f.dur })),
    bgm: options.bgm ?? null,
    bgmVolume: options.bgmVolume ?? null,
    aiMark: resolveMark(options.globalMark, edl.mark),
  };
}
