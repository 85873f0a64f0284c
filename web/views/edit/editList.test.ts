// The edit list as the document's one writer: every operation goes through it (edits with undo,
// mark changes and address refreshes without), what it hands out cannot be written, and no other
// file of the editor assigns the document; and the rules of an edit (refusals, the issue texts).
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { isReadonly } from 'vue';
import { describe, expect, it } from 'vitest';
import { platformMarkText } from '../../domain/mark';
import type { Edl } from '../../domain/edl';
import {
  deleteClips,
  dragTrimEdges,
  keepSourceRange,
  moveClip,
  moveOrReorderClip,
  refreshAssetPaths,
  setClipFilter,
  setClipSpeed,
  setClipText,
  setCutTransitions,
  setTransition,
  snapTrack,
  splitClip,
  trimClipHeads,
} from '../../domain/edlOps';
import { asset, clip, doc, layout } from '../../../tests/kits/edlTestKit';
import { EditUndoStack } from '../../domain/undo';
import { applyOperation, createEditList, issueLine, issueTexts, type EditOperation } from './editList';

const base = () => doc([clip('c1', 0, 2, 0), clip('c2', 2, 5, 2), clip('c3', 5, 8, 6)]);

function opened(d: Edl = base()) {
  const list = createEditList();
  list.open(d);
  return list;
}

describe('edits go through the list, with undo', () => {
  const ops: ReadonlyArray<[string, EditOperation]> = [
    ['split', (d) => splitClip(d, 'v1', 'c2', 1)],
    ['move', (d) => moveOrReorderClip(d, 'v1', 'c1', 0.5)],
    ['delete', (d) => deleteClips(d, 'v1', ['c2'], true)],
    ['snap', (d) => snapTrack(d, 'v1')],
    ['drag trim', (d) => dragTrimEdges(d, 'v1', 'c2', 'right', -0.5)],
    ['head trims', (d) => trimClipHeads(d, 'v1', 0.3)],
    ['cut transitions', (d) => setCutTransitions(d, 'v1', 'fade', 0.3)],
    ['keep range', (d) => keepSourceRange(d, 'v1', 0.5, 1.5, { assetId: 'A', origin: 'ai' })],
    ['speed', (d) => setClipSpeed(d, 'v1', 'c1', 2)],
    ['caption', (d) => setClipText(d, 'v1', 'c1', '雨夜')],
    ['filter', (d) => setClipFilter(d, 'v1', 'c1', 'warm')],
    ['transition', (d) => setTransition(d, 'v1', 'c2', 'dip', 0.2)],
  ];

  it.each(ops)('%s: changes the document, goes on the stack, undoes and redoes', (_n, op) => {
    const before = base();
    const list = opened(before);
    const r = list.apply(op);
    expect(r.kind).toBe('changed');
    const after = list.doc.value!;
    expect(after).not.toBe(before);
    expect([list.undoDepth.value, list.redoDepth.value]).toEqual([1, 0]);
    expect(list.undo()).toBe(true);
    expect(list.doc.value).toBe(before);
    expect([list.undoDepth.value, list.redoDepth.value]).toEqual([0, 1]);
    expect(list.redo()).toBe(true);
    expect(list.doc.value).toBe(after);
    expect([list.undoDepth.value, list.redoDepth.value]).toEqual([1, 0]);
    expect(list.markChanged.value).toBe(false);
  });

  it.each([
    ['an unchanged result', (d: Edl) => d, 'unchanged'],
    ['a model refusal', (d: Edl) => splitClip(d, 'v1', 'nope', 1), 'refused'],
    [
      'any other failure',
      () => {
        throw new TypeError('boom');
      },
      'refused',
    ],
  ] as const)('%s leaves the document and the stack alone', (_n, op, kind) => {
    const before = base();
    const list = opened(before);
    expect(list.apply(op).kind).toBe(kind);
    expect(list.doc.value).toBe(before);
    expect(list.undoDepth.value).toBe(0);
  });

  it('recomputes the issues on an edit, on undo and on redo', () => {
    const list = opened(doc([clip('a', 0, 2, 0), clip('b', 0, 2, 2)]));
    const overlap = doc([clip('a', 0, 2, 0), clip('b', 0, 2, 1)]);
    list.apply(() => overlap);
    expect(list.issues.value).toEqual(['有两段叠在一起了 —— 点上方「贴齐」']);
    list.undo();
    expect(list.issues.value).toEqual([]);
    list.redo();
    expect(list.issues.value).toEqual(['有两段叠在一起了 —— 点上方「贴齐」']);
  });

  it('does nothing without a document', () => {
    const list = createEditList();
    expect(list.apply((d) => snapTrack(d, 'v1'))).toEqual({ kind: 'unchanged' });
    expect([list.undo(), list.redo(), list.markMode('custom'), list.refresh((d) => d)]).toEqual([
      false,
      false,
      false,
      false,
    ]);
    expect(list.doc.value).toBeNull();
  });

  it('an opening starts afresh: no undo, no redo, no mark change', () => {
    const list = opened();
    list.apply((d) => snapTrack(d, 'v1'));
    list.apply((d) => setClipSpeed(d, 'v1', 'c1', 2));
    list.undo();
    list.markMode('platform');
    const next = doc([clip('x', 0, 1, 0)]);
    list.open(next);
    expect([list.doc.value, list.undoDepth.value, list.redoDepth.value, list.markChanged.value]).toEqual([
      next,
      0,
      0,
      false,
    ]);
  });
});

