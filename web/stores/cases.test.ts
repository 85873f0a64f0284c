// The case library: seed cases, load order, the update from the stand-in service and the
// write-back into the archive folder behind a temporary-folder page bridge.
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useStandin } from '../../tests/standin/fixture';
import { installMemoryStorage, type MemoryStorage } from '../../tests/standin/memoryStorage';
import { CASES_VERSION } from '../../service/routes/appCases';
import { installArchiveTestBridge, type ArchiveTestBridge } from '../../tests/kits/archiveTestBridge';
import { freshPage } from '../../tests/kits/standinTestKit';

const { standin, control } = useStandin();
let storage: MemoryStorage;
let bridge: ArchiveTestBridge | null = null;
let shown: string[];

afterEach(() => {
  bridge?.uninstall();
  bridge = null;
  vi.restoreAllMocks();
});

/** A fresh page: new modules and store container; the storage is kept unless `newMachine`. */
async function page(options: { desktop?: boolean; newMachine?: boolean } = {}) {
  shown = [];
  ({ storage } = await freshPage(standin.url, {
    ui: { toast: (_t, text) => shown.push(text), alert: (text) => shown.push(text) },
    storage: options.newMachine === false ? storage : undefined,
  }));
  // As in the application, the archive feature is loaded and lends the store its folder.
  await import('../archive/archive');
  const mod = await import('./cases');
  return { mod, store: mod.useCasesStore() };
}

async function caseRequests() {
  return (await control.log()).filter((e) => e.path === '/api/v1/app/cases').map((e) => e.query);
}

describe('seed cases', () => {
  it('nine cases of the built-in library, in order and shape', async () => {
    const { mod } = await page({ desktop: false });
    const seed = mod.SEED_CASES;
    expect(seed.map((c) => [c.id, c.type, c.level])).toEqual([
      ['novel-001', 'novel', '新手友好'],
      ['novel-002', 'novel', '进阶'],
      ['novel-003', 'novel', '进阶'],
      ['novel-004', 'novel', '进阶'],
      ['script-001', 'script', '新手友好'],
      ['script-002', 'script', '进阶'],
      ['script-003', 'script', '进阶'],
      ['video-001', 'video', '新手友好'],
      ['video-002', 'video', '进阶'],
    ]);
    expect(seed.slice(0, 4).map((c) => c.novelText!.split('\n').length)).toEqual([12, 14, 20, 36]);
    expect(seed.slice(0, 4).map((c) => c.takeaways.length)).toEqual([4, 4, 4, 5]);
    expect(seed.slice(4).map((c) => c.shots!.map((s) => s.duration))).toEqual([
      [3, 4, 5],
      [4, 3, 5],
      [5, 5, 5, 5, 5, 5, 5, 5],
      [5, 5, 5, 5, 5],
      [3, 3, 4],
    ]);
    for (const c of seed.slice(0, 4)) {
      expect(c.handoff!.novel!.rawText).toBe(`第1章 ${c.title}\n${c.novelText}`);
    }
    // The seed passes its own normalisation unchanged.
    expect(mod.normalizeCaseList(seed)).toEqual(seed);
  });
});

describe('normalising cases', () => {
  it.each([
    [{ type: 'drama', title: 'x' }, null],
    [{ type: 'novel', title: '  ' }, null],
    [
      { caseType: 'video', title: '标题', level: '高手' },
      { id: 'video-标题', level: '新手友好' },
    ],
    [
      { type: 'script', title: 't', caseLevel: '进阶', tags: '["a"," b ",""]' },
      { level: '进阶', tags: ['a', 'b'] },
    ],
    [{ type: 'novel', title: 't', takeaways: '一\n\n 二 ', novelText: '  ' }, { takeaways: ['一', '二'] }],
    [{ type: 'novel', title: '<img src=x onerror=alert(1)>' }, { title: '<img src=x onerror=alert(1)>' }],
  ])('%j reads as %j', async (raw, want) => {
    const { mod } = await page({ desktop: false });
    const c = mod.normalizeExampleCase(raw);
    if (want === null) expect(c).toBeNull();
    else expect(c).toMatchObject(want);
    if (c) expect(c).not.toHaveProperty('novelText');
  });

  it('a list keeps the first case of an id and drops the ones it cannot read', async () => {
    const { mod } = await page({ desktop: false });
    const list = mod.normalizeCaseList([
      { id: 'c1', type: 'script', title: '雨夜来信' },
      { id: 'c1', type: 'video', title: '重复的 id' },
      { type: 'drama', title: '不认识的类型' },
      { id: 'c2', type: 'novel', title: '山城旧巷' },
    ]);
    expect(list.map((c) => [c.id, c.title])).toEqual([
      ['c1', '雨夜来信'],
      ['c2', '山城旧巷'],
    ]);
  });

  it('shots: numbers from the position, durations from the scene label, empty prompts dropped', async () => {
    const { mod } = await page({ desktop: false });
    const c = mod.normalizeExampleCase({
      type: 'video',
      title: 't',
      shots: JSON.stringify([
        { prompt: '' },
        { scene: '特写 · 缓推 · 5 秒', prompt: ' p ' },
        { no: 9, duration: 2.7, prompt: 'q' },
      ]),
      handoff: '{"drama":{"episodes":3}}',
    });
    expect(c!.shots).toEqual([
      { no: 2, scene: '特写 · 缓推 · 5 秒', duration: 5, desc: '', prompt: 'p' },
      { no: 9, scene: '', duration: 2, desc: '', prompt: 'q' },
    ]);
    expect(c!.handoff).toEqual({ drama: { episodes: 3 } });
  });
});

