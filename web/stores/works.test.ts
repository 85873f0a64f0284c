// @vitest-environment happy-dom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeWorkspace, type FakeWorkspace } from '../../tests/kits/fakeWorkspace';
import { testEpisode, testShot, testWork } from '../../tests/kits/workFixtures';
import type { Work } from './workTypes';

const posted = vi.hoisted(() => [] as { path: string; body: unknown; options: unknown }[]);
vi.mock('../api/client', () => ({
  apiPost: async (path: string, body: unknown, options: unknown) => {
    posted.push({ path, body: JSON.parse(JSON.stringify(body)), options });
    return null;
  },
}));

type WorksModule = typeof import('./works');
type Persistence = typeof import('./worksPersistence');

/** A fresh module graph, so the desktop test of the persistence module runs again. */
async function load(
  desktop: boolean,
): Promise<{ works: WorksModule; persistence: Persistence; fake?: FakeWorkspace }> {
  vi.resetModules();
  const fake = desktop ? installFakeWorkspace() : undefined;
  const pinia = await import('pinia');
  pinia.setActivePinia(pinia.createPinia());
  return { works: await import('./works'), persistence: await import('./worksPersistence'), fake };
}

/** The workspace a test installed; removed after it. */
let installed: FakeWorkspace | undefined;

/** A fresh module graph on the desktop: the workspace behind the page bridge and the works store. */
async function onDesktop() {
  const loaded = await load(true);
  installed = loaded.fake!;
  return {
    ...loaded,
    fake: installed,
    /** Made when a test asks for it (it reads the stored categories). */
    get store() {
      return loaded.works.useWorksStore();
    },
  };
}

function work(id: string, updatedAt: string, extra: Partial<Work> = {}): Work {
  return testWork(id, { updatedAt, ...extra });
}

