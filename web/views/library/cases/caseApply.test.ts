import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installBudgetStorage, type BudgetStorage } from '../../../../tests/kits/budgetStorage';

const toasts = vi.hoisted(() => [] as [string, string][]);
vi.mock('element-plus', () => ({
  ElMessage: (o: { type: string; message: string }) => toasts.push([o.type, o.message]),
}));
const content = vi.hoisted(() => ({ answer: null as unknown }));
vi.mock('@/stores/caseMarket', () => ({
  getCaseContent: async () => {
    if (content.answer instanceof Error) throw content.answer;
    return content.answer;
  },
}));

import { deleteBook, listBooks } from '@/stores/novels';
import type { ExampleCase } from '@/stores/casesTypes';
import type { CaseContent } from '@/stores/caseMarket';
import { STUDIO_HANDOFF_KEY, STUDIO_PROMPT_KEY, takeStudioHandoff } from '@/stores/handoffs/studioHandoff';
import {
  CASE_NOVEL_LINK_KEY,
  LIBRARY_PROMPT_KEY,
  applyCaseContent,
  applyMarketCase,
  continueStoryCase,
  handoffPromptText,
  readCaseNovelLinks,
  studioHandoffFromCase,
  takeLibraryPrompt,
} from './caseApply';

let session: BudgetStorage;
let local: BudgetStorage;
const pushes: unknown[] = [];
const router = { push: (to: unknown) => pushes.push(to) };

beforeEach(() => {
  session = installBudgetStorage('sessionStorage');
  local = installBudgetStorage('localStorage');
  toasts.length = 0;
  pushes.length = 0;
});

describe('handoffPromptText', () => {
  it.each([
    ['studio, white space collapsed', { studio: { prompt: '  雨夜\n  街头 ' } }, '雨夜 街头'],
    [
      'drama with genre and style',
      { drama: { prompt: '重逢', genre: '都市', style: '冷色' } },
      '重逢，题材：都市，风格：冷色',
    ],
    ['product without points', { product: { name: '陶瓷杯', style: '柔光' } }, '商品：陶瓷杯；风格：柔光'],
    ['product with points', { product: { name: '杯', points: ['保温', '轻'] } }, '商品：杯；卖点：保温、轻'],
    ['a novel of 250 characters', { novel: { rawText: '字'.repeat(250) } }, '字'.repeat(200) + '…'],
    ['a novel of 200 characters', { novel: { rawText: '字'.repeat(200) } }, '字'.repeat(200)],
    ['nothing', {}, ''],
  ])('%s', (_n, handoff, text) => {
    expect(handoffPromptText(handoff)).toBe(text);
  });
});

describe('studioHandoffFromCase', () => {
  const base: ExampleCase = {
    id: 'v1',
    type: 'video',
    title: '雾城',
    genre: '悬疑',
    tags: [],
    level: '进阶',
    summary: '',
    takeaways: [],
  };
  it('shots with prompts or descriptions; the outline line first; seconds summed', () => {
    const c = {
      ...base,
      outline: ['', ' 第一集 '],
      shots: [
        { no: 1, scene: '', duration: 3, desc: '街口', prompt: '' },
        { no: 2, scene: '', duration: 4, desc: '', prompt: ' 特写 ' },
        { no: 3, scene: '', duration: 2, desc: ' ', prompt: '' },
      ],
    };
    expect(studioHandoffFromCase(c)).toEqual({
      mode: 'video',
      prompt: '第一集',
      shots: [
        { prompt: '街口', duration: 3 },
        { prompt: '特写', duration: 4 },
      ],
      seconds: 7,
      title: '雾城',
    });
    expect(studioHandoffFromCase({ ...base, shots: [] })).toBeNull();
  });
});

describe('applyCaseContent', () => {
  it.each([
    [
      'an image case with only a story text goes to the library',
      {
        allowed: true,
        title: '猫',
        novelText: '  一只\n橘猫 ' + 'x'.repeat(300),
        handoff: { studio: { mode: 'image' as const } },
      },
      '/library',
      {
        [LIBRARY_PROMPT_KEY]: JSON.stringify({
          prompt: ('一只 橘猫 ' + 'x'.repeat(300)).slice(0, 200),
          title: '猫',
        }),
      },
    ],
    [
      'shots go to the studio with their total',
      {
        allowed: true,
        title: 'T',
        shots: [
          { prompt: 'a', duration: 2 },
          { desc: 'b', duration: 3 },
        ],
      },
      '/studio',
      {
        [STUDIO_HANDOFF_KEY]: JSON.stringify({
          mode: 'video',
          prompt: '',
          shots: [
            { prompt: 'a', duration: 2 },
            { prompt: 'b', duration: 3 },
          ],
          seconds: 5,
          title: 'T',
        }),
      },
    ],
    [
      'a drama hand-off becomes the studio prompt',
      { allowed: true, handoff: { drama: { prompt: '重逢' } } },
      '/studio',
      { [STUDIO_PROMPT_KEY]: '重逢' },
    ],
  ])('%s', (_n, c, path, stored) => {
    expect(applyCaseContent(c as CaseContent, router)).toBe(true);
    expect(pushes).toEqual([path]);
    for (const [k, v] of Object.entries(stored)) expect(session.getItem(k)).toBe(v);
    expect(toasts).toEqual([]);
  });

  it('all shots empty and no other text: nothing handed over', () => {
    const c = { allowed: true, shots: [{ prompt: ' ', desc: '' }, { duration: 3 }] };
    expect(applyCaseContent(c, router)).toBe(false);
    expect(pushes).toEqual([]);
    expect(toasts).toEqual([['info', '该作品没有可直接套用的内容，可在详情里复制内容使用']]);
  });

  it('a refused hand-off navigates nowhere and says so', () => {
    session.budget = 10;
    const c = { allowed: true, shots: [{ prompt: 'a', duration: 2 }] };
    expect(applyCaseContent(c, router)).toBe(false);
    expect(pushes).toEqual([]);
    expect(toasts).toEqual([['warning', '浏览器不让写入临时存储，内容没能带过去，可在详情里复制内容使用']]);
  });

  it('applyMarketCase: not allowed hands nothing over; allowed says the given title', async () => {
    content.answer = { allowed: false, deniedReason: '未购买' };
    expect(await applyMarketCase('c1', router)).toBe(false);
    content.answer = { allowed: true, title: '原名', handoff: { studio: { prompt: 'p' } } };
    expect(await applyMarketCase('c1', router, '雾城')).toBe(true);
    content.answer = new Error('offline');
    expect(await applyMarketCase('c1', router)).toBe(false);
    expect(toasts).toEqual([
      ['warning', '未购买'],
      ['success', '已套用《雾城》，改成你自己的内容即可'],
    ]);
    expect(takeStudioHandoff()).toBeNull();
    expect(session.getItem(STUDIO_PROMPT_KEY)).toBe('p');
  });
});

