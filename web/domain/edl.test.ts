import { describe, expect, it } from 'vitest';
import {
  addAsset,
  clipLength,
  editLength,
  EdlError,
  requireAsset,
  requireClip,
  requireTrack,
  timelineOrder,
  uniqueClipId,
  validateEdl,
  type EdlClip,
} from './edl';
import { asset, clip, doc } from '../../tests/kits/edlTestKit';

function thrown(fn: () => unknown): EdlError {
  try {
    fn();
  } catch (e) {
    expect(e).toBeInstanceOf(EdlError);
    return e as EdlError;
  }
  throw new Error('expected an EdlError');
}

describe('derived values', () => {
  it('a clip of speed 0 is as long as its source range and reported as a bad speed', () => {
    const c = clip('c1', 1, 4, 0, { speed: 0 });
    expect(clipLength(c)).toBe(3);
    expect(validateEdl(doc([c])).map((i) => i.code)).toEqual(['E_SPEED']);
    expect(clipLength(clip('c2', 0, 4, 0, { speed: 2 }))).toBe(2);
    expect(clipLength(clip('c3', 4, 3, 0))).toBe(0);
  });

  it('orders clips by start, then by id', () => {
    const order = timelineOrder([clip('b', 0, 1, 2), clip('z', 0, 1, 0), clip('a', 0, 1, 2)]).map(
      (c) => c.id,
    );
    expect(order).toEqual(['z', 'a', 'b']);
  });

  it('takes the edit length from the first video track', () => {
    const d = doc([clip('a', 0, 2, 1), clip('b', 0, 3, 5)], [asset('A', 10)], [clip('v', 0, 9, 0)]);
    expect(editLength(d)).toBe(8);
    expect(editLength({ ...d, tracks: [d.tracks[1]] })).toBe(0);
  });
});

describe('validateEdl', () => {
  const cases: Array<[string, EdlClip, string, string]> = [
    ['missing asset', clip('c1', 0, 1, 0, { assetId: 'X' }), 'E_NO_ASSET', '素材 X 不存在'],
    ['negative source start', clip('c1', -0.5, 1, 0), 'E_SRC_NEG', '源内起点 -0.5 为负'],
    ['empty source range', clip('c1', 2, 2, 0), 'E_SRC_EMPTY', '源内区间为空'],
    ['source end past the asset', clip('c1', 0, 10.5, 0), 'E_SRC_OVERFLOW', '源内终点 10.5 超出素材时长 10'],
    ['speed at most 0', clip('c1', 0, 1, 0, { speed: -1 }), 'E_SPEED', '倍速 -1 非法'],
    ['infinite speed', clip('c1', 0, 1, 0, { speed: Infinity }), 'E_SPEED', '倍速 Infinity 非法'],
    ['negative start', clip('c1', 0, 1, -1), 'E_AT_NEG', '入点 -1 为负'],
    [
      'cut with a length',
      clip('c1', 0, 1, 0, { transitionIn: { type: 'cut', dur: 0.3 } }),
      'E_CUT_DUR',
      '硬切不应带时长',
    ],
    // What a loaded project file may hold.
    [
      'no source start',
      clip('c1', undefined as unknown as number, 1, 0),
      'E_SRC_NEG',
      '源内起点缺失或不是数字',
    ],
    ['a source end of NaN', clip('c1', 0, NaN, 0), 'E_SRC_OVERFLOW', '源内终点缺失或不是数字'],
    ['an infinite start', clip('c1', 0, 1, Infinity), 'E_AT_NEG', '入点缺失或不是数字'],
    [
      'no transition',
      { ...clip('c1', 0, 1, 0), transitionIn: undefined } as unknown as EdlClip,
      'E_TRANS_INVALID',
      '转场设置缺失或非法',
    ],
    [
      'a transition without a length',
      clip('c1', 0, 1, 0, { transitionIn: { type: 'fade' } as EdlClip['transitionIn'] }),
      'E_TRANS_INVALID',
      '转场设置缺失或非法',
    ],
    [
      'a transition of an unknown kind',
      clip('c1', 0, 1, 0, { transitionIn: { type: 'spin', dur: 0.5 } as unknown as EdlClip['transitionIn'] }),
      'E_TRANS_INVALID',
      '转场设置缺失或非法',
    ],
  ];
  it.each(cases)('%s: one issue', (_name, c, code, message) => {
    expect(validateEdl(doc([c]))).toEqual([{ code, trackId: 'v1', clipId: 'c1', message }]);
  });

  it('reports an overlap on the later clip, naming the earlier one, within the tolerance', () => {
    expect(validateEdl(doc([clip('a', 0, 3, 0), clip('b', 0, 1, 2.9999995)]))).toEqual([]);
    expect(validateEdl(doc([clip('b', 0, 1, 2.9), clip('a', 0, 3, 0)]))).toEqual([
      { code: 'E_OVERLAP', trackId: 'v1', clipId: 'b', message: '与 a 在时间轴上重叠' },
    ]);
  });

  it('tolerates 1e-6 on every boundary', () => {
    const d = doc([clip('c1', -1e-7, 10 + 1e-7, -1e-7, { transitionIn: { type: 'cut', dur: 1e-7 } })]);
    expect(validateEdl(d)).toEqual([]);
  });

  it('lists the tests of one clip in their order', () => {
    const bad = clip('c1', -1, -1, -2, { speed: 0, transitionIn: { type: 'cut', dur: 1 } });
    expect(validateEdl(doc([bad])).map((i) => i.code)).toEqual([
      'E_SRC_NEG',
      'E_SRC_EMPTY',
      'E_SPEED',
      'E_AT_NEG',
      'E_CUT_DUR',
    ]);
  });

  it('gives a clip without its asset that issue alone', () => {
    const c = clip('c1', 3, 3, -1, { assetId: 'gone' });
    expect(validateEdl(doc([c])).map((i) => i.code)).toEqual(['E_NO_ASSET']);
  });

  it('writes numbers in their shortest form', () => {
    const [issue] = validateEdl(doc([clip('c1', -(0.1 + 0.2), 1, 0)]));
    expect(issue.message).toBe('源内起点 -0.30000000000000004 为负');
  });

  it('checks every track', () => {
    const d = doc([clip('a', 0, 1, 0)], [asset('A', 10)], [clip('v', 0, 1, 0, { assetId: 'nope' })]);
    expect(validateEdl(d)).toEqual([
      { code: 'E_NO_ASSET', trackId: 'a1', clipId: 'v', message: '素材 nope 不存在' },
    ]);
  });
});

