import { describe, expect, it } from 'vitest';
import { EdlError, validateEdl, type Edl } from './edl';
import {
  appendSource,
  deleteClips,
  dragTrimEdges,
  edlFromSource,
  keepSourceRange,
  moveClip,
  moveOrReorderClip,
  placeTaken,
  refreshAssetPaths,
  rippleTrack,
  setClipFilter,
  setClipSpeed,
  setClipText,
  setCutTransitions,
  setTransition,
  snapTrack,
  splitClip,
  trimClip,
  trimClipHeads,
  type EditSource,
} from './edlOps';
import { asset, clip, doc, layout } from '../../tests/kits/edlTestKit';

function source(
  taskId: string,
  seconds: number,
  shots?: unknown[],
  more: Partial<EditSource> = {},
): EditSource {
  return {
    taskId,
    title: taskId,
    seconds,
    videoUrl: `https://cdn.example/${taskId}.mp4`,
    shots: shots?.map((duration) => ({ duration })),
    ...more,
  };
}

function refusal(fn: () => unknown): { code?: string; message: string; name: string } {
  try {
    fn();
  } catch (e) {
    const err = e as Error & { code?: string };
    return { code: err instanceof EdlError ? err.code : undefined, message: err.message, name: err.name };
  }
  throw new Error('expected a refusal');
}

describe('edlFromSource', () => {
  it.each([
    [
      'shots of 3, 3 and 4',
      [3, 3, 4],
      [
        [0, 3],
        [3, 6],
        [6, 10],
      ],
    ],
    [
      'shots of 3 and 7 (the last sum is the length)',
      [3, 7],
      [
        [0, 3],
        [3, 10],
      ],
    ],
    ['no shots', undefined, [[0, 10]]],
    [
      'shots that are not numbers count 0',
      ['x', 4, null, 0.0005, 6],
      [
        [0, 4],
        [4, 10],
      ],
    ],
    [
      'a boundary within 1 ms of the last is not made',
      [4, 0.0009, 6],
      [
        [0, 4],
        [4, 10],
      ],
    ],
    [
      'no clip shorter than 0.05 s is made, inside or at the end',
      [4, 0.03, 5.94],
      [
        [0, 4],
        [4, 10],
      ],
    ],
  ])('%s', (_name, shots, ranges) => {
    const d = edlFromSource(source('T1', 10, shots));
    expect(d.tracks[0].clips.map((c) => [c.srcIn, c.srcOut])).toEqual(ranges);
    expect(d.tracks[0].clips.map((c) => c.id)).toEqual(ranges.map((_, i) => `c${i + 1}`));
    expect(d.tracks[0].clips.every((c) => c.at === c.srcIn && c.origin === 'studio')).toBe(true);
    expect(validateEdl(d)).toEqual([]);
  });

  it('builds the whole document from the local copy first, through the resolver', () => {
    const d = edlFromSource(
      source('T1', 6, [6], { localVideoUrl: '/cache/T1.mp4' }),
      'v1',
      (p) => `asset:${p}`,
    );
    expect(d).toEqual({
      version: 1,
      fps: 30,
      width: 1080,
      height: 1920,
      assets: [{ id: 'T1', kind: 'video', path: 'asset:/cache/T1.mp4', duration: 6, hasAudio: true }],
      tracks: [
        {
          id: 'v1',
          kind: 'video',
          muted: false,
          volume: 1,
          clips: [
            {
              id: 'c1',
              assetId: 'T1',
              srcIn: 0,
              srcOut: 6,
              at: 0,
              speed: 1,
              volume: 1,
              transitionIn: { type: 'cut', dur: 0 },
              text: '',
              filter: 'none',
              locked: false,
              origin: 'studio',
            },
          ],
        },
        { id: 'a1', kind: 'voice', clips: [], muted: false, volume: 1 },
      ],
    });
  });

  it('refuses a source without a length or without an address', () => {
    expect(refusal(() => edlFromSource(source('T1', 0)))).toMatchObject({
      message: '这条片子没有时长信息，没法剪',
    });
    expect(refusal(() => edlFromSource(source('T1', NaN)))).toMatchObject({
      message: '这条片子没有时长信息，没法剪',
    });
    expect(refusal(() => edlFromSource(source('T1', 0.03)))).toMatchObject({
      message: '这条片子只有 0.03 秒，太短了，没法剪',
    });
    expect(
      refusal(() => edlFromSource(source('T1', 5, [], { videoUrl: '', localVideoUrl: null }))),
    ).toMatchObject({
      message: '这条片子还没落到本地，取不到可剪的地址',
    });
  });
});

