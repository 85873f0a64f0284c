// run.sh's choice of the API base and its local stand-in service, through the shell function
// run.sh calls (scripts/local-service.sh): the function starts a short-lived program in place of
// the desktop client, and the test checks what that program was given, that the service answered
// it, and that no service process is left once the program has ended (also after Ctrl-C).

import { afterAll, describe, expect, it } from 'vitest';
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync,
  chownSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  readdirSync,
  rmSync,
  statSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createServer } from 'node:net';
import { once } from 'node:events';
import { makeOtherUser, NO_OTHER_USER, otherUserAvailable, plantSecretTrap } from '../support/otherUser';

const ROOT = resolve(import.meta.dirname, '../..');
const build = mkdtempSync(join(tmpdir(), 'quorix-local-service-'));
// The user's state folder of these runs (never the user's own): the service's is in it.
const stateHome = join(build, 'state');
const serviceState = join(stateHome, 'com.lanchuanfang.quorix/local-service');
afterAll(() => {
  // A service a failed check left behind goes with the folder.
  for (const p of processesNaming(build)) process.kill(Number(p.split(':')[0]), 'SIGKILL');
  rmSync(build, { recursive: true, force: true });
});

// What the program started by run_on_api_base does: says the base it was given and what the
// capabilities path of that base answered, then ends (or, given "wait", waits to be stopped).
const PROBE = `
const base = process.env.QUORIX_API_BASE;
let answer = null;
let control = null;
if (base && base.startsWith('http://127.0.0.1:')) {
  answer = (await (await fetch(base + '/api/v1/capabilities')).json()).code;
  control = (await fetch(base + '/__standin/log')).status;
}
const secretInEnv = Object.values(process.env).some((v) => /^[0-9a-f]{48}$/.test(v ?? ''));
console.log('PROBE ' + JSON.stringify({ base: base ?? null, answer, control, secretInEnv }));
if (process.argv[1] === 'wait') setInterval(() => {}, 1000);
`;

interface Run {
  status: number | null;
  signal: string | null;
  stdout: string;
  stderr: string;
}

function env(extra: Record<string, string | undefined>): NodeJS.ProcessEnv {
  const e: NodeJS.ProcessEnv = { ...process.env, QUORIX_BUILD: build, XDG_STATE_HOME: stateHome };
  delete e.QUORIX_API_BASE;
  delete e.QUORIX_LOCAL_SERVICE;
  delete e.QUORIX_LOCAL_SERVICE_STATE;
  for (const [k, v] of Object.entries(extra)) if (v !== undefined) e[k] = v;
  return e;
}

/** Runs the function run.sh ends with, on the probe program, in a shell of its own. */
function runOnApiBase(
  extra: Record<string, string | undefined>,
  probeArg = 'end',
  onLine?: (text: string, stop: () => void) => void,
): Promise<Run> {
  const script = `set -euo pipefail
    source "${ROOT}/scripts/common.sh"
    source "${ROOT}/scripts/local-service.sh"
    run_on_api_base node --input-type=module -e "$PROBE" ${probeArg}`;
  const child = spawn('bash', ['-c', script], {
    env: { ...env(extra), PROBE },
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const out = { stdout: '', stderr: '' };
  // Ctrl-C in a terminal reaches the whole foreground process group.
  const interrupt = () => process.kill(-child.pid!, 'SIGINT');
  child.stdout.on('data', (d: Buffer) => {
    out.stdout += d.toString();
    onLine?.(out.stdout, interrupt);
  });
  child.stderr.on('data', (d: Buffer) => (out.stderr += d.toString()));
  return new Promise((done) => child.on('exit', (status, signal) => done({ status, signal, ...out })));
}

interface Probe {
  base: string | null;
  answer: number | null;
  control?: number | null;
  secretInEnv?: boolean;
}

function probeOf(stdout: string): Probe {
  const line = stdout.split('\n').find((l) => l.startsWith('PROBE '));
  if (!line) throw new Error(`the program printed no probe line:\n${stdout}`);
  return JSON.parse(line.slice('PROBE '.length)) as Probe;
}

/** The "== the program uses ..." line, and the service's process id and log when it names them. */
function choiceOf(stdout: string): { line: string; pid: number | null; log: string | null } {
  const lines = stdout.split('\n').filter((l) => l.startsWith('== the program uses '));
  expect(lines).toHaveLength(1);
  const pid = /\bpid (\d+)\b/.exec(lines[0]!)?.[1];
  const log = /\blog ([^\s,)]+)[,)]/.exec(lines[0]!)?.[1] ?? null;
  return { line: lines[0]!, pid: pid ? Number(pid) : null, log };
}

