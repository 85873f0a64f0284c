import { describe, expect, it, vi } from 'vitest';
import { defaultVoiceRules, type VoiceRules } from '@/stores/voiceRules';
import type { Recognition, RecognitionResult } from './speechRecognition';
import { recognitionFactory, setRecognitionFactory } from './speechRecognition';
import {
  Dictation,
  VOICE_UNSUPPORTED,
  cleanupMessages,
  cleanupTokenLimit,
  dictationBase,
  dictationLabel,
  dictationTooltip,
  type DictationDeps,
} from './voiceDictation';
import { noticesThrough } from '@/composables/useFeedback';

class FakeRecognition implements Recognition {
  lang = '';
  continuous = false;
  interimResults = false;
  onresult: Recognition['onresult'] = null;
  onerror: Recognition['onerror'] = null;
  onend: Recognition['onend'] = null;
  started = 0;
  aborted = 0;
  failStart = false;
  private finals: string[] = [];
  start() {
    if (this.failStart) throw new Error('busy');
    this.started += 1;
  }
  stop() {
    this.onend?.();
  }
  abort() {
    this.aborted += 1;
  }
  /** A result event: the finals said so far plus one interim part. */
  say(final: string | null, interim = '') {
    const from = this.finals.length;
    if (final !== null) this.finals.push(final);
    const results: RecognitionResult[] = this.finals.map((t) => ({
      isFinal: true,
      length: 1,
      0: { transcript: t },
    }));
    if (interim) results.push({ isFinal: false, length: 1, 0: { transcript: interim } });
    this.onresult?.({ resultIndex: from, results });
  }
}

const rules: VoiceRules = {
  ...defaultVoiceRules,
  replaces: [{ id: 'a', from: '按耐', to: '按捺', enabled: true }],
  chars: [],
};

function setup(over: Partial<DictationDeps> = {}, text = '') {
  const rec = new FakeRecognition();
  const field = { text };
  const tips: Array<[string, number | undefined]> = [];
  const toasts: Array<[string, string, number | undefined]> = [];
  const d = new Dictation({
    getText: () => field.text,
    setText: (t) => (field.text = t),
    tip: (t, ms) => tips.push([t, ms]),
    feedback: noticesThrough((type, t, options) => toasts.push([type, t, options?.duration])),
    factory: () => () => rec,
    loadRules: () => rules,
    ...over,
  });
  return { d, rec, field, tips, toasts };
}