describe('changes outside the undo stack', () => {
  it.each([
    ['inherit → platform', undefined, () => ['platform'] as const, { mode: 'platform', text: '' }],
    ['inherit → custom', undefined, () => ['custom'] as const, { mode: 'custom', text: platformMarkText }],
    ['custom → inherit', { mode: 'custom', text: '我' }, () => ['inherit'] as const, undefined],
  ] as const)('mark %s', (_n, mark, modes, want) => {
    const list = opened({ ...base(), ...(mark ? { mark } : {}) });
    expect(list.markMode(modes()[0])).toBe(true);
    expect(list.doc.value!.mark).toEqual(want);
    expect([list.undoDepth.value, list.markChanged.value]).toEqual([0, true]);
    list.saved();
    expect(list.markChanged.value).toBe(false);
  });

  it.each([
    [
      'the same mode',
      { mode: 'platform', text: '' },
      (l: ReturnType<typeof opened>) => l.markMode('platform'),
    ],
    ['inherit without a mark', undefined, (l: ReturnType<typeof opened>) => l.markMode('inherit')],
    [
      'text of a platform mark',
      { mode: 'platform', text: '' },
      (l: ReturnType<typeof opened>) => l.markText('x'),
    ],
    ['the same text', { mode: 'custom', text: 'x' }, (l: ReturnType<typeof opened>) => l.markText('x')],
  ] as const)('no mark change for %s', (_n, mark, change) => {
    const before = { ...base(), ...(mark ? { mark } : {}) };
    const list = opened(before);
    expect(change(list)).toBe(false);
    expect([list.doc.value, list.markChanged.value]).toEqual([before, false]);
  });

  it('a custom mark takes its text', () => {
    const list = opened({ ...base(), mark: { mode: 'custom', text: '' } });
    expect(list.markText('澜川 出品')).toBe(true);
    expect(list.doc.value!.mark).toEqual({ mode: 'custom', text: '澜川 出品' });
  });

  it('fresh addresses replace the document without an undo step', () => {
    const list = opened(doc([clip('c1', 0, 2, 0)], [asset('A', 10, 'https://cdn.example/old/A.mp4')]));
    const fresh = [{ taskId: 'A', title: 'A', seconds: 10, videoUrl: 'https://cdn.example/new/A.mp4' }];
    expect(list.refresh((d) => refreshAssetPaths(d, fresh).edl)).toBe(true);
    expect(list.doc.value!.assets[0]!.path).toBe('https://cdn.example/new/A.mp4');
    expect(layout(list.doc.value!)).toEqual([['c1', 0, 2, 0]]);
    expect([list.undoDepth.value, list.markChanged.value]).toEqual([0, false]);
    expect(list.refresh((d) => refreshAssetPaths(d, fresh).edl)).toBe(false);
  });
});

