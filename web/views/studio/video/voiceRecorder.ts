// Voice input of the video studio: the microphone recorded as 16-bit mono PCM, sent as a WAV to
// the service's recogniser, the answer corrected by the voice rules and put into the prompt.
import { apiPost, UNKNOWN_ERROR } from '@/api';
import type { Notices } from '@/composables/useFeedback';
import { bytesToBase64 } from '@/desktop/archiveFs';
import { isDesktop } from '@/desktop/bridge';
import { fetchCapabilities } from '@/stores/textPricing';
import { applyVoiceRules, hasActiveVoiceRules, loadVoiceRules, type VoiceRules } from '@/stores/voiceRules';

export const RECORD_RATE = 16_000;
export const BLOCK_SAMPLES = 4_096;
export const DEFAULT_MAX_SECONDS = 60;
export const MIN_SECONDS = 0.4;
export const TRANSCRIBE_TIMEOUT_MS = 90_000;
export const NOTE_MS = 3_200;

export const ASR_OFF_TEXT = '语音识别未在服务端启用（后台 model.asr 相关配置）';
export const TOO_SHORT_TEXT = '太短了 —— 说完再点一下结束';
export const NOT_HEARD_TEXT = '没听清 —— 请再说一次';
export const READ_FAILED_TEXT = '录音读取失败';

export interface AsrCapability {
  enabled: boolean;
  maxSeconds: number;
}

/** The recogniser's switch and longest recording from the capabilities answer. */
export function asrCapability(caps: unknown): AsrCapability {
  const asr = (caps && typeof caps === 'object' ? (caps as { asr?: unknown }).asr : null) as
    { enabled?: unknown; maxSeconds?: unknown } | null | undefined;
  const max = Number(asr?.maxSeconds);
  return {
    enabled: asr?.enabled !== false,
    maxSeconds: Number.isFinite(max) && max > 0 ? max : DEFAULT_MAX_SECONDS,
  };
}

let capabilityOnce: Promise<AsrCapability> | null = null;

/** Read once per page; a failed read counts as on with the default length. */
export function loadAsrCapability(read: () => Promise<unknown> = fetchCapabilities): Promise<AsrCapability> {
  if (!capabilityOnce) {
    capabilityOnce = read().then(asrCapability, () => asrCapability(null));
  }
  return capabilityOnce;
}

export function resetAsrCapability(): void {
  capabilityOnce = null;
}

export function noMicrophoneText(secure: boolean): string {
  return secure
    ? '当前浏览器不提供录音接口，请改用桌面客户端'
    : '录音需要 HTTPS 访问：当前地址不是安全连接，浏览器不开放麦克风';
}

/** Why the microphone could not be opened, by the error's name. */
export function microphoneRefusal(error: unknown, desktop: boolean): string {
  const name = (error as { name?: unknown } | null)?.name;
  switch (name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return desktop
        ? '麦克风被拒绝：请在系统「设置 → 隐私和安全性 → 麦克风」里允许桌面应用访问，然后重开本应用'
        : '麦克风被拒绝：点地址栏左侧的锁 / 设置图标，把「麦克风」改为「允许」，然后刷新页面';
    case 'NotFoundError':
    case 'DevicesNotFoundError':
      return '没有检测到麦克风设备';
    case 'NotReadableError':
    case 'TrackStartError':
      return '麦克风被其他程序占用，关掉占用它的程序再试';
    case 'OverconstrainedError':
    case 'ConstraintNotSatisfiedError':
      return '麦克风不支持所需的录音参数';
    default:
      return `无法启动录音（${typeof name === 'string' && name ? name : UNKNOWN_ERROR}）`;
  }
}

/** Samples clamped to [-1, 1] as signed 16-bit: negative × 32768, positive × 32767. */
export function floatToPcm16(samples: ArrayLike<number>): Int16Array {
  const out = new Int16Array(samples.length);
  for (let i = 0; i < samples.length; i++) {
    const raw = Number(samples[i]);
    const s = Number.isNaN(raw) ? 0 : Math.max(-1, Math.min(1, raw));
    out[i] = s < 0 ? Math.round(s * 32768) : Math.round(s * 32767);
  }
  return out;
}

