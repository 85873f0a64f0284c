// The service's state in its folder over real sockets: a service killed right after answering
// comes back with the session, the balance, the ledger, the jobs and the port of before, and two
// services on one folder keep each other's changes.

import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { demoMemberAt, signedMember, type Member } from './member';
import { startStandin, type Standin } from './server';
import { STATE_FILE } from './store';

const ROOT = resolve(import.meta.dirname, '../..');
const started: ChildProcess[] = [];
afterEach(() => {
  for (const child of started.splice(0)) if (child.exitCode === null) child.kill('SIGKILL');
});

/** The service as run.sh starts it, in a process of its own on `stateDir`; answers its base. */
function serviceOn(stateDir: string): Promise<{ child: ChildProcess; url: string }> {
  const child = spawn(
    join(ROOT, 'node_modules/.bin/vite-node'),
    ['--root', ROOT, join(ROOT, 'tests/standin/main.ts'), '0', stateDir],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  started.push(child);
  let out = '';
  return new Promise((done, fail) => {
    child.stdout!.on('data', (d: Buffer) => {
      out += d.toString();
      const url = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(out)?.[1];
      if (url) done({ child, url });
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
    const services: Standin[] = [
      await startStandin({ stateDir: dir, alsoIpv6: false }),
      await startStandin({ stateDir: dir, alsoIpv6: false }),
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
    const [a, b] = [await startStandin({ alsoIpv6: false }), await startStandin({ alsoIpv6: false })];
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
