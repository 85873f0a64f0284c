// The service as run.sh starts it: plain node on its compiled program (service/dist/main.js).
// The build compiles it (`tsc -b service`), and the unit tests' set-up (./compileService.ts)
// brings it up to date before they start, so a test never runs an older build of it.

import { spawn, type ChildProcess, type SpawnOptions } from 'node:child_process';
import { join, resolve } from 'node:path';

const ROOT = resolve(import.meta.dirname, '../..');

export const SERVICE_MAIN = join(ROOT, 'service/dist/main.js');

/** Starts the program with `args` ([port] [state-folder]) under the node that runs the tests. */
export function spawnService(args: string[], options: SpawnOptions = {}): ChildProcess {
  return spawn(process.execPath, [SERVICE_MAIN, ...args], options);
}
