import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultVoiceRules } from '@/stores/voiceRules';
import {
  ASR_OFF_TEXT,
  NOT_HEARD_TEXT,
  TOO_SHORT_TEXT,
  VoiceRecorder,
  asrCapability,
  clockText,
  correctVoiceText,
  encodeWav,
  floatToPcm16,
  loadAsrCapability,
  microphoneRefusal,
  noMicrophoneText,
  recognisedToast,
  resetAsrCapability,
  type RecorderDeps,
} from './voiceRecorder';
import { noticesThrough } from '@/composables/useFeedback';

afterEach(() => resetAsrCapability());

describe('samples and files', () => {
  it.each([
    [1, 32767],
    [-1, -32768],
    [0, 0],
    [2.5, 32767],
    [-7, -32768],
    [0.5, 16384],
    [-0.5, -16384],
    [Number.NaN, 0],
  ])('floatToPcm16(%d) = %d', (v, want) => expect(floatToPcm16([v])[0]).toBe(want));

  it('a WAV header of 16-bit mono PCM at the rate, the samples little-endian', () => {
    const wav = encodeWav(new Int16Array([1, -2]), 16_000);
    const v = new DataView(wav.buffer);
    const ascii = (at: number) => String.fromCharCode(...wav.slice(at, at + 4));
    expect([ascii(0), v.getUint32(4, true), ascii(8), ascii(12), ascii(36), v.getUint32(40, true)]).toEqual([
      'RIFF',
      40,
      'WAVE',
      'fmt ',
      'data',
      4,
    ]);
    expect([
      v.getUint16(20, true),
      v.getUint16(22, true),
      v.getUint32(24, true),
      v.getUint16(34, true),
    ]).toEqual([1, 1, 16_000, 16]);
    expect([v.getInt16(44, true), v.getInt16(46, true)]).toEqual([1, -2]);
  });
});

describe('capabilities and texts', () => {
  it.each([
    [{ asr: { enabled: false, maxSeconds: 30 } }, { enabled: false, maxSeconds: 30 }],
    [{ asr: { maxSeconds: 0 } }, { enabled: true, maxSeconds: 60 }],
    [{ asr: { maxSeconds: -5 } }, { enabled: true, maxSeconds: 60 }],
    [{}, { enabled: true, maxSeconds: 60 }],
    [null, { enabled: true, maxSeconds: 60 }],
  ])('%j', (caps, want) => expect(asrCapability(caps)).toEqual(want));

  it('are read once per page', async () => {
    const read = vi.fn(async () => ({ asr: { enabled: true, maxSeconds: 12 } }));
    await loadAsrCapability(read);
    expect(await loadAsrCapability(read)).toEqual({ enabled: true, maxSeconds: 12 });
    expect(read).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'NotAllowedError',
      true,
      '麦克风被拒绝：请在系统「设置 → 隐私和安全性 → 麦克风」里允许桌面应用访问，然后重开本应用',
    ],
    [
      'NotAllowedError',
      false,
      '麦克风被拒绝：点地址栏左侧的锁 / 设置图标，把「麦克风」改为「允许」，然后刷新页面',
    ],
    ['NotFoundError', false, '没有检测到麦克风设备'],
    ['NotReadableError', false, '麦克风被其他程序占用，关掉占用它的程序再试'],
    ['OverconstrainedError', false, '麦克风不支持所需的录音参数'],
    ['AbortError', false, '无法启动录音（AbortError）'],
  ])('refusal %s (desktop %s)', (name, desktop, want) =>
    expect(microphoneRefusal(new DOMException('x', name), desktop)).toBe(want),
  );

  it('other texts', () => {
    expect(noMicrophoneText(true)).toBe('当前浏览器不提供录音接口，请改用桌面客户端');
    expect(noMicrophoneText(false)).toBe('录音需要 HTTPS 访问：当前地址不是安全连接，浏览器不开放麦克风');
    expect([clockText(0), clockText(65.7)]).toEqual(['0:00', '1:05']);
    expect([recognisedToast(3.4), recognisedToast(2.9)]).toEqual(['已识别 3 秒语音', '已识别语音']);
  });

  it('the voice rules apply only when on and for voice', () => {
    const rules = {
      ...defaultVoiceRules,
      enabled: true,
      onVoice: true,
      replaces: [{ id: 'r', from: '按耐', to: '按捺', enabled: true }],
    };
    expect(correctVoiceText('按耐不住', rules as never)).toEqual({ text: '按捺不住', changes: 1 });
    expect(correctVoiceText('按耐不住', { ...rules, onVoice: false } as never)).toEqual({
      text: '按耐不住',
      changes: 0,
    });
    expect(correctVoiceText('按耐不住', null)).toEqual({ text: '按耐不住', changes: 0 });
  });
});

