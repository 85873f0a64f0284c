import { describe, expect, it } from 'vitest';
import type { Bible } from '@/domain/bible';
import {
  SHOT_PROMPT_TAIL,
  TERM_ALIASES,
  blockingPiece,
  buildShotSpec,
  cameraPiece,
  compileShotPrompt,
  dialoguePiece,
  expressionPiece,
  normalizeBlocking,
  normalizeCastNames,
  normalizeFaces,
  normalizeLines,
  sameLine,
  shotDetailText,
  shotNegativePrompt,
  shotSendPrompt,
  standardTermFor,
  termOptionLabel,
} from './boardShot';

const TAIL = SHOT_PROMPT_TAIL;
const bibleWith = (suffix: string): Bible => ({
  characters: [],
  scenes: [],
  style: { look: '', palette: '', suffix },
});

describe('normalisers', () => {
  it.each<[string, unknown, unknown]>([
    ['not a list', { who: '甲', rel: '门口' }, []],
    [
      'key variants, first present wins, anchor and side',
      [
        { character: ' 林  默 ', relative: null, 关系: '张福左手边', position: '画面左前', toward: '朝右' },
        { 角色: '张福', anchor: '门口', side: '正中' },
        { name: '老周', 锚点: '窗边' },
        { 人物: '阿青', 方位: '身后', 朝向: '背对镜头' },
      ],
      [
        { who: '林 默', rel: '张福左手边', spot: '画面左前', face: '朝右' },
        { who: '张福', rel: '门口正中' },
        { who: '老周', rel: '窗边' },
        { who: '阿青', rel: '身后', face: '背对镜头' },
      ],
    ],
    [
      'non-objects, no who, no place skipped; names cut to 20',
      [null, '甲', 3, { rel: '门口' }, { who: '乙' }, { who: '丙'.repeat(25), spot: '正中' }],
      [{ who: '丙'.repeat(20), spot: '正中' }],
    ],
    [
      'a later row for the same person replaces in place; a fifth person dropped',
      [
        { who: 'A', spot: '正中' },
        { who: 'B', spot: '画面左前' },
        { who: 'C', spot: '画面左中' },
        { who: 'D', spot: '画面右前' },
        { who: 'E', spot: '画面右中' },
        { who: 'A', rel: 'B右手边' },
      ],
      [
        { who: 'A', rel: 'B右手边' },
        { who: 'B', spot: '画面左前' },
        { who: 'C', spot: '画面左中' },
        { who: 'D', spot: '画面右前' },
      ],
    ],
  ])('normalizeBlocking: %s', (_n, input, want) => {
    expect(normalizeBlocking(input)).toEqual(want);
  });

  it.each<[unknown, number | undefined, string[]]>([
    ['张三、李四/王五', undefined, ['张三', '李四', '王五']],
    ['甲,乙，丙 丁｜戊|己／庚', undefined, ['甲', '乙', '丙', '丁']],
    ['甲,乙，丙 丁', 2.9, ['甲', '乙']],
    ['甲,乙', 0, ['甲']],
    [
      [{ name: '甲' }, { who: '乙' }, '甲', 3, null, ' ', { name: '丙'.repeat(30) }],
      undefined,
      ['甲', '乙', '丙'.repeat(20)],
    ],
    [42, undefined, []],
  ])('normalizeCastNames %j max %s', (input, max, want) => {
    expect(normalizeCastNames(input, max)).toEqual(want);
  });

  it('normalizeFaces: key variants, rows with nothing skipped, replace in place, cap', () => {
    expect(
      normalizeFaces([
        { who: '甲', 表情: '微笑', expression_to: '苦笑', 眼神: '垂目' },
        { who: '乙' },
        { who: '丙', 变为: '愤怒' },
        { who: '甲', expression: '平静' },
        'x',
      ]),
    ).toEqual([
      { who: '甲', expression: '平静' },
      { who: '丙', expressionTo: '愤怒' },
    ]);
    expect(
      normalizeFaces(
        [
          { who: 'a', gaze: 'x' },
          { who: 'b', gaze: 'x' },
        ],
        1,
      ),
    ).toEqual([{ who: 'a', gaze: 'x' }]);
  });

  it('normalizeLines: key variants, narration as one speaker, a second line joined, never replaced', () => {
    expect(
      normalizeLines([
        { who: '林默', text: '走吧' },
        { role: '', 台词: '夜深了。' },
        { name: '林默', line: '别回头！' },
        { who: '老周', dialogue: '  ' },
        { 人物: '老周', 对话: '好' },
        { text: '风更大了' },
        { who: '林默', text: '走吧' },
        { who: '老周', text: '好，好' },
      ]),
    ).toEqual([
      { who: '林默', text: '走吧，别回头！' },
      { who: '', text: '夜深了。风更大了' },
      { who: '老周', text: '好，好' },
    ]);
  });

  it('normalizeLines: cuts to 120, caps speakers, and leaves off a second line that would run past 120', () => {
    const long = '长'.repeat(130);
    expect(normalizeLines([{ who: '甲', text: long }])[0].text).toBe('长'.repeat(120));
    // A cut inside an emoji leaves it out whole, in the text and in the name.
    expect(normalizeLines([{ who: `${'名'.repeat(19)}😀`, text: `${'长'.repeat(119)}😀` }])).toEqual([
      { who: '名'.repeat(19), text: '长'.repeat(119) },
    ]);
    const joined = normalizeLines([
      { who: '甲', text: '一'.repeat(100) },
      { who: '甲', text: '二'.repeat(30) },
    ]);
    expect(joined).toEqual([{ who: '甲', text: '一'.repeat(100) }]);
    expect(
      normalizeLines(
        ['a', 'b', 'c', 'd', 'e'].map((who) => ({ who, text: who })),
        3,
      ).map((l) => l.who),
    ).toEqual(['a', 'b', 'c']);
    expect(normalizeLines('甲')).toEqual([]);
  });
});

