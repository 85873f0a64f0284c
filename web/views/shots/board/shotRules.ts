// The shot-language rules pack: eight scoring dimensions with their weights and the standard
// vocabularies (shot sizes, camera moves, angles, lighting, expressions, gazes). One pack is in
// force at a time, shared by every consumer of the shot studio: the built-in one until the service
// sends a pack that passes every check. Pack words are only ever compared and shown as text.
import { isRecord } from '@/domain/guards';

export const RULE_DIM_KEYS = [
  'subject',
  'lighting',
  'shotType',
  'cameraMove',
  'angle',
  'expression',
  'gaze',
  'action',
] as const;
export type RuleDimKey = (typeof RULE_DIM_KEYS)[number];

/** Shot-size words no other vocabulary may contain: the gateway matches them in any prompt. */
export const SHOT_SIZE_WORDS: readonly string[] = Object.freeze([
  '大远景',
  '远景',
  '全景',
  '中景',
  '近景',
  '特写',
  '大特写',
]);

export interface RuleWordGroup {
  label: string;
  words: string[];
}

export interface ShotRulesTerms {
  shotType: string[];
  cameraMove: string[];
  angle: string[];
  lighting: { presets: string[]; groups: RuleWordGroup[] };
  expression: RuleWordGroup[];
  gaze: RuleWordGroup[];
}

export interface RuleDim {
  key: RuleDimKey;
  label: string;
  weight: number;
  basis: string;
  hint: string;
}

export interface ShotRulesLimits {
  maxShotPromptLen?: number;
  maxShots?: number;
  maxCount?: number;
  ratios?: string[];
  defaultRatio?: string;
  omniModels?: string[];
}

export interface ShotRulesPack {
  version: string;
  generatedAt: string;
  source: 'builtin' | 'backend';
  terms: ShotRulesTerms;
  dims: RuleDim[];
  limits?: ShotRulesLimits;
}

export type RulesCheck = { ok: true } | { ok: false; reason: string };

const group = (label: string, words: string[]): RuleWordGroup => ({ label, words });

export const builtinRulesPack: ShotRulesPack = deepFreeze({
  version: '内置基线',
  generatedAt: '',
  source: 'builtin',
  terms: {
    shotType: ['大远景', '远景', '全景', '中景', '近景', '特写', '大特写'],
    cameraMove: ['固定', '推近', '拉远', '横摇', '平移', '跟随', '升降', '环绕'],
    angle: ['平视', '仰拍', '俯拍', '过肩', '荷兰角'],
    lighting: {
      presets: ['自然光', '黄金时刻暖光', '低调硬侧光', '冷蓝月夜光', '柔光斜上光', '逆光剪影'],
      groups: [
        group('光位', ['顺光', '侧光', '侧逆光', '逆光', '顶光', '底光', '斜上光', '伦勃朗光']),
        group('光质', ['硬光', '柔光']),
        group('光源', ['窗光', '烛光', '火光', '月光', '霓虹光', '实用光', '钨丝灯', '荧光灯']),
        group('时刻', ['黄金时刻', '蓝调时刻', '正午', '夜幕']),
      ],
    },
    expression: [
      group('喜', ['微笑', '大笑', '苦笑']),
      group('怒', ['愤怒', '愠怒', '冷笑']),
      group('哀', ['悲伤', '哭泣', '无奈']),
      group('惧', ['恐惧', '惊恐', '紧张']),
      group('恶', ['厌恶', '冷漠', '讥讽']),
      group('欲', ['坚定', '期待', '释然']),
      group('中性', ['平静', '疑惑', '凝重']),
    ],
    gaze: [
      group('视线方向', ['直视前方', '凝视对方', '侧视', '仰视', '俯视', '回眸', '凝望远方']),
      group('眼睑状态', ['垂目', '闭眼', '睁大双眼']),
      group('目光质感', ['眼神锐利', '眼神温柔', '眼神坚定', '眼神空洞', '眼含泪光']),
      group('目光动态', ['目光游移', '目光闪躲']),
    ],
  },
  dims: [
    {
      key: 'subject',
      label: '画面描述',
      weight: 22,
      hint: '在画面描述里写清「谁、在哪、干什么」',
      basis: '五家官方公式的第一项都是主体与场景（谁、在哪、做什么）',
    },
    {
      key: 'lighting',
      label: '光线',
      weight: 16,
      hint: '选一个光线配方（如「黄金时刻暖光」），或从光位/光质里挑一个',
      basis: '五家官方公式（可灵 / Veo 3.1 / Seedance 2.0 / Sora 2 / Runway Gen-4.5）全都有光影这一项',
    },
    {
      key: 'shotType',
      label: '景别',
      weight: 14,
      hint: '选景别（大远景 / 全景 / 中景 / 近景 / 特写 …）',
      basis: '可灵官方把 Camera 定义为 framing + angle + movement —— 景别就是这里的 framing',
    },
    {
      key: 'cameraMove',
      label: '运镜',
      weight: 14,
      hint: '选运镜（推近 / 拉远 / 横摇 / 跟随 …），不打算动就选「固定」',
      basis: '可灵官方 Camera 定义里的 movement —— 摄影机怎么动',
    },
    {
      key: 'angle',
      label: '机位角度',
      weight: 12,
      hint: '选机位角度（平视 / 仰拍 / 俯拍 / 过肩 / 荷兰角）',
      basis: '可灵官方 Camera 定义里的 angle；同一句台词「仰拍＝权力、俯拍＝弱势」，含义会全变',
    },
    {
      key: 'expression',
      label: '面部表情',
      weight: 10,
      hint: '选一个表情；表情在这一镜里变了就再填「转为」',
      basis: '官方公式里的面部 / 微表情项 —— 这一镜的情绪落点',
    },
    {
      key: 'gaze',
      label: '眼神',
      weight: 6,
      hint: '选一个眼神词（凝视对方 / 垂目 / 眼含泪光 …）',
      basis: '特写里眼神与表情是两件事：同一个「微笑」配「凝视对方」与配「垂目」完全是两镜',
    },
    {
      key: 'action',
      label: '动作',
      weight: 6,
      hint: '写这一镜人物在做什么（如「后退半步」）',
      basis: '官方公式里的动作 / 运动项 —— 这一镜人物在做什么',
    },
  ],
  limits: {
    maxShots: 6,
    maxShotPromptLen: 512,
    ratios: ['smart', '9:16', '1:1', '16:9'],
    defaultRatio: '9:16',
    maxCount: 4,
    omniModels: ['kling-v3-omni'],
  },
});

