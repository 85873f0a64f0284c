// Which members of a cast go into a generation's first frame, whether a frame is sent at all, and
// where each member's picture is cut from. Pure: the drawing itself lives in firstFrame.ts.
import { MAX_LOCKED_FACES } from '@/domain/bible';

export { MAX_LOCKED_FACES };

export const FIRST_FRAME_WIDTH = 540;
export const FIRST_FRAME_HEIGHT = 960;
export const FRAME_BACKGROUND = '#11141c';
export const FRAME_JPEG_QUALITY = 0.85;
/** The edge ramp: this share of the shorter tile side, at least RAMP_MIN_PX pixels. */
export const RAMP_SHARE = 0.12;
export const RAMP_MIN_PX = 8;
export const SHOT_SIZE_SCALE: Readonly<Record<ShotSize, number>> = { full: 1, half: 1.3, close: 1.7 };
/** Where a portrait's face sits in the cover crop, and where the zoom window puts it. */
export const FACE_CENTER_IN_SOURCE = 0.18;
export const FACE_CENTER_IN_FRAME = 0.31;
export const COVER_CROP_BIAS = 0.22;

export const STATIC_CAMERA_WORDS = ['固定', '静止', '锁定', '定镜', 'static', 'fixed', 'still'] as const;
export const RECALL_VERBS = [
  '想起',
  '想到',
  '提到',
  '提起',
  '说起',
  '念叨',
  '念着',
  '记起',
  '回忆',
  '问起',
  '听说',
  '谈及',
  '寻思',
  '惦记',
  '记挂',
  '梦见',
  '梦到',
] as const;
export const CLAUSE_SEPARATORS = /[。；;!！?？\n，,、]/;
export const RECALL_REACH = 8;

export type ShotSize = 'full' | 'half' | 'close';
export type FrameStrategy = 'lead-only' | 'grid';
export type FrameMode = 'none' | 'single' | 'grid';

export interface CastMember {
  id: string;
  kind: 'character' | 'asset';
  name: string;
  imageUrl: string;
  style: string;
}