/** A PCM WAV file: 16 bits, mono, at the given rate. */
export function encodeWav(pcm: Int16Array, sampleRate: number): Uint8Array {
  const bytes = new Uint8Array(44 + pcm.length * 2);
  const v = new DataView(bytes.buffer);
  const ascii = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i));
  };
  ascii(0, 'RIFF');
  v.setUint32(4, 36 + pcm.length * 2, true);
  ascii(8, 'WAVE');
  ascii(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, sampleRate, true);
  v.setUint32(28, sampleRate * 2, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  ascii(36, 'data');
  v.setUint32(40, pcm.length * 2, true);
  for (let i = 0; i < pcm.length; i++) v.setInt16(44 + i * 2, pcm[i], true);
  return bytes;
}

/** Joins recorded blocks into one run of samples. */
export function joinBlocks(blocks: readonly Int16Array[]): Int16Array {
  const total = blocks.reduce((n, b) => n + b.length, 0);
  const out = new Int16Array(total);
  let at = 0;
  for (const b of blocks) {
    out.set(b, at);
    at += b.length;
  }
  return out;
}

/** Sends the recording; the recognised text (the answer's `text`, trimmed). */
export async function transcribeVoice(wav: Uint8Array, signal?: AbortSignal): Promise<string> {
  const answer = await apiPost<{ text?: unknown } | null>(
    '/api/v1/asr/transcribe',
    { audio: bytesToBase64(wav), format: 'wav' },
    { silent: true, timeout: TRANSCRIBE_TIMEOUT_MS },
  );
  if (signal?.aborted) return '';
  const text = answer && typeof answer === 'object' ? answer.text : '';
  return typeof text === 'string' ? text.trim() : '';
}

/** The recognised text corrected by the voice rules when they are on for voice. */
export function correctVoiceText(text: string, rules: VoiceRules | null): { text: string; changes: number } {
  if (!rules || !rules.enabled || !rules.onVoice || !hasActiveVoiceRules(rules)) return { text, changes: 0 };
  const got = applyVoiceRules(text, rules);
  return { text: got.text, changes: got.changes.length };
}

export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function recognisedToast(seconds: number): string {
  return seconds >= 3 ? `已识别 ${Math.round(seconds)} 秒语音` : '已识别语音';
}

export function micTitle(state: RecorderState, enabled: boolean): string {
  if (!enabled) return '语音识别未在服务端启用';
  if (state === 'recording') return '正在录音…再点一下结束并识别';
  if (state === 'transcribing') return '正在识别…';
  return '语音输入（点一下开始说话，说完再点一下）';
}

export type RecorderState = 'idle' | 'starting' | 'recording' | 'transcribing';

export interface RecorderDeps {
  /** The prompt box's insertion. */
  insert(text: string): void;
  note(text: string, ms?: number): void;
  feedback: Notices;
  onState(state: RecorderState, seconds: number): void;
  capability?: () => Promise<AsrCapability>;
  transcribe?: (wav: Uint8Array, signal: AbortSignal) => Promise<string>;
  loadRules?: () => VoiceRules;
  mediaDevices?: Pick<MediaDevices, 'getUserMedia'> | null;
  audioContext?: (rate: number | undefined) => AudioContext;
  desktop?: boolean;
  secure?: boolean;
}

/**
 * One recording at a time: microphone → script processor blocks at 16 kHz (the device's own rate
 * when 16 kHz cannot be had) → WAV → the recogniser. `dispose` releases the microphone and the
 * audio context and drops any answer still on its way.
 */
export class VoiceRecorder {
  state: RecorderState = 'idle';
  seconds = 0;
  private stream: MediaStream | null = null;
  private ctx: AudioContext | null = null;
  private node: ScriptProcessorNode | null = null;
  private blocks: Int16Array[] = [];
  private rate = RECORD_RATE;
  private rules: VoiceRules | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private maxSeconds = DEFAULT_MAX_SECONDS;
  private abort = new AbortController();
  private disposed = false;

  constructor(private readonly deps: RecorderDeps) {}

  private set(state: RecorderState) {
    this.state = state;
    this.deps.onState(state, this.seconds);
  }

  async press(): Promise<void> {
    if (this.disposed) return;
    if (this.state === 'recording') return this.stop(false);
    if (this.state !== 'idle') return;
    const cap = await (this.deps.capability ?? loadAsrCapability)();
    if (this.disposed) return;
    if (!cap.enabled) {
      this.deps.note(ASR_OFF_TEXT);
      return;
    }
    this.maxSeconds = cap.maxSeconds;
    await this.start();
  }