beforeEach(() => {
  localStorage.clear();
  posted.length = 0;
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => {
  installed?.uninstall();
  installed = undefined;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('in a browser', () => {
  it('saves two works and lists both newest first, summarised', async () => {
    const { persistence } = await load(false);
    await persistence.saveWork(work('a', '2025-02-01T00:00:00.000Z', { category: '' }));
    await persistence.saveWork(work('b', '2025-03-01T00:00:00.000Z'));
    const list = await persistence.listWorks();
    expect(list.map((w) => w.id)).toEqual(['b', 'a']);
    expect(list[1]).toEqual({
      id: 'a',
      title: '作品a',
      category: '未分类',
      stage: 'storyboarding',
      mode: 'drama',
      episodeCount: 1,
      shotCount: 2,
      doneShotCount: 1,
      createdAt: '2025-01-01T00:00:00.000Z',
      updatedAt: '2025-02-01T00:00:00.000Z',
    });
    await persistence.saveWork(work('a', '2025-04-01T00:00:00.000Z'));
    expect((await persistence.listWorks()).map((w) => w.id)).toEqual(['a', 'b']);
    await persistence.deleteWork('a');
    expect((await persistence.listWorks()).map((w) => w.id)).toEqual(['b']);
    await expect(persistence.loadWork('a')).rejects.toThrow('作品不存在: a');
  });

  it('reads an unreadable list as empty and a work without episodes as zero', async () => {
    const { persistence } = await load(false);
    localStorage.setItem('quorix_works', 'oops');
    expect(await persistence.listWorks()).toEqual([]);
    expect(persistence.summarizeWork({ id: 'x' } as Work)).toMatchObject({
      episodeCount: 0,
      shotCount: 0,
      category: '未分类',
    });
  });
});

describe('on the desktop', () => {
  it('saves through the workspace, lists and loads back', async () => {
    const { fake, store } = await onDesktop();
    store.current = work('w_1', '');
    expect(await store.saveCurrent()).toBe(true);
    expect(fake.files.has('w_1')).toBe(true);
    expect(localStorage.getItem('quorix_works')).toBeNull();
    await store.refreshList();
    expect(store.list.map((w) => w.id)).toEqual(['w_1']);
    expect(store.loaded).toBe(true);
    const back = await store.openWork('w_1');
    expect(back.title).toBe('作品w_1');
    expect(store.lastSavedAt).toBeNull();
  });

  it('reports a failed save as a failure and keeps nothing that would not be listed', async () => {
    const { store } = await onDesktop();
    store.current = work('bad.id', '');
    expect(await store.saveCurrent()).toBe(false);
    expect(console.error).toHaveBeenCalledWith('保存作品失败', '非法的作品 ID');
    expect(localStorage.getItem('quorix_works')).toBeNull();
    expect(store.list).toEqual([]);
    expect(store.saving).toBe(false);
    expect(posted).toEqual([]);
  });

  it('falls back to local storage when listing or loading fails', async () => {
    localStorage.setItem('quorix_works', JSON.stringify([work('old', '2024-01-01T00:00:00.000Z')]));
    const { fake, persistence: p } = await onDesktop();
    fake.failing.set('list_works', '创建工作区目录失败: 权限不足');
    expect((await p.listWorks()).map((w) => w.id)).toEqual(['old']);
    expect(console.warn).toHaveBeenCalledWith(
      'list_works 命令不可用，降级 localStorage',
      '创建工作区目录失败: 权限不足',
    );
    expect((await p.loadWork('old')).id).toBe('old');
    await expect(p.loadWork('nope')).rejects.toBe('作品不存在: nope');
  });

  it('reports a failed delete as a failure and keeps the work listed', async () => {
    localStorage.setItem('quorix_works', JSON.stringify([work('w1', '2024-01-01T00:00:00.000Z')]));
    const { fake, store, persistence } = await onDesktop();
    await persistence.saveWork(work('w1', '2025-01-01T00:00:00.000Z'));
    await store.refreshList();
    fake.failing.set('delete_work', '删除失败: busy');
    await expect(store.removeWork('w1')).rejects.toBe('删除失败: busy');
    expect(store.list.map((w) => w.id)).toEqual(['w1']);
    expect(fake.files.has('w1')).toBe(true);
    fake.failing.delete('delete_work');
    await store.removeWork('w1');
    expect(fake.files.has('w1')).toBe(false);
    expect(JSON.parse(localStorage.getItem('quorix_works')!)).toEqual([]);
    await expect(persistence.loadWork('w1')).rejects.toBe('作品不存在: w1');
  });
});

describe('the store', () => {
  it('heals interrupted works, saves them and counts them, skipping the current work', async () => {
    const { fake, store, persistence: p } = await onDesktop();
    const broken = work('w1', '2025-01-02T00:00:00.000Z', {
      stage: 'rendering',
      episodes: [testEpisode([testShot('done'), testShot('failed'), testShot('rendering')])],
    });
    await p.saveWork(broken);
    await p.saveWork({ ...broken, id: 'w2' });
    await p.saveWork(work('w3', '2025-01-03T00:00:00.000Z'));
    fake.files.set('w4', JSON.stringify({ ...broken, id: 'other' }));
    await store.refreshList();
    store.current = { ...broken, id: 'w2' };
    expect(await store.healWorkStages()).toBe(1);
    const healed = JSON.parse(fake.files.get('w1')!) as Work;
    expect(healed.stage).toBe('failed');
    expect(healed.episodes[0].shots[2]).toMatchObject({
      status: 'failed',
      error: '上次生成被中断（客户端关闭或切走了页面），点「重试」重跑即可',
    });
    expect(JSON.parse(fake.files.get('w2')!).stage).toBe('rendering');
    expect(console.warn).toHaveBeenCalledWith('跳过文件名与内容 id 不一致的文件', 'w4', 'other');
    expect(store.list.find((w) => w.id === 'w1')?.stage).toBe('failed');
  });

  // load_work fails once while page storage still holds an older copy of the work.
  it.each([
    ['healWorkStages', (store: ReturnType<WorksModule['useWorksStore']>) => store.healWorkStages()],
    [
      'setWorkCategory',
      (store: ReturnType<WorksModule['useWorksStore']>) => store.setWorkCategory('w1', '都市'),
    ],
    [
      'saveCurrent',
      async (store: ReturnType<WorksModule['useWorksStore']>) => {
        await store.openWork('w1');
        return store.saveCurrent();
      },
    ],
  ])('%s never writes an old local copy over the newer stored work', async (_name, act) => {
    const stale = work('w1', '2024-01-01T00:00:00.000Z', {
      stage: 'rendering',
      episodes: [testEpisode([testShot('done'), testShot('rendering')])],
    });
    localStorage.setItem('quorix_works', JSON.stringify([stale]));
    const { fake, store, persistence: p } = await onDesktop();
    await p.saveWork(work('w1', '2025-06-01T00:00:00.000Z', { title: '新版' }));
    await store.refreshList();
    const stored = fake.files.get('w1');
    fake.failing.set('load_work', '读取作品失败: busy');
    await act(store).catch(() => undefined);
    fake.failing.delete('load_work');
    expect(fake.files.get('w1')).toBe(stored);
    expect(fake.calls.filter((c) => c.command === 'save_work')).toHaveLength(1);
    expect(store.list.map((w) => [w.id, w.title])).toEqual([['w1', '新版']]);
  });

  it('categories: add, refuse, rename and remove move the works', async () => {
    const { works } = await load(false);
    const store = works.useWorksStore();
    const p = await import('./worksPersistence');
    await p.saveWork(work('a', '2025-01-01T00:00:00.000Z', { category: '我的' }));
    await p.saveWork(work('b', '2025-01-02T00:00:00.000Z', { category: '都市' }));
    await store.refreshList();
    expect(store.addCategory('  我的 ')).toBe(true);
    expect(store.addCategory('都市')).toBe(false);
    expect(store.addCategory('   ')).toBe(false);
    expect(JSON.parse(localStorage.getItem('quorix_custom_categories')!)).toEqual(['我的']);
    expect(store.categories.slice(-2)).toEqual(['我的', '未分类']);
    expect(store.categoryCounts).toMatchObject({ 全部: 2, 我的: 1, 都市: 1, 未分类: 0 });

    expect(await store.renameCategory('我的', '古装')).toBe(false);
    expect(await store.renameCategory('都市', '新的')).toBe(false);
    expect(await store.renameCategory('我的', '收藏')).toBe(true);
    expect(store.customCategories).toEqual(['收藏']);
    expect((await p.loadWork('a')).category).toBe('收藏');

    expect(await store.removeCategory('未分类')).toBe(false);
    expect(await store.removeCategory('收藏')).toBe(true);
    expect((await p.loadWork('a')).category).toBe('未分类');
    expect(store.categoryCounts).toMatchObject({ 未分类: 1 });
  });

  it('removeWork and startNew clear the current work', async () => {
    const { works, persistence } = await load(false);
    const store = works.useWorksStore();
    await persistence.saveWork(work('a', '2025-01-01T00:00:00.000Z'));
    await store.refreshList();
    await store.openWork('a');
    await store.removeWork('a');
    expect(store.current).toBeNull();
    expect(store.list).toEqual([]);
    store.current = work('b', '');
    store.startNew();
    expect(store.current).toBeNull();
  });
});

describe('the cloud copy', () => {
  it('sends at most one copy per 15 s and sends the latest save when the window ends', async () => {
    vi.useFakeTimers({ now: new Date('2025-06-01T00:00:00.000Z') });
    const { works } = await load(false);
    works.resetCloudCopies();
    const store = works.useWorksStore();
    store.current = work('a', '');

    await store.saveCurrent(); // t = 0: sent
    expect(posted).toHaveLength(1);
    expect(posted[0]).toMatchObject({ path: '/api/v1/works', options: { silent: true } });

    await vi.advanceTimersByTimeAsync(10_000);
    store.current.title = '第二版';
    await store.saveCurrent(); // t = 10 s: held back
    expect(posted).toHaveLength(1);

    await vi.advanceTimersByTimeAsync(5_000); // t = 15 s: the held copy goes out
    expect(posted).toHaveLength(2);
    expect((posted[1].body as Work).title).toBe('第二版');

    await vi.advanceTimersByTimeAsync(5_000);
    store.current.title = '第三版';
    await store.saveCurrent(); // t = 20 s: inside the window that began at 15 s
    expect(posted).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(10_000); // t = 30 s
    expect(posted.map((p) => (p.body as Work).title)).toEqual(['作品a', '第二版', '第三版']);

    await vi.advanceTimersByTimeAsync(60_000);
    expect(posted).toHaveLength(3);
  });

  it('a copy of one work does not hold back another', async () => {
    const { works } = await load(false);
    works.resetCloudCopies();
    const store = works.useWorksStore();
    store.current = work('a', '');
    await store.saveCurrent();
    store.current = work('b', '');
    await store.saveCurrent();
    expect(posted.map((p) => (p.body as Work).id)).toEqual(['a', 'b']);
  });
});
