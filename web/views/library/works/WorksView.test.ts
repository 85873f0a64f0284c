// @vitest-environment happy-dom
import fs from 'node:fs';
import path from 'node:path';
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
import { installArchiveTestBridge } from '../../../../tests/kits/archiveTestBridge';
import { installMemoryStorage } from '../../../../tests/standin/memoryStorage';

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

describe('WorksView on the desktop', () => {
  it('lists the archive folder’s episode and edit export beside the clips; 播放 hands the file to a player', async () => {
    installMemoryStorage();
    const bridge = installArchiveTestBridge();
    try {
      const { ensureArchiveRoot } = await import('@/archive/archive');
      const root = (await ensureArchiveRoot()).root!;
      const put = (rel: string, seconds: number) => {
        const p = path.join(root, rel);
        fs.mkdirSync(path.dirname(p), { recursive: true });
        fs.writeFileSync(p, 'video bytes');
        fs.utimesSync(p, seconds, seconds);
        return p;
      };
      const episode = put('成片/第1集_成片_雾城.mp4', 1_700_000_000);
      put('剪辑/雾城 · 第1章_剪辑_0a1b2c3d.mp4', 1_700_000_100);
      put('剪辑/雾城 · 第1章/edit.json', 1_700_000_200);
      setActivePinia(createPinia());
      const w = mount(WorksView);
      await vi.waitFor(() => expect(w.findAll('[data-testid="work-row"]')).toHaveLength(5));
      const rows = w.findAll('[data-testid="work-row"]');
      expect(rows.map((r) => r.attributes('data-kind'))).toEqual([
        'edit',
        'episode',
        'video',
        'video',
        'video',
      ]);
      expect(rows[1]!.get('[data-testid="work-kind"]').text()).toBe('成片 · 成片/第1集_成片_雾城.mp4');
      expect(rows[0]!.get('[data-testid="work-kind"]').text()).toBe(
        '剪辑成片 · 剪辑/雾城 · 第1章_剪辑_0a1b2c3d.mp4',
      );
      // Files of this computer are played and shown in their folder, not submitted or deleted here.
      expect(rows[1]!.find('[data-testid="work-delete"]').exists()).toBe(false);
      await rows[1]!.get('[data-testid="work-play"]').trigger('click');
      await vi.waitFor(() => expect(bridge.openedFiles).toEqual([episode]));
      await rows[1]!.get('[data-testid="work-reveal"]').trigger('click');
      await vi.waitFor(() => expect(bridge.revealed).toEqual([episode]));
      // Batch deletion takes the service's works only.
      await w.get('[data-testid="works-batch"]').trigger('click');
      await w.get('[data-testid="works-pick-all"]').trigger('click');
      expect(w.text()).toContain('已选 3 项');
      w.unmount();
    } finally {
      bridge.uninstall();
    }
  });
});
