// @vitest-environment happy-dom
import { afterEach, describe, expect, it } from 'vitest';
import { effectScope } from 'vue';
import { flushPromises } from '@vue/test-utils';
import type { QuorixNativeBridge } from '@/desktop/bridge';
import { useNativeEvent } from './useNativeEvent';

type Handler = (payload: unknown) => void;

function installBridge(): { handlers: Map<number, Handler>; listened: string[] } {
  const handlers = new Map<number, Handler>();
  const listened: string[] = [];
  let next = 1;
  const bridge = {
    listen: async (event: string, h: Handler) => {
      listened.push(event);
      handlers.set(next, h);
      return next++;
    },
    unlisten: async (id: number) => void handlers.delete(id),
  } as unknown as QuorixNativeBridge;
  (window as unknown as { __QUORIX__?: QuorixNativeBridge }).__QUORIX__ = bridge;
  return { handlers, listened };
}

afterEach(() => delete (window as unknown as { __QUORIX__?: unknown }).__QUORIX__);

describe('useNativeEvent', () => {
  it('listens while its scope lives and unlistens when it ends', async () => {
    const bridge = installBridge();
    const got: unknown[] = [];
    const scope = effectScope();
    scope.run(() => useNativeEvent('compose-progress', (p) => got.push(p)));
    await flushPromises();
    for (const h of bridge.handlers.values()) h({ percent: 10 });
    scope.stop();
    expect([bridge.listened, got, bridge.handlers.size]).toEqual([
      ['compose-progress'],
      [{ percent: 10 }],
      0,
    ]);
  });

  it('an unmount before the subscription was confirmed still unsubscribes', async () => {
    const bridge = installBridge();
    const scope = effectScope();
    scope.run(() => useNativeEvent('compose-progress', () => undefined));
    scope.stop();
    await flushPromises();
    expect(bridge.handlers.size).toBe(0);
  });

  it('does nothing in a browser', () => {
    const scope = effectScope();
    expect(() => scope.run(() => useNativeEvent('compose-progress', () => undefined))).not.toThrow();
    scope.stop();
  });
});

describe('useNativeEvent’s listen', () => {
  /** A subscribing wrapper that counts its unsubscribes, answering when the test says. */
  function wrapper() {
    const w = {
      handler: null as null | ((p: number) => void),
      unsubscribed: 0,
      confirm: (): void => undefined,
    };
    const subscribe = (h: (p: number) => void) =>
      new Promise<() => void>((resolve) => {
        w.handler = h;
        w.confirm = () => resolve(() => void (w.unsubscribed += 1));
      });
    return { w, subscribe };
  }

  it.each<[string, (stop: () => void, scope: { stop(): void }) => void, number]>([
    ['its stop unsubscribes once, however often it is called', (stop) => (stop(), stop()), 1],
    ['the component going unsubscribes it', (_stop, scope) => scope.stop(), 1],
    ['a stop and then the component going unsubscribe once', (stop, scope) => (stop(), scope.stop()), 1],
    ['left open while the component lives, it stays', () => undefined, 0],
  ])('%s', async (_name, act, unsubscribed) => {
    const { w, subscribe } = wrapper();
    const scope = effectScope();
    const native = scope.run(() => useNativeEvent())!;
    const got: number[] = [];
    const pending = native.listen(subscribe, (p) => got.push(p));
    w.confirm();
    const stop = (await pending)!;
    w.handler!(7);
    act(stop, scope);
    expect([got, w.unsubscribed]).toEqual([[7], unsubscribed]);
  });

  it('answers null and unsubscribes when the component went before the subscription was confirmed', async () => {
    const { w, subscribe } = wrapper();
    const scope = effectScope();
    const native = scope.run(() => useNativeEvent())!;
    const pending = native.listen(subscribe, () => undefined);
    scope.stop();
    w.confirm();
    expect([await pending, w.unsubscribed]).toEqual([null, 1]);
  });

  it('listens to an event by its name on the desktop, and to nothing in a browser', async () => {
    const scope = effectScope();
    const native = scope.run(() => useNativeEvent())!;
    const inBrowser = await native.listen('compose-progress', () => undefined);
    const bridge = installBridge();
    const stop = (await native.listen('compose-progress', () => undefined))!;
    const listening = bridge.handlers.size;
    stop();
    await flushPromises();
    expect([typeof inBrowser, bridge.listened, listening, bridge.handlers.size]).toEqual([
      'function',
      ['compose-progress'],
      1,
      0,
    ]);
    scope.stop();
  });
});
