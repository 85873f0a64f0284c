import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bible } from '@/domain/bible';
import { buildShotSpec } from '../board/boardShot';
import {
  carryQuotesIntoShots,
  conserveDialogue,
  cutTextIntoParts,
  mergeShotInto,
  narrationBefore,
  readShotDetail,
  readShotItems,
  sameLine,
  sentenceGroups,
  bibleBlock,
  splitChapterIntoShots,
  splitInstructions,
  splitIntegerByWeight,
  splitMaxTokens,
  splitUserMessage,
  splitReport,
  splitSecondsByWeight,
  type SplitItem,
} from './shotSplit';

// The model and the sentence splitter under the test's control (the stand-in tests talk to a
// real service; here only the cases it cannot reach).
const chat = vi.hoisted(() => ({
  reply: vi.fn<(messages: Array<{ role: string; content: string }>) => Promise<string>>(),
  noSentences: false,
}));
vi.mock('@/api/client', async (importOriginal) => ({
  ...(await importOriginal<typeof import('@/api/client')>()),
  llmChatContent: (messages: Array<{ role: string; content: string }>) => chat.reply(messages),
}));
vi.mock('@/domain/textAnalysis', async (importOriginal) => {
  const real = await importOriginal<typeof import('@/domain/textAnalysis')>();
  return { ...real, splitSentences: (t: unknown) => (chat.noSentences ? [] : real.splitSentences(t)) };
});

beforeEach(() => {
  chat.reply.mockReset();
  chat.noSentences = false;
});

const bible = (...names: string[]): Bible => ({
  characters: names.map((name) => ({ name, role: 'support', style: '' })),
  scenes: [],
  style: { look: '', palette: '', suffix: '' },
});

describe('what the model is told', () => {
  it('the bible block: names, cut looks, the look line; empty without anything named', () => {
    const b: Bible = {
      characters: [
        { name: ' 林默 ', role: 'lead', style: '长'.repeat(61) },
        { name: '老周', role: 'support', style: '  ' },
        { name: ' ', role: 'support', style: '无名' },
      ],
      scenes: [{ name: '茶馆', desc: '', usedIn: [] }],
      style: { look: '冷色', palette: '青灰', suffix: '电影感' },
    };
    expect(bibleBlock(b)).toBe(
      [
        '【本剧设定 —— 画面描述里的人物与地点**必须**用下面的名字，外形照下面的写，不要自己另起名字】',
        '人物（共 2 位）：',
        `· 林默：${'长'.repeat(60)}…`,
        '· 老周：外形按原文',
        '地点（共 1 处）：',
        '· 茶馆：按原文',
        '画面调性：冷色，青灰',
      ].join('\n'),
    );
    expect(
      bibleBlock({ characters: [], scenes: [], style: { look: '', palette: '', suffix: '电影感' } }),
    ).toBe('');
    expect(bibleBlock(null)).toBe('');
  });

  it('the user message: blocks joined by a blank line, the bible block left out when empty', () => {
    expect(splitUserMessage('他走了。', 9, 7, null).split('\n\n')).toEqual([
      '叙事文本：\n他走了。',
      '请按剧情节拍把这段叙事拆成**大约 7 个**镜头（一次转折或一次对话变化算一拍），最多 9 个 —— 每一镜都要是**能独立成片**的一段画面。',
      '**一句台词都不许漏**：原文里用引号引出的原话，一句一条全部填进对应镜头的 lines。',
      '秒数不用你填 —— 每一镜该几秒由本地按台词字数算（台词每秒约 5 字）。',
      '只输出 JSON 数组。',
    ]);
  });

  it('the instructions list the vocabularies of the pack in force, with the defaults', () => {
    const text = splitInstructions();
    expect(text.startsWith('你是短剧分镜师，负责把一段叙事文本拆成若干个可以直接拍出来的镜头。\n')).toBe(
      true,
    );
    expect(text.endsWith('\n各段连起来要是一个完整的小故事，最后一段负责收尾。')).toBe(true);
    expect(text).toContain('shotType 景别：大远景 / 远景 / 全景 / 中景 / 近景 / 特写 / 大特写');
    expect(text).toContain('angle 机位角度：平视 / 仰拍 / 俯拍 / 过肩 / 荷兰角（默认 平视）');
    expect(text).toContain('lighting 光线：自然光 / 黄金时刻暖光 /');
    expect(text).toContain('（默认 自然光）');
    expect(text).toContain('左手边 / 右手边 / 正对面 / 身后 / 左后方 / 右后方');
    expect(text).toContain('【人物调度纪律 —— 多角色镜最容易出的瑕疵都在这里，务必遵守】');
  });

  it.each<[number, number]>([
    [1, 1800],
    [10, 1900],
    [23, 3980],
    [24, 4000],
  ])('token limit for %s shots: %s', (m, want) => {
    expect(splitMaxTokens(m)).toBe(want);
  });
});

