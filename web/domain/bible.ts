// The story bible of one chapter: its characters (a face-first look each), its scenes and one
// visual style. Here: the typed bible, reading any stored or model value into it, merging a fresh
// derivation with what the user linked, and the checks that find gaps before shooting.
import { styleLine } from './bibleStyle';
import { isRecord, trimmedOf } from './guards';

/** The most faces one shot can lock (also the most faces of a first frame). */
export const MAX_LOCKED_FACES = 4;
/** Look categories a description must touch before it counts as describing a face. */
export const LOOK_MIN_CATEGORIES = 3;
/** A common run of this many characters between two looks counts as a face clash. */
export const FACE_CLASH_MIN_COMMON = 6;

export type { Bible, BibleCharacter, BibleGender, BibleRole, BibleScene, BibleStyle } from './bibleTypes';
import type { Bible, BibleCharacter, BibleGender, BibleRole, BibleScene, BibleStyle } from './bibleTypes';

export type BibleIssueKind = 'character-image' | 'face-clash' | 'scene-image' | 'style' | 'cast-overflow';
export type BibleSection = 'characters' | 'scenes' | 'style';

/** One finding of `checkBible`. */
export interface BibleCheck {
  kind: BibleIssueKind;
  target: string;
  msg: string;
}

/** One group of findings as the issue list shows it. */
export interface BibleIssue {
  kind: BibleIssueKind;
  label: string;
  targets: string[];
  msg: string;
  section: BibleSection;
  level: 'warn' | 'error';
}

export interface BibleIssueGroup {
  kind: BibleIssueKind;
  title: string;
  unit: string;
  section: BibleSection;
  level: 'warn' | 'error';
}

export const BIBLE_ISSUE_GROUPS: readonly BibleIssueGroup[] = [
  { kind: 'character-image', title: '角色', unit: '张定妆照', section: 'characters', level: 'warn' },
  { kind: 'face-clash', title: '撞脸风险', unit: '处', section: 'characters', level: 'warn' },
  { kind: 'scene-image', title: '场景', unit: '张场景图', section: 'scenes', level: 'warn' },
  { kind: 'style', title: '总纲', unit: '条视觉总纲', section: 'style', level: 'warn' },
  { kind: 'cast-overflow', title: '锁脸名额', unit: '个名额', section: 'characters', level: 'error' },
];

export interface LookCategory {
  name: string;
  words: readonly string[];
}

export const LOOK_CATEGORIES: readonly LookCategory[] = [
  {
    name: '脸型',
    words: ['脸型', '脸庞', '面容', '面相', '相貌', '五官', '瓜子脸', '方脸', '圆脸', '国字脸'],
  },
  { name: '眉眼', words: ['眉', '眼', '目', '眸', '瞳'] },
  { name: '鼻唇', words: ['鼻', '唇', '嘴', '牙', '须', '胡', '髯'] },
  {
    name: '肤发',
    words: [
      '肤色',
      '面皮',
      '面白',
      '白皙',
      '黝黑',
      '蜡黄',
      '微紫',
      '头发',
      '发色',
      '发型',
      '辫',
      '髻',
      '鬓',
      '光头',
      '秃',
    ],
  },
  {
    name: '体型年龄',
    words: [
      '身高',
      '身材',
      '身形',
      '体型',
      '魁梧',
      '矮',
      '胖',
      '瘦',
      '年少',
      '年迈',
      '老者',
      '少年',
      '中年',
      '稚',
    ],
  },
  {
    name: '服饰',
    words: ['衣', '袍', '衫', '裤', '裙', '帽', '冠', '巾', '靴', '鞋', '履', '袈裟', '围裙', '丝绦', '短打'],
  },
  {
    name: '姿态表情',
    words: ['笑容', '神情', '表情', '神采', '面带', '站姿', '挺拔', '佝偻', '猥琐', '懒散'],
  },
];

export interface StylePreset {
  key: string;
  label: string;
  look: string;
  palette: string;
  suffix: string;
}