describe('appendSource', () => {
  it('puts the new clips after the track end with ids made of the task id', () => {
    const d = doc([clip('c1', 0, 10, 0), clip('c2', 0, 2, 10)]);
    const out = appendSource(d, 'v1', source('T9', 5, [5]));
    expect(out.assets.map((a) => a.id)).toEqual(['A', 'T9']);
    const added = out.tracks[0].clips.filter((c) => c.assetId === 'T9');
    expect(added).toMatchObject([{ id: 'T9-1', at: 12, srcIn: 0, srcOut: 5, origin: 'manual' }]);
  });

  it('makes the ids unique against the track and keeps one asset for a source added twice', () => {
    const first = edlFromSource(source('T1', 4, [2, 2]));
    const twice = appendSource(
      appendSource(first, 'v1', source('T1', 4, [2, 2])),
      'v1',
      source('T1', 4, [2, 2]),
    );
    expect(twice.assets).toHaveLength(1);
    expect(layout(twice)).toEqual([
      ['c1', 0, 2, 0],
      ['c2', 2, 4, 2],
      ['T1-1', 0, 2, 4],
      ['T1-2', 2, 4, 6],
      ['T1-1-2', 0, 2, 8],
      ['T1-2-2', 2, 4, 10],
    ]);
  });

  it('refuses a missing track and passes on the source errors', () => {
    const d = doc([]);
    expect(refusal(() => appendSource(d, 'v7', source('T9', 5)))).toMatchObject({
      code: 'E_NO_TRACK',
      message: '找不到轨道 v7',
    });
    expect(refusal(() => appendSource(d, 'v1', source('T9', 0)))).toMatchObject({
      message: '这条片子没有时长信息，没法剪',
    });
  });
});

describe('refreshAssetPaths', () => {
  const d = doc(
    [],
    [asset('A', 5, 'https://old/A.mp4'), asset('B', 5, 'https://old/B.mp4'), asset('C', 5, '/x/C.mp4')],
  );

  it('takes new addresses and lists web assets without a source', () => {
    const { edl, stale } = refreshAssetPaths(d, [source('A', 5, [], { localVideoUrl: '/cache/A.mp4' })]);
    expect(edl.assets.map((a) => a.path)).toEqual(['/cache/A.mp4', 'https://old/B.mp4', '/x/C.mp4']);
    expect(stale).toEqual(['B']);
    expect(d.assets[0].path).toBe('https://old/A.mp4');
  });

  it('returns the same document when nothing moved', () => {
    const same = refreshAssetPaths(d, [source('A', 5, [], { videoUrl: 'old/A.mp4' })], (p) => `https://${p}`);
    expect(same.edl).toBe(d);
    expect(same.stale).toEqual(['B']);
  });
});

