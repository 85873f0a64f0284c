// The novel studio's state without a browser: the automatic save and what happens when it is
// refused or the page is left, deleting chapters, and the writing assistants' late answers.
import { describe, expect, it } from 'vitest';
import { effect, reactive, stop } from 'vue';
import type { Book, Chapter, ChapterReadiness } from '@/stores/novels';
import type { BibleDoc } from '@/stores/bibles';
import { normalizeVoiceRules, type VoiceRules } from '@/stores/voiceRules';
import { mayReload } from '@/desktop/pageReload';
import type { AssistantAnswer, AssistantContext, AssistantKind } from './writingAssistants';
import {
  NovelStudio,
  SAVE_REFUSED,
  bookSummary,
  chapterWords,
  flushOnPageHide,
  hasText,
  initialStudioState,
  nextStep,
  readinessItems,
  savedLabel,
  typoSections,
  type StudioDeps,
} from './novelStudio';
import { noticesThrough } from '@/composables/useFeedback';

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

function chapter(no: number, content = `第${no}章的正文`): Chapter {
  return { no, title: `章${no}`, content, wordCount: 0 };
}

function book(id: string, chapters: number): Book {
  return {
    id,
    title: `书${id}`,
    category: '未分类',
    synopsis: '',
    chapters: Array.from({ length: chapters }, (_x, i) => chapter(i + 1)),
    createdAt: '2026-01-01T00:00:00.000Z',
    updatedAt: '2026-01-01T00:00:00.000Z',
  };
}

interface Deferred<T> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((ok, bad) => {
    resolve = ok;
    reject = bad;
  });
  return { promise, resolve, reject };
}

function setup(books: Book[], options: { rules?: VoiceRules; reactive?: boolean } = {}) {
  let shelf = clone(books);
  const timers = new Map<number, () => void>();
  let seq = 0;
  const s = {
    refuse: false,
    saves: 0,
    toasts: [] as [string, string][],
    moves: [] as [string, [number, number | null][]][],
    calls: [] as { kind: AssistantKind; ctx: AssistantContext; answer: Deferred<AssistantAnswer> }[],
    costAnswer: true as boolean | Deferred<boolean>,
    routes: [] as unknown[],
  };
  const deps: StudioDeps = {
    listBooks: () => clone(shelf),
    saveBook: (b) => {
      if (s.refuse) throw new DOMException('quota', 'QuotaExceededError');
      s.saves++;
      shelf = [...shelf.filter((x) => x.id !== b.id), clone(b)];
    },
    deleteBook: (id) => void (shelf = shelf.filter((b) => b.id !== id)),
    createBook: (title) => {
      const b = { ...book(`n${shelf.length}`, 0), title };
      shelf = [b, ...shelf];
      return clone(b);
    },
    newChapter: (no) => ({ no, title: '', content: '', wordCount: 0 }),
    renumberChapters: (id, m) => {
      s.moves.push([id, [...m]]);
      return true;
    },
    getBibleDoc: () => null,
    confirm: () => Promise.resolve(true),
    confirmCost: () =>
      typeof s.costAnswer === 'boolean' ? Promise.resolve(s.costAnswer) : s.costAnswer.promise,
    assistant: (kind, ctx) => {
      const answer = deferred<AssistantAnswer>();
      s.calls.push({ kind, ctx, answer });
      return answer.promise;
    },
    loadVoiceRules: () => options.rules ?? normalizeVoiceRules({}),
    feedback: noticesThrough((type, text) => void s.toasts.push([type, text])),
    navigate: (to) => void s.routes.push(to),
    setTimer: (run) => {
      timers.set(++seq, run);
      return seq;
    },
    clearTimer: (h) => void timers.delete(h as number),
    now: () => new Date(2026, 0, 2, 9, 5, 7),
  };
  const studio = new NovelStudio(deps, options.reactive ? reactive(initialStudioState()) : undefined);
  studio.open('');
  const fire = () => {
    for (const [id, run] of [...timers]) {
      timers.delete(id);
      run();
    }
  };
  const stored = (id: string) => shelf.find((b) => b.id === id)!;
  const pick = (no: number) =>
    studio.selectChapter(studio.currentBook()!, studio.currentBook()!.chapters[no - 1]!);
  return { studio, s, fire, stored, pick, timers };
}

