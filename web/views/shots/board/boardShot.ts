// One storyboard shot: a free description of the picture plus structured details (cast, camera,
// light, blocking, staging, action, expressions, gaze, dialogue). The normalisers turn loosely
// shaped input (model replies, stored boards, editor rows) into clean details; the compiler turns
// a shot into the one text prompt the video model gets, within the prompt limit. Lengths and cuts
// count UTF-16 code units.
import { stripQuotesAndPunctuation } from '@/domain/textAnalysis';
import { MAX_LOCKED_FACES } from '@/domain/bible';
import { appendStyleSuffix, styleLine } from '@/domain/bibleStyle';
import type { Bible } from '@/domain/bible';
import { cutUtf16 } from '@/domain/textCut';
import { onShotRulesChanged, shotVocabularies } from './shotRules';
import { isRecord } from '@/domain/guards';

export interface ShotBlocking {
  who: string;
  rel?: string;
  spot?: string;
  face?: string;
}

export interface ShotFace {
  who: string;
  expression?: string;
  expressionTo?: string;
  gaze?: string;
}

export interface ShotLine {
  /** Empty for narration or inner monologue. */
  who: string;
  text: string;
}

export interface ShotDetails {
  shotType?: string;
  angle?: string;
  cameraMove?: string;
  lighting?: string;
  staging?: string;
  expression?: string;
  expressionTo?: string;
  gaze?: string;
  action?: string;
}

export interface BoardShot extends ShotDetails {
  prompt: string;
  duration: number;
  secFromAi?: boolean;
  castNames?: string[];
  blocking?: ShotBlocking[];
  faces?: ShotFace[];
  lines?: ShotLine[];
}

/** The parts of a shot the compiler and the normalisers read; anything else is ignored. */
export type ShotLike = Partial<Record<keyof BoardShot, unknown>>;

export const SHOT_DETAIL_FIELDS = [
  'shotType',
  'angle',
  'cameraMove',
  'lighting',
  'staging',
  'expression',
  'expressionTo',
  'gaze',
  'action',
] as const satisfies readonly (keyof ShotDetails)[];

export const BLOCKING_SPOTS: readonly string[] = Object.freeze([
  '画面左前',
  '画面左中',
  '画面左后',
  '正中',
  '画面右前',
  '画面右中',
  '画面右后',
]);
export const BLOCKING_FACINGS: readonly string[] = Object.freeze([
  '朝左',
  '朝右',
  '正对镜头',
  '背对镜头',
  '侧身朝左',
  '侧身朝右',
  '面向对方',
]);
export const BLOCKING_RELATIONS: readonly string[] = Object.freeze([
  '左手边',
  '右手边',
  '正对面',
  '身后',
  '左后方',
  '右后方',
]);

export const SHOT_NAME_MAX = 20;
export const SHOT_LINE_MAX = 120;
export const DEFAULT_PROMPT_LIMIT = 512;

// ---- text helpers ------------------------------------------------------------------------------

type Rec = Record<string, unknown>;

/** Runs of white space made one blank, trimmed; numbers read as their text, anything else empty. */
export function collapseText(v: unknown): string {
  const s = typeof v === 'string' ? v : typeof v === 'number' && Number.isFinite(v) ? String(v) : '';
  return s.replace(/\s+/g, ' ').trim();
}

/** The value of the first key that is present (not null or missing), collapsed. */
function firstPresent(o: Rec, keys: readonly string[]): string {
  for (const k of keys) {
    const v = o[k];
    if (v !== undefined && v !== null) return collapseText(v);
  }
  return '';
}

function capOf(max: unknown): number {
  const n = typeof max === 'number' && Number.isFinite(max) ? Math.floor(max) : MAX_LOCKED_FACES;
  return Math.max(1, n);
}

export function limitOf(limit: unknown): number {
  const n = typeof limit === 'number' && Number.isFinite(limit) ? Math.floor(limit) : DEFAULT_PROMPT_LIMIT;
  return Math.max(1, n);
}

