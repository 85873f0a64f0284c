// The character and asset library: records, the refused writes, prompts, and picture generation
// against the stand-in service (task polling, failures, the picture download and its guards).
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useStandin } from '../../tests/standin/fixture';
import type { MemoryStorage } from '../../tests/standin/memoryStorage';
import { PICTURE_SVG } from '../../service/routes/portrait';
import { freshPage } from '../../tests/kits/standinTestKit';

const { standin, control } = useStandin();
let storage: MemoryStorage;

afterEach(() => {
  vi.restoreAllMocks();
});

const PIC = (n: number) => `data:image/png;base64,${'A'.repeat(8)}${n}`;

async function fresh() {
  storage = (await freshPage(standin.url)).storage;
  await control.clearFaults();
  await control.clearLog();
  const user = (await import('./user')).useUserStore();
  user.applySession(await control.issueToken('painter'), { id: 'painter' } as never);
  const image = await import('./libraryImage');
  image.setImagePollTiming({ intervalMs: 5, limitMs: 30_000 });
  const mod = await import('./library');
  const connectivity = (await import('./connectivity')).useConnectivityStore();
  // Each test starts with the service reachable. The modules of an earlier test stay loaded and
  // find their stores in the pinia in force, so a late failure of theirs can mark this test's
  // store offline (seen on a loaded machine: every call then refused as offline).
  connectivity.reportOk();
  return { mod, image, store: mod.useLibraryStore(), connectivity };
}

/** Makes the browser refuse writes of one storage key from now on. */
function refuseWrites(key: string) {
  const real = storage.setItem.bind(storage);
  vi.spyOn(storage, 'setItem').mockImplementation((k: string, v: string) => {
    if (k === key) throw new DOMException('quota', 'QuotaExceededError');
    real(k, v);
  });
}

