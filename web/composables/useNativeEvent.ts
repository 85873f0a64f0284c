// Listens to events of the desktop program for as long as the component lives (nothing in a
// browser). Two forms:
//
// - `useNativeEvent(event, handler)` subscribes at once and unsubscribes when the component
//   unmounts, also when that happens before the subscription was confirmed;
// - `useNativeEvent()` answers `listen`, for a listening of its own length (one export, say):
//   `listen(source, handler)` answers the stop of that one listening, which also comes when the
//   component goes; a stop called twice unsubscribes once. The source is an event's name or a
//   subscribing command wrapper (one that answers its own unsubscribe).
import { getCurrentScope, onScopeDispose } from 'vue';
import { isDesktop, listenNative } from '@/desktop/bridge';

export type NativeSubscribe<T> = (handler: (payload: T) => void) => Promise<() => void>;

export interface NativeListening {
  /** The stop of the new listening, or null when the component went before it was confirmed
   *  (it is undone then). In a browser an event's name is not listened to: a stop that does
   *  nothing. */
  listen<T = unknown>(
    source: string | NativeSubscribe<T>,
    handler: (payload: T) => void,
  ): Promise<(() => void) | null>;
}

export function useNativeEvent(): NativeListening;
export function useNativeEvent<T = unknown>(event: string, handler: (payload: T) => void): void;
export function useNativeEvent<T = unknown>(
  event?: string,
  handler?: (payload: T) => void,
): NativeListening | void {
  const open = new Set<() => void>();
  let gone = false;
  if (getCurrentScope())
    onScopeDispose(() => {
      gone = true;
      for (const stop of [...open]) stop();
    });

  async function listen<P>(
    source: string | NativeSubscribe<P>,
    onPayload: (payload: P) => void,
  ): Promise<(() => void) | null> {
    let off: () => void;
    if (typeof source !== 'string') off = await source(onPayload);
    else if (isDesktop()) off = await listenNative<P>(source, onPayload);
    else return () => undefined;
    let listening = true;
    const stop = () => {
      if (listening) off();
      listening = false;
      open.delete(stop);
    };
    if (gone) {
      stop();
      return null;
    }
    open.add(stop);
    return stop;
  }

  if (event === undefined || handler === undefined) return { listen };
  if (!isDesktop()) return;
  listen<T>(event, handler).catch((err: unknown) => console.warn('[native-event] ' + event, err));
}
