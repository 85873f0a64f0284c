import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installMemoryStorage } from '../../../../tests/standin/memoryStorage';
import { BIBLES_KEY } from '@/stores/bibles';
import { NOVELS_KEY } from '@/stores/novels';
import type { LibraryCharacter } from '@/stores/library';
import type { BoardCacheLoad } from '../board/boardCache';
import type { BoardShot } from '../board/boardShot';
import type { SplitReport, SplitResult } from '../split/shotSplit';
import {
  BIBLE_CHANGED_TOAST,
  CACHED_FALLBACK_WARNING,
  NOT_STORED_WARNING,
  bannerPieces,
  bannerState,
  chapterOptionLabel,
  chapterQuery,
  chapterShots,
  fitBadge,
  headLine,
  jobTotalOf,
  jobsPageJob,
  loadChapter,
  pickedChapter,
  readStudioRoute,
  runSplitFlow,
  subjectsForBookChange,
  totalSeconds,
  type SplitChapter,
  type SplitFlowDeps,
} from './shotStudio';
import { recordedNotices, type ShownToast } from '../../../../tests/kits/recordedNotices';

describe('the route', () => {
  it.each([
    { q: {}, out: { bookId: '', chapterNo: 1, shot: 0, job: '', fromJobs: false } },
    {
      q: { book: ' b1 ', chapter: '3.8', shot: '7', job: 'j1', from: 'jobs' },
      out: { bookId: 'b1', chapterNo: 3, shot: 7, job: 'j1', fromJobs: true },
    },
    { q: { book: 'b1', chapter: '0', shot: '-2' }, out: { chapterNo: 1, shot: 0 } },
    { q: { book: ['b2', 'b3'], chapter: 'x' }, out: { bookId: 'b2', chapterNo: 1 } },
  ])('$q', ({ q, out }) => {
    expect(readStudioRoute(q)).toMatchObject(out);
  });

  it('another chapter keeps the book and drops shot, job and origin', () => {
    expect(
      chapterQuery(readStudioRoute({ book: 'b1', chapter: '2', shot: '3', job: 'j', from: 'jobs' }), 5),
    ).toEqual({
      book: 'b1',
      chapter: '5',
    });
  });
});

describe('loading a chapter', () => {
  const pic = 'data:image/png;base64,AA';
  const library = {
    characters: [
      { id: 'c1', name: '张三', gender: 'male', ageRange: '', style: '', imageUrl: pic },
    ] as LibraryCharacter[],
    assets: [],
  };
  beforeEach(() => {
    installMemoryStorage();
    localStorage.setItem(
      NOVELS_KEY,
      JSON.stringify([
        {
          id: 'b1',
          title: '雨夜',
          category: '',
          synopsis: '',
          createdAt: '',
          updatedAt: '',
          chapters: [
            { no: 2, title: '', content: '空', wordCount: 0 },
            { no: 1, title: ' 开端 ', content: '  张三推门。 ', wordCount: 0 },
            { no: 3, title: '', content: '   ', wordCount: 0 },
          ],
        },
      ]),
    );
    localStorage.setItem(
      BIBLES_KEY,
      JSON.stringify({
        b1: {
          bookId: 'b1',
          chapterNo: 1,
          title: '',
          bible: {
            characters: [{ name: '张三', role: 'lead', style: '', characterId: 'c1' }],
            scenes: [],
            style: { look: '', palette: '', suffix: '', brief: '冷色调' },
          },
        },
      }),
    );
  });

  it.each([
    {
      name: 'no book',
      id: '',
      no: 1,
      error: '链接里没有带上「哪本书 · 哪一章」—— 请从「剧情设定」点「开始出片」进来。',
    },
    {
      name: 'unknown book',
      id: 'zz',
      no: 1,
      error: '找不到这本书 —— 可能已经在「故事创作」里被删掉了，这条链接也就失效了。',
    },
    {
      name: 'chapter 9 of 3',
      id: 'b1',
      no: 9,
      error: '《雨夜》里没有第 9 章 —— 换一章，或回「剧情设定」重新进。',
    },
    { name: 'empty chapter', id: 'b1', no: 3, error: '第 3 章还没有正文 —— 回「故事创作」写点内容再来。' },
  ])('$name', ({ id, no, error }) => {
    expect(loadChapter(id, no, library).error).toBe(error);
  });

  it('loads text, bible, subjects and the chapter list', () => {
    const c = loadChapter('b1', 1, library);
    expect(c).toMatchObject({ error: '', label: '雨夜 · 开端', text: '张三推门。' });
    expect(c.chapters.map((x) => x.no)).toEqual([1, 2, 3]);
    expect(c.subjects?.map((s) => s.id)).toEqual(['c1']);
    expect(c.bibleInfo).toEqual({ title: '雨夜 · 第1章', cast: 1, styleLabel: '冷色调', draftFrom: 0 });
    expect(c.signature.text).not.toBe('');
    const draft = loadChapter('b1', 2, library);
    expect(draft.bibleInfo?.draftFrom).toBe(1);
    expect(draft.label).toBe('雨夜 · 第2章');
    expect(headLine(c.label, c.bibleInfo)).toBe('正在做：雨夜 · 开端 · 已挂 1 位角色，视觉总纲「冷色调」');
    expect(chapterOptionLabel(draft.chapters[1])).toBe('第2章 （未命名） · 1 字');
  });

  it('subjects of another book are dropped when the book changes', () => {
    const prev = [{ id: 'x', kind: 'character' as const, name: '甲', imageUrl: pic, style: '甲' }];
    const none = { ...loadChapter('b1', 3, { characters: [], assets: [] }), subjects: null };
    expect(subjectsForBookChange(prev, none, true)).toEqual([]);
    expect(subjectsForBookChange(prev, none, false)).toEqual(prev);
  });
});

