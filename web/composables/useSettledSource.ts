// The source a <video> element is given, following the one wanted, but never changed while the
// element is still opening its current one (no metadata yet, no error): the web view's media
// pipeline, torn down in that moment, can wait on its own streaming thread while that thread waits
// on the page, and the page then hangs for good. The switch is made once the element has its
// metadata, fails, or lets go of its source, or after `patienceMs` at the latest.
import { onScopeDispose, ref, watch, type Ref } from 'vue';

const HAVE_NOTHING = 0;
const NETWORK_NO_SOURCE = 3;

/** Whether the element is still opening a source (a switch now could hang the page). */
export function opening(
  v: Pick<HTMLVideoElement, 'readyState' | 'networkState' | 'error'>,
  shown: string,
): boolean {
  return !!shown && v.readyState === HAVE_NOTHING && !v.error && v.networkState !== NETWORK_NO_SOURCE;
}

export function useSettledSource(
  video: Ref<HTMLVideoElement | null>,
  wanted: Ref<string | undefined>,
  patienceMs = 10_000,
): { shown: Ref<string | undefined> } {
  const shown = ref<string | undefined>(wanted.value);
  let timer: ReturnType<typeof setTimeout> | undefined;
  let watched: HTMLVideoElement | null = null;

  function apply() {
    clearTimeout(timer);
    timer = undefined;
    if (shown.value !== wanted.value) shown.value = wanted.value;
  }
  function settle() {
    const v = video.value;
    if (!v || !opening(v, shown.value ?? '')) return apply();
    if (timer === undefined) timer = setTimeout(apply, patienceMs);
  }
  const EVENTS = ['loadedmetadata', 'error', 'emptied'] as const;
  function listen(v: HTMLVideoElement | null) {
    if (watched === v) return;
    for (const e of EVENTS) watched?.removeEventListener(e, settle);
    watched = v;
    for (const e of EVENTS) v?.addEventListener(e, settle);
  }

  watch(
    video,
    (v) => {
      listen(v);
      settle();
    },
    { immediate: true },
  );
  watch(wanted, () => settle());
  onScopeDispose(() => {
    clearTimeout(timer);
    listen(null);
  });
  return { shown };
}
