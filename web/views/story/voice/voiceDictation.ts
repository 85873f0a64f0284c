// Dictation into one text field: the growing transcript is written into the field as the user
// speaks, corrected with the voice rules, and, where the field asks for it, cleaned by the
// language model at the end. The voice button holds one of these and shows its `view`.
import { llmChatContent, type LlmChatMessage } from '@/api/client';
import { fetchCapabilities } from '@/stores/textPricing';
import { recognitionFactory, type Recognition, type RecognitionFactory } from './speechRecognition';
import { applyVoiceRules, hasActiveVoiceRules, loadVoiceRules, type VoiceRules } from '@/stores/voiceRules';
import type { Notices } from '@/composables/useFeedback';

export const VOICE_UNSUPPORTED = '当前环境不支持语音输入';
export const TIP_MS = 2600;

export const CLEANUP_SYSTEM =
  '你是语音识别文本的清洗助手。任务：仅修正错别字、断句错误与明显标点，删除无意义的口头语（嗯、啊、呃、那个、然后等填充词），严格保留用户的原意、专业术语、人名、地名、口吻与长度。只返回清洗后的最终文本，不要任何解释、不要任何前后缀、不要 Markdown 围栏。';

export function cleanupMessages(text: string, hint?: string): LlmChatMessage[] {
  return [
    { role: 'system', content: CLEANUP_SYSTEM },
    { role: 'user', content: `【字段类型】${hint || '用户文本'}\n【待清洗】\n${text}` },
  ];
}

export function cleanupTokenLimit(text: string): number {
  return Math.min(1024, Math.max(80, Math.floor(1.5 * text.length)));
}

/** The model's cleaned transcript, or null when the model is off, the call fails or it answers nothing. */
export async function aiCleanupTranscript(text: string, hint?: string): Promise<string | null> {
  try {
    const caps = await fetchCapabilities();
    if (!caps?.llm?.enabled) return null;
    const answer = await llmChatContent(cleanupMessages(text, hint), {
      temperature: 0.2,
      maxTokens: cleanupTokenLimit(text),
      thinking: 'disabled',
    });
    return answer.trim() || null;
  } catch {
    return null;
  }
}

/** The field's text as the base of a dictation: a space unless empty or ending a line or sentence. */
export function dictationBase(text: string): string {
  return text === '' || /[\n。！？]$/.test(text) ? text : text + ' ';
}

export function rulesForVoice(rules: VoiceRules): boolean {
  return rules.onVoice && hasActiveVoiceRules(rules);
}

export type DictationState = 'idle' | 'listening' | 'polishing';

export function dictationTooltip(state: DictationState, rulesActive: boolean): string {
  if (state === 'listening') return '正在聆听…再点结束';
  if (state === 'polishing') return '正在用 AI 清洗结果…';
  return rulesActive ? '语音输入（点一下开始说话，识别后自动校正）' : '语音输入（点一下开始说话）';
}

export function dictationLabel(polish: boolean): string {
  return polish ? '语音输入（带 AI 清洗）' : '语音输入';
}

export interface DictationView {
  state: DictationState;
  /** "校正 <n> 处", "已 AI 清洗" or null. */
  note: string | null;
  canUndo: boolean;
}

export interface DictationDeps {
  getText(): string;
  setText(text: string): void;
  polish?: boolean;
  polishHint?: string;
  tip(text: string, ms?: number): void;
  feedback: Notices;
  factory?: () => RecognitionFactory | null;
  loadRules?: () => VoiceRules;
  cleanup?: (text: string, hint?: string) => Promise<string | null>;
}

export class Dictation {
  private rec: Recognition | null = null;
  private base = '';
  private transcript = '';
  private interim = '';
  private rules: VoiceRules | null = null;
  private disposed = false;

  constructor(
    private readonly deps: DictationDeps,
    readonly view: DictationView = { state: 'idle', note: null, canUndo: false },
  ) {}

  /** Starts listening, or stops when listening; nothing while the clean-up runs. */
  toggle(): void {
    if (this.disposed) return;
    if (this.view.state === 'listening') this.rec?.stop();
    else if (this.view.state === 'idle') this.start();
  }

  private corrected(text: string): { text: string; changes: number } {
    const r = this.rules;
    if (!r || !rulesForVoice(r)) return { text, changes: 0 };
    const got = applyVoiceRules(text, r);
    return { text: got.text, changes: got.changes.length };
  }

