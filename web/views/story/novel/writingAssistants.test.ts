import { beforeEach, describe, expect, it } from 'vitest';
import { ApiError } from '@/api/errors';
import { extractQuotes } from '@/domain/textAnalysis';
import { resetTextPricing, textCostSentence, textCredits, textPricingSummary } from '@/stores/textPricing';
import { defaultVoiceRules, type VoiceRules } from '@/stores/voiceRules';
import {
  IDEAS_EMPTY,
  LAYOUT_RULES,
  NORMALIZE_RULES,
  PROOFREADER_SYSTEM,
  WRITER_SYSTEM,
  adoptIdea,
  assistantButton,
  assistantCall,
  assistantCostRequest,
  assistantErrorText,
  billedChars,
  blankChapterWarning,
  chargedText,
  countBlocks,
  dropTitleLine,
  insertResult,
  parseIdeas,
  reflowParagraphs,
  replacementText,
  sentText,
  type AssistantContext,
  type AssistantKind,
} from './writingAssistants';

beforeEach(() => resetTextPricing());

const ctx = (content: string, over: Partial<AssistantContext> = {}): AssistantContext => ({
  bookTitle: '雨城',
  synopsis: '',
  chapterTitle: '雨夜',
  chapterNo: 3,
  content,
  ...over,
});

describe('what each assistant sends and bills', () => {
  const long = '甲'.repeat(200) + '乙'.repeat(800);
  it.each<[string, AssistantKind, string, string, number]>([
    ['continue, 1,000 characters: …… and the last 800', 'continue', long, '……' + '乙'.repeat(800), 802],
    ['continue, 500 characters: all of it', 'continue', '乙'.repeat(500), '乙'.repeat(500), 500],
    ['continue, exactly 800', 'continue', '乙'.repeat(800), '乙'.repeat(800), 800],
    ['ideas, 1,000 characters: …… and the last 400', 'ideas', long, '……' + '乙'.repeat(400), 402],
    ['ideas, empty chapter: nothing billed', 'ideas', '', '', 0],
    ['ideas, a blank chapter counts as empty', 'ideas', ' \n ', '', 0],
    ['normalize: the whole chapter', 'normalize', long, long, 1000],
    ['polish: the whole chapter', 'polish', long, long, 1000],
    ['a surrogate pair is not cut in half', 'ideas', '😀' + '乙'.repeat(399), '……' + '乙'.repeat(399), 401],
  ])('%s', (_n, kind, content, sent, billed) => {
    expect(sentText(kind, content)).toBe(sent);
    expect(billedChars(kind, content)).toBe(billed);
    expect(assistantCall(kind, ctx(content)).options.billChars).toBe(billed);
  });

  it.each<[AssistantKind, number, number, string]>([
    ['continue', 0.9, 800, WRITER_SYSTEM],
    ['normalize', 0.1, 4096, PROOFREADER_SYSTEM],
    ['polish', 0.6, 4096, WRITER_SYSTEM],
    ['ideas', 1.0, 500, WRITER_SYSTEM],
  ])('%s: temperature %d, limit %d, its system message, thinking off', (kind, t, max, system) => {
    const call = assistantCall(kind, ctx('正文'));
    expect(call.options).toMatchObject({ temperature: t, maxTokens: max, thinking: 'disabled' });
    expect(call.messages[0]).toEqual({ role: 'system', content: system });
    expect(call.messages[1]!.role).toBe('user');
  });
});