export const STYLE_PRESETS: readonly StylePreset[] = [
  {
    key: 'guoman3d',
    label: '玄幻国漫 3D',
    look: '三维东方幻想 CG，人物为理想化精致五官：瓜子脸、大眼、高鼻梁、下颌线清晰，皮肤次表面散射通透，发丝根根分明，服装刺绣与甲胄金属反射细致',
    palette: '中高饱和仙侠调色，暖金与青蓝对比，天光清透，暗部保留层次',
    suffix: '国漫玄幻三维 CG 质感，电影级布光，画面锐利通透',
  },
  {
    key: 'toon3d',
    label: '3D 卡通',
    look: '三维卡通动画，造型圆润夸张，五官简化、大眼睛，材质柔糯，表情幅度大而有弹性',
    palette: '明快高饱和糖果色，色调统一通透，阴影柔和偏暖',
    suffix: '合家欢三维卡通质感，光影柔和，细节做减法',
  },
  {
    key: 'anime2d',
    label: '日式二维',
    look: '日式二维动画赛璐璐上色，线条干净利落，五官符号化，高光与网点处理规范，动态作画突出',
    palette: '清透高饱和，天空草木明快，肤色偏暖，阴影用固有色加深而非压黑',
    suffix: '日式 TV 动画质感，赛璐璐分层上色，画面清新',
  },
  {
    key: 'kmanhwa',
    label: '韩漫厚涂',
    look: '韩式二维半厚涂，人物为精致五官：尖下巴、大眼、鼻梁细挺，笔触可见但不粗放，发丝成束带高光，布料褶皱按体积作画',
    palette: '低饱和高级灰打底，局部高饱和点缀，阴影偏冷紫，皮肤瓷白透光',
    suffix: '韩式厚涂插画质感，精致五官，光影柔和细腻',
  },
  {
    key: 'ink',
    label: '国风水墨',
    look: '东方水墨结合工笔，写意留白，笔触与晕染可见，人物取绣像式造型，衣纹线条流畅',
    palette: '赭石、花青、藤黄等传统矿物色，纸本底色微暖，墨色浓淡分明',
    suffix: '国风章回画质感，水墨晕染，市井烟火气',
  },
];

// ---- reading any value ------------------------------------------------------------------------

function listOf(v: unknown): Record<string, unknown>[] {
  if (!Array.isArray(v)) return [];
  return v.map((e) => (isRecord(e) ? e : {}));
}

function roleOf(v: unknown): BibleRole {
  const r = trimmedOf(v).toLowerCase();
  return r === 'lead' || r === '主角' || r === 'main' ? 'lead' : 'support';
}

const MALE_WORDS = new Set(['male', '男', '男性', '男的']);
const FEMALE_WORDS = new Set(['female', '女', '女性', '女的']);

function genderOf(v: unknown): BibleGender | undefined {
  const g = trimmedOf(v).toLowerCase();
  if (MALE_WORDS.has(g)) return 'male';
  if (FEMALE_WORDS.has(g)) return 'female';
  return undefined;
}

/** Any value (a stored document's bible, a model answer) as a well-formed bible. */
export function normalizeBible(value: unknown): Bible {
  const raw = isRecord(value) ? value : {};
  const characters: BibleCharacter[] = [];
  const seenChars = new Set<string>();
  for (const e of listOf(raw.characters)) {
    const name = trimmedOf(e.name);
    if (!name || seenChars.has(name)) continue;
    seenChars.add(name);
    const c: BibleCharacter = { name, role: roleOf(e.role), style: trimmedOf(e.style) };
    const gender = genderOf(e.gender);
    if (gender) c.gender = gender;
    const characterId = trimmedOf(e.characterId);
    if (characterId) c.characterId = characterId;
    if (e.locked === true) c.locked = true;
    characters.push(c);
  }
  const scenes: BibleScene[] = [];
  const seenScenes = new Set<string>();
  for (const e of listOf(raw.scenes)) {
    const name = trimmedOf(e.name);
    if (!name || seenScenes.has(name)) continue;
    seenScenes.add(name);
    const usedIn = Array.isArray(e.usedIn) ? e.usedIn.map(trimmedOf).filter((t) => t !== '') : [];
    const s: BibleScene = { name, desc: trimmedOf(e.desc), usedIn };
    const assetId = trimmedOf(e.assetId);
    if (assetId) s.assetId = assetId;
    scenes.push(s);
  }
  const st = isRecord(raw.style) ? raw.style : {};
  const style: BibleStyle = {
    look: trimmedOf(st.look),
    palette: trimmedOf(st.palette),
    suffix: trimmedOf(st.suffix),
  };
  for (const k of ['genre', 'era', 'brief'] as const) {
    const v = trimmedOf(st[k]);
    if (v) style[k] = v;
  }
  return { characters, scenes, style };
}

