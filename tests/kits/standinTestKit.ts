// Fresh pages for the store tests that run in Node against the stand-in service.
import { vi } from 'vitest';
import { installMemoryStorage, type MemoryStorage } from '../standin/memoryStorage';
import type * as Api from '../../web/api/index';

type ErrorUi = Parameters<typeof Api.setApiErrorUi>[0];

const QUIET: ErrorUi = { toast: () => undefined, alert: () => undefined };

/** Longer than any test's own limit. */
const STANDIN_ANSWER_LIMIT_MS = 600_000;

/**
 * A fresh page against the service at `base`: new modules and a new store container, the client's
 * error UI going to `ui` (nowhere unless given), and `storage` as the page's localStorage (a new
 * empty one unless the test keeps its own).
 */
export async function freshPage(
  base: string,
  options: { ui?: ErrorUi; storage?: MemoryStorage } = {},
): Promise<{ api: typeof Api; storage: MemoryStorage }> {
  vi.resetModules();
  const storage = options.storage ?? installMemoryStorage();
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  const api = await import('../../web/api/index');
  // The stand-in answers whatever the machine's load: a slow answer is waited for (a hang is the
  // test's own time limit), so no request or key exchange is given up and the service reported
  // offline because the machine was busy.
  api.apiClient.defaults.timeout = STANDIN_ANSWER_LIMIT_MS;
  api.setHandshakeTimeout(STANDIN_ANSWER_LIMIT_MS);
  api.setApiErrorUi(options.ui ?? QUIET);
  api.setCustomApiBase(base);
  api.applyApiBase();
  return { api, storage };
}
