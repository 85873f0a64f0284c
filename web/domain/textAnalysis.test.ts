import { describe, expect, it } from 'vitest';
import {
  INTERJECTION_CHARS,
  QUOTE_PAIRS,
  TYPO_PAIRS,
  assignQuotesToSentences,
  attributeSpeakers,
  checkTypos,
  extractQuotes,
  isCjkIdeograph,
  parseLooseJson,
  parseLooseJsonArray,
  quotesBalanced,
  quotesClosed,
  splitSentences,
  stripQuoteMarks,
  stripQuotesAndPunctuation,
} from './textAnalysis';

const texts = (s: string) => extractQuotes(s).map((q) => q.text);

describe('tables', () => {
  it('finds every listed misspelling in a sentence and offers its fix, which is then clean', () => {
    for (const [wrong, right] of TYPO_PAIRS) {
      const found = checkTypos(`他说${wrong}了`).words;
      expect(
        found.map((w) => [w.wrong, w.right]),
        wrong,
      ).toContainEqual([wrong, right]);
      expect(
        checkTypos(`他说${right}了`).words.map((w) => w.wrong),
        right,
      ).not.toContain(wrong);
    }
    expect(checkTypos('按耐不住').words.map((w) => w.right)).toEqual(['按捺不住']);
  });

  it('takes a run of an interjection for a sound, a run of any other character for a slip', () => {
    for (const ch of INTERJECTION_CHARS) expect(checkTypos(ch.repeat(4)).repeats, ch).toEqual([]);
    expect(checkTypos('我我我去').repeats).toEqual([{ wrong: '我我我', right: '我', at: 0 }]);
  });

  it('reads a line of dialogue between every pair of quote marks it knows', () => {
    for (const { open, close } of QUOTE_PAIRS)
      expect(texts(`他说：${open}走吧${close}`), open).toEqual(['走吧']);
  });
});

describe('extractQuotes', () => {
  it.each([
    ['他说：「你好」「再见」', ['你好', '再见']],
    ['「走吧」他点点头「快点」', ['走吧，快点']],
    ['「走吧」他说「快点」', ['走吧', '快点']],
    ['「走吧。」他点点头「快点」', ['走吧。快点']],
    ['「走吧」他点头。「快点」', ['走吧', '快点']],
    ['「走吧」\n「快点」', ['走吧', '快点']],
    ['「他说“好”」', ['他说“好”']],
    ['「   」「 a  b 」', ['a b']],
    ['"Hi" she said, "bye"', ['Hi，bye']],
    ['"Hi." she said. "bye"', ['Hi.bye']],
    ['"Hi" she said; "bye"', ['Hi', 'bye']],
    ['＂你＂和“我', ['你']],
    ['「没有结尾', []],
    ['', []],
  ])('%j', (input, expected) => {
    expect(texts(input)).toEqual(expected);
  });

  it('gives the inner and outer spans, and joins keep the first start and the last end', () => {
    expect(extractQuotes('他说：「你好」')).toEqual([
      { text: '你好', start: 4, end: 6, outerStart: 3, outerEnd: 7 },
    ]);
    const [q] = extractQuotes('「走吧」他点点头「快点」');
    expect(q).toMatchObject({ start: 1, outerStart: 0, end: 11, outerEnd: 12 });
  });

  it('finds at most 200 characters between one pair of marks', () => {
    expect(texts(`「${'字'.repeat(200)}」`)).toHaveLength(1);
    expect(texts(`「${'字'.repeat(201)}」`)).toEqual([]);
  });

  it('survives unbalanced and mixed marks', () => {
    expect(texts('「甲「乙」丙」')).toEqual(['乙']);
    expect(texts('“一”‘二’「三')).toEqual(['一', '二']);
    expect(texts('“一”，‘二’「三')).toEqual(['一，二']);
    expect(texts('"""')).toEqual([]);
  });
});

