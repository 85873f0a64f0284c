// @vitest-environment happy-dom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';

const toasts = vi.hoisted(() => [] as string[]);
const posts = vi.hoisted(() => ({
  calls: [] as [string, unknown][],
  answer: null as null | (() => Promise<unknown>),
}));
vi.mock('element-plus', async (orig) => {
  const real = await orig<typeof import('element-plus')>();
  return { ...real, ElMessage: (o: { message: string }) => toasts.push(o.message) };
});
vi.mock('@/api', async (orig) => {
  const real = await orig<typeof import('@/api')>();
  return {
    ...real,
    apiPost: (path: string, body: unknown) => {
      posts.calls.push([path, body]);
      return posts.answer ? posts.answer() : Promise.resolve(null);
    },
  };
});

import ReportDialog from './ReportDialog.vue';

beforeEach(() => {
  toasts.length = 0;
  posts.calls.length = 0;
  posts.answer = null;
});

async function fill(w: ReturnType<typeof mount>, text: string, contact = '') {
  await w.get('input[value="infringe"]').setValue(true);
  await w.get('[data-testid="report-text"]').setValue(text);
  await w.get('[data-testid="report-contact"]').setValue(contact);
}

describe('ReportDialog', () => {
  it('without a target: the content title and the hint line', () => {
    const w = mount(ReportDialog, { props: { targetType: 'other' } });
    expect(w.get('[data-testid="report-title"]').text()).toBe('举报内容');
    expect(w.get('[data-testid="report-target"]').text()).toBe('请填写你要举报的具体情况');
  });

  it('a blank explanation sends nothing; the reason hint shows', async () => {
    const w = mount(ReportDialog, { props: { targetType: 'work', targetId: 'c1', targetTitle: '<b>x</b>' } });
    expect(w.get('[data-testid="report-target"]').text()).toBe('<b>x</b>');
    await w.get('[data-testid="report-submit"]').trigger('click');
    expect(toasts).toEqual(['请选择举报理由']);
    await fill(w, '    ');
    expect(w.get('[data-testid="report-hint"]').text()).toContain('你是权利人');
    await w.get('[data-testid="report-submit"]').trigger('click');
    expect(toasts[1]).toBe('请补充说明具体情况（受理端要据此判断）');
    expect(posts.calls).toEqual([]);
    expect(w.emitted('close')).toBeUndefined();
  });

  it('sends once while a press is pending, a blank contact as null, then closes', async () => {
    let release: () => void = () => {};
    posts.answer = () => new Promise((r) => (release = () => r(null)));
    const w = mount(ReportDialog, { props: { targetType: 'work', targetId: 'c1', targetTitle: '雾城' } });
    await fill(w, ' 盗用了我的图 ', '   ');
    await w.get('[data-testid="report-submit"]').trigger('click');
    await w.get('[data-testid="report-submit"]').trigger('click');
    expect(w.get('[data-testid="report-submit"]').text()).toBe('提交中…');
    expect(posts.calls).toEqual([
      [
        '/api/v1/report',
        {
          targetType: 'work',
          targetId: 'c1',
          targetTitle: '雾城',
          reasonKey: 'infringe',
          reasonText: '盗用了我的图',
          contact: null,
        },
      ],
    ]);
    release();
    await flushPromises();
    expect(toasts).toEqual(['举报已提交，我们会在 3 个工作日内核实处理']);
    expect(w.emitted('close')).toHaveLength(1);
  });

  it('a refused report keeps the dialog and the text', async () => {
    posts.answer = () => Promise.reject(new Error('服务繁忙'));
    const w = mount(ReportDialog, { props: { targetType: 'member', targetId: 'm1' } });
    await fill(w, '冒充官方');
    await w.get('[data-testid="report-submit"]').trigger('click');
    await flushPromises();
    expect(w.emitted('close')).toBeUndefined();
    expect((w.get('[data-testid="report-text"]').element as HTMLTextAreaElement).value).toBe('冒充官方');
    expect(w.get('[data-testid="report-submit"]').text()).toBe('提交举报');
  });
});
