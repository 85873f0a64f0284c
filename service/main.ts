// The local service as a program, for trying the desktop client without the remote service:
//
//   node service/dist/main.js [port] [state-folder]      (compiled by `tsc -b service`)
//
// It listens on 127.0.0.1 (port 0 or none: the port kept in this state folder while that is free,
// else any free port; the port is kept in "port" there by a start that got it or found none, so a
// second service beside a running one does not move it), prints one line
// "listening on http://127.0.0.1:<port>" once it accepts connections, and serves until it is
// stopped (SIGTERM or SIGINT close it; any other end of the process does too). The server key is
// kept in the state folder (a fresh temporary folder when none is named), so that a client that
// pinned it keeps trusting it. The secret of its control channel (made afresh at every start) is
// written to "control-secret" in the state folder, readable by this user only, and the line
// "control secret in <file>" says where; the program it serves is never given it. What it keeps
// (accounts, sessions, ledgers, jobs, works...) is in the state folder too, so that a later start
// on the folder goes on where this one stopped. The folder and its files are this user's alone
// (0700 and 0600, see ./ownFiles): on a folder or file of another owner, one others may write, or
// a link, it does not start, and its one line "the local service did not start: ..." says what was
// found. It runs in plain node, compiled into service/dist/ with what it shares with the front
// end (the workspace package @quorix/shared: the wire types, the build settings, the error codes,
// the text pricing and the sentence helpers of its example replies); run.sh gives it the folder
// scripts/local-service.sh chooses. The probes pages under test call are not mounted here.

import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { ownStateFolder, readOwnFile, writeOwnFile } from './ownFiles.js';
import { startService, type LocalService } from './server.js';

const PORT_FILE = 'port';

/** The port of the last start on `stateDir`, or 0. */
function lastPort(stateDir: string): number {
  const port = Number(readOwnFile(join(stateDir, PORT_FILE), 64)?.trim());
  return Number.isInteger(port) && port > 0 && port <= 65535 ? port : 0;
}

/**
 * Starts on `port`, or with none asked on the kept port while it is free (so that the addresses
 * of clips answered before still answer), else on any free port. Keeps the port it listens on
 * when that is the kept one or none was kept: a start beside a running service takes another
 * port for this time only.
 */
async function startOn(port: number, stateDir: string): Promise<LocalService> {
  const kept = lastPort(stateDir);
  const keep = (s: LocalService) => {
    if (!kept || s.port === kept) writeOwnFile(join(stateDir, PORT_FILE), `${s.port}\n`);
    return s;
  };
  if (port === 0 && kept) {
    try {
      return keep(await startService({ port: kept, stateDir, probes: false }));
    } catch (e) {
      if ((e as NodeJS.ErrnoException).code !== 'EADDRINUSE') throw e;
      console.log(`port ${kept} of the last start is taken: another port this time`);
    }
  }
  return keep(await startService({ port, stateDir, probes: false }));
}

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
  const stateDir = stateText || mkdtempSync(join(tmpdir(), 'quorix-service-'));
  // Refused, with what was found, when it or what it keeps is not this user's own.
  ownStateFolder(stateDir);
  const service = await startOn(portOf(portText), stateDir);
  const secretFile = join(stateDir, 'control-secret');
  writeOwnFile(secretFile, service.controlSecret + '\n');
  // Before the line that says it listens: whoever reads it may stop the service at once.
  const stop = () => {
    void service.close().then(() => process.exit(0));
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
  console.log(`control secret in ${secretFile}`);
  console.log(`listening on ${service.url}`);
}

main().catch((e: unknown) => {
  console.error(`the local service did not start: ${e instanceof Error ? e.message : String(e)}`);
  process.exit(1);
});
