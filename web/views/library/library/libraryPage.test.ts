import { beforeEach, describe, expect, it } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { installBudgetStorage, type BudgetStorage } from '../../../../tests/kits/budgetStorage';
import { useLibraryStore, type LibraryAsset } from '@/stores/library';
import {
  blockingHint,
  bookChoiceOf,
  candidateZoom,
  chapterForBook,
  completionResultText,
  droppedAlternates,
  formPlacement,
  generationError,
  mainPickNotReady,
  makeMain,
  missingViews,
  partialSaveText,
  pickAfterGeneration,
  renderCandidates,
  saveLabel,
  savePicks,
  togglePick,
  uploadError,
  type Candidate,
  type HintInput,
} from './libraryPage';

describe('add form', () => {
  it.each([
    [2_097_152, null],
    [2_097_153, '图片请控制在 2MB 以内'],
  ])('an upload of %i bytes', (size, error) => expect(uploadError(size)).toBe(error));

  const base: HintInput = {
    kind: 'character',
    useReference: true,
    hasUpload: true,
    shortSide: 800,
    description: '',
  };
  const small = '参考图太小了（短边 299px）：参考图短边至少 300px，请换一张更大的照片';
  it.each([
    ['299 px with the box on', { shortSide: 299 }, small],
    ['299 px with the box on and a description', { shortSide: 299, description: '圆脸' }, small],
    ['299 px, box off, a description', { shortSide: 299, useReference: false, description: '圆脸' }, ''],
    ['an undecodable picture measures 0', { shortSide: 0 }, ''],
    ['300 px', { shortSide: 300 }, ''],
    [
      'an upload without the box or a description',
      { useReference: false },
      '已上传图片，但没勾「AI 参考图」—— 现在点生成等于纯文字出图。请勾上它，或填写描述',
    ],
    ['nothing, a character', { hasUpload: false }, '请填写形象描述；或先上传一张照片并勾上「AI 参考图」'],
    [
      'nothing, a scene',
      { hasUpload: false, kind: 'scene' as const },
      '请填写画面描述；或先上传一张参考图并勾上它',
    ],
    ['a description alone', { hasUpload: false, description: '白杯' }, ''],
    ['copy never blocks', { hasUpload: false, kind: 'copy' as const }, ''],
  ])('%s', (_n, patch, hint) => expect(blockingHint({ ...base, ...patch })).toBe(hint));

  it('book and chapter choice', () => {
    const book = {
      title: '雾城',
      chapters: [
        { no: 3, title: '' },
        { no: 2, title: '雨夜' },
      ],
    };
    expect(chapterForBook(book, 5)).toBe(2);
    expect(chapterForBook({ title: 'x', chapters: [] }, 5)).toBe(1);
    expect(formPlacement(book, 2)).toEqual({ workTitle: '雾城', chapterNo: 2, chapterTitle: '雨夜' });
    expect(formPlacement(book, 3)).toEqual({ workTitle: '雾城', chapterNo: 3, chapterTitle: '第3章' });
    expect(formPlacement({ title: ' ', chapters: [] }, 1)).toEqual({});
  });
});

const cand = (status: Candidate['status'] = 'ready', picture = 'p'): Candidate => ({
  name: 'n',
  style: '',
  status,
  picture,
});

describe('candidates and picks', () => {
  it('two workers render at most two at a time; failures stay on their cards', async () => {
    let running = 0;
    let most = 0;
    const cs: Candidate[] = Array.from({ length: 5 }, (_, i) => ({
      name: `c${i}`,
      style: '',
      status: 'idle',
    }));
    await renderCandidates(cs, async (c) => {
      running++;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 5));
      running--;
      if (c.name === 'c3') throw new Error('参考图不合规');
      return `data:${c.name}`;
    });
    expect(most).toBe(2);
    expect(cs.map((c) => c.status)).toEqual(['ready', 'ready', 'ready', 'failed', 'ready']);
    expect(cs[3]!.error).toBe('参考图不合规');
    expect(generationError(cs)).toBe('');
    expect(generationError([{ ...cs[3]! }, { name: 'x', style: '', status: 'failed' }])).toBe('参考图不合规');
  });

  it('a late answer after leaving stores nothing', async () => {
    let alive = true;
    const cs: Candidate[] = [{ name: 'a', style: '', status: 'idle' }];
    const done = renderCandidates(
      cs,
      async () => {
        alive = false;
        return 'data:late';
      },
      () => alive,
    );
    await done;
    expect(cs[0]!.picture).toBeUndefined();
  });

  it('picking, the main card and the labels', () => {
    const cs = [cand(), cand('failed', ''), cand(), cand()];
    let p = pickAfterGeneration(cs, { picked: [], main: -1 });
    expect(p).toEqual({ picked: [0, 2, 3], main: 0 });
    expect(saveLabel('character', p)).toBe('保存角色（1 主 + 2 备选）并补齐参考图（+2 张）');
    p = togglePick(cs, p, 0);
    expect(p).toEqual({ picked: [2, 3], main: 2 });
    expect(togglePick(cs, p, 1)).toBe(p);
    p = makeMain(cs, p, 0);
    expect(p).toEqual({ picked: [0, 2, 3], main: 0 });
    expect(saveLabel('character', { picked: [], main: -1 })).toBe('保存角色');
    expect(saveLabel('character', { picked: [1], main: 1 })).toBe('保存角色并补齐参考图（+2 张）');
    expect(saveLabel('scene', p)).toBe('保存 3 张素材');
    expect(saveLabel('copy', p)).toBe('保存文案');
  });
});