/**
 * A fresh derivation merged with the bible it replaces: the fresh characters, scenes and look win;
 * links, locks and a missing gender are carried over by name, and the user's genre, era and own
 * style text stay. Characters and scenes the fresh answer no longer names go with their links.
 */
export function mergeDerivedBible(prev: Bible | null | undefined, fresh: Bible): Bible {
  const before = prev ? normalizeBible(prev) : null;
  const next = normalizeBible(fresh);
  const prevChars = new Map((before?.characters ?? []).map((c) => [c.name, c]));
  const prevScenes = new Map((before?.scenes ?? []).map((s) => [s.name, s]));
  const lockNew = next.characters.length <= MAX_LOCKED_FACES;
  const characters = next.characters.map((c) => {
    const old = prevChars.get(c.name);
    const out: BibleCharacter = { name: c.name, role: c.role, style: c.style };
    const gender = c.gender ?? old?.gender;
    if (gender) out.gender = gender;
    if (old?.characterId) out.characterId = old.characterId;
    if (old ? old.locked === true : lockNew) out.locked = true;
    return out;
  });
  const scenes = next.scenes.map((s) => {
    const out: BibleScene = { name: s.name, desc: s.desc, usedIn: [...s.usedIn] };
    const assetId = prevScenes.get(s.name)?.assetId;
    if (assetId) out.assetId = assetId;
    return out;
  });
  const style: BibleStyle = { look: next.style.look, palette: next.style.palette, suffix: next.style.suffix };
  const genre = before?.style.genre || next.style.genre;
  const era = before?.style.era || next.style.era;
  if (genre) style.genre = genre;
  if (era) style.era = era;
  if (before?.style.brief) style.brief = before.style.brief;
  return { characters, scenes, style };
}

// ---- checks -----------------------------------------------------------------------------------

const CLASH_IGNORED = new Set([...'，。、；：,.;:!！?？~～—-（）()「」『』【】']);

function clashText(s: string): string[] {
  return [...s].filter((ch) => !/\s/u.test(ch) && !CLASH_IGNORED.has(ch));
}

/** The length of the longest common run of two look texts, white space and punctuation ignored. */
export function longestCommonRun(a: string, b: string): number {
  const x = clashText(a);
  const y = clashText(b);
  if (!x.length || !y.length) return 0;
  let prev = new Uint16Array(y.length + 1);
  let cur = new Uint16Array(y.length + 1);
  let best = 0;
  for (let i = 1; i <= x.length; i++) {
    for (let j = 1; j <= y.length; j++) {
      if (x[i - 1] === y[j - 1]) {
        const v = prev[j - 1] + 1;
        cur[j] = v;
        if (v > best) best = v;
      } else {
        cur[j] = 0;
      }
    }
    [prev, cur] = [cur, prev];
    cur.fill(0);
  }
  return best;
}

/** How many of `LOOK_CATEGORIES` a look text touches. */
export function lookCategoryCount(look: string): number {
  return LOOK_CATEGORIES.filter((c) => c.words.some((w) => look.includes(w))).length;
}

