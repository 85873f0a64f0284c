// The service's state in its folder over real sockets: a service killed right after answering
// comes back with the session, the balance, the ledger, the jobs and the port of before, two
// services on one folder keep each other's changes, a damaged store does not stop the service,
// the file an earlier build wrote still reads, and an answer costs the same on a large store.

import type { ChildProcess } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  rmSync,
  truncateSync,
  writeFileSync,
} from 'node:fs';
import { randomBytes } from 'node:crypto';
import Database from 'better-sqlite3';
import { tmpdir } from 'node:os';
import { basename, join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { demoMemberAt, signedMember, type Member } from './member';
import { startService, type LocalService } from '../../service/server';
import { STATE_FILE } from '../../service/store';
import { spawnService } from './serviceProgram';

const ROOT = resolve(import.meta.dirname, '../..');
const started: ChildProcess[] = [];
afterEach(() => {
  for (const child of started.splice(0)) if (child.exitCode === null) child.kill('SIGKILL');
});

/** The service as run.sh starts it, in a process of its own on `stateDir`; answers its base and what it printed. */
function serviceOn(stateDir: string): Promise<{ child: ChildProcess; url: string; out: () => string }> {
  const child = spawnService(['0', stateDir], { stdio: ['ignore', 'pipe', 'pipe'] });
  started.push(child);
  let out = '';
  return new Promise((done, fail) => {
    child.stdout!.on('data', (d: Buffer) => {
      out += d.toString();
      const url = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(out)?.[1];
      if (url) done({ child, url, out: () => out });
    });
    child.stderr!.on('data', (d: Buffer) => (out += d.toString()));
    child.on('exit', (code) => fail(new Error(`the service ended (${code}) before listening:\n${out}`)));
  });
}

function killed(child: ChildProcess): Promise<void> {
  return new Promise((done) => {
    child.once('exit', () => done());
    child.kill('SIGKILL');
  });
}

const shot = (index: number) => ({ index, shotId: `s${index}`, prompt: `镜头 ${index}`, duration: 5 });

describe('the state folder', { timeout: 120_000 }, () => {
  it('loses nothing answered when the service is killed, and starts again on the same port', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'standin-kept-'));
    const first = await serviceOn(dir);
    const me = await demoMemberAt(first.url);
    await me.data('POST', '/api/v1/auth/profile/update', { nickname: '林一' });
    const { balanceAfterDeduct } = await me.data<{ balanceAfterDeduct: number }>(
      'POST',
      '/api/v1/studio/generate',
      { prompt: '雨夜', seconds: 5, modelKey: 'standin-std', qualityKey: 'std' },
    );
    const { jobId } = await me.data<{ jobId: string }>('POST', '/api/v1/render/jobs', {
      title: '雨夜 · 第一章',
      chapterNo: 1,
      upstreamModel: 'standin-std',
      qualityTier: 'std',
      shots: [shot(0), shot(1)],
    });
    await killed(first.child);

    const again = await serviceOn(dir);
    expect(again.url).toBe(first.url);
    expect(readFileSync(join(dir, 'port'), 'utf8').trim()).toBe(new URL(first.url).port);
    // The same token on the same signing key: neither the session nor the key was forgotten.
    const account = await me.data<{ balance: number; totalConsumed: number }>(
      'GET',
      '/api/v1/credits/balance',
    );
    expect(account.balance).toBe(balanceAfterDeduct);
    expect(account.totalConsumed).toBe(2000 - balanceAfterDeduct);
    const txs = await me.data<{ total: number }>('GET', '/api/v1/credits/transactions');
    expect(txs.total).toBe(1);
    expect((await me.data<{ nickname: string }>('POST', '/api/v1/auth/profile')).nickname).toBe('林一');
    const jobs = await me.data<{ list: { jobId: string; total: number }[] }>('GET', '/api/v1/render/jobs');
    expect(jobs.list.map((j) => [j.jobId, j.total])).toEqual([[jobId, 2]]);
    // New ids go on from the old ones.
    const next = await me.data<{ jobId: string }>('POST', '/api/v1/render/jobs', { shots: [shot(0)] });
    expect(next.jobId).not.toBe(jobId);
  });

  it('keeps the changes of two services on one folder, charging one member at once', async () => {
    const dir = mkdtempSync(join(tmpdir(), 'standin-pair-'));
    const services: LocalService[] = [
      await startService({ stateDir: dir, alsoIpv6: false }),
      await startService({ stateDir: dir, alsoIpv6: false }),
    ];
    try {
      const members: Member[] = [];
      for (const s of services) members.push(await signedMember(s, 'pair'));
      const charge = (m: Member) =>
        m.data<{ balanceAfterDeduct: number }>('POST', '/api/v1/studio/generate', {
          prompt: '雨夜',
          seconds: 4,
          modelKey: 'standin-std',
          qualityKey: 'std',
        });
      const all = await Promise.all(
        Array.from({ length: 12 }, (_, i) => charge(members[i % 2]!).then((r) => r.balanceAfterDeduct)),
      );
      const each = 200 - Math.max(...all);
      expect(new Set(all).size).toBe(12);
      for (const m of members) {
        const account = await m.data<{ balance: number; totalConsumed: number }>(
          'GET',
          '/api/v1/credits/balance',
        );
        expect([account.balance, account.totalConsumed]).toEqual([200 - 12 * each, 12 * each]);
        expect((await m.data<{ total: number }>('GET', '/api/v1/credits/transactions')).total).toBe(12);
        const works = await m.data<{ items: unknown[] }>('GET', '/api/v1/studio/list');
        expect(works.items).toHaveLength(12);
      }
    } finally {
      for (const s of services) await s.close();
    }
    expect(existsSync(join(dir, STATE_FILE))).toBe(true);
  });

  it('starts each test service on a store of its own', async () => {
    const [a, b] = [await startService({ alsoIpv6: false }), await startService({ alsoIpv6: false })];
    try {
      expect(a.stateDir).not.toBe(b.stateDir);
      const me = await signedMember(a, 'alone');
      await me.data('POST', '/api/v1/studio/generate', { prompt: 'p', seconds: 4, modelKey: 'standin-std' });
      const other = await signedMember(b, 'alone');
      expect((await other.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance).toBe(200);
    } finally {
      await a.close();
      await b.close();
    }
  });
});