describe('attributeSpeakers', () => {
  it('takes the nearest name within 30 characters, earlier names winning ties', () => {
    const text = '李四看着王五。张三道：「我们走。」';
    expect(attributeSpeakers(text, extractQuotes(text), ['王五', '张三'])).toEqual([
      { who: '张三', text: '我们走。' },
    ]);

    const far = `张三${'。'.repeat(40)}「走」`;
    expect(attributeSpeakers(far, extractQuotes(far), ['张三'])).toEqual([{ who: '', text: '走' }]);

    const tie = '甲乙丙丁张三「走」李四戊己庚辛';
    expect(attributeSpeakers(tie, extractQuotes(tie), ['李四', '张三'])[0].who).toBe('李四');
    expect(attributeSpeakers(tie, extractQuotes(tie), ['张三', '李四'])[0].who).toBe('张三');
  });

  it('groups lines per speaker in order of first appearance', () => {
    const pause = `，过了${'很久'.repeat(15)}。`;
    const text = `张三说：「一」${pause}李四说：「二」${pause}张三说：「三」${pause}「四」`;
    expect(attributeSpeakers(text, extractQuotes(text), [' 张三 ', '李四', ''])).toEqual([
      { who: '张三', text: '一 三' },
      { who: '李四', text: '二' },
      { who: '', text: '四' },
    ]);
    expect(attributeSpeakers(text, [], ['张三'])).toEqual([]);
  });

  it('does not look past the neighbouring quotes', () => {
    const text = '张三「一」。「二」';
    expect(attributeSpeakers(text, extractQuotes(text), ['张三'])).toEqual([
      { who: '张三', text: '一' },
      { who: '', text: '二' },
    ]);
  });

  it('lets a name right after the quote win over one further before it', () => {
    const text = '张三看了很久。「走」李四';
    expect(attributeSpeakers(text, extractQuotes(text), ['张三', '李四'])[0].who).toBe('李四');
  });
});

describe('splitSentences and quotesClosed', () => {
  it('does not cut inside an open quotation', () => {
    expect(splitSentences('「好。走吧。」他说。').map((s) => s.text)).toEqual(['「好。走吧。」他说。']);
    expect(splitSentences('一。二！ 三')).toEqual([
      { text: '一。', start: 0, end: 2 },
      { text: '二！', start: 2, end: 4 },
      { text: ' 三', start: 4, end: 6 },
    ]);
    expect(splitSentences('一。   ')).toEqual([{ text: '一。', start: 0, end: 2 }]);
  });

  it('cuts every 400 characters without an ending mark, also inside an unclosed quote', () => {
    const parts = splitSentences(`「${'字'.repeat(900)}`);
    expect(parts.map((p) => p.text.length)).toEqual([400, 400, 101]);
    expect(parts[1].start).toBe(400);
  });

  it.each([
    ['「」“”', true],
    ['「', false],
    ['""', true],
    ['"', false],
    ['’', false],
  ])('quotesClosed(%j) = %s', (t, ok) => expect(quotesClosed(t)).toBe(ok));
});

describe('quotesBalanced', () => {
  it.each([
    ['It’s fine. 他走了。', true],
    ['张三：走', false],
    ['他走了，没有回头。', true],
    ['他大声说：走！', false],
    ['他大声喝:站住', false],
    ['这是第一行\n王老五：站住', false],
    ['第一行\n很长很长的名字啊啊：站住', true],
    ['「你好」他说：走', true],
    ['「你好', false],
    ['‘对’', true],
    ['‘对', false],
    ['"a"b"', false],
    ['', true],
  ])('%j → %s', (t, ok) => expect(quotesBalanced(t)).toBe(ok));
});

describe('assignQuotesToSentences', () => {
  it('puts each quote in the sentence of its opening mark and attributes it there', () => {
    const text = `张三来了。他说：「走」。过了${'很久'.repeat(15)}，李四道：「好」。`;
    const sentences = splitSentences(text);
    const quotes = extractQuotes(text);
    expect(assignQuotesToSentences(sentences, quotes, text, ['张三', '李四'])).toEqual([
      [],
      [{ who: '张三', text: '走' }],
      [{ who: '李四', text: '好' }],
    ]);
    expect(assignQuotesToSentences([], quotes, text, [])).toEqual([]);
  });

  it('falls back to the nearest sentence for a quote outside every sentence', () => {
    const sentences = [
      { text: '一。', start: 0, end: 2 },
      { text: '二。', start: 10, end: 12 },
    ];
    const quote = { text: '远', start: 6, end: 7, outerStart: 5, outerEnd: 8 };
    // midpoint 6: 5 units after the first sentence, 4 before the second
    const out = assignQuotesToSentences(sentences, [quote], '一。   「远」  二。', []);
    expect(out).toEqual([[], [{ who: '', text: '远' }]]);
  });
});