  private start(): void {
    const factory = (this.deps.factory ?? recognitionFactory)();
    if (!factory) {
      this.deps.tip(VOICE_UNSUPPORTED);
      this.deps.feedback.toast('warning', VOICE_UNSUPPORTED);
      return;
    }
    this.rules = (this.deps.loadRules ?? loadVoiceRules)();
    this.base = dictationBase(this.deps.getText());
    this.transcript = '';
    this.interim = '';
    this.view.note = null;
    this.view.canUndo = false;
    let rec: Recognition;
    try {
      rec = factory();
      rec.lang = 'zh-CN';
      rec.continuous = true;
      rec.interimResults = true;
      rec.onresult = (e) => this.onResult(rec, e.resultIndex, e.results);
      rec.onerror = (e) => this.onError(rec, e.error);
      rec.onend = () => void this.onEnd(rec);
      this.rec = rec;
      this.view.state = 'listening';
      rec.start();
    } catch {
      this.rec = null;
      this.view.state = 'idle';
      this.deps.tip('无法启动语音识别，请重试');
    }
  }

  private onResult(
    rec: Recognition,
    from: number,
    results: ArrayLike<{ isFinal: boolean; [i: number]: { transcript: string } }>,
  ): void {
    if (rec !== this.rec || this.disposed) return;
    let interim = '';
    for (let i = from; i < results.length; i++) {
      const r = results[i]!;
      const text = r[0]?.transcript ?? '';
      if (r.isFinal) this.transcript += text;
      else interim += text;
    }
    this.interim = interim;
    const c = this.corrected(this.transcript + this.interim);
    this.deps.setText(this.base + c.text);
    if (c.changes > 0) {
      this.view.note = `校正 ${c.changes} 处`;
      this.view.canUndo = true;
    }
  }

  private onError(rec: Recognition, error: string): void {
    if (rec !== this.rec || this.disposed) return;
    if (error === 'not-allowed' || error === 'service-not-allowed')
      this.deps.tip('麦克风不可用，请允许本应用使用麦克风');
    else if (error !== 'no-speech' && error !== 'aborted') this.deps.tip('语音识别失败，请重试');
  }

  private async onEnd(rec: Recognition): Promise<void> {
    if (rec !== this.rec || this.disposed) return;
    this.rec = null;
    this.interim = '';
    const raw = this.transcript;
    if (raw.trim() === '') {
      this.view.note = null;
      this.view.canUndo = false;
      this.view.state = 'idle';
      return;
    }
    const trimmed = raw.trim();
    let cleaned: string | null = null;
    if (this.deps.polish) {
      this.view.state = 'polishing';
      cleaned = await (this.deps.cleanup ?? aiCleanupTranscript)(trimmed, this.deps.polishHint);
      // The button is gone: the answer has nowhere to go.
      if (this.disposed) return;
      if (cleaned) this.deps.feedback.toast('success', '已用云端 AI 清洗识别结果', { duration: 1500 });
      else this.deps.tip('云端清洗未启用或失败，已保留识别结果', 3000);
    }
    const c = this.corrected(cleaned ?? raw);
    if (c.changes > 0) {
      this.view.note = `校正 ${c.changes} 处`;
      this.view.canUndo = true;
    } else if (cleaned && cleaned !== trimmed) {
      this.view.note = '已 AI 清洗';
      this.view.canUndo = true;
    } else {
      this.view.note = null;
      this.view.canUndo = false;
    }
    this.deps.setText(this.base + c.text);
    this.view.state = 'idle';
  }

  /** Back to what was recognised, before corrections and clean-up. */
  undo(): void {
    if (this.disposed || !this.view.canUndo) return;
    this.deps.setText(this.base + this.transcript);
    this.view.note = null;
    this.view.canUndo = false;
    this.deps.feedback.toast('success', '已恢复识别原文', { duration: 1500 });
  }

  /** The button goes away: recognition stops and late events and answers are ignored. */
  dispose(): void {
    this.disposed = true;
    const rec = this.rec;
    this.rec = null;
    if (rec) {
      rec.onresult = null;
      rec.onerror = null;
      rec.onend = null;
      try {
        rec.abort();
      } catch {
        /* already stopped */
      }
    }
  }
}
