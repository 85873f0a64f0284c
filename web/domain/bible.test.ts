import { describe, expect, it } from 'vitest';
import type { Bible, BibleCharacter } from './bible';
import {
  BIBLE_ISSUE_GROUPS,
  LOOK_CATEGORIES,
  MAX_LOCKED_FACES,
  STYLE_PRESETS,
  bibleProgress,
  castCharacterIds,
  checkBible,
  countLinkedImages,
  longestCommonRun,
  lookCategoryCount,
  mergeDerivedBible,
  normalizeBible,
  summarizeBibleIssues,
} from './bible';

// A look text that touches 脸型, 眉眼 and 鼻唇 and shares no six-character run with the others.
const FACE_A = '瓜子脸，柳叶眉，樱桃小嘴';
const FACE_B = '方脸浓眉，鹰钩鼻，络腮胡';
const FACE_C = '圆脸杏眼，塌鼻梁，厚嘴唇';

function ch(name: string, extra: Partial<BibleCharacter> = {}): BibleCharacter {
  return { name, role: 'support', style: FACE_A, ...extra };
}

function bible(part: Partial<Bible>): Bible {
  return { characters: [], scenes: [], style: { look: '', palette: '', suffix: '风格' }, ...part };
}

describe('constants', () => {
  it('holds the lock quota, seven look categories, five presets and five groups', () => {
    expect(MAX_LOCKED_FACES).toBe(4);
    expect(LOOK_CATEGORIES.map((c) => c.name)).toEqual([
      '脸型',
      '眉眼',
      '鼻唇',
      '肤发',
      '体型年龄',
      '服饰',
      '姿态表情',
    ]);
    expect(STYLE_PRESETS.map((p) => p.key)).toEqual(['guoman3d', 'toon3d', 'anime2d', 'kmanhwa', 'ink']);
    expect(BIBLE_ISSUE_GROUPS.map((g) => `${g.kind}/${g.level}`)).toEqual([
      'character-image/warn',
      'face-clash/warn',
      'scene-image/warn',
      'style/warn',
      'cast-overflow/error',
    ]);
  });
});

describe('normalizeBible', () => {
  it.each([
    ['lead', 'lead'],
    ['LEAD', 'lead'],
    ['主角', 'lead'],
    ['Main', 'lead'],
    ['support', 'support'],
    ['配角', 'support'],
    [undefined, 'support'],
  ])('role %j → %s', (role, want) => {
    expect(normalizeBible({ characters: [{ name: 'a', role }] }).characters[0].role).toBe(want);
  });

  it.each([
    ['male', 'male'],
    ['MALE', 'male'],
    ['男', 'male'],
    ['男性', 'male'],
    ['男的', 'male'],
    ['Female', 'female'],
    ['女', 'female'],
    ['女性', 'female'],
    ['女的', 'female'],
    ['other', undefined],
    ['未知', undefined],
    [3, undefined],
  ])('gender %j → %s', (gender, want) => {
    const c = normalizeBible({ characters: [{ name: 'a', gender }] }).characters[0];
    expect(c.gender).toBe(want);
    if (want === undefined) expect('gender' in c).toBe(false);
  });

  it('skips nameless and repeated entries (the first wins) and reads non-objects as empty', () => {
    const b = normalizeBible({
      characters: [
        { name: ' 林冲 ', style: ' 第一 ', locked: true, characterId: ' c1 ' },
        { name: '林冲', style: '第二' },
        'text',
        null,
        [1],
        { name: '  ' },
        { name: '鲁智深', locked: 'true', characterId: '' },
      ],
      scenes: [
        { name: '草料场', desc: ' 雪夜 ', usedIn: ['第1章', '', 3, ' 第2章 '], assetId: 'a1' },
        { name: '草料场' },
        7,
      ],
      style: { look: ' 写实 ', genre: '', era: ' 北宋 ', brief: '  ' },
    });
    expect(b).toEqual({
      characters: [
        { name: '林冲', role: 'support', style: '第一', characterId: 'c1', locked: true },
        { name: '鲁智深', role: 'support', style: '' },
      ],
      scenes: [{ name: '草料场', desc: '雪夜', usedIn: ['第1章', '第2章'], assetId: 'a1' }],
      style: { look: '写实', palette: '', suffix: '', era: '北宋' },
    });
  });

  it.each([[null], [[]], ['x'], [{ characters: 'no', scenes: {}, style: [] }]])(
    '%j → an empty bible',
    (v) => {
      expect(normalizeBible(v)).toEqual({
        characters: [],
        scenes: [],
        style: { look: '', palette: '', suffix: '' },
      });
    },
  );
});

