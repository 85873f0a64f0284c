import { describe, expect, it } from 'vitest';
import { EdlError, type Edl, type EdlClip } from './edl';
import { asset, clip, doc } from '../../tests/kits/edlTestKit';
import { buildRenderEdlRequest, buildRenderPlan } from './renderPlan';

const opts = { title: '第1集', outDir: '/data/归档' };

function refusal(fn: () => unknown): { code?: string; message: string } {
  try {
    fn();
  } catch (e) {
    return { code: e instanceof EdlError ? e.code : undefined, message: (e as Error).message };
  }
  throw new Error('expected a refusal');
}

describe('buildRenderPlan', () => {
  it('states a leading and an inner gap as fillers', () => {
    const plan = buildRenderPlan(doc([clip('b', 5, 6, 4), clip('a', 0, 2, 1)]));
    expect(plan).toMatchObject({ fps: 30, width: 1080, height: 1920, duration: 5 });
    expect(plan.tracks[0]).toEqual({
      trackId: 'v1',
      kind: 'video',
      muted: false,
      volume: 1,
      segments: [
        {
          clipId: 'a',
          assetPath: '/media/A.mp4',
          srcIn: 0,
          srcOut: 2,
          at: 1,
          dur: 2,
          speed: 1,
          volume: 1,
          transitionIn: { type: 'cut', dur: 0 },
        },
        {
          clipId: 'b',
          assetPath: '/media/A.mp4',
          srcIn: 5,
          srcOut: 6,
          at: 4,
          dur: 1,
          speed: 1,
          volume: 1,
          transitionIn: { type: 'cut', dur: 0 },
        },
      ],
      fillers: [
        { at: 0, dur: 1, kind: 'gap', media: 'video' },
        { at: 3, dur: 1, kind: 'gap', media: 'video' },
      ],
    });
    expect(plan.tracks[1]).toMatchObject({ trackId: 'a1', kind: 'voice', segments: [], fillers: [] });
  });

  it('fills no gap within the tolerance and marks gaps of other tracks as audio', () => {
    const plan = buildRenderPlan(
      doc([clip('a', 0, 2, 1e-7), clip('b', 0, 1, 2 + 5e-7)], [asset('A', 10)], [clip('v', 0, 1, 2)]),
    );
    expect(plan.tracks[0].fillers).toEqual([]);
    expect(plan.tracks[1].fillers).toEqual([{ at: 0, dur: 2, kind: 'gap', media: 'audio' }]);
  });

  // [name, fps, clips, segments as [clipId, at, dur], fillers as [at, dur]]
  it.each([
    [
      'an inner gap of 0.01 s: the clip before it holds over it',
      30,
      [clip('a', 0, 2, 0), clip('b', 3, 4, 2.01)],
      [
        ['a', 0, 2.01],
        ['b', 2.01, 1],
      ],
      [],
    ],
    [
      'a leading gap of 0.01 s: the first clip starts at 0',
      30,
      [clip('a', 0, 2, 0.01)],
      [['a', 0, 2.01]],
      [],
    ],
    [
      'a gap of 0.035 s at 30 fps is more than a frame',
      30,
      [clip('a', 0, 2, 0), clip('b', 3, 4, 2.035)],
      [
        ['a', 0, 2],
        ['b', 2.035, 1],
      ],
      [[2, 0.035]],
    ],
    [
      'the same gap at 25 fps is less than a frame',
      25,
      [clip('a', 0, 2, 0), clip('b', 3, 4, 2.035)],
      [
        ['a', 0, 2.035],
        ['b', 2.035, 1],
      ],
      [],
    ],
  ] as const)('%s', (_name, fps, clips, segments, fillers) => {
    const plan = buildRenderPlan({ ...doc([...clips]), fps });
    const r9 = (x: number) => Math.round(x * 1e9) / 1e9;
    const t = plan.tracks[0];
    expect(t.segments.map((s) => [s.clipId, r9(s.at), r9(s.dur)])).toEqual(segments);
    expect(t.fillers.map((f) => [r9(f.at), r9(f.dur)])).toEqual(fillers);
    const covered = [...t.segments, ...t.fillers].reduce((sum, x) => sum + x.dur, 0);
    expect(covered).toBeCloseTo(plan.duration, 9);
  });

  it('refuses a document with issues, naming their count and the first', () => {
    const bad = doc([clip('a', 0, 3, 0), clip('b', 0, 2, 2), clip('c', 0, 1, 9, { speed: 0 })]);
    expect(refusal(() => buildRenderPlan(bad))).toEqual({
      code: 'E_INVALID_EDL',
      message: 'EDL 不自洽（2 处）：倍速 0 非法',
    });
    expect(refusal(() => buildRenderPlan(doc([clip('a', 0, 3, 0), clip('b', 0, 2, 2)])))).toEqual({
      code: 'E_INVALID_EDL',
      message: 'EDL 不自洽（1 处）：与 a 在时间轴上重叠',
    });
  });
});

