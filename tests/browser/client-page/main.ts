// Test page of the cloud client: runs one of the client scenarios in this page on request.

import { createPinia, setActivePinia } from 'pinia';
import * as api from '../../../web/api/index';
import { useConnectivityStore } from '../../../web/stores/connectivity';
import { clientScenarios, scenarioEnv } from '../clientScenarios';

declare global {
  interface Window {
    __scenarioNames: string[];
    __runScenario(name: string, base: string, altBase: string, secret: string): Promise<string>;
    /** Provided by the test (page.exposeFunction): fixes Date.now at a time. */
    __setClock?(ms: number): Promise<void>;
  }
}

window.__scenarioNames = Object.keys(clientScenarios);
window.__runScenario = async (name, base, altBase, secret) => {
  const scenario = clientScenarios[name];
  if (!scenario) throw new Error('no scenario ' + name);
  setActivePinia(createPinia());
  await scenario(
    await scenarioEnv(
      api,
      { url: base, controlSecret: secret },
      {
        altBase,
        connectivity: useConnectivityStore,
        clock: {
          async set(ms) {
            if (!window.__setClock) throw new Error('no clock control in this page');
            await window.__setClock(ms);
          },
        },
      },
    ),
  );
  return 'ok';
};
document.title = 'ready';
