// The service mounts the modules its lists name: every module in service/routes and in
// service/scripting is on its list, under its own name, so that none is left unmounted; the route
// modules answer nothing under the scripting paths, and every route of the scripting modules
// refuses a call without the run's secret (found from the tables themselves, so a new one is
// held too). The program run.sh starts does not mount the probes pages under test call.

import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { get, TokenRegistry, type Route, type ServiceContext } from '../../service/context';
import { ROUTE_MODULES } from '../../service/routes';
import { Router } from '../../service/router';
import {
  CONTROL_PREFIX,
  ControlChannel,
  mountProbes,
  mountScripting,
  SCRIPTING_PREFIX,
} from '../../service/scripting';
import { SCRIPTING_MODULES } from '../../service/scripting/index';
import { controlHeaders } from './control';
import { useStandin } from './fixture';
import { demoMemberAt, signedMember } from './member';
import { spawnService } from './serviceProgram';

const SERVICE = resolve(import.meta.dirname, '../../service');

/** The modules of a folder of the service (its list and the modules mounted apart left out). */
function modulesIn(folder: string, apart: string[] = []): string[] {
  return readdirSync(resolve(SERVICE, folder))
    .filter((f) => f.endsWith('.ts') && f !== 'index.ts' && !apart.includes(f))
    .map((f) => f.slice(0, -3))
    .sort();
}

/** A context the tables can be made in without a running service (nothing kept). */
function tableContext(): ServiceContext {
  const models = new Map<unknown, unknown>();
  const ctx: ServiceContext = {
    tokens: new TokenRegistry(),
    capabilities: {},
    stateDir: '/nonexistent',
    onReset: () => undefined,
    keep: () => undefined,
    model<T>(make: (c: ServiceContext) => T): T {
      if (!models.has(make)) models.set(make, make(ctx));
      return models.get(make) as T;
    },
  };
  return ctx;
}

const routesOf = (list: typeof ROUTE_MODULES): Array<[string, Route]> => {
  const ctx = tableContext();
  return list.flatMap(([module, make]) =>
    Object.entries(make(ctx)).map(([name, route]): [string, Route] => [`${module}.${name}`, route]),
  );
};

describe('the route lists', () => {
  it.each([
    ['routes', ROUTE_MODULES, 'routes', []],
    ['scripting', SCRIPTING_MODULES, 'scripting', ['service.ts', 'echo.ts']],
  ] as const)('name every module of service/%s once', async (folder, list, exported, apart) => {
    expect(list.map(([name]) => name).sort()).toEqual(modulesIn(folder, [...apart]));
    for (const [name, make] of list) {
      const mod = (await import(`../../service/${folder}/${name}.ts`)) as Record<string, unknown>;
      expect(mod[exported], name).toBe(make);
    }
  });

  it('keep the route modules off the scripting paths and the scripting modules on them', () => {
    const onScripting = (r: Route) =>
      r.path.startsWith(CONTROL_PREFIX) || r.path.startsWith(SCRIPTING_PREFIX);
    expect(routesOf(ROUTE_MODULES).filter(([, r]) => onScripting(r))).toEqual([]);
    expect(routesOf(SCRIPTING_MODULES).filter(([, r]) => !onScripting(r))).toEqual([]);
  });
});

describe('the scripting mount', () => {
  it.each([
    [
      'a scripting route off the scripting paths',
      () => mountScripting([{ x: get('/api/v1/x', () => 1) }], mounts()),
    ],
    ['a probe off the scripting path', () => mountProbes({ x: get('/__standin/x', () => 1) }, new Router())],
    [
      'a control call added twice',
      () => mountScripting([{ a: get('/__standin/x', () => 1), b: get('/__standin/x', () => 2) }], mounts()),
    ],
  ])('refuses %s', (_what, mount) => {
    expect(mount).toThrow();
  });

  function mounts() {
    return { channel: new ControlChannel('secret'), router: new Router() };
  }
});

describe('every scripting route', () => {
  const { standin } = useStandin();

  it.each(routesOf(SCRIPTING_MODULES).map(([name, r]) => [name, r.method, r.path] as const))(
    '%s (%s %s) answers 4030 without the secret or with another',
    async (_name, method, pattern) => {
      const path = pattern.replace(/:\w+/g, 'x');
      for (const headers of [
        { 'Content-Type': 'application/json' },
        controlHeaders(standin.controlSecret.replace(/^./, (c) => (c === 'x' ? 'y' : 'x'))),
      ]) {
        const res = await fetch(standin.url + path, {
          method,
          headers,
          body: method === 'GET' ? undefined : '{}',
        });
        expect([res.status, ((await res.json()) as { code: number }).code]).toEqual([403, 4030]);
      }
    },
  );
});

describe('the probes', () => {
  const { standin } = useStandin();
  const dir = mkdtempSync(join(tmpdir(), 'service-probes-'));
  const started: Array<{ kill(): void }> = [];
  afterAll(() => {
    started.forEach((c) => c.kill());
    rmSync(dir, { recursive: true, force: true });
  });

  it('answer a service started in a test, and are not mounted in the program', async () => {
    const me = await signedMember(standin, 'u1');
    expect((await me.call('GET', '/api/v1/standin/private')).data).toEqual({ userId: 'u1' });
    const child = spawnService(['0', join(dir, 'state')], { stdio: ['ignore', 'pipe', 'pipe'] });
    started.push(child);
    const url = await new Promise<string>((done, fail) => {
      let out = '';
      child.stdout!.on('data', (d: Buffer) => {
        out += d.toString();
        const m = /^listening on (http:\/\/127\.0\.0\.1:\d+)$/m.exec(out);
        if (m) done(m[1]!);
      });
      child.on('exit', (code) => fail(new Error(`the program ended (${code}):\n${out}`)));
    });
    const there = await demoMemberAt(url);
    expect((await there.call('GET', '/api/v1/standin/echo')).code).toBe(4040);
    expect((await there.call('GET', '/api/v1/standin/private')).code).toBe(4040);
    expect((await there.call('GET', '/api/v1/capabilities')).code).toBe(0);
  });
});
