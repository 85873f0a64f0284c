import { describe, expect, it } from 'vitest';
import type { BoardShot } from './boardShot';
import {
  EMPTY_DETAILS_SUMMARY,
  addShot,
  addShotRefusal,
  applyBlocking,
  applyFaces,
  blockingSuggestions,
  bumpSeconds,
  castCandidates,
  detailsSummary,
  editLineRow,
  faceRows,
  footLine,
  lineRows,
  linesHint,
  maxShotCount,
  moveShot,
  promptCounter,
  removeShot,
  toggleCast,
} from './shotCard';

const s = (duration: number, extra: Partial<BoardShot> = {}): BoardShot => ({
  prompt: '画面',
  duration,
  ...extra,
});

describe('board operations keep the total', () => {
  it('+1 takes from the others and drops the AI mark where seconds changed', () => {
    const r = bumpSeconds(
      [s(4, { secFromAi: true }), s(4, { secFromAi: true }), s(4, { secFromAi: true })],
      0,
      1,
      12,
      10,
    );
    expect(r).toMatchObject({ ok: true });
    if (!r.ok) return;
    expect(r.board.map((x) => x.duration)).toEqual([5, 4, 3]);
    expect(r.board.map((x) => x.secFromAi)).toEqual([undefined, true, undefined]);
  });

  it.each([
    {
      name: 'a single shot',
      board: [s(5)],
      i: 0,
      d: -1 as const,
      reason: '只有一个镜头时，请直接改上面的「生成时长」',
    },
    {
      name: 'the others at their least',
      board: [s(10), s(1), s(1)],
      i: 0,
      d: 1 as const,
      total: 12,
      durMax: 20,
      ok: true,
    },
  ])('$name', ({ board, i, d, reason, total, durMax, ok }) => {
    const r = bumpSeconds(board, i, d, total ?? 5, durMax ?? 10);
    if (reason) expect(r).toEqual({ ok: false, reason });
    else expect(r.ok).toBe(ok);
  });

  it('add, delete and move', () => {
    const added = addShot([s(6), s(6)], 12, 10);
    expect(added.map((x) => x.duration)).toEqual([4, 4, 4]);
    expect(added[2].prompt).toBe('');
    expect(removeShot(added, 0, 12, 10).map((x) => x.duration)).toEqual([6, 6]);
    expect(
      moveShot([s(1, { prompt: 'a' }), s(2, { prompt: 'b' }), s(3, { prompt: 'c' })], 0, 2).map(
        (x) => x.prompt,
      ),
    ).toEqual(['b', 'c', 'a']);
    expect(maxShotCount(120, 8)).toBe(8);
    expect(maxShotCount(0, 0)).toBe(1);
    expect(addShotRefusal(8, 8, true)).toBe('最多 8 个镜头 —— 每个镜头至少 1 秒，当前时长合计 8 秒');
    expect(footLine([s(3), s(4, { prompt: ' ' })])).toBe('共 2 镜 · 时长合计 7 秒 · 还有镜头没写画面内容');
  });

  it('the counter appears above 70 % of the limit', () => {
    expect(promptCounter(s(3, { prompt: '短' }), 512)).toBe('');
    expect(promptCounter(s(3, { prompt: '长'.repeat(100) }), 100)).toMatch(/^100\/100 字/);
  });
});

