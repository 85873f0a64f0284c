// Listens to an event of the desktop program while the component lives: subscribed at once (on
// the desktop; nothing in a browser), unsubscribed when the component unmounts, also when that
// happens before the subscription was confirmed.
import { getCurrentScope, onScopeDispose } from 'vue';
import { isDesktop, listenNative } from '@/desktop/bridge';

export function useNativeEvent<T = unknown>(event: string, handler: (payload: T) => void): void {
  if (!isDesktop()) return;
  let unlisten: (() => void) | null = null;
  let disposed = false;
  listenNative<T>(event, handler).then(
    (off) => {
      if (disposed) off();
      else unlisten = off;
    },
    (err: unknown) => console.warn('[native-event] ' + event, err),
  );
  if (getCurrentScope())
    onScopeDispose(() => {
      disposed = true;
      unlisten?.();
      unlisten = null;
    });
}
