// The cloud client in Node against the stand-in service over loopback; every scenario starts
// with fresh modules (no signing session), empty storage and a fresh store container.

import { afterAll, afterEach, beforeAll, it, vi } from 'vitest';
import { startStandin, type Standin } from './server';
import { standinControl } from './control';
import { installMemoryStorage } from './memoryStorage';
import { clientScenarios, type ScenarioEnv, type Shown } from '../browser/clientScenarios';

let standin: Standin;
beforeAll(async () => {
  standin = await startStandin();
});
afterAll(() => standin.close());
afterEach(() => {
  vi.useRealTimers();
});

for (const [name, scenario] of Object.entries(clientScenarios)) {
  it(name, async () => {
    vi.resetModules();
    installMemoryStorage();
    const pinia = await import('pinia');
    pinia.setActivePinia(pinia.createPinia());
    const api = await import('../../web/api/index');
    const { useConnectivityStore } = await import('../../web/stores/connectivity');
    const shown: Shown[] = [];
    api.setApiErrorUi({
      toast: (type, text) => shown.push({ kind: 'toast', type, text }),
      alert: (text, title, o) => shown.push({ kind: 'alert', type: o.type, text, title }),
    });
    const session: ScenarioEnv['session'] = { token: null, cleared: 0 };
    api.setApiSessionSource({
      getToken: () => session.token,
      clearSession: () => {
        session.token = null;
        session.cleared += 1;
      },
    });
    api.setCustomApiBase(standin.url);
    api.applyApiBase();
    const control = standinControl(standin.url);
    await control.reset();
    let faked = false;
    await scenario({
      api,
      connectivity: useConnectivityStore(),
      control,
      base: standin.url,
      altBase: standin.altUrl,
      shown,
      session,
      clock: {
        async set(ms) {
          if (!faked) vi.useFakeTimers({ toFake: ['Date'] });
          faked = true;
          vi.setSystemTime(ms);
        },
      },
    });
  });
}
