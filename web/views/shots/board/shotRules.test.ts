import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { builtinRulesPack, validateRulesPack } from './shotRules';

type Pack = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

/** A fresh, editable copy of the built-in pack, as the service would send it. */
const pack = (): Pack => structuredClone(builtinRulesPack) as Pack;
const edit = (f: (p: Pack) => void): Pack => {
  const p = pack();
  f(p);
  return p;
};

/** The modules afresh: one pack in force per module instance. */
async function fresh() {
  vi.resetModules();
  const rules = await import('./shotRules');
  const board = await import('./boardShot');
  const audit = await import('./shotAudit');
  return { ...rules, ...board, ...audit };
}

const SIZE = '网关按景别正则匹配运镜幅度与构图约束，这会被误命中，出片莫名的怪且日志无痕';

describe('validateRulesPack', () => {
  it('passes the built-in pack, with or without limits', () => {
    expect(validateRulesPack(pack())).toEqual({ ok: true });
    expect(validateRulesPack(edit((p) => delete p.limits))).toEqual({ ok: true });
    expect(validateRulesPack(edit((p) => (p.limits = null)))).toEqual({ ok: true });
  });

  // One minimal broken pack per message, in check order.
  it.each<[string, unknown, string]>([
    ['absent', undefined, '规则包不是一个 JSON 对象'],
    ['a list', [pack()], '规则包不是一个 JSON 对象'],
    ['a scalar', '{}', '规则包不是一个 JSON 对象'],
    [
      'blank version, before dims',
      edit((p) => {
        p.version = '  ';
        p.dims = 'x';
      }),
      'V8 version 为空 —— 界面要靠它显示「按哪一版规则校验」',
    ],
    ['dims not a list', edit((p) => (p.dims = {})), 'V1 dims 不是数组'],
    ['seven dims', edit((p) => p.dims.pop()), 'V1 维度数应为 8，实际 7'],
    ['unknown key', edit((p) => (p.dims[2].key = 'mood')), 'V1 出现未知维度 key「mood」'],
    ['repeated key', edit((p) => (p.dims[7].key = 'gaze')), 'V1 维度 key「gaze」重复'],
    [
      'blank label',
      edit((p) => (p.dims[1].label = '')),
      'V3 维度「lighting」的 label 为空 —— 界面上这一行会没有名字',
    ],
    [
      'numeric-text weight',
      edit((p) => (p.dims[0].weight = '22')),
      'V3 维度「subject」的权重必须为正整数，实际 22（填 0 等于删了这一维，可界面上还列着）',
    ],
    [
      'fractional weight',
      edit((p) => (p.dims[3].weight = 13.5)),
      'V3 维度「cameraMove」的权重必须为正整数，实际 13.5（填 0 等于删了这一维，可界面上还列着）',
    ],
    [
      'zero weight',
      edit((p) => (p.dims[7].weight = 0)),
      'V3 维度「action」的权重必须为正整数，实际 0（填 0 等于删了这一维，可界面上还列着）',
    ],
    [
      'weights 22/16/14/14/12/10/6/5',
      edit((p) => (p.dims[7].weight = 5)),
      'V2 八维权重合计应为 100，实际 99 —— 「预计还原度」的百分比就是按它算的',
    ],
    ['no terms', edit((p) => delete p.terms), 'V4 terms 缺失'],
    ['terms a list', edit((p) => (p.terms = [])), 'V4 terms 缺失'],
    [
      'a number among the shot sizes',
      edit((p) => p.terms.shotType.push(3)),
      'V4 词表「景别 shotType」不是字符串数组',
    ],
    [
      'empty camera moves',
      edit((p) => (p.terms.cameraMove = [])),
      'V4 词表「运镜 cameraMove」为空 —— 这一维会永远判「没交代」，用户照平台提示做也拿不到分',
    ],
    ['blank angle', edit((p) => p.terms.angle.push(' ')), 'V4 词表「机位角度 angle」里有空词条'],
    [
      'repeated angle',
      edit((p) => p.terms.angle.push('俯拍')),
      'V4 词表「机位角度 angle」里有重复词「俯拍」—— 下拉里会出现两项一样的',
    ],
    [
      'a size word in the camera moves',
      edit((p) => p.terms.cameraMove.push('推近特写')),
      `V5 词表「运镜 cameraMove」里的「推近特写」含有景别词「特写」—— ${SIZE}`,
    ],
    [
      'no lighting presets',
      edit((p) => delete p.terms.lighting),
      'V4 词表「光线配方 lighting.presets」不是字符串数组',
    ],
    [
      'empty lighting groups',
      edit((p) => (p.terms.lighting.groups = [])),
      'V4 词表「光线分组 lighting.groups」为空 —— 这一维会永远判「没交代」',
    ],
    [
      'a nameless group',
      edit((p) => (p.terms.expression[1].label = '')),
      'V4 词表「表情 expression」里有分组没有名字',
    ],
    [
      'a repeated group name (trimmed)',
      edit((p) => (p.terms.gaze[2].label = ' 视线方向 ')),
      'V4 词表「眼神 gaze」里分组名「视线方向」重复',
    ],
    [
      'group words not texts',
      edit((p) => (p.terms.gaze[0].words = '直视前方')),
      'V4 词表「眼神 gaze」的分组「视线方向」不是字符串数组',
    ],
    [
      'an empty group',
      edit((p) => (p.terms.lighting.groups[1].words = [])),
      'V4 词表「光线分组 lighting.groups / 光质」为空 —— 这一维会永远判「没交代」，用户照平台提示做也拿不到分',
    ],
    [
      'a size word in a group, the first size word of the list named',
      edit((p) => p.terms.expression[0].words.push('大远景里的微笑')),
      `V5 词表「表情 expression / 喜」里的「大远景里的微笑」含有景别词「大远景」—— ${SIZE}`,
    ],
    [
      'a word repeated before a later size word',
      edit((p) => p.terms.gaze[1].words.push('垂目', '近景')),
      'V4 词表「眼神 gaze / 眼睑状态」里有重复词「垂目」—— 下拉里会出现两项一样的',
    ],
    ['limits a list', edit((p) => (p.limits = [])), 'V6 limits 不是对象'],
    [
      'prompt limit 0',
      edit((p) => (p.limits.maxShotPromptLen = 0)),
      'V6 maxShotPromptLen 必须为正整数，实际 0（≤0 会让每个镜头都被判「已顶到上限」）',
    ],
    [
      'seven shots',
      edit((p) => (p.limits.maxShots = 7)),
      'V7 maxShots 必须是 1~6 的整数，实际 7（上游 multi_prompt 硬限 1~6 段）',
    ],
    ['count as text', edit((p) => (p.limits.maxCount = '4')), 'V6 maxCount 必须为正整数，实际 4'],
    ['no ratios', edit((p) => (p.limits.ratios = [])), 'V6 ratios 必须是非空字符串数组'],
  ])('refuses %s', (_name, value, reason) => {
    expect(validateRulesPack(value)).toEqual({ ok: false, reason });
  });

  it('lets the shot-size list hold a word with a size word in it', () => {
    expect(validateRulesPack(edit((p) => p.terms.shotType.push('推近特写')))).toEqual({ ok: true });
  });
});

