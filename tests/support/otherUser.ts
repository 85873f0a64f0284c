// Another local user for the tests of what is taken from folders and files that are not this
// user's: made with useradd for one test file (no home, no login) and removed after it. Only
// root can make one; `otherUserAvailable` says whether this run can (the tests that need one are
// skipped otherwise, with that reason).
import { execFileSync, spawnSync } from 'node:child_process';

export interface OtherUser {
  name: string;
  uid: number;
  gid: number;
  /** Runs `script` with /bin/sh as this user (setpriv: their user and group, no others), `args` as $1, $2, ... */
  sh(script: string, ...args: string[]): string;
  remove(): void;
}

export const otherUserAvailable = process.geteuid?.() === 0;
export const NO_OTHER_USER = 'another user can be made only by root';

export function makeOtherUser(tag: string): OtherUser {
  const name = `qx-${tag}-${process.pid}`.slice(0, 31);
  // useradd waits for the lock of the user files; another test process may hold it a moment.
  for (let attempt = 0; ; attempt++) {
    const r = spawnSync(
      'useradd',
      ['--system', '--no-create-home', '--user-group', '--shell', '/usr/sbin/nologin', name],
      { encoding: 'utf8' },
    );
    if (r.status === 0 || r.status === 9) break;
    if (attempt === 4) throw new Error(`useradd ${name}: ${r.stderr}`);
  }
  const id = (flag: string) => Number(execFileSync('id', [flag, name], { encoding: 'utf8' }).trim());
  const uid = id('-u');
  const gid = id('-g');
  return {
    name,
    uid,
    gid,
    sh: (script, ...args) =>
      execFileSync(
        'setpriv',
        [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--', '/bin/sh', '-c', script, 'sh', ...args],
        { encoding: 'utf8' },
      ),
    remove: () => void spawnSync('userdel', [name]),
  };
}

/**
 * What the other user lays out to read the local service's control secret: a folder `dir` of
 * theirs with links at the names the secret was written to (its temporary name first), pointing
 * at `loot`, a file of theirs that anyone may write.
 */
export function plantSecretTrap(user: OtherUser, dir: string, loot: string): void {
  user.sh(
    'umask 022 && mkdir "$1" && : >"$2" && chmod 666 "$2" && ln -s "$2" "$1/control-secret.tmp" && ln -s "$2" "$1/control-secret"',
    dir,
    loot,
  );
}
