// The editor's edit list: the one place that holds the document on the timeline and changes it.
// The page's sections read it and hand it operations (those of the domain's edit operations);
// an edit goes on the undo stack, a mark change and a refresh of the media addresses do not, and
// an opening starts afresh. Nothing else writes the document: what is handed out is read-only.
// Below it, the rules of an edit: an operation applied with undo, and the issue texts.
import { computed, ref, shallowRef } from 'vue';
import { EdlError, validateEdl, type Edl, type EdlIssue } from '../../domain/edl';
import { setMarkMode, setMarkText, type EdlMarkMode } from '../../domain/edlOps';
import { EditUndoStack } from '../../domain/undo';
import { platformMarkText } from '../../domain/mark';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';
import { TEXTS } from './editPage';

export type EditOperation = (doc: Edl) => Edl;

export function createEditList() {
  const doc = shallowRef<Edl | null>(null);
  const issues = ref<string[]>([]);
  const undoDepth = ref(0);
  const redoDepth = ref(0);
  /** A mark change since the last opening or save (it bypasses the undo stack). */
  const markChanged = ref(false);
  const stack = new EditUndoStack();

  function syncDepths() {
    undoDepth.value = stack.depth();
    redoDepth.value = stack.future.length;
  }

  function put(next: Edl) {
    doc.value = next;
    issues.value = issueTexts(next);
  }

  /** A fresh start with this document (or none): no undo, no mark change. */
  function open(next: Edl | null) {
    doc.value = next;
    issues.value = next ? issueTexts(next) : [];
    stack.reset();
    syncDepths();
    markChanged.value = false;
  }

  /** An edit: the operation's result replaces the document and the old one goes on the undo
   *  stack; an unchanged result or a refusal leaves everything as it was. */
  function apply(op: EditOperation): OpOutcome {
    const current = doc.value;
    if (!current) return { kind: 'unchanged' };
    const r = applyOperation(current, stack, op);
    if (r.kind === 'changed') {
      doc.value = r.edl;
      issues.value = r.issues;
      syncDepths();
    }
    return r;
  }

  function step(next: Edl | undefined): boolean {
    if (!next) return false;
    put(next);
    syncDepths();
    return true;
  }
  const undo = () => !!doc.value && step(stack.undo(doc.value));
  const redo = () => !!doc.value && step(stack.redo(doc.value));

  /** A change that is no edit of the cut (fresh media addresses): not on the undo stack. */
  function refresh(op: EditOperation): boolean {
    const current = doc.value;
    if (!current) return false;
    const next = op(current);
    if (next === current) return false;
    doc.value = next;
    return true;
  }

  function changeMark(op: EditOperation): boolean {
    if (!refresh(op)) return false;
    markChanged.value = true;
    return true;
  }
  const markMode = (mode: EdlMarkMode) => changeMark((d) => setMarkMode(d, mode, platformMarkText));
  const markText = (text: string) => changeMark((d) => setMarkText(d, text));

  /** The document was saved: its mark is no longer a change. */
  function saved() {
    markChanged.value = false;
  }

  return {
    doc: computed(() => doc.value),
    issues: computed(() => issues.value),
    undoDepth: computed(() => undoDepth.value),
    redoDepth: computed(() => redoDepth.value),
    markChanged: computed(() => markChanged.value),
    open,
    apply,
    undo,
    redo,
    refresh,
    markMode,
    markText,
    saved,
  };
}

export type EditList = ReturnType<typeof createEditList>;

// ---- the rules of an edit ------------------------------------------------------------------------

export type OpOutcome =
  | { kind: 'unchanged' }
  | { kind: 'changed'; edl: Edl; issues: string[] }
  | { kind: 'refused'; level: 'warning'; message: string };

/**
 * Runs an operation on the document: an unchanged result does nothing; a change pushes the old
 * document on the stack. An `EdlError` answers its message, any other failure "这一步没成功：".
 */
export function applyOperation(edl: Edl, undo: EditUndoStack, op: (doc: Edl) => Edl): OpOutcome {
  let next: Edl;
  try {
    next = op(edl);
  } catch (e) {
    if (e instanceof EdlError) return { kind: 'refused', level: 'warning', message: e.message };
    return { kind: 'refused', level: 'warning', message: TEXTS.opFailed + errorTextOf(e, UNKNOWN_ERROR) };
  }
  if (next === edl) return { kind: 'unchanged' };
  undo.push(edl);
  return { kind: 'changed', edl: next, issues: issueTexts(next) };
}

const ISSUE_TEXTS: Partial<Record<string, string>> = {
  E_OVERLAP: '有两段叠在一起了 —— 点上方「贴齐」',
  E_SRC_OVERFLOW: '有一段裁到素材末尾之外了 —— 把它的右把手往里拖一点',
  E_SRC_EMPTY: '有一段长度变成 0 了 —— 撤销一步，或把它删掉',
  E_NO_ASSET: '有一段对应的素材找不到了 —— 重新「加入视频」一次',
  E_CUT_DUR: '硬切带了转场时长 —— 重新点一次「硬切」',
};

export function issueText(issue: EdlIssue): string {
  return ISSUE_TEXTS[issue.code] ?? issue.message;
}

export function issueTexts(edl: Edl): string[] {
  return validateEdl(edl).map(issueText);
}

/** The issue line: "⚠ " and the texts joined with "；"; "" without any. */
export function issueLine(texts: readonly string[]): string {
  return texts.length ? '⚠ ' + texts.join('；') : '';
}