const flushAll = () => new Promise((r) => setTimeout(r, 0));

describe('automatic save', () => {
  it('stores the book one second after the last change, then shows the time', () => {
    const { studio, fire, stored, pick, timers } = setup([book('a', 2)]);
    pick(1);
    studio.state.chapter!.content = '改过';
    studio.changed();
    studio.state.chapter!.content = '又改过';
    studio.changed();
    expect(timers.size).toBe(1);
    expect(stored('a').chapters[0]!.content).toBe('第1章的正文');
    fire();
    expect(stored('a').chapters[0]!.content).toBe('又改过');
    expect(savedLabel(studio.state.savedAt!)).toBe('已自动保存 09:05:07');
    expect(studio.hasPending).toBe(false);
  });

  it('a keystroke puts the text into the open chapter unseen, and the second restarts', () => {
    const { studio, fire, stored, pick, timers } = setup([book('a', 2)], { reactive: true });
    pick(1);
    const ch = studio.currentChapter()!;
    let shown = 0;
    const view = effect(() => void (shown++, ch.content));
    studio.typed(ch, '第一句');
    studio.typed(ch, '第一句，第二句');
    expect(ch.content).toBe('第一句，第二句');
    expect(shown).toBe(1);
    expect(timers.size).toBe(1);
    fire();
    expect(stored('a').chapters[0]!.content).toBe('第一句，第二句');
    stop(view);
  });

  it('a keystroke of a chapter no longer in the editor writes nothing', () => {
    const { studio, pick, timers } = setup([book('a', 2)]);
    pick(1);
    const first = studio.currentChapter()!;
    pick(2);
    studio.typed(first, '迟到的一句');
    expect(first.content).toBe('第1章的正文');
    expect(timers.size).toBe(0);
  });

  it.each([
    ['', false],
    [' \n\u3000\t', false],
    ['  字', true],
    ['字\n', true],
  ])('hasText(%j) is %s', (text, has) => {
    expect(hasText(text)).toBe(has);
  });

  it.each([
    ['unmount', 'dispose'],
    ['route leave', 'flush'],
    ['switching book', 'switch'],
  ])('a change waiting for its second is stored on %s', (_name, how) => {
    const { studio, stored, pick, timers } = setup([book('a', 1), book('b', 1)]);
    pick(1);
    studio.state.chapter!.content = '离开前的一句';
    studio.changed();
    if (how === 'dispose') studio.dispose();
    else if (how === 'flush') studio.flush();
    else studio.selectBook('b');
    expect(timers.size).toBe(0);
    expect(stored('a').chapters[0]!.content).toBe('离开前的一句');
  });

  it.each([
    ['visibilitychange', 'hidden', 1],
    ['visibilitychange', 'visible', 0],
    ['pagehide', 'visible', 1],
  ])('%s with the page %s flushes %i time(s); unbinding stops it', (event, visibility, times) => {
    const listeners = new Map<string, () => void>();
    const target = {
      visibilityState: visibility,
      addEventListener: (t: string, fn: () => void) => void listeners.set(t, fn),
      removeEventListener: (t: string) => void listeners.delete(t),
    };
    let flushed = 0;
    const unbind = flushOnPageHide(() => flushed++, target, target);
    listeners.get(event)!();
    expect(flushed).toBe(times);
    unbind();
    expect(listeners.size).toBe(0);
  });

  it('a reload of the page stores the waiting change first, until unbound', async () => {
    const { studio, stored, pick } = setup([book('a', 1)]);
    pick(1);
    const target = { visibilityState: 'visible', addEventListener() {}, removeEventListener() {} };
    const unbind = flushOnPageHide(() => studio.flush(), target, target);
    studio.state.chapter!.content = '刷新前的一句';
    studio.changed();
    expect(await mayReload()).toBe(true);
    expect(stored('a').chapters[0]!.content).toBe('刷新前的一句');
    unbind();
    studio.state.chapter!.content = '拆掉以后的一句';
    studio.changed();
    expect(await mayReload()).toBe(true);
    expect(stored('a').chapters[0]!.content).toBe('刷新前的一句');
  });

  it('a reload waits for what the flush answers (the archive copy written after the store)', async () => {
    const target = { visibilityState: 'visible', addEventListener() {}, removeEventListener() {} };
    const archived = deferred<void>();
    const unbind = flushOnPageHide(() => archived.promise, target, target);
    let answered: boolean | null = null;
    const asked = mayReload().then((go) => (answered = go));
    await Promise.resolve();
    await Promise.resolve();
    expect(answered).toBeNull();
    archived.resolve();
    await asked;
    expect(answered).toBe(true);
    unbind();
  });

  it('a refused save warns once, keeps the text, shows no save time, and the next change retries', () => {
    const { studio, s, fire, stored, pick } = setup([book('a', 1)]);
    pick(1);
    studio.state.chapter!.content = '第一次';
    studio.changed();
    fire();
    expect(studio.state.savedAt).not.toBeNull();
    s.refuse = true;
    studio.state.chapter!.content = '存不下的一句';
    studio.changed();
    fire();
    studio.state.chapter!.content = '存不下的两句';
    studio.changed();
    fire();
    expect(s.toasts.filter(([, t]) => t === SAVE_REFUSED)).toEqual([['warning', SAVE_REFUSED]]);
    expect([studio.state.saveError, studio.state.savedAt]).toEqual([SAVE_REFUSED, null]);
    expect(studio.state.chapter!.content).toBe('存不下的两句');
    expect(stored('a').chapters[0]!.content).toBe('第一次');
    expect(studio.hasPending).toBe(true);

    // Reading the shelf again keeps the unsaved copy in the editor.
    studio.open('a');
    expect(studio.currentBook()!.chapters[0]!.content).toBe('存不下的两句');
    s.refuse = false;
    studio.changed();
    fire();
    expect(stored('a').chapters[0]!.content).toBe('存不下的两句');
    expect(studio.state.saveError).toBeNull();
    expect(studio.state.savedAt).not.toBeNull();
  });
});

