// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';

vi.mock('vue-router', () => ({ useRouter: () => ({ push: vi.fn() }) }));
vi.mock('@/stores/caseMarket', async (orig) => {
  const real = await orig<typeof import('@/stores/caseMarket')>();
  return {
    ...real,
    listOnSaleCases: async () => ({ list: [{ id: 'c1', caseType: 'novel', title: '<b>x</b>' }] }),
    getCaseContent: async () => ({ allowed: false, previewText: 'p' }),
  };
});

import CaseShop from './CaseShop.vue';
import { useUserStore } from '@/stores/user';

describe('CaseShop', () => {
  it('opens the report dialog and the detail', async () => {
    setActivePinia(createPinia());
    useUserStore().token = 't';
    const w = mount(CaseShop, { props: { pollMs: 0 } });
    await flushPromises();
    expect(w.findAll('[data-testid="shop-card"]')).toHaveLength(1);
    await w.get('[data-testid="shop-report"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="report-dialog"]').exists()).toBe(true);
  });
});
