// Whether the component that started a load is still there: an answer that arrives after the page
// was left (or its dialog closed) is dropped, shows nothing and starts nothing. Outside a component
// (a test of a logic module) the flag stays up until `leave`.
import { getCurrentInstance, onBeforeUnmount } from 'vue';

export interface Presence {
  /** True until the component unmounts or `leave` is called. */
  alive: () => boolean;
  /** Drops what arrives from now on (a dialog that closes before it unmounts). */
  leave: () => void;
}

export function usePresence(): Presence {
  let present = true;
  const leave = () => {
    present = false;
  };
  if (getCurrentInstance()) onBeforeUnmount(leave);
  return { alive: () => present, leave };
}
