// The service's state on disk: an SQLite file ("state.sqlite") in its state folder. Every route
// model names what it keeps (`ServiceContext.keep`); each answer is computed and its changes are
// written in one write transaction before the answer goes out, so a service killed after
// answering loses nothing it answered, and two services on one folder take turns: each starts its
// turn by reading back the rows the other one wrote since its own last turn.
//
// A part is a set of rows (one per key). A turn costs what it touches, not what the store holds:
// maps kept as `KeptMap` say which of their entries were looked at or changed, and only those are
// compared with what was written and written when they differ; the other rows of a part (the
// rest of what its `save` gives: a counter, a short list) are compared at every turn and are
// meant to stay small. Every written row takes the next number of the folder's clock, and a turn
// reads back only the rows numbered after the last one it saw (and the rows dropped since).
//
// A file that does not open as a database (damaged, not SQLite, a folder) is moved aside with its
// journal files and the service starts on a fresh one; a row that does not read back (not JSON,
// or not of its part's shape) is dropped. Both are said in the log. The file and its journals are
// this user's alone (see ./ownFiles): a link at their names, or another user's file, is refused.

import Database from 'better-sqlite3';
import { chmodSync, existsSync, renameSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { checkOwnEntry, makeOwnFile } from './ownFiles.js';

export interface KeptState {
  /** What to keep, as JSON-able rows (each top-level key is one row). */
  save(): Record<string, unknown>;
  /**
   * Puts back rows `save` gave (at start, or when another service on the folder changed them).
   * A row missing from `rows` is as after a reset. Fill shared objects in place.
   */
  load(rows: Record<string, unknown>): void;
}

/** What the store asks of a part: the rows that may have changed, one row, and putting rows back. */
interface PartRows {
  /** The keys of the rows that may have changed since the last call. */
  touched(): Iterable<string>;
  /** Row `key` as it is now; undefined when there is none. */
  row(key: string): unknown;
  /** Puts back a row read from the folder (undefined: it went); false when it is not of the part's shape. */
  put(key: string, value: unknown): boolean;
  /** After a batch of `put`s. */
  settle(): void;
}

const KEPT_ROWS = Symbol('kept rows');

/** A map whose entries are rows of the store: it notes which entries were looked at or changed. */
export class KeptMap<V> extends Map<string, V> {
  /** Keys looked at or changed since the store last asked. */
  private seen = new Set<string>();

  /**
   * `shape` tells a row read back from the folder that this map may hold; `codec` turns a value
   * into its row and back, for values that are not JSON-able as they are (a map, say).
   */
  constructor(
    readonly shape: (row: unknown) => boolean = isRecord,
    private readonly codec?: { toRow(value: V): unknown; fromRow(row: unknown): V },
  ) {
    super();
  }

  override get(key: string): V | undefined {
    // What is got may be changed in place.
    if (super.has(key)) this.seen.add(key);
    return super.get(key);
  }

  override set(key: string, value: V): this {
    this.seen.add(key);
    return super.set(key, value);
  }

  override delete(key: string): boolean {
    this.seen.add(key);
    return super.delete(key);
  }

  override clear(): void {
    this.seeAll();
    super.clear();
  }

  override values(): MapIterator<V> {
    this.seeAll();
    return super.values();
  }

  override entries(): MapIterator<[string, V]> {
    this.seeAll();
    return super.entries();
  }

  override [Symbol.iterator](): MapIterator<[string, V]> {
    return this.entries();
  }

  override forEach(fn: (value: V, key: string, map: Map<string, V>) => void, self?: unknown): void {
    this.seeAll();
    super.forEach(fn, self);
  }

  private seeAll(): void {
    for (const k of super.keys()) this.seen.add(k);
  }

  /** For the store: the keys seen since the last call. */
  takeSeen(): Iterable<string> {
    const seen = this.seen;
    this.seen = new Set();
    return seen;
  }

  /** For the store: the row of an entry as it is (undefined: none), without noting it. */
  rowOf(key: string): unknown {
    const v = super.get(key);
    return v === undefined || !this.codec ? v : this.codec.toRow(v);
  }

  /** For the store: puts back an entry read from the folder (undefined: it went) without noting it. */
  putRow(key: string, row: unknown): void {
    if (row === undefined) super.delete(key);
    else super.set(key, this.codec ? this.codec.fromRow(row) : (row as V));
  }
}

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
export const isList = (v: unknown): v is unknown[] => Array.isArray(v);
export const isText = (v: unknown): v is string => typeof v === 'string';
export const isNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/**
 * A part of maps, each entry one row under "<map name>:<key>", and of the rows `rest` keeps
 * (compared at every turn: keep them few and small). A row under a map's bare name is that map
 * as a whole, as earlier builds kept it: it is put back and written again entry by entry.
 */
export function keptMaps(maps: Record<string, KeptMap<unknown>>, rest?: KeptState): KeptState {
  const named = new Map(Object.entries(maps));
  /** Rest rows put back since the last `settle` (undefined: the row went). */
  let restPut: Map<string, unknown> | null = null;
  let restKeys = new Set<string>();
  const upgraded = new Set<string>();
  const mapOf = (key: string) => {
    const at = key.indexOf(':');
    const m = at < 0 ? undefined : named.get(key.slice(0, at));
    return m ? { m, entry: key.slice(at + 1) } : null;
  };
  const rows: PartRows = {
    *touched() {
      for (const [name, m] of named) for (const k of m.takeSeen()) yield `${name}:${k}`;
      yield* upgraded;
      upgraded.clear();
      if (!rest) return;
      const now = Object.keys(rest.save());
      yield* now;
      yield* restKeys;
      restKeys = new Set(now);
    },
    row(key) {
      const at = mapOf(key);
      if (at) return at.m.rowOf(at.entry);
      if (named.has(key)) return undefined;
      return rest?.save()[key];
    },
    put(key, value) {
      const at = mapOf(key);
      if (at) {
        if (value !== undefined && !at.m.shape(value)) return false;
        at.m.putRow(at.entry, value);
        return true;
      }
      const whole = named.get(key);
      if (whole) {
        if (value === undefined) return true;
        if (!isRecord(value)) return false;
        for (const [k, v] of Object.entries(value)) {
          if (!whole.shape(v)) continue;
          whole.putRow(k, v);
          upgraded.add(`${key}:${k}`);
        }
        upgraded.add(key);
        return true;
      }
      if (!rest) return false;
      (restPut ??= new Map()).set(key, value);
      return true;
    },
    settle() {
      if (!rest || !restPut) return;
      const now: Record<string, unknown> = structuredClone(rest.save());
      for (const [k, v] of restPut) {
        if (v === undefined) delete now[k];
        else now[k] = v;
      }
      restPut = null;
      rest.load(now);
    },
  };
  return keptRows(rows);
}

/** Maps kept entry by entry (see keptMaps), and the counter `holder[field]` as the one other row (`start` when missing). */
export function keptMapsAndCounter<F extends string>(
  maps: Record<string, KeptMap<unknown>>,
  holder: Record<F, number>,
  field: F,
  start: number,
): KeptState {
  return keptMaps(maps, {
    save: () => ({ [field]: holder[field] }),
    load: (rows) => {
      holder[field] = Number(rows[field] ?? start);
    },
  });
}

/** The rows of a part as the store reads them: a part that keeps no maps is compared whole. */
export function partRows(state: KeptState): PartRows {
  const own = (state as { [KEPT_ROWS]?: PartRows })[KEPT_ROWS];
  return own ?? partRows(keptMaps({}, state));
}

/** A part whose rows say themselves which of them changed (a ledger of many rows, say). */
export function keptRows(rows: PartRows): KeptState {
  return { save: () => ({}), load: () => undefined, [KEPT_ROWS]: rows } as KeptState;
}
export type { PartRows };

interface Part {
  rows: PartRows;
  /** The JSON text of each row as last written or read. */
  known: Map<string, string>;
  /** Rows that may have changed and are not yet compared. */
  pending: Set<string>;
  version: number;
}

export const STATE_FILE = 'state.sqlite';

/** Errors of a file that is no database (or a damaged one), as against a busy or unreadable one. */
const DAMAGED = new Set([
  'SQLITE_CORRUPT',
  'SQLITE_NOTADB',
  'SQLITE_CORRUPT_VTAB',
  'SQLITE_CORRUPT_SEQUENCE',
]);

export interface StoreOptions {
  /** Where the store says what it moved aside or dropped (default: standard error). */
  log?: (line: string) => void;
}

export class StateStore {
  private readonly db: Database.Database;
  private readonly parts = new Map<string, Part>();
  private readonly log: (line: string) => void;
  private dataVersion = -1;
  /** The folder's clock as of this service's last turn. */
  private seen = 0;
  /** Handlers that awaited: the rows their turns looked at are compared again until they end. */
  private holds = 0;
  private readonly held = new Map<Part, Set<string>>();
  private readonly q;

  constructor(stateDir: string, options: StoreOptions = {}) {
    this.log = options.log ?? ((line) => console.error(line));
    const file = join(stateDir, STATE_FILE);
    for (const [name, kind] of [
      [file, 'any'],
      [file + '-wal', 'file'],
      [file + '-shm', 'file'],
    ] as const)
      checkOwnEntry(name, kind);
    let db: Database.Database | null = null;
    try {
      // Made here, not by SQLite, which would follow a link at the name.
      makeOwnFile(file);
      db = new Database(file);
      prepareStore(db, file);
    } catch (e) {
      const code = (e as { code?: string }).code ?? '';
      const folder = existsSync(file) && statSync(file).isDirectory();
      if (!folder && !DAMAGED.has(code)) {
        db?.close();
        throw e;
      }
      // Aside before the damaged one is closed: closing would remove its journal files.
      const aside = moveAside(file);
      db?.close();
      this.log(
        `the store ${file} does not open (${e instanceof Error ? e.message : String(e)}): ` +
          `moved aside to ${aside}, starting on a fresh one`,
      );
      makeOwnFile(file);
      db = new Database(file);
      prepareStore(db, file);
    }
    this.db = db;
    const prepare = <P extends unknown[], R = unknown>(sql: string) => db.prepare<P, R>(sql);
    this.q = {
      begin: prepare('BEGIN IMMEDIATE'),
      commit: prepare('COMMIT'),
      rollback: prepare('ROLLBACK'),
      clock: prepare<[], { seq: number }>('SELECT seq FROM clock WHERE id = 0'),
      setClock: prepare<[number]>('UPDATE clock SET seq = ? WHERE id = 0'),
      version: prepare<[string], { version: number }>('SELECT version FROM parts WHERE name = ?'),
      partRows: prepare<[string], { key: string; json: string }>('SELECT key, json FROM rows WHERE part = ?'),
      rowsSince: prepare<[number], { part: string; key: string; json: string }>(
        'SELECT part, key, json FROM rows WHERE seq > ? ORDER BY seq',
      ),
      goneSince: prepare<[number], { part: string; key: string }>('SELECT part, key FROM gone WHERE seq > ?'),
      putRow: prepare<[string, string, string, number]>(
        'INSERT INTO rows (part, key, json, seq) VALUES (?, ?, ?, ?) ' +
          'ON CONFLICT (part, key) DO UPDATE SET json = excluded.json, seq = excluded.seq',
      ),
      dropRow: prepare<[string, string]>('DELETE FROM rows WHERE part = ? AND key = ?'),
      markGone: prepare<[string, string, number]>(
        'INSERT INTO gone (part, key, seq) VALUES (?, ?, ?) ON CONFLICT (part, key) DO UPDATE SET seq = excluded.seq',
      ),
      unmarkGone: prepare<[string, string]>('DELETE FROM gone WHERE part = ? AND key = ?'),
      bump: prepare<[string, number]>(
        'INSERT INTO parts (name, version) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET version = excluded.version',
      ),
    };
    // A part reads all its rows when it is kept: the turns after read what changed since.
    this.seen = this.q.clock.get()!.seq;
  }

  /** Adds a part under `name` and puts back what the folder holds of it. */
  keep(name: string, state: KeptState): void {
    if (this.parts.has(name)) throw new Error(`the state part ${name} is kept twice`);
    const part: Part = { rows: partRows(state), known: new Map(), pending: new Set(), version: 0 };
    this.turn(() => {
      part.version = this.q.version.get(name)?.version ?? 0;
      for (const r of this.q.partRows.all(name)) this.putBack(name, part, r.key, r.json);
      part.rows.settle();
      this.parts.set(name, part);
    });
  }

  /**
   * Runs `fn` in one turn: what other services wrote is read back first, and what changed is
   * written after it, in one transaction. What `fn` does after its first await is written by a
   * later turn, the one that ends the `hold` taken for it (`turn(release)`).
   */
  turn<T>(fn: () => T): T {
    this.q.begin.run();
    try {
      this.readBack();
      const out = fn();
      this.writeOut();
      this.q.commit.run();
      return out;
    } catch (e) {
      if (this.db.inTransaction) this.q.rollback.run();
      throw e;
    }
  }

  /**
   * For a handler that goes on after an await: the rows this turn looks at (and every later
   * turn's, until the answer is released) are compared again by the turn that ends it.
   */
  hold(): () => void {
    this.holds++;
    let released = false;
    return () => {
      if (released) return;
      released = true;
      this.holds--;
    };
  }

  close(): void {
    if (this.db.open) this.db.close();
  }

  private readBack(): void {
    const now = this.db.pragma('data_version', { simple: true }) as number;
    if (now === this.dataVersion) return;
    this.dataVersion = now;
    const clock = this.q.clock.get()!.seq;
    if (clock === this.seen) return;
    const since = this.seen;
    this.seen = clock;
    const changed = new Set<Part>();
    const take = (name: string, key: string, json: string | undefined) => {
      const part = this.parts.get(name);
      if (!part) return;
      if (!changed.has(part)) {
        for (const k of part.rows.touched()) part.pending.add(k);
        changed.add(part);
      }
      // A row changed here since the last turn (after an await, or by the owner of the service
      // in its own process) stays as it is here, and this turn writes it.
      if (part.pending.has(key) && this.textOf(part, key) !== part.known.get(key)) return;
      this.putBack(name, part, key, json);
    };
    for (const r of this.q.rowsSince.all(since)) take(r.part, r.key, r.json);
    for (const r of this.q.goneSince.all(since)) take(r.part, r.key, undefined);
    for (const part of changed) part.rows.settle();
  }

  /** Puts back one row read from the folder; a row that does not read back is dropped. */
  private putBack(name: string, part: Part, key: string, json: string | undefined): void {
    let value: unknown;
    let fault = '';
    try {
      value = json === undefined ? undefined : (JSON.parse(json) as unknown);
    } catch {
      fault = 'not JSON';
    }
    if (!fault && !part.rows.put(key, value)) fault = 'not of the shape kept there';
    if (!fault) {
      if (json === undefined) part.known.delete(key);
      else part.known.set(key, json);
      return;
    }
    this.log(`the store's row ${name}/${key} does not read back (${fault}): dropped`);
    // Known as written, so that this turn drops it (or writes what this service holds).
    part.known.set(key, json ?? '');
    part.pending.add(key);
  }

  private textOf(part: Part, key: string): string | undefined {
    const v = part.rows.row(key);
    return v === undefined ? undefined : JSON.stringify(v);
  }

  private writeOut(): void {
    let clock = this.seen;
    for (const [name, part] of this.parts) {
      for (const k of part.rows.touched()) part.pending.add(k);
      const held = this.held.get(part);
      if (this.holds > 0) {
        if (held) for (const k of part.pending) held.add(k);
        else this.held.set(part, new Set(part.pending));
      }
      const keys = held ? new Set([...part.pending, ...held]) : part.pending;
      let changed = false;
      for (const key of keys) {
        const json = this.textOf(part, key);
        if (json === part.known.get(key)) continue;
        clock++;
        if (json === undefined) {
          this.q.dropRow.run(name, key);
          this.q.markGone.run(name, key, clock);
          part.known.delete(key);
        } else {
          this.q.putRow.run(name, key, json, clock);
          this.q.unmarkGone.run(name, key);
          part.known.set(key, json);
        }
        changed = true;
      }
      part.pending.clear();
      if (changed) this.q.bump.run(name, ++part.version);
    }
    if (this.holds === 0) this.held.clear();
    if (clock !== this.seen) this.q.setClock.run(clock);
    this.seen = clock;
    // Our own writes are not another service's: the next turn need not read them back.
    this.dataVersion = this.db.pragma('data_version', { simple: true }) as number;
  }
}

/** Sets up the store just opened on `file` (made when missing) and checks that it reads as one. */
function prepareStore(db: Database.Database, file: string): void {
  // Sessions and accounts: this user's only (the journal files take the same mode).
  chmodSync(file, 0o600);
  // Another service on the folder may hold the write lock for the length of one answer.
  db.pragma('busy_timeout = 20000');
  db.pragma('journal_mode = WAL');
  // A committed turn survives the process being killed; only a power cut may lose the last ones.
  db.pragma('synchronous = NORMAL');
  const check = db.pragma('quick_check', { simple: true });
  if (check !== 'ok') throw Object.assign(new Error(String(check)), { code: 'SQLITE_CORRUPT' });
  db.exec(`
    CREATE TABLE IF NOT EXISTS parts (name TEXT PRIMARY KEY, version INTEGER NOT NULL);
    CREATE TABLE IF NOT EXISTS rows (
      part TEXT NOT NULL, key TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY (part, key));
    CREATE TABLE IF NOT EXISTS gone (
      part TEXT NOT NULL, key TEXT NOT NULL, seq INTEGER NOT NULL, PRIMARY KEY (part, key));
    CREATE TABLE IF NOT EXISTS clock (id INTEGER PRIMARY KEY CHECK (id = 0), seq INTEGER NOT NULL);
    INSERT OR IGNORE INTO clock (id, seq) VALUES (0, 0);
  `);
  // Rows an earlier build wrote carry no number: they are older than any turn's.
  const columns = db.pragma('table_info(rows)') as { name: string }[];
  if (!columns.some((c) => c.name === 'seq')) {
    db.exec(`ALTER TABLE rows ADD COLUMN seq INTEGER NOT NULL DEFAULT 0`);
  }
  db.exec(`
    CREATE INDEX IF NOT EXISTS rows_seq ON rows (seq);
    CREATE INDEX IF NOT EXISTS gone_seq ON gone (seq);
  `);
}

/** Moves a store that does not open aside, with its journal files; answers where to. */
function moveAside(file: string): string {
  const stamp = new Date().toISOString().replace(/[:.]/g, '-');
  const aside = `${file}.damaged-${stamp}`;
  renameSync(file, aside);
  for (const journal of ['-wal', '-shm']) {
    if (existsSync(file + journal)) renameSync(file + journal, aside + journal);
  }
  return aside;
}

/** A map kept as one row: its entries as an object. */
export function mapRows<V>(): { toRow(m: Map<string, V>): unknown; fromRow(row: unknown): Map<string, V> } {
  return {
    toRow: (m) => Object.fromEntries(m),
    fromRow(row) {
      const m = new Map<string, V>();
      fillMap(m, row);
      return m;
    },
  };
}

/** Fills `m` in place with `rows` (a map's entries as an object), or empties it. */
export function fillMap<V>(m: Map<string, V>, rows: unknown): void {
  m.clear();
  if (rows && typeof rows === 'object') for (const [k, v] of Object.entries(rows)) m.set(k, v as V);
}

/** Fills the list `list` in place with `rows`, or empties it. */
export function fillList<V>(list: V[], rows: unknown): void {
  list.length = 0;
  if (Array.isArray(rows)) list.push(...(rows as V[]));
}
