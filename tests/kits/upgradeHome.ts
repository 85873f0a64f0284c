// The homes earlier builds left (tests/fixtures/home-<commit>, each made by its make.mjs), laid out
// for a test of the current build. Those builds wrote absolute paths (their state folder's record
// of picked folders, the page's archive setting, the board and edit-project files, the mount
// table) and the address of their local service (the page's stored base and the base saved on
// 系统设置, the clip addresses in the edit project, the page's records of its renders): as they are
// copied, the fixture's home and build folder are rewritten to the test's, and the fixture's
// service address to the one the test names, in the text files and in the values of the page's
// local-storage database. Folders the fixture keeps empty (git keeps none) are made again, and a
// work too large to keep in git is made again from its recipe, byte for byte what the earlier
// build wrote.
import Database from 'better-sqlite3';
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { appDirs } from '../desktop/desktop_support.mjs';
import { largeWork, workFileText, type LargeWorkRecipe } from './largeWork.mjs';

export const UPGRADE_FIXTURE = fileURLToPath(new URL('../fixtures/home-476b73d', import.meta.url));
export const LAST_BUILD_FIXTURE = fileURLToPath(new URL('../fixtures/home-bd68312', import.meta.url));

/** What each maker noted of the home and the build folder it made. */
interface MadeEarlier {
  /** The home the earlier build ran in: every path of the fixture's home starts with it. */
  home: string;
  /** The build folder its ./run.sh kept the local service's state in (`local-service`). */
  build: string;
  /** The base of its local service, saved on 系统设置. */
  base: string;
  bookId: string;
  /** The edit project saved in 剪辑. */
  project: string;
  /** The titles of the works saved in the workspace. */
  works: string[];
  /** The folders that are empty, relative to the fixture (under home/ or build/). */
  emptyFolders: string[];
}

/** What make.mjs of 476b73d noted (its page stored the base itself; its service kept no port). */
export interface UpgradeMade extends MadeEarlier {
  /** The archive folder picked in the folder dialog (the one in force). */
  picked: string;
  /** The archive folder detection prepared on the data disk at the first start. */
  prepared: string;
}

/** What make.mjs of bd68312 noted (api_base.json holds the base; its service kept its port). */
export interface LastBuildMade extends MadeEarlier {
  bookTitle: string;
  /** The archive folder (made in the videos folder). */
  archive: string;
  /** The demo account's balance the service kept, after the renders' charges. */
  balance: number;
  /** The clips of chapters 2 and 3, removed from 视频 by hand (on the service only). */
  removedClips: string[];
  /** The large work: made again from its recipe, it must be these bytes (the last of `works`). */
  largeWork: { recipe: LargeWorkRecipe; id: string; title: string; bytes: number; sha256: string };
}

export const upgradeMade = (): UpgradeMade =>
  JSON.parse(readFileSync(join(UPGRADE_FIXTURE, 'made.json'), 'utf8')) as UpgradeMade;
export const lastBuildMade = (): LastBuildMade =>
  JSON.parse(readFileSync(join(LAST_BUILD_FIXTURE, 'made.json'), 'utf8')) as LastBuildMade;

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

/** Copies `from` to `to` and rewrites the texts of what it holds. */
function copyRewritten(from: string, to: string, pairs: [string, string][]): void {
  cpSync(from, to, { recursive: true });
  for (const file of filesUnder(to)) {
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
}

/**
 * Lays the fixture's home out in `home` and, with `build`, its build folder there, rewriting its
 * paths to those and its base to `base`; makes its empty folders again. Answers the pairs of the
 * rewrite.
 */
function layOutEarlier(
  fixture: string,
  made: MadeEarlier,
  home: string,
  build: string | undefined,
  base: string,
): (text: string) => string {
  const pairs: [string, string][] = [
    [made.home, home],
    ...(build ? [[made.build, build] as [string, string]] : []),
    [made.base, base],
  ];
  copyRewritten(join(fixture, 'home'), home, pairs);
  if (build) copyRewritten(join(fixture, 'build'), build, pairs);
  for (const folder of made.emptyFolders) {
    const [top, ...rest] = folder.split('/');
    if (top === 'home') mkdirSync(join(home, ...rest), { recursive: true });
    else if (build) mkdirSync(join(build, ...rest), { recursive: true });
  }
  return (text) => rewrite(text, pairs);
}

/**
 * Lays the home of 476b73d out in `home` (and, with `build`, the build folder whose
 * local-service/ its ./run.sh kept), with its service address rewritten to `base`. Answers what
 * make.mjs noted, its paths rewritten too.
 */
export function layOutUpgradeHome(home: string, base: string, build?: string): UpgradeMade {
  const made = upgradeMade();
  const moved = layOutEarlier(UPGRADE_FIXTURE, made, home, build, base);
  return {
    ...made,
    home,
    build: build ?? '',
    base,
    picked: moved(made.picked),
    prepared: moved(made.prepared),
  };
}

/**
 * Lays the home of bd68312 out in `home` and its build folder's local-service/ in `build`, its
 * service's address rewritten to port `port` of this computer (in the base it saved, in its
 * service's kept port and wherever the page wrote the address), and makes its large work again.
 * Answers what make.mjs noted, its paths and base rewritten.
 */
export function layOutLastBuild(home: string, build: string, port: number): LastBuildMade {
  const made = lastBuildMade();
  const base = `http://127.0.0.1:${port}`;
  const moved = layOutEarlier(LAST_BUILD_FIXTURE, made, home, build, base);
  const portFile = join(build, 'local-service', 'port');
  const oldPort = new URL(made.base).port;
  if (readFileSync(portFile, 'utf8') !== `${oldPort}\n`)
    throw new Error(`the fixture's ${portFile} names another port`);
  writeFileSync(portFile, `${port}\n`);
  const text = Buffer.from(workFileText(largeWork(made.largeWork.recipe)));
  const digest = createHash('sha256').update(text).digest('hex');
  if (text.length !== made.largeWork.bytes || digest !== made.largeWork.sha256)
    throw new Error(
      `the large work made again is not the one the earlier build wrote (${text.length} bytes, ${digest})`,
    );
  writeFileSync(join(appDirs(home).workspace, `${made.largeWork.id}.json`), text);
  return {
    ...made,
    home,
    build,
    base,
    archive: moved(made.archive),
    removedClips: made.removedClips.map(moved),
  };
}