describe('splitClip', () => {
  // 4 s on the timeline: source 1..9 at double speed.
  const d = doc([
    clip('c1', 1, 9, 3, { speed: 2, text: 'hi', filter: 'warm', transitionIn: { type: 'fade', dur: 0.4 } }),
    clip('c2', 0, 1, 7),
  ]);

  it('cuts at the source point of the offset', () => {
    const out = splitClip(d, 'v1', 'c1', 0.5);
    expect(layout(out)).toEqual([
      ['c1', 1, 2, 3],
      ['c1b', 2, 9, 3.5],
      ['c2', 0, 1, 7],
    ]);
    const [a, b] = out.tracks[0].clips;
    expect(a).toMatchObject({ transitionIn: { type: 'fade', dur: 0.4 }, text: 'hi', origin: 'manual' });
    expect(b).toMatchObject({
      transitionIn: { type: 'cut', dur: 0 },
      text: '',
      speed: 2,
      filter: 'warm',
      origin: 'manual',
    });
    expect(d.tracks[0].clips).toHaveLength(2);
  });

  it.each([0, 1e-6, 4 - 1e-6, 4, -1])('refuses the offset %s', (offset) => {
    expect(refusal(() => splitClip(d, 'v1', 'c1', offset))).toMatchObject({
      code: 'E_SPLIT_RANGE',
      message: `拆分点 ${offset} 秒不在 (0, 4.000) 内`,
    });
  });

  // Neither part may be shorter than the renderer's shortest clip.
  it.each([0.049, 4 - 0.049, 2e-6])('refuses the offset %s, too near an end', (offset) => {
    expect(refusal(() => splitClip(d, 'v1', 'c1', offset))).toMatchObject({
      code: 'E_SPLIT_RANGE',
      message: `拆分点 ${offset} 秒离片段开头或结尾不足 0.05 秒`,
    });
  });

  it('accepts offsets just inside the guards', () => {
    expect(splitClip(d, 'v1', 'c1', 0.05).tracks[0].clips).toHaveLength(3);
    expect(splitClip(d, 'v1', 'c1', 4 - 0.05).tracks[0].clips).toHaveLength(3);
  });

  it('gives the second part a free id', () => {
    const taken = doc([clip('c1', 0, 4, 0), clip('c1b', 0, 1, 4)]);
    expect(splitClip(taken, 'v1', 'c1', 1).tracks[0].clips.map((c) => c.id)).toEqual(['c1', 'c1b-2', 'c1b']);
  });
});

describe('moving', () => {
  const d = doc([clip('a', 0, 2, 0), clip('b', 2, 4, 2), clip('c', 4, 6, 4)]);

  it('moves into a free place and leaves the gap', () => {
    const out = moveOrReorderClip(d, 'v1', 'a', 20);
    expect(layout(out)).toEqual([
      ['b', 2, 4, 2],
      ['c', 4, 6, 4],
      ['a', 0, 2, 20],
    ]);
    expect(out.tracks[0].clips[0]).toBe(d.tracks[0].clips[1]);
    expect(out.tracks[0].clips[2].origin).toBe('manual');
  });

  it.each([
    ['right onto b and c', 'a', 3, ['b', 'a', 'c']],
    ['right past every centre', 'a', 4.5, ['b', 'c', 'a']],
    ['left to 0, centre on the centre of a', 'c', 0, ['c', 'a', 'b']],
    ['left onto a, centre past the centre of a', 'c', 0.5, ['a', 'c', 'b']],
    ['right, centre on the centre of c', 'a', 4, ['b', 'c', 'a']],
  ])('reorders when the place is taken: %s', (_name, id, wanted, order) => {
    const out = moveOrReorderClip(d, 'v1', id, wanted);
    expect(out.tracks[0].clips.map((c) => c.id)).toEqual(order);
    expect(out.tracks[0].clips.map((c) => c.at)).toEqual([0, 2, 4]);
    expect(out.tracks[0].clips.find((c) => c.id === id)?.origin).toBe('manual');
  });

  it('treats a start that is not a number as 0, and never goes below 0', () => {
    expect(placeTaken(d.tracks[0], 'c', 0)).toBe(true);
    expect(moveOrReorderClip(d, 'v1', 'c', Number.NaN).tracks[0].clips.map((c) => c.id)).toEqual([
      'c',
      'a',
      'b',
    ]);
    const lone = doc([clip('a', 0, 2, 5)]);
    expect(moveOrReorderClip(lone, 'v1', 'a', -3).tracks[0].clips[0].at).toBe(0);
  });

  it('refuses a negative start in moveClip', () => {
    expect(refusal(() => moveClip(d, 'v1', 'a', -0.5))).toMatchObject({
      code: 'E_AT_NEG',
      message: '入点 -0.5 为负',
    });
    expect(moveClip(d, 'v1', 'a', 0, 'studio')).toBe(d);
  });
});