describe('mergeDerivedBible', () => {
  const names = (n: number) => ['甲', '乙', '丙', '丁', '戊'].slice(0, n);

  it.each([
    {
      name: '4 fresh characters, no previous: all locked',
      fresh: 4,
      prevLocked: null,
      locked: ['甲', '乙', '丙', '丁'],
    },
    { name: '5 fresh characters, no previous: none locked', fresh: 5, prevLocked: null, locked: [] },
    { name: '5 fresh, previous locked 丙: only 丙', fresh: 5, prevLocked: '丙', locked: ['丙'] },
    {
      name: '4 fresh, previous had 丙 unlocked: the others locked',
      fresh: 4,
      prevLocked: '',
      locked: ['甲', '乙', '丁'],
    },
  ])('lock rule: $name', ({ fresh, prevLocked, locked }) => {
    const prev =
      prevLocked === null
        ? null
        : bible({ characters: [ch('丙', prevLocked === '丙' ? { locked: true } : {})] });
    const out = mergeDerivedBible(prev, bible({ characters: names(fresh).map((n) => ch(n)) }));
    expect(out.characters.filter((c) => c.locked).map((c) => c.name)).toEqual(locked);
  });

  it('carries links and a missing gender by name, takes the fresh look, keeps genre, era and brief', () => {
    const prev = bible({
      characters: [
        ch('林冲', { characterId: 'c1', gender: 'male', style: '旧', locked: true }),
        ch('高衙内', { characterId: 'c2' }),
      ],
      scenes: [
        { name: '草料场', desc: '旧', usedIn: [], assetId: 'a1' },
        { name: '野猪林', desc: '旧', usedIn: [], assetId: 'a2' },
      ],
      style: { look: '旧', palette: '旧', suffix: '旧', genre: '古装', brief: '我的总纲' },
    });
    const fresh = bible({
      characters: [
        ch('林冲', { style: '新', role: 'lead' }),
        ch('鲁智深', { gender: 'male' }),
        ch('林娘子', { gender: 'female' }),
      ],
      scenes: [{ name: '草料场', desc: '新', usedIn: ['第1章'] }],
      style: {
        look: '新质感',
        palette: '新色调',
        suffix: '新后缀',
        genre: '武侠',
        era: '北宋',
        brief: '模型的',
      },
    });
    expect(mergeDerivedBible(prev, fresh)).toEqual({
      characters: [
        { name: '林冲', role: 'lead', style: '新', gender: 'male', characterId: 'c1', locked: true },
        { name: '鲁智深', role: 'support', style: FACE_A, gender: 'male', locked: true },
        { name: '林娘子', role: 'support', style: FACE_A, gender: 'female', locked: true },
      ],
      scenes: [{ name: '草料场', desc: '新', usedIn: ['第1章'], assetId: 'a1' }],
      style: {
        look: '新质感',
        palette: '新色调',
        suffix: '新后缀',
        genre: '古装',
        era: '北宋',
        brief: '我的总纲',
      },
    });
  });

  it('a renamed character loses its link and lock (carried by name only)', () => {
    const prev = bible({ characters: [ch('林教头', { characterId: 'c1', locked: true })] });
    const out = mergeDerivedBible(prev, bible({ characters: [ch('林冲')] }));
    expect(out.characters[0]).toEqual({ name: '林冲', role: 'support', style: FACE_A, locked: true });
    expect(out.characters[0].characterId).toBeUndefined();
  });

  it('without a previous bible the fresh genre and era stand and no brief is taken', () => {
    const out = mergeDerivedBible(
      undefined,
      bible({ style: { look: '', palette: '', suffix: 's', genre: '都市', brief: 'x' } }),
    );
    expect(out.style).toEqual({ look: '', palette: '', suffix: 's', genre: '都市' });
  });
});