describe('nothing else writes the document', () => {
  it.each(['doc', 'issues', 'undoDepth', 'redoDepth', 'markChanged'] as const)(
    'the list hands out %s read-only',
    (key) => {
      expect(isReadonly(opened()[key])).toBe(true);
    },
  );

  // The document is assigned in the edit list only: the page's sections and panels read it and
  // hand the list operations.
  const dir = fileURLToPath(new URL('.', import.meta.url));
  const files = readdirSync(dir).filter(
    (f) => /\.(ts|vue)$/.test(f) && !/\.test\.ts$/.test(f) && f !== 'editList.ts',
  );
  const writes = /\b(?:edl|doc)\.value\s*=(?!=)|\bs\.edl\s*=(?!=)|\.edl\s*=(?!=)|list\.doc\.value\s*=(?!=)/;

  it('finds the editor files', () => {
    expect(files).toEqual(expect.arrayContaining(['editCore.ts', 'editSources.ts', 'ClipPanel.vue']));
  });

  it.each(files)('%s does not assign the document', (f) => {
    const lines = readFileSync(dir + f, 'utf8')
      .split('\n')
      .filter((l) => writes.test(l));
    expect(lines).toEqual([]);
  });
});

describe('the rules of an edit', () => {
  const two = doc([clip('c1', 0, 2, 0), clip('c2', 2, 4, 2)]);

  it('pushes the old document on a change and recomputes the issues', () => {
    const undo = new EditUndoStack();
    const r = applyOperation(two, undo, (d) => moveClip(d, 'v1', 'c2', 1));
    expect(r.kind).toBe('changed');
    expect(undo.depth()).toBe(1);
    if (r.kind === 'changed') expect(r.issues).toEqual(['有两段叠在一起了 —— 点上方「贴齐」']);
  });

  it('does nothing for an unchanged result', () => {
    const undo = new EditUndoStack();
    expect(applyOperation(two, undo, (d) => d)).toEqual({ kind: 'unchanged' });
    expect(undo.depth()).toBe(0);
  });

  it.each([
    ['a model refusal shows its message', () => moveClip(two, 'v1', 'c1', -1), '入点 -1 为负'],
    [
      'another failure gets the prefix',
      () => {
        throw new TypeError('boom');
      },
      '这一步没成功：boom',
    ],
  ])('%s', (_n, op, message) => {
    const undo = new EditUndoStack();
    expect(applyOperation(two, undo, op)).toEqual({ kind: 'refused', level: 'warning', message });
    expect(undo.depth()).toBe(0);
  });

  it.each([
    ['an overlap', doc([clip('a', 0, 2, 0), clip('b', 0, 2, 1)]), '有两段叠在一起了 —— 点上方「贴齐」'],
    [
      'a range past the asset',
      doc([clip('a', 0, 12, 0)]),
      '有一段裁到素材末尾之外了 —— 把它的右把手往里拖一点',
    ],
    ['an empty range', doc([clip('a', 2, 2, 0)]), '有一段长度变成 0 了 —— 撤销一步，或把它删掉'],
    [
      'a missing asset',
      doc([clip('a', 0, 2, 0, { assetId: 'Z' })]),
      '有一段对应的素材找不到了 —— 重新「加入视频」一次',
    ],
    [
      'a cut with a length',
      doc([clip('a', 0, 2, 0, { transitionIn: { type: 'cut', dur: 0.3 } })]),
      '硬切带了转场时长 —— 重新点一次「硬切」',
    ],
    ['a negative start', doc([clip('a', 0, 2, -1)]), '入点 -1 为负'],
  ])('names %s', (_n, edl, want) => expect(issueTexts(edl)).toEqual([want]));

  it('joins the issue line', () => {
    expect(issueLine(['x', 'y'])).toBe('⚠ x；y');
    expect(issueLine([])).toBe('');
  });
});