describe('weights', () => {
  it.each<[number, number[], number[]]>([
    [10, [1, 1], [5, 5]],
    [10, [1, 2, 3], [2, 3, 5]],
    [7.9, [1, 1], [4, 3]],
    [5, [0, 0], [3, 2]],
    [10, [100, 1, 1], [8, 1, 1]],
    [2, [1, 1, 1], [1, 1, 1]],
    [0, [4], [1]],
    [9, [], []],
  ])('splitIntegerByWeight(%s, %j) = %j', (total, weights, want) => {
    expect(splitIntegerByWeight(total, weights)).toEqual(want);
  });

  it.each<[number[], number, number[]]>([
    [[5, 5, 10], 10, [3, 3, 4]],
    [[1, 1, 1], 2, [1, 1, 1]],
    [[0, 0, 0], 7, [3, 2, 2]],
    [[2, 1], 3, [2, 1]],
    [[3, 3], 9.7, [5, 4]],
    [[1, 1], Number.NaN, [1, 1]],
    [[], 5, []],
  ])('splitSecondsByWeight(%j, %s) = %j', (weights, total, want) => {
    const got = splitSecondsByWeight(weights, total);
    expect(got).toEqual(want);
  });
});

describe('cutTextIntoParts', () => {
  it.each<[string, number, string[]]>([
    ['甲甲甲\n乙乙乙\n\n丙丙丙\n丁丁丁', 2, ['甲甲甲\n乙乙乙', '丙丙丙\n丁丁丁']],
    ['长长长长长长\n短\n短', 2, ['长长长长长长', '短\n短']],
    ['一。二！三？四；', 2, ['一。\n二！', '三？\n四；']],
    ['一句话', 3, ['一句话']],
    ['短\n短\n长长长长长长长长', 3, ['短\n短\n长长长长长长长长']],
    ['甲\n乙', 1, ['甲\n乙']],
    ['一。二！三', 3, ['一。', '二！', '三']],
  ])('%j in %s', (text, n, want) => {
    expect(cutTextIntoParts(text, n)).toEqual(want);
  });
});

describe('sentenceGroups', () => {
  const five = '一。二。三。四。五。';
  it.each<[string, number, number, string[]]>([
    [five, 2, 512, ['一。二。三。', '四。五。']],
    [five, 10, 512, ['一。', '二。', '三。', '四。', '五。']],
    [five, 1, 4, ['一。二。']],
    ['他 走了。 她  笑了。', 1, 512, ['他 走了。她 笑了。']],
    ['', 3, 512, []],
  ])('%j, %s groups', (text, m, len, want) => {
    expect(sentenceGroups(text, m, len)).toEqual(want);
  });
});