describe('dialogue rows', () => {
  const shot = s(5, {
    lines: [
      { who: '张三', text: '走' },
      { who: '', text: '夜深了' },
    ],
  });
  it.each([
    {
      name: 'speakers then subjects, narration kept',
      shot,
      subjects: ['李四'],
      rows: [
        ['张三', '走'],
        ['', '夜深了'],
        ['李四', ''],
      ],
    },
    {
      name: 'narration first stays first',
      shot: s(5, {
        lines: [
          { who: '', text: '夜深了' },
          { who: '张三', text: '走' },
        ],
      }),
      subjects: [],
      rows: [
        ['', '夜深了'],
        ['张三', '走'],
      ],
    },
    { name: 'no subjects, no narration: a narration row', shot: s(5), subjects: [], rows: [['', '']] },
    { name: 'subjects without lines', shot: s(5), subjects: ['李四'], rows: [['李四', '']] },
  ])('$name', ({ shot: sh, subjects, rows }) => {
    expect(lineRows(sh, subjects).map((r) => [r.who, r.text])).toEqual(rows);
  });

  it('editing a row rebuilds the lines in row order, empties dropped', () => {
    const rows = lineRows(shot, ['李四']);
    expect(editLineRow(shot, rows, '李四', '好').lines).toEqual([
      { who: '张三', text: '走' },
      { who: '', text: '夜深了' },
      { who: '李四', text: '好' },
    ]);
    // Editing the dialogue of [旁白, 张三] keeps the narration first.
    const told = s(5, {
      lines: [
        { who: '', text: '夜深了' },
        { who: '张三', text: '走' },
      ],
    });
    expect(editLineRow(told, lineRows(told, []), '张三', '走吧').lines).toEqual([
      { who: '', text: '夜深了' },
      { who: '张三', text: '走吧' },
    ]);
    const cleared = editLineRow(s(5, { lines: [{ who: '', text: 'x' }] }), [{ who: '', text: 'x' }], '', '');
    expect('lines' in cleared).toBe(false);
    expect(linesHint(shot, [])).toBe('没选主体 —— 这些是拆镜带的说话人，可改 · 已填 2 条');
  });
});

describe('details', () => {
  it.each([
    { shot: s(3), out: EMPTY_DETAILS_SUMMARY },
    {
      shot: s(3, { castNames: ['甲', '乙'], shotType: '近景', expression: '平静', expressionTo: '惊讶' }),
      out: '出场 2 人 · 近景 · 平静 → 惊讶',
    },
    {
      shot: s(3, { expressionTo: '笑', faces: [{ who: '甲', gaze: '看门' }], action: '后退半步' }),
      out: '神态 1 人 · 后退半步',
    },
    { shot: s(3, { expressionTo: '笑' }), out: '转为 笑' },
  ])('$out', ({ shot, out }) => {
    expect(detailsSummary(shot)).toBe(out);
  });

  it('cast chips: all on without a list; toggling writes a list', () => {
    const shot = s(3, { lines: [{ who: '乙', text: '嗯' }] });
    const cand = castCandidates(shot, ['甲']);
    expect(cand).toEqual(['甲', '乙']);
    const off = toggleCast(shot, '乙', cand);
    expect(off.castNames).toEqual(['甲']);
    expect(toggleCast(toggleCast(off, '甲', cand), '乙', cand).castNames).toEqual(['乙']);
  });

  it('blocking and faces rows', () => {
    expect(blockingSuggestions([s(1, { castNames: ['甲'] })], [])).toEqual([
      '甲左手边',
      '甲右手边',
      '甲正对面',
      '甲身后',
      '甲左后方',
      '甲右后方',
      '场景正中',
      '门口正中',
    ]);
    expect(
      applyBlocking(s(1), [
        { who: '甲', rel: ' ' },
        { who: '乙', spot: '正中' },
      ]).blocking,
    ).toEqual([{ who: '乙', spot: '正中' }]);
    const shot = s(1, { expression: '平静', gaze: '看窗外' });
    const rows = faceRows(shot, ['甲', '乙']);
    expect(rows[0]).toEqual({ who: '甲', expression: '平静', gaze: '看窗外' });
    const next = applyFaces(shot, [{ ...rows[0], expressionTo: '笑' }, rows[1]]);
    expect(next.faces).toEqual([{ who: '甲', expression: '平静', expressionTo: '笑', gaze: '看窗外' }]);
    expect(['expression', 'gaze'].some((k) => k in next)).toBe(false);
  });
});
