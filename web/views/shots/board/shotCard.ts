// What the board panel does to a board and to one shot card: seconds ±1 and adding, deleting
// and moving shots with the total kept, the dialogue rows, the details' summary, the cast chips,
// the blocking and the faces rows. Every function returns new values; the page owns the board.
import {
  BLOCKING_RELATIONS,
  compileShotPrompt,
  type BoardShot,
  type ShotBlocking,
  type ShotFace,
  type ShotLine,
} from './boardShot';
import { rebalanceShotSeconds, retimeToCount, shotSecondsMax } from './boardTiers';
import { trimmedOf } from '@/domain/guards';

const MAX_CANDIDATES = 4;
const copy = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;
function unique(list: Iterable<string>): string[] {
  const out: string[] = [];
  for (const n of list) if (n && !out.includes(n)) out.push(n);
  return out;
}

// ---- board operations --------------------------------------------------------------------------

/** The board with new seconds; `secFromAi` goes from every shot whose seconds changed. */
export function withSeconds(board: readonly BoardShot[], seconds: readonly number[]): BoardShot[] {
  return board.map((s, i) => {
    const next = copy(s);
    if (seconds[i] !== s.duration) {
      next.duration = seconds[i];
      delete next.secFromAi;
    }
    return next;
  });
}

export function maxShotCount(maxShots: number, total: number): number {
  return Math.max(1, Math.min(maxShots || 6, total || 1));
}

export type BoardEdit = { ok: true; board: BoardShot[] } | { ok: false; reason: string };

export function bumpSeconds(
  board: readonly BoardShot[],
  index: number,
  delta: 1 | -1,
  total: number,
  durMax: number,
): BoardEdit {
  const cur = board[index]?.duration ?? 1;
  const max = shotSecondsMax(total, board.length, durMax);
  const value = Math.min(max, Math.max(1, cur + delta));
  const r = rebalanceShotSeconds(
    board.map((s) => s.duration),
    index,
    value,
    total,
  );
  if (!r.ok) return { ok: false, reason: r.reason ?? '' };
  return { ok: true, board: withSeconds(board, r.durations) };
}

export function addShotRefusal(max: number, total: number, embedded: boolean): string {
  return `最多 ${max} 个镜头 —— 每个镜头至少 1 秒，${embedded ? `当前时长合计 ${total} 秒` : `这条片总时长 ${total} 秒`}`;
}

export function addShot(board: readonly BoardShot[], total: number, durMax: number): BoardShot[] {
  const seconds = retimeToCount(
    board.map((s) => s.duration),
    [...board.map(() => false), true],
    total,
    durMax,
  );
  return withSeconds([...board, { prompt: '', duration: seconds[board.length] }], seconds);
}

export function removeShot(
  board: readonly BoardShot[],
  index: number,
  total: number,
  durMax: number,
): BoardShot[] {
  const rest = board.filter((_s, i) => i !== index);
  const seconds = retimeToCount(
    rest.map((s) => s.duration),
    rest.map(() => false),
    total,
    durMax,
  );
  return withSeconds(rest, seconds);
}

