// Small display helpers shared by the account pages: money, local times and label tables.

/** "YYYY-MM-DD HH:mm" in local time; "—" for an empty time; an unparsable one as received. */
export function minuteText(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—';
  const d = new Date(value as string | number);
  if (Number.isNaN(d.getTime())) return String(value);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

/** The local date and time in the zh-CN style; "—" when empty; an unparsable one as received. */
export function zhTime(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—';
  const d = new Date(value as string | number);
  if (Number.isNaN(d.getTime())) return String(value);
  return d.toLocaleString('zh-CN', { hour12: false });
}

/** A number with two decimals (0 for anything that is not a finite number). */
export function money(value: unknown): string {
  const n = Number(value);
  return (Number.isFinite(n) ? n : 0).toFixed(2);
}

/** The label of `value` in `table`, else the value as it came. */
export function labelOf(table: Readonly<Record<string, string>>, value: unknown): string {
  const key = value === null || value === undefined ? '' : String(value);
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key]! : key;
}

/** A whole number of `value`, 0 when absent or not a number. */
export function countOf(value: unknown): number {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

/** An http(s) address as it stands, else null: other links are never made clickable. */
export function httpLink(value: unknown): string | null {
  const text = typeof value === 'string' ? value.trim() : '';
  if (!/^https?:\/\/[^\s]+$/i.test(text)) return null;
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:' ? text : null;
  } catch {
    return null;
  }
}
