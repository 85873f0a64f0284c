// The AI-content mark: the platform's text, or the member's own signature turned into a proper
// AI-content statement. The resolved preference is what compositions and edit renders send.

export interface MarkPref {
  mode: 'platform' | 'custom';
  text: string;
}

export const platformMarkText = 'AI 生成内容 · 澜川坊AI短剧';
export const MARK_STATEMENT_PREFIX = 'AI 生成内容 · ';
export const aiMarkMaxLength = 30;

const defaultPref = (): MarkPref => ({ mode: 'platform', text: '' });

export function sanitizeMarkText(text: unknown): string {
  if (typeof text !== 'string') return '';
  const oneLine = Array.from(text.replace(/[\r\n\u2028\u2029]/g, ' '), (ch) =>
    ch.charCodeAt(0) < 32 ? ' ' : ch,
  ).join('');
  const joined = oneLine
    .split(/\s+/)
    .filter((p) => p)
    .join(' ');
  return Array.from(joined).slice(0, aiMarkMaxLength).join('');
}

function modeOf(value: unknown): string {
  const mode = value && typeof value === 'object' ? (value as { mode?: unknown }).mode : undefined;
  return typeof mode === 'string' ? mode.trim().toLowerCase() : '';
}

export function normalizeMarkPref(value: unknown): MarkPref {
  if (modeOf(value) !== 'custom') return defaultPref();
  return { mode: 'custom', text: sanitizeMarkText((value as { text?: unknown }).text) };
}

/** The preference to send: the project's own when it names a mode, else the global one. */
export function resolveMark(globalPref: unknown, projectPref?: unknown): MarkPref {
  const projectMode = modeOf(projectPref);
  const pref = normalizeMarkPref(
    projectMode === 'custom' || projectMode === 'platform' ? projectPref : globalPref,
  );
  if (pref.mode === 'platform') return defaultPref();
  const text = sanitizeMarkText(pref.text);
  if (!text) return defaultPref();
  if (/ai/i.test(text) || text.includes('人工智能')) return { mode: 'custom', text };
  return { mode: 'custom', text: sanitizeMarkText(MARK_STATEMENT_PREFIX + text) };
}

export function markText(pref: MarkPref): string {
  return pref?.mode === 'custom' ? sanitizeMarkText(pref.text) : platformMarkText;
}

export function markLabel(pref: MarkPref): string {
  return markText(pref);
}
