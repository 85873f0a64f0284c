import { afterEach, describe, expect, it, vi } from 'vitest';
import type { LibraryCharacter } from '@/stores/library';
import {
  appearanceText,
  boardCastGaps,
  castGate,
  castListFor,
  castRefsFromGate,
  firstFrameDecision,
  shotCastRefs,
  shotFirstFrame,
  subjectsFor,
  type CastContext,
  type CastMember,
  type FramePlanning,
  type Subject,
} from './castGate';

// The studio's first-frame planners as far as these rules read them: names by position, the lead
// by speaker then by mention, the static-shot rule, and a drawing that names what it drew.
const find: FramePlanning['findMentionedNames'] = (text, names) =>
  names
    .filter((n) => n.trim().length >= 2 && text.includes(n))
    .map((name) => ({ name, at: text.indexOf(name) }))
    .sort((a, b) => a.at - b.at);
const frame: FramePlanning = {
  findMentionedNames: find,
  pickLeadCast: (shot, cast) => {
    for (const l of shot.lines ?? []) {
      const m = cast.find((c) => l.who.trim() && l.who.includes(c.name));
      if (m) return [m];
    }
    const first = find(
      shot.prompt,
      cast.map((c) => c.name),
    )[0];
    return first ? cast.filter((c) => c.name === first.name).slice(0, 1) : [];
  },
  decideFirstFrame: ({ enabled, frameFrom, cameraMove, castCount }) => {
    if (!enabled) return { send: true, reason: 'off' };
    if (frameFrom === 'asset') return { send: true, reason: 'asset' };
    const still = !cameraMove.trim() || /固定|静止/.test(cameraMove);
    if (still && castCount === 1) return { send: true, reason: 'single still' };
    if (still) return { send: false, reason: 'many still' };
    return { send: true, reason: 'moving' };
  },
  shotSizeOf: (t) => (/近景|特写/.test(t) ? 'close' : /全景/.test(t) ? 'full' : 'half'),
  composeFirstFrame: async (members, o) =>
    `frame:${members.map((m) => m.name).join('+')}:${o.strategy}:${o.crop}`,
};

const pic = 'data:image/png;base64,AAAA';
const m = (id: string, name: string, imageUrl = pic): CastMember => ({ id, name, imageUrl });
const subject = (id: string, name: string, kind: Subject['kind'] = 'character'): Subject => ({
  id,
  kind,
  name,
  imageUrl: pic,
  style: name,
});

describe('castGate', () => {
  it('lists speakers first, and a mentioned member without a portrait is missing', () => {
    const gate = castGate(
      { prompt: '李四站在门口，张三走进来', lines: [{ who: '张三', text: '你好' }] },
      [m('a', '张三'), m('b', '李四', '')],
      find,
    );
    expect(gate).toEqual({
      ready: [m('a', '张三')],
      missing: [{ id: 'b', name: '李四' }],
      names: ['张三', '李四'],
      ok: false,
    });
  });

  it.each([
    {
      name: 'one-character names never take part',
      shot: { prompt: '王走进来' },
      cast: [m('w', '王', '')],
      out: { ok: true, names: [] },
    },
    {
      name: 'no shot members',
      shot: { prompt: '空无一人' },
      cast: [m('a', '张三')],
      out: { ok: true, names: [] },
    },
    {
      name: 'others sorted by position',
      shot: { prompt: '赵六看着王五' },
      cast: [m('a', '王五'), m('b', '赵六')],
      out: { ok: true, names: ['赵六', '王五'] },
    },
    {
      name: 'ready capped at the maximum',
      shot: { prompt: '张三李四王五赵六钱七' },
      cast: ['张三', '李四', '王五', '赵六', '钱七'].map((n, i) => m(String(i), n)),
      out: { ok: true, names: ['张三', '李四', '王五', '赵六', '钱七'] },
    },
  ])('$name', ({ shot, cast, out }) => {
    const gate = castGate(shot, cast, find);
    expect(gate).toMatchObject(out);
    expect(gate.ready.length).toBeLessThanOrEqual(4);
  });

  it('of two members named alike the first wins, unless a later one is preferred', () => {
    const cast = [m('first', '张三', ''), m('picked', '张三')];
    expect(castGate({ prompt: '张三' }, cast, find).missing).toEqual([{ id: 'first', name: '张三' }]);
    expect(castGate({ prompt: '张三' }, cast, find, 4, ['picked'])).toMatchObject({
      ok: true,
      ready: [{ id: 'picked' }],
    });
    expect(boardCastGaps([{ prompt: '无人' }, { prompt: '张三' }], cast, find)).toEqual([
      { index: 1, gate: expect.objectContaining({ missing: [{ id: 'first', name: '张三' }] }) },
    ]);
  });

  it('references need at least the minimum', () => {
    const gate = castGate({ prompt: '张三与李四' }, [m('a', '张三'), m('b', '李四')], find);
    expect(castRefsFromGate(gate, 4, 2)).toEqual([
      { name: '张三', image: pic },
      { name: '李四', image: pic },
    ]);
    expect(castRefsFromGate(gate, 1, 2)).toEqual([]);
    expect(castRefsFromGate(castGate({ prompt: '张三' }, [m('a', '张三')], find), 4, 2)).toEqual([]);
  });
});

