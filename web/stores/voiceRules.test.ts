import { afterEach, describe, expect, it } from 'vitest';
import { installMemoryStorage } from '@/../tests/standin/memoryStorage';
import { TYPO_PAIRS, checkTypos } from '@/domain/textAnalysis';
import {
  PRESET_COUNT,
  PRESET_NOTE,
  PREVIEW_SAMPLE,
  VOICE_RULES_KEY,
  applyVoiceRules,
  defaultVoiceRules,
  hasActiveVoiceRules,
  loadVoiceRules,
  markedRuns,
  mergePresetReplacements,
  newVoiceRuleId,
  normalizeVoiceRules,
  presetMergeToast,
  presetReplacements,
  previewState,
  pronounReason,
  rulesForSave,
  saveVoiceRules,
  voiceRulesDotTitle,
  type VoiceRules,
} from './voiceRules';

const g = globalThis as { localStorage?: unknown };
afterEach(() => delete g.localStorage);

function rules(over: Partial<VoiceRules> = {}): VoiceRules {
  return { ...defaultVoiceRules, replaces: [], chars: [], ...over };
}
const rep = (from: string, to: string, enabled = true) => ({ id: `rp-${from}`, from, to, enabled });
const who = (name: string, gender: 'male' | 'female', enabled = true) => ({
  id: `ch-${name}`,
  name,
  gender,
  enabled,
});

describe('applyVoiceRules', () => {
  const sampleChars = [who('顾倾城', 'female'), who('陆沉', 'male')];
  const pad = (n: number) => '路'.repeat(n);

  it.each([
    {
      name: 'longest replacement first: one change',
      text: '按耐不住',
      r: rules({ replaces: [rep('按耐', '按捺'), rep('按耐不住', '按捺不住')] }),
      out: '按捺不住',
      changes: [{ at: 0, from: '按耐不住', to: '按捺不住', kind: 'replace' }],
    },
    {
      name: 'the sample: first 他 follows 顾倾城, the second 陆沉',
      text: '顾倾城说话了，他明天就要走了。陆沉却说他先走。',
      r: rules({ chars: sampleChars }),
      out: '顾倾城说话了，她明天就要走了。陆沉却说他先走。',
      changes: [{ at: 7, from: '他', to: '她', kind: 'pronoun', by: '顾倾城' }],
    },
    {
      name: 'a name 40 characters back is found',
      text: '顾倾城' + pad(39) + '他',
      r: rules({ chars: sampleChars }),
      out: '顾倾城' + pad(39) + '她',
      changes: [{ at: 42, from: '他', to: '她', kind: 'pronoun', by: '顾倾城' }],
    },
    {
      name: 'a name 41 characters back is not',
      text: '顾倾城' + pad(40) + '他',
      r: rules({ chars: sampleChars }),
      out: '顾倾城' + pad(40) + '他',
      changes: [],
    },
    {
      name: 'the look-back stops at 。',
      text: '顾倾城走了。他来了',
      r: rules({ chars: sampleChars }),
      out: '顾倾城走了。他来了',
      changes: [],
    },
    {
      name: 'no name: the fallback decides, by 默认',
      text: '顾倾城走了。他来了',
      r: rules({ chars: sampleChars, fallback: 'female' }),
      out: '顾倾城走了。她来了',
      changes: [{ at: 6, from: '他', to: '她', kind: 'pronoun', by: '默认' }],
    },
    {
      name: '他们 after a female name is one change',
      text: '顾倾城看着他们',
      r: rules({ chars: sampleChars }),
      out: '顾倾城看着她们',
      changes: [{ at: 5, from: '他们', to: '她们', kind: 'pronoun', by: '顾倾城' }],
    },
    {
      name: 'a replacement writing 他 is left to itself',
      text: '顾倾城见到它',
      r: rules({ chars: sampleChars, replaces: [rep('它', '他')] }),
      out: '顾倾城见到他',
      changes: [{ at: 5, from: '它', to: '他', kind: 'replace' }],
    },
    {
      name: 'replacements never apply to their own output',
      text: 'ab',
      r: rules({ replaces: [rep('a', 'b'), rep('b', 'c')] }),
      out: 'bc',
      changes: [
        { at: 0, from: 'a', to: 'b', kind: 'replace' },
        { at: 1, from: 'b', to: 'c', kind: 'replace' },
      ],
    },
    {
      name: 'positions count code points',
      text: '😀按耐他',
      r: rules({ replaces: [rep('按耐', '按捺')], fallback: 'female', chars: [who('无关', 'male')] }),
      out: '😀按捺她',
      changes: [
        { at: 1, from: '按耐', to: '按捺', kind: 'replace' },
        { at: 3, from: '他', to: '她', kind: 'pronoun', by: '默认' },
      ],
    },
    {
      name: 'a disabled rule set changes nothing',
      text: '按耐',
      r: rules({ enabled: false, replaces: [rep('按耐', '按捺')] }),
      out: '按耐',
      changes: [],
    },
    {
      name: 'disabled rows and characters do nothing',
      text: '顾倾城按耐他',
      r: rules({ replaces: [rep('按耐', '按捺', false)], chars: [who('顾倾城', 'female', false)] }),
      out: '顾倾城按耐他',
      changes: [],
    },
  ])('$name', ({ text, r, out, changes }) => {
    const got = applyVoiceRules(text, r);
    expect(got.text).toBe(out);
    expect(got.changes).toEqual(changes);
  });

  it('the editor sample with both characters: one pronoun change and the replacement', () => {
    const r = rules({ chars: sampleChars, replaces: [rep('按耐不住', '按捺不住')] });
    const got = applyVoiceRules(PREVIEW_SAMPLE, r);
    expect(got.text).toBe('顾倾城说按捺不住，她明天就要走了。陆沉却说他先走。');
    expect(got.changes.map((c) => c.kind)).toEqual(['replace', 'pronoun']);
    expect(previewState(r, got.changes)).toBe('改动 2 处');
    expect(pronounReason(got.changes[1]!)).toBe('他 → 她（依据「顾倾城」） ');
    expect(
      markedRuns(got.text, got.changes)
        .filter((x) => x.changed)
        .map((x) => x.text),
    ).toEqual(['按捺不住', '她']);
  });
});

