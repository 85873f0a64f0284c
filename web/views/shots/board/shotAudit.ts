// The fidelity audit: how much of each shot's intent the video model is likely to reproduce
// ("预计还原度"), judged against the eight dimensions of the rules pack in force, and the same
// for a whole board. Texts are compared with their white-space runs collapsed.
import type { Bible } from '@/domain/bible';
import {
  DEFAULT_PROMPT_LIMIT,
  collapseText,
  limitOf,
  normalizeLines,
  shotAuditBase,
  shotSendPrompt,
  type ShotLike,
} from './boardShot';
import {
  currentShotRules,
  onShotRulesChanged,
  rulesRefusalReason,
  shotVocabularies,
  type RuleDim,
  type RuleDimKey,
  type ShotRulesPack,
} from './shotRules';

export type AuditLevel = 'full' | 'high' | 'fair' | 'mid' | 'low';

export interface AuditItem extends RuleDim {
  ok: boolean;
}

export interface ShotAuditBlock {
  key: 'empty' | 'truncated';
  text: string;
}

export interface ShotAudit {
  score: number;
  level: AuditLevel;
  levelLabel: string;
  headline: string;
  items: AuditItem[];
  blocks: ShotAuditBlock[];
  notes: string[];
  rawScore: number;
}

export interface AuditModel {
  label?: string;
  nativeAudio?: boolean;
}

export interface ShotAuditInput {
  base: unknown;
  compiled: unknown;
  detail: ShotLike | null | undefined;
  maxLen?: number;
  model?: AuditModel | null;
}

export interface BoardAuditDim extends RuleDim {
  okCount: number;
  total: number;
}

export interface BoardAudit {
  count: number;
  score: number;
  level: AuditLevel;
  levelLabel: string;
  headline: string;
  detail: string;
  dims: BoardAuditDim[];
  weakest: { index: number; score: number } | null;
  below: number[];
  blocks: Array<{ index: number; text: string }>;
  items: Array<{ index: number; audit: ShotAudit }>;
  rawScore: number;
  rulesVersion: string;
  rulesSource: ShotRulesPack['source'];
  rulesNote: string;
}

/** A shot at the prompt limit scores at most this much. */
export const TRUNCATED_SCORE_CAP = 70;

const LEVELS: ReadonlyArray<[number, AuditLevel, string]> = [
  [100, 'full', '完整'],
  [90, 'high', '高'],
  [80, 'fair', '较好'],
  [65, 'mid', '一般'],
];

export function auditLevel(score: number): { level: AuditLevel; levelLabel: string } {
  for (const [floor, level, levelLabel] of LEVELS) if (score >= floor) return { level, levelLabel };
  return { level: 'low', levelLabel: '偏弱' };
}

let auditDims: RuleDim[] = currentShotRules().dims;
onShotRulesChanged(() => {
  auditDims = currentShotRules().dims;
});

/** Fields whose words the notes check against the vocabularies, with the label the notes use. */
const NOTE_FIELDS: ReadonlyArray<[keyof ShotLike, string]> = [
  ['lighting', '光线'],
  ['shotType', '景别'],
  ['cameraMove', '运镜'],
  ['angle', '机位角度'],
  ['expression', '表情'],
  ['gaze', '眼神'],
];

function vocabularyFor(field: keyof ShotLike): string[] {
  const v = shotVocabularies();
  switch (field) {
    case 'lighting':
      return v.lighting;
    case 'shotType':
      return v.shotTypes;
    case 'cameraMove':
      return v.cameraMoves;
    case 'angle':
      return v.angles;
    case 'expression':
      return v.expressions;
    default:
      return v.gazes;
  }
}

function satisfied(key: RuleDimKey, base: string, compiled: string, d: ShotLike): boolean {
  const mentions = (words: string[]) => words.some((w) => w !== '' && compiled.includes(collapseText(w)));
  switch (key) {
    case 'subject':
      return base !== '';
    case 'lighting':
    case 'shotType':
    case 'cameraMove':
    case 'angle':
    case 'gaze':
      return collapseText(d[key]) !== '' || mentions(vocabularyFor(key));
    case 'expression':
      return (
        collapseText(d.expression) !== '' ||
        collapseText(d.expressionTo) !== '' ||
        mentions(shotVocabularies().expressions)
      );
    case 'action':
      return collapseText(d.action) !== '';
  }
}

