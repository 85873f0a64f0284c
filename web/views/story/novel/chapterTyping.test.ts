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

// Every component's redraws, counted by a mixin of the whole page.
let redraws = 0;
const countRedraws = { updated: () => void redraws++ };

async function studioOnFirstChapter() {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: [
      { path: '/novel', component: NovelStudioView },
      { path: '/:any(.*)', component: { render: () => null } },
    ],
  });
  await router.push('/novel?book=book-1');
  const w = mount(
    { render: () => h(RouterView) },
    { global: { plugins: [createPinia(), router], mixins: [countRedraws] } },
  );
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

  it('a keystroke redraws nothing and changes nothing in the page but the text field', async () => {
    const w = await studioOnFirstChapter();
    const area = w.find('textarea[data-testid=chapter-content]');
    const changes: MutationRecord[] = [];
    const watcher = new MutationObserver((list) => changes.push(...list));
    watcher.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const before = redraws;
    for (let i = 0; i < 5; i++) {
      await area.setValue((area.element as HTMLTextAreaElement).value + '雨');
      await flushPromises();
    }
    expect(redraws).toBe(before);
    expect(changes.filter((m) => m.target !== area.element)).toEqual([]);
    // The pause redraws the figures.
    vi.advanceTimersByTime(AUTO_SAVE_DELAY_MS);
    await flushPromises();
    expect(redraws).toBeGreaterThan(before);
    watcher.disconnect();
    w.unmount();
  });

  it('another chapter, or a text set from elsewhere, is shown in a new field made with it', async () => {
    const w = await studioOnFirstChapter();
    const field = () => w.find('textarea[data-testid=chapter-content]').element as HTMLTextAreaElement;
    const first = field();
    expect(first.value).toBe(long);
    await w.findAll('[data-testid=shelf-chapter] .ns-ch')[2]!.trigger('click');
    await flushPromises();
    expect(field()).not.toBe(first);
    expect(field().value).toBe('短短一章。');
    // Typed into, then set from elsewhere (as an assistant's result is): the field follows, and
    // typing goes on into the same chapter.
    await w.find('textarea[data-testid=chapter-content]').setValue('短短一章。又一句。');
    const typedInto = field();
    const studioChapter = () =>
      JSON.parse(
        JSON.stringify(
          (
            w.findComponent({ name: 'ChapterEditor' }).props('studio') as { currentChapter(): unknown }
          ).currentChapter(),
        ),
      );
    expect(studioChapter()).toMatchObject({ content: '短短一章。又一句。' });
    (
      w.findComponent({ name: 'ChapterEditor' }).props('studio') as { currentChapter(): { content: string } }
    ).currentChapter().content = '换成别的正文。';
    await flushPromises();
    expect(field()).not.toBe(typedInto);
    expect(field().value).toBe('换成别的正文。');
    vi.advanceTimersByTime(AUTO_SAVE_DELAY_MS);
    await flushPromises();
    expect(JSON.parse(localStorage.getItem(NOVELS_KEY)!)[0].chapters[2].content).toBe('换成别的正文。');
    w.unmount();
  });

  it('「做成视频」 follows the typing at once: blank text turns it off, a first character on', async () => {
    const w = await studioOnFirstChapter();
    await w.findAll('[data-testid=shelf-chapter] .ns-ch')[2]!.trigger('click');
    await flushPromises();
    const area = w.find('textarea[data-testid=chapter-content]');
    const off = () => (w.find('[data-testid=make-video]').element as HTMLButtonElement).disabled;
    expect(off()).toBe(false);
    await area.setValue(' \n ');
    await flushPromises();
    expect(off()).toBe(true);
    await area.setValue(' \n 雨');
    await flushPromises();
    expect(off()).toBe(false);
    w.unmount();
  });

  it("the book's title and synopsis are folded while a chapter is open; the heading unfolds them", async () => {
    const w = await studioOnFirstChapter();
    const shown = () =>
      (w.find('[data-testid=book-synopsis]').element as HTMLElement).closest('[style*="display: none"]') ===
      null;
    const toggle = w.find('[data-testid=book-info-toggle]');
    expect(toggle.attributes('aria-expanded')).toBe('false');
    expect(shown()).toBe(false);
    await toggle.trigger('click');
    expect(toggle.attributes('aria-expanded')).toBe('true');
    expect(shown()).toBe(true);
    await w.find('[data-testid=book-synopsis]').setValue('一座雾城里的重逢。');
    await toggle.trigger('click');
    expect(shown()).toBe(false);
    w.unmount();
  });
});