describe('records', () => {
  it('a character with its alternatives; the primary picture is stored once', async () => {
    const { store } = await fresh();
    const { character, alternates } = store.saveNewCharacter({
      name: ' 苏晚 ',
      gender: 'female',
      style: '职场精英',
      primaryImageUrl: PIC(1),
      alternateImageUrls: [PIC(1), '', PIC(2), PIC(3)],
      workTitle: ' 雨夜 ',
      chapterNo: 0,
    });
    expect(character).toMatchObject({
      name: '苏晚',
      source: 'photo-ai',
      styleVersion: 'live-lite-v2',
      workTitle: '雨夜',
    });
    expect(character).not.toHaveProperty('chapterNo');
    expect(alternates.map((a) => [a.name, a.lookTag, a.dataUrl])).toEqual([
      ['苏晚 · 备选1', '备选', PIC(2)],
      ['苏晚 · 备选2', '备选', PIC(3)],
    ]);
    const other = store.addImageAsset({ name: '场景', type: 'scene', dataUrl: PIC(9) });
    store.removeCharacter(character!.id);
    expect(store.assets.map((a) => a.id)).toEqual([other!.id]);
    expect(JSON.parse(storage.getItem('quorix_assets')!)).toHaveLength(1);
  });

  it('an add the browser refuses leaves the list as it was', async () => {
    const { store } = await fresh();
    refuseWrites('quorix_characters');
    expect(store.addCharacter({ name: 'x', imageUrl: PIC(1) })).toBeNull();
    expect(store.characters).toEqual([]);
    expect(store.addCopyAsset('文案', '   ')).toBeNull();
    expect(store.addCopyAsset('', ' 三秒抓住眼球 ')).toMatchObject({
      name: '未命名文案',
      text: '三秒抓住眼球',
    });
  });

  it('promoting an alternative swaps the pictures, and a refused write is reported and undone', async () => {
    const { store } = await fresh();
    const { character, alternates } = store.saveNewCharacter({
      name: '林绾',
      primaryImageUrl: PIC(1),
      alternateImageUrls: [PIC(2)],
    });
    expect(store.promotePortrait('missing')).toEqual({ ok: false, reason: '这张备选没有图片数据' });

    refuseWrites('quorix_assets');
    const before = JSON.parse(JSON.stringify({ characters: store.characters, assets: store.assets }));
    expect(store.promotePortrait(alternates[0]!.id)).toEqual({
      ok: false,
      reason: '本地存储空间不足，换图没有保存',
    });
    expect({ characters: store.characters, assets: store.assets }).toEqual(before);
    vi.restoreAllMocks();

    expect(store.promotePortrait(alternates[0]!.id)).toEqual({ ok: true });
    expect(store.getCharacter(character!.id)!.imageUrl).toBe(PIC(2));
    expect(store.assets.map((a) => [a.name, a.lookTag, a.dataUrl])).toEqual([
      ['林绾 · 原主图', '原主图', PIC(1)],
    ]);
    expect(JSON.parse(storage.getItem('quorix_characters')!)[0].imageUrl).toBe(PIC(2));
  });

  it.each([
    ['a role change', 'quorix_characters', '本地存储空间不足，改动没有保存'],
    ['a character removal', 'quorix_characters', '本地存储空间不足，删除没有保存'],
    ['the removal of its alternatives', 'quorix_assets', '本地存储空间不足，删除没有保存'],
    ['an asset removal', 'quorix_assets', '本地存储空间不足，删除没有保存'],
  ])('%s the browser refuses is reported and leaves the library as stored', async (what, key, reason) => {
    const { store } = await fresh();
    const { character, alternates } = store.saveNewCharacter({
      name: '林绾',
      role: 'lead',
      primaryImageUrl: PIC(1),
      alternateImageUrls: [PIC(2)],
    });
    const id = character!.id;
    const stored = () => ({
      characters: JSON.parse(storage.getItem('quorix_characters')!),
      assets: JSON.parse(storage.getItem('quorix_assets')!),
    });
    const before = stored();
    refuseWrites(key);
    const result =
      what === 'a role change'
        ? store.updateCharacter(id, { role: 'support' })
        : what === 'an asset removal'
          ? store.removeAsset(alternates[0]!.id)
          : store.removeCharacter(id);
    expect(result).toEqual({ ok: false, reason });
    expect({ characters: store.characters, assets: store.assets }).toEqual(before);
    expect(stored()).toEqual(before);
    vi.restoreAllMocks();
    expect(store.updateCharacter(id, { role: 'support' })).toEqual({ ok: true });
    expect(store.removeCharacter(id)).toEqual({ ok: true });
    expect(stored()).toEqual({ characters: [], assets: [] });
  });

  it('updating a character copies only the non-empty fields; use is counted', async () => {
    const { store } = await fresh();
    const c = store.addCharacter({ name: 'a', role: 'lead', ageRange: '20-30' })!;
    store.updateCharacter(c.id, { ageRange: '', role: undefined, gender: 'male' });
    expect(store.getCharacter(c.id)).toMatchObject({ role: 'lead', ageRange: '20-30', gender: 'male' });
    store.bumpCharacterUsed(c.id, '作品');
    expect(store.getCharacter(c.id)).toMatchObject({ usedCount: 1, lastWorkTitle: '作品' });
  });
});