/** The rows of the store in `dir`, by part and key. */
function storedRows(dir: string): Map<string, string> {
  const db = new Database(join(dir, STATE_FILE), { readonly: true });
  try {
    const rows = db
      .prepare<[], { part: string; key: string; json: string }>('SELECT part, key, json FROM rows')
      .all();
    return new Map(rows.map((r) => [`${r.part}/${r.key}`, r.json]));
  } finally {
    db.close();
  }
}

function setRow(dir: string, part: string, key: string, json: string): void {
  const db = new Database(join(dir, STATE_FILE));
  try {
    expect(
      db.prepare('UPDATE rows SET json = ? WHERE part = ? AND key = ?').run(json, part, key).changes,
    ).toBe(1);
  } finally {
    db.close();
  }
}

const balanceOf = async (me: Member) =>
  (await me.data<{ balance: number }>('GET', '/api/v1/credits/balance')).balance;

describe('a damaged store', { timeout: 120_000 }, () => {
  /** A folder the service wrote: the demo member renamed and charged once, the service stopped. */
  async function writtenFolder(): Promise<string> {
    const dir = mkdtempSync(join(tmpdir(), 'standin-damaged-'));
    const s = await startService({ stateDir: dir, alsoIpv6: false });
    try {
      const me = await demoMemberAt(s.url);
      await me.data('POST', '/api/v1/auth/profile/update', { nickname: '林一' });
      await me.data('POST', '/api/v1/studio/generate', {
        prompt: '雨夜',
        seconds: 5,
        modelKey: 'standin-std',
      });
    } finally {
      await s.close();
    }
    return dir;
  }
  const file = (dir: string) => join(dir, STATE_FILE);

  it.each<[string, (dir: string) => void, RegExp]>([
    ['truncated', (d) => truncateSync(file(d), 4096 + 100), /malformed|not a database/],
    ['random bytes', (d) => writeFileSync(file(d), randomBytes(20_000)), /not a database/],
    [
      'random bytes with journal files',
      (d) => {
        writeFileSync(file(d), randomBytes(20_000));
        writeFileSync(file(d) + '-wal', randomBytes(5000));
        writeFileSync(file(d) + '-shm', randomBytes(5000));
      },
      /not a database/,
    ],
    [
      'a folder in its place',
      (d) => {
        rmSync(file(d));
        mkdirSync(file(d));
        writeFileSync(join(file(d), 'x'), 'x');
      },
      /./,
    ],
  ])(
    '%s: moved aside with its journal files, said in the log, and the service starts on a fresh one',
    async (_, damage, why) => {
      const dir = await writtenFolder();
      const journals = ['-wal', '-shm'].filter((j) => existsSync(file(dir) + j));
      damage(dir);
      const withJournals = ['-wal', '-shm'].filter((j) => existsSync(file(dir) + j));
      expect(journals).toEqual([]);
      const s = await serviceOn(dir);
      const said =
        /the store (\S+) does not open \((.*)\): moved aside to (\S+), starting on a fresh one/.exec(s.out());
      expect(said, s.out()).not.toBeNull();
      expect(said![2]).toMatch(why);
      const aside = said![3]!;
      expect(existsSync(aside)).toBe(true);
      for (const j of withJournals) expect(existsSync(aside + j), j).toBe(true);
      expect(
        readdirSync(dir).filter(
          (f) => f.startsWith(STATE_FILE + '.damaged-') && !f.startsWith(basename(aside)),
        ),
      ).toEqual([]);
      // A fresh store: the demo member starts again with its start credits, and what it does now is kept.
      const me = await demoMemberAt(s.url);
      expect(await balanceOf(me)).toBe(2000);
      await me.data('POST', '/api/v1/auth/profile/update', { nickname: '林二' });
      await killed(s.child);
      const again = await serviceOn(dir);
      expect(again.out()).not.toContain('does not open');
      expect((await me.data<{ nickname: string }>('POST', '/api/v1/auth/profile')).nickname).toBe('林二');
    },
  );

  it.each<[string, string, string, string]>([
    // part, key, what the row holds, why it is dropped
    ['credits', 'balance:demo', '{"balance": 5', 'not JSON'],
    ['credits', 'balance:demo', '"plenty"', 'not of the shape kept there'],
    ['credits', 'tx:1:demo', '[1, 2]', 'not of the shape kept there'],
    ['accounts', 'profiles:demo', '12', 'not of the shape kept there'],
    ['orderSeq', 'last', '{"x', 'not JSON'],
  ])('%s/%s holding %s: dropped with a log line, the other rows kept', async (part, key, json, why) => {
    const dir = await writtenFolder();
    setRow(dir, part, key, json);
    const s = await serviceOn(dir);
    expect(s.out()).toContain(`the store's row ${part}/${key} does not read back (${why}): dropped`);
    const me = await demoMemberAt(s.url);
    const txs = await me.data<{ total: number }>('GET', '/api/v1/credits/transactions');
    const profile = await me.data<{ nickname: string }>('POST', '/api/v1/auth/profile');
    if (key === 'balance:demo') expect(await balanceOf(me)).toBe(2000);
    else expect(await balanceOf(me)).toBeLessThan(2000);
    expect(txs.total).toBe(key.startsWith('tx:') ? 0 : 1);
    expect(profile.nickname === '林一').toBe(key !== 'profiles:demo');
    await killed(s.child);
    // Dropped from the file too (or written again whole): the next start says nothing.
    expect(storedRows(dir).get(`${part}/${key}`)).not.toBe(json);
    expect((await serviceOn(dir)).out()).not.toContain('does not read back');
  });
});

