// vi.waitFor gives its condition one second unless a call names a limit: on a busy machine an
// answer of the stand-in service can take longer than that. As for expect.poll (vite.config.ts),
// a call that names no limit gets fifteen seconds; the limit only catches a condition that never
// comes.
import { vi } from 'vitest';

const waitFor = vi.waitFor.bind(vi);
vi.waitFor = ((callback, options = {}) =>
  waitFor(
    callback,
    typeof options === 'number' ? options : { timeout: 15_000, ...options },
  )) as typeof vi.waitFor;
