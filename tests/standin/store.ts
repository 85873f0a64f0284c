// The service's state on disk: an SQLite file ("state.sqlite") in its state folder. Every route
// module names what it keeps (`StandinContext.keep`); each answer is computed and its changes are
// written in one write transaction before the answer goes out, so a service killed after
// answering loses nothing it answered, and two services on one folder take turns: each starts its
// turn by reading back what the other one wrote since its own last turn.
//
// What a module keeps is a set of rows, the keys of the object its `save` gives (one row per map
// or list, or per member); only rows whose JSON text changed are written, and two services that
// change different rows of a part at once both keep their change.

import Database from 'better-sqlite3';
import { chmodSync } from 'node:fs';
import { join } from 'node:path';

export interface KeptState {
  /** What to keep, as JSON-able rows (each top-level key is one row). */
  save(): Record<string, unknown>;
  /**
   * Puts back rows `save` gave (at start, or when another service on the folder changed them).
   * A row missing from `rows` is as after a reset. Fill shared objects in place.
   */
  load(rows: Record<string, unknown>): void;
}

interface Part {
  state: KeptState;
  /** The JSON text of each row as last written or read. */
  rows: Map<string, string>;
  version: number;
}

export const STATE_FILE = 'state.sqlite';

export class StateStore {
  private readonly db: Database.Database;
  private readonly parts = new Map<string, Part>();
  private dataVersion = -1;
  private readonly begin;
  private readonly commit;
  private readonly rollback;
  private readonly versionOf;
  private readonly rowsOf;
  private readonly putRow;
  private readonly dropRow;
  private readonly bump;

  constructor(stateDir: string) {
    const file = join(stateDir, STATE_FILE);
    this.db = new Database(file);
    // Sessions and accounts: this user's only (the journal files take the same mode).
    chmodSync(file, 0o600);
    // Another service on the folder may hold the write lock for the length of one answer.
    this.db.pragma('busy_timeout = 20000');
    this.db.pragma('journal_mode = WAL');
    // A committed turn survives the process being killed; only a power cut may lose the last ones.
    this.db.pragma('synchronous = NORMAL');
    this.db.exec(`
      CREATE TABLE IF NOT EXISTS parts (name TEXT PRIMARY KEY, version INTEGER NOT NULL);
      CREATE TABLE IF NOT EXISTS rows (
        part TEXT NOT NULL, key TEXT NOT NULL, json TEXT NOT NULL, PRIMARY KEY (part, key));
    `);
    this.begin = this.db.prepare('BEGIN IMMEDIATE');
    this.commit = this.db.prepare('COMMIT');
    this.rollback = this.db.prepare('ROLLBACK');
    this.versionOf = this.db.prepare<[], { name: string; version: number }>(
      'SELECT name, version FROM parts',
    );
    this.rowsOf = this.db.prepare<[string], { key: string; json: string }>(
      'SELECT key, json FROM rows WHERE part = ?',
    );
    this.putRow = this.db.prepare<[string, string, string]>(
      'INSERT INTO rows (part, key, json) VALUES (?, ?, ?) ON CONFLICT (part, key) DO UPDATE SET json = excluded.json',
    );
    this.dropRow = this.db.prepare<[string, string]>('DELETE FROM rows WHERE part = ? AND key = ?');
    this.bump = this.db.prepare<[string, number]>(
      'INSERT INTO parts (name, version) VALUES (?, ?) ON CONFLICT (name) DO UPDATE SET version = excluded.version',
    );
  }

  /** Adds a part under `name` and puts back what the folder holds of it. */
  keep(name: string, state: KeptState): void {
    if (this.parts.has(name)) throw new Error(`the state part ${name} is kept twice`);
    const part: Part = { state, rows: new Map(), version: 0 };
    this.parts.set(name, part);
    this.turn(() => {
      const known = this.versionOf.all().find((p) => p.name === name);
      if (known) this.reload(name, part, known.version, false);
    });
  }

  /**
   * Runs `fn` in one turn: what other services wrote is read back first, and what changed is
   * written after it, in one transaction. What `fn` does after its first await is written by a
   * later turn (`turn(() => undefined)`).
   */
  turn<T>(fn: () => T): T {
    this.begin.run();
    try {
      this.readBack();
      const out = fn();
      this.writeOut();
      this.commit.run();
      return out;
    } catch (e) {
      if (this.db.inTransaction) this.rollback.run();
      throw e;
    }
  }

  close(): void {
    if (this.db.open) this.db.close();
  }

  private readBack(): void {
    const now = this.db.pragma('data_version', { simple: true }) as number;
    if (now === this.dataVersion) return;
    this.dataVersion = now;
    for (const { name, version } of this.versionOf.all()) {
      const part = this.parts.get(name);
      if (part && part.version !== version) this.reload(name, part, version, true);
    }
  }

  /**
   * Reads a part back from the folder. Rows changed here since the last turn (by a handler after
   * an await, or by the owner of the service in its own process) stay as they are here, and are
   * written by this turn.
   */
  private reload(name: string, part: Part, version: number, keepMine: boolean): void {
    const mine = new Map<string, unknown>();
    for (const [key, value] of keepMine ? Object.entries(part.state.save()) : []) {
      if (value !== undefined && JSON.stringify(value) !== part.rows.get(key)) mine.set(key, value);
    }
    const rows: Record<string, unknown> = {};
    part.rows.clear();
    for (const r of this.rowsOf.all(name)) {
      part.rows.set(r.key, r.json);
      rows[r.key] = JSON.parse(r.json) as unknown;
    }
    for (const [key, value] of mine) rows[key] = value;
    part.version = version;
    part.state.load(structuredClone(rows));
  }

  private writeOut(): void {
    for (const [name, part] of this.parts) {
      const now = part.state.save();
      let changed = false;
      for (const [key, value] of Object.entries(now)) {
        if (value === undefined) continue;
        const json = JSON.stringify(value);
        if (part.rows.get(key) === json) continue;
        this.putRow.run(name, key, json);
        part.rows.set(key, json);
        changed = true;
      }
      for (const key of [...part.rows.keys()]) {
        if (key in now && now[key] !== undefined) continue;
        this.dropRow.run(name, key);
        part.rows.delete(key);
        changed = true;
      }
      if (changed) this.bump.run(name, ++part.version);
    }
    // Our own writes are not another service's: the next turn need not read them back.
    this.dataVersion = this.db.pragma('data_version', { simple: true }) as number;
  }
}

/** The rows of a map keyed by text. */
export function rowsOfMap<V>(m: Map<string, V>): Record<string, V> {
  return Object.fromEntries(m);
}

/** Fills `m` in place with `rows` (an object of a map kept with `rowsOfMap`), or empties it. */
export function fillMap<V>(m: Map<string, V>, rows: unknown): void {
  m.clear();
  if (rows && typeof rows === 'object') for (const [k, v] of Object.entries(rows)) m.set(k, v as V);
}

/** Fills the list `list` in place with `rows`, or empties it. */
export function fillList<V>(list: V[], rows: unknown): void {
  list.length = 0;
  if (Array.isArray(rows)) list.push(...(rows as V[]));
}

/** The state of maps keyed by text, each one row under its name. */
export function keptMaps(maps: Record<string, Map<string, unknown>>): KeptState {
  return {
    save: () => Object.fromEntries(Object.entries(maps).map(([name, m]) => [name, rowsOfMap(m)])),
    load(rows) {
      for (const [name, m] of Object.entries(maps)) fillMap(m, rows[name]);
    },
  };
}