describe('saving with a byte budget', () => {
  let local: BudgetStorage;
  beforeEach(() => {
    local = installBudgetStorage('localStorage');
    setActivePinia(createPinia());
  });
  const picture = (i: number) => `data:image/png;base64,${String(i).repeat(2000)}`;

  it('4 scene picks, 2 fit: each is tried, the two refused stay picked', () => {
    const store = useLibraryStore();
    local.budget = 2 * (2 * 2100 + 600);
    const { saved, refused } = savePicks(
      [0, 1, 2, 3],
      (i) => !!store.addImageAsset({ type: 'scene', dataUrl: picture(i) }),
    );
    expect([saved, refused]).toEqual([
      [0, 1],
      [2, 3],
    ]);
    expect(store.assets).toHaveLength(2);
    expect(partialSaveText(saved.length, refused.length)).toBe('已存 2 张，2 张没存下（本地存储空间不足）');
  });

  it('a character with 3 alternates: the dropped alternates are found by picture', () => {
    const store = useLibraryStore();
    local.budget = 2 * (2 * 2100 + 900);
    const out = store.saveNewCharacter({
      name: '苏晚',
      primaryImageUrl: picture(0),
      alternateImageUrls: [picture(1), picture(2), picture(3)],
    });
    expect(out.character).not.toBeNull();
    expect(out.alternates).toHaveLength(1);
    expect(droppedAlternates([1, 2, 3], picture, out.alternates)).toEqual([2, 3]);
  });
});

describe('view completion', () => {
  const a = (lookTag: string): LibraryAsset => ({
    id: lookTag,
    name: '',
    type: 'portrait',
    characterId: 'c',
    lookTag,
    createdAt: '',
  });
  it('missing views and the result lines', () => {
    expect(missingViews('c', [a('全身造型')])).toEqual(['face']);
    expect(missingViews('c', [a('全身造型'), a('面部特写')])).toEqual([]);
    expect(missingViews('x', [a('全身造型')])).toEqual(['full', 'face']);
    expect(
      completionResultText('苏晚', { saved: [{ view: 'full' }, { view: 'face' }], failed: [] }).text,
    ).toBe('苏晚 的参考图已补齐：全身造型 / 面部特写');
    expect(completionResultText('苏晚', { saved: [], failed: [{ view: 'face', error: '超时' }] }).text).toBe(
      '苏晚 的参考图有 1 张没出成：面部特写（超时），可在角色卡上重试',
    );
  });
});

describe('the form around its candidates', () => {
  const cs: Candidate[] = [
    { name: '甲', style: '短发', status: 'ready', picture: 'data:image/png;base64,AA', lookTag: '半身定妆' },
    { name: '乙', style: '', status: 'rendering' },
    { name: '丙', style: '长发', status: 'ready', picture: 'data:image/png;base64,BB' },
  ];

  it.each([
    { picks: { picked: [], main: -1 }, want: false },
    { picks: { picked: [0, 1], main: 0 }, want: false },
    { picks: { picked: [0, 1], main: 1 }, want: true },
    { picks: { picked: [2], main: 5 }, want: true },
  ])('main $picks.main of $picks.picked waits: $want', ({ picks, want }) => {
    expect(mainPickNotReady(cs, picks)).toBe(want);
  });

  it('enlarges the candidates with a picture, numbered by their place, opened at the one clicked', () => {
    const z = candidateZoom(cs, 2, ' 苏晚 ');
    expect(z.index).toBe(1);
    expect(z.list.map((x) => [x.title, x.desc])).toEqual([
      ['苏晚 1', '半身定妆 · 短发'],
      ['苏晚 3', '长发'],
    ]);
    expect(candidateZoom(cs, 1, '').list[0]!.title).toBe('候选 1');
    expect(candidateZoom(cs, 1, '').index).toBe(0);
  });

  it('places a record in the chosen book, or in none', () => {
    const books = [{ id: 'b1', title: '雨夜', chapters: [{ no: 2, title: '街口', content: 'x' }] }];
    expect(bookChoiceOf(books, 'b1')).toEqual({ title: '雨夜', chapters: [{ no: 2, title: '街口' }] });
    expect(bookChoiceOf(books, '')).toBeNull();
    expect(bookChoiceOf(books, 'gone')).toBeNull();
  });
});