describe('deleting a chapter', () => {
  it.each([
    // deleted, current before, current after (title, number), moves
    [
      2,
      3,
      ['章3', 2],
      [
        [2, null],
        [3, 2],
      ],
    ],
    [
      1,
      3,
      ['章3', 2],
      [
        [1, null],
        [2, 1],
        [3, 2],
      ],
    ],
    [3, 1, ['章1', 1], [[3, null]]],
    [
      2,
      2,
      ['章1', 1],
      [
        [2, null],
        [3, 2],
      ],
    ],
    [
      1,
      1,
      ['章2', 1],
      [
        [1, null],
        [2, 1],
        [3, 2],
      ],
    ],
  ] as const)('deleting %i while %i is open', async (del, current, after, moves) => {
    const { studio, s, stored, pick } = setup([book('a', 3)]);
    pick(current);
    await studio.deleteChapter(studio.currentBook()!.chapters[del - 1]!);
    const ch = studio.currentChapter()!;
    expect([ch.title, ch.no]).toEqual(after);
    expect(s.moves).toEqual([['a', moves]]);
    expect(stored('a').chapters.map((c) => [c.no, c.title])).toEqual(
      studio.currentBook()!.chapters.map((c) => [c.no, c.title]),
    );
  });

  it('a refused save puts the chapter back and moves no story bible', async () => {
    const { studio, s, pick } = setup([book('a', 3)]);
    pick(3);
    s.refuse = true;
    expect(await studio.deleteChapter(studio.currentBook()!.chapters[0]!)).toBe(false);
    expect(studio.currentBook()!.chapters.map((c) => [c.no, c.title])).toEqual([
      [1, '章1'],
      [2, '章2'],
      [3, '章3'],
    ]);
    expect(studio.currentChapter()!.title).toBe('章3');
    expect(s.moves).toEqual([]);
  });
});