describe('face-clash run', () => {
  it.each([
    { name: 'six shared', a: '一二三四五六', b: '零一二三四五六七', want: 6 },
    {
      name: 'punctuation and spaces between the shared characters',
      a: '剑眉，星目、 高鼻（梁）',
      b: '剑眉星目高鼻梁',
      want: 7,
    },
    { name: 'five shared', a: '一二三四五', b: 'x一二三四五y', want: 5 },
    { name: 'nothing shared', a: '甲乙', b: '丙丁', want: 0 },
    { name: 'empty', a: '', b: '甲', want: 0 },
    { name: 'only punctuation', a: '，。', b: '，。', want: 0 },
  ])('$name', ({ a, b, want }) => {
    expect(longestCommonRun(a, b)).toBe(want);
    expect(longestCommonRun(b, a)).toBe(want);
  });

  it.each([
    ['瓜子脸，柳叶眉，樱桃小嘴', 3],
    ['青布短打，身形挺拔，身材瘦高', 3],
    ['一个很厉害的人', 0],
  ])('%s touches %i categories', (look, n) => expect(lookCategoryCount(look)).toBe(n));
});

describe('checkBible', () => {
  it('finds each kind, in order', () => {
    const b = bible({
      characters: [
        ch('甲', { style: FACE_A, locked: true }),
        ch('乙', { style: '剑眉，星目。高鼻、薄唇，圆脸', characterId: 'c2', locked: true }),
        ch('丙', { style: '剑眉星目高鼻，圆脸', characterId: 'c3', locked: true }),
        ch('丁', { style: '一个好人', characterId: 'c4', locked: true }),
        ch('戊', { style: FACE_C, characterId: 'c5', locked: true }),
      ],
      scenes: [
        { name: '山门', desc: '', usedIn: [] },
        { name: '大殿', desc: '', usedIn: [], assetId: 'a1' },
      ],
      style: { look: '写实', palette: '', suffix: '' },
    });
    expect(checkBible(b)).toEqual([
      {
        kind: 'character-image',
        target: '甲',
        msg: '甲 还没有定妆照 —— 没图就锁不住这张脸，后续镜头里会跟着提示词漂',
      },
      {
        kind: 'scene-image',
        target: '山门',
        msg: '场景「山门」还没有配图 —— 同一个地点在不同镜头里可能长得不一样',
      },
      {
        kind: 'style',
        target: '全剧',
        msg: '还没有视觉总纲 —— 每条画面描述末尾拼不上统一调性，成片会像几部戏拼的',
      },
      {
        kind: 'face-clash',
        target: '丁',
        msg: '丁 的描述里几乎没有长相信息 —— 模型只能自己套一张脸，很容易和别人撞；补上脸型 / 眉眼 / 肤发 / 年龄感再重新生成（或直接点「AI 细化外貌」）',
      },
      {
        kind: 'face-clash',
        target: '乙 × 丙',
        msg: '乙 与 丙 的描述里有 6 个字完全相同 —— 同一套词会被画成同一张脸，把两人的五官分开写',
      },
      { kind: 'cast-overflow', target: '全剧', msg: '勾了 5 个锁脸，但一次最多锁 4 张脸 —— 请取消 1 个' },
    ]);
  });

  it('a shared run of five gives no clash; clothes, posture and build pass the look test', () => {
    const b = bible({
      characters: [
        ch('甲', { style: '青布短打，身形挺拔，一二三四五', characterId: 'c1' }),
        ch('乙', { style: FACE_B + '一二三四五', characterId: 'c2' }),
      ],
    });
    expect(checkBible(b)).toEqual([]);
  });

  it('four locked faces are within the quota', () => {
    const four = [FACE_A, FACE_B, FACE_C, '国字脸，丹凤眼，八字胡'].map((style, i) =>
      ch(`角${i}`, { style, characterId: `c${i}`, locked: true }),
    );
    expect(checkBible(bible({ characters: four }))).toEqual([]);
  });
});

