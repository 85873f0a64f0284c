// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h } from 'vue';
import { mount } from '@vue/test-utils';
import { ApiError, setApiErrorUi, showFailure, UNKNOWN_ERROR, type ToastOptions } from '@/api';
import { elementErrorUi } from '@/api/errorUi';
import {
  feedback,
  noticesThrough,
  noticesWith,
  setFeedbackBoxes,
  useFeedback,
  type FailOptions,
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

describe('a failure report', () => {
  // What the toast shows and how: the failure's text as found, in the user's words, with the
  // toast's own options; and nothing for a cloud failure the client showed.
  it.each<[string, unknown, FailOptions, [string, string, ToastOptions | undefined][]]>([
    [
      'a refusal in its own words',
      '本地存储空间不足',
      {},
      [['error', '保存失败：本地存储空间不足', undefined]],
    ],
    [
      'an empty refusal: the fallback',
      '',
      { fallback: '换主图失败，请重试' },
      [['error', '保存失败：换主图失败，请重试', undefined]],
    ],
    [
      'the toast’s options, and nothing else of the report',
      new Error('磁盘已满'),
      { duration: 3600, grouping: true, fallback: UNKNOWN_ERROR, silent: true },
      [['error', '保存失败：磁盘已满', { duration: 3600, grouping: true }]],
    ],
    [
      'a program’s text in the user’s words',
      new Error('E_SRC_OVERFLOW'),
      { wording: (t) => (t === 'E_SRC_OVERFLOW' ? '有一段裁到素材末尾之外了' : t) },
      [['error', '保存失败：有一段裁到素材末尾之外了', undefined]],
    ],
    [
      'a failure without a text: the unknown error',
      new Error(''),
      { fallback: UNKNOWN_ERROR },
      [['error', '保存失败：未知错误', undefined]],
    ],
    ['a shown cloud failure, whatever the options', new ApiError({ code: 5000 }), { duration: 3600 }, []],
  ])('%s', (_name, failure, options, shown) => {
    feedback.fail('保存失败：', failure, options);
    showFailure('保存失败：', failure, options);
    expect(toasts).toEqual([...shown, ...shown]);
  });
});

describe('notices for a page’s logic', () => {
  const recorded = () => {
    const seen: [string, string, ToastOptions | undefined][] = [];
    return { seen, notices: noticesThrough((type, text, options) => seen.push([type, text, options])) };
  };

  it('go to their own sink, failures by the one rule', () => {
    const { seen, notices } = recorded();
    notices.toast('success', '已删除');
    notices.toast('info', '已同步', { duration: 6000 });
    notices.fail('删除失败：', new ApiError({ code: 4031 }));
    notices.fail('删除失败：', new ApiError({ code: 4031 }), { silent: true, duration: 5000 });
    expect([seen, toasts]).toEqual([
      [
        ['success', '已删除', undefined],
        ['info', '已同步', { duration: 6000 }],
        ['error', '删除失败：无权操作该资源', { duration: 5000 }],
      ],
      [],
    ]);
  });

  it('take the page’s defaults where a call gives none, and say nothing once the page is gone', () => {
    const { seen, notices } = recorded();
    let alive = true;
    const page = noticesWith(notices, { duration: 3000, grouping: true }, () => alive);
    page.toast('success', '已删除');
    page.toast('warning', '重试没成功', { duration: 6000, showClose: undefined });
    page.fail('读逐镜失败：', new Error(''), { silent: true, fallback: '网络不通' });
    alive = false;
    page.toast('success', '已删除');
    page.fail('读逐镜失败：', new Error('坏了'));
    expect(seen).toEqual([
      ['success', '已删除', { duration: 3000, grouping: true }],
      ['warning', '重试没成功', { duration: 6000, grouping: true }],
      ['error', '读逐镜失败：网络不通', { duration: 3000, grouping: true }],
    ]);
  });

  it('without defaults pass a call’s options as they are', () => {
    const { seen, notices } = recorded();
    const page = noticesWith(notices, {});
    page.toast('success', '已删除');
    page.fail('', '本地存储空间不足');
    expect(seen).toEqual([
      ['success', '已删除', undefined],
      ['error', '本地存储空间不足', undefined],
    ]);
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
