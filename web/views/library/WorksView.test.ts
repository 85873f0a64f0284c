// @vitest-environment happy-dom
import { describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';

const toasts = vi.hoisted(() => [] as string[]);
vi.mock('vue-router', () => ({ useRouter: () => ({ push: vi.fn() }) }));
vi.mock('element-plus', async (orig) => {
  const real = await orig<typeof import('element-plus')>();
  return {
    ...real,
    ElMessage: (o: { message: string }) => toasts.push(o.message),
    ElMessageBox: { confirm: async () => 'confirm', alert: async () => 'confirm' },
  };
});
vi.mock('@/api/studio', async (orig) => {
  const real = await orig<typeof import('@/api/studio')>();
  const video = (taskId: string, shotIndex: number) => ({
    taskId,
    kind: 'video',
    taskStatus: 'succeed',
    videoUrl: `/v/${taskId}.mp4`,
    externalJobId: 'job-1',
    shotIndex,
    createdAt: 1000 + shotIndex,
  });
  return {
    ...real,
    listStudioWorks: async () => ({ items: [video('a', 1), video('b', 2), video('c', 3)] }),
    deleteStudioTask: async (id: string) => {
      if (id === 'b') throw new Error('删不掉');
      return null;
    },
  };
});
vi.mock('@/stores/caseMarket', async (orig) => ({
  ...(await orig<typeof import('@/stores/caseMarket')>()),
  listMyCaseWorks: async () => ({ list: [] }),
}));

import WorksView from './WorksView.vue';
import { worksChangedTick, worksDeletedItems } from '@/stores/handoffs/renderSync';

describe('WorksView batch deletion', () => {
  it('deletes two of three, sends one signal with both references and stays in the mode', async () => {
    vi.useFakeTimers();
    try {
      setActivePinia(createPinia());
      const w = mount(WorksView);
      await flushPromises();
      expect(w.findAll('[data-testid="work-row"]')).toHaveLength(3);
      const ticks = worksChangedTick.value;
      await w.get('[data-testid="works-batch"]').trigger('click');
      await w.get('[data-testid="works-pick-all"]').trigger('click');
      await w.get('[data-testid="works-delete-picked"]').trigger('click');
      await flushPromises();
      expect(worksChangedTick.value).toBe(ticks + 1);
      expect(worksDeletedItems.value).toEqual([
        { taskId: 'a', jobId: 'job-1', shotIndex: 1 },
        { taskId: 'c', jobId: 'job-1', shotIndex: 3 },
      ]);
      expect(toasts).toContain('已删除 2 条，1 条失败（可稍后重试）');
      expect(w.findAll('[data-testid="work-row"]').map((r) => r.attributes('data-task'))).toEqual(['b']);
      expect(w.find('[data-testid="works-delete-picked"]').exists()).toBe(true);
      w.unmount();
    } finally {
      vi.useRealTimers();
    }
  });
});