describe('dictation', () => {
  it.each([
    ['', ''],
    ['开头。', '开头。'],
    ['问？', '问？'],
    ['一行\n', '一行\n'],
    ['abc', 'abc '],
    ['逗号，', '逗号，'.concat(' ')],
  ])('base of %j', (text, base) => expect(dictationBase(text)).toBe(base));

  it('writes the growing transcript, corrected, and the undo restores the raw words', () => {
    const { d, rec, field, toasts } = setup({}, '前文。');
    d.toggle();
    expect([rec.lang, rec.continuous, rec.interimResults, d.view.state]).toEqual([
      'zh-CN',
      true,
      true,
      'listening',
    ]);
    rec.say(null, '按');
    expect(field.text).toBe('前文。按');
    rec.say('按耐不住', '了');
    expect(field.text).toBe('前文。按捺不住了');
    expect(d.view.note).toBe('校正 1 处');
    d.toggle();
    expect([field.text, d.view.state, d.view.note]).toEqual(['前文。按捺不住', 'idle', '校正 1 处']);
    d.undo();
    expect([field.text, d.view.note]).toEqual(['前文。按耐不住', null]);
    expect(toasts).toEqual([['success', '已恢复识别原文', 1500]]);
  });

  it('rules off for dictation leave the words alone', () => {
    const { d, rec, field } = setup({ loadRules: () => ({ ...rules, onVoice: false }) }, 'x');
    d.toggle();
    rec.say('按耐');
    rec.stop();
    expect([field.text, d.view.note]).toEqual(['x 按耐', null]);
  });

  it('no recognition here: the tip and the warning', () => {
    const { d, tips, toasts } = setup({ factory: () => null });
    d.toggle();
    expect(tips).toEqual([[VOICE_UNSUPPORTED, undefined]]);
    expect(toasts).toEqual([['warning', VOICE_UNSUPPORTED, undefined]]);
    expect(d.view.state).toBe('idle');
  });

  it('a failed start', () => {
    const { d, rec, tips } = setup();
    rec.failStart = true;
    d.toggle();
    expect([tips, d.view.state]).toEqual([[['无法启动语音识别，请重试', undefined]], 'idle']);
  });

  it.each([
    ['not-allowed', '麦克风不可用，请允许本应用使用麦克风'],
    ['service-not-allowed', '麦克风不可用，请允许本应用使用麦克风'],
    ['network', '语音识别失败，请重试'],
    ['no-speech', null],
    ['aborted', null],
  ])('error %s', (error, tip) => {
    const { d, rec, tips, field } = setup();
    d.toggle();
    rec.say('说了');
    rec.onerror?.({ error });
    rec.onend?.();
    expect(tips.map((t) => t[0])).toEqual(tip ? [tip] : []);
    expect([field.text, d.view.state]).toEqual(['说了', 'idle']);
  });

  it('a blank transcript clears the note', () => {
    const { d, rec, field } = setup({}, '原文');
    d.toggle();
    rec.say(null, '嗯');
    rec.stop();
    expect([d.view.note, d.view.state, field.text]).toEqual([null, 'idle', '原文 嗯']);
  });

  it.each([
    [
      'a clean-up that changed the words',
      '清洗后的话',
      '清洗后的话',
      '已 AI 清洗',
      ['success', '已用云端 AI 清洗识别结果', 1500],
    ],
    [
      'a clean-up that changed nothing',
      '嗯那个',
      '嗯那个',
      null,
      ['success', '已用云端 AI 清洗识别结果', 1500],
    ],
    [
      'rules applied to the cleaned text',
      '按耐不住',
      '按捺不住',
      '校正 1 处',
      ['success', '已用云端 AI 清洗识别结果', 1500],
    ],
    [
      'no clean-up keeps the transcript as recognised',
      null,
      ' 嗯那个 ',
      null,
      ['tip', '云端清洗未启用或失败，已保留识别结果', 3000],
    ],
  ])('%s', async (_n, answer, text, note, notice) => {
    const cleanup = vi.fn(async () => answer);
    const { d, rec, field, tips, toasts } = setup({ polish: true, polishHint: '全书简介', cleanup });
    d.toggle();
    rec.say(' 嗯那个 ');
    rec.stop();
    expect(d.view.state).toBe('polishing');
    await vi.waitFor(() => expect(d.view.state).toBe('idle'));
    expect(cleanup).toHaveBeenCalledWith('嗯那个', '全书简介');
    expect([field.text, d.view.note]).toEqual([text, note]);
    const shown = notice[0] === 'tip' ? tips.map((t) => ['tip', ...t]) : toasts;
    expect(shown).toEqual([notice]);
  });

  it('a clean-up answering after the button is gone does nothing', async () => {
    let answer: (v: string) => void = () => {};
    const cleanup = () => new Promise<string | null>((r) => (answer = r));
    const { d, rec, field, toasts } = setup({ polish: true, cleanup });
    d.toggle();
    rec.say('原话');
    rec.stop();
    d.dispose();
    answer('晚到的清洗');
    await new Promise((r) => setTimeout(r, 0));
    expect([field.text, toasts]).toEqual(['原话', []]);
  });

  it('leaving stops recognition and ignores its late events', () => {
    const { d, rec, field } = setup();
    d.toggle();
    d.dispose();
    expect(rec.aborted).toBe(1);
    rec.say('迟到');
    expect(field.text).toBe('');
  });

  it('texts', () => {
    expect(dictationTooltip('listening', true)).toBe('正在聆听…再点结束');
    expect(dictationTooltip('polishing', false)).toBe('正在用 AI 清洗结果…');
    expect(dictationTooltip('idle', true)).toBe('语音输入（点一下开始说话，识别后自动校正）');
    expect(dictationTooltip('idle', false)).toBe('语音输入（点一下开始说话）');
    expect([dictationLabel(true), dictationLabel(false)]).toEqual(['语音输入（带 AI 清洗）', '语音输入']);
    expect(cleanupMessages('嗯你好', '')[1]!.content).toBe('【字段类型】用户文本\n【待清洗】\n嗯你好');
    expect([
      cleanupTokenLimit('a'),
      cleanupTokenLimit('a'.repeat(100)),
      cleanupTokenLimit('a'.repeat(1000)),
    ]).toEqual([80, 150, 1024]);
  });
});

describe('recognition adapter', () => {
  it('takes the standard or the prefixed constructor, and a test stand-in', () => {
    const g = globalThis as Record<string, unknown>;
    expect(recognitionFactory()).toBeNull();
    class Prefixed {}
    g.webkitSpeechRecognition = Prefixed;
    try {
      expect(recognitionFactory()!()).toBeInstanceOf(Prefixed);
      const fake = new FakeRecognition();
      setRecognitionFactory(() => fake);
      expect(recognitionFactory()!()).toBe(fake);
      setRecognitionFactory(null);
      expect(recognitionFactory()).toBeNull();
    } finally {
      setRecognitionFactory(undefined);
      delete g.webkitSpeechRecognition;
    }
  });
});
