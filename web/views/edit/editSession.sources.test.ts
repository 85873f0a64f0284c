// @vitest-environment happy-dom
// The editor's source list against a project opened while it is still being read (right after a
// reload): the project is matched against the list that arrives, and it stays open.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { asset, clip, doc } from '../../../tests/kits/edlTestKit';

const calls = vi.hoisted(() => ({
  toasts: [] as string[],
  answerWorks: null as null | ((v: unknown) => void),
}));

vi.mock('element-plus', async (orig) => {
  const real = await orig<typeof import('element-plus')>();
  return { ...real, ElMessage: (o: { message: string }) => calls.toasts.push(o.message) };
});
vi.mock('../../desktop/bridge', async (orig) => ({
  ...(await orig<typeof import('../../desktop/bridge')>()),
  isDesktop: () => true,
}));
vi.mock('../../archive/archive', () => ({ ensureArchiveRoot: async () => ({ root: '/data/VELORA' }) }));
vi.mock('../studio/mediaCache', () => ({
  knownMediaCacheDir: () => '/cache',
  mediaCacheDir: async () => '/cache',
  pinMedia: (keys: string[]) => keys,
  unpinMedia: () => undefined,
  localMediaPath: async () => null,
}));
vi.mock('../studio/renderQueue', () => ({
  resolveMediaPath: (p: string) => p,
  revealDir: async () => undefined,
  onComposeProgress: async () => () => undefined,
  renderEdl: async () => null,
}));
vi.mock('../studio/studio', () => ({
  listStudioWorks: () => new Promise((resolve) => (calls.answerWorks = resolve)),
  listRenderJobs: async () => ({ list: [] }),
  getRenderJob: async () => null,
}));
vi.mock('./editProjects', async (orig) => ({
  ...(await orig<typeof import('./editProjects')>()),
  loadEditProject: async () =>
    JSON.stringify(
      doc([clip('c1', 0, 4, 0, { assetId: 'T1' })], [asset('T1', 5, 'https://cdn.example/old/T1.mp4')]),
    ),
}));

import { useEditSession } from './editSession';

/** A finished studio work, as the list answers it. */
const work = (taskId: string, videoUrl: string) => ({
  kind: 'video',
  taskId,
  taskStatus: 'succeed',
  title: taskId,
  seconds: 5,
  videoUrl,
  createdAt: '2026-12-01T10:00:00Z',
});

beforeEach(() => {
  calls.toasts.length = 0;
  calls.answerWorks = null;
});

describe('a project opened while the source list is read', () => {
  it('is matched against the list that arrives, and the newest source does not replace it', async () => {
    const s = effectScope().run(() => useEditSession())!;
    s.mount();
    await vi.waitFor(() => expect(calls.answerWorks).not.toBeNull());
    const opened = s.openProject('雨夜');
    await new Promise((r) => setTimeout(r, 0));
    // The list answers after the project file was read: it holds the project's clip at a new
    // address, and a newer clip that the page would open by itself on an empty editor.
    calls.answerWorks!({
      items: [work('T1', 'https://cdn.example/new/T1.mp4'), work('T2', 'https://cdn.example/T2.mp4')],
    });
    expect(await opened).toBe(true);
    await new Promise((r) => setTimeout(r, 0));
    expect(s.shape).toBe('project');
    expect(s.projectName).toBe('雨夜');
    expect(s.edl!.assets.map((a) => a.path)).toEqual(['https://cdn.example/new/T1.mp4']);
    expect(calls.toasts.filter((t) => t.includes('找不到对应作品'))).toEqual([]);
    expect(calls.toasts).toContain('已打开工程：雨夜（1 段）');
    s.unmount();
  });
});