describe('reading the reply', () => {
  it('readShotItems: texts and objects, first present description, cut, at most M', () => {
    const items = readShotItems(
      [
        '  一个  描述 ',
        { desc: '二' },
        { prompt: '', text: '被跳过' },
        3,
        { content: '长'.repeat(9) },
        '第五',
      ],
      4,
      5,
    );
    expect(items).toEqual([
      { prompt: '一个 描述' },
      { prompt: '二' },
      { prompt: '长长长长长' },
      { prompt: '第五' },
    ]);
    expect(readShotItems({ prompt: '对象' }, 4, 512)).toEqual([]);
  });

  it('readShotDetail: key variants, blanks skipped, seconds, lists', () => {
    expect(
      readShotDetail({
        shotType: ' ',
        景别: '近景',
        camera_angle: '仰拍',
        运镜: '推近',
        光影: '逆光',
        人物关系: '对坐',
        表情: [{ who: '甲', 表情: '微笑' }],
        to_expression: '释然',
        眼神: '垂目',
        动作: '起身',
        seconds: 0,
        sec: 'x',
        秒数: '8',
        对话: [{ who: '甲', text: '走' }],
        positions: [{ who: '甲', spot: '正中' }],
        characters: ['甲', '乙'],
      }),
    ).toEqual({
      shotType: '近景',
      angle: '仰拍',
      cameraMove: '推近',
      lighting: '逆光',
      staging: '对坐',
      expressionTo: '释然',
      gaze: '垂目',
      action: '起身',
      seconds: 8,
      lines: [{ who: '甲', text: '走' }],
      blocking: [{ who: '甲', spot: '正中' }],
      castNames: ['甲', '乙'],
      faces: [{ who: '甲', expression: '微笑' }],
    });
    expect(readShotDetail({ 表情: '微笑', cast: '甲、乙' })).toEqual({ expression: '微笑' });
    expect(readShotDetail('x')).toEqual({});
  });

  it("keeps a speaker's second line in the shot (joined), so both are sent", () => {
    const [item] = readShotItems(
      [
        {
          prompt: '林默站在门口',
          shotType: '中景',
          lines: [
            { who: '林默', text: '我不走' },
            { who: '老周', text: '随你' },
            { who: '林默', text: '除非她回来' },
          ],
        },
      ],
      4,
      512,
    );
    expect(buildShotSpec({ ...item, duration: 3 }).lines).toEqual([
      { who: '林默', text: '我不走，除非她回来' },
      { who: '老周', text: '随你' },
    ]);
  });
});

describe('carrying quotations', () => {
  it('moves a self-introduction to the speaker it names', () => {
    const text = '老周推门。「我叫林默，是来找人的。」他说。';
    const items: SplitItem[] = [
      { prompt: '老周推门', lines: [{ who: '老周', text: '我叫林默，是来找人的' }] },
    ];
    expect(carryQuotesIntoShots(items, text, bible('林默', '老周'))[0].lines).toEqual([
      { who: '林默', text: '我叫林默，是来找人的' },
    ]);
    // The name may also come from a line speaker when the bible has none; a further line is joined.
    const two: SplitItem[] = [
      {
        prompt: '两人对面',
        lines: [
          { who: '林默', text: '坐吧' },
          { who: '阿青', text: '在下姓林默，不必客气' },
        ],
      },
    ];
    expect(carryQuotesIntoShots(two, '', null)[0].lines).toEqual([
      { who: '林默', text: '坐吧，在下姓林默，不必客气' },
    ]);
  });

  it('attaches a quotation no line carries: by the description head, else by position', () => {
    const text = '林默推门进来。「外面下雨了。」林默说。老周抬头。「那就别走了。」老周说。';
    const out = carryQuotesIntoShots(
      [{ prompt: '林默推门进来' }, { prompt: '老周抬头，那就别走了' }],
      text,
      bible('林默', '老周'),
    );
    expect(out.map((i) => i.lines)).toEqual([
      [{ who: '林默', text: '外面下雨了。' }],
      [{ who: '老周', text: '那就别走了。' }],
    ]);
  });
});