describe('adoptServerRules', () => {
  let warn: ReturnType<typeof vi.spyOn>;
  let info: ReturnType<typeof vi.spyOn>;
  let error: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    info = vi.spyOn(console, 'info').mockImplementation(() => {});
    error = vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it('starts on the built-in pack; an absent pack changes nothing and clears the reason', async () => {
    const m = await fresh();
    expect(m.currentShotRules()).toBe(m.builtinRulesPack);
    m.adoptServerRules(edit((p) => (p.version = '')));
    expect(m.rulesRefusalReason()).not.toBe('');
    expect(m.adoptServerRules(null)).toEqual({ ok: false, reason: '未取到云端规则' });
    expect(m.adoptServerRules(undefined)).toEqual({ ok: false, reason: '未取到云端规则' });
    expect(m.rulesRefusalReason()).toBe('');
    expect(m.currentShotRules().source).toBe('builtin');
  });

  it('a refused pack keeps the pack in force, first the built-in one, then an earlier service pack', async () => {
    const m = await fresh();
    const bad = edit((p) => (p.dims[7].weight = 5));
    expect(m.adoptServerRules(bad).ok).toBe(false);
    expect(m.currentShotRules()).toBe(m.builtinRulesPack);
    const v2 = 'V2 八维权重合计应为 100，实际 99 —— 「预计还原度」的百分比就是按它算的';
    expect(m.rulesRefusalReason()).toBe(v2);
    expect(warn).toHaveBeenLastCalledWith(`[shotRules] 云端规则未通过校验，继续用内置规则：${v2}`);

    expect(m.adoptServerRules(edit((p) => (p.version = ' 2026.12 ')))).toEqual({ ok: true });
    const good = m.currentShotRules();
    expect(m.adoptServerRules(bad).ok).toBe(false);
    expect(m.currentShotRules()).toBe(good);
    expect(warn).toHaveBeenLastCalledWith(`[shotRules] 云端规则未通过校验，继续用上一份云端规则：${v2}`);
    expect(m.auditBoard([]).rulesNote).toBe(v2);
    const badge = m.rulesBadgeAfterOffer({ ok: false, reason: v2 }, 'backend');
    expect([m.rulesBadgeText(badge), m.rulesBadgeTooltip(badge)]).toEqual(['规则v2026.12 · 云端', v2]);
  });

  it('an accepted pack replaces the current one and runs every callback in order, a throwing one logged', async () => {
    const m = await fresh();
    const calls: string[] = [];
    m.onShotRulesChanged(() => calls.push('a'));
    const boom = new Error('坏回调');
    m.onShotRulesChanged(() => {
      calls.push('b');
      throw boom;
    });
    const off = m.onShotRulesChanged(() => calls.push('c'));
    const offered = edit((p) => {
      p.version = ' v9 ';
      p.generatedAt = ' 2026-12-01 ';
      p.source = 'builtin';
    });
    expect(m.adoptServerRules(offered)).toEqual({ ok: true });
    expect(calls).toEqual(['a', 'b', 'c']);
    expect(error).toHaveBeenCalledWith('[shotRules] 规则变更回调抛错：', boom);
    expect(info).toHaveBeenLastCalledWith('[shotRules] 已采用云端规则 vv9（8 维）');
    const now = m.currentShotRules();
    expect([now.version, now.generatedAt, now.source]).toEqual(['v9', '2026-12-01', 'backend']);
    offered.terms.shotType.push('改过'); // the offered value is not kept by reference
    expect(now.terms.shotType).not.toContain('改过');

    // The same version again still runs the callbacks; an unregistered one no longer runs.
    off();
    calls.length = 0;
    expect(m.adoptServerRules(edit((p) => (p.version = 'v9')))).toEqual({ ok: true });
    expect(calls).toEqual(['a', 'b']);
    expect(m.rulesRefusalReason()).toBe('');
  });

  it('rebuilds the vocabularies, the alias map and the audit dimensions on adoption', async () => {
    const m = await fresh();
    expect(m.shotVocabularies().lightingGroups.map((g) => g.label)).toEqual([
      '常用配方',
      '光位',
      '光质',
      '光源',
      '时刻',
    ]);
    expect(m.shotVocabularies().lighting.slice(0, 7)).toEqual([
      '自然光',
      '黄金时刻暖光',
      '低调硬侧光',
      '冷蓝月夜光',
      '柔光斜上光',
      '逆光剪影',
      '顺光',
    ]);
    expect(m.standardTermFor('lighting', '日 落')).toBe('黄金时刻暖光');
    const next = edit((p) => {
      p.version = 'v10';
      p.terms.lighting.presets = ['自然光', '月夜'];
      p.terms.gaze = [{ label: '全部', words: ['凝视'] }];
      p.dims[0].label = '画面';
    });
    expect(m.adoptServerRules(next).ok).toBe(true);
    const v = m.shotVocabularies();
    expect(v.lightingGroups[0]).toEqual({ label: '常用配方', words: ['自然光', '月夜'] });
    expect(v.lighting[2]).toBe('顺光');
    expect([v.gazes, v.gazeGroups]).toEqual([['凝视'], [{ label: '全部', words: ['凝视'] }]]);
    expect(m.standardTermFor('lighting', '日落')).toBeUndefined();
    expect(m.standardTermFor('lighting', '大白天')).toBe('自然光');
    expect(m.auditShot({ base: '', compiled: '', detail: {} }).items[0].label).toBe('画面');
  });
});