  private async start(): Promise<void> {
    const devices =
      this.deps.mediaDevices !== undefined
        ? this.deps.mediaDevices
        : typeof navigator !== 'undefined'
          ? navigator.mediaDevices
          : null;
    if (!devices?.getUserMedia) {
      const secure = this.deps.secure ?? (typeof window !== 'undefined' && window.isSecureContext);
      this.deps.note(noMicrophoneText(secure));
      return;
    }
    this.rules = (this.deps.loadRules ?? loadVoiceRules)();
    this.set('starting');
    let stream: MediaStream;
    try {
      stream = await devices.getUserMedia({
        audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
      });
    } catch (e) {
      this.set('idle');
      if (!this.disposed) this.deps.note(microphoneRefusal(e, this.deps.desktop ?? isDesktop()), 5_000);
      return;
    }
    if (this.disposed) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    this.stream = stream;
    try {
      this.ctx = this.openContext();
      this.rate = this.ctx.sampleRate || RECORD_RATE;
      const source = this.ctx.createMediaStreamSource(stream);
      const node = this.ctx.createScriptProcessor(BLOCK_SAMPLES, 1, 1);
      const mute = this.ctx.createGain();
      mute.gain.value = 0;
      node.onaudioprocess = (ev) => {
        if (this.state !== 'recording') return;
        this.blocks.push(floatToPcm16(ev.inputBuffer.getChannelData(0)));
      };
      source.connect(node);
      node.connect(mute);
      mute.connect(this.ctx.destination);
      this.node = node;
    } catch (e) {
      this.release();
      this.set('idle');
      this.deps.note(microphoneRefusal(e, this.deps.desktop ?? isDesktop()), 5_000);
      return;
    }
    this.blocks = [];
    this.seconds = 0;
    const started = Date.now();
    this.timer = setInterval(() => {
      this.seconds = (Date.now() - started) / 1000;
      this.deps.onState(this.state, this.seconds);
      if (this.seconds >= this.maxSeconds) void this.stop(true);
    }, 200);
    this.set('recording');
  }

  private openContext(): AudioContext {
    const make =
      this.deps.audioContext ??
      ((rate: number | undefined) => new AudioContext(rate ? { sampleRate: rate } : undefined));
    try {
      return make(RECORD_RATE);
    } catch {
      return make(undefined);
    }
  }

  private release(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    if (this.node) this.node.onaudioprocess = null;
    this.node?.disconnect();
    this.node = null;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    const ctx = this.ctx;
    this.ctx = null;
    if (ctx && ctx.state !== 'closed') void ctx.close().catch(() => undefined);
  }

  async stop(auto: boolean): Promise<void> {
    if (this.state !== 'recording') return;
    const pcm = joinBlocks(this.blocks);
    this.blocks = [];
    const rate = this.rate;
    this.release();
    const seconds = pcm.length / rate;
    if (pcm.length === 0 || seconds < MIN_SECONDS) {
      this.set('idle');
      this.deps.note(TOO_SHORT_TEXT);
      return;
    }
    let wav: Uint8Array;
    try {
      wav = encodeWav(pcm, rate);
    } catch {
      this.set('idle');
      this.deps.note(READ_FAILED_TEXT);
      return;
    }
    this.set('transcribing');
    const signal = this.abort.signal;
    let text: string;
    try {
      text = await (this.deps.transcribe ?? transcribeVoice)(wav, signal);
    } catch (e) {
      if (this.disposed || signal.aborted) return;
      this.set('idle');
      const msg = (e instanceof Error && e.message) || '识别失败';
      this.deps.note(msg, 5_000);
      this.deps.feedback.fail('语音识别失败：', msg);
      return;
    }
    if (this.disposed || signal.aborted) return;
    this.set('idle');
    if (!text) {
      this.deps.note(NOT_HEARD_TEXT);
      return;
    }
    const fixed = correctVoiceText(text, this.rules);
    this.deps.insert(fixed.text);
    if (fixed.changes > 0) this.deps.note(`已校正 ${fixed.changes} 处`);
    else if (auto) this.deps.note(`已录满 ${Math.round(this.maxSeconds)} 秒，自动结束`);
    this.deps.feedback.toast('success', recognisedToast(seconds));
  }

  dispose(): void {
    this.disposed = true;
    this.abort.abort();
    this.release();
  }
}
