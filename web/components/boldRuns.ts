// Legal texts and hints mark emphasis with double asterisks; they are shown as plain text runs, the marked
// ones bold, and never interpreted as markup.

export interface TextRun {
  text: string;
  bold: boolean;
}

const BOLD = /\*\*([^*]+)\*\*/g;

export function boldRuns(text: string): TextRun[] {
  const runs: TextRun[] = [];
  let last = 0;
  for (const m of text.matchAll(BOLD)) {
    const at = m.index ?? 0;
    if (at > last) runs.push({ text: text.slice(last, at), bold: false });
    runs.push({ text: m[1], bold: true });
    last = at + m[0].length;
  }
  if (last < text.length || runs.length === 0) runs.push({ text: text.slice(last), bold: false });
  return runs;
}