describe('buildRenderEdlRequest', () => {
  it('numbers the segments and carries every field the backend reads', () => {
    const d = doc([
      clip('x', 4, 5, 4, { text: '再见', filter: 'bw', transitionIn: { type: 'fade', dur: 0.4 } }),
      clip('w', 0, 4, 1, { speed: 2, volume: 0.5 }),
    ]);
    const req = buildRenderEdlRequest(d, { ...opts, globalMark: { mode: 'custom', text: '片方' } });
    expect(Object.keys(req)).toEqual([
      'title',
      'outDir',
      'width',
      'height',
      'fps',
      'totalDur',
      'segments',
      'fillers',
      'bgm',
      'bgmVolume',
      'aiMark',
    ]);
    expect(req).toEqual({
      title: '第1集',
      outDir: '/data/归档',
      width: 1080,
      height: 1920,
      fps: 30,
      totalDur: 5,
      segments: [
        {
          index: 1,
          assetPath: '/media/A.mp4',
          srcIn: 0,
          srcOut: 4,
          at: 1,
          dur: 2,
          speed: 2,
          volume: 0.5,
          text: '',
          transitionIn: 'cut',
          transDur: 0,
          filter: 'none',
        },
        {
          index: 2,
          assetPath: '/media/A.mp4',
          srcIn: 4,
          srcOut: 5,
          at: 4,
          dur: 1,
          speed: 1,
          volume: 1,
          text: '再见',
          transitionIn: 'fade',
          transDur: 0.4,
          filter: 'bw',
        },
      ],
      fillers: [
        { at: 0, dur: 1 },
        { at: 3, dur: 1 },
      ],
      bgm: null,
      bgmVolume: null,
      aiMark: { mode: 'custom', text: 'AI 生成内容 · 片方' },
    });
    expect(Object.keys(req.segments[0])).toEqual([
      'index',
      'assetPath',
      'srcIn',
      'srcOut',
      'at',
      'dur',
      'speed',
      'volume',
      'text',
      'transitionIn',
      'transDur',
      'filter',
    ]);
  });

  it.each([
    [
      'a project mark over a global platform one',
      { mode: 'custom', text: '片方' },
      { mode: 'platform', text: '' },
      { mode: 'custom', text: 'AI 生成内容 · 片方' },
    ],
    [
      'a project platform mark over a global custom one',
      { mode: 'platform', text: '' },
      { mode: 'custom', text: '片方' },
      { mode: 'platform', text: '' },
    ],
    [
      'no project mark',
      undefined,
      { mode: 'custom', text: 'Ai 工作室' },
      { mode: 'custom', text: 'Ai 工作室' },
    ],
    ['neither mark', undefined, undefined, { mode: 'platform', text: '' }],
  ] as const)('sends the resolved mark: %s', (_name, project, global, sent) => {
    const d = { ...doc([clip('a', 0, 1, 0)]), ...(project ? { mark: project } : {}) };
    expect(buildRenderEdlRequest(d, { ...opts, globalMark: global }).aiMark).toEqual(sent);
  });

  it('passes music through', () => {
    const req = buildRenderEdlRequest(doc([clip('a', 0, 1, 0)]), { ...opts, bgm: '/m.mp3', bgmVolume: 0.3 });
    expect([req.bgm, req.bgmVolume]).toEqual(['/m.mp3', 0.3]);
  });

  it.each([
    [
      'a clip on the voice track',
      doc([clip('a', 0, 1, 0)], [asset('A', 10)], [clip('v', 0, 1, 0), clip('u', 1, 2, 1)]),
      '配音 / 配乐轨上还有 2 段，第一版导出还不会处理它们 —— 先清空那几条轨再导出',
    ],
    ['no video track', { ...doc([]), tracks: [] }, '这份剪辑表里没有视频轨'],
    ['an empty main track', doc([]), '时间轴上一段都没有，先点「还原」再导出'],
  ])('refuses %s', (_name, d, message) => {
    expect(refusal(() => buildRenderEdlRequest(d, opts))).toEqual({ code: undefined, message });
  });

  it('refuses an inconsistent document before anything else', () => {
    const d = doc([clip('a', 0, 1, 0, { assetId: 'Z' })], [asset('A', 10)], [clip('v', 0, 1, 0)]);
    expect(refusal(() => buildRenderEdlRequest(d, opts)).code).toBe('E_INVALID_EDL');
    // A project file whose clip lost its transition.
    const loaded = JSON.parse(JSON.stringify(doc([clip('a', 0, 1, 0)]))) as Edl;
    delete (loaded.tracks[0].clips[0] as Partial<EdlClip>).transitionIn;
    expect(refusal(() => buildRenderEdlRequest(loaded, opts))).toEqual({
      code: 'E_INVALID_EDL',
      message: 'EDL 不自洽（1 处）：转场设置缺失或非法',
    });
  });
});
