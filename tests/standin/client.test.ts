// The cloud client in Node against the stand-in service over loopback; every scenario starts
// with fresh modules (no signing session), empty storage and a fresh store container.

import { afterEach, it, vi } from 'vitest';
import { useStandin } from './fixture';
import { installMemoryStorage } from './memoryStorage';
import { clientScenarios, scenarioEnv } from '../browser/clientScenarios';

const { standin } = useStandin();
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
    let faked = false;
    await scenario(
      await scenarioEnv(api, standin, {
        altBase: standin.altUrl,
        connectivity: useConnectivityStore,
        clock: {
          async set(ms) {
            if (!faked) vi.useFakeTimers({ toFake: ['Date'] });
            faked = true;
            vi.setSystemTime(ms);
          },
        },
      }),
    );
  });
}