export function auditShot(input: ShotAuditInput): ShotAudit {
  const base = collapseText(input.base);
  const compiled = collapseText(input.compiled);
  const d: ShotLike = input.detail ?? {};
  const maxLen = limitOf(input.maxLen ?? DEFAULT_PROMPT_LIMIT);

  const items = auditDims.map((dim) => ({ ...dim, ok: satisfied(dim.key, base, compiled, d) }));
  const rawScore = items.reduce((sum, it) => sum + (it.ok ? it.weight : 0), 0);

  const blocks: ShotAuditBlock[] = [];
  if (!base && !compiled)
    blocks.push({ key: 'empty', text: '这一镜一个字的描述都没有，上游会拒掉或出一条无关的片子' });
  if (compiled.length >= maxLen)
    blocks.push({
      key: 'truncated',
      text: `画面描述已顶到上限（当前 ${compiled.length} 字 / 上限 ${maxLen} 字）—— 再长就会被上游截掉`,
    });

  const notes: string[] = [];
  for (const [field, label] of NOTE_FIELDS) {
    const value = collapseText(d[field]);
    if (value && !vocabularyFor(field).includes(value))
      notes.push(`${label}「${value}」不在官方常用词表里，换成词表内的标准词更稳`);
  }
  const from = collapseText(d.expression);
  if (from && from === collapseText(d.expressionTo))
    notes.push(`表情的起点与终点填了同一个词（「${from}」），不会产生"变化"效果`);
  if (normalizeLines(d.lines).length > 0 && input.model?.nativeAudio !== true) {
    const label = collapseText(input.model?.label) || '当前型号';
    notes.push(`${label}不支持音画同出，这一镜的台词不会出声（只会以画面描述的形式送上去）`);
  }

  let score = rawScore;
  if (blocks.some((b) => b.key === 'truncated')) score = Math.min(score, TRUNCATED_SCORE_CAP);
  score = Math.min(100, Math.max(0, Math.floor(score)));
  return { score, ...auditLevel(score), headline: `预计还原度 ${score}%`, items, blocks, notes, rawScore };
}

/**
 * The audit input of one board shot: its own description with the style line as the base, and as
 * the compiled prompt exactly the text that is sent (so "truncated" means the sent text is at the
 * limit).
 */
export function shotAuditInput(
  shot: ShotLike,
  bible: Bible | null | undefined,
  maxLen: number = DEFAULT_PROMPT_LIMIT,
  model?: AuditModel | null,
): ShotAuditInput {
  return {
    base: shotAuditBase(shot, bible),
    compiled: shotSendPrompt(shot, bible, maxLen),
    detail: shot,
    maxLen,
    model,
  };
}

export function auditBoard(inputs: readonly ShotAuditInput[] | null | undefined): BoardAudit {
  const pack = currentShotRules();
  const rules = { rulesVersion: pack.version, rulesSource: pack.source, rulesNote: rulesRefusalReason() };
  const list = inputs ?? [];
  if (list.length === 0) {
    return {
      count: 0,
      score: 0,
      ...auditLevel(0),
      headline: '还没有分镜',
      detail: '先拆出分镜或手动添加镜头，再回来看预检',
      dims: auditDims.map((dim) => ({ ...dim, okCount: 0, total: 0 })),
      weakest: null,
      below: [],
      blocks: [],
      items: [],
      rawScore: 0,
      ...rules,
    };
  }
  const items = list.map((input, i) => ({ index: i + 1, audit: auditShot(input) }));
  const count = items.length;
  const rawScore = items.reduce((sum, it) => sum + it.audit.score, 0) / count;
  const score = Math.min(100, Math.max(0, Math.floor(rawScore * 10 + 1e-9) / 10));

  const dims = auditDims.map((dim) => ({
    ...dim,
    okCount: items.filter((it) => it.audit.items.some((x) => x.key === dim.key && x.ok)).length,
    total: count,
  }));
  const blocks = items.flatMap((it) => it.audit.blocks.map((b) => ({ index: it.index, text: b.text })));
  let weakest = items[0];
  for (const it of items) if (it.audit.score < weakest.audit.score) weakest = it;
  const below = items.filter((it) => it.audit.score < score).map((it) => it.index);

  let detail = '';
  if (blocks.length) detail = `有 ${blocks.length} 处硬伤，见下方红字`;
  else if (below.length)
    detail = `其中 ${below.length} 个镜头信息偏少（第 ${below.join('、')} 镜），补齐后能再高一些`;
  else if (dims.every((d) => d.okCount === count)) detail = `${count} 个镜头的八维信息都齐了`;

  return {
    count,
    score,
    ...auditLevel(score),
    headline: `预计还原度 ${score}%`,
    detail,
    dims,
    weakest: { index: weakest.index, score: weakest.audit.score },
    below,
    blocks,
    items,
    rawScore,
    ...rules,
  };
}
