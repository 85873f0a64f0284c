// A Storage with a byte budget for Node and happy-dom tests: a write that would take the stored
// keys and values past the budget (two bytes per UTF-16 unit, as browsers count) is refused with
// the browser's QuotaExceededError and changes nothing.

export class BudgetStorage implements Storage {
  private readonly items = new Map<string, string>();
  constructor(public budget = Infinity) {}
  get length(): number {
    return this.items.size;
  }
  /** Bytes in use. */
  get used(): number {
    let n = 0;
    for (const [k, v] of this.items) n += (k.length + v.length) * 2;
    return n;
  }
  clear(): void {
    this.items.clear();
  }
  getItem(key: string): string | null {
    return this.items.has(key) ? this.items.get(key)! : null;
  }
  key(index: number): string | null {
    return [...this.items.keys()][index] ?? null;
  }
  removeItem(key: string): void {
    this.items.delete(key);
  }
  setItem(key: string, value: string): void {
    const text = String(value);
    if (this.budget !== Infinity) {
      const old = this.items.get(key);
      const after =
        this.used - (old === undefined ? 0 : (key.length + old.length) * 2) + (key.length + text.length) * 2;
      if (after > this.budget) throw new DOMException('quota exceeded', 'QuotaExceededError');
    }
    this.items.set(key, text);
  }
}

/** Puts a fresh budgeted storage in place of globalThis[name]; returns it. */
export function installBudgetStorage(
  name: 'localStorage' | 'sessionStorage',
  budget = Infinity,
): BudgetStorage {
  const s = new BudgetStorage(budget);
  Object.defineProperty(globalThis, name, { value: s, configurable: true, writable: true });
  return s;
}
