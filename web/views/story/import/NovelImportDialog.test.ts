// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { execFileSync } from 'node:child_process';
import { flushPromises, mount } from '@vue/test-utils';

const toasts = vi.hoisted(() => [] as string[]);
vi.mock('element-plus', async (orig) => {
  const real = await orig<typeof import('element-plus')>();
  return { ...real, ElMessage: (o: { message: string }) => toasts.push(o.message) };
});

import NovelImportDialog from './NovelImportDialog.vue';
import { listBooks } from '@/stores/novels';

beforeEach(() => {
  localStorage.clear();
  toasts.length = 0;
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe('NovelImportDialog', () => {
  it('parses pasted text 250 ms after the last change and imports it', async () => {
    const w = mount(NovelImportDialog);
    await w
      .get('[data-testid="novel-import-paste"]')
      .setValue('# 雾城\n\n第1章 开端\n雨夜。\n\n第2章 转折\n他来了。');
    vi.advanceTimersByTime(249);
    await flushPromises();
    expect(w.find('[data-testid="novel-import-result"]').exists()).toBe(false);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(w.get('[data-testid="novel-import-encoding"]').text()).toBe('粘贴文本（无需解码）');
    expect((w.get('[data-testid="novel-import-title"]').element as HTMLInputElement).value).toBe('雾城');
    const run = w.get('[data-testid="novel-import-run"]');
    expect(run.text()).toBe('导入《雾城》（2 章）');
    await run.trigger('click');
    const books = listBooks();
    expect(books.map((b) => [b.title, b.chapters.length])).toEqual([['雾城', 2]]);
    expect(w.emitted('imported')).toEqual([[books[0].id]]);
    expect(toasts).toEqual(['已导入《雾城》共 2 章（约 7 字）']);
  });

  it.each([
    ['the parsed title follows the text while the user has not written one', '', '山城'],
    ['a title the user wrote stays when the text is parsed again', '我的书', '我的书'],
  ])('%s', async (_name, typed, kept) => {
    const w = mount(NovelImportDialog);
    const paste = w.get('[data-testid="novel-import-paste"]');
    await paste.setValue('# 雾城\n\n第1章 开端\n雨夜。\n\n第2章 转折\n他来了。');
    vi.advanceTimersByTime(250);
    await flushPromises();
    const field = w.get('[data-testid="novel-import-title"]');
    expect((field.element as HTMLInputElement).value).toBe('雾城');
    if (typed) await field.setValue(typed);
    await paste.setValue('# 山城\n\n第1章 开端\n雨夜。\n\n第2章 转折\n他来了。\n\n第3章 尾声\n天亮。');
    vi.advanceTimersByTime(250);
    await flushPromises();
    expect((field.element as HTMLInputElement).value).toBe(kept);
    await w.get('[data-testid="novel-import-run"]').trigger('click');
    expect(listBooks().map((b) => [b.title, b.chapters.length])).toEqual([[kept, 3]]);
  });

  it('says nothing about the text before there is one, and shows the rule hint without its marks', async () => {
    const w = mount(NovelImportDialog);
    vi.advanceTimersByTime(250);
    await flushPromises();
    expect(w.get('[data-testid="novel-import-waiting"]').text()).toBe('粘贴后这里会显示切出来的章节');
    expect(w.find('[data-testid="novel-import-result"]').exists()).toBe(false);
    expect(w.text()).not.toContain('文本是空的');
    await w.findAll('.nid-tabs button')[1].trigger('click');
    expect(w.get('[data-testid="novel-import-waiting"]').text()).toBe('选好文件后这里会显示切出来的章节');

    await w.findAll('.nid-tabs button')[0].trigger('click');
    await w.get('[data-testid="novel-import-paste"]').setValue('第1章 开端\n雨夜。\n\n第2章 转折\n他来了。');
    vi.advanceTimersByTime(250);
    await flushPromises();
    const result = w.get('[data-testid="novel-import-result"]');
    expect(result.text()).not.toContain('**');
    expect(result.findAll('strong').map((x) => x.text())).toContain('单独占一行');
  });

  it('a new paragraphs-per-chapter value splits again; an empty title is refused', async () => {
    const w = mount(NovelImportDialog);
    const text = Array.from({ length: 12 }, (_, i) => `段落${i + 1}`).join('\n\n');
    await w.get('[data-testid="novel-import-paste"]').setValue(text);
    vi.advanceTimersByTime(250);
    await flushPromises();
    expect(w.get('[data-testid="novel-import-run"]').text()).toContain('（2 章）');
    await w.get('[data-testid="novel-import-per-chapter"]').setValue('3');
    vi.advanceTimersByTime(250);
    await flushPromises();
    expect(w.get('[data-testid="novel-import-run"]').text()).toContain('（4 章）');
    await w.get('[data-testid="novel-import-title"]').setValue('  ');
    await w.get('[data-testid="novel-import-run"]').trigger('click');
    expect(toasts).toEqual(['请先填写书名']);
    expect(listBooks()).toEqual([]);
    expect(w.emitted('imported')).toBeUndefined();
  });

  it('picked files: a zip container is skipped with its warning, the rest decoded and split', async () => {
    const gb = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GB18030'], {
      input: '第一章 开端\n雨夜里，她回来了。',
    });
    const w = mount(NovelImportDialog);
    const tabs = w.findAll('.nid-tabs button');
    await tabs[1].trigger('click');
    const input = w.get('[data-testid="novel-import-files"]');
    const picked = [
      new File([new Uint8Array(gb)], '雾城.txt', { type: 'text/plain' }),
      new File([new Uint8Array([0x50, 0x4b, 0x03, 0x04, 0, 0])], '雾城.docx'),
    ];
    Object.defineProperty(input.element, 'files', { value: picked, configurable: true });
    await input.trigger('change');
    await flushPromises();
    vi.advanceTimersByTime(250);
    await flushPromises();
    expect(toasts).toEqual([
      '1 个 Word / EPUB 文件是压缩格式，读不出文字。请在 Word 里全选复制，切到「粘贴文本」粘进来；或另存为「纯文本(*.txt)」再选。',
    ]);
    expect(w.findAll('.nid-files li')).toHaveLength(1);
    expect(w.get('[data-testid="novel-import-encoding"]').text()).toBe('GB18030 / GBK');
    expect(w.get('[data-testid="novel-import-run"]').text()).toBe('导入《雾城》（1 章）');
  });

  describe('a click beside the dialog', () => {
    const parse = async () => {
      vi.advanceTimersByTime(250);
      await flushPromises();
    };
    const mask = (w: ReturnType<typeof mount>) => w.get('[data-testid="novel-import-dialog"]');

    it('closes it and keeps what it held for the next opening; 取消 drops it', async () => {
      const gb = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'GB18030'], {
        input: '第一章 开端\n雨夜里，她回来了。\n第二章 转折\n他来了。',
      });
      const w = mount(NovelImportDialog);
      await w.findAll('.nid-tabs button')[1].trigger('click');
      const input = w.get('[data-testid="novel-import-files"]');
      Object.defineProperty(input.element, 'files', {
        value: [new File([new Uint8Array(gb)], '雾城.txt', { type: 'text/plain' })],
        configurable: true,
      });
      await input.trigger('change');
      await flushPromises();
      await parse();
      await w.get('[data-testid="novel-import-title"]').setValue('我的雾城');
      await mask(w).trigger('click');
      expect(w.emitted('close')).toHaveLength(1);
      w.unmount();

      const again = mount(NovelImportDialog);
      await parse();
      expect(again.findAll('.nid-files li').map((li) => li.text())).toEqual([
        expect.stringContaining('雾城.txt'),
      ]);
      expect(again.get('[data-testid="novel-import-encoding"]').text()).toBe('GB18030 / GBK');
      expect(again.get('[data-testid="novel-import-run"]').text()).toBe('导入《我的雾城》（2 章）');
      await again.findAll('.nid-foot button')[0].trigger('click');
      expect(again.emitted('close')).toHaveLength(1);
      again.unmount();

      const third = mount(NovelImportDialog);
      await parse();
      expect(third.get('[data-testid="novel-import-waiting"]').text()).toBe('粘贴后这里会显示切出来的章节');
      expect(toasts).toEqual([]);
    });

    it.each<[string, string]>([
      ['with nothing entered, keeps nothing', ''],
      ['with pasted text, keeps the text', '第1章 开端\n雨夜。'],
    ])('%s', async (_n, text) => {
      const w = mount(NovelImportDialog);
      if (text) await w.get('[data-testid="novel-import-paste"]').setValue(text);
      await mask(w).trigger('click');
      w.unmount();
      const again = mount(NovelImportDialog);
      expect((again.get('[data-testid="novel-import-paste"]').element as HTMLTextAreaElement).value).toBe(
        text,
      );
      // Taken once: the opening after the next has nothing of it.
      again.unmount();
      expect(
        (mount(NovelImportDialog).get('[data-testid="novel-import-paste"]').element as HTMLTextAreaElement)
          .value,
      ).toBe('');
    });

    it('a click on the card itself closes nothing', async () => {
      const w = mount(NovelImportDialog);
      await w.get('.nid-card').trigger('click');
      expect(w.emitted('close')).toBeUndefined();
    });
  });
});