function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    for (const v of Object.values(value)) deepFreeze(v);
    Object.freeze(value);
  }
  return value;
}

// ---- checks of a service pack ------------------------------------------------------------------

type Rec = Record<string, unknown>;

const isBlankText = (v: unknown) => typeof v !== 'string' || v.trim() === '';
const isPositiveInt = (v: unknown) => typeof v === 'number' && Number.isInteger(v) && v > 0;
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every((w) => typeof w === 'string');
const present = (v: unknown) => v !== undefined && v !== null;

/** A received value as it appears in a refusal message. */
function shown(v: unknown): string {
  if (typeof v === 'string') return v;
  if (typeof v === 'object' && v !== null) {
    try {
      return JSON.stringify(v);
    } catch {
      return String(v);
    }
  }
  return String(v);
}

function wordProblem(name: string, words: string[], sizeCheck: boolean): string | null {
  if (words.length === 0)
    return `V4 词表「${name}」为空 —— 这一维会永远判「没交代」，用户照平台提示做也拿不到分`;
  const seen = new Set<string>();
  for (const word of words) {
    if (word.trim() === '') return `V4 词表「${name}」里有空词条`;
    if (seen.has(word)) return `V4 词表「${name}」里有重复词「${word}」—— 下拉里会出现两项一样的`;
    seen.add(word);
    if (sizeCheck) {
      const size = SHOT_SIZE_WORDS.find((s) => word.includes(s));
      if (size !== undefined)
        return (
          `V5 词表「${name}」里的「${word}」含有景别词「${size}」—— ` +
          '网关按景别正则匹配运镜幅度与构图约束，这会被误命中，出片莫名的怪且日志无痕'
        );
    }
  }
  return null;
}

function groupsProblem(name: string, groups: unknown): string | null {
  if (!Array.isArray(groups) || groups.length === 0)
    return `V4 词表「${name}」为空 —— 这一维会永远判「没交代」`;
  const labels = new Set<string>();
  for (const g of groups) {
    const label = isRecord(g) ? g.label : undefined;
    if (isBlankText(label)) return `V4 词表「${name}」里有分组没有名字`;
    const trimmed = (label as string).trim();
    if (labels.has(trimmed)) return `V4 词表「${name}」里分组名「${trimmed}」重复`;
    labels.add(trimmed);
    const words = (g as Rec).words;
    if (!isTextList(words)) return `V4 词表「${name}」的分组「${trimmed}」不是字符串数组`;
    const problem = wordProblem(`${name} / ${trimmed}`, words, true);
    if (problem) return problem;
  }
  return null;
}

