// The service's state folder and the files it keeps there are this user's alone: the folder 0700,
// the files 0600, both owned by this user. A folder or file of another owner, one that group or
// others may write, a link where a folder or file is expected, or a state folder inside a folder
// another user may change (rename it away and put another in its place) is refused with a text
// that says what was found; the service does not start on it. A folder or file of this user's
// that others may still read (0755 and 0644, as earlier builds left them) is tightened. Files are
// written to a fresh name made for that write alone (O_EXCL, no link followed, 0600), then renamed
// into place, so nothing planted at any name is written through.

import { randomBytes } from 'node:crypto';
import {
  chmodSync,
  closeSync,
  constants,
  existsSync,
  fchmodSync,
  fstatSync,
  fsyncSync,
  lstatSync,
  mkdirSync,
  openSync,
  readSync,
  readdirSync,
  realpathSync,
  renameSync,
  rmSync,
  statSync,
  writeSync,
  type Stats,
} from 'node:fs';
import { dirname, join, resolve } from 'node:path';

const { O_RDONLY, O_WRONLY, O_CREAT, O_EXCL, O_NOFOLLOW, O_NONBLOCK, O_NOCTTY } = constants;

/** A state folder or file the service does not take, with what was found there. */
export class StateRefused extends Error {}

/** What the service expects at a path: a folder, a regular file, or either (the store, which moves aside what does not open). */
type Kind = 'folder' | 'file' | 'any';

const me = (): number => process.geteuid?.() ?? -1;
const modeText = (mode: number) => (mode & 0o7777).toString(8).padStart(4, '0');

/** What keeps `st`, found at `path`, from being this user's own folder or file; null when nothing does. */
function problemOf(st: Stats, path: string, kind: Kind): string | null {
  const expected = kind === 'folder' ? 'folder' : 'file';
  if (st.isSymbolicLink()) return `${path} is a link, not a ${expected}`;
  if (kind === 'folder' && !st.isDirectory()) return `${path} is not a folder`;
  if (kind === 'file' && !st.isFile()) return `${path} is not a regular file`;
  if (st.uid !== me()) return `${path} belongs to another user (uid ${st.uid})`;
  if (st.mode & 0o022) return `${path} is writable by other users (mode ${modeText(st.mode)})`;
  return null;
}

function code(e: unknown): string {
  return (e as NodeJS.ErrnoException).code ?? '';
}

/**
 * Checks what is at `path` when anything is, as `kind`: refused (StateRefused) when it is not this
 * user's own; tightened when others may read it. Answers whether anything is there.
 */
export function checkOwnEntry(path: string, kind: Kind): boolean {
  let st: Stats;
  try {
    st = lstatSync(path);
  } catch (e) {
    if (code(e) === 'ENOENT') return false;
    throw e;
  }
  const problem = problemOf(st, path, kind);
  if (problem) throw new StateRefused(problem);
  if (st.mode & 0o077) chmodSync(path, st.mode & 0o700);
  return true;
}

/**
 * The folders a state folder's path runs through, each of which another user must not be able to
 * change: this user's or root's, and writable by no one else unless it is sticky (as /tmp is,
 * where no user may rename another's entries). Both the path as named and its real path count.
 */
function checkFoldersAbove(dir: string): void {
  const above = (p: string) => {
    const out: string[] = [];
    for (let d = dirname(p); ; d = dirname(d)) {
      out.push(d);
      if (dirname(d) === d) return out;
    }
  };
  const folders = new Set([...above(dir), ...above(realpathSync(dir))]);
  for (const folder of folders) {
    const st = statSync(folder);
    const owner = st.uid === me() || st.uid === 0;
    const sticky = (st.mode & 0o1000) !== 0;
    if (!owner || ((st.mode & 0o022) !== 0 && !sticky)) {
      throw new StateRefused(
        `${dir} lies in ${folder}, which another user can change ` +
          `(owner uid ${st.uid}, mode ${modeText(st.mode)})`,
      );
    }
  }
}