export function moveShot(board: readonly BoardShot[], from: number, to: number): BoardShot[] {
  const out = board.map(copy);
  if (from === to || from < 0 || to < 0 || from >= out.length || to >= out.length) return out;
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

export function footLine(board: readonly BoardShot[]): string {
  const sum = board.reduce((a, s) => a + (s.duration || 0), 0);
  const blank = board.some((s) => !trimmedOf(s.prompt));
  return `共 ${board.length} 镜 · 时长合计 ${sum} 秒${blank ? ' · 还有镜头没写画面内容' : ''}`;
}

/** The counter of a description: shown once the compiled prompt is above 70 % of the limit. */
export function promptCounter(shot: BoardShot, limit: number): string {
  const length = compileShotPrompt(shot.prompt, shot, limit).length;
  return length > limit * 0.7 ? `${length}/${limit} 字（含分镜细节与台词；上游上限，超了会被截断）` : '';
}

// ---- dialogue rows -----------------------------------------------------------------------------

export interface LineRow {
  who: string;
  text: string;
}

/** One row per speaker of the shot's lines, narration ("") among them where it first speaks, then
 *  the subjects; a shot with neither subjects nor narration gets a narration row last. */
export function lineRows(shot: BoardShot, subjectNames: readonly string[]): LineRow[] {
  const lines = shot.lines ?? [];
  const whos: string[] = [];
  for (const who of lines.map((l) => trimmedOf(l.who))) if (!whos.includes(who)) whos.push(who);
  for (const who of unique(subjectNames.map(trimmedOf))) if (!whos.includes(who)) whos.push(who);
  if (!subjectNames.length && !whos.includes('')) whos.push('');
  return whos.map((who) => ({
    who,
    text: lines
      .filter((l) => trimmedOf(l.who) === who)
      .map((l) => l.text)
      .join(' '),
  }));
}

export function linesHint(shot: BoardShot, subjectNames: readonly string[]): string {
  let hint = subjectNames.length
    ? '按角色填，不说话的留空'
    : (shot.lines ?? []).some((l) => trimmedOf(l.who))
      ? '没选主体 —— 这些是拆镜带的说话人，可改'
      : '没选主体 —— 这行是旁白 / 独白';
  const n = (shot.lines ?? []).length;
  if (n) hint += ` · 已填 ${n} 条`;
  return hint;
}

export function linePlaceholder(who: string): string {
  return who ? `${who}说的话，写原话` : '旁白 / 独白原话';
}

/** The shot after one row's text changed: its lines in row order, empty texts dropped. */
export function editLineRow(shot: BoardShot, rows: readonly LineRow[], who: string, text: string): BoardShot {
  const next = copy(shot);
  const lines: ShotLine[] = rows
    .map((r) => ({ who: r.who, text: r.who === who ? text : r.text }))
    .filter((l) => l.text.trim() !== '');
  if (lines.length) next.lines = lines;
  else delete next.lines;
  return next;
}

// ---- the details -------------------------------------------------------------------------------

export const EMPTY_DETAILS_SUMMARY = '未设置 · 景别 / 角度 / 运镜 / 光线 / 表情 / 变为 / 眼神 / 动作';

function expressionSummary(start: string, end: string): string {
  if (start && end) return `${start} → ${end}`;
  if (start) return start;
  return end ? `转为 ${end}` : '';
}

export function detailsSummary(shot: BoardShot): string {
  const items: string[] = [];
  if (shot.castNames?.length) items.push(`出场 ${shot.castNames.length} 人`);
  for (const f of ['shotType', 'angle', 'cameraMove', 'lighting'] as const)
    if (trimmedOf(shot[f])) items.push(trimmedOf(shot[f]));
  if (shot.blocking?.length) items.push(`站位 ${shot.blocking.length} 人`);
  if (shot.faces?.length) items.push(`神态 ${shot.faces.length} 人`);
  else {
    const e = expressionSummary(trimmedOf(shot.expression), trimmedOf(shot.expressionTo));
    if (e) items.push(e);
  }
  for (const f of ['gaze', 'action'] as const) if (trimmedOf(shot[f])) items.push(trimmedOf(shot[f]));
  if (shot.lines?.length) items.push(`台词 ${shot.lines.length} 条`);
  return items.length ? items.join(' · ') : EMPTY_DETAILS_SUMMARY;
}

export function castCandidates(shot: BoardShot, subjectNames: readonly string[]): string[] {
  return unique(
    [
      ...subjectNames,
      ...(shot.castNames ?? []),
      ...(shot.blocking ?? []).map((b) => b.who),
      ...(shot.faces ?? []).map((f) => f.who),
      ...(shot.lines ?? []).map((l) => l.who),
    ].map(trimmedOf),
  ).slice(0, MAX_CANDIDATES);
}

export function castChipOn(shot: BoardShot, name: string): boolean {
  return Array.isArray(shot.castNames) ? shot.castNames.includes(name) : true;
}

/** Toggles one chip: the shot gets a cast list (possibly empty: nobody). */
export function toggleCast(shot: BoardShot, name: string, candidates: readonly string[]): BoardShot {
  const next = copy(shot);
  const on = candidates.filter((c) => castChipOn(shot, c));
  next.castNames = on.includes(name)
    ? on.filter((c) => c !== name)
    : candidates.filter((c) => c === name || on.includes(c));
  return next;
}

export function blockingRows(shot: BoardShot, subjectNames: readonly string[]): ShotBlocking[] {
  const existing = shot.blocking ?? [];
  const whos = unique([...subjectNames.map(trimmedOf), ...existing.map((b) => trimmedOf(b.who))]);
  return whos.map((who) => ({ ...(existing.find((b) => trimmedOf(b.who) === who) ?? {}), who }));
}

export function blockingSuggestions(board: readonly BoardShot[], subjectNames: readonly string[]): string[] {
  const names = unique([
    ...subjectNames.map(trimmedOf),
    ...board
      .flatMap((s) => [
        ...(s.castNames ?? []),
        ...(s.blocking ?? []).map((b) => b.who),
        ...(s.faces ?? []).map((f) => f.who),
        ...(s.lines ?? []).map((l) => l.who),
      ])
      .map(trimmedOf),
  ]);
  return [...names.flatMap((n) => BLOCKING_RELATIONS.map((r) => `${n}${r}`)), '场景正中', '门口正中'];
}

export function applyBlocking(shot: BoardShot, rows: readonly ShotBlocking[]): BoardShot {
  const next = copy(shot);
  const kept = rows
    .map((r) => {
      const b: ShotBlocking = { who: r.who };
      for (const k of ['rel', 'spot', 'face'] as const) if (trimmedOf(r[k])) b[k] = trimmedOf(r[k]);
      return b;
    })
    .filter((b) => b.rel || b.spot || b.face);
  if (kept.length) next.blocking = kept;
  else delete next.blocking;
  return next;
}

export function faceRows(shot: BoardShot, candidates: readonly string[]): ShotFace[] {
  const faces = shot.faces ?? [];
  const whos = unique([...candidates, ...faces.map((f) => trimmedOf(f.who))]);
  const rows: ShotFace[] = whos.map((who) => ({
    ...(faces.find((f) => trimmedOf(f.who) === who) ?? {}),
    who,
  }));
  if (
    !faces.length &&
    rows.length &&
    (trimmedOf(shot.expression) || trimmedOf(shot.expressionTo) || trimmedOf(shot.gaze))
  ) {
    const first = rows[0];
    if (trimmedOf(shot.expression)) first.expression = trimmedOf(shot.expression);
    if (trimmedOf(shot.expressionTo)) first.expressionTo = trimmedOf(shot.expressionTo);
    if (trimmedOf(shot.gaze)) first.gaze = trimmedOf(shot.gaze);
  }
  return rows;
}

/** The faces written from the rows that say something; the shot-level expression and gaze go. */
export function applyFaces(shot: BoardShot, rows: readonly ShotFace[]): BoardShot {
  const next = copy(shot);
  const kept = rows
    .map((r) => {
      const f: ShotFace = { who: r.who };
      for (const k of ['expression', 'expressionTo', 'gaze'] as const)
        if (trimmedOf(r[k])) f[k] = trimmedOf(r[k]);
      return f;
    })
    .filter((f) => f.expression || f.expressionTo || f.gaze);
  if (kept.length) next.faces = kept;
  else delete next.faces;
  delete next.expression;
  delete next.expressionTo;
  delete next.gaze;
  return next;
}

/** One detail field set, or removed when blank. */
export function setDetail<K extends 'shotType' | 'angle' | 'cameraMove' | 'lighting' | 'staging' | 'action'>(
  shot: BoardShot,
  field: K,
  value: string,
): BoardShot {
  const next = copy(shot);
  if (value.trim()) next[field] = value;
  else delete next[field];
  return next;
}
