// The stand-in service as a fixture of a test file, for the Node tests that talk to it.
import { afterAll, beforeAll } from 'vitest';
import { standinControl, type StandinControl } from './control';
import { startService, type LocalService, type ServiceOptions } from '../../service/server';

/**
 * An object that stands for what `current` gives once a file's hooks have made it: the file can
 * name it at the top and use it inside its tests. Methods are called on the real object.
 */
export function lateBound<T extends object>(what: string, current: () => T | undefined): T {
  return new Proxy({} as T, {
    get(_, key) {
      const target = current();
      if (!target) throw new Error(`${what} has not started: use it inside the tests`);
      const value: unknown = Reflect.get(target, key, target);
      return typeof value === 'function' ? value.bind(target) : value;
    },
  });
}

/** The stand-in service of a test file (and its control channel): started before the file's tests, closed after them. */
export function useStandin(options?: ServiceOptions): { standin: LocalService; control: StandinControl } {
  let standin: LocalService | undefined;
  let control: StandinControl | undefined;
  beforeAll(async () => {
    standin = await startService(options);
    control = standinControl(standin);
  });
  afterAll(() => standin?.close());
  return {
    standin: lateBound('the stand-in service', () => standin),
    control: lateBound('the stand-in control', () => control),
  };
}