describe('the store an earlier build wrote', { timeout: 120_000 }, () => {
  it('reads in its shape, and is written again row by row', async () => {
    // What the build before rows by entry left: the demo member renamed 林一, a studio work
    // charged (10), three seeded transactions (+500, -10, +50) and a render job of two shots.
    const dir = mkdtempSync(join(tmpdir(), 'standin-earlier-'));
    copyFileSync(join(ROOT, 'tests/fixtures/standin-state-earlier.sqlite'), join(dir, STATE_FILE));
    expect(storedRows(dir).has('credits/txs:demo')).toBe(true);
    const first = await serviceOn(dir);
    const me = await demoMemberAt(first.url);
    const check = async () => {
      expect(await balanceOf(me)).toBe(2530);
      const txs = await me.data<{ total: number; list: { id: string; amount: number }[] }>(
        'GET',
        '/api/v1/credits/transactions',
      );
      expect(txs.list.map((t) => [t.id, t.amount])).toEqual([
        ['tx4', 50],
        ['tx3', -10],
        ['tx2', 500],
        ['tx1', -10],
      ]);
      expect((await me.data<{ nickname: string }>('POST', '/api/v1/auth/profile')).nickname).toBe('林一');
      const jobs = await me.data<{ list: { title: string; total: number }[] }>('GET', '/api/v1/render/jobs');
      expect(jobs.list.map((j) => [j.title, j.total])).toEqual([['雨夜 · 第一章', 2]]);
      expect(
        (await me.data<{ items: unknown[] }>('GET', '/api/v1/studio/list')).items.length,
      ).toBeGreaterThan(0);
    };
    await check();
    await killed(first.child);
    const rows = storedRows(dir);
    expect(rows.has('credits/txs:demo')).toBe(false);
    expect(rows.has('credits/tx:4:demo')).toBe(true);
    expect(rows.has('renderJobs/jobs')).toBe(false);
    expect([...rows.keys()].some((k) => k.startsWith('renderJobs/jobs:'))).toBe(true);
    await serviceOn(dir);
    await check();
  });
});