/** Whether two dialogue texts are the same line: equal, or one inside the other, once quotation
 *  marks, punctuation and white space are gone. An empty side never matches. */
export function sameLine(a: unknown, b: unknown): boolean {
  const x = stripQuotesAndPunctuation(a);
  const y = stripQuotesAndPunctuation(b);
  if (!x || !y) return false;
  return x === y || x.includes(y) || y.includes(x);
}

const LINE_JOIN_END = /[，,、：:；;！!？?。.…—]$/;

/** A speaker's further words after what they already say in a shot. */
export function joinLineText(said: string, more: string): string {
  return said + (LINE_JOIN_END.test(said) ? '' : '，') + more;
}

/**
 * Adds a line to a shot's lines, one line per speaker: a further line of a speaker already there is
 * joined to their text (unless that text already holds it); a new speaker is added while fewer than
 * `max` speak. Returns false when the line could not be kept whole (no room for a new speaker, or
 * the joined text would pass the line limit).
 */
export function addLine(lines: ShotLine[], line: ShotLine, max: number = MAX_LOCKED_FACES): boolean {
  const mine = lines.find((l) => l.who === line.who);
  if (mine) {
    const said = stripQuotesAndPunctuation(mine.text);
    const more = stripQuotesAndPunctuation(line.text);
    if (said.includes(more)) return true;
    if (more.includes(said)) {
      mine.text = line.text;
      return true;
    }
    const joined = joinLineText(mine.text, line.text);
    if (joined.length > SHOT_LINE_MAX) return false;
    mine.text = joined;
    return true;
  }
  if (lines.length >= capOf(max)) return false;
  lines.push({ who: cutUtf16(line.who, SHOT_NAME_MAX), text: cutUtf16(line.text, SHOT_LINE_MAX) });
  return true;
}

// ---- normalisers -------------------------------------------------------------------------------

const WHO_KEYS = ['who', 'character', 'role', 'name', '角色', '人物'];

/** Entries by person: a later entry for the same person replaces the earlier one in its place. */
function byPerson<T extends { who: string }>(entries: T[], max: unknown): T[] {
  const order: string[] = [];
  const last = new Map<string, T>();
  for (const e of entries) {
    if (!last.has(e.who)) order.push(e.who);
    last.set(e.who, e);
  }
  return order.slice(0, capOf(max)).map((w) => last.get(w)!);
}

export function normalizeBlocking(list: unknown, max: number = MAX_LOCKED_FACES): ShotBlocking[] {
  if (!Array.isArray(list)) return [];
  const rows: ShotBlocking[] = [];
  for (const el of list) {
    if (!isRecord(el)) continue;
    const who = cutUtf16(firstPresent(el, WHO_KEYS), SHOT_NAME_MAX);
    let rel = firstPresent(el, ['rel', 'relative', '关系', '相对', '相对位置', '位置关系']);
    if (!rel) rel = firstPresent(el, ['anchor', '锚点', '参照']) + firstPresent(el, ['side', '侧', '方位']);
    const spot = firstPresent(el, ['spot', 'position', 'place', '位置', '站位']);
    const face = firstPresent(el, ['face', 'facing', 'toward', '朝向', '方向']);
    if (!who || !(rel || spot || face)) continue;
    const row: ShotBlocking = { who };
    if (rel) row.rel = rel;
    if (spot) row.spot = spot;
    if (face) row.face = face;
    rows.push(row);
  }
  return byPerson(rows, max);
}

export function normalizeCastNames(list: unknown, max: number = MAX_LOCKED_FACES): string[] {
  const items: unknown[] =
    typeof list === 'string' ? list.split(/[、,，/／|｜\s]+/) : Array.isArray(list) ? list : [];
  const cap = capOf(max);
  const names: string[] = [];
  for (const el of items) {
    if (names.length >= cap) break;
    let raw: unknown;
    if (typeof el === 'string') raw = el;
    else if (isRecord(el)) raw = el.name !== undefined && el.name !== null ? el.name : el.who;
    else continue;
    const name = cutUtf16(collapseText(raw), SHOT_NAME_MAX);
    if (name && !names.includes(name)) names.push(name);
  }
  return names;
}