function checkPack(value: unknown): string | null {
  if (!isRecord(value)) return '规则包不是一个 JSON 对象';
  if (isBlankText(value.version)) return 'V8 version 为空 —— 界面要靠它显示「按哪一版规则校验」';

  const dims = value.dims;
  if (!Array.isArray(dims)) return 'V1 dims 不是数组';
  if (dims.length !== RULE_DIM_KEYS.length)
    return `V1 维度数应为 ${RULE_DIM_KEYS.length}，实际 ${dims.length}`;
  const keys = new Set<string>();
  for (const d of dims) {
    const key = isRecord(d) ? d.key : undefined;
    if (typeof key !== 'string' || !(RULE_DIM_KEYS as readonly string[]).includes(key))
      return `V1 出现未知维度 key「${shown(key)}」`;
    if (keys.has(key)) return `V1 维度 key「${key}」重复`;
    keys.add(key);
  }
  let sum = 0;
  for (const d of dims as Rec[]) {
    if (isBlankText(d.label)) return `V3 维度「${shown(d.key)}」的 label 为空 —— 界面上这一行会没有名字`;
    if (!isPositiveInt(d.weight))
      return (
        `V3 维度「${shown(d.key)}」的权重必须为正整数，实际 ${shown(d.weight)}` +
        '（填 0 等于删了这一维，可界面上还列着）'
      );
    sum += d.weight as number;
  }
  if (sum !== 100) return `V2 八维权重合计应为 100，实际 ${sum} —— 「预计还原度」的百分比就是按它算的`;

  const terms = value.terms;
  if (!isRecord(terms)) return 'V4 terms 缺失';
  const lighting = isRecord(terms.lighting) ? terms.lighting : {};
  const flat: [string, unknown][] = [
    ['景别 shotType', terms.shotType],
    ['运镜 cameraMove', terms.cameraMove],
    ['机位角度 angle', terms.angle],
    ['光线配方 lighting.presets', lighting.presets],
  ];
  for (const [name, list] of flat) {
    if (!isTextList(list)) return `V4 词表「${name}」不是字符串数组`;
    const problem = wordProblem(name, list, name !== '景别 shotType');
    if (problem) return problem;
  }
  const grouped: [string, unknown][] = [
    ['光线分组 lighting.groups', lighting.groups],
    ['表情 expression', terms.expression],
    ['眼神 gaze', terms.gaze],
  ];
  for (const [name, groups] of grouped) {
    const problem = groupsProblem(name, groups);
    if (problem) return problem;
  }

  const limits = value.limits;
  if (present(limits)) {
    if (!isRecord(limits)) return 'V6 limits 不是对象';
    const { maxShotPromptLen, maxShots, maxCount, ratios } = limits;
    if (present(maxShotPromptLen) && !isPositiveInt(maxShotPromptLen))
      return (
        `V6 maxShotPromptLen 必须为正整数，实际 ${shown(maxShotPromptLen)}` +
        '（≤0 会让每个镜头都被判「已顶到上限」）'
      );
    if (present(maxShots) && !(isPositiveInt(maxShots) && (maxShots as number) <= 6))
      return `V7 maxShots 必须是 1~6 的整数，实际 ${shown(maxShots)}（上游 multi_prompt 硬限 1~6 段）`;
    if (present(maxCount) && !isPositiveInt(maxCount))
      return `V6 maxCount 必须为正整数，实际 ${shown(maxCount)}`;
    if (present(ratios) && !(isTextList(ratios) && ratios.length > 0))
      return 'V6 ratios 必须是非空字符串数组';
  }
  return null;
}

export function validateRulesPack(value: unknown): RulesCheck {
  const reason = checkPack(value);
  return reason === null ? { ok: true } : { ok: false, reason };
}

// ---- the pack in force -------------------------------------------------------------------------

export interface ShotVocabularies {
  shotTypes: string[];
  cameraMoves: string[];
  angles: string[];
  /** "常用配方" (the presets) first, then the pack's lighting groups. */
  lightingGroups: RuleWordGroup[];
  lighting: string[];
  expressionGroups: RuleWordGroup[];
  expressions: string[];
  gazeGroups: RuleWordGroup[];
  gazes: string[];
}

export const LIGHTING_PRESET_GROUP = '常用配方';

let current: ShotRulesPack = builtinRulesPack;
let refusal = '';
const callbacks: Array<() => void> = [];

export function currentShotRules(): ShotRulesPack {
  return current;
}

export function rulesRefusalReason(): string {
  return refusal;
}

export function onShotRulesChanged(callback: () => void): () => void {
  const entry = () => callback();
  callbacks.push(entry);
  return () => {
    const at = callbacks.indexOf(entry);
    if (at >= 0) callbacks.splice(at, 1);
  };
}

