import { describe, expect, it } from 'vitest';
import {
  coverCrop,
  decideFirstFrame,
  findMentionedNames,
  isStaticCamera,
  normalizeFrameStrategy,
  pickFrameLead,
  pickLeadCast,
  planCastFirstFrame,
  rampPixels,
  shotSizeOf,
  tileEdgeRamps,
  tileLayoutFor,
  tilePixelBox,
  zoomWindow,
  type CastMember,
} from './castFrame';

const member = (id: string, name = id, kind: CastMember['kind'] = 'character'): CastMember => ({
  id,
  kind,
  name,
  imageUrl: `data:image/png;base64,${id}`,
  style: `${name}的样子`,
});

describe('normalizeFrameStrategy', () => {
  it.each([
    [' Single ', 'lead-only'],
    ['grid', 'grid'],
    [' GRID', 'grid'],
    ['lead', 'lead-only'],
    ['lead-only', 'lead-only'],
    ['tiles', 'lead-only'],
    ['', 'lead-only'],
    [undefined, 'lead-only'],
  ])('%j → %s', (input, want) => expect(normalizeFrameStrategy(input)).toBe(want));
});

describe('findMentionedNames', () => {
  it.each([
    ['no names', '林舟走进来', [], []],
    ['one-character names are ignored', '林舟走进来', ['林'], []],
    [
      'sorted by position',
      '苏晚看着林舟',
      ['林舟', '苏晚'],
      [
        { name: '苏晚', at: 0 },
        { name: '林舟', at: 4 },
      ],
    ],
    ['a recalled name is skipped', '她想起林舟', ['林舟'], []],
    ['the earlier standing name is kept', '林舟站着，她想起林舟', ['林舟'], [{ name: '林舟', at: 0 }]],
    ['a later clause still finds it', '她想起林舟，林舟推门进来', ['林舟'], [{ name: '林舟', at: 6 }]],
    [
      'beyond the reach of 8 the verb does not count',
      '她想起了很久很久以前的那个林舟',
      ['林舟'],
      [{ name: '林舟', at: 13 }],
    ],
    ['exactly 8 after the verb still counts', '想起一二三四五六七八林舟', ['林舟'], []],
  ])('%s', (_label, text, names, want) => expect(findMentionedNames(text, names)).toEqual(want));
});

describe('pickLeadCast', () => {
  const cast = [member('a', '林舟'), member('b', '苏晚')];
  it.each([
    ['no cast', { prompt: '林舟' }, [], []],
    [
      'the first speaker in the cast',
      { prompt: '林舟在', lines: [{ who: ' ' }, { who: '苏晚（画外）' }] },
      cast,
      ['b'],
    ],
    ['the first name in the prompt', { prompt: '苏晚看着林舟', lines: [{ who: '路人' }] }, cast, ['b']],
    ['nobody named', { prompt: '街上空无一人' }, cast, []],
  ])('%s', (_label, shot, list, want) => expect(pickLeadCast(shot, list).map((m) => m.id)).toEqual(want));
});

describe('tileLayoutFor', () => {
  it.each([
    [0, 'none', []],
    [-2, 'none', []],
    [1, 'single', [[0, 0, 1, 1]]],
    [
      2.7,
      'grid',
      [
        [0, 0, 0.5, 1],
        [0.5, 0, 0.5, 1],
      ],
    ],
    [
      3,
      'grid',
      [
        [0, 0, 1 / 3, 1],
        [1 / 3, 0, 1 / 3, 1],
        [2 / 3, 0, 1 / 3, 1],
      ],
    ],
    [
      6,
      'grid',
      [
        [0, 0, 0.5, 0.5],
        [0.5, 0, 0.5, 0.5],
        [0, 0.5, 0.5, 0.5],
        [0.5, 0.5, 0.5, 0.5],
      ],
    ],
  ])('%d members', (n, mode, tiles) => {
    const got = tileLayoutFor(n);
    expect(got.mode).toBe(mode);
    expect(got.tiles.map((t) => [t.x, t.y, t.w, t.h])).toEqual(tiles);
  });
});