export function normalizeFaces(list: unknown, max: number = MAX_LOCKED_FACES): ShotFace[] {
  if (!Array.isArray(list)) return [];
  const rows: ShotFace[] = [];
  for (const el of list) {
    if (!isRecord(el)) continue;
    const who = cutUtf16(firstPresent(el, WHO_KEYS), SHOT_NAME_MAX);
    const expression = firstPresent(el, ['expression', '表情']);
    const expressionTo = firstPresent(el, ['expressionTo', 'expression_to', '表情变化', '变为']);
    const gaze = firstPresent(el, ['gaze', '眼神']);
    if (!who || !(expression || expressionTo || gaze)) continue;
    const row: ShotFace = { who };
    if (expression) row.expression = expression;
    if (expressionTo) row.expressionTo = expressionTo;
    if (gaze) row.gaze = gaze;
    rows.push(row);
  }
  return byPerson(rows, max);
}

/**
 * Lines, one per speaker (narration counts as one speaker), the first `max` speakers. A further
 * line of a speaker is joined to what they already say, never put in its place; one that would run
 * the joined text past the line limit is left off (the dialogue check then finds it a place).
 */
export function normalizeLines(list: unknown, max: number = MAX_LOCKED_FACES): ShotLine[] {
  if (!Array.isArray(list)) return [];
  const lines: ShotLine[] = [];
  for (const el of list) {
    if (!isRecord(el)) continue;
    const who = cutUtf16(firstPresent(el, WHO_KEYS), SHOT_NAME_MAX);
    const text = cutUtf16(firstPresent(el, ['text', 'line', 'dialogue', '台词', '对话']), SHOT_LINE_MAX);
    if (!text) continue;
    addLine(lines, { who, text }, max);
  }
  return lines;
}

// ---- prompt pieces -----------------------------------------------------------------------------

const DROPPED_CLAUSE_WORDS = ['血', '血迹', '伤口', '刀', '尸体', '死尸', '毒', '剑'];

function clauses(text: string): string[] {
  return text.split(/[，。；！？,;!?]+/).filter((c) => c !== '');
}

/** A line's text without the clauses the video model would turn into gore or weapons. */
export function cleanLineText(text: unknown): string {
  return clauses(collapseText(text))
    .filter((c) => !DROPPED_CLAUSE_WORDS.some((w) => c.includes(w)))
    .join('，');
}

function droppedClauses(text: unknown): string[] {
  return clauses(collapseText(text)).filter((c) => DROPPED_CLAUSE_WORDS.some((w) => c.includes(w)));
}

export function castPiece(shot: ShotLike): string {
  const names = normalizeCastNames(shot.castNames);
  return names.length ? '本镜出场：' + names.join('、') : '';
}

export function cameraPiece(shot: ShotLike): string {
  const move = collapseText(shot.cameraMove);
  return [
    collapseText(shot.shotType),
    collapseText(shot.angle),
    move && (move === '固定' ? move : '摄影机' + move),
  ]
    .filter((s) => s)
    .join('，');
}

export function lightingPiece(shot: ShotLike): string {
  const lighting = collapseText(shot.lighting);
  return lighting ? '光线' + lighting : '';
}

function blockingRow(b: ShotBlocking): string {
  let out = b.who;
  let placed = false;
  if (b.rel) {
    out += `在${b.rel}`;
    if (b.spot) out += `（画面${b.spot.replace(/^画面/, '')}）`;
    placed = true;
  } else if (b.spot) {
    out += `居${b.spot}`;
    placed = true;
  }
  if (b.face) out += (placed ? '，' : '') + b.face;
  return out;
}