describe('pictures of a shot', () => {
  afterEach(() => vi.restoreAllMocks());
  const ctx = (cast: CastMember[], subjects: Subject[], staticShotNoFrame: unknown = true): CastContext => ({
    cast,
    subjects,
    staticShotNoFrame,
    frame,
  });
  const two = [m('a', '张三'), m('b', '李四')];
  const subjects = [subject('a', '张三'), subject('b', '李四')];

  it.each([
    {
      name: 'static single-character shot: no references, a lead-only frame by its size',
      shot: { prompt: '张三独坐', cameraMove: '固定', shotType: '近景' },
      cast: [m('a', '张三')],
      refs: [],
      frame: 'frame:张三:lead-only:close',
    },
    {
      name: 'moving shot with two portraits: both, no frame',
      shot: { prompt: '张三追李四', cameraMove: '跟拍' },
      cast: two,
      refs: ['张三', '李四'],
      frame: null,
    },
    {
      name: 'moving shot with one portrait: a frame',
      shot: { prompt: '张三追李四', cameraMove: '跟拍' },
      cast: [m('a', '张三'), m('b', '李四', '')].slice(0, 1),
      refs: [],
      frame: 'frame:张三:lead-only:half',
    },
    {
      name: 'static shot with three ready members: three portraits, no frame',
      shot: { prompt: '张三李四王五围坐', cameraMove: '' },
      cast: [...two, m('c', '王五')],
      refs: ['张三', '李四', '王五'],
      frame: null,
    },
  ])('$name', async ({ shot, cast, refs, frame: drawn }) => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    const c = ctx(cast, subjects);
    const got = shotCastRefs(shot, c);
    expect(got.map((r) => r.name)).toEqual(refs);
    if (!got.length) expect(await shotFirstFrame(shot, c)).toBe(drawn);
  });

  it('a static many-person shot sends no frame, unless the service switched the rule off', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const shot = { prompt: '张三看着李四', cameraMove: '固定', shotType: '全景' };
    const gappy = [m('a', '张三'), m('b', '李四')];
    expect(firstFrameDecision(shot, ctx(gappy, subjects))).toMatchObject({
      send: false,
      crop: 'full',
      lead: [subjects[0]],
    });
    expect(await shotFirstFrame(shot, ctx(gappy, subjects))).toBeNull();
    expect(info).toHaveBeenCalledWith('[frame] 不发首帧（张三看着李四…）：many still');
    expect(firstFrameDecision(shot, ctx(gappy, subjects, false))).toMatchObject({ send: true });
    expect(firstFrameDecision(shot, ctx(gappy, []))).toEqual({
      lead: [],
      send: false,
      crop: 'half',
      reason: '没有主体表',
    });
    expect(firstFrameDecision({ prompt: '路人甲' }, ctx(gappy, subjects)).reason).toBe('出场者不在主体表');
  });

  it('a portrait over 900,000 characters is left out and never logged', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const huge = 'data:image/png;base64,' + 'A'.repeat(900_001 - 22);
    expect(huge.length).toBe(900_001);
    const cast = [m('a', '张三', huge), m('b', '李四'), m('c', '王五')];
    const shot = { prompt: '张三李四王五', cameraMove: '推' };
    expect(shotCastRefs(shot, ctx(cast, subjects)).map((r) => r.name)).toEqual(['李四', '王五']);
    expect(warn).toHaveBeenCalledWith('[cast] 角色「张三」的定妆照过大（879KB），本镜不送这一张');
    expect(JSON.stringify(warn.mock.calls)).not.toContain('AAAA');
    // Too few left: none.
    expect(shotCastRefs({ prompt: '张三李四', cameraMove: '推' }, ctx(cast.slice(0, 2), subjects))).toEqual(
      [],
    );
  });
});

