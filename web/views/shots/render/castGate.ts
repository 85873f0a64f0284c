// Which of the book's cast a shot shows, and what pictures go with its prompt. A shot is refused
// while one of its speakers or named people has no portrait (the cast gate); a shot that passes
// goes with up to 4 portraits, or with one composed first frame of its lead, or with nothing.
// The first-frame planners (names in a text, the lead, the static-shot rule, shot sizes and the
// drawing) come in through `FramePlanning`, so these rules stay plain.
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import { MAX_LOCKED_FACES } from '@/domain/bible';

export const CAST_IMAGE_MAX_CHARS = 900_000;
const CAST_NAME_MIN = 2;

export interface CastMember {
  id: string;
  name: string;
  /** The portrait as a data URL; empty without one. */
  imageUrl: string;
}

export interface CastGate {
  ready: CastMember[];
  missing: Array<{ id: string; name: string }>;
  names: string[];
  ok: boolean;
}

export interface CastRef {
  name: string;
  image: string;
}

export type CropSize = 'full' | 'half' | 'close';

export interface FirstFrameDecision {
  lead: Subject[];
  send: boolean;
  crop: CropSize;
  reason: string;
}

export interface Subject {
  id: string;
  kind: 'character' | 'asset';
  name: string;
  imageUrl: string;
  style: string;
}

export interface GateShot {
  prompt?: string;
  lines?: ReadonlyArray<{ who?: string; text?: string }>;
  cameraMove?: string;
  shotType?: string;
}

/** The first-frame planners of the studio the rules here rely on. */
export interface FramePlanning {
  findMentionedNames(text: string, names: readonly string[]): Array<{ name: string; at: number }>;
  pickLeadCast<T extends { name: string }>(
    shot: { prompt: string; lines?: ReadonlyArray<{ who: string }> },
    cast: readonly T[],
  ): T[];
  decideFirstFrame(input: { enabled: boolean; frameFrom: string; cameraMove: string; castCount: number }): {
    send: boolean;
    reason: string;
  };
  shotSizeOf(shotType: string): CropSize;
  composeFirstFrame(
    members: readonly Subject[],
    options: { strategy: string; leadId?: string | null; crop?: CropSize },
  ): Promise<string | null | undefined>;
}

/** What the page knows when it decides a shot's pictures. */
export interface CastContext {
  cast: readonly CastMember[];
  subjects: readonly Subject[];
  /** The application configuration's `static_shot_no_frame`; only false switches the rule off. */
  staticShotNoFrame: unknown;
  frame: FramePlanning;
}

const bare = (name: unknown) => (typeof name === 'string' ? name.replace(/\s+/g, '') : '');

// ---- the cast list -----------------------------------------------------------------------------

/** The library characters of this book (or of no book) as the page's cast. */
export function castListFor(characters: readonly LibraryCharacter[], bookTitle: string): CastMember[] {
  const title = (bookTitle ?? '').trim();
  return characters
    .filter((c) => !c.workTitle?.trim() || !title || c.workTitle.trim() === title)
    .map((c) => ({ id: c.id, name: c.name, imageUrl: c.imageUrl || '' }));
}

// ---- the gate ----------------------------------------------------------------------------------

export function castGate(
  shot: GateShot | null | undefined,
  cast: readonly CastMember[],
  find: FramePlanning['findMentionedNames'],
  max = MAX_LOCKED_FACES,
  preferredIds: readonly string[] = [],
): CastGate {
  const empty: CastGate = { ready: [], missing: [], names: [], ok: true };
  const members = (cast ?? []).filter((m) => m && bare(m.name).length >= CAST_NAME_MIN);
  if (!shot || !members.length) return empty;
  const byName = new Map<string, CastMember>();
  for (const m of members) {
    const key = bare(m.name);
    const first = byName.get(key);
    if (!first) byName.set(key, m);
    else if (preferredIds.includes(m.id) && !preferredIds.includes(first.id)) byName.set(key, m);
  }
  const unique = [...byName.values()];
  const description = typeof shot.prompt === 'string' ? shot.prompt : '';
  const speakerText = (shot.lines ?? [])
    .map((l) => (typeof l?.who === 'string' ? l.who : ''))
    .filter((w) => w.trim() !== '')
    .join(' ');
  const speakers = unique.filter(
    (m) => speakerText.includes(m.name) || speakerText.replace(/\s+/g, '').includes(bare(m.name)),
  );
  const mentionedNames = new Set(
    find(
      description,
      unique.map((m) => m.name),
    ).map((f) => f.name),
  );
  const mentioned = unique.filter((m) => mentionedNames.has(m.name) && !speakers.includes(m));
  if (!speakers.length && !mentioned.length) return empty;
  const position = (m: CastMember) => {
    const inText = description.indexOf(m.name);
    if (inText >= 0) return inText;
    const inSpeakers = speakerText.indexOf(m.name);
    return inSpeakers >= 0 ? description.length + inSpeakers : Number.MAX_SAFE_INTEGER;
  };
  const byPosition = (a: CastMember, b: CastMember) => position(a) - position(b);
  const ordered = [...[...speakers].sort(byPosition), ...[...mentioned].sort(byPosition)];
  const withPortrait = ordered.filter((m) => !!m.imageUrl);
  const missing = ordered.filter((m) => !m.imageUrl).map((m) => ({ id: m.id, name: m.name }));
  return {
    ready: withPortrait.slice(0, Math.max(1, Math.floor(max))),
    missing,
    names: ordered.map((m) => m.name),
    ok: missing.length === 0,
  };
}

