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
