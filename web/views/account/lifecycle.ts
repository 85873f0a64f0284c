// Whether the page that started a load is still there: an answer that arrives after the page was
// left (or its dialog closed) is dropped, shows nothing and starts nothing.
import { getCurrentInstance, onBeforeUnmount } from 'vue';

export function usePresence(): { alive: () => boolean; leave: () => void } {
  let present = true;
  const leave = () => {
    present = false;
  };
  if (getCurrentInstance()) onBeforeUnmount(leave);
  return { alive: () => present, leave };
}
