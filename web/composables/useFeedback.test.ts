// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import { mount } from '@vue/test-utils';
import { ApiError, setApiErrorUi, type ToastOptions } from '@/api';
import { elementErrorUi } from '@/api/errorUi';
import {
  feedback,
  setFeedbackBoxes,
  useFeedback,
  type FeedbackBoxes,
  type PageFeedback,
} from './useFeedback';

// Element's own message box, to see what the default boxes hand it.
const element = vi.hoisted(() => ({ calls: [] as unknown[][], answer: Promise.resolve<unknown>('confirm') }));
vi.mock('element-plus', async (orig) => {
  const real = await orig<typeof import('element-plus')>();
  const box = (kind: string) =>
    vi.fn((...args: unknown[]) => {
      element.calls.push([kind, ...args]);
      return element.answer;
    });
  return { ...real, ElMessageBox: { confirm: box('confirm'), prompt: box('prompt'), alert: box('alert') } };
});

const toasts: [string, string, ToastOptions | undefined][] = [];
beforeEach(() => {
  toasts.length = 0;
  element.calls.length = 0;
  setApiErrorUi({
    toast: (type, text, options) => toasts.push([type, text, options]),
    alert: () => undefined,
  });
});
afterEach(() => {
  setApiErrorUi(elementErrorUi);
  setFeedbackBoxes(null);
});

describe('toasts', () => {
  it.each<[ToastOptions | undefined]>([
    [undefined],
    [{ duration: 6000 }],
    [{ grouping: true, showClose: true }],
  ])('go through the client’s standard UI with their options: %j', (options) => {
    for (const type of ['success', 'info', 'warning', 'error'] as const)
      feedback.toast(type, '已保存', options);
    expect(toasts).toEqual(['success', 'info', 'warning', 'error'].map((type) => [type, '已保存', options]));
  });
});

describe('fail', () => {
  // A cloud failure is shown once: the client showed it unless the call was silent.
  it.each<[string, unknown, { fallback?: string; silent?: boolean } | undefined, string[]]>([
    ['a shown cloud failure: nothing more', new ApiError({ code: 4023 }), undefined, []],
    [
      'a silent cloud failure: the client’s text',
      new ApiError({ code: 4023 }),
      { silent: true },
      ['保存失败：验证码错误或已过期'],
    ],
    ['a failure of the desktop program', new Error('磁盘已满'), undefined, ['保存失败：磁盘已满']],
    ['a plain rejection with a message', { message: '没有权限' }, undefined, ['保存失败：没有权限']],
    [
      'a failure without a text: the fallback',
      new Error(''),
      { fallback: '未知原因' },
      ['保存失败：未知原因'],
    ],
    ['a failure without a text nor fallback', undefined, undefined, ['保存失败：操作失败']],
  ])('%s', (_name, failure, options, shown) => {
    feedback.fail('保存失败：', failure, options);
    expect(toasts.map(([type, text]) => [type, text])).toEqual(shown.map((text) => ['error', text]));
  });
});

describe('the boxes', () => {
  const replaced = (answer: 'ok' | 'cancel' | 'close'): FeedbackBoxes => {
    const settle = (value: unknown) => (answer === 'ok' ? Promise.resolve(value) : Promise.reject(answer));
    return {
      confirm: () => settle('confirm'),
      prompt: () => settle({ value: '第二版', action: 'confirm' }),
      alert: () => settle('confirm'),
    };
  };

  it.each<['ok' | 'cancel' | 'close', boolean, string | null]>([
    ['ok', true, '第二版'],
    ['cancel', false, null],
    ['close', false, null],
  ])('answer %s: confirm %s, prompt %j, alert settles', async (answer, confirmed, value) => {
    setFeedbackBoxes(replaced(answer));
    expect(await feedback.confirm('删除这条作品？', '删除作品')).toBe(confirmed);
    expect(await feedback.prompt('另存为', '保存')).toBe(value);
    await expect(feedback.alert('未通过审核', '稿件未通过审核')).resolves.toBeUndefined();
  });

  it('by default are Element’s message boxes with the page’s texts and buttons', async () => {
    const buttons = { confirmButtonText: '删除', cancelButtonText: '取消', type: 'warning' as const };
    expect(await feedback.confirm('删除这条作品？', '删除作品', buttons)).toBe(true);
    element.answer = Promise.resolve({ value: '新名字', action: 'confirm' });
    expect(await feedback.prompt('另存为', '保存', { inputValue: '旧名字' })).toBe('新名字');
    element.answer = Promise.reject('close');
    await feedback.alert('未通过审核', '稿件未通过审核', { confirmButtonText: '知道了' });
    expect(await feedback.confirm('退出登录？', '退出')).toBe(false);
    expect(element.calls).toEqual([
      ['confirm', '删除这条作品？', '删除作品', buttons],
      ['prompt', '另存为', '保存', { inputValue: '旧名字' }],
      ['alert', '未通过审核', '稿件未通过审核', { confirmButtonText: '知道了' }],
      ['confirm', '退出登录？', '退出', {}],
    ]);
    element.answer = Promise.resolve('confirm');
  });
});

describe('alive', () => {
  it('is true while the component is mounted and false once it unmounts', () => {
    let page: PageFeedback | null = null;
    const w = mount(
      defineComponent({
        setup() {
          page = useFeedback();
          return () => h('div');
        },
      }),
    );
    expect(page!.alive()).toBe(true);
    w.unmount();
    expect(page!.alive()).toBe(false);
  });
});
