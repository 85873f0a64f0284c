// Loading the page again without losing what the user has not saved. A page that holds unsaved
// work (the editor's timeline) or work still waiting to be stored (the novel studio's one-second
// save) puts up a guard while it is shown. Before the page loads again the guards run in order:
// each stores what it owes, or asks the user, and one that answers false keeps the page.
//
// In the desktop program the shell asks the page before it loads it again by F5 or Ctrl+R (the
// bridge script hands the question to `mayReload` and loads the page on its "go"); the page's own
// reloads go through `reloadPage`. In a browser the browser's own question on leaving the page
// asks while a guard says something would be lost.
import { nativeBridge } from './bridge';

export interface ReloadGuard {
  /** Stores what is owed or asks the user; false keeps the page. */
  beforeReload(): boolean | Promise<boolean>;
  /** Whether something would be lost were the page left now, unasked (the browser's question). */
  unsaved?(): boolean;
}

const guards = new Set<ReloadGuard>();
let installed = false;

/** Runs every guard in order; false as soon as one keeps the page. A guard that fails lets the
 *  reload go: it must not keep the user on a page they asked to load again. */
export async function mayReload(): Promise<boolean> {
  for (const guard of [...guards]) {
    let go: boolean;
    try {
      go = await guard.beforeReload();
    } catch (e) {
      console.error('[reload] guard failed', e);
      go = true;
    }
    if (!go) return false;
  }
  return true;
}

/** Loads the page again once the guards let it; false when one kept the page. */
export async function reloadPage(reload: () => void = () => window.location.reload()): Promise<boolean> {
  if (!(await mayReload())) return false;
  reload();
  return true;
}

function install(): void {
  if (installed || typeof window === 'undefined') return;
  installed = true;
  const bridge = nativeBridge();
  if (bridge?.setReloadQuestion) {
    bridge.setReloadQuestion(mayReload);
    return;
  }
  if (bridge) return;
  window.addEventListener('beforeunload', (e) => {
    if (![...guards].some((g) => g.unsaved?.())) return;
    e.preventDefault();
    // Older engines ask only when a text is returned.
    e.returnValue = '';
  });
}

/** Puts up `guard` until the returned function takes it down. */
export function guardReload(guard: ReloadGuard): () => void {
  install();
  guards.add(guard);
  return () => {
    guards.delete(guard);
  };
}