describe('derived values and the head', () => {
  it('caps a long chapter at 120 shots', () => {
    const long = '他走着。'.repeat(4000);
    const s = chapterShots(long);
    expect(s.timing.maxShots).toBeGreaterThan(120);
    expect(s.shotMax).toBe(120);
    expect(s.shotTarget).toBeLessThanOrEqual(120);
  });

  it.each([
    {
      shots: [
        { prompt: '', duration: 4 },
        { prompt: '', duration: 6 },
      ],
      content: 30,
      bar: 5,
      out: 10,
    },
    { shots: [], content: 30, bar: 5, out: 30 },
    { shots: [], content: 2, bar: 0, out: 5 },
  ])('total seconds $out', ({ shots, content, bar, out }) => {
    expect(totalSeconds(shots, content, bar)).toBe(out);
  });

  it.each([
    [0, 0, null],
    [45, 0, '本章 45 秒'],
    [59, 3, '本章 59 秒 · 已拆 3 镜'],
    [150, 12, '本章 约 3 分钟 · 已拆 12 镜'],
  ])('fit badge of %i s and %i shots', (s, n, text) => {
    expect(fitBadge(s, n)?.text ?? null).toBe(text);
  });
});

describe('the banner', () => {
  it.each([
    { shot: 0, splitting: false, boardCount: 5, jobTotal: 5, state: 'idle' },
    { shot: 3, splitting: true, boardCount: 5, jobTotal: 5, state: 'splitting' },
    { shot: 3, splitting: false, boardCount: 0, jobTotal: 5, state: 'splitting' },
    { shot: 7, splitting: false, boardCount: 5, jobTotal: 0, state: 'missing' },
    { shot: 3, splitting: false, boardCount: 5, jobTotal: 6, state: 'mismatch' },
    { shot: 3, splitting: false, boardCount: 5, jobTotal: 0, state: 'ok' },
  ])('$state', (input) => {
    expect(bannerState(input)).toBe(input.state);
  });

  it('bolds the counts of a mismatch and the shot of ok', () => {
    expect(
      bannerPieces('mismatch', 3, 5, 6)
        .filter((p) => p.bold)
        .map((p) => p.text),
    ).toEqual(['5 镜', '6 镜']);
    expect(
      bannerPieces('ok', 3, 5, 0)
        .filter((p) => p.bold)
        .map((p) => p.text),
    ).toEqual(['镜头 3']);
    expect(bannerPieces('missing', 7, 5, 0)[0].text).toMatch(/^这一章现在只有 5 镜，原来的镜头 7 已经不在了/);
  });
});

describe('the chapter picker and the job it came from', () => {
  it.each([
    { value: '3', current: 1, want: 3 },
    { value: '1', current: 1, want: null },
    { value: 'x', current: 1, want: null },
  ])('picks $value while $current is open: $want', ({ value, current, want }) => {
    expect(pickedChapter(value, current)).toBe(want);
  });

  it.each([
    { job: { total: 12 }, want: 12 },
    { job: { total: '8' }, want: 8 },
    { job: { total: 0 }, want: 0 },
    { job: { total: -2 }, want: 0 },
    { job: {}, want: 0 },
    { job: null, want: 0 },
  ])('a job of $job.total shots counts $want', ({ job, want }) => {
    expect(jobTotalOf(job)).toBe(want);
  });

  it.each([
    { batch: '', route: '', want: '' },
    { batch: '', route: 'X', want: 'X' },
    { batch: 'Y', route: '', want: 'Y' },
    { batch: 'Y', route: 'X', want: 'Y' },
  ])('the jobs page opens on "$want" after batch "$batch" from job "$route"', ({ batch, route, want }) => {
    expect(jobsPageJob(batch, route)).toBe(want);
  });
});