describe('prompt pieces', () => {
  it.each<[string, string]>([
    ['固定', '近景，俯拍，固定'],
    ['推近', '近景，俯拍，摄影机推近'],
  ])('camera move %s', (move, want) => {
    expect(cameraPiece({ shotType: '近景', angle: '俯拍', cameraMove: move })).toBe(want);
    expect(cameraPiece({ cameraMove: move })).toBe(want.split('，')[2]);
  });

  it.each<[string, unknown, string]>([
    [
      'relation and spot',
      [{ who: '甲', rel: '乙左手边', spot: '画面左前', face: '朝右' }],
      '站位（左右均指人物自身的左右）：甲在乙左手边（画面左前），朝右',
    ],
    [
      'spot without 画面',
      [{ who: '甲', rel: '门口', spot: '左前' }],
      '站位（左右均指人物自身的左右）：甲在门口（画面左前）',
    ],
    [
      '正中',
      [{ who: '甲', rel: '桌前', spot: '正中' }],
      '站位（左右均指人物自身的左右）：甲在桌前（画面正中）',
    ],
    ['spot only', [{ who: '甲', spot: '画面右中', face: '面向乙' }], '站位：甲居画面右中，面向乙'],
    ['facing only', [{ who: '甲', face: '背对镜头' }], '站位：甲背对镜头'],
    [
      'rows joined',
      [
        { who: '甲', spot: '正中' },
        { who: '乙', rel: '甲身后' },
      ],
      '站位（左右均指人物自身的左右）：甲居正中；乙在甲身后',
    ],
  ])('blocking row: %s', (_n, blocking, want) => {
    expect(blockingPiece({ blocking })).toBe(want);
  });

  it.each<[string, Record<string, unknown>, string]>([
    [
      'start and end',
      { expression: '平静', expressionTo: '愤怒', gaze: '垂目' },
      '神情由平静转为愤怒，眼神垂目',
    ],
    ['both equal', { expression: '平静', expressionTo: '平静' }, '神情平静'],
    ['only an end', { expressionTo: '释然' }, '神情转为释然'],
    ['gaze only', { gaze: '回眸' }, '眼神回眸'],
    [
      'faces win over the shot level; a person with nothing left out',
      {
        expression: '平静',
        faces: [
          { who: '甲', expression: '微笑', gaze: '凝视对方' },
          { who: '乙', expressionTo: '愤怒' },
        ],
      },
      '神态：甲神情微笑，眼神凝视对方；乙神情转为愤怒',
    ],
  ])('expressions: %s', (_n, shot, want) => {
    expect(expressionPiece(shot)).toBe(want);
  });

  it('dialogue: speaker, dropped clauses, narration, a line of only dropped clauses', () => {
    expect(
      dialoguePiece({
        lines: [
          { who: '林默', text: '你手上有血，快走！' },
          { who: '老周', text: '刀呢？' },
          { who: '', text: '夜里很静。' },
          { who: '阿青', text: '' },
        ],
      }),
    ).toBe('台词：林默「快走」；老周在说话；「夜里很静」');
    expect(dialoguePiece({ lines: [{ text: '尸体在井里。' }] })).toBe('');
  });

  it('the detail text runs in the order cast, camera, light, blocking, staging, action, expression, dialogue', () => {
    expect(
      shotDetailText({
        lines: [{ who: '甲', text: '走' }],
        gaze: '垂目',
        action: '后退半步',
        staging: '二人对坐',
        blocking: [{ who: '甲', spot: '正中' }],
        lighting: '逆光',
        shotType: '中景',
        castNames: ['甲', '乙'],
      }),
    ).toBe(
      '本镜出场：甲、乙；中景；光线逆光；站位：甲居正中；场面调度：二人对坐；后退半步；眼神垂目；台词：甲「走」',
    );
  });
});