export function blockingPiece(shot: ShotLike): string {
  const rows = normalizeBlocking(shot.blocking);
  if (!rows.length) return '';
  const note = rows.some((r) => r.rel) ? '（左右均指人物自身的左右）' : '';
  return `站位${note}：` + rows.map(blockingRow).join('；');
}

export function stagingPiece(shot: ShotLike): string {
  const staging = collapseText(shot.staging);
  return staging ? '场面调度：' + staging : '';
}

export function actionPiece(shot: ShotLike): string {
  return collapseText(shot.action);
}

/** "神情由 A 转为 B", "神情 A" or "神情转为 B"; empty with neither. */
export function expressionPhrase(start: unknown, end: unknown): string {
  const a = collapseText(start);
  const b = collapseText(end);
  if (a && b && a !== b) return `神情由${a}转为${b}`;
  if (a) return `神情${a}`;
  if (b) return `神情转为${b}`;
  return '';
}

function faceParts(expression: unknown, expressionTo: unknown, gaze: unknown): string {
  const g = collapseText(gaze);
  return [expressionPhrase(expression, expressionTo), g && `眼神${g}`].filter((s) => s).join('，');
}

export function expressionPiece(shot: ShotLike): string {
  const faces = normalizeFaces(shot.faces);
  if (faces.length) {
    const people = faces
      .map((f) => {
        const parts = faceParts(f.expression, f.expressionTo, f.gaze);
        return parts ? f.who + parts : '';
      })
      .filter((s) => s);
    return people.length ? '神态：' + people.join('；') : '';
  }
  return faceParts(shot.expression, shot.expressionTo, shot.gaze);
}

export function dialoguePiece(shot: ShotLike): string {
  const parts = normalizeLines(shot.lines)
    .map((l) => {
      const text = cleanLineText(l.text);
      if (l.who) return text ? `${l.who}「${text}」` : `${l.who}在说话`;
      return text ? `「${text}」` : '';
    })
    .filter((s) => s);
  return parts.length ? '台词：' + parts.join('；') : '';
}

/** The shot's details as prompt text: the eight pieces that have something to say, joined by "；". */
export function shotDetailText(shot: ShotLike): string {
  return [
    castPiece(shot),
    cameraPiece(shot),
    lightingPiece(shot),
    blockingPiece(shot),
    stagingPiece(shot),
    actionPiece(shot),
    expressionPiece(shot),
    dialoguePiece(shot),
  ]
    .filter((s) => s)
    .join('；');
}

// ---- the compiler ------------------------------------------------------------------------------

export const SHOT_PROMPT_TAIL = '本镜从动作进行中开始，不要定格起手';

/**
 * The prompt of one shot within `limit` characters: free text, details, tail, where the details
 * have first claim on the room, the tail second and the free text what is left.
 */
export function compileShotPrompt(
  free: unknown,
  shot: ShotLike,
  limit: number = DEFAULT_PROMPT_LIMIT,
): string {
  const L = limitOf(limit);
  const tail = SHOT_PROMPT_TAIL;
  const text = collapseText(free).replace(/[。，、；;,.!！?？\s]+$/, '');
  const detail = shotDetailText(shot);
  if (!detail) {
    if (!text) return '';
    const room = L - tail.length - 1;
    if (room <= 0) return cutUtf16(tail, L);
    return `${cutUtf16(text, room)}。${tail}`;
  }
  if (detail.length >= L) return cutUtf16(detail, L);
  const u = `${detail}。${tail}`;
  if (u.length >= L) return cutUtf16(u, L);
  const head = cutUtf16(text, L - u.length - 1);
  return head ? `${head}。${u}` : u;
}

/**
 * The text actually sent for a shot: its compiled prompt, "，", then the bible's style line, never
 * longer than the limit: the compiler gets the room the style line leaves. A style line that leaves
 * no room (it and its comma take the whole limit) is left off: the shot's own prompt gets the limit.
 */