/** Every gap of a bible that makes pictures and shots drift, in a fixed order. */
export function checkBible(bible: Bible): BibleCheck[] {
  const b = normalizeBible(bible);
  const out: BibleCheck[] = [];
  for (const c of b.characters) {
    if (!c.characterId) {
      out.push({
        kind: 'character-image',
        target: c.name,
        msg: `${c.name} 还没有定妆照 —— 没图就锁不住这张脸，后续镜头里会跟着提示词漂`,
      });
    }
  }
  for (const s of b.scenes) {
    if (!s.assetId) {
      out.push({
        kind: 'scene-image',
        target: s.name,
        msg: `场景「${s.name}」还没有配图 —— 同一个地点在不同镜头里可能长得不一样`,
      });
    }
  }
  if (!styleLine(b)) {
    out.push({
      kind: 'style',
      target: '全剧',
      msg: '还没有视觉总纲 —— 每条画面描述末尾拼不上统一调性，成片会像几部戏拼的',
    });
  }
  const named = b.characters.filter((c) => c.name !== '');
  for (const c of named) {
    if (lookCategoryCount(c.style) < LOOK_MIN_CATEGORIES) {
      out.push({
        kind: 'face-clash',
        target: c.name,
        msg: `${c.name} 的描述里几乎没有长相信息 —— 模型只能自己套一张脸，很容易和别人撞；补上脸型 / 眉眼 / 肤发 / 年龄感再重新生成（或直接点「AI 细化外貌」）`,
      });
    }
  }
  for (let i = 0; i < named.length; i++) {
    for (let j = i + 1; j < named.length; j++) {
      const a = named[i];
      const c = named[j];
      const n = longestCommonRun(a.style, c.style);
      if (n >= FACE_CLASH_MIN_COMMON) {
        out.push({
          kind: 'face-clash',
          target: `${a.name} × ${c.name}`,
          msg: `${a.name} 与 ${c.name} 的描述里有 ${n} 个字完全相同 —— 同一套词会被画成同一张脸，把两人的五官分开写`,
        });
      }
    }
  }
  const locked = b.characters.filter((c) => c.locked === true).length;
  if (locked > MAX_LOCKED_FACES) {
    out.push({
      kind: 'cast-overflow',
      target: '全剧',
      msg: `勾了 ${locked} 个锁脸，但一次最多锁 ${MAX_LOCKED_FACES} 张脸 —— 请取消 ${locked - MAX_LOCKED_FACES} 个`,
    });
  }
  return out;
}

function groupMessage(kind: BibleIssueKind, targets: string[]): string {
  const joined = targets.join('、');
  switch (kind) {
    case 'character-image':
      return `还没配（${joined}）—— 没图就锁不住这张脸，后续镜头里会跟着提示词漂`;
    case 'face-clash':
      return `（${joined}）—— 描述里缺长相、或与别人用词雷同，出图容易被画成同一张脸`;
    case 'scene-image':
      return `还没配（${joined}）—— 同一个地点在不同镜头里可能长得不一样`;
    case 'style':
      return '还没定视觉总纲 —— 每条画面描述末尾拼不上统一调性，成片会像几部戏拼的';
    case 'cast-overflow':
      return `锁脸勾多了 —— 一次最多锁 ${MAX_LOCKED_FACES} 张脸，请取消多余的名额`;
  }
}

/** The findings of `checkBible` as one issue per kind present, in the groups' order. */
export function summarizeBibleIssues(bible: Bible): BibleIssue[] {
  const checks = checkBible(bible);
  const out: BibleIssue[] = [];
  for (const g of BIBLE_ISSUE_GROUPS) {
    const mine = checks.filter((c) => c.kind === g.kind);
    if (!mine.length) continue;
    const targets = mine.map((c) => c.target).filter((t) => t !== '' && t !== '全剧');
    out.push({
      kind: g.kind,
      label: targets.length ? `${g.title} · ${targets.length} ${g.unit}` : g.title,
      targets,
      msg: groupMessage(g.kind, targets),
      section: g.section,
      level: g.level,
    });
  }
  return out;
}

/** Characters with a library portrait plus scenes with a library picture. */
export function countLinkedImages(bible: Bible): number {
  const b = normalizeBible(bible);
  return b.characters.filter((c) => c.characterId).length + b.scenes.filter((s) => s.assetId).length;
}

/** How far the bible is from ready: every character, every scene and the style line. */
export function bibleProgress(bible: Bible): { done: number; total: number; ratio: number } {
  const b = normalizeBible(bible);
  const total = b.characters.length + b.scenes.length + 1;
  const done = countLinkedImages(b) + (styleLine(b) ? 1 : 0);
  return { done, total, ratio: done / total };
}

/** The linked library characters a shot casts: locked ones first, each in list order. */
export function castCharacterIds(bible: Bible): string[] {
  const chars = normalizeBible(bible).characters;
  const locked = chars.filter((c) => c.locked === true && c.characterId).map((c) => c.characterId as string);
  const rest = chars.filter((c) => c.locked !== true && c.characterId).map((c) => c.characterId as string);
  return [...locked, ...rest];
}