describe('a large store', { timeout: 300_000 }, () => {
  it('answers as fast as a fresh one: 100,000 ledger rows slow an unrelated read at most 3 times', async () => {
    const [fresh, large] = [await startService({ alsoIpv6: false }), await startService({ alsoIpv6: false })];
    try {
      for (let i = 0; i < 100; i++) {
        const res = await fetch(large.url + '/api/v1/standin/credits/seed', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Standin-Secret': large.controlSecret },
          body: JSON.stringify({ userId: 'demo', count: 1000 }),
        });
        expect(((await res.json()) as { code: number }).code).toBe(0);
      }
      const [a, b] = [await demoMemberAt(fresh.url), await demoMemberAt(large.url)];
      expect((await b.data<{ total: number }>('GET', '/api/v1/credits/transactions')).total).toBe(100_000);
      const timed = async (m: Member) => {
        const t0 = performance.now();
        await m.data('GET', '/api/v1/credits/packages');
        return performance.now() - t0;
      };
      const median = (v: number[]) => [...v].sort((x, y) => x - y)[v.length >> 1]!;
      const [onFresh, onLarge]: number[][] = [[], []];
      for (let i = 0; i < 41; i++) {
        onFresh.push(await timed(a));
        onLarge.push(await timed(b));
      }
      expect(median(onLarge) / median(onFresh)).toBeLessThan(3);
    } finally {
      await fresh.close();
      await large.close();
    }
  });
});
