// The local service as ./run.sh starts it: its own shell function (start_local_service in
// scripts/local-service.sh), run in a shell of its own with the home and the build folder a test
// names, so that it takes an earlier build's state from <build>/local-service/ as run.sh does and
// listens on the port it keeps. The shell stays until the service is stopped.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { waitFor } from '../desktop/desktop_support.mjs';

const ROOT = resolve(import.meta.dirname, '../..');

export interface RunShService {
  /** Its base, as run.sh hands it to the program. */
  url: string;
  /** The secret of its control routes (from the file run.sh names). */
  controlSecret: string;
  /** The file that secret is in, in the service's state folder. */
  secretFile: string;
  /** What the shell said (run.sh's lines about the state it took). */
  said(): string;
  close(): Promise<void>;
}

/**
 * Starts the local service with HOME `home` and QUORIX_BUILD `build` (no XDG folders, no base or
 * state folder of the caller's): its state folder is then the one run.sh takes for that home.
 */
export async function startRunShService(home: string, build: string): Promise<RunShService> {
  const script = `set -euo pipefail
    source "$ROOT/scripts/common.sh"
    source "$ROOT/scripts/local-service.sh"
    trap 'stop_local_service; exit 0' TERM INT
    start_local_service || exit 1
    echo "BASE $QUORIX_LOCAL_SERVICE_BASE"
    echo "SECRET $QUORIX_LOCAL_SERVICE_SECRET_FILE"
    wait "$QUORIX_LOCAL_SERVICE_PID"`;
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, ROOT, QUORIX_BUILD: build };
  for (const k of Object.keys(env))
    if (k.startsWith('XDG_') || k.startsWith('QUORIX_LOCAL_SERVICE') || k === 'QUORIX_API_BASE')
      delete env[k];
  const child = spawn('bash', ['-c', script], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (b: Buffer) => (out += String(b)));
  child.stderr.on('data', (b: Buffer) => (out += String(b)));
  const ended = () => child.exitCode !== null || child.signalCode !== null;
  const said = (line: RegExp) => line.exec(out)?.[1] ?? '';
  await waitFor(
    'the local service of run.sh',
    () => {
      if (said(/^SECRET (\/.+)\n/m)) return true;
      if (ended()) throw new Error(`it did not start: ${out}`);
      return false;
    },
    120_000,
  );
  const url = said(/^BASE (http:\/\/127\.0\.0\.1:\d+)$/m);
  const secretFile = said(/^SECRET (\/.+)\n/m);
  return {
    url,
    secretFile,
    controlSecret: readFileSync(secretFile, 'utf8').trim(),
    said: () => out,
    close: async () => {
      if (ended()) return;
      child.kill('SIGTERM');
      await waitFor('the local service stopped', ended, 30_000);
    },
  };
}