describe('stored rules', () => {
  it.each([
    ['absent', null, defaultVoiceRules],
    ['unreadable', '{oops', defaultVoiceRules],
    ['flags missing count as on', '{"enabled":null,"onVoice":0,"replaces":[]}', defaultVoiceRules],
    ['an explicit false turns off', '{"onAiPolish":false}', { ...defaultVoiceRules, onAiPolish: false }],
    ['a bad fallback is empty', '{"fallback":"other"}', defaultVoiceRules],
  ])('%s', (_n, raw, want) => {
    const s = installMemoryStorage();
    if (raw !== null) s.setItem(VOICE_RULES_KEY, raw);
    expect(loadVoiceRules()).toEqual(want);
  });

  it('rows are normalised on load', () => {
    const s = installMemoryStorage();
    s.setItem(
      VOICE_RULES_KEY,
      JSON.stringify({
        replaces: [
          { from: '按耐', to: '' },
          { from: '按耐', to: '按捺' },
          { id: 'keep', from: 'a', to: 'a' },
          { id: 'x', from: 1, to: 'b' },
          { id: 'y', from: '它', to: '他', enabled: false },
        ],
        chars: [
          { name: '' },
          { name: '陆沉', gender: 'x' },
          { id: 'c1', name: '顾倾城', gender: 'female', enabled: 0 },
        ],
      }),
    );
    const r = loadVoiceRules();
    expect(r.replaces.map((x) => [x.from, x.to, x.enabled])).toEqual([
      ['按耐', '按捺', true],
      ['它', '他', false],
    ]);
    expect(r.replaces[0]!.id).toMatch(/^rp-[0-9a-z]+-\d+$/);
    expect(r.chars.map((c) => [c.id.startsWith('ch-') || c.id, c.name, c.gender, c.enabled])).toEqual([
      [true, '陆沉', 'male', true],
      ['c1', '顾倾城', 'female', true],
    ]);
  });

  it('saving stores the normalised rules and answers true', () => {
    const s = installMemoryStorage();
    expect(saveVoiceRules(rules({ replaces: [rep('按耐', '按捺'), rep('x', '')] }))).toBe(true);
    expect(JSON.parse(s.getItem(VOICE_RULES_KEY)!).replaces).toEqual([rep('按耐', '按捺')]);
    expect(loadVoiceRules().replaces).toEqual([rep('按耐', '按捺')]);
  });

  it.each([
    ['no storage', undefined],
    [
      'a full storage',
      {
        getItem: () => null,
        setItem: () => {
          throw new DOMException('full', 'QuotaExceededError');
        },
      },
    ],
  ])('saving answers false with %s', (_n, storage) => {
    Object.defineProperty(globalThis, 'localStorage', { value: storage, configurable: true, writable: true });
    expect(saveVoiceRules(rules())).toBe(false);
  });

  it('ids carry the prefix, the time and a rising counter', () => {
    const a = newVoiceRuleId('rp');
    const b = newVoiceRuleId();
    expect(a).toMatch(/^rp-[0-9a-z]+-\d+$/);
    expect(b).toMatch(/^r-[0-9a-z]+-\d+$/);
    expect(Number(b.split('-')[2])).toBe(Number(a.split('-')[2]) + 1);
  });
});