describe('in a browser', () => {
  it('starts with the seed, downloads the whole library once, then asks with its version', async () => {
    await control.clearLog();
    const { store } = await page();
    await store.init();
    expect(store.count).toBe(9);
    expect(store.source).toBe('seed');
    expect(store.sourceLabel).toBe('随客户端内置');

    await store.sync();
    expect(await caseRequests()).toEqual(['']);
    expect(store.updatedThisRun).toBe(true);
    expect(store.cases.map((c) => c.id)).toEqual(['cloud-001', 'cloud-002']);
    expect(store.getById('cloud-001')).toMatchObject({
      type: 'script',
      level: '进阶',
      tags: ['反转', '悬念'],
    });
    expect(store.meta).toMatchObject({
      version: CASES_VERSION,
      source: 'backend',
      count: 2,
      error: null,
    });
    expect(store.sourceLabel).toBe('刚刚从平台更新');
    const syncedAt = store.meta.syncedAt;
    const doc = JSON.parse(storage.getItem('quorix_case_library_cache')!);
    expect(Object.keys(doc)).toEqual(['version', 'updatedAt', 'count', 'generatedAt', 'cases']);

    // The next start reads the cache and the service answers "unchanged".
    await new Promise((r) => setTimeout(r, 5));
    const next = await page({ newMachine: false });
    await next.store.init();
    expect(next.store.source).toBe('cache');
    await next.store.sync();
    expect((await caseRequests()).at(-1)).toBe(`?version=${CASES_VERSION}`);
    expect(next.store.updatedThisRun).toBe(false);
    expect(next.store.meta.syncedAt).toBe(syncedAt);
    expect(next.store.meta.checkedAt! > syncedAt!).toBe(true);
    expect(next.store.listByIds(['cloud-002', 'nope', 'cloud-001']).map((c) => c.id)).toEqual([
      'cloud-002',
      'cloud-001',
    ]);
  });

  it('an empty case list from the service keeps the library and records the failure', async () => {
    const { store } = await page();
    await control.addFault({
      path: '/api/v1/app/cases',
      code: 0,
      data: { changed: true, version: 'v9', cases: [] },
    });
    await store.sync({ force: true });
    expect(store.count).toBe(9);
    expect(store.meta).toMatchObject({ version: 'seed-3', error: '平台返回的案例数据为空', syncedAt: null });
    expect(store.meta.checkedAt).not.toBeNull();
  });

  it('with a local copy, a seed reply from the service changes nothing', async () => {
    const { store } = await page();
    await store.sync();
    await control.addFault({
      path: '/api/v1/app/cases',
      code: 0,
      data: { changed: true, version: 'seed-9', source: 'seed', cases: [{ type: 'novel', title: '种子' }] },
    });
    const next = await page({ newMachine: false });
    await next.store.sync({ force: true });
    expect(next.store.cases.map((c) => c.id)).toEqual(['cloud-001', 'cloud-002']);
    expect(next.store.meta.version).toBe(CASES_VERSION);
  });
});

describe('on the desktop', () => {
  async function desktopPage(newMachine = true) {
    if (newMachine) {
      storage = installMemoryStorage();
      bridge = installArchiveTestBridge();
    }
    return page({ newMachine: false });
  }

  it('a fresh machine prepares the archive folder and keeps the update in cases.json', async () => {
    const { store } = await desktopPage();
    await store.init();
    expect(store.source).toBe('seed');
    await store.sync();
    const file = path.join(bridge!.detectedRoot, '案例库', 'cases.json');
    expect(store.meta).toMatchObject({ source: 'backend', savedPath: file, count: 2 });
    expect(store.filePath).toBe(file);
    expect(JSON.parse(fs.readFileSync(file, 'utf8'))).toMatchObject({
      version: CASES_VERSION,
      count: 2,
    });

    // The next start reads the file first, even when the browser cache is gone.
    storage.removeItem('quorix_case_library_cache');
    const next = await desktopPage(false);
    await next.store.init();
    expect(next.store.source).toBe('cache');
    expect(next.store.cases.map((c) => c.id)).toEqual(['cloud-001', 'cloud-002']);
  });

  it('a failing file write is reported and not taken for a fresh update', async () => {
    const { store } = await desktopPage();
    bridge!.failing.set('write_case_library', '写入案例库失败: Permission denied (os error 13)');
    await store.sync();
    expect(store.updatedThisRun).toBe(false);
    expect(store.count).toBe(9);
    expect(store.meta).toMatchObject({
      version: 'seed-3',
      source: 'seed',
      syncedAt: null,
      error: '案例库已下载，但写入本地文件失败：写入案例库失败: Permission denied (os error 13)',
    });
    expect(storage.getItem('quorix_case_library_cache')).toBeNull();

    // Once the folder is writable again the next check downloads the library.
    bridge!.failing.clear();
    const next = await desktopPage(false);
    await next.store.sync();
    expect(next.store.updatedThisRun).toBe(true);
    expect(next.store.meta).toMatchObject({ version: CASES_VERSION, error: null });
  });
});
