// @vitest-environment happy-dom
// Account pages whose calls the client shows when they fail: a refusing cloud is shown once, by
// the client's standard UI (a dropped connection by the connectivity gate, so no toast at all),
// and the page adds no toast of its own for it. The client's calls stand in for the cloud.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { setApiErrorUi } from '@/api/client';
import { elementErrorUi } from '@/api/errorUi';
import { useUserStore } from '@/stores/user';
import { cloudFailures, type RefusingCloud } from '../../../../tests/kits/refusingCloud';

const cloud = vi.hoisted((): RefusingCloud => ({ failure: null, calls: [] }));
vi.mock('vue-router', () => ({ useRouter: () => ({ push: vi.fn() }), useRoute: () => ({ query: {} }) }));
vi.mock('@/api/client', async (orig) => {
  const real = await orig<typeof import('@/api/client')>();
  const { refusingCall } = await import('../../../../tests/kits/refusingCloud');
  const refuse = refusingCall(cloud, real.showApiError);
  // What an unbound member's invitation page reads first is answered; everything else is refused.
  const answered: Record<string, unknown> = {
    '/api/v1/member/referral': { bound: false, promoCode: 'Y100' },
    '/api/v1/member/invites': { list: [] },
  };
  return {
    ...real,
    apiGet: async (path: string, options?: { silent?: boolean }) =>
      path in answered ? answered[path] : refuse(path, options),
    apiPost: async (path: string, _body?: unknown, options?: { silent?: boolean }) => refuse(path, options),
  };
});

import AccountCloseDialog from '../settings/AccountCloseDialog.vue';
import ReferralView from '../referral/ReferralView.vue';
import ReportAdminView from '../admin/ReportAdminView.vue';

const toasts: [string, string][] = [];
beforeEach(() => {
  toasts.length = 0;
  cloud.calls.length = 0;
  setActivePinia(createPinia());
  setApiErrorUi({ toast: (type, text) => toasts.push([type, text]), alert: () => undefined });
});
afterEach(() => setApiErrorUi(elementErrorUi));

/** What the client's standard UI shows of each refused call: a toast of its text, or nothing. */
const shownByClient = (kind: string, text: string) =>
  kind === 'a dropped connection' ? [] : cloud.calls.map(() => ['error', text]);

describe('a refused call of an account page', () => {
  it.each(cloudFailures)('the closing dialog’s first read, %s: shown once', async (kind, failure, text) => {
    cloud.failure = failure();
    const w = mount(AccountCloseDialog);
    await flushPromises();
    expect(cloud.calls).toEqual(['/api/v1/member/close/preview', '/api/v1/member/close/current']);
    expect(toasts).toEqual(shownByClient(kind, text));
    w.unmount();
  });

  it.each(cloudFailures)('the report desk’s list, %s: shown once', async (kind, failure, text) => {
    cloud.failure = failure();
    useUserStore().$patch({ profile: { role: 'admin' } } as never);
    const w = mount(ReportAdminView);
    await flushPromises();
    expect(cloud.calls).toEqual(['/api/v1/admin/reports']);
    expect(toasts).toEqual(shownByClient(kind, text));
    w.unmount();
  });

  it.each(cloudFailures)('binding an inviter, %s: shown once', async (kind, failure, text) => {
    cloud.failure = failure();
    const w = mount(ReferralView);
    await flushPromises();
    await w.get('[data-testid="bind-card"] input').setValue('Y123456');
    await w.get('[data-testid="bind-card"] button').trigger('click');
    await flushPromises();
    expect(cloud.calls).toEqual(['/api/v1/member/bind-inviter']);
    expect(toasts).toEqual(shownByClient(kind, text));
    w.unmount();
  });
});