describe('presets', () => {
  it('leave out the pairs that corrupt correct text, and the note counts what is offered', () => {
    const froms = presetReplacements().map((p) => p.from);
    expect(froms).not.toContain('在次');
    expect(froms).not.toContain('既使');
    expect(PRESET_COUNT).toBe(TYPO_PAIRS.length - 2);
    expect(PRESET_NOTE).toBe(`${PRESET_COUNT} 条，只收无歧义的`);
    const all = mergePresetReplacements(rules()).rules;
    expect(applyVoiceRules('在次日清晨，他既使用刀又使用剑', all).text).toBe(
      '在次日清晨，他既使用刀又使用剑',
    );
    // The typo check still knows them.
    expect(checkTypos('在次见面').words.map((w) => w.wrong)).toContain('在次');
  });

  it('merge only what is missing', () => {
    const first = mergePresetReplacements(rules({ replaces: [rep('按耐', '按住')] }));
    expect(first.added).toBe(PRESET_COUNT - 1);
    expect(first.rules.replaces[0]).toEqual(rep('按耐', '按住'));
    expect(new Set(first.rules.replaces.map((r) => r.id)).size).toBe(PRESET_COUNT);
    const again = mergePresetReplacements(first.rules);
    expect(again.added).toBe(0);
    expect([presetMergeToast(first.added), presetMergeToast(0)]).toEqual([
      `已导入 ${PRESET_COUNT - 1} 条预置规则`,
      '预置规则已经全在列表里了',
    ]);
  });
});

describe('the editor', () => {
  it.each([
    [rules(), false],
    [rules({ replaces: [rep('a', 'b', false)] }), false],
    [rules({ replaces: [rep('a', 'b')] }), true],
    [rules({ chars: [who('陆沉', 'male')] }), true],
    [rules({ enabled: false, chars: [who('陆沉', 'male')] }), false],
  ])('active: %#', (r, want) => expect(hasActiveVoiceRules(r)).toBe(want));

  it('the dot counts live rows and shows only while enabled', () => {
    const r = rules({ replaces: [rep('a', 'b'), rep('c', 'd', false)], chars: [who('陆沉', 'male')] });
    expect(voiceRulesDotTitle(r)).toBe('2 条规则生效中');
    expect(voiceRulesDotTitle({ ...r, enabled: false })).toBeNull();
    expect(previewState({ ...r, enabled: false }, [])).toBe('校正已关闭');
    expect(previewState(r, [])).toBe('没有需要改的地方');
  });

  it('saving drops rows with empty or equal trimmed sides and unnamed characters', () => {
    const r = rulesForSave(
      rules({
        replaces: [rep(' 按耐 ', '按捺 '), rep(' ', 'x'), rep('a ', ' a')],
        chars: [who('  ', 'male'), who(' 陆沉', 'male')],
      }),
    );
    expect(r.replaces.map((x) => [x.from, x.to])).toEqual([['按耐', '按捺']]);
    expect(r.chars.map((c) => c.name)).toEqual(['陆沉']);
    expect(normalizeVoiceRules(r)).toEqual(r);
  });
});