function deriveVocabularies(pack: ShotRulesPack): ShotVocabularies {
  const flatten = (groups: RuleWordGroup[]) => groups.flatMap((g) => g.words);
  const copyGroups = (groups: RuleWordGroup[]) =>
    groups.map((g) => ({ label: g.label, words: [...g.words] }));
  const lightingGroups = [
    { label: LIGHTING_PRESET_GROUP, words: [...pack.terms.lighting.presets] },
    ...copyGroups(pack.terms.lighting.groups),
  ];
  const expressionGroups = copyGroups(pack.terms.expression);
  const gazeGroups = copyGroups(pack.terms.gaze);
  return {
    shotTypes: [...pack.terms.shotType],
    cameraMoves: [...pack.terms.cameraMove],
    angles: [...pack.terms.angle],
    lightingGroups,
    lighting: flatten(lightingGroups),
    expressionGroups,
    expressions: flatten(expressionGroups),
    gazeGroups,
    gazes: flatten(gazeGroups),
  };
}

let vocabularies = deriveVocabularies(current);
onShotRulesChanged(() => {
  vocabularies = deriveVocabularies(current);
});

/** The vocabularies of the pack in force (recomputed on every adoption). */
export function shotVocabularies(): ShotVocabularies {
  return vocabularies;
}

function runCallbacks(): void {
  for (const cb of [...callbacks]) {
    try {
      cb();
    } catch (err) {
      console.error('[shotRules] 规则变更回调抛错：', err);
    }
  }
}

/** Offers the service's pack: adopted when it passes every check, else the pack in force stays. */
export function adoptServerRules(value: unknown): RulesCheck {
  if (value === null || value === undefined) {
    refusal = '';
    return { ok: false, reason: '未取到云端规则' };
  }
  const check = validateRulesPack(value);
  if (!check.ok) {
    refusal = check.reason || '云端规则未通过校验';
    const kept = current.source === 'backend' ? '上一份云端' : '内置';
    console.warn(`[shotRules] 云端规则未通过校验，继续用${kept}规则：${refusal}`);
    return check;
  }
  const v = structuredClone(value) as Rec;
  current = {
    version: (v.version as string).trim(),
    generatedAt: typeof v.generatedAt === 'string' ? v.generatedAt.trim() : '',
    source: 'backend',
    terms: v.terms as unknown as ShotRulesTerms,
    dims: v.dims as unknown as RuleDim[],
    limits: present(v.limits) ? (v.limits as ShotRulesLimits) : undefined,
  };
  refusal = '';
  console.info(`[shotRules] 已采用云端规则 v${current.version}（${current.dims.length} 维）`);
  runCallbacks();
  return { ok: true };
}

// ---- how the page offers packs -----------------------------------------------------------------

/** Least time between two reloads of the studio options on window focus. */
export const RULES_FOCUS_RELOAD_MS = 60_000;

/** Whether a window focus reloads the options: none in flight, and the first or 60 s after the last. */
export function shouldReloadOnFocus(
  inFlight: boolean,
  lastFocusReloadAt: number | null,
  now: number,
): boolean {
  if (inFlight) return false;
  return lastFocusReloadAt === null || now - lastFocusReloadAt >= RULES_FOCUS_RELOAD_MS;
}

export interface RulesBadge {
  version: string;
  source: ShotRulesPack['source'];
  note: string;
}

/** The badge after an offer: the pack in force, and why the service's pack was refused. */
export function rulesBadgeAfterOffer(result: RulesCheck, rulesSource: unknown): RulesBadge {
  const pack = currentShotRules();
  const note = result.ok || rulesSource !== 'backend' ? '' : result.reason || '云端规则未通过校验';
  return { version: pack.version, source: pack.source, note };
}

export function rulesBadgeText(badge: RulesBadge): string {
  return '规则' + (badge.source === 'backend' ? `v${badge.version} · 云端` : '内置 · 未取到云端');
}

export function rulesBadgeTooltip(badge: RulesBadge): string {
  return badge.note || '规则包由后台下发，改完 60 秒内生效';
}

/** The toast of a focus reload that adopted a pack of a new version; empty otherwise. */
export function rulesUpdatedToast(versionBefore: string, result: RulesCheck): string {
  const version = currentShotRules().version;
  return result.ok && version !== versionBefore ? `镜头语言规则已更新到 ${version}` : '';
}

/** Whether the board panel is re-created after an offer, so its pickers show the pack in force. */
export function panelNeedsRebuild(versionBefore: string, firstOffer: boolean): boolean {
  return firstOffer || currentShotRules().version !== versionBefore;
}
