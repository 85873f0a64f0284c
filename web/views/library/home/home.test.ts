import { describe, expect, it } from 'vitest';
import type { WorkSummary } from '@/stores/works';
import type { Book } from '@/stores/novels';
import {
  exampleCases,
  greeting,
  homeRelativeTime,
  progressPercent,
  stageText,
  storyLine,
  storyRoute,
  workFigures,
} from './home';

const work = (id: string, extra: Partial<WorkSummary> = {}): WorkSummary => ({
  id,
  title: id,
  category: '',
  stage: 'done',
  mode: 'drama',
  episodeCount: 1,
  shotCount: 0,
  doneShotCount: 0,
  createdAt: '',
  updatedAt: '2026-01-01',
  ...extra,
});

describe('home', () => {
  it.each([
    [0, '夜深了'],
    [5, '夜深了'],
    [6, '早上好'],
    [12, '中午好'],
    [14, '下午好'],
    [18, '晚上好'],
  ])('hour %i: %s', (h, text) => expect(greeting(h)).toBe(text));

  it.each([
    ['05:59', '夜深了'],
    ['12:00', '中午好'],
    ['18:00', '晚上好'],
  ])('at %s', (hm, text) => expect(greeting(new Date(`2026-05-01T${hm}:00`).getHours())).toBe(text));

  it.each([
    [{ shotCount: 7, doneShotCount: 3 }, 43],
    [{ shotCount: 0, doneShotCount: 0 }, 0],
    [{ shotCount: 3, doneShotCount: 3 }, 100],
  ])('progress %j', (w, p) => expect(progressPercent(w)).toBe(p));

  it.each([
    [{ mode: 'drama', stage: 'rendering' }, '已停止（历史作品）'],
    [{ mode: 'drama', stage: 'done' }, '已完成'],
    [{ mode: 'other', stage: 'rendering' }, '渲染中'],
    [{ mode: 'novel', stage: 'mystery' }, 'mystery'],
  ])('stage %j', (w, text) => expect(stageText(w)).toBe(text));

  it('figures over the works by update time', () => {
    const f = workFigures([
      work('a', {
        updatedAt: '2026-01-01',
        mode: 'product',
        shotCount: 4,
        doneShotCount: 1,
        stage: 'rendering',
      }),
      work('b', { updatedAt: '2026-03-01', shotCount: 2, doneShotCount: 2 }),
      work('c', { updatedAt: '2026-02-01', mode: 'novel' }),
      work('d', { updatedAt: '2026-01-05' }),
      work('e', { updatedAt: '2025-12-01' }),
    ]);
    expect(f.recent.map((w) => w.id)).toEqual(['b', 'c', 'd', 'a']);
    expect([f.count, f.modeLine, f.done, f.shotLine]).toEqual([
      5,
      '短剧 3 · 商品 1 · 拍片 1',
      4,
      '完成镜头 3/6',
    ]);
  });

  it('relative times: 3 days, then the date after a week', () => {
    const now = Date.parse('2026-05-10T12:00:00Z');
    expect(homeRelativeTime('2026-05-07T12:00:00Z', now)).toBe('3 天前');
    expect(homeRelativeTime('2026-05-02T12:00:00Z', now)).toBe('2026-05-02');
    expect(homeRelativeTime('2026-05-10T11:30:00Z', now)).toBe('30 分钟前');
    expect(homeRelativeTime('', now)).toBe('-');
    expect(homeRelativeTime('later', now)).toBe('-');
  });

  it('story lines, routes and example cases', () => {
    const book: Book = {
      id: 'book 1',
      title: '雾城',
      category: '悬疑',
      synopsis: '',
      chapters: [
        { no: 1, title: '', content: '', wordCount: 1200 },
        { no: 2, title: '', content: '', wordCount: 300 },
      ],
      createdAt: '',
      updatedAt: '2026-05-09T12:00:00Z',
    } as Book;
    expect(storyLine(book, Date.parse('2026-05-10T12:00:00Z'))).toBe('悬疑 · 2 章 · 1,500 字 · 1 天前');
    expect(storyRoute(book)).toBe('/novel?book=book%201');
    expect(exampleCases().map((c) => c.item.type)).toEqual(['novel', 'script', 'video']);
  });
});