describe('the user messages', () => {
  const user = (kind: AssistantKind, c: AssistantContext) => assistantCall(kind, c).messages[1]!.content;

  it('continue: head lines, the tail, the ask and the layout rules', () => {
    expect(user('continue', ctx('他推开门。', { synopsis: ' 一座总在下雨的城 ' }))).toBe(
      [
        '书名：《雨城》',
        '全书简介：一座总在下雨的城',
        '本章标题：雨夜',
        '本章前文（结尾部分）：',
        '他推开门。',
        '',
        '请顺着前文自然续写约 300 字，保持人物口吻一致，结尾留一个钩子。',
        '',
        LAYOUT_RULES,
      ].join('\n'),
    );
  });

  it('an untitled chapter is 第<no>章, and no synopsis leaves its line out', () => {
    const m = user('continue', ctx('正文', { chapterTitle: ' ' }));
    expect(m.startsWith('书名：《雨城》\n本章标题：第3章\n')).toBe(true);
  });

  it('normalize: the rules, then the chapter', () => {
    expect(user('normalize', ctx('甲,乙.'))).toBe(`${NORMALIZE_RULES}\n\n正文如下：\n甲,乙.`);
  });

  it('normalize: every example of the rules changes punctuation only, and the page reads its dialogue', () => {
    const examples = [...NORMALIZE_RULES.matchAll(/例：(.+)/g)].flatMap((m) =>
      m[1]!.split('；').map((pair) => pair.split(' → ') as [string, string]),
    );
    expect(examples.length).toBeGreaterThan(5);
    const words = (t: string) => t.replace(/[^\p{L}\p{N}]/gu, '');
    for (const [before, after] of examples) expect(words(after), after).toBe(words(before));
    for (const [, after] of examples.filter(([, a]) => a.includes('「'))) {
      expect(extractQuotes(after).length, after).toBeGreaterThan(0);
    }
  });

  it('polish: the ask, the layout rules, the title and the chapter', () => {
    expect(user('polish', ctx('正文。'))).toBe(
      [
        '请润色以下章节正文：改错别字与病句、增强画面感、强化开头钩子与结尾悬念，保持情节不变，篇幅与原文相当（上下不超过一成）。',
        LAYOUT_RULES,
        '标题：雨夜',
        '正文。',
      ].join('\n\n'),
    );
  });

  it.each([
    ['an empty chapter', '', IDEAS_EMPTY],
    ['a written one', '他走了。', '本章已写内容（结尾部分）：\n他走了。'],
  ])('ideas on %s', (_n, content, last) => {
    const m = user('ideas', ctx(content));
    expect(m.startsWith(`书名：《雨城》\n本章标题：雨夜\n${last}\n\n`)).toBe(true);
    expect(m).toContain('1. / 2. / 3.');
  });
});

describe('before the call', () => {
  it.each<[AssistantKind, string | null]>([
    ['continue', '本章还没有正文，请先写个开头（AI 续写需要前文）'],
    ['normalize', '本章没有正文可规范化'],
    ['polish', '本章没有正文可润色'],
    ['ideas', null],
  ])('%s on a blank chapter', (kind, warning) => {
    expect(blankChapterWarning(kind, '  \n')).toBe(warning);
    expect(blankChapterWarning(kind, '有字')).toBeNull();
  });

  it('the cost request carries the quote of the billed length', () => {
    const content = '字'.repeat(1000);
    const req = assistantCostRequest('continue', content);
    expect(req).toEqual({
      title: 'AI 续写（约 300 字）',
      credits: textCredits(802),
      failRate: '低（依赖云端 AI 服务，网络波动可能失败）',
      pricingNote: textCostSentence(802),
      lines: [textPricingSummary(), '失败不产生任何费用，可放心重试', '本章正文已自动保存，续写失败不会丢失'],
      confirmText: '开始续写',
      ...(textCredits(802) === 0 ? { freeNote: '本次免费额度内' } : {}),
    });
    const free = assistantCostRequest('ideas', '');
    expect([free.credits, free.freeNote, free.confirmText]).toEqual([0, '本次免费额度内', '生成走向']);
    expect(assistantCostRequest('normalize', '字').lines).toHaveLength(4);
    expect(assistantCostRequest('polish', '字').title).toBe('AI 润色（全章覆盖）');
  });

  it('the buttons', () => {
    expect(assistantButton('polish', 'polish', true)).toEqual({
      label: '润色中…',
      tip: '全文润色（覆盖本章）',
      disabled: true,
    });
    expect(assistantButton('ideas', null, true)).toEqual({
      label: '卡文急救',
      tip: '卡文时生成 3 个剧情走向',
      disabled: false,
    });
    expect(assistantButton('continue', null, false).tip).toBe('云端未启用 AI（系统设置可查看服务状态）');
    expect(assistantButton('normalize', null, false)).toMatchObject({ tip: '云端未启用 AI', disabled: true });
  });

  it.each([
    [new Error('积分不足，请充值'), 'AI 调用失败：积分不足，请充值'],
    [new Error(''), 'AI 调用失败：AI 调用失败'],
    [new ApiError({ code: 4021, message: '' }), 'AI 调用失败：积分不足，请充值'],
    ['boom', 'AI 调用失败：AI 调用失败'],
  ])('error %#', (e, text) => expect(assistantErrorText(e)).toBe(text));
});