describe('conserveDialogue', () => {
  const text =
    '林默进门。「你来了。」老周说。林默坐下，低声道：「我来了。」林默说。窗外雷声滚滚。「要下雨了。」老周说。';
  const names = bible('林默', '老周');

  it('folds a bare item into the detailed one before it', () => {
    const items: SplitItem[] = [
      { prompt: '林默进门', shotType: '中景', lines: [{ who: '老周', text: '你来了' }] },
      { prompt: '林默坐下', lines: [{ who: '林默', text: '我来了' }] },
      { prompt: '窗外雷声', lines: [{ who: '老周', text: '要下雨了' }] },
    ];
    const { items: out, report } = conserveDialogue(items, text, { bible: names });
    expect(out).toEqual([
      {
        prompt: '林默进门；林默坐下；窗外雷声',
        shotType: '中景',
        lines: [
          { who: '老周', text: '你来了，要下雨了' },
          { who: '林默', text: '我来了' },
        ],
      },
    ]);
    expect([report.ok, report.mergedShots, report.carriedCount, report.quotedCount]).toEqual([true, 2, 3, 3]);
  });

  it('does not fold items of a part whose reply gave no details (sentence fallback, bare descriptions)', () => {
    const items: SplitItem[] = [
      { prompt: '林默进门。「你来了。」老周说。', lines: [{ who: '老周', text: '你来了。' }] },
      { prompt: '林默坐下。「我来了。」林默说。', lines: [{ who: '林默', text: '我来了。' }] },
      { prompt: '窗外雷声滚滚。「要下雨了。」老周说。', lines: [{ who: '老周', text: '要下雨了。' }] },
    ];
    expect(conserveDialogue(items, text, { bible: names }).items).toHaveLength(3);
    expect(
      conserveDialogue(items, text, { bible: names, foldable: [false, false, false] }).items,
    ).toHaveLength(3);
    expect(conserveDialogue(items, text, { bible: names, foldable: [true, true, true] }).items).toHaveLength(
      1,
    );
  });

  it('re-inserts a dropped quotation after the shot of the one before, as the narration before it', () => {
    const full = (who: string, text: string) => [
      { who, text },
      ...['a', 'b', 'c'].map((w) => ({ who: w + who, text: w })),
    ];
    const items: SplitItem[] = [
      { prompt: '林默进门', shotType: '中景', lines: full('老周', '你来了') },
      { prompt: '窗外雷声滚滚', shotType: '全景', lines: full('老周', '要下雨了') },
    ];
    const { items: out, report } = conserveDialogue(items, text, { bible: names });
    // Both neighbours hold four speakers, 林默 not among them: a new shot goes in between.
    expect(out.map((i) => i.prompt)).toEqual(['林默进门', '林默坐下，低声道：', '窗外雷声滚滚']);
    expect(out[1].lines).toEqual([{ who: '林默', text: '我来了。' }]);
    expect([report.addedShots, report.ok, report.missing, report.inventedCount]).toEqual([1, true, [], 6]);
  });

  it('a neighbour with room takes the line rather than a new shot', () => {
    const items: SplitItem[] = [
      { prompt: '林默进门', shotType: '中景', lines: [{ who: '老周', text: '你来了' }] },
      { prompt: '窗外雷声滚滚', shotType: '全景', lines: [{ who: '老周', text: '要下雨了' }] },
    ];
    const { items: out, report } = conserveDialogue(items, text, { bible: names });
    expect(out.map((i) => i.lines)).toEqual([
      [
        { who: '老周', text: '你来了' },
        { who: '林默', text: '我来了。' },
      ],
      [{ who: '老周', text: '要下雨了' }],
    ]);
    expect([report.addedShots, report.mergedShots, report.ok]).toEqual([0, 1, true]);
  });

  it('with no earlier quotation matched, the place is before the first shot', () => {
    const items: SplitItem[] = [
      { prompt: '', shotType: '中景' },
      { prompt: '林默坐下', shotType: '中景' },
    ];
    const { items: out, report } = conserveDialogue(items, '他开口道：「你来了。」老周说。', {
      bible: names,
    });
    expect(out.map((i) => [i.prompt, i.lines])).toEqual([
      ['他开口道：', [{ who: '老周', text: '你来了。' }]],
      ['', undefined],
      ['林默坐下', undefined],
    ]);
    expect(report.addedShots).toBe(1);
  });

  it('drops a line the model wrote twice, keeping one', () => {
    const items: SplitItem[] = [
      { prompt: '林默进门', shotType: '中景', lines: [{ who: '老周', text: '你来了' }] },
      {
        prompt: '林默坐下',
        shotType: '中景',
        lines: [
          { who: '林默', text: '我来了' },
          { who: '老周', text: '你来了！' },
        ],
      },
      { prompt: '窗外', shotType: '中景', lines: [{ who: '老周', text: '要下雨了' }] },
    ];
    const out = conserveDialogue(items, text, { bible: names }).items;
    expect(out[1].lines).toEqual([{ who: '林默', text: '我来了' }]);
  });

  it('at the shot maximum, the rest is missing with the why', () => {
    const items: SplitItem[] = [
      {
        prompt: '林默进门',
        shotType: '中景',
        lines: [
          { who: 'a', text: 'x' },
          { who: 'b', text: 'y' },
          { who: 'c', text: 'z' },
          { who: 'd', text: 'w' },
        ],
      },
    ];
    const { report, items: out } = conserveDialogue(items, text, { bible: names, maxShots: 2 });
    expect(out).toHaveLength(2);
    expect([report.ok, report.quotedCount, report.carriedCount, report.missing]).toEqual([
      false,
      3,
      1,
      ['我来了。', '要下雨了。'],
    ]);
    expect(report.why).toBe(
      '原文里还有 2 句台词没地方放（已达镜头数上限 2，例：「我来了。」）—— 把这一章拆短一点，或先把镜数上限调小再试',
    );
  });

  it('mergeShotInto joins descriptions unless one holds the other, and lines per speaker', () => {
    const t: SplitItem = { prompt: '林默进门', lines: [{ who: '林默', text: '走吧。' }] };
    expect(mergeShotInto(t, { prompt: '进门', lines: [{ who: '林默', text: '快' }] }, 512)).toEqual({
      prompt: '林默进门',
      lines: [{ who: '林默', text: '走吧。快' }],
    });
    expect(mergeShotInto(t, { prompt: '老周起身', lines: [{ who: '老周', text: '好' }] }, 8).prompt).toBe(
      '林默进门；老周起',
    );
    expect(mergeShotInto({ prompt: '' }, { prompt: '老周起身' }, 512).prompt).toBe('老周起身');
  });

  it('narrationBefore: after the last sentence end in the 120 before, else the quotation', () => {
    const t = '他走了很久。天黑了，他停下来\n又走了几步：「到了。」';
    const q = { text: '到了。', start: t.indexOf('到了'), end: 0, outerStart: t.indexOf('「'), outerEnd: 0 };
    expect(narrationBefore(t, q, 512)).toBe('又走了几步：');
    expect(narrationBefore(t, q, 3)).toBe('又走了');
    const bare = '「走。」';
    expect(narrationBefore(bare, { text: '走。', start: 1, end: 3, outerStart: 0, outerEnd: 4 }, 512)).toBe(
      '走。',
    );
  });

  it('splitReport counts narration, coverage and invented lines; long missing ones are cut', () => {
    const long = '很'.repeat(45);
    const r = splitReport(`他说：「${long}」她笑了。`, [
      { prompt: '他说话', lines: [{ who: '', text: '编的' }] },
    ]);
    expect(r).toMatchObject({
      quotedCount: 1,
      carriedCount: 0,
      missing: ['很'.repeat(40) + '…'],
      narrationChars: 5,
      promptChars: 3,
      narrationCoverage: 0.6,
      inventedCount: 1,
      ok: false,
    });
    expect(splitReport('「好」', []).narrationCoverage).toBe(1);
  });

  it('sameLine is the one of the board shots', () => {
    expect(sameLine('「走吧。」', '走吧')).toBe(true);
  });
});