describe('VoiceRecorder', () => {
  function fakeAudio(blockSeconds: number, blocks: number) {
    const tracks = [{ stop: vi.fn() }];
    let processor: { onaudioprocess: ((e: unknown) => void) | null } | null = null;
    const ctx = {
      sampleRate: 16_000,
      state: 'running',
      destination: {},
      close: vi.fn(async () => undefined),
      createMediaStreamSource: () => ({ connect: vi.fn() }),
      createGain: () => ({ gain: { value: 1 }, connect: vi.fn() }),
      createScriptProcessor: () =>
        (processor = { onaudioprocess: null, connect: vi.fn(), disconnect: vi.fn() } as never),
    };
    const feed = () => {
      for (let i = 0; i < blocks; i++) {
        const data = new Float32Array(Math.round(16_000 * blockSeconds)).fill(0.25);
        processor!.onaudioprocess!({ inputBuffer: { getChannelData: () => data } });
      }
    };
    return {
      tracks,
      ctx,
      feed,
      mediaDevices: {
        getUserMedia: vi.fn(async () => ({ getTracks: () => tracks }) as unknown as MediaStream),
      },
    };
  }

  function recorder(audio: ReturnType<typeof fakeAudio>, extra: Partial<RecorderDeps> = {}) {
    const notes: string[] = [];
    const inserted: string[] = [];
    const toasts: string[] = [];
    const r = new VoiceRecorder({
      insert: (t) => void inserted.push(t),
      note: (t) => void notes.push(t),
      feedback: noticesThrough((_type, t) => void toasts.push(t)),
      onState: () => undefined,
      capability: async () => ({ enabled: true, maxSeconds: 60 }),
      loadRules: () => ({ ...defaultVoiceRules }) as never,
      mediaDevices: audio.mediaDevices,
      audioContext: () => audio.ctx as unknown as AudioContext,
      desktop: false,
      secure: true,
      ...extra,
    });
    return { r, notes, inserted, toasts };
  }

  it('records, sends a WAV of the recording, inserts the text and releases the microphone', async () => {
    const audio = fakeAudio(0.5, 8);
    const wavs: Uint8Array[] = [];
    const { r, inserted, toasts } = recorder(audio, {
      transcribe: async (wav) => (wavs.push(wav), '一只橘猫'),
    });
    await r.press();
    expect(r.state).toBe('recording');
    audio.feed();
    await r.press();
    expect(inserted).toEqual(['一只橘猫']);
    expect(toasts).toEqual(['已识别 4 秒语音']);
    expect(wavs[0]!.length).toBe(44 + 16_000 * 4 * 2);
    expect(audio.tracks[0]!.stop).toHaveBeenCalled();
    expect(audio.ctx.close).toHaveBeenCalled();
  });

  it.each([
    ['too short', 0.1, 3, '', TOO_SHORT_TEXT],
    ['nothing heard', 0.5, 2, '', NOT_HEARD_TEXT],
  ])('%s', async (_l, secs, blocks, answer, note) => {
    const audio = fakeAudio(secs, blocks);
    const transcribe = vi.fn(async () => answer);
    const { r, notes, inserted } = recorder(audio, { transcribe });
    await r.press();
    audio.feed();
    await r.press();
    expect(notes).toEqual([note]);
    expect(inserted).toEqual([]);
    if (note === TOO_SHORT_TEXT) expect(transcribe).not.toHaveBeenCalled();
  });

  it('recognition switched off, a refused microphone', async () => {
    const off = recorder(fakeAudio(1, 1), { capability: async () => ({ enabled: false, maxSeconds: 60 }) });
    await off.r.press();
    expect(off.notes).toEqual([ASR_OFF_TEXT]);
    const audio = fakeAudio(1, 1);
    audio.mediaDevices.getUserMedia.mockRejectedValueOnce(new DOMException('no', 'NotFoundError'));
    const refused = recorder(audio);
    await refused.r.press();
    expect(refused.notes).toEqual(['没有检测到麦克风设备']);
    expect(refused.r.state).toBe('idle');
  });

  it('an answer that arrives after the button went inserts and shows nothing', async () => {
    const audio = fakeAudio(0.5, 4);
    let answer: (t: string) => void = () => undefined;
    const { r, inserted, toasts, notes } = recorder(audio, {
      transcribe: () => new Promise<string>((ok) => (answer = ok)),
    });
    await r.press();
    audio.feed();
    const stopping = r.press();
    r.dispose();
    answer('迟到的识别');
    await stopping;
    expect([inserted, toasts, notes]).toEqual([[], [], []]);
  });

  it('the button going while it records releases the microphone and the audio context', async () => {
    const audio = fakeAudio(0.5, 2);
    const transcribe = vi.fn(async () => 'x');
    const { r } = recorder(audio, { transcribe });
    await r.press();
    expect(r.state).toBe('recording');
    r.dispose();
    expect(audio.tracks[0]!.stop).toHaveBeenCalled();
    expect(audio.ctx.close).toHaveBeenCalled();
    await r.press();
    expect(transcribe).not.toHaveBeenCalled();
  });
});
