// The user's dictation corrections: literal replacements for words that speech recognition gets
// wrong, and a pronoun rule that picks 他 or 她 from the nearest character name before it. Kept in
// local storage; applied to dictation and to polished chapters.
import { readLocal, writeLocalStrict } from '@/api/storage';
import { TYPO_PAIRS } from '@/domain/textAnalysis';
import { isRecord, textOf } from '@/domain/guards';

export const VOICE_RULES_KEY = 'quorix_voice_rules';

export type VoiceGender = 'male' | 'female';

export interface VoiceReplace {
  id: string;
  from: string;
  to: string;
  enabled: boolean;
}

export interface VoiceChar {
  id: string;
  name: string;
  gender: VoiceGender;
  enabled: boolean;
}

export interface VoiceRules {
  enabled: boolean;
  onVoice: boolean;
  onAiPolish: boolean;
  replaces: VoiceReplace[];
  chars: VoiceChar[];
  /** The gender used when no name is found before a pronoun; '' leaves the pronoun alone. */
  fallback: '' | VoiceGender;
}

export interface VoiceRuleChange {
  /** Position in the corrected text, in characters (code points). */
  at: number;
  from: string;
  to: string;
  kind: 'replace' | 'pronoun';
  /** For pronouns: the character name that decided, or "默认" for the fallback. */
  by?: string;
}

export const PRONOUN_LOOKBACK = 40;
const STOP_CHARS = new Set(['。', '！', '？', '；', '…', '!', '?', ';', '\n']);
const FALLBACK_BY = '默认';

export const defaultVoiceRules: Readonly<VoiceRules> = Object.freeze({
  enabled: true,
  onVoice: true,
  onAiPolish: true,
  replaces: [],
  chars: [],
  fallback: '',
});

let idCounter = 0;

export function newVoiceRuleId(prefix = 'r'): string {
  idCounter += 1;
  return `${prefix}-${Date.now().toString(36)}-${idCounter}`;
}

// Pairs that would also rewrite correct text are left out of the presets (在次日 is not 再次日,
// 既使 occurs in 既使用); `checkTypos` still lists them, where a person decides.
const PRESET_EXCLUDED: ReadonlySet<string> = new Set(['在次', '既使']);

/** The preset replacements offered by "导入预置库", as fresh enabled rows. */
export function presetReplacements(): Array<{ from: string; to: string }> {
  return TYPO_PAIRS.filter(([from]) => !PRESET_EXCLUDED.has(from)).map(([from, to]) => ({ from, to }));
}

export const PRESET_COUNT = presetReplacements().length;

function idOf(v: unknown, prefix: string): string {
  return typeof v === 'string' && v ? v : newVoiceRuleId(prefix);
}

function hasName(c: { name: string }): boolean {
  return c.name.trim() !== '';
}

/** Missing flags count as on; rows that cannot apply are dropped; every row gets an id. */
export function normalizeVoiceRules(value: unknown): VoiceRules {
  const v = isRecord(value) ? value : {};
  const replaces: VoiceReplace[] = [];
  for (const r of Array.isArray(v.replaces) ? v.replaces : []) {
    if (!isRecord(r)) continue;
    const from = textOf(r.from);
    const to = textOf(r.to);
    if (!from || !to || from === to) continue;
    replaces.push({ id: idOf(r.id, 'rp'), from, to, enabled: r.enabled !== false });
  }
  const chars: VoiceChar[] = [];
  for (const c of Array.isArray(v.chars) ? v.chars : []) {
    if (!isRecord(c)) continue;
    const name = textOf(c.name);
    if (!hasName({ name })) continue;
    chars.push({
      id: idOf(c.id, 'ch'),
      name,
      gender: c.gender === 'female' ? 'female' : 'male',
      enabled: c.enabled !== false,
    });
  }
  return {
    enabled: v.enabled !== false,
    onVoice: v.onVoice !== false,
    onAiPolish: v.onAiPolish !== false,
    replaces,
    chars,
    fallback: v.fallback === 'male' || v.fallback === 'female' ? v.fallback : '',
  };
}

export function loadVoiceRules(): VoiceRules {
  const raw = readLocal(VOICE_RULES_KEY);
  if (raw === null) return normalizeVoiceRules(defaultVoiceRules);
  try {
    return normalizeVoiceRules(JSON.parse(raw));
  } catch {
    return normalizeVoiceRules(defaultVoiceRules);
  }
}

/** Normalises and stores the rules; false when the storage refused them (none, quota). */
export function saveVoiceRules(rules: VoiceRules): boolean {
  try {
    writeLocalStrict(VOICE_RULES_KEY, JSON.stringify(normalizeVoiceRules(rules)));
    return true;
  } catch {
    return false;
  }
}

function activeReplaces(rules: VoiceRules): VoiceReplace[] {
  return rules.replaces.filter((r) => r.enabled && r.from !== '' && r.from !== r.to);
}

function activeChars(rules: VoiceRules): VoiceChar[] {
  return rules.chars.filter((c) => c.enabled && hasName(c));
}

export function hasActiveVoiceRules(rules: VoiceRules): boolean {
  return rules.enabled && (activeReplaces(rules).length > 0 || activeChars(rules).length > 0);
}

function startsAt(text: readonly string[], at: number, word: readonly string[]): boolean {
  if (at + word.length > text.length) return false;
  for (let i = 0; i < word.length; i++) if (text[at + i] !== word[i]) return false;
  return true;
}

function byLengthDesc<T>(items: T[], len: (t: T) => number): T[] {
  return items
    .map((item, i) => ({ item, i, n: len(item) }))
    .sort((a, b) => b.n - a.n || a.i - b.i)
    .map((x) => x.item);
}