it('pickFrameLead: the matching id, else the first; nothing without members', () => {
  const list = [member('a'), member('b')];
  expect(pickFrameLead(list, ' b ')?.id).toBe('b');
  expect(pickFrameLead(list, 'zz')?.id).toBe('a');
  expect(pickFrameLead(list, '')?.id).toBe('a');
  expect(pickFrameLead([], 'a')).toBeUndefined();
});

describe('isStaticCamera and shotSizeOf', () => {
  it.each([
    ['', true],
    ['  ', true],
    ['固定机位', true],
    ['Static', true],
    ['缓慢推近', false],
  ])('isStaticCamera(%j) = %s', (text, want) => expect(isStaticCamera(text)).toBe(want));

  it.each([
    ['', 'half'],
    ['中近景', 'half'],
    ['近景', 'close'],
    ['中全景', 'half'],
    ['人物全景', 'full'],
    ['Close-up', 'close'],
    ['closeup', 'close'],
    ['wide shot', 'full'],
    ['long-shot', 'full'],
    ['Medium close-up', 'half'],
    ['俯拍', 'half'],
  ])('shotSizeOf(%j) = %s', (text, want) => expect(shotSizeOf(text)).toBe(want));
});

describe('decideFirstFrame', () => {
  it.each([
    [
      { enabled: false, frameFrom: 'character', cameraMove: '固定', castCount: 2 },
      true,
      '「静态镜不发首帧」已被后台开关关闭 → 照旧发首帧',
    ],
    [
      { enabled: true, frameFrom: 'asset', cameraMove: '固定', castCount: 2 },
      true,
      '首帧是素材图（商品/场景本身即本镜展示内容）→ 不受静态镜规则影响',
    ],
    [{ enabled: true, frameFrom: 'none', cameraMove: '固定', castCount: 2 }, true, '本镜没有可选首帧来源'],
    [
      { enabled: true, frameFrom: 'character', cameraMove: '固定镜头', castCount: 1 },
      true,
      '单人静态镜（固定镜头）→ 照发首帧，但按本镜景别裁到头肩/半身：没有站姿可延续，人脸从第一帧就被锁住',
    ],
    [
      { enabled: true, frameFrom: 'character', cameraMove: '固定镜头', castCount: 2 },
      false,
      '多人静态镜（固定镜头）+ 角色卡首帧：定妆照的姿态会被整段锁住，而单人首帧又会把同场其他人挤掉 → 不发首帧，改走纯文生视频',
    ],
    [
      { enabled: true, frameFrom: 'character', cameraMove: ' ', castCount: 0 },
      false,
      '多人静态镜（无运镜）+ 角色卡首帧：定妆照的姿态会被整段锁住，而单人首帧又会把同场其他人挤掉 → 不发首帧，改走纯文生视频',
    ],
    [
      { enabled: true, frameFrom: 'character', cameraMove: '环绕', castCount: 3 },
      true,
      '运镜「环绕」非静态 → 运镜会打破首帧构图，照发首帧',
    ],
  ])('%j', (q, send, reason) => expect(decideFirstFrame(q)).toEqual({ send, reason }));
});