export function shotSendPrompt(
  shot: ShotLike,
  bible?: Bible | null,
  limit: number = DEFAULT_PROMPT_LIMIT,
): string {
  const L = limitOf(limit);
  const own = collapseText(shot.prompt);
  const style = styleLine(bible);
  const room = L - style.length - 1;
  if (!style || room < 1) return compileShotPrompt(own, shot, L);
  return appendStyleSuffix(compileShotPrompt(own, shot, room), bible!);
}

/** The shot's own description with the style line, as the audit judges it. */
export function shotAuditBase(shot: ShotLike, bible?: Bible | null): string {
  const own = typeof shot.prompt === 'string' ? shot.prompt.trim() : '';
  return bible ? appendStyleSuffix(own, bible) : own;
}

export function shotNegativePrompt(shot: ShotLike): string {
  const terms: string[] = [];
  const facing = [collapseText(shot.staging), collapseText(shot.gaze), collapseText(shot.action)].join(' ');
  if (['正对镜头', '面向镜头', '直视前方'].some((w) => facing.includes(w)))
    terms.push('背影', '背对镜头', '后脑勺');
  const dropped = normalizeLines(shot.lines)
    .flatMap((l) => droppedClauses(l.text))
    .join('，');
  if (dropped.includes('血')) terms.push('血迹', '手上血迹');
  if (dropped.includes('刀')) terms.push('刀');
  return terms.join('，');
}

export interface ShotSpec extends ShotDetails {
  prompt: string;
  duration: number;
  lines?: ShotLine[];
  blocking?: ShotBlocking[];
  castNames?: string[];
  faces?: ShotFace[];
  negativePrompt?: string;
}

/** What a shot is rendered from; its prompt is the text sent (with the bible's style line). */
export function buildShotSpec(
  shot: ShotLike,
  limit: number = DEFAULT_PROMPT_LIMIT,
  bible?: Bible | null,
): ShotSpec {
  const spec: ShotSpec = {
    prompt: shotSendPrompt(shot, bible, limit),
    duration: typeof shot.duration === 'number' ? shot.duration : 0,
  };
  for (const f of SHOT_DETAIL_FIELDS) {
    const v = typeof shot[f] === 'string' ? (shot[f] as string).trim() : '';
    if (v) spec[f] = v;
  }
  const lines = normalizeLines(shot.lines);
  if (lines.length) spec.lines = lines;
  const blocking = normalizeBlocking(shot.blocking);
  if (blocking.length) spec.blocking = blocking;
  const castNames = normalizeCastNames(shot.castNames);
  if (castNames.length) spec.castNames = castNames;
  const faces = normalizeFaces(shot.faces);
  if (faces.length) spec.faces = faces;
  const negativePrompt = shotNegativePrompt(shot);
  if (negativePrompt) spec.negativePrompt = negativePrompt;
  return spec;
}

// ---- colloquial wording to standard terms ------------------------------------------------------

export type TermField = 'shotType' | 'angle' | 'cameraMove' | 'lighting';

export interface TermAlias {
  field: TermField;
  alias: string;
  word: string;
}

const aliasRows = (field: TermField, word: string, aliases: string[]): TermAlias[] =>
  aliases.map((alias) => ({ field, alias, word }));