export interface FrameTile {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface CastFramePlan {
  strategy: FrameStrategy;
  mode: FrameMode;
  tiles: FrameTile[];
  frameMembers: CastMember[];
  promptOnly: CastMember[];
  leadId: string | null;
  reason: string;
}

export interface SourceRect {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
}

export function normalizeFrameStrategy(value: unknown): FrameStrategy {
  const s = typeof value === 'string' ? value.trim().toLowerCase() : '';
  if (s === 'grid') return 'grid';
  return 'lead-only';
}

export interface MentionedName {
  name: string;
  at: number;
}

/** The names present in a text by position; a name right after a recall verb is a memory, not a presence. */
export function findMentionedNames(text: unknown, names: readonly unknown[]): MentionedName[] {
  const src = typeof text === 'string' ? text : '';
  const wanted = [
    ...new Set(
      (names || []).map((n) => (typeof n === 'string' ? n.trim() : '')).filter((n) => n.length >= 2),
    ),
  ];
  if (!src || wanted.length === 0) return [];
  const found = new Map<string, number>();
  let from = 0;
  for (const clause of src.split(CLAUSE_SEPARATORS)) {
    if (!clause) continue;
    const base = src.indexOf(clause, from);
    from = base + clause.length;
    for (const name of wanted) {
      if (found.has(name)) continue;
      const c = clause.indexOf(name);
      if (c < 0) continue;
      const before = clause.slice(0, c);
      let recalled = false;
      for (const verb of RECALL_VERBS) {
        const v = before.lastIndexOf(verb);
        if (v >= 0 && c - (v + verb.length) <= RECALL_REACH) {
          recalled = true;
          break;
        }
      }
      if (!recalled) found.set(name, base + c);
    }
  }
  return [...found].map(([name, at]) => ({ name, at })).sort((a, b) => a.at - b.at);
}

export interface LeadShot {
  prompt?: string;
  lines?: readonly { who?: string }[];
}

/** The shot's lead member: the first speaker who is in the cast, else the first cast name in the prompt. */
export function pickLeadCast<T extends { name: string }>(
  shot: LeadShot | null | undefined,
  cast: readonly T[],
): T[] {
  const members = (cast || []).filter(Boolean);
  if (members.length === 0) return [];
  for (const line of shot?.lines || []) {
    const who = typeof line?.who === 'string' ? line.who.trim() : '';
    if (!who) continue;
    const hit = members.find((m) => {
      const name = (m.name || '').trim();
      return name !== '' && who.includes(name);
    });
    if (hit) return [hit];
  }
  const first = findMentionedNames(
    shot?.prompt ?? '',
    members.map((m) => m.name),
  )[0];
  if (!first) return [];
  const hit = members.find((m) => (m.name || '').trim() === first.name);
  return hit ? [hit] : [];
}

export function tileLayoutFor(count: number): { mode: FrameMode; tiles: FrameTile[] } {
  const n = Math.max(0, Math.min(MAX_LOCKED_FACES, Math.floor(Number.isFinite(count) ? count : 0)));
  switch (n) {
    case 0:
      return { mode: 'none', tiles: [] };
    case 1:
      return { mode: 'single', tiles: [{ x: 0, y: 0, w: 1, h: 1 }] };
    case 2:
      return {
        mode: 'grid',
        tiles: [
          { x: 0, y: 0, w: 0.5, h: 1 },
          { x: 0.5, y: 0, w: 0.5, h: 1 },
        ],
      };
    case 3:
      return {
        mode: 'grid',
        tiles: [0, 1, 2].map((i) => ({ x: i / 3, y: 0, w: 1 / 3, h: 1 })),
      };
    default:
      return {
        mode: 'grid',
        tiles: [
          { x: 0, y: 0, w: 0.5, h: 0.5 },
          { x: 0.5, y: 0, w: 0.5, h: 0.5 },
          { x: 0, y: 0.5, w: 0.5, h: 0.5 },
          { x: 0.5, y: 0.5, w: 0.5, h: 0.5 },
        ],
      };
  }
}

export function pickFrameLead<T extends { id: string }>(
  members: readonly T[],
  leadId?: string | null,
): T | undefined {
  if (!members || members.length === 0) return undefined;
  const id = typeof leadId === 'string' ? leadId.trim() : '';
  if (id) {
    const hit = members.find((m) => m.id === id);
    if (hit) return hit;
  }
  return members[0];
}

export function isStaticCamera(cameraMove: unknown): boolean {
  const s = typeof cameraMove === 'string' ? cameraMove.trim().toLowerCase() : '';
  if (!s) return true;
  return STATIC_CAMERA_WORDS.some((w) => s.includes(w));
}

export function shotSizeOf(shotType: unknown): ShotSize {
  const s = typeof shotType === 'string' ? shotType.trim().toLowerCase() : '';
  if (!s || ['中景', '中近景', '中全景', 'medium'].some((w) => s.includes(w))) return 'half';
  if (['特写', '近景', '面部', '脸部'].some((w) => s.includes(w)) || /close.?up/.test(s)) return 'close';
  if (['全景', '远景', '全身', '大全'].some((w) => s.includes(w)) || /(wide|long).?shot/.test(s)) {
    return 'full';
  }
  return 'half';
}

export interface FirstFrameQuestion {
  enabled: boolean;
  frameFrom: string;
  cameraMove?: string;
  castCount: number;
}

export function decideFirstFrame(q: FirstFrameQuestion): { send: boolean; reason: string } {
  if (q.enabled === false) {
    return { send: true, reason: '「静态镜不发首帧」已被后台开关关闭 → 照旧发首帧' };
  }
  if (q.frameFrom === 'asset') {
    return {
      send: true,
      reason: '首帧是素材图（商品/场景本身即本镜展示内容）→ 不受静态镜规则影响',
    };
  }
  if (q.frameFrom === 'none') return { send: true, reason: '本镜没有可选首帧来源' };
  const camera = typeof q.cameraMove === 'string' ? q.cameraMove.trim() : '';
  if (isStaticCamera(camera)) {
    const label = camera || '无运镜';
    if (q.castCount === 1) {
      return {
        send: true,
        reason: `单人静态镜（${label}）→ 照发首帧，但按本镜景别裁到头肩/半身：没有站姿可延续，人脸从第一帧就被锁住`,
      };
    }
    return {
      send: false,
      reason: `多人静态镜（${label}）+ 角色卡首帧：定妆照的姿态会被整段锁住，而单人首帧又会把同场其他人挤掉 → 不发首帧，改走纯文生视频`,
    };
  }
  return { send: true, reason: `运镜「${camera}」非静态 → 运镜会打破首帧构图，照发首帧` };
}

export function planCastFirstFrame(
  members: readonly (CastMember | null | undefined)[],
  opts: { strategy?: unknown; leadId?: string | null } = {},
): CastFramePlan {
  const list = (members || []).filter((m): m is CastMember => !!m);
  const strategy = normalizeFrameStrategy(opts.strategy);
  if (list.length === 0) {
    return {
      strategy,
      mode: 'none',
      tiles: [],
      frameMembers: [],
      promptOnly: [],
      leadId: null,
      reason: '本镜没有可用成员 → 走纯文生视频（不塞不相干的图，否则会把角色的脸带偏）',
    };
  }
  const lead = pickFrameLead(list, opts.leadId) as CastMember;
  const leadName = lead.name || '本镜第一位';
  if (strategy === 'grid') {
    const layout = tileLayoutFor(list.length);
    return {
      strategy,
      mode: layout.mode,
      tiles: layout.tiles,
      frameMembers: list.slice(0, layout.tiles.length),
      promptOnly: [],
      leadId: list[0].id,
      reason: `分格拼贴帧（${layout.tiles.length} 格，按作品设置的 frameStrategy=grid）`,
    };
  }
  const others = list.filter((m) => m !== lead);
  return {
    strategy,
    mode: 'single',
    tiles: [{ x: 0, y: 0, w: 1, h: 1 }],
    frameMembers: [lead],
    promptOnly: others,
    leadId: lead.id,
    reason: others.length
      ? `主角单人帧（${leadName}）；${others.map((m) => m.name).join('、')} 不进首帧（由调用方把其外形描述写进画面描述：见 VideoStudioView 的 buildCastNote）`
      : `单人帧（${leadName}）`,
  };
}

const EPS = 1e-6;

export function tileEdgeRamps(tiles: readonly FrameTile[]): { rampLeft: boolean; rampTop: boolean }[] {
  return tiles.map((t) => ({
    rampLeft: tiles.some(
      (o) =>
        o !== t &&
        Math.abs(o.x + o.w - t.x) < EPS &&
        Math.min(o.y + o.h, t.y + t.h) - Math.max(o.y, t.y) > EPS,
    ),
    rampTop: tiles.some(
      (o) =>
        o !== t &&
        Math.abs(o.y + o.h - t.y) < EPS &&
        Math.min(o.x + o.w, t.x + t.w) - Math.max(o.x, t.x) > EPS,
    ),
  }));
}

/** The part of a source that fills a box, centred across and biased towards the top. */
export function coverCrop(
  sw0: number,
  sh0: number,
  bw: number,
  bh: number,
  bias = COVER_CROP_BIAS,
): SourceRect {
  if (!(sw0 > 0) || !(sh0 > 0) || !(bw > 0) || !(bh > 0)) {
    return { sx: 0, sy: 0, sw: Math.max(sw0 || 0, 1), sh: Math.max(sh0 || 0, 1) };
  }
  const r = Math.max(bw / sw0, bh / sh0);
  const sw = Math.min(sw0, bw / r);
  const sh = Math.min(sh0, bh / r);
  const sx = (sw0 - sw) / 2;
  const sy = Math.max(0, Math.min(sh0 - sh, (sh0 - sh) * bias));
  return { sx, sy, sw, sh };
}

/** The source window drawn into a box for a shot size: the cover crop, zoomed in on the face. */
export function zoomWindow(
  pw: number,
  ph: number,
  bw: number,
  bh: number,
  crop: unknown = 'full',
): SourceRect {
  const c = coverCrop(pw, ph, bw, bh);
  const s = typeof crop === 'string' && crop in SHOT_SIZE_SCALE ? SHOT_SIZE_SCALE[crop as ShotSize] : 1;
  if (!(s > 1) || !(pw > 0) || !(ph > 0)) return c;
  const gw = c.sw / s;
  const gh = c.sh / s;
  const gx = c.sx + (c.sw - gw) / 2;
  const top = c.sy + c.sh * FACE_CENTER_IN_SOURCE - gh * FACE_CENTER_IN_FRAME;
  const gy = Math.max(c.sy, Math.min(c.sy + c.sh - gh, top));
  return { sx: gx, sy: gy, sw: gw, sh: gh };
}

export interface PixelBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A tile's pixel box on the 540 x 960 canvas, each side rounded. */
export function tilePixelBox(t: FrameTile): PixelBox {
  return {
    x: Math.round(t.x * FIRST_FRAME_WIDTH),
    y: Math.round(t.y * FIRST_FRAME_HEIGHT),
    w: Math.round(t.w * FIRST_FRAME_WIDTH),
    h: Math.round(t.h * FIRST_FRAME_HEIGHT),
  };
}

/** The ramp width in pixels of a box: 12 % of its shorter side, at least 8. */
export function rampPixels(box: { w: number; h: number }): number {
  return Math.max(RAMP_MIN_PX, Math.round(Math.min(box.w, box.h) * RAMP_SHARE));
}