describe('planCastFirstFrame', () => {
  it('no members: none, with the reason', () => {
    const plan = planCastFirstFrame([null, undefined], { strategy: 'grid' });
    expect(plan).toMatchObject({ mode: 'none', tiles: [], frameMembers: [], promptOnly: [], leadId: null });
    expect(plan.reason).toBe('本镜没有可用成员 → 走纯文生视频（不塞不相干的图，否则会把角色的脸带偏）');
  });

  it('six grid members: four quarters with the first four, the lead id the first member', () => {
    const list = ['a', 'b', 'c', 'd', 'e', 'f'].map((id) => member(id));
    const plan = planCastFirstFrame(list, { strategy: ' grid ', leadId: 'c' });
    expect(plan.mode).toBe('grid');
    expect(plan.tiles).toHaveLength(4);
    expect(plan.frameMembers.map((m) => m.id)).toEqual(['a', 'b', 'c', 'd']);
    expect(plan.promptOnly).toEqual([]);
    expect(plan.leadId).toBe('a');
    expect(plan.reason).toBe('分格拼贴帧（4 格，按作品设置的 frameStrategy=grid）');
  });

  it.each([
    [[member('a', '林舟')], undefined, 'a', [], '单人帧（林舟）'],
    [[member('a', '')], undefined, 'a', [], '单人帧（本镜第一位）'],
    [
      [member('a', '林舟'), member('b', '苏晚'), member('c', '老周')],
      'b',
      'b',
      ['a', 'c'],
      '主角单人帧（苏晚）；林舟、老周 不进首帧（由调用方把其外形描述写进画面描述：见 VideoStudioView 的 buildCastNote）',
    ],
  ])('lead-only %#', (list, leadId, lead, promptOnly, reason) => {
    const plan = planCastFirstFrame(list, { strategy: 'single', leadId });
    expect(plan.mode).toBe('single');
    expect(plan.tiles).toEqual([{ x: 0, y: 0, w: 1, h: 1 }]);
    expect(plan.frameMembers.map((m) => m.id)).toEqual([lead]);
    expect(plan.leadId).toBe(lead);
    expect(plan.promptOnly.map((m) => m.id)).toEqual(promptOnly);
    expect(plan.reason).toBe(reason);
  });
});

describe('tileEdgeRamps', () => {
  it.each([
    [1, [[false, false]]],
    [
      2,
      [
        [false, false],
        [true, false],
      ],
    ],
    [
      3,
      [
        [false, false],
        [true, false],
        [true, false],
      ],
    ],
    [
      4,
      [
        [false, false],
        [true, false],
        [false, true],
        [true, true],
      ],
    ],
  ])('%d tiles', (n, want) =>
    expect(tileEdgeRamps(tileLayoutFor(n).tiles).map((r) => [r.rampLeft, r.rampTop])).toEqual(want),
  );

  it('tiles that only touch at a corner do not ramp', () => {
    const r = tileEdgeRamps([
      { x: 0, y: 0, w: 0.5, h: 0.5 },
      { x: 0.5, y: 0.5, w: 0.5, h: 0.5 },
    ]);
    expect(r).toEqual([
      { rampLeft: false, rampTop: false },
      { rampLeft: false, rampTop: false },
    ]);
  });
});

describe('coverCrop', () => {
  it.each([
    ['tall box from a square', [1000, 1000, 540, 960], { sx: 218.75, sy: 0, sw: 562.5, sh: 1000 }],
    [
      'wide box from a tall picture, biased to the top',
      [600, 1200, 600, 300],
      { sx: 0, sy: 198, sw: 600, sh: 300 },
    ],
    ['explicit bias 0.5', [600, 1200, 600, 300, 0.5], { sx: 0, sy: 450, sw: 600, sh: 300 }],
    ['bias beyond 1 stays inside', [600, 1200, 600, 300, 3], { sx: 0, sy: 900, sw: 600, sh: 300 }],
    ['negative bias stays inside', [600, 1200, 600, 300, -1], { sx: 0, sy: 0, sw: 600, sh: 300 }],
    ['zero box', [800, 600, 0, 960], { sx: 0, sy: 0, sw: 800, sh: 600 }],
    ['zero source', [0, 0, 540, 960], { sx: 0, sy: 0, sw: 1, sh: 1 }],
    ['negative source', [-5, 10, 540, 960], { sx: 0, sy: 0, sw: 1, sh: 10 }],
  ] as const)('%s', (_label, args, want) => {
    const [a, b, c, d, bias] = args as readonly number[];
    const got = coverCrop(a, b, c, d, bias);
    for (const k of ['sx', 'sy', 'sw', 'sh'] as const) expect(got[k]).toBeCloseTo(want[k], 6);
  });
});