export function applyVoiceRules(
  text: string,
  rules: VoiceRules,
): { text: string; changes: VoiceRuleChange[] } {
  if (!text || !hasActiveVoiceRules(rules)) return { text, changes: [] };
  const changes: VoiceRuleChange[] = [];
  const src = Array.from(text);
  const reps = byLengthDesc(
    activeReplaces(rules).map((r) => ({ r, from: Array.from(r.from), to: Array.from(r.to) })),
    (x) => x.from.length,
  );
  const out: string[] = [];
  const replaced: boolean[] = [];
  for (let i = 0; i < src.length;) {
    const hit = reps.find((x) => startsAt(src, i, x.from));
    if (!hit) {
      out.push(src[i]!);
      replaced.push(false);
      i += 1;
      continue;
    }
    changes.push({ at: out.length, from: hit.r.from, to: hit.r.to, kind: 'replace' });
    for (const ch of hit.to) {
      out.push(ch);
      replaced.push(true);
    }
    i += hit.from.length;
  }

  const names = byLengthDesc(
    activeChars(rules).map((c) => ({ c, name: Array.from(c.name) })),
    (x) => x.name.length,
  );
  if (names.length > 0) {
    for (let j = 0; j < out.length; j++) {
      const p = out[j];
      if ((p !== '他' && p !== '她') || replaced[j]) continue;
      let gender: VoiceGender | '' = '';
      let by = '';
      for (let k = j - 1; k >= 0 && k >= j - PRONOUN_LOOKBACK; k--) {
        if (STOP_CHARS.has(out[k]!)) break;
        const found = names.find(
          (x) => k + 1 >= x.name.length && startsAt(out, k + 1 - x.name.length, x.name),
        );
        if (found) {
          gender = found.c.gender;
          by = found.c.name;
          break;
        }
      }
      if (!gender && rules.fallback) {
        gender = rules.fallback;
        by = FALLBACK_BY;
      }
      if (!gender) continue;
      const target = gender === 'female' ? '她' : '他';
      if (target === p) continue;
      const plural = out[j + 1] === '们' && !replaced[j + 1] ? '们' : '';
      changes.push({ at: j, from: p + plural, to: target + plural, kind: 'pronoun', by });
      out[j] = target;
      if (plural) j += 1;
    }
  }
  changes.sort((a, b) => a.at - b.at);
  return { text: out.join(''), changes };
}

/** The rules with every preset pair whose `from` is not yet listed appended, and how many were added. */
export function mergePresetReplacements(rules: VoiceRules): { rules: VoiceRules; added: number } {
  const have = new Set(rules.replaces.map((r) => r.from));
  const extra: VoiceReplace[] = [];
  for (const p of presetReplacements()) {
    if (have.has(p.from)) continue;
    have.add(p.from);
    extra.push({ id: newVoiceRuleId('rp'), from: p.from, to: p.to, enabled: true });
  }
  return { rules: { ...rules, replaces: [...rules.replaces, ...extra] }, added: extra.length };
}

// ---- the rules editor's texts ------------------------------------------------------------

/** Rules that count towards the trigger's dot: enabled replacements with a `from`, enabled named characters. */
export function liveRuleCount(rules: VoiceRules): number {
  return (
    rules.replaces.filter((r) => r.enabled && r.from !== '').length +
    rules.chars.filter((c) => c.enabled && hasName(c)).length
  );
}

/** The title of the trigger's dot, or null when no dot shows. */
export function voiceRulesDotTitle(rules: VoiceRules): string | null {
  return rules.enabled ? `${liveRuleCount(rules)} 条规则生效中` : null;
}

export const PRESET_NOTE = `${PRESET_COUNT} 条，只收无歧义的`;

export function presetMergeToast(added: number): string {
  return added > 0 ? `已导入 ${added} 条预置规则` : '预置规则已经全在列表里了';
}

/** The working copy as saved: rows with empty or equal trimmed sides and unnamed characters go. */
export function rulesForSave(rules: VoiceRules): VoiceRules {
  return normalizeVoiceRules({
    ...rules,
    replaces: rules.replaces
      .map((r) => ({ ...r, from: r.from.trim(), to: r.to.trim() }))
      .filter((r) => r.from && r.to && r.from !== r.to),
    chars: rules.chars.map((c) => ({ ...c, name: c.name.trim() })).filter((c) => c.name),
  });
}

export const PREVIEW_SAMPLE = '顾倾城说按耐不住，他明天就要走了。陆沉却说他先走。';

export function previewState(rules: VoiceRules, changes: readonly VoiceRuleChange[]): string {
  if (!rules.enabled) return '校正已关闭';
  return changes.length > 0 ? `改动 ${changes.length} 处` : '没有需要改的地方';
}

export function pronounReason(c: VoiceRuleChange): string {
  return `${c.from} → ${c.to}（依据「${c.by ?? ''}」） `;
}

/** The corrected text cut into runs, each marked when a change wrote it (shown as text). */
export function markedRuns(
  text: string,
  changes: readonly VoiceRuleChange[],
): Array<{ text: string; changed: boolean }> {
  const chars = Array.from(text);
  const mark = new Array<boolean>(chars.length).fill(false);
  for (const c of changes) {
    const n = Array.from(c.to).length;
    for (let i = c.at; i < c.at + n && i < chars.length; i++) mark[i] = true;
  }
  const runs: Array<{ text: string; changed: boolean }> = [];
  chars.forEach((ch, i) => {
    const last = runs[runs.length - 1];
    if (last && last.changed === mark[i]) last.text += ch;
    else runs.push({ text: ch, changed: mark[i]! });
  });
  return runs;
}
