// @vitest-environment happy-dom
// The voice button over a replaced recognition, and the rules editor's save.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import VoiceButton from './VoiceButton.vue';
import VoiceRulesButton from './VoiceRulesButton.vue';
import { setRecognitionFactory, type Recognition } from './speechRecognition';
import { VOICE_RULES_KEY, loadVoiceRules } from '@/stores/voiceRules';

afterEach(() => {
  setRecognitionFactory(undefined);
  localStorage.clear();
  vi.restoreAllMocks();
  document.body.innerHTML = '';
});

function fakeRecognition() {
  const made: Recognition[] = [];
  setRecognitionFactory(() => {
    const r: Recognition = {
      lang: '',
      continuous: false,
      interimResults: false,
      onresult: null,
      onerror: null,
      onend: null,
      start: () => undefined,
      stop: () => r.onend?.(),
      abort: () => undefined,
    };
    made.push(r);
    return r;
  });
  return made;
}

function field(initial: string) {
  let text = initial;
  return { props: { getText: () => text, setText: (t: string) => void (text = t) }, text: () => text };
}

describe('VoiceButton', () => {
  it('without recognition it says so and writes nothing', async () => {
    setRecognitionFactory(null);
    const f = field('开头');
    const w = mount(VoiceButton, { props: f.props, attachTo: document.body });
    await w.find('[data-testid=voice-button]').trigger('click');
    expect(w.find('[data-testid=voice-tip]').text()).toBe('当前环境不支持语音输入');
    expect(f.text()).toBe('开头');
    w.unmount();
  });

  it('corrects the transcript with the rules, shows the count and undoes it', async () => {
    localStorage.setItem(VOICE_RULES_KEY, JSON.stringify({ replaces: [{ from: '按耐', to: '按捺' }] }));
    const made = fakeRecognition();
    const f = field('她说。');
    const w = mount(VoiceButton, { props: f.props, attachTo: document.body });
    await w.find('[data-testid=voice-button]').trigger('click');
    const rec = made[0]!;
    expect([rec.lang, rec.continuous, rec.interimResults]).toEqual(['zh-CN', true, true]);
    rec.onresult!({
      resultIndex: 0,
      results: [Object.assign([{ transcript: '按耐不住' }], { isFinal: true })],
    });
    rec.stop();
    await flushPromises();
    expect(f.text()).toBe('她说。按捺不住');
    expect(w.find('[data-testid=voice-note]').text()).toContain('校正 1 处');
    await w.find('[data-testid=voice-undo]').trigger('click');
    expect(f.text()).toBe('她说。按耐不住');
    expect(w.find('[data-testid=voice-note]').exists()).toBe(false);
    w.unmount();
  });
});

describe('VoiceRulesButton', () => {
  it('a refused save warns and keeps the editor open with the working copy', async () => {
    const w = mount(VoiceRulesButton, { attachTo: document.body });
    await w.find('[data-testid=voice-rules-button]').trigger('click');
    await w.find('[data-testid=vr-add-replace]').trigger('click');
    await w.find('[data-testid=vr-from]').setValue('在坐');
    await w.find('[data-testid=vr-to]').setValue('在座');
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    await w.find('[data-testid=vr-save]').trigger('click');
    expect(document.body.textContent).toContain('校正规则没能保存');
    expect(w.find('[data-testid=voice-rules-editor]').exists()).toBe(true);
    expect((w.find('[data-testid=vr-from]').element as HTMLInputElement).value).toBe('在坐');
    expect(w.emitted('change')).toBeUndefined();

    setItem.mockRestore();
    await w.find('[data-testid=vr-save]').trigger('click');
    expect(w.find('[data-testid=voice-rules-editor]').exists()).toBe(false);
    expect(loadVoiceRules().replaces.map((r) => [r.from, r.to])).toEqual([['在坐', '在座']]);
    expect(w.emitted('change')).toHaveLength(1);
    w.unmount();
  });
});