describe('prompts', () => {
  it('a portrait prompt with era, genre, a cleaned look and the view clause', async () => {
    const { mod } = await fresh();
    expect(
      mod.buildPortraitPrompt({ name: '苏晚', style: ' 西装外套 ', lookTag: '干练' }, 'female', 'face', {
        era: '九十',
        genre: '都市',
        look: '超写实，真人实拍',
      }),
    ).toBe(
      '影视定妆照：角色「苏晚」，女性角色，西装外套，九十年代背景，服饰发型严格符合九十，不得出现其他年代的服装，都市题材，' +
        'CG 数字质感，CG 数字角色质感，干练气质，面部大特写，约四分之三侧脸，五官与妆容发型细节清晰锐利，眼神有神，' +
        '纯色背景，柔和布光，三维数字人形象，以真实人脸结构、人体比例与骨骼体积为基准做明显的 CG 风格化处理，' +
        '五官按上述描述逐项落实（脸型 / 眉眼 / 鼻唇 / 肤色 / 发型 / 年龄感），保持角色辨识度，不得套用模板脸，' +
        '皮肤质感统一、光影偏数字感，不做毛孔级真实纹理、不做照片级光泽，同时不做卡通化与动画渲染，服装与妆发按上述要求重新设计',
    );
    expect(
      mod.buildPortraitPrompt({ style: 's' }, 'x', 'nope').startsWith('影视定妆照：中性角色，s，中景半身'),
    ).toBe(true);
  });

  it.each([
    [
      'scene',
      '老街',
      { era: '民国', look: '雨夜' },
      '场景图：老街，民国背景，建筑与器物符合民国，不得出现其他年代的建筑与陈设，雨夜，构图干净，主体突出，高清质感',
    ],
    ['product', '蜡烛', { look: '雨夜' }, '商品图：蜡烛，构图干净，主体突出，高清质感'],
    ['other', '', {}, '构图干净，主体突出，高清质感'],
  ])('asset prompt of %s', async (kind, desc, ctx, want) => {
    const { mod } = await fresh();
    expect(mod.buildAssetPrompt(kind, desc, ctx)).toBe(want);
  });

  it('look proposals: the first n of the model answer, else the built-in looks', async () => {
    const { store } = await fresh();
    const six = Array.from({ length: 6 }, (_, i) => ({
      name: `角色名很长很长很长很长的第${i}个`,
      style: 's',
      lookTag: '',
    }));
    await control.addFault({
      path: '/api/v1/llm/chat',
      code: 0,
      data: { content: '方案如下：' + JSON.stringify(six) },
    });
    const two = await store.generatePersonaVariants('female', '短发', '', 2);
    expect(two).toEqual([
      { name: '角色名很长很长很长很长的', style: 's', ageRange: '24-32', lookTag: '方案1', status: 'idle' },
      { name: '角色名很长很长很长很长的', style: 's', ageRange: '24-32', lookTag: '方案2', status: 'idle' },
    ]);
    expect(store.lastPersonaFromAi).toBe(true);
    await control.addFault({ path: '/api/v1/llm/chat', code: 0, data: { content: '抱歉，我无法完成' } });
    const looks = await store.generatePersonaVariants('male', '', '', 9);
    expect(looks.map((l) => l.name)).toEqual(['陆沉', '许星辰', '沈砚', '顾北辰']);
    expect(store.lastPersonaFromAi).toBe(false);
  });
});