describe('compileShotPrompt', () => {
  const details = (n: number) => ({ action: '动'.repeat(n) });
  it.each<[string, unknown, Record<string, unknown>, number | undefined, string]>([
    ['no details', '她推门而入。', {}, undefined, `她推门而入。${TAIL}`],
    ['no details, no text', '  ', {}, undefined, ''],
    [
      'no details, trailing marks dropped, text cut to the room',
      '一二三四五，。 ',
      {},
      21,
      `一二三。${TAIL}`,
    ],
    ['no details, no room', '她推门', {}, 18, TAIL.slice(0, 18)],
    ['a cut inside an emoji leaves the whole emoji out', '一二😀四五', {}, 21, `一二。${TAIL}`],
    ['details cut inside an emoji', '她', { action: `${'动'.repeat(511)}😀` }, undefined, '动'.repeat(511)],
    ['details of the limit or more: details only', '她推门', details(600), undefined, '动'.repeat(512)],
    [
      'details and tail past the limit: cut',
      '她推门',
      details(500),
      undefined,
      `${'动'.repeat(500)}。${TAIL}`.slice(0, 512),
    ],
    [
      'details of 490: three characters of free text',
      '她推门而入',
      details(490),
      undefined,
      `她推门。${'动'.repeat(490)}。${TAIL}`,
    ],
    ['nothing of the free text fits', '她推门而入', details(493), undefined, `${'动'.repeat(493)}。${TAIL}`],
    ['limit floored, non-numbers give 512', '她', { action: '跑' }, Number.NaN, `她。跑。${TAIL}`],
  ])('%s', (_n, free, shot, limit, want) => {
    const got = compileShotPrompt(free, shot, limit as number);
    expect(got).toBe(want);
    expect(got.length).toBeLessThanOrEqual(limit && Number.isFinite(limit) ? limit : 512);
  });
});

