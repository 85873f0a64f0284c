import { describe, expect, it } from 'vitest';
import { clip, doc } from '../../../tests/kits/edlTestKit';
import { batchHeadTrim, batchTransition, clipBadges, gapsOf, gapTitle, splitTarget } from './timelineTools';

describe('what the timeline draws', () => {
  it('badges a clip in order', () => {
    const c = clip('a', 0, 2, 0, {
      speed: 2,
      transitionIn: { type: 'dip', dur: 0.3 },
      filter: 'bw',
      text: ' 台词 ',
    });
    expect(clipBadges(c)).toEqual(['2×', '闪黑', '黑白', '字']);
    expect(clipBadges(clip('b', 0, 2, 0, { text: '  ' }))).toEqual([]);
  });

  it('lists gaps with their title', () => {
    const gaps = gapsOf(doc([clip('a', 0, 2, 0.5), clip('b', 0, 1, 3)]));
    expect(gaps.map((g) => [g.at, g.dur])).toEqual([
      [0, 0.5],
      [2.5, 0.5],
    ]);
    expect(gapTitle(gaps[0]!)).toBe('空隙 0.50 秒 —— 成片里是黑场，点「贴齐」消掉');
  });

  it.each([
    [1, 'ok'],
    [0.03, '播放头太靠近片段边缘了 —— 往里挪一点再切'],
    [1.97, '播放头太靠近片段边缘了 —— 往里挪一点再切'],
    [2.5, '播放头落在空隙上 —— 先把它挪到要切的位置'],
  ])('splitting at %s: %s', (t, want) => {
    const r = splitTarget(doc([clip('a', 0, 2, 0), clip('b', 0, 2, 3)]), t);
    expect(r.ok ? 'ok' : r.message).toBe(want);
  });
});

describe('tool status texts', () => {
  const three = doc([clip('a', 0, 2, 0), clip('b', 0, 0.2, 2), clip('c', 0, 3, 2.2)]);
  it.each([
    ['nothing', three, 0, '先填一个大于 0 的秒数：整批按它掐掉每段开头'],
    ['a negative value', three, -1, '先填一个大于 0 的秒数：整批按它掐掉每段开头'],
    [
      'some at their shortest',
      three,
      0.5,
      '已给 2 段掐掉开头（每段最多 0.5 秒，合计短了 1.0 秒）；1 段已到最短、没动 · Ctrl+Z 可整体撤销',
    ],
    [
      'a value above 3 is 3',
      doc([clip('a', 0, 10, 0)]),
      5,
      '已给 1 段掐掉开头（每段最多 3 秒，合计短了 3.0 秒） · Ctrl+Z 可整体撤销',
    ],
    [
      'every clip at its shortest',
      doc([clip('a', 0, 0.2, 0)]),
      0.5,
      '每段都已经掐到最短了（再掐就不足 0.2 秒），这次没有改动',
    ],
  ])('head trim with %s', (_n, edl, seconds, want) => expect(batchHeadTrim(edl, seconds).status).toBe(want));

  it.each([
    [
      'fade',
      0.4,
      '已给 2 处切镜加上「淡入」0.4 秒（第 1 段不加） · 短段会自动收窄到本段时长 · Ctrl+Z 可整体撤销',
    ],
    [
      'dip',
      9,
      '已给 2 处切镜加上「闪黑」2.0 秒（第 1 段不加） · 短段会自动收窄到本段时长 · Ctrl+Z 可整体撤销',
    ],
    ['cut', 0.4, '所有切镜本来就是硬切，这次没有改动'],
  ] as const)('transition %s %s', (type, dur, want) =>
    expect(batchTransition(three, type, dur).status).toBe(want),
  );

  it('says when the cuts already carry the transition, and a NaN length is 0.4', () => {
    const faded = batchTransition(three, 'fade', Number.NaN).edl;
    expect(batchTransition(faded, 'fade', 0.4).status).toBe('所有切镜本来就是「淡入」0.4 秒，这次没有改动');
    expect(batchTransition(faded, 'cut', 0).status).toBe(
      '已把 2 处切镜改成硬切（第 1 段没有上一段，本来就没有入场转场）',
    );
  });
});