export function boardCastGaps(
  shots: readonly GateShot[],
  cast: readonly CastMember[],
  find: FramePlanning['findMentionedNames'],
  max = MAX_LOCKED_FACES,
): Array<{ index: number; gate: CastGate }> {
  const out: Array<{ index: number; gate: CastGate }> = [];
  shots.forEach((shot, index) => {
    const gate = castGate(shot, cast, find, max);
    if (!gate.ok) out.push({ index, gate });
  });
  return out;
}

/** Shot index → the names of its cast without a portrait (the badge of the panel's cards). */
export function castMissingMap(gaps: ReturnType<typeof boardCastGaps>): Record<number, string[]> {
  const out: Record<number, string[]> = {};
  for (const g of gaps) out[g.index] = g.gate.missing.map((m) => m.name);
  return out;
}

export function castRefsFromGate(gate: CastGate, max = MAX_LOCKED_FACES, min = 2): CastRef[] {
  const refs = gate.ready
    .filter((m) => !!m.imageUrl)
    .slice(0, Math.max(1, Math.floor(max)))
    .map((m) => ({ name: m.name, image: m.imageUrl }));
  return refs.length < Math.max(1, min) ? [] : refs;
}

// ---- first frames ------------------------------------------------------------------------------

function frameShot(shot: GateShot) {
  return {
    prompt: typeof shot.prompt === 'string' ? shot.prompt : '',
    lines: (shot.lines ?? []).map((l) => ({ who: typeof l?.who === 'string' ? l.who : '' })),
  };
}

export function firstFrameDecision(shot: GateShot, ctx: CastContext): FirstFrameDecision {
  const crop = ctx.frame.shotSizeOf(typeof shot.shotType === 'string' ? shot.shotType : '');
  if (!ctx.subjects.length) return { lead: [], send: false, crop: 'half', reason: '没有主体表' };
  const lead = ctx.frame.pickLeadCast(frameShot(shot), ctx.subjects);
  if (!lead.length) return { lead: [], send: false, crop: 'half', reason: '出场者不在主体表' };
  const castCount =
    lead[0].kind === 'character'
      ? Math.max(1, castGate(shot, ctx.cast, ctx.frame.findMentionedNames).names.length)
      : 1;
  const d = ctx.frame.decideFirstFrame({
    enabled: ctx.staticShotNoFrame !== false,
    frameFrom: lead[0].kind,
    cameraMove: typeof shot.cameraMove === 'string' ? shot.cameraMove : '',
    castCount,
  });
  return { lead: lead.slice(0, 1), send: d.send, reason: d.reason, crop };
}

export function shotCastRefs(shot: GateShot, ctx: CastContext): CastRef[] {
  const gate = castGate(
    shot,
    ctx.cast,
    ctx.frame.findMentionedNames,
    MAX_LOCKED_FACES,
    ctx.subjects.map((s) => s.id),
  );
  if (!gate.ok) return [];
  const needed = firstFrameDecision(shot, ctx).send ? 2 : 1;
  const refs = castRefsFromGate(gate, MAX_LOCKED_FACES, needed).filter((r) => {
    if (r.image.length <= CAST_IMAGE_MAX_CHARS) return true;
    // The name and the size only: a portrait never goes into a log.
    console.warn(
      `[cast] 角色「${r.name}」的定妆照过大（${Math.round(r.image.length / 1024)}KB），本镜不送这一张`,
    );
    return false;
  });
  return refs.length < needed ? [] : refs;
}

export async function shotFirstFrame(shot: GateShot, ctx: CastContext): Promise<string | null> {
  const d = firstFrameDecision(shot, ctx);
  if (!d.send || !d.lead.length) {
    const head = (typeof shot.prompt === 'string' ? shot.prompt : '').slice(0, 12);
    console.info(`[frame] 不发首帧（${head}…）：${d.reason}`);
    return null;
  }
  return (
    (await ctx.frame.composeFirstFrame(d.lead, {
      strategy: 'lead-only',
      leadId: d.lead[0].id,
      crop: d.crop,
    })) ?? null
  );
}

// ---- subjects ----------------------------------------------------------------------------------

const GENDER_LABELS: Record<string, string> = { female: '女', male: '男', other: '中性' };

export function appearanceText(c: Pick<LibraryCharacter, 'name' | 'gender' | 'ageRange' | 'style'>): string {
  const parts = [GENDER_LABELS[c.gender] ?? '', (c.ageRange ?? '').trim(), (c.style ?? '').trim()].filter(
    (p) => p,
  );
  return parts.length ? parts.join('，') : c.name;
}

/** The bible's cast ids that have a library picture, as subjects (at most 4). */
export function subjectsFor(
  ids: readonly string[],
  characters: readonly LibraryCharacter[],
  assets: readonly LibraryAsset[],
): Subject[] {
  const out: Subject[] = [];
  for (const id of ids) {
    if (out.length >= MAX_LOCKED_FACES) break;
    if (out.some((s) => s.id === id)) continue;
    const c = characters.find((x) => x.id === id);
    if (c?.imageUrl) {
      out.push({ id, kind: 'character', name: c.name, imageUrl: c.imageUrl, style: appearanceText(c) });
      continue;
    }
    const a = assets.find((x) => x.id === id);
    if (a?.dataUrl) out.push({ id, kind: 'asset', name: a.name, imageUrl: a.dataUrl, style: a.name });
  }
  return out;
}