describe('takeLibraryPrompt', () => {
  it.each([
    [
      'a prompt with a title',
      JSON.stringify({ prompt: ' 杯子 ', title: ' 好物 ' }),
      { prompt: '杯子', title: '好物' },
    ],
    ['no title', JSON.stringify({ prompt: '杯子', title: ' ' }), { prompt: '杯子' }],
    ['an empty prompt', JSON.stringify({ prompt: ' ' }), null],
    ['unreadable', '{x', null],
  ])('%s, taken once', (_n, text, expected) => {
    session.setItem(LIBRARY_PROMPT_KEY, text);
    expect(takeLibraryPrompt()).toEqual(expected);
    expect(takeLibraryPrompt()).toBeNull();
  });
});

describe('takeStudioHandoff', () => {
  it.each([
    [
      'normalised',
      {
        mode: 'x',
        prompt: ' p ',
        shots: [{ prompt: ' a ', duration: '3' }, { prompt: '' }],
        seconds: 0,
        title: ' ',
      },
      { mode: 'video', prompt: 'p', shots: [{ prompt: 'a', duration: 3 }] },
    ],
    [
      'an image with seconds',
      { mode: 'image', prompt: 'p', seconds: 4, title: 't' },
      { mode: 'image', prompt: 'p', seconds: 4, title: 't' },
    ],
    ['nothing in it', { prompt: ' ', shots: [{ prompt: ' ' }] }, null],
  ])('%s', (_n, stored, expected) => {
    session.setItem(STUDIO_HANDOFF_KEY, JSON.stringify(stored));
    expect(takeStudioHandoff()).toEqual(expected);
    expect(session.getItem(STUDIO_HANDOFF_KEY)).toBeNull();
  });
});

describe('continueStoryCase', () => {
  const story: ExampleCase = {
    id: 'novel-9',
    type: 'novel',
    title: '雾城',
    genre: '悬疑',
    tags: [],
    level: '进阶',
    summary: '一场雨',
    takeaways: [],
    novelText: ' 雨夜，他来了。 ',
  };

  it('twice opens one book; once deleted, a new one is linked', () => {
    vi.useFakeTimers({ now: new Date('2026-03-01T08:00:00Z') });
    try {
      const first = continueStoryCase(story, router);
      expect(first.kind).toBe('created');
      const books = listBooks();
      expect(books.map((b) => [b.title, b.category, b.synopsis, b.chapters[0].content])).toEqual([
        ['雾城', '悬疑', '来自案例库《雾城》：一场雨', '雨夜，他来了。'],
      ]);
      const second = continueStoryCase(story, router);
      expect(second).toEqual({ kind: 'opened', bookId: books[0].id, message: '已打开《雾城》继续编辑' });
      expect(listBooks()).toHaveLength(1);
      deleteBook(books[0].id);
      vi.advanceTimersByTime(1000);
      const third = continueStoryCase(story, router);
      expect(third.kind).toBe('created');
      expect(third.kind === 'created' && third.bookId).not.toBe(books[0].id);
      expect(readCaseNovelLinks()).toEqual({ 'novel-9': listBooks()[0].id });
      expect(pushes).toHaveLength(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it('a refused book: the message, no link, no empty book, no navigation', () => {
    // Room for the empty book, not for the one holding the story.
    local.budget = 600;
    const stored: string[] = [];
    const setItem = local.setItem.bind(local);
    local.setItem = (k: string, v: string) => {
      setItem(k, v);
      stored.push(k);
    };
    const result = continueStoryCase({ ...story, novelText: '字'.repeat(400) }, router);
    expect(result).toEqual({ kind: 'refused', message: '保存失败：本地存储空间不足，没能放进故事创作' });
    expect(stored).toEqual(['quorix_novels', 'quorix_novels']); // the empty book, then its removal
    expect(listBooks()).toEqual([]);
    expect(local.getItem(CASE_NOVEL_LINK_KEY)).toBeNull();
    expect(pushes).toEqual([]);
  });

  it('no case text: nothing happens', () => {
    expect(continueStoryCase({ ...story, novelText: ' ' }, router)).toEqual({
      kind: 'none',
      message: '该案例没有正文，无法继续编辑',
    });
    expect(listBooks()).toEqual([]);
  });
});
