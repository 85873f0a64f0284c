// @vitest-environment happy-dom
// Typing in the novel studio, mounted whole over a stored shelf: a keystroke counts nothing (no
// word count, typo check or length estimate of the chapter); the figures under the editor and in
// the shelf follow when the typing pauses, with the automatic save, counted once.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { RouterView, createMemoryHistory, createRouter } from 'vue-router';
import { h } from 'vue';

const spies = vi.hoisted(() => ({ typos: 0, quotes: 0, words: 0, otherChapterReads: 0 }));
vi.mock('@/domain/textAnalysis', async (load) => {
  const real = await load<typeof import('@/domain/textAnalysis')>();
  return {
    ...real,
    checkTypos: (t: unknown) => (spies.typos++, real.checkTypos(t)),
    extractQuotes: (t: unknown) => (spies.quotes++, real.extractQuotes(t)),
  };
});
vi.mock('@/stores/novels', async (load) => {
  const real = await load<typeof import('@/stores/novels')>();
  // The second chapter's text counts its reads: a keystroke in the first chapter reads none (a
  // deep watch of the whole book would read every chapter's text on each key).
  const countingReads = (b: import('@/stores/novels').Book) => {
    const other = b.chapters[1];
    if (other) {
      let content = other.content;
      Object.defineProperty(other, 'content', {
        enumerable: true,
        configurable: true,
        get: () => (spies.otherChapterReads++, content),
        set: (v: string) => void (content = v),
      });
    }
    return b;
  };
  return {
    ...real,
    countWords: (t: unknown) => (spies.words++, real.countWords(t)),
    listBooks: () => real.listBooks().map(countingReads),
  };
});
vi.mock('@/stores/textPricing', () => ({ fetchCapabilities: () => Promise.resolve(null) }));

import NovelStudioView from './NovelStudioView.vue';
import { NOVELS_KEY } from '@/stores/novels';
import { AUTO_SAVE_DELAY_MS } from './novelStudio';

const long = '突然，门开了。' + '她望着窗外的雨，“你还会回来吗？”他没有回答。'.repeat(800);
const chapter = (no: number, content: string) => ({ no, title: `第${no}章`, content, wordCount: 0 });

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  localStorage.setItem(
    NOVELS_KEY,
    JSON.stringify([
      {
        id: 'book-1',
        title: '雾城',
        category: '未分类',
        synopsis: '',
        chapters: [chapter(1, long), chapter(2, long), chapter(3, '短短一章。')],
        createdAt: '2026-01-01T00:00:00.000Z',
        updatedAt: '2026-01-01T00:00:00.000Z',
      },
    ]),
  );
});

afterEach(() => {
  vi.useRealTimers();
  document.body.innerHTML = '';
});

async function studioOnFirstChapter() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/novel', component: NovelStudioView },
      { path: '/:any(.*)', component: { render: () => null } },
    ],
  });
  await router.push('/novel?book=book-1');
  const w = mount({ render: () => h(RouterView) }, { global: { plugins: [createPinia(), router] } });
  await flushPromises();
  await w.findAll('[data-testid=shelf-chapter] .ns-ch')[0]!.trigger('click');
  await flushPromises();
  return w;
}

describe('typing in a long chapter', () => {
  it('ten keystrokes count nothing; the pause saves and counts the chapter once', async () => {
    const w = await studioOnFirstChapter();
    const area = w.find('textarea[data-testid=chapter-content]');
    const timing = () => w.find('[data-testid=chapter-timing]').text();
    const shown = timing();
    const counts = () => ({ ...spies });
    const start = counts();
    for (let i = 0; i < 10; i++) {
      await area.setValue((area.element as HTMLTextAreaElement).value + '雨');
      await flushPromises();
    }
    expect(counts()).toEqual(start);
    expect(timing()).toBe(shown);

    vi.advanceTimersByTime(AUTO_SAVE_DELAY_MS);
    await flushPromises();
    expect(spies.typos - start.typos).toBe(1);
    expect(spies.quotes - start.quotes).toBe(1);
    expect(timing()).not.toBe(shown);
    const words = (await import('@/stores/novels')).countWords(long) + 10;
    expect(timing()).toContain(`本章 ${words} 字`);
    expect(w.findAll('[data-testid=shelf-chapter]')[0]!.text()).toContain(`${words} 字`);
    const stored = JSON.parse(localStorage.getItem(NOVELS_KEY)!);
    expect(stored[0].chapters[0].content).toBe(long + '雨'.repeat(10));
    w.unmount();
  });

  it('a keystroke reads no other chapter of the book', async () => {
    const w = await studioOnFirstChapter();
    const area = w.find('textarea[data-testid=chapter-content]');
    // The page read the second chapter as it opened (the shelf's figures).
    expect(spies.otherChapterReads).toBeGreaterThan(0);
    const before = spies.otherChapterReads;
    await area.setValue((area.element as HTMLTextAreaElement).value + '雨');
    await flushPromises();
    expect(spies.otherChapterReads).toBe(before);
    w.unmount();
  });

  it('opening another chapter shows its figures at once, without a count of the unchanged ones', async () => {
    const w = await studioOnFirstChapter();
    const start = spies.typos;
    await w.findAll('[data-testid=shelf-chapter] .ns-ch')[2]!.trigger('click');
    await flushPromises();
    expect(w.find('[data-testid=chapter-timing]').text()).toContain('本章 4 字');
    await w.findAll('[data-testid=shelf-chapter] .ns-ch')[0]!.trigger('click');
    await flushPromises();
    expect(spies.typos).toBe(start);
    w.unmount();
  });
});