describe('checkTypos', () => {
  it('reports the longer form once and keeps position order', () => {
    expect(checkTypos('按耐不住按耐').words).toEqual([
      { wrong: '按耐不住', right: '按捺不住', at: 0 },
      { wrong: '按耐', right: '按捺', at: 4 },
    ]);
    const r = checkTypos('时侯到了，好象必竟');
    expect(r.words.map((w) => [w.wrong, w.at])).toEqual([
      ['时侯', 0],
      ['好象', 5],
      ['必竟', 7],
    ]);
    expect(r.ok).toBe(false);
  });

  it.each([
    ['哈哈哈哈', [], true],
    ['好好好', [{ wrong: '好好好', right: '好', at: 0 }], true],
    ['好好', [], true],
    ['！！！！', [], true],
    ['aaa', [], true],
    ['㐀㐀㐀', [{ wrong: '㐀㐀㐀', right: '㐀', at: 0 }], true],
  ])('repeats in %j', (t, repeats, ok) => {
    const r = checkTypos(t);
    expect(r.repeats).toEqual(repeats);
    expect(r.ok).toBe(ok);
  });

  it('reads a non-text as clean', () => {
    expect(checkTypos(undefined)).toEqual({ words: [], repeats: [], ok: true });
    expect(checkTypos(12)).toEqual({ words: [], repeats: [], ok: true });
  });
});

describe('small helpers', () => {
  it('strip marks, white space and punctuation', () => {
    expect(stripQuoteMarks('「你 好」\u3000“再见”\uFEFF')).toBe('你好再见');
    expect(stripQuotesAndPunctuation('「你好，再见！」——好-的…')).toBe('你好再见好的');
  });
  it('knows the CJK ideographs', () => {
    expect(['一', '龥', '㐀', 'a', '。', ''].map(isCjkIdeograph)).toEqual([
      true,
      true,
      true,
      false,
      false,
      false,
    ]);
  });
});

describe('parseLooseJson', () => {
  it.each<[string, unknown, ('object' | 'array')?]>([
    ['好的：\n```json\n{"a": 1}\n```\n以上', { a: 1 }],
    ['```\n[1, 2]\n```', [1, 2]],
    ['结果是 {"a"：1，"b"：［1，2］}', { a: 1, b: [1, 2] }],
    ['｛＂a＂: 1｝', { a: 1 }],
    ['[{"a":1},{"b":', [{ a: 1 }], 'array'],
    ['[{"a":1},{"b":2},{"c":', [{ a: 1 }, { b: 2 }], 'array'],
    ['[1, 2, 3,', [1, 2, 3], 'array'],
    ['{"a": "hel', undefined],
    ['{"a": "}"} tail', { a: '}' }],
    ['{"a": "\\"}"}', { a: '"}' }],
    ['{"a": 1} ［1，2］', { a: 1 }, 'array'],
    ['[1] {"a": 1}', { a: 1 }],
    ['[1] {"a": 1}', [1], 'array'],
    ['{bad} {"ok": true}', { ok: true }],
    ['   ', undefined],
    ['没有任何 JSON', undefined],
    ['```json\n   \n```', undefined],
  ])('%j', (text, expected, prefer) => {
    expect(parseLooseJson(text, prefer)).toEqual(expected);
  });

  it('applies the acceptance test to every candidate', () => {
    const text = '{"kind": "note"} {"kind": "shots", "list": []}';
    expect(parseLooseJson(text, 'object', (v) => (v as { kind?: string }).kind === 'shots')).toEqual({
      kind: 'shots',
      list: [],
    });
    expect(parseLooseJson(text, 'object', () => false)).toBeUndefined();
  });

  it('gives up after eight start positions of one character', () => {
    const noise = '{x '.repeat(8);
    expect(parseLooseJson(`${noise}{"a":1}`)).toBeUndefined();
    expect(parseLooseJson(`${'{x '.repeat(7)}{"a":1}`)).toEqual({ a: 1 });
  });

  it('parseLooseJsonArray returns an object found before any array as it is', () => {
    expect(parseLooseJsonArray('{"a":1}')).toEqual({ a: 1 });
    expect(parseLooseJsonArray('{"a":[1]}')).toEqual([1]);
    expect(parseLooseJsonArray('x [1,2] y')).toEqual([1, 2]);
  });
});

describe('long chapters', () => {
  it('handle a hundred thousand characters of quotes and misspellings', () => {
    const unit = '张三道：「按耐不住了。」他沉默了。';
    const text = unit.repeat(6000) + '按耐'.repeat(20000);
    const quotes = extractQuotes(text);
    expect(quotes).toHaveLength(6000);
    const lines = attributeSpeakers(text, quotes, ['张三', '李四']);
    expect(lines.map((l) => l.who)).toEqual(['张三']);
    const report = checkTypos(text);
    expect(report.words.filter((w) => w.wrong === '按耐不住')).toHaveLength(6000);
    expect(report.words.filter((w) => w.wrong === '按耐')).toHaveLength(20000);
    expect(splitSentences(text)).toHaveLength(6000 + 100); // one per unit, then 400-character cuts
  });
});