export const TERM_ALIASES: readonly TermAlias[] = Object.freeze(
  [
    ...aliasRows('shotType', '大远景', ['拉得特别远']),
    ...aliasRows('shotType', '远景', ['离得远']),
    ...aliasRows('shotType', '全景', ['整个人加环境', '全身']),
    ...aliasRows('shotType', '中景', ['半身', '腰以上']),
    ...aliasRows('shotType', '近景', ['拍得近一点']),
    ...aliasRows('shotType', '特写', ['怼脸拍', '脸部特写', '只拍脸']),
    ...aliasRows('shotType', '大特写', ['只拍眼睛', '眼睛特写']),
    ...aliasRows('angle', '平视', ['正常视角', '眼睛平齐']),
    ...aliasRows('angle', '仰拍', ['从下往上拍', '蹲着往上拍']),
    ...aliasRows('angle', '俯拍', ['从上往下拍']),
    ...aliasRows('angle', '过肩', ['从肩膀后面拍', '越过肩膀']),
    ...aliasRows('angle', '荷兰角', ['画面歪着', '画面倾斜']),
    ...aliasRows('cameraMove', '固定', ['别动', '定住', '镜头不动']),
    ...aliasRows('cameraMove', '推近', ['往近处推', '镜头怼上去']),
    ...aliasRows('cameraMove', '拉远', ['往远拉', '镜头退开']),
    ...aliasRows('cameraMove', '横摇', ['左右扫']),
    ...aliasRows('cameraMove', '平移', ['横着移']),
    ...aliasRows('cameraMove', '跟随', ['跟着走', '跟着人']),
    ...aliasRows('cameraMove', '升降', ['从高处降下来', '镜头升起']),
    ...aliasRows('cameraMove', '环绕', ['绕一圈', '转着拍']),
    ...aliasRows('lighting', '黄金时刻暖光', ['黄昏那种暖光', '日落', '太阳快落山']),
    ...aliasRows('lighting', '冷蓝月夜光', ['晚上冷色调']),
    ...aliasRows('lighting', '低调硬侧光', ['阴森']),
    ...aliasRows('lighting', '硬光', ['打光很硬']),
    ...aliasRows('lighting', '柔光', ['光很柔']),
    ...aliasRows('lighting', '逆光剪影', ['剪影']),
    ...aliasRows('lighting', '窗光', ['窗户进来的光']),
    ...aliasRows('lighting', '烛光', ['蜡烛光']),
    ...aliasRows('lighting', '霓虹光', ['霓虹灯']),
    ...aliasRows('lighting', '自然光', ['大白天']),
    ...aliasRows('lighting', '正午', ['中午太阳']),
    ...aliasRows('lighting', '柔光斜上光', ['影棚那种柔光']),
  ].map((r) => Object.freeze(r)),
);

const noSpace = (s: string) => s.replace(/\s+/g, '');

const aliasOfWord = new Map<string, string>();
for (const r of TERM_ALIASES) {
  const key = `${r.field}\u0000${noSpace(r.word)}`;
  if (!aliasOfWord.has(key)) aliasOfWord.set(key, noSpace(r.alias));
}

let wordOfAlias: Map<string, string> | null = null;

function vocabularyOf(field: TermField): string[] {
  const v = shotVocabularies();
  return field === 'shotType'
    ? v.shotTypes
    : field === 'angle'
      ? v.angles
      : field === 'cameraMove'
        ? v.cameraMoves
        : v.lighting;
}

function aliasMap(): Map<string, string> {
  if (wordOfAlias) return wordOfAlias;
  const found = new Map<string, Set<string>>();
  for (const r of TERM_ALIASES) {
    const word = noSpace(r.word);
    if (!vocabularyOf(r.field).includes(word)) continue;
    const key = `${r.field}\u0000${noSpace(r.alias)}`;
    if (!found.has(key)) found.set(key, new Set());
    found.get(key)!.add(word);
  }
  wordOfAlias = new Map();
  for (const [key, words] of found) if (words.size === 1) wordOfAlias.set(key, [...words][0]);
  return wordOfAlias;
}

// The standard words come from the pack in force: the map is built again after an adoption.
onShotRulesChanged(() => {
  wordOfAlias = null;
});

/** The standard word a colloquial text stands for in the pack in force, or undefined. */
export function standardTermFor(field: TermField, text: unknown): string | undefined {
  const t = noSpace(typeof text === 'string' ? text : '');
  if (!t) return undefined;
  return aliasMap().get(`${field}\u0000${t}`);
}

/** How a picker offers a word: "{alias}（{word}）" when it has an alias, else the word. */
export function termOptionLabel(field: TermField, word: string): string {
  const alias = aliasOfWord.get(`${field}\u0000${noSpace(word)}`);
  return alias ? `${alias}（${word}）` : word;
}
