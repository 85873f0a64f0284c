import { describe, expect, it } from 'vitest';
import type { Bible } from '@/domain/bible';
import { SHOT_PROMPT_TAIL } from './boardShot';
import { auditBoard, auditLevel, auditShot, shotAuditInput, type ShotAuditInput } from './shotAudit';

/** Satisfies every dimension by its fields. */
const FULL = {
  shotType: '中景',
  lighting: '自然光',
  cameraMove: '固定',
  angle: '平视',
  expression: '平静',
  gaze: '垂目',
  action: '转身',
};
const input = (detail: Record<string, unknown>, over: Partial<ShotAuditInput> = {}): ShotAuditInput => ({
  base: '林默站在门口',
  compiled: '林默站在门口',
  detail,
  model: { label: '标准', nativeAudio: true },
  ...over,
});
const okKeys = (i: ShotAuditInput) =>
  auditShot(i)
    .items.filter((x) => x.ok)
    .map((x) => x.key);

describe('auditShot', () => {
  it.each<[string, Record<string, unknown>, string, string[]]>([
    ['nothing but a description', {}, '林默站在门口', ['subject']],
    ['each field', FULL, '', ['lighting', 'shotType', 'cameraMove', 'angle', 'expression', 'gaze', 'action']],
    ['an end expression alone', { expressionTo: '释然' }, '', ['expression']],
    ['lighting by a word in the compiled text', {}, '他站在 逆光 里', ['lighting']],
    ['shot size by a word', {}, '近景，她抬头', ['shotType']],
    ['camera move by a word', {}, '摄影机环绕', ['cameraMove']],
    ['angle by a word', {}, '过肩看去', ['angle']],
    ['expression by a word', {}, '她苦笑', ['expression']],
    ['gaze by a word, across collapsed space', {}, '他 眼含泪光', ['gaze']],
    ['action never by a word', {}, '后退半步', []],
  ])('satisfied: %s', (_n, detail, compiled, want) => {
    const got = okKeys(input(detail, { base: compiled ? '' : '林默站在门口', compiled }));
    expect(got.filter((k) => k !== 'subject').sort()).toEqual(want.filter((k) => k !== 'subject').sort());
  });

  it('scores the weights of the satisfied dimensions', () => {
    const a = auditShot(input({ lighting: '逆光', action: '跑' }));
    expect([a.rawScore, a.score, a.level, a.levelLabel, a.headline]).toEqual([
      44,
      44,
      'low',
      '偏弱',
      '预计还原度 44%',
    ]);
    expect(auditShot(input(FULL)).score).toBe(100);
  });

  it.each<[number, string, string]>([
    [100, 'full', '完整'],
    [99, 'high', '高'],
    [90, 'high', '高'],
    [89, 'fair', '较好'],
    [80, 'fair', '较好'],
    [79.9, 'mid', '一般'],
    [65, 'mid', '一般'],
    [64.9, 'low', '偏弱'],
    [0, 'low', '偏弱'],
  ])('level at %s', (score, level, levelLabel) => {
    expect(auditLevel(score)).toEqual({ level, levelLabel });
  });

  it('blocks: empty, and truncated at the limit with the 70 cap', () => {
    const empty = auditShot(input({}, { base: ' ', compiled: '' }));
    expect(empty.blocks).toEqual([
      { key: 'empty', text: '这一镜一个字的描述都没有，上游会拒掉或出一条无关的片子' },
    ]);
    const at = auditShot(input(FULL, { compiled: '字'.repeat(20), maxLen: 20 }));
    expect(at.blocks).toEqual([
      { key: 'truncated', text: '画面描述已顶到上限（当前 20 字 / 上限 20 字）—— 再长就会被上游截掉' },
    ]);
    expect([at.rawScore, at.score, at.level]).toEqual([100, 70, 'mid']);
    expect(auditShot(input(FULL, { compiled: '字'.repeat(19), maxLen: 20 })).blocks).toEqual([]);
  });

  it('notes in order: words outside the vocabularies, an unchanged expression, lines without sound', () => {
    const a = auditShot(
      input(
        {
          lighting: '黄昏那种暖光',
          shotType: '半身',
          cameraMove: '固定',
          angle: '鸟瞰',
          expression: '发呆',
          expressionTo: '发呆',
          gaze: '看天',
          lines: [{ who: '林默', text: '走' }],
        },
        { model: { label: '快速', nativeAudio: false } },
      ),
    );
    expect(a.notes).toEqual([
      '光线「黄昏那种暖光」不在官方常用词表里，换成词表内的标准词更稳',
      '景别「半身」不在官方常用词表里，换成词表内的标准词更稳',
      '机位角度「鸟瞰」不在官方常用词表里，换成词表内的标准词更稳',
      '表情「发呆」不在官方常用词表里，换成词表内的标准词更稳',
      '眼神「看天」不在官方常用词表里，换成词表内的标准词更稳',
      '表情的起点与终点填了同一个词（「发呆」），不会产生"变化"效果',
      '快速不支持音画同出，这一镜的台词不会出声（只会以画面描述的形式送上去）',
    ]);
    const noModel = auditShot(input({ lines: [{ text: '夜深了' }] }, { model: null }));
    expect(noModel.notes).toEqual([
      '当前型号不支持音画同出，这一镜的台词不会出声（只会以画面描述的形式送上去）',
    ]);
    expect(auditShot(input({ lines: [{ text: '  ' }] }, { model: null })).notes).toEqual([]);
  });

  it('with a style line, an empty description still satisfies the subject and is never empty', () => {
    const bible: Bible = { characters: [], scenes: [], style: { look: '', palette: '', suffix: '电影感' } };
    const a = auditShot(shotAuditInput({ prompt: '' }, bible));
    expect(a.items[0]).toMatchObject({ key: 'subject', ok: true });
    expect(a.blocks).toEqual([]);
  });

  it('judges the text that is sent: at the limit with the style line, truncated', () => {
    const bible: Bible = { characters: [], scenes: [], style: { look: '', palette: '', suffix: '冷色' } };
    const shot = { prompt: '她推门而入，站在雨里很久很久', action: '转身'.repeat(20) };
    const i = shotAuditInput(shot, bible, 40);
    expect((i.compiled as string).length).toBe(40);
    expect(i.compiled).toMatch(/，冷色$/);
    expect(auditShot(i).blocks.map((b) => b.key)).toEqual(['truncated']);
    const short = shotAuditInput({ prompt: '她推门而入' }, bible, 512);
    expect(short.compiled).toBe(`她推门而入。${SHOT_PROMPT_TAIL}，冷色`);
    expect(auditShot(short).blocks).toEqual([]);
  });
});

