// Saving the API base where it is kept: in the desktop program by the shell (its downloads and
// the page's policy follow the base in force; the page loads again when the policy must name a new
// base), in a browser in the page's own storage. Either way the client takes the new base at once.
import {
  adoptShellApiBase,
  applyApiBase,
  checkCustomApiBase,
  followShellApiBase,
  isApiBaseKeptByShell,
  normalizeApiBase,
  pageStoredBaseForShell,
  setCustomApiBase,
  type ApiBaseSource,
  type ShellApiBase,
} from '@/api';
import { isDesktop, listenNative } from '@/desktop/bridge';
import { saveApiBaseCommand } from '@/desktop/commands';
import { reloadPage } from '@/desktop/pageReload';

export interface SavedApiBase {
  base: string;
  source: ApiBaseSource;
  /** The page is loading again (in the desktop program, for its policy to name the new base). */
  reloading: boolean;
}

/**
 * Saves `text` as the custom base (an empty text clears it). A text the custom-base rule refuses
 * throws its reason, and nothing is saved or changed.
 */
export async function saveApiBase(
  text: string,
  reload: () => void = () => void reloadPage(),
): Promise<SavedApiBase> {
  if (!isApiBaseKeptByShell()) {
    const saved = setCustomApiBase(text);
    applyApiBase();
    return { ...saved, reloading: false };
  }
  const refusal = checkCustomApiBase(text);
  if (refusal) throw new Error(refusal);
  const answer = await saveApiBaseCommand(normalizeApiBase(text));
  const saved = adoptShellApiBase(answer.inForce);
  applyApiBase();
  if (answer.reload) reload();
  return { ...saved, reloading: answer.reload };
}

/**
 * At start in the desktop program: a base the page stored itself, before the program kept the
 * base, is handed to the program once, when the program would take it; the page then reads the
 * program's base. Answers whether
 * the page is loading again (for its policy to name the base). A failure leaves the page as it
 * was: it tries again at the next start.
 */
export async function handStoredApiBaseToShell(
  reload: () => void = () => window.location.reload(),
): Promise<boolean> {
  const stored = pageStoredBaseForShell();
  if (!stored) return false;
  try {
    const answer = await saveApiBaseCommand(stored, true);
    adoptShellApiBase(answer.inForce);
    applyApiBase();
    if (answer.reload) reload();
    return answer.reload;
  } catch (e) {
    console.warn('[api] 页面存的云端地址未能交给程序保存', e);
    return false;
  }
}

/**
 * The program's event once the user answered its own question whether to trust the base (its
 * payload: the base in force, as the page is handed it at its start).
 */
export const API_BASE_TRUST_EVENT = 'api-base-trust';

const TRUST_WORDS: readonly string[] = ['trusted', 'unconfirmed', 'declined', 'none'];

/** Takes on what the program's event says of the base in force; anything else is ignored. */
export function followApiBaseTrust(payload: unknown): boolean {
  const p = payload as Partial<ShellApiBase> | null;
  if (!p || typeof p.base !== 'string' || typeof p.source !== 'string') return false;
  if (!TRUST_WORDS.includes(String(p.trust))) return false;
  followShellApiBase({
    base: p.base,
    source: p.source,
    takesPageStored: p.takesPageStored === true,
    runRefused: p.runRefused === true,
    trust: p.trust,
  });
  return true;
}

/**
 * In the desktop program, from the page's start: the page follows the program's word on the trust
 * of the base whenever the user answers its question, whichever view shows (a failure to listen
 * leaves the word the page was handed at its start).
 */
export function followApiBaseTrustEvents(): void {
  if (!isDesktop()) return;
  listenNative(API_BASE_TRUST_EVENT, followApiBaseTrust).catch((e: unknown) =>
    console.warn('[api] 不能收到程序对云端地址信任的答复', e),
  );
}
