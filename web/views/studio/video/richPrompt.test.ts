// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest';
import {
  mentionGroups,
  mentionKey,
  mentionQuery,
  moveHighlight,
  panelPlacement,
  pasteFit,
  readPromptText,
  typingAllowed,
} from './richPrompt';

function box(html: string): HTMLElement {
  const el = document.createElement('div');
  // Fixtures only: the box itself never takes markup.
  el.innerHTML = html;
  return el;
}

describe('readPromptText', () => {
  it.each([
    ['plain', '一只橘猫', '一只橘猫'],
    ['no-break spaces', '橘猫&nbsp;&nbsp;晒太阳', '橘猫  晒太阳'],
    [
      'a reference chip',
      '让<span data-ref-id="c1" data-ref-name="林舟" contenteditable="false"><img src="">林舟</span> 走进来',
      '让@林舟 走进来',
    ],
    ['a line break', '第一行<br>第二行', '第一行\n第二行'],
    ['the last break only holds the line', '第一行<br>', '第一行'],
    ['a new empty last line', '第一行<br><br>', '第一行\n'],
    ['blocks start on new lines', '开头<div>第二段</div><div>第三段</div>', '开头\n第二段\n第三段'],
    ['a paragraph inside', '<p>甲</p><p>乙</p>', '甲\n乙'],
    ['an empty block with a break is one empty line', '甲<div><br></div>', '甲\n'],
    ['a break inside a line', '甲<br>乙<br>', '甲\n乙'],
    ['blank', ' &nbsp; <br> ', ''],
    ['nothing', '', ''],
  ])('%s', (_l, html, want) => expect(readPromptText(box(html))).toBe(want));
});

describe('limit', () => {
  it.each([
    ['fits', 'abc', 5, 0, 10, 'abc', ''],
    ['cut to the room', 'abcdef', 7, 0, 10, 'abc', '粘贴内容过长，只取了前 3 字'],
    ['a selection makes room', 'abcdef', 10, 4, 10, 'abcd', '粘贴内容过长，只取了前 4 字'],
    ['no room', 'x', 10, 0, 10, '', '描述最多 10 字'],
    ['never half a pair', 'a😀b', 8, 0, 10, 'a', '粘贴内容过长，只取了前 2 字'],
  ])('paste: %s', (_l, text, cur, sel, max, want, warning) =>
    expect(pasteFit(text, cur, sel, max)).toEqual({ text: want, warning }),
  );

  it.each([
    [9, 0, 1, 10, true],
    [10, 0, 1, 10, false],
    [10, 2, 2, 10, true],
  ])('typing %d (-%d) +%d of %d: %s', (cur, sel, add, max, want) =>
    expect(typingAllowed(cur, sel, add, max)).toBe(want),
  );
});

describe('references', () => {
  it.each([
    ['看 @林', '林'],
    ['看 @', ''],
    ['@林 舟', null],
    ['没有', null],
    ['a@b@Cat', 'Cat'],
  ])('query of %j', (text, want) => expect(mentionQuery(text)).toBe(want));

  const refs = [
    { id: 'c1', name: '林舟', kind: 'character' as const, imageUrl: '', sub: '角色卡' },
    { id: 'a1', name: 'Cup', kind: 'asset' as const, imageUrl: '', sub: '商品图' },
    { id: 'c2', name: '苏晚', kind: 'character' as const, imageUrl: '', sub: '角色卡' },
  ];
  it.each([
    [
      '',
      [
        ['角色库', ['c1', 'c2']],
        ['素材库', ['a1']],
      ],
    ],
    ['cup', [['素材库', ['a1']]]],
    ['角色', [['角色库', ['c1', 'c2']]]],
    ['无', []],
  ])('groups for %j', (q, want) =>
    expect(mentionGroups(refs, q).map((g) => [g.label, g.items.map((r) => r.id)])).toEqual(want),
  );

  it('keys and the wrapping highlight', () => {
    expect(
      ['ArrowUp', 'ArrowDown', 'Enter', 'Escape', 'ArrowLeft', 'ArrowRight', 'a'].map(mentionKey),
    ).toEqual(['up', 'down', 'pick', 'close', 'close', 'close', null]);
    expect([moveHighlight(0, -1, 3), moveHighlight(2, 1, 3), moveHighlight(1, 1, 0)]).toEqual([2, 0, 0]);
  });

  it.each([
    [500, 100, false, 300],
    [200, 600, true, 300],
    [200, 150, false, 200],
    [100, 130, true, 130],
    [50, 60, true, 120],
  ])('placement below %d above %d', (below, above, up, height) =>
    expect(panelPlacement(below, above)).toEqual({ up, height }),
  );
});
