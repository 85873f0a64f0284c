// The service starts only on a state folder of this user's own: a folder or kept file of another
// owner, one others may write, a link where a folder or file is expected, or a folder inside one
// another user may change is refused with what was found, and nothing is written through what
// was planted. A folder an earlier build left (0755, files 0644) is tightened and kept.

import { spawnSync } from 'node:child_process';
import {
  chmodSync,
  chownSync,
  cpSync,
  copyFileSync,
  lstatSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import Database from 'better-sqlite3';
import { startService } from '../../service/server';
import { StateRefused, writeOwnFile } from '../../service/ownFiles';
import { STATE_FILE } from '../../service/store';
import { spawnService } from './serviceProgram';
import { makeOtherUser, NO_OTHER_USER, otherUserAvailable, plantSecretTrap } from '../support/otherUser';

const ROOT = resolve(import.meta.dirname, '../..');
const root = mkdtempSync(join(tmpdir(), 'standin-own-'));
afterAll(() => rmSync(root, { recursive: true, force: true }));

const NOBODY = 65534;
const isRoot = process.geteuid?.() === 0;
const modeOf = (p: string) => lstatSync(p).mode & 0o7777;

/** A fresh place for one case: the state folder to be is `<place>/state`, a file outside it `<place>/outside`. */
function place(): { dir: string; outside: string } {
  const at = mkdtempSync(join(root, 'case-'));
  writeFileSync(join(at, 'outside'), 'outside\n');
  return { dir: join(at, 'state'), outside: join(at, 'outside') };
}

function folder(dir: string, mode = 0o755): void {
  mkdirSync(dir, { recursive: true });
  chmodSync(dir, mode);
}

/** The service as run.sh starts it, on `stateDir`, until it listens or ends; answers its status and output. */
function runMain(stateDir: string): Promise<{ code: number | null; out: string }> {
  const child = spawnService(['0', stateDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  const took = (d: Buffer) => {
    out += d.toString();
    if (/^listening on /m.test(out)) child.kill('SIGTERM');
  };
  child.stdout!.on('data', took);
  child.stderr!.on('data', took);
  return new Promise((done) => child.on('exit', (code) => done({ code, out })));
}

describe('the state folder the service starts on', { timeout: 60_000 }, () => {
  // What is laid out at the state folder `dir`, and what the refusal says of it.
  it.each<[string, (dir: string, outside: string) => void, (dir: string) => string, boolean?]>([
    [
      'a link at the folder',
      (d, o) => symlinkSync(resolve(o, '..'), d),
      (d) => `${d} is a link, not a folder`,
    ],
    ['a file at the folder', (d) => writeFileSync(d, 'x'), (d) => `${d} is not a folder`],
    [
      'a folder the group may write',
      (d) => folder(d, 0o775),
      (d) => `${d} is writable by other users (mode 0775)`,
    ],
    [
      'a folder others may write',
      (d) => folder(d, 0o757),
      (d) => `${d} is writable by other users (mode 0757)`,
    ],
    [
      'a folder inside one others may change',
      (d) => {
        chmodSync(resolve(d, '..'), 0o777);
        folder(d, 0o700);
      },
      (d) =>
        `${d} lies in ${resolve(d, '..')}, which another user can change (owner uid ${process.geteuid!()}, mode 0777)`,
    ],
    [
      'a folder of another owner',
      (d) => {
        folder(d);
        chownSync(d, NOBODY, NOBODY);
      },
      (d) => `${d} belongs to another user (uid ${NOBODY})`,
      true,
    ],
    ...(['control-secret', 'port', 'server-key.json', STATE_FILE, `${STATE_FILE}-wal`] as const).map(
      (name): [string, (dir: string, outside: string) => void, (dir: string) => string] => [
        `a link at ${name}`,
        (d, o) => {
          folder(d);
          symlinkSync(o, join(d, name));
        },
        (d) => `${join(d, name)} is a link, not a file`,
      ],
    ),
    [
      'a link at the clips folder',
      (d, o) => {
        folder(d);
        symlinkSync(resolve(o, '..'), join(d, 'clips'));
      },
      (d) => `${join(d, 'clips')} is a link, not a folder`,
    ],
    [
      'a server key of another owner',
      (d) => {
        folder(d);
        writeFileSync(join(d, 'server-key.json'), '{}');
        chownSync(join(d, 'server-key.json'), NOBODY, NOBODY);
      },
      (d) => `${join(d, 'server-key.json')} belongs to another user (uid ${NOBODY})`,
      true,
    ],
    [
      'a store others may write',
      (d) => {
        folder(d);
        writeFileSync(join(d, STATE_FILE), '');
        chmodSync(join(d, STATE_FILE), 0o646);
      },
      (d) => `${join(d, STATE_FILE)} is writable by other users (mode 0646)`,
    ],
  ])('%s is refused, and nothing is written through it', async (_, lay, says, needsRoot) => {
    if (needsRoot && !isRoot) return void console.log(`skipped: ${NO_OTHER_USER}`);
    const { dir, outside } = place();
    lay(dir, outside);
    const refusal = startService({ stateDir: dir, alsoIpv6: false });
    await expect(refusal).rejects.toThrow(StateRefused);
    await expect(refusal).rejects.toThrow(says(dir));
    expect(readFileSync(outside, 'utf8')).toBe('outside\n');
    expect(readdirSync(resolve(outside, '..')).sort()).toEqual(['outside', 'state']);
  });

  it('the program says what was found and does not start', async () => {
    const { dir, outside } = place();
    folder(dir);
    symlinkSync(outside, join(dir, 'control-secret'));
    const run = await runMain(dir);
    expect(run.code).toBe(1);
    expect(run.out).toBe(
      `the local service did not start: ${join(dir, 'control-secret')} is a link, not a file\n`,
    );
    expect(readFileSync(outside, 'utf8')).toBe('outside\n');
  });

  it('a folder an earlier build left (0755, files 0644) is tightened and keeps its key and store', async () => {
    const { dir } = place();
    cpSync(join(ROOT, 'tests/fixtures/home-476b73d/build/local-service'), dir, { recursive: true });
    copyFileSync(join(ROOT, 'tests/fixtures/standin-state-earlier.sqlite'), join(dir, STATE_FILE));
    for (const [p, mode] of [
      [dir, 0o755],
      [join(dir, 'clips'), 0o755],
      [join(dir, 'server-key.json'), 0o644],
      [join(dir, STATE_FILE), 0o644],
    ] as const)
      chmodSync(p, mode);
    const key = readFileSync(join(dir, 'server-key.json'), 'utf8');
    // A write of a service that was ended before its rename, and one of a process still running.
    const gone = spawnSync('true').pid!;
    writeFileSync(join(dir, `port.${gone}-0123456789ab.part`), '1\n');
    writeFileSync(join(dir, `port.${process.pid}-0123456789ab.part`), '1\n');
    // The earlier build's demo member was renamed 林一.
    const renamed = () => {
      const db = new Database(join(dir, STATE_FILE), { readonly: true });
      try {
        return (db.prepare(`SELECT count(*) AS n FROM rows WHERE json LIKE '%林一%'`).get() as { n: number })
          .n;
      } finally {
        db.close();
      }
    };
    expect(renamed()).toBeGreaterThan(0);
    const run = await runMain(dir);
    expect(run.out).toMatch(/^listening on /m);
    expect(run.code).toBe(0);
    expect(renamed()).toBeGreaterThan(0);
    expect(readFileSync(join(dir, 'server-key.json'), 'utf8')).toBe(key);
    expect(modeOf(dir)).toBe(0o700);
    for (const f of ['server-key.json', STATE_FILE, 'control-secret', 'port'])
      expect([f, modeOf(join(dir, f))]).toEqual([f, 0o600]);
    expect(modeOf(join(dir, 'clips'))).toBe(0o700);
    // Nothing of the writes is left beside what they wrote.
    expect(readdirSync(dir).filter((f) => /\.(part|tmp)$/.test(f))).toEqual([
      `port.${process.pid}-0123456789ab.part`,
    ]);
  });

  it('a write replaces a link at its name and never writes through it', () => {
    const { dir, outside } = place();
    folder(dir, 0o700);
    symlinkSync(outside, join(dir, 'control-secret'));
    writeOwnFile(join(dir, 'control-secret'), 'secret\n');
    expect(readFileSync(outside, 'utf8')).toBe('outside\n');
    expect(lstatSync(join(dir, 'control-secret')).isFile()).toBe(true);
    expect(modeOf(join(dir, 'control-secret'))).toBe(0o600);
    expect(readdirSync(dir)).toEqual(['control-secret']);
  });

  // What was found: another user made the state folder the service was pointed at, with a link at
  // the name its control secret used to be written to first, and read the secret through it.
  it.skipIf(!otherUserAvailable)(
    'a state folder another user planted is refused, and the secret does not reach them',
    async () => {
      const other = makeOtherUser('standin');
      chmodSync(root, 0o755);
      try {
        const shared = mkdtempSync(join(root, 'shared-'));
        chmodSync(shared, 0o1777);
        const dir = join(shared, 'state');
        const loot = join(shared, 'loot');
        plantSecretTrap(other, dir, loot);
        const run = await runMain(dir);
        expect(run.code).toBe(1);
        expect(run.out).toBe(
          `the local service did not start: ${dir} belongs to another user (uid ${other.uid})\n`,
        );
        expect(readFileSync(loot, 'utf8')).toBe('');
      } finally {
        other.remove();
      }
    },
  );
});