describe('reflowParagraphs', () => {
  const narration90 = '他' + '走'.repeat(88) + '。';
  it.each([
    [
      'dialogue is cut after a closing quote when more speech follows',
      '「走吧。」他说。「好。」',
      '「走吧。」\n\n他说。「好。」',
    ],
    ['a 90-character sentence is not cut at its 。', narration90 + '然后停下。', narration90 + '然后停下。'],
    [
      'a sentence end after 100 characters cuts',
      '雨'.repeat(99) + '。' + '风停了。',
      '雨'.repeat(99) + '。\n\n风停了。',
    ],
    [
      '100 characters counted as characters: 60 emoji are 120 UTF-16 units and no cut',
      '😀'.repeat(60) + '。' + '风停了。',
      '😀'.repeat(60) + '。风停了。',
    ],
    ['no cut before a closing mark', '雨'.repeat(100) + '。」他说', '雨'.repeat(100) + '。」他说'],
    ['a quote with no more speech after it stays', '「走吧。」他转身离开。', '「走吧。」他转身离开。'],
    [
      'CR LF, blank lines and padding',
      '  第一段\r\n\r\n\u3000\u3000第二段\t\r第三段 ',
      '第一段\n\n第二段\n\n第三段',
    ],
    ['a curly closing quote cuts too', '“走。”她说：「好」', '“走。”\n\n她说：「好」'],
    ['empty', '\n \n', ''],
  ])('%s', (_n, text, want) => expect(reflowParagraphs(text)).toBe(want));

  it.each([
    ['', 0],
    ['一段', 1],
    ['一\n\n二\n三', 2],
    ['一\n \n\n二\n\n', 2],
  ])('blocks of %j: %i', (text, n) => expect(countBlocks(text)).toBe(n));
});

describe('ideas', () => {
  it.each([
    ['1. A\n2、B\nC', ['A', 'B']],
    [' 1．甲\n  2.  乙 \n3、丙', ['甲', '乙', '丙']],
    ['10. 十', ['十']],
    ['1. 甲\n2.\n3. 丙', ['甲', '', '丙']],
    ['随便写点', ['随便写点']],
    ['  \n ', []],
  ])('%j', (answer, ideas) => expect(parseIdeas(answer)).toEqual(ideas));

  it('adopting appends a memo on a line of its own', () => {
    expect(adoptIdea('', '去码头')).toBe('【剧情备忘】去码头');
    expect(adoptIdea('正文', '去码头')).toBe('正文\n【剧情备忘】去码头');
    expect(adoptIdea('正文\n', '去码头')).toBe('正文\n【剧情备忘】去码头');
  });
});

describe('the title line', () => {
  it.each([
    ['标题：雨夜\n\n正文', '雨夜', 3, '正文'],
    ['标题：雨夜\n\n正文', '归途', 3, '标题：雨夜\n\n正文'],
    ['章节标题: 雨夜（上）\n正文', '雨夜', 3, '正文'],
    ['标题 ：夜\n正文', '雨夜', 3, '正文'],
    ['标题：第3章\n正文', '', 3, '正文'],
    ['标题：第4章\n正文', '', 3, '标题：第4章\n正文'],
    ['标题：雨夜', '雨夜', 3, '标题：雨夜'],
    ['正文：雨夜\n后文', '雨夜', 3, '正文：雨夜\n后文'],
    ['标题：' + '长'.repeat(61) + '\n正文', '长', 3, '标题：' + '长'.repeat(61) + '\n正文'],
  ])('%j in chapter %j', (text, title, no, want) => expect(dropTitleLine(text, title, no)).toBe(want));

  it('insert drops it and appends after a line break', () => {
    expect(insertResult('前文', '标题：雨夜\n\n新段', '雨夜', 3)).toBe('前文\n新段');
    expect(insertResult('', '新段', '雨夜', 3)).toBe('新段');
  });

  it('replace applies the voice rules to a polish only', () => {
    const rules: VoiceRules = {
      ...defaultVoiceRules,
      replaces: [{ id: 'a', from: '按耐', to: '按捺', enabled: true }],
      chars: [],
    };
    expect(replacementText('polish', '标题：雨夜\n\n按耐不住', '雨夜', 3, rules)).toEqual({
      text: '按捺不住',
      corrections: 1,
    });
    expect(replacementText('normalize', '按耐不住', '雨夜', 3, rules)).toEqual({
      text: '按耐不住',
      corrections: 0,
    });
    expect(replacementText('polish', '按耐', '雨夜', 3, { ...rules, onAiPolish: false }).corrections).toBe(0);
    expect(replacementText('polish', '按耐', '雨夜', 3, { ...rules, enabled: false }).corrections).toBe(0);
  });

  it.each([
    [null, null],
    [0, '本次消耗 0 积分（免费额度内）'],
    [3, '本次消耗 3 积分'],
  ])('charged %j', (credits, text) => expect(chargedText(credits)).toBe(text));
});