const serviceLogs = () => readdirSync(build).filter((f) => /^local-service.*\.log$/.test(f));

function alive(pid: number): boolean {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

/** Processes whose command line names this test's build folder (the service names its state folder there). */
function processesNaming(folder: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const cmd = readFileSync(`/proc/${entry}/cmdline`, 'utf8').replace(/\0/g, ' ');
      if (cmd.includes(folder)) found.push(`${entry}: ${cmd}`);
    } catch {
      /* ended meanwhile */
    }
  }
  return found;
}

describe('run.sh on the local stand-in service', { timeout: 180_000 }, () => {
  it('starts the service, hands its base to the program, and stops it when the program ends', async () => {
    const run = await runOnApiBase({});
    expect(run.status, run.stderr).toBe(0);
    const { line, pid } = choiceOf(run.stdout);
    const probe = probeOf(run.stdout);
    expect(probe.base).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
    expect(line).toContain(`local stand-in service ${probe.base} `);
    expect(probe.answer).toBe(0);
    // The control routes ask for the secret the service wrote for this user only; the program
    // was not given it.
    expect(probe.control).toBe(403);
    expect(probe.secretInEnv).toBe(false);
    const secretFile = join(serviceState, 'control-secret');
    expect(line).toContain(`control secret in ${secretFile}`);
    expect(statSync(secretFile).mode & 0o077).toBe(0);
    expect(readFileSync(secretFile, 'utf8')).toMatch(/^[0-9a-f]{48}\n$/);
    expect(pid).not.toBeNull();
    expect(alive(pid!)).toBe(false);
    expect(processesNaming(build)).toEqual([]);
    expect(readFileSync(choiceOf(run.stdout).log!, 'utf8')).toContain(`listening on ${probe.base}`);
    await expect(fetch(probe.base + '/api/v1/capabilities')).rejects.toThrow();
  });

  it('a second run writes a log of its own, keeps the first one’s, and listens on its port while it is free', async () => {
    const first = await runOnApiBase({});
    const second = await runOnApiBase({});
    const [a, b] = [choiceOf(first.stdout).log!, choiceOf(second.stdout).log!];
    expect(a).not.toBe(b);
    expect(readFileSync(a, 'utf8')).toContain(`listening on ${probeOf(first.stdout).base}`);
    expect(readFileSync(b, 'utf8')).toContain(`listening on ${probeOf(second.stdout).base}`);
    expect(probeOf(second.stdout).base).toBe(probeOf(first.stdout).base);
    // With the port taken by another program, the service takes a free one and says why.
    const port = Number(new URL(probeOf(first.stdout).base!).port);
    const other = createServer().listen(port, '127.0.0.1');
    await once(other, 'listening');
    try {
      const third = await runOnApiBase({});
      expect(third.status, third.stderr).toBe(0);
      expect(probeOf(third.stdout)).toMatchObject({ answer: 0 });
      expect(probeOf(third.stdout).base).not.toBe(probeOf(first.stdout).base);
      expect(readFileSync(choiceOf(third.stdout).log!, 'utf8')).toContain(
        `port ${port} of the last start is taken`,
      );
    } finally {
      other.close();
    }
  });

  it('a run beside a running one takes another port for that run only: the kept port stays the first one’s', async () => {
    const portFile = join(serviceState, 'port');
    let beside: Run | null = null;
    const first = await runOnApiBase({}, 'wait', (stdout, interrupt) => {
      if (beside !== null || !stdout.includes('PROBE ')) return;
      beside = { status: null, signal: null, stdout: '', stderr: '' };
      void runOnApiBase({}).then((run) => {
        beside = run;
        interrupt();
      });
    });
    const second = beside as unknown as Run;
    expect(second.status, second.stderr).toBe(0);
    const [a, b] = [probeOf(first.stdout).base!, probeOf(second.stdout).base!];
    expect(probeOf(second.stdout).answer).toBe(0);
    expect(b).not.toBe(a);
    expect(readFileSync(portFile, 'utf8').trim()).toBe(new URL(a).port);
    // The next run alone listens where the first one did.
    const next = await runOnApiBase({});
    expect(probeOf(next.stdout).base).toBe(a);
    expect(readFileSync(portFile, 'utf8').trim()).toBe(new URL(a).port);
  });

  it('takes the state folder earlier builds kept in the build folder once, and never over one in use', async () => {
    const earlierBuild = join(build, 'earlier-build');
    const earlier = join(earlierBuild, 'local-service');
    const moved = join(build, 'moved-state/com.lanchuanfang.quorix/local-service');
    mkdirSync(earlier, { recursive: true });
    writeFileSync(join(earlier, 'marker'), 'earlier\n');
    const run = await runOnApiBase({
      QUORIX_BUILD: earlierBuild,
      XDG_STATE_HOME: join(build, 'moved-state'),
    });
    expect(run.status, run.stderr).toBe(0);
    expect(run.stdout.split('\n').filter((l) => l.includes('state moved'))).toEqual([
      `== the local service's state moved from ${earlier} to ${moved}`,
    ]);
    expect(existsSync(earlier)).toBe(false);
    expect(readFileSync(join(moved, 'marker'), 'utf8')).toBe('earlier\n');
    expect(readFileSync(join(moved, 'control-secret'), 'utf8')).toMatch(/^[0-9a-f]{48}\n$/);
    // Made 0755 by the earlier build, this user's alone once the service started on it.
    expect(statSync(moved).mode & 0o777).toBe(0o700);
    // A folder left in the build again is not taken over the one in use.
    mkdirSync(earlier);
    const again = await runOnApiBase({
      QUORIX_BUILD: earlierBuild,
      XDG_STATE_HOME: join(build, 'moved-state'),
    });
    expect(again.stdout).not.toContain('state moved');
    expect(existsSync(earlier)).toBe(true);
    // QUORIX_LOCAL_SERVICE_STATE names another folder.
    const named = join(build, 'named-state');
    const there = await runOnApiBase({ QUORIX_LOCAL_SERVICE_STATE: named });
    expect(choiceOf(there.stdout).line).toContain(`control secret in ${join(named, 'control-secret')}`);
  });

  /** A build folder and a state home of one case, the build holding an earlier state folder with a marker. */
  function earlierState(buildParent = build): {
    earlierBuild: string;
    earlier: string;
    stateHome: string;
    moved: string;
  } {
    const earlierBuild = mkdtempSync(join(buildParent, 'earlier-build-'));
    const earlier = join(earlierBuild, 'local-service');
    const stateHome = mkdtempSync(join(build, 'state-home-'));
    mkdirSync(earlier);
    writeFileSync(join(earlier, 'marker'), 'earlier\n');
    return {
      earlierBuild,
      earlier,
      stateHome,
      moved: join(stateHome, 'com.lanchuanfang.quorix/local-service'),
    };
  }

  /** A folder of programs that stand in for `name` (a shell script's body) in front of PATH. */
  function shim(name: string, body: string): string {
    const dir = mkdtempSync(join(build, 'shim-'));
    writeFileSync(join(dir, name), `#!/bin/sh\n${body}\n`, { mode: 0o755 });
    return dir;
  }

  // Another file system than the temporary folder's, for the move that copies.
  const otherDisk = ['/dev/shm'].find((d) => existsSync(d) && statSync(d).dev !== statSync(tmpdir()).dev);
  const NO_OTHER_DISK = 'no second file system (/dev/shm) beside the temporary folder';
  if (!otherDisk) console.log(`the moves across two file systems are skipped: ${NO_OTHER_DISK}`);

  it.each<
    [
      string,
      (earlier: string, elsewhere: string) => void,
      (earlier: string, elsewhere: string) => string,
      boolean?,
    ]
  >([
    [
      'a link',
      (e, o) => {
        rmSync(e, { recursive: true });
        symlinkSync(o, e);
      },
      (e, o) => `${e} is a link (to ${o}), not a folder`,
    ],
    [
      'a folder others may write',
      (e) => chmodSync(e, 0o777),
      (e) => `${e} is writable by other users (mode 777)`,
    ],
    [
      'a folder of another owner',
      (e) => chownSync(e, 65534, 65534),
      (e) => `${e} belongs to another user (uid 65534)`,
      true,
    ],
  ])(
    'an earlier state folder that is %s is not taken, and the service starts on a fresh one',
    async (_, lay, says, root) => {
      if (root && !otherUserAvailable) return void console.log(`skipped: ${NO_OTHER_USER}`);
      const { earlierBuild, earlier, stateHome, moved } = earlierState();
      const elsewhere = mkdtempSync(join(build, 'elsewhere-'));
      writeFileSync(join(elsewhere, 'marker'), 'elsewhere\n');
      lay(earlier, elsewhere);
      const run = await runOnApiBase({ QUORIX_BUILD: earlierBuild, XDG_STATE_HOME: stateHome });
      expect(run.status, run.stderr).toBe(0);
      expect(run.stdout).toContain(
        `== the local service's earlier state is not taken: ${says(earlier, elsewhere)}\n`,
      );
      expect(run.stdout).not.toContain('state moved');
      expect(probeOf(run.stdout).answer).toBe(0);
      expect(readdirSync(elsewhere)).toEqual(['marker']);
      expect(existsSync(join(moved, 'marker'))).toBe(false);
      expect(statSync(moved).mode & 0o777).toBe(0o700);
    },
  );

  it.skipIf(!otherDisk)(
    'a move killed in the middle of its copy leaves no copy behind at the next start',
    async () => {
      const { earlierBuild, earlier, stateHome, moved } = earlierState(otherDisk);
      try {
        // The copy is made, and the whole run is killed before it is renamed into place.
        const killing = shim(
          'cp',
          `${spawnSync('sh', ['-c', 'command -v cp'], { encoding: 'utf8' }).stdout.trim()} "$@"\nkill -KILL 0`,
        );
        const killed = await runOnApiBase({
          QUORIX_BUILD: earlierBuild,
          XDG_STATE_HOME: stateHome,
          PATH: `${killing}:${process.env.PATH}`,
        });
        expect(killed.signal, JSON.stringify(killed)).toBe('SIGKILL');
        const parent = resolve(moved, '..');
        const parts = readdirSync(parent).filter((f) => /^local-service\.part-\d+$/.test(f));
        expect(parts).toHaveLength(1);
        expect(readFileSync(join(parent, parts[0]!, 'marker'), 'utf8')).toBe('earlier\n');
        expect(existsSync(moved)).toBe(false);

        const next = await runOnApiBase({ QUORIX_BUILD: earlierBuild, XDG_STATE_HOME: stateHome });
        expect(next.status, next.stderr).toBe(0);
        expect(next.stdout).toContain(`== the local service's state moved from ${earlier} to ${moved}\n`);
        expect(readdirSync(parent).filter((f) => f.includes('.part-'))).toEqual([]);
        expect(readFileSync(join(moved, 'marker'), 'utf8')).toBe('earlier\n');
        expect(existsSync(earlier)).toBe(false);
      } finally {
        rmSync(earlierBuild, { recursive: true, force: true });
      }
    },
  );

  it.each<[string, string, boolean]>([
    ['a rename on one file system', 'mv', false],
    ['a copy across two', 'cp', true],
  ])(
    'a move that failed (%s) does not say moved, and leaves the earlier folder as it was',
    async (_, tool, across) => {
      if (across && !otherDisk) return void console.log(`skipped: ${NO_OTHER_DISK}`);
      const { earlierBuild, earlier, stateHome, moved } = earlierState(across ? otherDisk : build);
      try {
        const failing = shim(tool, `echo "${tool}: cannot write: No space left on device" >&2\nexit 1`);
        const run = await runOnApiBase({
          QUORIX_BUILD: earlierBuild,
          XDG_STATE_HOME: stateHome,
          PATH: `${failing}:${process.env.PATH}`,
        });
        expect(run.status).toBe(1);
        expect(run.stdout).not.toContain('moved');
        expect(run.stdout).not.toContain('== the program uses');
        expect(run.stderr).toContain(
          `the local service's earlier state in ${earlier} was not moved to ${moved} ` +
            `(${tool}: cannot write: No space left on device); it is left where it was`,
        );
        expect(readFileSync(join(earlier, 'marker'), 'utf8')).toBe('earlier\n');
        expect(readdirSync(resolve(moved, '..'))).toEqual([]);
      } finally {
        rmSync(earlierBuild, { recursive: true, force: true });
      }
    },
  );

  it('does not start in a build folder others may change', async () => {
    const open = mkdtempSync(join(build, 'open-build-'));
    chmodSync(open, 0o777);
    const run = await runOnApiBase({ QUORIX_BUILD: open });
    expect(run.status).toBe(1);
    expect(run.stderr).toContain(
      `the local service does not start: ${open} is writable by other users (mode 777)`,
    );
    expect(readdirSync(open)).toEqual([]);
  });

  // What was found: another user planted the earlier state folder (a link to a folder of theirs,
  // or a folder of their own) in a build folder they may add to, or the state folder itself; the
  // service took it and wrote its control secret through a link there.
  it.skipIf(!otherUserAvailable)(
    'takes nothing another user planted, and the secret does not reach them',
    async () => {
      const other = makeOtherUser('run');
      chmodSync(build, 0o755);
      try {
        for (const planted of ['link', 'folder', 'state'] as const) {
          const shared = mkdtempSync(join(build, `shared-${planted}-`));
          chmodSync(shared, 0o1777);
          const stateHome = mkdtempSync(join(build, 'state-home-'));
          const theirs = join(shared, 'theirs');
          const loot = join(shared, 'loot');
          const earlier = join(shared, 'local-service');
          plantSecretTrap(other, theirs, loot);
          if (planted === 'link') other.sh('ln -s "$1" "$2"', theirs, earlier);
          if (planted === 'folder') other.sh('mv "$1" "$2"', theirs, earlier);
          const run = await runOnApiBase(
            planted === 'state'
              ? { QUORIX_BUILD: shared, QUORIX_LOCAL_SERVICE_STATE: theirs }
              : { QUORIX_BUILD: shared, XDG_STATE_HOME: stateHome },
          );
          if (planted === 'state') {
            expect(run.status).toBe(1);
            expect(run.stderr).toContain(
              `the local service did not start: ${theirs} belongs to another user (uid ${other.uid})`,
            );
          } else {
            expect(run.status, run.stderr).toBe(0);
            expect(run.stdout).toContain(
              planted === 'link'
                ? `not taken: ${earlier} is a link (to ${theirs}), not a folder`
                : `not taken: ${earlier} belongs to another user (uid ${other.uid})`,
            );
            expect(probeOf(run.stdout).answer).toBe(0);
          }
          expect([planted, readFileSync(loot, 'utf8')]).toEqual([planted, '']);
        }
      } finally {
        other.remove();
      }
    },
  );

  it('stops the service when the run is interrupted (Ctrl-C)', async () => {
    let sent = false;
    const run = await runOnApiBase({}, 'wait', (stdout, interrupt) => {
      if (!sent && stdout.includes('PROBE ')) {
        sent = true;
        interrupt();
      }
    });
    expect(sent).toBe(true);
    expect(run.status === 130 || run.signal === 'SIGINT', JSON.stringify(run)).toBe(true);
    const { pid } = choiceOf(run.stdout);
    expect(probeOf(run.stdout).answer).toBe(0);
    expect(alive(pid!)).toBe(false);
    expect(processesNaming(build)).toEqual([]);
  });

  it.each([
    // QUORIX_API_BASE, QUORIX_LOCAL_SERVICE, base the program gets, what the line says
    [
      'https://gw.example.com/',
      undefined,
      'https://gw.example.com/',
      'uses https://gw.example.com (QUORIX_API_BASE',
    ],
    [
      'http://localhost:8080',
      '0',
      'http://localhost:8080',
      'uses http://localhost:8080 (QUORIX_API_BASE; no local service; on this computer or the local network, reached by downloads and ffmpeg for this run without asking)',
    ],
    [
      'http://example.org',
      undefined,
      'http://example.org',
      'uses the built-in base https://api.lanchuanfang.com',
    ],
    [undefined, '0', null, 'uses its own base setting: the built-in https://api.lanchuanfang.com'],
  ])('QUORIX_API_BASE=%j QUORIX_LOCAL_SERVICE=%j starts no service', async (base, local, given, says) => {
    for (const f of serviceLogs()) rmSync(join(build, f), { force: true });
    const run = await runOnApiBase({ QUORIX_API_BASE: base, QUORIX_LOCAL_SERVICE: local });
    expect(run.status, run.stderr).toBe(0);
    const { line, pid } = choiceOf(run.stdout);
    expect(line).toContain(says);
    expect(pid).toBeNull();
    expect(probeOf(run.stdout)).toMatchObject({ base: given, answer: null, control: null });
    expect(serviceLogs()).toEqual([]);
  });

  it('the custom-base rule of the printed line: the table every reader runs through', () => {
    const table = JSON.parse(readFileSync(join(ROOT, 'tests/fixtures/api-base-cases.json'), 'utf8')) as {
      cases: [string, string | null, ('local' | 'public')?][];
    };
    const cases = table.cases.map(([text, origin, kind]) => [text, origin ? `${origin} ${kind}` : 'refused']);
    const r = spawnSync(
      'bash',
      [
        '-c',
        `source "${ROOT}/scripts/common.sh"; source "${ROOT}/scripts/local-service.sh"
         for t in "$@"; do
           if o="$(accepted_api_base "$t")"; then
             if api_base_is_local "$o"; then echo "$o local"; else echo "$o public"; fi
           else echo refused; fi
         done`,
        'rule',
        ...cases.map((c) => c[0]),
      ],
      { encoding: 'utf8', env: env({}) },
    );
    expect(r.stdout.trim().split('\n')).toEqual(cases.map((c) => c[1]));
  });
});