describe('zoomWindow', () => {
  it('full and unknown sizes are the cover crop', () => {
    expect(zoomWindow(1000, 1000, 540, 960, 'full')).toEqual(coverCrop(1000, 1000, 540, 960));
    expect(zoomWindow(1000, 1000, 540, 960, 'huge')).toEqual(coverCrop(1000, 1000, 540, 960));
  });

  it('a 1:1 portrait close into the whole canvas: 1/1.7 of the crop, the face at 31 % of the window', () => {
    const c = coverCrop(1000, 1000, 540, 960);
    const w = zoomWindow(1000, 1000, 540, 960, 'close');
    expect(w.sw).toBeCloseTo(c.sw / 1.7, 6);
    expect(w.sh).toBeCloseTo(c.sh / 1.7, 6);
    expect(w.sx).toBeCloseTo(c.sx + (c.sw - w.sw) / 2, 6);
    // The face (18 % down the crop) lands at 31 % of the window's height, the window held at the
    // crop's top (its wanted top is 2.35 pixels above it).
    const face = c.sy + c.sh * 0.18;
    expect(w.sy).toBe(0);
    expect(Math.abs((face - w.sy) / w.sh - 0.31)).toBeLessThan(0.005);
    // With these constants the wanted top, sh × (0.18 − 0.31 / s), is above the crop for every
    // zoom, so a zoomed window always starts at the crop's top.
    const t = zoomWindow(1000, 2000, 540, 960, 'close');
    expect(t.sy).toBeCloseTo(coverCrop(1000, 2000, 540, 960).sy, 9);
  });

  it('half: the window is clamped to the top of the crop when the face would push it out', () => {
    const c = coverCrop(1000, 1000, 540, 960);
    const w = zoomWindow(1000, 1000, 540, 960, 'half');
    // 0.18 × 1000 − (1000/1.3) × 0.31 = −58.5: clamped at the crop top.
    expect(w.sy).toBe(c.sy);
    expect(w.sh).toBeCloseTo(1000 / 1.3, 6);
  });

  it('clamped at the bottom of the crop for a bias pushing low', () => {
    const w = zoomWindow(400, 4000, 400, 400, 'close');
    const c = coverCrop(400, 4000, 400, 400);
    expect(w.sy).toBeGreaterThanOrEqual(c.sy);
    expect(w.sy + w.sh).toBeLessThanOrEqual(c.sy + c.sh + 1e-9);
  });

  it('zero sizes: a picture without size is drawn whole; a zero box zooms into the whole source', () => {
    expect(zoomWindow(0, 0, 540, 960, 'close')).toEqual({ sx: 0, sy: 0, sw: 1, sh: 1 });
    const w = zoomWindow(500, 800, 0, 0, 'close');
    expect(w.sw).toBeCloseTo(500 / 1.7, 6);
    expect(w.sx).toBeCloseTo((500 - 500 / 1.7) / 2, 6);
    expect(w.sy).toBe(0);
  });
});

describe('pixel boxes and ramps', () => {
  it.each([
    [{ x: 0, y: 0, w: 1, h: 1 }, { x: 0, y: 0, w: 540, h: 960 }, 65],
    [{ x: 1 / 3, y: 0, w: 1 / 3, h: 1 }, { x: 180, y: 0, w: 180, h: 960 }, 22],
    [{ x: 0.5, y: 0.5, w: 0.5, h: 0.5 }, { x: 270, y: 480, w: 270, h: 480 }, 32],
  ])('%j', (tile, box, ramp) => {
    expect(tilePixelBox(tile)).toEqual(box);
    expect(rampPixels(box)).toBe(ramp);
  });

  it('a tiny box ramps at least 8 pixels', () => expect(rampPixels({ w: 20, h: 30 })).toBe(8));
});