describe('ripple, snap and keep range', () => {
  it('ripples from the first clip start, closing gaps and overlaps', () => {
    const d = doc([clip('c', 0, 1, 5.5), clip('a', 0, 2, 1), clip('b', 0, 1, 5)]);
    expect(layout(rippleTrack(d, 'v1'))).toEqual([
      ['a', 0, 2, 1],
      ['b', 0, 1, 3],
      ['c', 0, 1, 4],
    ]);
    const lone = doc([clip('a', 0, 2, 7)]);
    expect(rippleTrack(lone, 'v1')).toBe(lone);
    const empty = doc([]);
    expect(rippleTrack(empty, 'v1')).toBe(empty);
  });

  it('snaps from 0, cutting ranges back to the asset and dropping slivers', () => {
    const d = doc(
      [clip('a', 0, 2, 1), clip('b', 1, 4, 4, { assetId: 'B' }), clip('c', 2.95, 3.5, 9, { assetId: 'B' })],
      [asset('A', 10), asset('B', 3)],
    );
    const out = snapTrack(d, 'v1');
    expect(layout(out)).toEqual([
      ['a', 0, 2, 0],
      ['b', 1, 3, 2],
    ]);
    expect(out.tracks[0].clips.map((c) => c.origin)).toEqual(['studio', 'manual']);
    expect(validateEdl(out)).toEqual([]);
    expect(snapTrack(out, 'v1')).toBe(out);
    expect(refusal(() => snapTrack(doc([], []), 'v1'))).toMatchObject({
      code: 'E_NO_ASSET',
      message: '没有素材，先导入一条视频',
    });
  });

  it('keeps a source range and drops what is left too short', () => {
    const d = doc([clip('a', 0, 5, 0), clip('b', 4.15, 5, 5)]);
    const out = keepSourceRange(d, 'v1', 0.5, 4.2, { origin: 'ai' });
    expect(layout(out)).toEqual([['a', 0.5, 4.2, 0]]);
    expect(out.tracks[0].clips[0].origin).toBe('ai');
    // 0.15 s of source at speed 4 plays for less than 0.05 s.
    const fast = doc([clip('a', 0, 5, 0), clip('b', 4.05, 5, 5, { speed: 4 })]);
    expect(layout(keepSourceRange(fast, 'v1', 0.5, 4.2))).toEqual([['a', 0.5, 4.2, 0]]);
  });

  it('cuts only the named asset', () => {
    const d = doc([clip('a', 0, 5, 0), clip('b', 0, 5, 5, { assetId: 'B' })], [asset('A', 5), asset('B', 5)]);
    expect(layout(keepSourceRange(d, 'v1', 1, 4, { assetId: 'B' }))).toEqual([
      ['a', 0, 5, 0],
      ['b', 1, 4, 5],
    ]);
  });

  it('refuses a missing track and a reversed range with plain errors', () => {
    const d = doc([clip('a', 0, 5, 0)]);
    expect(refusal(() => keepSourceRange(d, 'v3', 0, 1))).toEqual({
      code: undefined,
      name: 'Error',
      message: '找不到轨道 v3',
    });
    expect(refusal(() => keepSourceRange(d, 'v1', 2, 2))).toMatchObject({ message: '可用区间不合法：2 ~ 2' });
  });
});

describe('head trims', () => {
  const d = doc([clip('a', 0, 0.6, 0), clip('b', 1, 1.7, 0.6), clip('c', 2, 5, 1.3)]);

  it('shortens every head but keeps 0.2 s, then ripples', () => {
    expect(layout(trimClipHeads(d, 'v1', 0.5))).toEqual([
      ['a', 0.4, 0.6, 0],
      ['b', 1.5, 1.7, 0.2],
      ['c', 2.5, 5, 0.4],
    ]);
  });

  it('changes nothing without room or without a valid amount', () => {
    const short = doc([clip('a', 0, 0.2, 0), clip('b', 0, 0.2000005, 0.2)]);
    expect(trimClipHeads(short, 'v1', 0.5)).toBe(short);
    const fast = doc([clip('a', 0, 0.4, 0, { speed: 8 })]); // 0.05 s is all the clip has
    expect(trimClipHeads(fast, 'v1', 0.5)).toBe(fast);
    expect(trimClipHeads(d, 'v1', 0)).toBe(d);
    expect(trimClipHeads(d, 'v1', Number.NaN)).toBe(d);
  });
});

