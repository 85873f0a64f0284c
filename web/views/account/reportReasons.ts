// The label of a report reason key; a key without a label is shown as it came.
const LABELS: Readonly<Record<string, string>> = {};

export function reasonLabel(key: unknown): string {
  const k = typeof key === 'string' ? key : '';
  return LABELS[k] ?? k;
}
