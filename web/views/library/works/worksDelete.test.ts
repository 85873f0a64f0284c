// @vitest-environment happy-dom
// Deleting one work that the cloud refuses: one toast with the page's own words, whatever the
// failure. The client's calls stand in for a refusing cloud; the studio calls above them are real.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { setApiErrorUi } from '@/api/client';
import { elementErrorUi } from '@/api/errorUi';
import { setFeedbackBoxes } from '@/composables/useFeedback';
import { cloudFailures, type RefusingCloud } from '../../../../tests/kits/refusingCloud';

const cloud = vi.hoisted((): RefusingCloud => ({ failure: null, calls: [] }));
vi.mock('vue-router', () => ({ useRouter: () => ({ push: vi.fn() }) }));
vi.mock('@/api/client', async (orig) => {
  const real = await orig<typeof import('@/api/client')>();
  const { refusingCall } = await import('../../../../tests/kits/refusingCloud');
  return { ...real, apiDelete: refusingCall(cloud, real.showApiError) };
});
vi.mock('@/api/studio', async (orig) => ({
  ...(await orig<typeof import('@/api/studio')>()),
  listStudioWorks: async () => ({
    items: [{ taskId: 'a', kind: 'video', taskStatus: 'succeed', videoUrl: '/v/a.mp4' }],
  }),
}));
vi.mock('@/stores/caseMarket', async (orig) => ({
  ...(await orig<typeof import('@/stores/caseMarket')>()),
  listMyCaseWorks: async () => ({ list: [] }),
}));

import WorksView from './WorksView.vue';

const toasts: [string, string][] = [];
beforeEach(() => {
  toasts.length = 0;
  cloud.calls.length = 0;
  setApiErrorUi({ toast: (type, text) => toasts.push([type, text]), alert: () => undefined });
  setFeedbackBoxes({
    confirm: async () => 'confirm',
    prompt: async () => ({ value: '' }),
    alert: async () => 'confirm',
  });
});
afterEach(() => {
  setApiErrorUi(elementErrorUi);
  setFeedbackBoxes(null);
});

describe('deleting a work the cloud refuses', () => {
  it.each(cloudFailures)('%s: one toast, the page’s', async (_n, failure, text) => {
    cloud.failure = failure();
    setActivePinia(createPinia());
    const w = mount(WorksView);
    await flushPromises();
    await w.get('[data-testid="work-delete"]').trigger('click');
    await flushPromises();
    expect(cloud.calls).toEqual(['/api/v1/studio/tasks/a']);
    expect(toasts).toEqual([['error', `删除失败：${text}`]]);
    expect(w.findAll('[data-testid="work-row"]')).toHaveLength(1);
    w.unmount();
  });
});