describe('transitions', () => {
  const d = doc([clip('a', 0, 2, 0), clip('b', 2, 4, 2), clip('c', 4, 4.3, 4)]);

  it('sets every cut but the first, narrowing to short clips', () => {
    const out = setCutTransitions(d, 'v1', 'fade', 0.4);
    expect(out.tracks[0].clips.map((c) => c.transitionIn)).toEqual([
      { type: 'cut', dur: 0 },
      { type: 'fade', dur: 0.4 },
      { type: 'fade', dur: expect.closeTo(0.3, 9) },
    ]);
    expect(setCutTransitions(out, 'v1', 'fade', 0.4)).toBe(out);
    expect(setCutTransitions(out, 'v1', 'dip', 0.01).tracks[0].clips[1].transitionIn).toEqual({
      type: 'dip',
      dur: 0.05,
    });
    expect(setCutTransitions(out, 'v1', 'cut', 0.4).tracks[0].clips.map((c) => c.transitionIn.dur)).toEqual([
      0, 0, 0,
    ]);
    const one = doc([clip('a', 0, 2, 0)]);
    expect(setCutTransitions(one, 'v1', 'fade', 0.4)).toBe(one);
  });

  it.each([
    ['a cut with a length', 'cut', 0.5, 'E_CUT_DUR', '硬切不应带时长'],
    ['a negative length', 'fade', -0.1, 'E_TRANS_NEG', '转场时长为负'],
    ['a length past the clip', 'wipe', 2.5, 'E_TRANS_TOO_LONG', '转场 2.5 秒超过片段 2.000 秒'],
  ] as const)('refuses %s', (_name, type, dur, code, message) => {
    expect(refusal(() => setTransition(d, 'v1', 'b', type, dur))).toMatchObject({ code, message });
  });

  it('sets one transition, and nothing when it is already there', () => {
    const out = setTransition(d, 'v1', 'b', 'dip', 2);
    expect(out.tracks[0].clips[1]).toMatchObject({ transitionIn: { type: 'dip', dur: 2 }, origin: 'manual' });
    expect(setTransition(d, 'v1', 'a', 'cut')).toBe(d);
  });
});

describe('speed, filter and text', () => {
  const d = doc([clip('a', 0, 4, 0), clip('b', 4, 6, 4)]);

  it.each([0.2, 4.5, Number.NaN, Number.POSITIVE_INFINITY, -1])('refuses the speed %s', (speed) => {
    expect(refusal(() => setClipSpeed(d, 'v1', 'a', speed))).toMatchObject({
      code: 'E_SPEED_RANGE',
      message: `倍速 ${speed} 超出 [0.25, 4]`,
    });
  });

  it('refuses a speed that would make the clip shorter than 0.05 s', () => {
    const short = doc([clip('a', 0, 0.15, 0)]);
    expect(refusal(() => setClipSpeed(short, 'v1', 'a', 4))).toMatchObject({
      code: 'E_SPEED_RANGE',
      message: '倍速 4 会让片段不足 0.05 秒',
    });
    expect(setClipSpeed(short, 'v1', 'a', 3).tracks[0].clips[0].speed).toBe(3);
  });

  it('accepts the range ends and ripples the track unless told not to', () => {
    expect(layout(setClipSpeed(d, 'v1', 'a', 4))).toEqual([
      ['a', 0, 4, 0],
      ['b', 4, 6, 1],
    ]);
    expect(layout(setClipSpeed(d, 'v1', 'a', 0.25, false))).toEqual([
      ['a', 0, 4, 0],
      ['b', 4, 6, 4],
    ]);
    expect(setClipSpeed(d, 'v1', 'a', 1)).toBe(d);
  });

  it('sets one of the six looks', () => {
    expect(setClipFilter(d, 'v1', 'a', 'film').tracks[0].clips[0].filter).toBe('film');
    expect(setClipFilter(d, 'v1', 'a', 'none')).toBe(d);
    expect(refusal(() => setClipFilter(d, 'v1', 'a', 'sepia'))).toMatchObject({
      code: 'E_FILTER_UNKNOWN',
      message: '未知滤镜预设 sepia',
    });
  });

  it('sets a caption without checks', () => {
    expect(setClipText(d, 'v1', 'b', '  台词 ').tracks[0].clips[1].text).toBe('  台词 ');
    expect(setClipText(d, 'v1', 'b', '')).toBe(d);
  });
});

