// Texts of the connectivity gate.

export function gateStatusLine(probing: boolean, failStreak: number): string {
  if (probing) return '正在尝试连接…';
  return failStreak > 1 ? `正在自动重连（第 ${failStreak} 次）…` : '正在自动重连…';
}

/** Local time as hours:minutes:seconds, two digits each. */
export function clockTime(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

/** The address as typed: trimmed, without trailing slashes. */
export function cleanBaseInput(text: string): string {
  return text.trim().replace(/\/+$/, '');
}