describe('splitChapterIntoShots without the stand-in', () => {
  it('refuses a blank text', async () => {
    await expect(splitChapterIntoShots({ text: ' \n ', maxShots: 5 })).rejects.toThrow('没有可拆分的内容');
  });

  it('fails with "nothing made" when neither the model nor the sentences give a shot', async () => {
    chat.reply.mockResolvedValue('没有数组');
    chat.noSentences = true;
    await expect(splitChapterIntoShots({ text: '……', maxShots: 5 })).rejects.toThrow(
      '拆不出镜头，可以手动填写',
    );
    chat.reply.mockRejectedValue(new Error(''));
    await expect(splitChapterIntoShots({ text: '……', maxShots: 30, targetShots: 30 })).rejects.toThrow(
      '拆不出镜头，可以手动填写',
    );
  });

  it.each<[number, number, string[]]>([
    [24, 30, ['30/24']],
    [25, 40, ['22/14', '18/11']],
  ])('a target of %s shots (at most %s) is asked in %j', async (target, max, want) => {
    chat.reply.mockResolvedValue('[]');
    const para = (c: string, n: number) => `${c.repeat(n)}。`;
    await splitChapterIntoShots({
      text: `${para('甲', 60)}\n${para('乙', 50)}`,
      maxShots: max,
      targetShots: target,
    });
    const asked = chat.reply.mock.calls.map(([messages]) => {
      const m = /大约 (\d+) 个\*\*镜头.*最多 (\d+) 个/.exec(messages[1].content)!;
      return `${m[2]}/${m[1]}`;
    });
    expect(asked).toEqual(want);
  });

  it('a failed call without a message is "调用失败"', async () => {
    chat.reply.mockRejectedValue(new Error(''));
    const r = await splitChapterIntoShots({ text: '他走了。她笑了。', maxShots: 2 });
    expect([r.fromAi, r.why, r.shots.map((s) => s.prompt)]).toEqual([
      false,
      '调用失败',
      ['他走了。', '她笑了。'],
    ]);
  });
});