// Every shot has a description (subject 22); the named fields add their weights.
const VALUE = {
  lighting: '自然光', // 16
  shotType: '中景', // 14
  cameraMove: '固定', // 14
  angle: '平视', // 12
  expression: '平静', // 10
  gaze: '垂目', // 6
  action: '跑', // 6
};
type Field = keyof typeof VALUE;
const withFields = (keys: Field[], over: Partial<ShotAuditInput> = {}) =>
  input(Object.fromEntries(keys.map((k) => [k, VALUE[k]])), over);
const S80 = () => withFields(['lighting', 'shotType', 'angle', 'expression', 'gaze']);
const S84 = () => withFields(['lighting', 'shotType', 'cameraMove', 'angle', 'action']);
const S100 = () => withFields(Object.keys(VALUE) as Field[]);

describe('auditBoard', () => {
  it('an empty board', () => {
    const b = auditBoard([]);
    expect(b).toMatchObject({
      count: 0,
      score: 0,
      level: 'low',
      levelLabel: '偏弱',
      headline: '还没有分镜',
      detail: '先拆出分镜或手动添加镜头，再回来看预检',
      weakest: null,
      below: [],
      blocks: [],
      items: [],
      rawScore: 0,
      rulesVersion: '内置基线',
      rulesSource: 'builtin',
      rulesNote: '',
    });
    expect(b.dims.map((d) => [d.key, d.okCount, d.total])).toEqual(
      ['subject', 'lighting', 'shotType', 'cameraMove', 'angle', 'expression', 'gaze', 'action'].map((k) => [
        k,
        0,
        0,
      ]),
    );
  });

  it('80 and 84: score 82, fair, the weaker one below, the headline with the board score', () => {
    const b = auditBoard([S80(), S84()]);
    expect(b.items.map((i) => [i.index, i.audit.score])).toEqual([
      [1, 80],
      [2, 84],
    ]);
    expect([b.score, b.level, b.levelLabel, b.headline, b.below, b.weakest, b.rawScore]).toEqual([
      82,
      'fair',
      '较好',
      '预计还原度 82%',
      [1],
      { index: 1, score: 80 },
      82,
    ]);
    expect(b.detail).toBe('其中 1 个镜头信息偏少（第 1 镜），补齐后能再高一些');
    expect(b.dims.find((d) => d.key === 'cameraMove')).toMatchObject({ okCount: 1, total: 2 });
  });

  it('the score is the mean floored to one decimal, over the capped scores', () => {
    // 84, 84, 100 → 89.333…: 89.3; 70 (capped from 100) and 84 → 77.
    const b = auditBoard([S84(), S84(), S100()]);
    expect([b.score, b.level, b.below]).toEqual([89.3, 'fair', [1, 2]]);
    expect(b.rawScore).toBeCloseTo(89.3333, 3);
    expect(b.detail).toBe('其中 2 个镜头信息偏少（第 1、2 镜），补齐后能再高一些');
    expect(auditBoard([S80(), S84(), S84()]).score).toBe(82.6); // 82.67 floored, not rounded
    const capped = auditBoard([
      withFields(Object.keys(VALUE) as Field[], { compiled: '字'.repeat(9), maxLen: 9 }),
      S84(),
    ]);
    expect([capped.score, capped.level]).toEqual([77, 'mid']);
    expect(capped.blocks).toEqual([
      { index: 1, text: '画面描述已顶到上限（当前 9 字 / 上限 9 字）—— 再长就会被上游截掉' },
    ]);
    expect(capped.detail).toBe('有 1 处硬伤，见下方红字');
  });

  it('the weakest is the earlier on a tie; all equal gives no below and an empty detail', () => {
    const b = auditBoard([S84(), S80(), S80()]);
    expect(b.weakest).toEqual({ index: 2, score: 80 });
    const same = auditBoard([S84(), S84()]);
    expect([same.below, same.detail, same.weakest]).toEqual([[], '', { index: 1, score: 84 }]);
  });

  it('every dimension in every shot', () => {
    const b = auditBoard([S100(), S100(), S100()]);
    expect([b.score, b.level, b.headline, b.detail]).toEqual([
      100,
      'full',
      '预计还原度 100%',
      '3 个镜头的八维信息都齐了',
    ]);
  });

  it('empty blocks are listed by shot, before the below detail', () => {
    const b = auditBoard([S84(), input({}, { base: '', compiled: '' })]);
    expect(b.blocks).toEqual([{ index: 2, text: '这一镜一个字的描述都没有，上游会拒掉或出一条无关的片子' }]);
    expect(b.detail).toBe('有 1 处硬伤，见下方红字');
  });
});