describe('the cast list and subjects', () => {
  const ch = (id: string, name: string, extra: Partial<LibraryCharacter> = {}): LibraryCharacter =>
    ({ id, name, gender: 'female', ageRange: '', style: '', imageUrl: pic, ...extra }) as LibraryCharacter;

  it('takes characters of this book or of none', () => {
    const list = [ch('a', '甲', { workTitle: '雨夜' }), ch('b', '乙', { workTitle: '别的' }), ch('c', '丙')];
    expect(castListFor(list, '雨夜').map((c) => c.id)).toEqual(['a', 'c']);
    expect(castListFor(list, '').map((c) => c.id)).toEqual(['a', 'b', 'c']);
  });

  it.each([
    [{ gender: 'male', ageRange: '30岁', style: '短发' }, '男，30岁，短发'],
    [{ gender: 'other', ageRange: '', style: '' }, '中性'],
    [{ gender: '' as never, ageRange: ' ', style: '' }, '甲'],
  ] as const)('appearance %o is %s', (extra, out) => {
    expect(appearanceText(ch('a', '甲', extra as Partial<LibraryCharacter>))).toBe(out);
  });

  it('subjects are the first four cast ids with a picture', () => {
    const chars = ['a', 'b', 'c', 'd', 'e'].map((id) => ch(id, id));
    chars[1].imageUrl = '';
    const assets = [{ id: 'x', name: '玉佩', type: 'product', dataUrl: pic, createdAt: '' }] as never[];
    expect(
      subjectsFor(['b', 'x', 'a', 'c', 'd', 'e'], chars, assets).map((s) => `${s.kind}:${s.id}`),
    ).toEqual(['asset:x', 'character:a', 'character:c', 'character:d']);
  });
});

describe('with the studio’s own name finder', () => {
  it('a name right after a recall verb is a memory, not a member of the shot', async () => {
    const { findMentionedNames } = await import('@/domain/castFrame');
    const cast = [m('a', '张三'), m('b', '李四', '')];
    expect(castGate({ prompt: '张三想起李四' }, cast, findMentionedNames)).toMatchObject({
      ok: true,
      names: ['张三'],
    });
    expect(castGate({ prompt: '张三看着李四' }, cast, findMentionedNames)).toMatchObject({
      ok: false,
      names: ['张三', '李四'],
    });
  });
});

describe('with the studio’s planners', () => {
  it('a static single-character shot asks for a lead-only frame cropped by its size', async () => {
    const { studioFramePlanning } = await import('./shotFrames');
    const c: CastContext = {
      cast: [m('a', '张三')],
      subjects: [subject('a', '张三')],
      staticShotNoFrame: true,
      frame: studioFramePlanning,
    };
    const shot = { prompt: '张三独坐窗前', cameraMove: '固定', shotType: '近景' };
    expect(shotCastRefs(shot, c)).toEqual([]);
    expect(firstFrameDecision(shot, c)).toMatchObject({ send: true, crop: 'close', lead: [{ id: 'a' }] });
    const moving = { prompt: '张三追着李四', cameraMove: '跟拍' };
    const two: CastContext = {
      ...c,
      cast: [m('a', '张三'), m('b', '李四')],
      subjects: [subject('a', '张三'), subject('b', '李四')],
    };
    expect(shotCastRefs(moving, two).map((r) => r.name)).toEqual(['张三', '李四']);
  });
});
