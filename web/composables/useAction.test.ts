import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { effectScope } from 'vue';
import { ApiError, setApiErrorUi } from '@/api';
import { elementErrorUi } from '@/api/errorUi';
import { useAction } from './useAction';

const shown: string[] = [];
beforeEach(() => {
  shown.length = 0;
  setApiErrorUi({ toast: (_t, text) => shown.push(text), alert: (text) => shown.push(text) });
});
afterEach(() => setApiErrorUi(elementErrorUi));

describe('useAction', () => {
  it.each<[string, unknown, boolean, string, string[]]>([
    [
      'a silent cloud failure goes to the error line',
      new ApiError({ code: 4023 }),
      true,
      '验证码错误或已过期',
      [],
    ],
    [
      'a shown cloud failure was the client’s: no line, no second toast',
      new ApiError({ code: 4023 }),
      false,
      '',
      [],
    ],
    ['a silent other failure goes to the line with its message', new Error('坏了'), true, '坏了', []],
    ['a shown other failure is toasted once', new Error('坏了'), false, '', ['坏了']],
    [
      'a shown refusal of the desktop program is toasted with its text',
      { message: '没有权限' },
      false,
      '',
      ['没有权限'],
    ],
    ['a failure without a text takes the fallback', new Error(''), true, '登录失败', []],
  ])('%s', async (_name, failure, silent, line, toasts) => {
    const action = useAction();
    const seen: unknown[] = [];
    const result = await action.run(() => Promise.reject(failure), {
      silent,
      fallback: '登录失败',
      onError: (e) => seen.push(e),
    });
    expect([result, action.error.value, shown, seen, action.busy.value]).toEqual([
      undefined,
      line,
      toasts,
      [failure],
      false,
    ]);
  });

  it('is busy while running, ignores a second run meanwhile and clears the line on the next', async () => {
    const action = useAction();
    await action.run(() => Promise.reject(new Error('x')), { silent: true });
    expect(action.error.value).toBe('x');
    let finish: (v: number) => void = () => undefined;
    const first = action.run(() => new Promise<number>((r) => (finish = r)));
    expect([action.busy.value, action.error.value]).toEqual([true, '']);
    expect(await action.run(() => Promise.resolve(2))).toBeUndefined();
    finish(1);
    expect([await first, action.busy.value]).toEqual([1, false]);
  });

  it.each<[string, unknown, boolean, string[]]>([
    ['a shown failure without a text is toasted with the fallback', new Error(''), false, ['申请失败']],
    ['a failure after the component went is not toasted', new Error('坏了'), true, []],
    ['nor is a cloud failure toasted a second time then', new ApiError({ code: 4023 }), true, []],
  ])('%s', async (_name, failure, gone, toasts) => {
    const scope = effectScope();
    const action = scope.run(() => useAction())!;
    let fail: (e: unknown) => void = () => undefined;
    const done = action.run(() => new Promise((_r, reject) => (fail = reject)), { fallback: '申请失败' });
    if (gone) scope.stop();
    fail(failure);
    expect([await done, shown, action.busy.value]).toEqual([undefined, toasts, false]);
    scope.stop();
  });
});