describe('the page offers of the pack', () => {
  afterEach(() => vi.restoreAllMocks());

  it.each<[boolean, number | null, number, boolean]>([
    [false, null, 5, true],
    [true, null, 5, false],
    [false, 1000, 60_999, false],
    [false, 1000, 61_000, true],
    [true, 1000, 999_999, false],
  ])('focus reload (in flight %s, last %s, now %s): %s', async (inFlight, last, now, want) => {
    const m = await fresh();
    expect(m.shouldReloadOnFocus(inFlight, last, now)).toBe(want);
  });

  it('badge, tooltip, toast and panel rebuild', async () => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const m = await fresh();
    let badge = m.rulesBadgeAfterOffer(m.adoptServerRules(null), 'builtin');
    expect(badge).toEqual({ version: '内置基线', source: 'builtin', note: '' });
    expect([m.rulesBadgeText(badge), m.rulesBadgeTooltip(badge)]).toEqual([
      '规则内置 · 未取到云端',
      '规则包由后台下发，改完 60 秒内生效',
    ]);
    expect(m.panelNeedsRebuild('内置基线', true)).toBe(true);
    expect(m.panelNeedsRebuild('内置基线', false)).toBe(false);
    badge = m.rulesBadgeAfterOffer(m.adoptServerRules(null), 'backend');
    expect(badge.note).toBe('未取到云端规则');
    badge = m.rulesBadgeAfterOffer(m.adoptServerRules(edit((p) => (p.dims = []))), 'builtin');
    expect(badge.note).toBe('');

    const before = m.currentShotRules().version;
    const result = m.adoptServerRules(edit((p) => (p.version = '3')));
    expect(m.rulesUpdatedToast(before, result)).toBe('镜头语言规则已更新到 3');
    expect(m.panelNeedsRebuild(before, false)).toBe(true);
    expect(m.rulesUpdatedToast('3', m.adoptServerRules(edit((p) => (p.version = '3'))))).toBe('');
    expect(m.panelNeedsRebuild('3', false)).toBe(false);
    expect(m.rulesUpdatedToast('3', m.adoptServerRules({}))).toBe('');
  });
});