/** What the service reads in its state folder, checked before it starts on the folder. */
const KEPT: [string, Kind][] = [
  ['server-key.json', 'file'],
  ['state.sqlite', 'any'],
  ['state.sqlite-wal', 'file'],
  ['state.sqlite-shm', 'file'],
  ['port', 'file'],
  ['control-secret', 'file'],
  ['clips', 'folder'],
  ['pictures', 'folder'],
];

/**
 * Makes the state folder `dir` (0700, with its missing parents) when it is not there, and checks
 * it, the folders above it and what the service keeps in it; throws StateRefused with what was
 * found when any is not this user's own.
 */
export function ownStateFolder(dir: string): void {
  const folder = resolve(dir);
  try {
    mkdirSync(folder, { recursive: true, mode: 0o700 });
  } catch (e) {
    // Something else is at the path (or above it): said below, from what is found there.
    if (code(e) !== 'EEXIST' && code(e) !== 'ENOTDIR') throw e;
  }
  if (!checkOwnEntry(folder, 'folder')) throw new StateRefused(`${folder} is not a folder`);
  checkFoldersAbove(folder);
  for (const [name, kind] of KEPT) checkOwnEntry(join(folder, name), kind);
  removeEndedWrites(folder);
}

/** The writes (see writeOwnFile) that a service ended before they were renamed left behind: those whose process is gone. */
function removeEndedWrites(folder: string): void {
  for (const name of readdirSync(folder)) {
    const pid = /^.+\.(\d+)-[0-9a-f]{12}\.part$/.exec(name)?.[1];
    if (!pid || existsSync(`/proc/${pid}`)) continue;
    rmSync(join(folder, name), { force: true });
  }
}

/** Makes the file `file` empty (0600) when nothing is at that name; a link there is not followed. */
export function makeOwnFile(file: string): void {
  try {
    closeSync(openSync(file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o600));
  } catch (e) {
    if (code(e) !== 'EEXIST') throw e;
  }
}

/**
 * The text of `file`: undefined when there is none; refused (StateRefused) when it is a link, not
 * a regular file, another user's, writable by others, or larger than `maxBytes`.
 */
export function readOwnFile(file: string, maxBytes: number): string | undefined {
  let fd: number;
  try {
    fd = openSync(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  } catch (e) {
    if (code(e) === 'ENOENT') return undefined;
    if (code(e) === 'ELOOP') throw new StateRefused(`${file} is a link, not a file`);
    throw e;
  }
  try {
    const st = fstatSync(fd);
    const problem = problemOf(st, file, 'file');
    if (problem) throw new StateRefused(problem);
    if (st.size > maxBytes) throw new StateRefused(`${file} is larger than ${maxBytes} bytes`);
    if (st.mode & 0o077) fchmodSync(fd, st.mode & 0o700);
    const buf = Buffer.alloc(st.size);
    let got = 0;
    while (got < buf.length) {
      const n = readSync(fd, buf, got, buf.length - got, null);
      if (n === 0) break;
      got += n;
    }
    return buf.subarray(0, got).toString('utf8');
  } finally {
    closeSync(fd);
  }
}

/**
 * Replaces `file` with `text`: written (0600) to a name made for this write alone, created with
 * O_EXCL and without following a link, flushed, and renamed over `file` (a link there is
 * replaced, never written through).
 */
export function writeOwnFile(file: string, text: string): void {
  const part = `${file}.${process.pid}-${randomBytes(6).toString('hex')}.part`;
  const fd = openSync(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0o600);
  try {
    const data = Buffer.from(text, 'utf8');
    for (let done = 0; done < data.length;) done += writeSync(fd, data, done);
    fsyncSync(fd);
    closeSync(fd);
    renameSync(part, file);
  } catch (e) {
    try {
      closeSync(fd);
    } catch {
      /* closed already */
    }
    rmSync(part, { force: true });
    throw e;
  }
}