describe('the text sent with the style line', () => {
  it.each<[string, string, number, string]>([
    ['no style line', '', 512, `她推门而入。${TAIL}`],
    ['style after a comma', '电影感', 512, `她推门而入。${TAIL}，电影感`],
    ['the compiler gets the room the style leaves', '冷色', 24, `她推门。${TAIL}，冷色`],
    [
      'a style line that leaves no room is left off',
      '很长的调性'.repeat(5),
      25,
      `她推门而入。${TAIL}`.slice(0, 25),
    ],
  ])('%s', (_n, suffix, limit, want) => {
    const got = shotSendPrompt({ prompt: '她推门而入。' }, bibleWith(suffix), limit);
    expect(got).toBe(want);
    expect(got.length).toBeLessThanOrEqual(limit);
  });

  it('never exceeds the limit, where the compiled prompt alone fills it', () => {
    const shot = { prompt: '她推门而入', action: '动'.repeat(600) };
    const got = shotSendPrompt(shot, bibleWith('电影感，冷色调'), 512);
    expect(got.length).toBe(512);
    expect(got.endsWith('，电影感，冷色调')).toBe(true);
  });
});

describe('negative prompt and the render spec', () => {
  it.each<[string, Record<string, unknown>, string]>([
    ['nothing', { action: '转身' }, ''],
    ['facing the camera', { gaze: '直视前方' }, '背影，背对镜头，后脑勺'],
    ['blood', { lines: [{ who: '甲', text: '你手上有血，快走！' }] }, '血迹，手上血迹'],
    [
      'knife and facing',
      { staging: '正对镜头', lines: [{ text: '刀在桌上' }] },
      '背影，背对镜头，后脑勺，刀',
    ],
  ])('%s', (_n, shot, want) => {
    expect(shotNegativePrompt(shot)).toBe(want);
  });

  it('buildShotSpec: prompt, duration, detail fields in order, lists when not empty, negative prompt', () => {
    const spec = buildShotSpec(
      {
        prompt: ' 雨夜巷口 ',
        duration: 5,
        action: ' 后退半步 ',
        shotType: '中景',
        gaze: '  ',
        lines: [{ who: '甲', text: '有血' }],
        castNames: '甲、乙',
        blocking: [],
        faces: [{ who: '甲', expression: '惊恐' }],
        secFromAi: true,
      },
      512,
      bibleWith('电影感'),
    );
    expect(Object.keys(spec)).toEqual([
      'prompt',
      'duration',
      'shotType',
      'action',
      'lines',
      'castNames',
      'faces',
      'negativePrompt',
    ]);
    expect(spec.prompt).toBe(
      `雨夜巷口。本镜出场：甲、乙；中景；后退半步；神态：甲神情惊恐；台词：甲在说话。${TAIL}，电影感`,
    );
    expect(spec.negativePrompt).toBe('血迹，手上血迹');
    expect(spec.action).toBe('后退半步');
  });
});

describe('aliases', () => {
  it('standard terms from colloquial wording, white space ignored', () => {
    expect(standardTermFor('lighting', ' 日 落 ')).toBe('黄金时刻暖光');
    expect(standardTermFor('cameraMove', '镜头不动')).toBe('固定');
    expect(standardTermFor('shotType', '日落')).toBeUndefined();
    expect(standardTermFor('angle', '')).toBeUndefined();
  });

  it('option labels use the first alias of a word', () => {
    expect(termOptionLabel('shotType', '大远景')).toBe('拉得特别远（大远景）');
    expect(termOptionLabel('shotType', '全景')).toBe('整个人加环境（全景）');
    expect(termOptionLabel('lighting', '黄金时刻暖光')).toBe('黄昏那种暖光（黄金时刻暖光）');
    expect(termOptionLabel('angle', '鸟瞰')).toBe('鸟瞰');
  });

  it('every alias row names a word of the built-in pack', () => {
    expect(TERM_ALIASES.length).toBe(50);
    for (const r of TERM_ALIASES) expect(standardTermFor(r.field, r.alias)).toBe(r.word);
  });
});

describe('sameLine', () => {
  it.each<[unknown, unknown, boolean]>([
    ['「走吧。」', '走吧', true],
    ['走 吧！', '“走吧”', true],
    ['走吧，别回头', '别回头', true],
    ['别回头', '走吧，别回头', true],
    ['走吧', '回头', false],
    ['。。', '。', false],
    ['', '', false],
    [null, '走', false],
  ])('%j ~ %j: %s', (a, b, want) => {
    expect(sameLine(a, b)).toBe(want);
  });
});