describe('picture generation', () => {
  it('submits the task, polls it and brings the picture home', async () => {
    const { store } = await fresh();
    const ticks: string[] = [];
    let taskId = '';
    const url = await store.renderImage({
      prompt: 'p',
      referenceImage: PIC(1),
      assetKind: 'portrait',
      subjectName: '苏晚',
      onTaskId: (id) => (taskId = id),
      onTick: (t) => ticks.push(t.taskStatus),
    });
    expect(url).toBe(`data:image/svg+xml;base64,${Buffer.from(PICTURE_SVG).toString('base64')}`);
    expect(taskId).toMatch(/^pt-/);
    expect(ticks).toEqual(['processing', 'succeed']);
    const sent = JSON.parse((await control.log()).find((e) => e.path === '/api/v1/image/portrait')!.body);
    expect(sent).toEqual({
      prompt: 'p',
      negativePrompt: '',
      aspectRatio: '3:4',
      n: 1,
      image: PIC(1),
      imageReference: 'face',
      humanFidelity: 0.7,
      imageFidelity: 0.6,
      assetKind: 'portrait',
      subjectName: '苏晚',
    });
  });

  it.each([
    ['[fail]', '参考图不合规'],
    ['[fail-silent]', '上游判定生成失败（参考图可能不符合要求）'],
    ['[stuck]', '上游未返回图片地址，请稍后重试'],
    ['[none]', '上游未返回图片地址，请稍后重试'],
    ['[text]', '图片已生成，但下载回来的不是图片（链接打不开或已过期），请重试'],
    ['[foreign]', '图片已生成，但下载到本地失败（图片地址不受信任）；请重试，或先在浏览器里另存该图片'],
  ])('a task for %s fails with %j', async (subject, message) => {
    const { store, image } = await fresh();
    if (subject === '[stuck]') image.setImagePollTiming({ limitMs: 100 });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    await expect(store.renderImage({ prompt: 'p', subjectName: subject })).rejects.toThrow(message);
    if (subject === '[text]')
      expect(warn.mock.calls[0]![0]).toMatch(/^\[imageGen\] 下载回来的不是图片：type=text\/html url=/);
    // A picture address the service has no say over is never asked.
    if (subject === '[foreign]')
      expect(fetchSpy.mock.calls.some(([u]) => String(u).includes('198.51.100.7'))).toBe(false);
  });

  it('a poll lost on the network does not fail the paid generation; another failure does', async () => {
    const { store, connectivity } = await fresh();
    await control.addFault({ method: 'GET', path: '/api/v1/image/portrait/*', drop: true });
    // The connectivity probe would bring the client back; here the test does.
    const online = setInterval(() => connectivity.reportOk(), 5);
    try {
      await expect(store.renderImage({ prompt: 'p', subjectName: 'x' })).resolves.toMatch(
        /^data:image\/svg\+xml/,
      );
    } finally {
      clearInterval(online);
    }
    await control.addFault({
      method: 'GET',
      path: '/api/v1/image/portrait/*',
      code: 5000,
      message: '任务查询失败',
    });
    await expect(store.renderImage({ prompt: 'p', subjectName: 'x' })).rejects.toThrow('任务查询失败');
  });

  it('pictures: https and the service address only, at most the size limit', async () => {
    const { image, connectivity } = await fresh();
    void connectivity;
    expect(image.pictureFetchUrl('https://cdn.example.com/a.png')).toBe('https://cdn.example.com/a.png');
    expect(image.pictureFetchUrl('//cdn.example.com/a.png')).toBe('https://cdn.example.com/a.png');
    expect(image.pictureFetchUrl('/media/a.png')).toBe(`${standin.url}/media/a.png`);
    expect(image.pictureFetchUrl(`${standin.url}/x.png`)).toBe(`${standin.url}/x.png`);
    for (const bad of [
      'http://cdn.example.com/a.png',
      'file:///etc/passwd',
      'blob:null/1',
      'javascript:alert(1)',
    ]) {
      expect(image.pictureFetchUrl(bad)).toBeNull();
    }
    vi.spyOn(globalThis, 'fetch').mockResolvedValue(
      new Response(new Uint8Array(image.PICTURE_DOWNLOAD_MAX_BYTES + 1), {
        headers: { 'content-type': 'image/png' },
      }),
    );
    await expect(image.fetchGeneratedPicture('https://cdn.example.com/big.png')).rejects.toThrow(
      '图片超过 20 MB',
    );
  });

  it('extra views are stored as portraits of the character, failures recorded per view', async () => {
    const { store } = await fresh();
    const c = store.addCharacter({ name: '沈砚', imageUrl: PIC(1), source: 'ai' })!;
    const progress: number[] = [];
    const r = await store.enrichCharacterViews(c.id, { style: 's' }, 'male', undefined, (d) =>
      progress.push(d),
    );
    expect(r.failed).toEqual([]);
    expect(r.saved.map((s) => s.view)).toEqual(['full', 'face']);
    expect(progress).toEqual([1, 2]);
    expect(store.portraitAlternatesOf(c.id).map((a) => [a.name, a.lookTag])).toEqual([
      ['沈砚 · 面部特写', '面部特写'],
      ['沈砚 · 全身造型', '全身造型'],
    ]);
    const ratios = (await control.log())
      .filter((e) => e.path === '/api/v1/image/portrait')
      .map((e) => JSON.parse(e.body).aspectRatio);
    expect(ratios).toEqual(['9:16', '1:1']);
  });

  it.each([
    ['before its first picture is asked for', 0],
    ['while its first picture is drawn', 1],
  ])('a character deleted %s gets no views stored and no more asked for', async (_when, asked) => {
    const { store } = await fresh();
    const c = store.addCharacter({ name: '沈砚', imageUrl: PIC(1), source: 'ai' })!;
    if (!asked) expect(store.removeCharacter(c.id).ok).toBe(true);
    const running = store.enrichCharacterViews(c.id, { style: 's' }, 'male');
    if (asked) expect(store.removeCharacter(c.id).ok).toBe(true);
    const r = await running;
    expect(r).toEqual({ saved: [], failed: [] });
    expect(store.assets.filter((a) => a.characterId === c.id)).toEqual([]);
    const portraits = (await control.log()).filter(
      (e) => e.method === 'POST' && e.path === '/api/v1/image/portrait',
    );
    expect(portraits).toHaveLength(asked);
  });
});