describe('summarizeBibleIssues', () => {
  it('one issue per kind present with its label, targets and message', () => {
    const b = bible({
      characters: [
        ch('甲', { style: '好人', locked: true }),
        ch('乙', { locked: true }),
        ch('丙', { style: FACE_C, characterId: 'c3', locked: true }),
        ch('丁', { style: FACE_B, characterId: 'c4', locked: true }),
        ch('戊', { style: '国字脸，丹凤眼，八字胡', characterId: 'c5', locked: true }),
      ],
      scenes: [{ name: '山门', desc: '', usedIn: [] }],
      style: { look: '', palette: '', suffix: '' },
    });
    expect(summarizeBibleIssues(b)).toEqual([
      {
        kind: 'character-image',
        label: '角色 · 2 张定妆照',
        targets: ['甲', '乙'],
        msg: '还没配（甲、乙）—— 没图就锁不住这张脸，后续镜头里会跟着提示词漂',
        section: 'characters',
        level: 'warn',
      },
      {
        kind: 'face-clash',
        label: '撞脸风险 · 1 处',
        targets: ['甲'],
        msg: '（甲）—— 描述里缺长相、或与别人用词雷同，出图容易被画成同一张脸',
        section: 'characters',
        level: 'warn',
      },
      {
        kind: 'scene-image',
        label: '场景 · 1 张场景图',
        targets: ['山门'],
        msg: '还没配（山门）—— 同一个地点在不同镜头里可能长得不一样',
        section: 'scenes',
        level: 'warn',
      },
      {
        kind: 'style',
        label: '总纲',
        targets: [],
        msg: '还没定视觉总纲 —— 每条画面描述末尾拼不上统一调性，成片会像几部戏拼的',
        section: 'style',
        level: 'warn',
      },
      {
        kind: 'cast-overflow',
        label: '锁脸名额',
        targets: [],
        msg: '锁脸勾多了 —— 一次最多锁 4 张脸，请取消多余的名额',
        section: 'characters',
        level: 'error',
      },
    ]);
  });

  it('a complete bible has no issues', () => {
    expect(summarizeBibleIssues(bible({ characters: [ch('甲', { characterId: 'c' })] }))).toEqual([]);
  });
});

describe('counts and cast', () => {
  const b = bible({
    characters: [
      ch('甲', { characterId: 'c1' }),
      ch('乙', { characterId: 'c2', locked: true }),
      ch('丙'),
      ch('丁', { characterId: 'c4', locked: true }),
    ],
    scenes: [
      { name: 's1', desc: '', usedIn: [], assetId: 'a1' },
      { name: 's2', desc: '', usedIn: [] },
    ],
  });

  it('counts linked pictures and progress', () => {
    expect(countLinkedImages(b)).toBe(4);
    expect(bibleProgress(b)).toEqual({ done: 5, total: 7, ratio: 5 / 7 });
    expect(bibleProgress(bible({ style: { look: '', palette: '', suffix: '' } }))).toEqual({
      done: 0,
      total: 1,
      ratio: 0,
    });
  });

  it('casts locked linked characters first, then the others, in list order', () => {
    expect(castCharacterIds(b)).toEqual(['c2', 'c4', 'c1']);
  });
});