describe('assistant answers', () => {
  const polished = (text: string): AssistantAnswer => ({ kind: 'polish', text, credits: 3 });

  it('an answer for a chapter no longer open is dropped; nothing is shown or written', async () => {
    const { studio, s, pick } = setup([book('a', 2)]);
    pick(1);
    const run = studio.runAssistant('polish');
    await flushAll();
    expect(studio.state.busy).toBe('polish');
    pick(2);
    s.calls[0]!.answer.resolve(polished('迟到的润色'));
    await run;
    expect([studio.state.result, studio.state.busy, studio.state.charged]).toEqual(['', null, null]);
    studio.replaceChapter();
    expect(studio.currentBook()!.chapters.map((c) => c.content)).toEqual(['第1章的正文', '第2章的正文']);
  });

  it('an answer after the page was left is dropped', async () => {
    const { studio, s, pick } = setup([book('a', 1)]);
    pick(1);
    const run = studio.runAssistant('continue');
    await flushAll();
    studio.dispose();
    s.calls[0]!.answer.resolve({ kind: 'continue', text: '迟到', credits: 1 });
    await run;
    expect(studio.state.result).toBe('');
  });

  it('a chapter switch while the cost dialog is open sends nothing', async () => {
    const { studio, s, pick } = setup([book('a', 2)]);
    const cost = deferred<boolean>();
    s.costAnswer = cost;
    pick(1);
    const run = studio.runAssistant('polish');
    pick(2);
    cost.resolve(true);
    await run;
    expect(s.calls).toEqual([]);
  });

  it('"覆盖本章全文" writes the polished result, with the voice rules, to its own chapter', async () => {
    const rules = normalizeVoiceRules({ replaces: [{ from: '按耐', to: '按捺' }] });
    const { studio, s, pick } = setup([book('a', 2)], { rules });
    pick(2);
    const run = studio.runAssistant('polish');
    await flushAll();
    expect(s.calls[0]!.ctx).toMatchObject({ chapterNo: 2, chapterTitle: '章2', content: '第2章的正文' });
    s.calls[0]!.answer.resolve(polished('标题：章2\n她按耐不住。'));
    await run;
    expect(studio.state.charged).toBe(3);
    studio.replaceChapter();
    expect(studio.currentBook()!.chapters.map((c) => c.content)).toEqual(['第1章的正文', '她按捺不住。']);
    expect(s.toasts).toContainEqual(['success', '润色结果已按校正规则改了 1 处']);
    expect(studio.state.result).toBe('');
  });

  it('a failed call shows the error line and leaves the chapter as it was', async () => {
    const { studio, s, pick } = setup([book('a', 1)]);
    pick(1);
    const run = studio.runAssistant('polish');
    await flushAll();
    s.calls[0]!.answer.reject(new Error('积分不足，请充值'));
    await run;
    expect([studio.state.error, studio.state.busy]).toEqual(['AI 调用失败：积分不足，请充值', null]);
    expect(studio.currentChapter()!.content).toBe('第1章的正文');
  });

  it('ideas are adopted one by one into the chapter they came from', async () => {
    const { studio, s, pick } = setup([book('a', 1)]);
    pick(1);
    const run = studio.runAssistant('ideas');
    await flushAll();
    s.calls[0]!.answer.resolve({ kind: 'ideas', ideas: ['甲', '乙'], credits: 0 });
    await run;
    studio.adoptIdea(1);
    expect(studio.currentChapter()!.content).toBe('第1章的正文\n【剧情备忘】乙');
    expect(studio.state.ideas).toEqual(['甲']);
  });

  it.each([
    [0, '请先选中一个章节'],
    [1, '本章没有正文可润色'],
  ])('without a chapter with text (%i) it warns and asks nothing', async (pickNo, warning) => {
    const b = book('a', 1);
    b.chapters[0]!.content = '  ';
    const { studio, s, pick } = setup([b]);
    if (pickNo) pick(pickNo);
    await studio.runAssistant('polish');
    expect(s.toasts).toEqual([['warning', warning]]);
    expect(s.calls).toEqual([]);
  });
});