describe('lookups and ids', () => {
  it('refuses unknown tracks, clips and assets with their codes', () => {
    const d = doc([clip('c1', 0, 1, 0)]);
    expect(requireTrack(d, 'v1')).toBe(d.tracks[0]);
    expect(thrown(() => requireTrack(d, 'v9'))).toMatchObject({
      code: 'E_NO_TRACK',
      message: '轨道 v9 不存在',
    });
    expect(thrown(() => requireClip(d.tracks[0], 'c9'))).toMatchObject({
      code: 'E_NO_CLIP',
      message: '轨道 v1 上没有片段 c9',
    });
    expect(thrown(() => requireAsset(d, 'B'))).toMatchObject({
      code: 'E_NO_ASSET',
      message: '素材 B 不在 EDL 的 assets 里',
    });
    expect(thrown(() => requireAsset(d, 'B')).name).toBe('EdlError');
  });

  it('makes ids unique with a number suffix', () => {
    expect(uniqueClipId(new Set(['c2']), 'c1')).toBe('c1');
    expect(uniqueClipId(new Set(['c1', 'c1-2']), 'c1')).toBe('c1-3');
    const all = new Set(['c1', ...Array.from({ length: 9998 }, (_, i) => `c1-${i + 2}`)]);
    expect(thrown(() => uniqueClipId(all, 'c1'))).toMatchObject({
      code: 'E_ID_EXHAUSTED',
      message: '基名 c1 已用尽',
    });
    all.delete('c1-9999');
    expect(uniqueClipId(all, 'c1')).toBe('c1-9999');
  });

  it('adds an asset once', () => {
    const d = doc([]);
    expect(addAsset(d, asset('A', 3))).toBe(d);
    const more = addAsset(d, asset('B', 3));
    expect(more.assets.map((a) => a.id)).toEqual(['A', 'B']);
    expect(d.assets.map((a) => a.id)).toEqual(['A']);
  });

  it.each([
    ['E_ASSET_ID', { ...asset('B', 3), id: '' }, '素材必须有 id'],
    ['E_ASSET_PATH', asset('B', 3, ''), '素材 B 没有可用的地址'],
    ['E_ASSET_DUR', asset('B', 0), '素材 B 没有时长，没法剪'],
  ])('refuses an asset with %s', (code, a, message) => {
    expect(thrown(() => addAsset(doc([]), a))).toMatchObject({ code, message });
  });
});
