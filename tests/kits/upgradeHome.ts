// The home an earlier build left (tests/fixtures/home-476b73d, made by its make.mjs), laid out in a
// temporary home for a test of the current build. That build wrote absolute paths (its state
// folder's record of picked folders, the page's archive setting, the board and edit-project files,
// the mount table) and the address of its local service (the page's stored base, the clip
// addresses in the edit project): as they are copied, the fixture's home is rewritten to the
// test's home and the fixture's service address to the test's service, in the text files and in
// the values of the page's local-storage database. Folders the fixture keeps empty (git keeps
// none) are made again.
import Database from 'better-sqlite3';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const UPGRADE_FIXTURE = fileURLToPath(new URL('../fixtures/home-476b73d', import.meta.url));

/** What make.mjs noted of the home it made. */
export interface UpgradeMade {
  /** The home the earlier build ran in: every path of the fixture starts with it. */
  home: string;
  /** The base of its local service, as the page stored it. */
  base: string;
  bookId: string;
  /** The edit project saved in 剪辑. */
  project: string;
  /** The archive folder picked in the folder dialog (the one in force). */
  picked: string;
  /** The archive folder detection prepared on the data disk at the first start. */
  prepared: string;
  /** The titles of the works saved in the workspace. */
  works: string[];
  /** The folders of the home that are empty, relative to it. */
  emptyFolders: string[];
}

export const upgradeMade = (): UpgradeMade =>
  JSON.parse(readFileSync(join(UPGRADE_FIXTURE, 'made.json'), 'utf8')) as UpgradeMade;

const SQLITE_HEADER = Buffer.from('SQLite format 3\0', 'latin1');

function filesUnder(dir: string): string[] {
  return (readdirSync(dir, { recursive: true }) as string[])
    .map((p) => join(dir, p))
    .filter((p) => statSync(p).isFile());
}

/** Replaces each pair's first text by its second, in that order. */
function rewrite(text: string, pairs: [string, string][]): string {
  return pairs.reduce((t, [from, to]) => t.split(from).join(to), text);
}

/** The values of WebKit's local-storage tables (UTF-16 text in a blob), rewritten in place. */
function rewriteStorage(file: string, pairs: [string, string][]): void {
  const db = new Database(file);
  try {
    const tables = db
      .prepare(`SELECT name FROM sqlite_master WHERE type = 'table' AND name = 'ItemTable'`)
      .all();
    if (!tables.length) return;
    const rows = db.prepare('SELECT key, value FROM ItemTable').all() as { key: string; value: Buffer }[];
    const put = db.prepare('UPDATE ItemTable SET value = ? WHERE key = ?');
    for (const { key, value } of rows) {
      const text = Buffer.from(value).toString('utf16le');
      const next = rewrite(text, pairs);
      if (next !== text) put.run(Buffer.from(next, 'utf16le'), key);
    }
  } finally {
    db.close();
  }
}

/**
 * Lays the earlier build's home out in `home`, with its service address rewritten to `base`
 * (the local service the test started on `<home>/service`, or to be started there). Answers what
 * make.mjs noted, its paths rewritten too.
 */
export function layOutUpgradeHome(home: string, base: string): UpgradeMade {
  const made = upgradeMade();
  const pairs: [string, string][] = [
    [made.home, home],
    [made.base, base],
  ];
  cpSync(join(UPGRADE_FIXTURE, 'home'), home, { recursive: true });
  for (const folder of made.emptyFolders) mkdirSync(join(home, folder), { recursive: true });
  for (const file of filesUnder(home)) {
    // A database's journal is read (and then removed) with the database itself.
    if (/-(wal|shm|journal)$/.test(file) || !existsSync(file)) continue;
    const bytes = readFileSync(file);
    if (bytes.subarray(0, SQLITE_HEADER.length).equals(SQLITE_HEADER)) {
      rewriteStorage(file, pairs);
    } else if (!bytes.includes(0)) {
      const text = bytes.toString('utf8');
      const next = rewrite(text, pairs);
      if (next !== text) writeFileSync(file, next);
    }
  }
  const moved = (p: string) => rewrite(p, pairs);
  return { ...made, home, base, picked: moved(made.picked), prepared: moved(made.prepared) };
}