describe('trims and deletes', () => {
  const d = doc([clip('a', 1, 3, 0, { speed: 2 }), clip('b', 0, 2, 1)]);

  it.each([
    [-0.5, 2, 'E_SRC_NEG', '源内起点 -0.5 为负'],
    [1, 10.25, 'E_SRC_OVERFLOW', '源内终点 10.25 超出素材时长 10'],
    [2, 2.0000005, 'E_SRC_EMPTY', '裁剪后区间为空'],
    [2, 2.09, 'E_SRC_EMPTY', '裁剪后片段不足 0.05 秒'], // 0.045 s at double speed
  ])('refuses the range %s..%s', (srcIn, srcOut, code, message) => {
    expect(refusal(() => trimClip(d, 'v1', 'a', srcIn, srcOut))).toMatchObject({ code, message });
  });

  it('drags the edges by speed-scaled source, keeping 0.1 s and staying in the asset', () => {
    expect(layout(dragTrimEdges(d, 'v1', 'a', 'left', 0.25))).toEqual([
      ['a', 1.5, 3, 0],
      ['b', 0, 2, 0.75],
    ]);
    expect(layout(dragTrimEdges(d, 'v1', 'a', 'left', 5))[0]).toEqual(['a', 2.9, 3, 0]);
    expect(layout(dragTrimEdges(d, 'v1', 'a', 'left', -5))[0]).toEqual(['a', 0, 3, 0]);
    expect(layout(dragTrimEdges(d, 'v1', 'a', 'right', 10))[0]).toEqual(['a', 1, 10, 0]);
    expect(layout(dragTrimEdges(d, 'v1', 'a', 'right', -10))[0]).toEqual(['a', 1, 1.1, 0]);
    expect(dragTrimEdges(d, 'v1', 'a', 'right', 0)).toBe(d);
    // At speed 4 the 0.05 s a clip keeps is 0.2 s of source.
    const fast = doc([clip('a', 1, 3, 0, { speed: 4 })]);
    expect(layout(dragTrimEdges(fast, 'v1', 'a', 'right', -10))[0]).toEqual(['a', 1, 1.2, 0]);
    expect(layout(dragTrimEdges(fast, 'v1', 'a', 'left', 10))[0]).toEqual(['a', 2.8, 3, 0]);
  });

  it('deletes named clips with ripple, refusing an unknown one', () => {
    const three = doc([clip('a', 0, 1, 0), clip('b', 0, 1, 1), clip('c', 0, 1, 2)]);
    expect(layout(deleteClips(three, 'v1', ['b']))).toEqual([
      ['a', 0, 1, 0],
      ['c', 0, 1, 1],
    ]);
    expect(layout(deleteClips(three, 'v1', ['b'], false))).toEqual([
      ['a', 0, 1, 0],
      ['c', 0, 1, 2],
    ]);
    expect(refusal(() => deleteClips(three, 'v1', ['b', 'x']))).toMatchObject({ code: 'E_NO_CLIP' });
    expect(deleteClips(three, 'v1', [])).toBe(three);
  });
});

it('never changes the document it was given', () => {
  const d: Edl = doc([clip('a', 0, 2, 0), clip('b', 2, 4, 3), clip('c', 4, 6, 4.5)]);
  const before = structuredClone(d);
  const ops: Array<(e: Edl) => Edl> = [
    (e) => splitClip(e, 'v1', 'a', 1),
    (e) => trimClip(e, 'v1', 'b', 2.5, 4),
    (e) => moveOrReorderClip(e, 'v1', 'c', 0),
    (e) => moveOrReorderClip(e, 'v1', 'c', 30),
    (e) => deleteClips(e, 'v1', ['a']),
    (e) => rippleTrack(e, 'v1'),
    (e) => snapTrack(e, 'v1'),
    (e) => keepSourceRange(e, 'v1', 1, 5),
    (e) => trimClipHeads(e, 'v1', 0.5),
    (e) => setCutTransitions(e, 'v1', 'fade', 0.4),
    (e) => setTransition(e, 'v1', 'b', 'fade', 0.5),
    (e) => setClipSpeed(e, 'v1', 'b', 2),
    (e) => setClipFilter(e, 'v1', 'b', 'bw'),
    (e) => setClipText(e, 'v1', 'b', 'x'),
    (e) => dragTrimEdges(e, 'v1', 'b', 'right', -0.5),
    (e) => appendSource(e, 'v1', source('T', 3)),
    (e) => refreshAssetPaths(e, [source('A', 10)]).edl,
  ];
  for (const op of ops) {
    expect(op(d)).not.toBe(d);
    expect(d).toEqual(before);
  }
});