describe('books', () => {
  it('a new book needs a title, keeps its synopsis and becomes the only expanded one', () => {
    const { studio, stored } = setup([book('a', 1)]);
    expect(studio.createNewBook('  ', '')).toBe('请先填写书名');
    expect(studio.createNewBook('雨夜', ' 一段简介 ')).toBeNull();
    const id = studio.state.bookId;
    expect(stored(id).synopsis).toBe('一段简介');
    expect([studio.state.expanded, studio.state.chapter]).toEqual([[id], null]);
  });

  it('clicking the current book folds it; another book becomes current with no chapter', () => {
    const { studio, pick } = setup([book('a', 1), book('b', 1)]);
    pick(1);
    studio.selectBook('a');
    expect(studio.state.expanded).toEqual([]);
    studio.selectBook('b');
    expect([studio.state.bookId, studio.state.chapter, studio.state.expanded]).toEqual(['b', null, ['b']]);
  });

  it('making a video needs text; the routes carry the book and chapter', () => {
    const b = book('a', 2);
    b.chapters[1]!.content = '';
    const { studio, s, pick } = setup([b]);
    pick(2);
    studio.makeVideo();
    pick(1);
    studio.makeVideo();
    studio.openBible();
    expect(s.toasts).toEqual([['warning', '本章还没有正文，先写点内容再做视频']]);
    expect(s.routes).toEqual([
      { path: '/shots', query: { book: 'a', chapter: '1' } },
      { path: '/bible', query: { book: 'a', chapter: '1' } },
    ]);
  });
});

describe('shown texts', () => {
  const ready: ChapterReadiness = {
    ready: false,
    wordOk: true,
    hookOk: false,
    twistOk: true,
    quoteOk: true,
    typoOk: false,
    typoCount: 2,
  };

  it('readiness items, typo box, next step and the shelf line', () => {
    expect(readinessItems(ready, 312).map((i) => i.text)).toEqual([
      '✓ 字数≥300（312）',
      '○ 开头有钩子',
      '✓ 结尾有悬念',
      '✓ 对白带引号',
      '○ 无错别字（2 处）',
    ]);
    const hits = Array.from({ length: 13 }, (_x, i) => ({ wrong: '既使', right: '即使', at: i }));
    const box = typoSections({ words: hits, repeats: [{ wrong: '哈哈哈', right: '哈', at: 0 }], ok: false });
    expect(box.map((b) => [b.heading, b.items.length, b.more])).toEqual([
      ['疑似错别字 13 处：', 12, '…共 13 处'],
      ['疑似重复字 1 处（也可能是对白结巴，请自行核对）：', 1, null],
    ]);
    expect(typoSections({ words: [], repeats: [], ok: true })).toEqual([]);
    const doc = { bible: { characters: [1, 2], scenes: [1], style: {} } } as unknown as BibleDoc;
    expect(nextStep(doc, '雨夜', 0)).toEqual({
      label: '剧情设定',
      tag: '2 角色 · 1 场景',
      tip: '《雨夜》第 1 章的剧情设定：2 角色 · 1 场景。点开可以改',
    });
    expect(nextStep(null, '雨夜', 3).tag).toBe('未定');
    const b = book('a', 2);
    b.chapters[0]!.wordCount = 7;
    expect(bookSummary(b, (c) => chapterWords(c, (t) => t.length))).toBe('2 章 · 13 字');
  });
});
