// The stand-in service as a program, for trying the desktop client without the remote service:
//
//   node_modules/.bin/vite-node tests/standin/main.ts [port] [state-folder]
//
// It listens on 127.0.0.1 (port 0 or none: any free port), prints one line
// "listening on http://127.0.0.1:<port>" once it accepts connections, and serves until it is
// stopped (SIGTERM or SIGINT close it; any other end of the process does too). The server key is
// kept in the state folder (a fresh temporary folder when none is named), so that a client that
// pinned it keeps trusting it. The secret of its control channel (made afresh at every start) is
// written to "control-secret" in the state folder, readable by this user only, and the line
// "control secret in <file>" says where; the program it serves is never given it. It runs through
// vite-node because its route modules are gathered with Vite's import.meta.glob.

import { chmodSync, mkdirSync, mkdtempSync, renameSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startStandin } from './server';

function portOf(text: string | undefined): number {
  if (text === undefined || text === '') return 0;
  const port = Number(text);
  if (!Number.isInteger(port) || port < 0 || port > 65535) {
    throw new Error(`not a port: ${text}`);
  }
  return port;
}

async function main(): Promise<void> {
  const [portText, stateText] = process.argv.slice(2);
  const stateDir = stateText || mkdtempSync(join(tmpdir(), 'quorix-standin-'));
  mkdirSync(stateDir, { recursive: true, mode: 0o700 });
  chmodSync(stateDir, 0o700);
  const standin = await startStandin({ port: portOf(portText), stateDir });
  const secretFile = join(stateDir, 'control-secret');
  writeFileSync(secretFile + '.tmp', standin.controlSecret + '\n', { mode: 0o600 });
  renameSync(secretFile + '.tmp', secretFile);
  console.log(`control secret in ${secretFile}`);
  console.log(`listening on ${standin.url}`);
  const stop = () => {
    void standin.close().then(() => process.exit(0));
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
}

main().catch((e: unknown) => {
  console.error(`the local service did not start: ${e instanceof Error ? e.message : String(e)}`);
  process.exit(1);
});