describe('the split flow', () => {
  const report = (extra: Partial<SplitReport> = {}): SplitReport =>
    ({ ok: true, why: '', addedShots: 0, ...extra }) as SplitReport;
  const shots: BoardShot[] = [
    { prompt: '一', duration: 5 },
    { prompt: '二', duration: 7 },
  ];
  const chapter: SplitChapter = {
    bookId: 'b1',
    chapterNo: 1,
    text: '一。二。',
    signature: { text: 't', bible: 'b' },
    bible: null,
    shotMax: 10,
    shotTarget: 2,
    promptLimit: 512,
  };
  function deps(over: Partial<SplitFlowDeps> = {}) {
    const toasts: ShownToast[] = [];
    const state = { board: null as BoardShot[] | null, fromAi: null as boolean | null, error: 'old' };
    const saved: Array<{ chapter: unknown; shots: BoardShot[] }> = [];
    const d: SplitFlowDeps = {
      durations: [5, 10],
      isCurrent: () => true,
      feedback: recordedNotices(toasts),
      apply: (b, f) => {
        state.board = b;
        state.fromAi = f;
      },
      setError: (e) => {
        state.error = e;
      },
      loadCache: async (): Promise<BoardCacheLoad> => ({ row: null, bibleChanged: false, from: 'none' }),
      saveCache: async (_b, chapterNo, _s, sh) => {
        saved.push({ chapter: chapterNo, shots: sh as BoardShot[] });
        return 'local';
      },
      split: async (): Promise<SplitResult> => ({ shots, fromAi: true, why: '', conservation: report() }),
      ...over,
    };
    return { d, toasts, state, saved };
  }

  it('a split is fitted, saved and shown', async () => {
    const t = deps();
    expect(await runSplitFlow(chapter, false, t.d)).toBe('split');
    expect(t.state.board?.map((s) => s.duration)).toEqual([5, 10]);
    expect(t.saved).toHaveLength(1);
    expect(t.toasts.map((x) => x.type)).toEqual(['info', 'success']);
    expect(t.toasts[1].text).toBe('已拆成 2 个镜头（时长按台词与画面算），可在下面逐段改');
    expect(t.state.error).toBe('');
  });

  it('a stored board needs no split, and says what it is', async () => {
    const split = vi.fn();
    const t = deps({
      split,
      loadCache: async () => ({
        row: { ver: 1, sig: 't-x', sigText: 't', sigBible: 'x', shots, fromAi: false, total: 12, at: 1 },
        bibleChanged: true,
        from: 'local',
      }),
    });
    expect(await runSplitFlow(chapter, false, t.d)).toBe('cached');
    expect(split).not.toHaveBeenCalled();
    expect(t.state).toMatchObject({ fromAi: false, error: '' });
    expect(t.toasts.map((x) => x.text)).toEqual([
      '这份分镜的秒数已按当前型号整理：镜头2：7 秒 → 10 秒（这一档最短 5 秒）',
      BIBLE_CHANGED_TOAST,
      CACHED_FALLBACK_WARNING,
    ]);
    expect(t.toasts[0].duration).toBe(8000);
  });

  it('a failed conservation keeps the board', async () => {
    const t = deps({
      split: async () => ({
        shots,
        fromAi: true,
        why: '',
        conservation: report({ ok: false, why: '第 3 句台词没有镜头' }),
      }),
    });
    expect(await runSplitFlow(chapter, true, t.d)).toBe('refused');
    expect(t.state.board).toBeNull();
    expect(t.state.error).toBe('第 3 句台词没有镜头');
    expect(t.toasts).toEqual([{ type: 'error', text: '先别生成：第 3 句台词没有镜头', duration: 9000 }]);
  });

  it('the fallback says the model was not reached; nowhere to store warns', async () => {
    const t = deps({
      split: async () => ({
        shots: [{ prompt: '一', duration: 5 }],
        fromAi: false,
        why: '超时',
        conservation: report(),
      }),
      saveCache: async () => 'none',
    });
    expect(await runSplitFlow(chapter, true, t.d)).toBe('fallback');
    expect(t.state.error).toBe('AI 没连通：超时');
    expect(t.toasts.map((x) => x.text)).toEqual([
      NOT_STORED_WARNING,
      'AI 没连通，已按原文分句粗分 1 镜 —— 建议改一改，或点「重新拆分镜」再试',
    ]);
  });

  it('an answer after a chapter change is stored under its own chapter and shown nowhere', async () => {
    let current = true;
    let answer!: (r: SplitResult) => void;
    const t = deps({
      isCurrent: () => current,
      split: () => new Promise<SplitResult>((r) => (answer = r)),
    });
    const flow = runSplitFlow(chapter, true, t.d);
    await Promise.resolve();
    current = false;
    answer({ shots, fromAi: true, why: '', conservation: report() });
    expect(await flow).toBe('late');
    expect(t.state.board).toBeNull();
    expect(t.toasts).toEqual([]);
    expect(t.saved.map((s) => [s.chapter, s.shots.map((x) => x.duration)])).toEqual([[1, [5, 10]]]);
  });

  it('an exception becomes the split error', async () => {
    const t = deps({ split: async () => Promise.reject(new Error('')) });
    expect(await runSplitFlow(chapter, true, t.d)).toBe('failed');
    expect(t.state.error).toBe('拆分镜失败');
    const noText = deps();
    expect(await runSplitFlow({ ...chapter, text: '' }, false, noText.d)).toBe('no-text');
    expect(noText.toasts[0].type).toBe('warning');
  });
});
