// The service registers the route modules its list names: every module in service/routes is on
// it, under its own name, so that none is left unregistered.

import { readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { ROUTE_MODULES } from '../../service/routes';

const ROUTES = resolve(import.meta.dirname, '../../service/routes');

describe('the route list', () => {
  it('names every route module once', async () => {
    const files = readdirSync(ROUTES)
      .filter((f) => f.endsWith('.ts') && f !== 'index.ts')
      .map((f) => f.slice(0, -3))
      .sort();
    expect(ROUTE_MODULES.map(([name]) => name).sort()).toEqual(files);
    for (const [name, register] of ROUTE_MODULES) {
      const mod = (await import(`../../service/routes/${name}.ts`)) as { register: unknown };
      expect(mod.register, name).toBe(register);
    }
  });
});
