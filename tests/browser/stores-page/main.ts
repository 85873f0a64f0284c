// Test page of the stores: with ?desktop=1 an in-memory workspace stands in for the desktop
// program's page bridge before any store module loads. Runs one scenario on request.
import { installFakeWorkspace, type FakeWorkspace } from '../../kits/fakeWorkspace';

declare global {
  interface Window {
    __runStoreScenario(name: string, base: string, secret: string): Promise<string>;
  }
}

const fake: FakeWorkspace | null =
  new URLSearchParams(location.search).get('desktop') === '1' ? installFakeWorkspace() : null;

window.__runStoreScenario = async (name, base, secret) => {
  const { storeScenarios } = await import('../storeScenarios');
  const scenario = storeScenarios[name];
  if (!scenario) throw new Error('no scenario ' + name);
  const { createPinia, setActivePinia } = await import('pinia');
  setActivePinia(createPinia());
  const api = await import('../../../web/api/index');
  const shown: string[] = [];
  api.setApiErrorUi({
    toast: (_type, text) => shown.push(text),
    alert: (text, title) => shown.push(`${title}: ${text}`),
  });
  api.setCustomApiBase(base);
  api.applyApiBase();
  const { standinControl } = await import('../../standin/control');
  const control = standinControl({ url: base, controlSecret: secret });
  await control.reset();
  await scenario({ control, shown, fake });
  return 'ok';
};
document.title = 'ready';
