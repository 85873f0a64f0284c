// @vitest-environment happy-dom
// Playing or saving a finished shot whose task the cloud does not hand over: one toast with the
// area's own words, whatever the failure. The client's calls stand in for a refusing cloud; the
// studio call above them is real.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { setApiErrorUi } from '@/api/client';
import { elementErrorUi } from '@/api/errorUi';
import { cloudFailures, type RefusingCloud } from '../../../../tests/kits/refusingCloud';
import { createRenderState } from './shotRender';

const cloud = vi.hoisted((): RefusingCloud => ({ failure: null, calls: [] }));
vi.mock('@/api/client', async (orig) => {
  const real = await orig<typeof import('@/api/client')>();
  const { refusingCall } = await import('../../../../tests/kits/refusingCloud');
  return { ...real, apiGet: refusingCall(cloud, real.showApiError) };
});

import ShotResultArea from './ShotResultArea.vue';

const toasts: [string, string][] = [];
beforeEach(() => {
  toasts.length = 0;
  cloud.calls.length = 0;
  setApiErrorUi({ toast: (type, text) => toasts.push([type, text]), alert: () => undefined });
});
afterEach(() => setApiErrorUi(elementErrorUi));

describe('a finished shot the cloud does not hand over', () => {
  const cases = cloudFailures.flatMap(([name, failure, text]) =>
    (['播放', '下载'] as const).map((button) => [`${button}, ${name}`, button, failure, text] as const),
  );
  it.each(cases)('%s: one toast, the area’s', async (_n, button, failure, text) => {
    cloud.failure = failure();
    const state = {
      ...createRenderState(),
      stage: 'done' as const,
      jobId: 'j1',
      rows: [
        { index: 0, label: '第1镜', taskId: 'j1-0', status: 'succeed' as const, url: '/v/1.mp4', err: '' },
      ],
    };
    const w = mount(ShotResultArea, { props: { state, chapterNo: 1, bookTitle: '雨夜', title: '雨夜' } });
    const row = w.get('[data-testid="result-row"]');
    await row
      .findAll('button')
      .find((b) => b.text() === button)!
      .trigger('click');
    await flushPromises();
    expect(cloud.calls).toEqual(['/api/v1/studio/tasks/j1-0']);
    expect(toasts).toEqual([['error', `取这一镜失败：${text}`]]);
    expect(w.emitted('show')).toBeUndefined();
    w.unmount();
  });
});
