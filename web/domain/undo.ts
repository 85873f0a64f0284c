// Undo and redo of whole documents: every applied edit pushes the document it replaced.
import type { Edl } from './edl';

export const UNDO_LIMIT = 50;

export class EditUndoStack {
  past: Edl[] = [];
  future: Edl[] = [];
  readonly limit: number;

  constructor(limit = UNDO_LIMIT) {
    this.limit = Number.isFinite(limit) ? Math.max(1, Math.floor(limit)) : UNDO_LIMIT;
  }

  /** Remembers the document an edit is about to replace; a new edit forgets what was undone. */
  push(doc: Edl): void {
    this.past.push(doc);
    while (this.past.length > this.limit) this.past.shift();
    this.future = [];
  }

  /** The previous document, with `current` kept for redo; undefined when there is none. */
  undo(current: Edl): Edl | undefined {
    const prev = this.past.pop();
    if (prev === undefined) return undefined;
    this.future.push(current);
    return prev;
  }

  /** The document undone last, with `current` kept for undo; undefined when there is none. */
  redo(current: Edl): Edl | undefined {
    const next = this.future.pop();
    if (next === undefined) return undefined;
    this.past.push(current);
    return next;
  }

  canUndo(): boolean {
    return this.past.length > 0;
  }

  canRedo(): boolean {
    return this.future.length > 0;
  }

  depth(): number {
    return this.past.length;
  }

  reset(): void {
    this.past = [];
    this.future = [];
  }
}
