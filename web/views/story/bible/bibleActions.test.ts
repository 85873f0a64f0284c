// The story-bible page's paid card actions against the stand-in's picture and model routes: what
// is sent, where the result is stored, and what the page says about it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useStandin } from '../../../../tests/standin/fixture';
import type { MemoryStorage } from '../../../../tests/standin/memoryStorage';
import { freshPage } from '../../../../tests/kits/standinTestKit';
import { controlHeaders } from '../../../../tests/standin/control';
import type { Bible } from '@/domain/bible';
import type * as Actions from './bibleActions';

const { standin, control } = useStandin();
let storage: MemoryStorage;
let actions: typeof Actions;
let library: ReturnType<typeof import('@/stores/library').useLibraryStore>;

const LOOK = '方脸浓眉，豹头环眼，燕颔虎须，身材魁梧';

function bibleWith(names: string[]): Bible {
  return {
    characters: names.map((name) => ({ name, role: 'support', style: LOOK })),
    scenes: [{ name: '草料场', desc: '风雪中的草料场', usedIn: ['第1章'] }],
    style: { look: '写实', palette: '冷灰', suffix: '电影感', era: '北宋' },
  };
}

function putDoc(key: string, chapterNo: number, bible: Bible) {
  const set = JSON.parse(storage.getItem('quorix_bibles') ?? '{}') as Record<string, unknown>;
  set[key] = {
    bookId: 'b1',
    chapterNo,
    title: '雨夜',
    sourceLabel: '',
    elapsedMs: 0,
    createdAt: '',
    updatedAt: '',
    bible,
  };
  storage.setItem('quorix_bibles', JSON.stringify(set));
}

const storedBible = (key: string) =>
  (JSON.parse(storage.getItem('quorix_bibles') ?? '{}') as Record<string, { bible: Bible }>)[key]?.bible;

const BOOK = { title: '雨夜', chapters: [{ no: 1, title: '风雪', content: '', wordCount: 0 }] };

function job(bible: Bible, index = 0, chapterNo = 1): Actions.BibleJob {
  return { bookId: 'b1', chapterNo, index, bible, book: BOOK, title: '雨夜', base: () => null };
}

beforeEach(async () => {
  storage = (await freshPage(standin.url)).storage;
  await control.clearLog();
  await fetch(`${standin.url}/api/v1/standin/llm/reset`, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
  });
  const user = (await import('@/stores/user')).useUserStore();
  user.applySession(await control.issueToken('bible-painter'), { id: 'bible-painter' } as never);
  (await import('@/stores/libraryImage')).setImagePollTiming({ intervalMs: 5, limitMs: 3000 });
  library = (await import('@/stores/library')).useLibraryStore();
  actions = await import('./bibleActions');
});

afterEach(() => vi.restoreAllMocks());

describe('portraits', () => {
  it('generates, files and links a portrait in the chapter it was made for', async () => {
    const b = bibleWith(['林冲', '林娘子']);
    putDoc('b1', 1, b);
    putDoc('b1::2', 2, bibleWith(['林冲', '鲁智深']));
    const out = await actions.generatePortrait(library, job(b));
    expect(out).toMatchObject({ kind: 'done' });
    const id = storedBible('b1').characters[0].characterId;
    expect(id).toMatch(/^char-/);
    expect(storedBible('b1::2').characters[0].characterId).toBeUndefined();
    expect(library.getCharacter(id!)).toMatchObject({
      name: '林冲',
      source: 'photo-ai',
      chapterNo: 1,
      chapterTitle: '风雪',
    });
    const sent = JSON.parse(
      (await control.log()).find((e) => e.method === 'POST' && e.path === '/api/v1/image/portrait')!.body,
    );
    expect(sent).toMatchObject({
      aspectRatio: '3:4',
      assetKind: 'portrait',
      subjectName: '林冲',
      bookTitle: '雨夜',
      chapterNo: 1,
    });
    expect(sent.negativePrompt).toBe(library.PORTRAIT_NEGATIVE);
    expect(sent.prompt).toContain(LOOK);
    expect(sent.prompt).toContain('北宋年代背景');
    expect(actions.outcomeNotice('portrait', '林冲', out)).toEqual({
      type: 'success',
      message: '「林冲」的定妆照已配好',
    });
  });

  it.each([
    { subject: '[fail]陆谦', message: '出图失败：参考图不合规' },
    { subject: '[none]陆谦', message: '出图失败：上游未返回图片地址，请稍后重试' },
    { subject: '[stuck]陆谦', message: '出图失败：上游未返回图片地址，请稍后重试' },
  ])('$subject leaves the bible and the library unchanged', async ({ subject, message }) => {
    const b = bibleWith([subject]);
    putDoc('b1', 1, b);
    const before = storage.getItem('quorix_bibles');
    const out = await actions.generatePortrait(library, job(b));
    expect(actions.outcomeNotice('portrait', subject, out)).toEqual({ type: 'error', message });
    expect(storage.getItem('quorix_bibles')).toBe(before);
    expect(library.characters).toEqual([]);
  });

  it('a character re-derived away meanwhile keeps its picture in the library', async () => {
    const b = bibleWith(['林冲']);
    putDoc('b1', 1, bibleWith([]));
    const out = await actions.generatePortrait(library, job(b));
    expect(out.kind).toBe('gone');
    expect(actions.outcomeNotice('portrait', '林冲', out).message).toBe(
      '「林冲」已经不在这一章的设定里了（可能刚重新勘定过）—— 图已进素材库，没白花',
    );
    expect(library.characters.map((c) => c.name)).toEqual(['林冲']);
  });

  it('a link that cannot be stored says only so; the picture stays in the library', async () => {
    const b = bibleWith(['林冲']);
    putDoc('b1', 1, b);
    const real = storage.setItem.bind(storage);
    vi.spyOn(storage, 'setItem').mockImplementation((k: string, v: string) => {
      if (k === 'quorix_bibles') throw new DOMException('quota', 'QuotaExceededError');
      real(k, v);
    });
    const out = await actions.generatePortrait(library, job(b));
    expect(out).toMatchObject({ kind: 'refused' });
    expect(actions.outcomeNotice('portrait', '林冲', out)).toEqual({
      type: 'warning',
      message: '本地存储写入失败（可能空间不足）—— 这次的改动没能存下来',
    });
    expect(storedBible('b1').characters[0].characterId).toBeUndefined();
    expect(library.characters.map((c) => c.name)).toEqual(['林冲']);
  });

  it('the page copy of an open chapter is the base of the link', async () => {
    const b = bibleWith(['林冲']);
    putDoc('b1', 1, b);
    const open = JSON.parse(storage.getItem('quorix_bibles')!).b1;
    open.bible.characters[0].locked = true; // shown on the page, its save refused earlier
    const out = await actions.generatePortrait(library, { ...job(b), base: () => open });
    expect(out.kind === 'done' && out.doc.bible.characters).toMatchObject([{ name: '林冲', locked: true }]);
  });
});

describe('scene pictures and looks', () => {
  it('a scene picture is filed as a scene and linked', async () => {
    const b = bibleWith(['林冲']);
    putDoc('b1', 1, b);
    const out = await actions.generateScenePicture(library, job(b));
    expect(actions.outcomeNotice('scene', '草料场', out).message).toBe('场景「草料场」的图已配好');
    const assetId = storedBible('b1').scenes[0].assetId!;
    expect(library.getAsset(assetId)).toMatchObject({ type: 'scene', name: '草料场' });
    const sent = JSON.parse(
      (await control.log()).find((e) => e.method === 'POST' && e.path === '/api/v1/image/portrait')!.body,
    );
    expect(sent).toMatchObject({
      aspectRatio: '16:9',
      assetKind: 'scene',
      subjectName: '草料场',
      negativePrompt: library.ASSET_NEGATIVE,
    });
    expect(sent.prompt.startsWith('场景图：风雪中的草料场')).toBe(true);
  });

  it('a refined look replaces the text of the chapter it was asked for; a failure says why', async () => {
    const b = bibleWith(['林冲', '林娘子']);
    putDoc('b1', 1, b);
    await fetch(`${standin.url}/api/v1/standin/llm/script`, {
      method: 'POST',
      headers: controlHeaders(standin.controlSecret),
      body: JSON.stringify([
        { match: '【角色名】林冲', content: '「国字脸，卧蚕眉，丹凤眼」', times: 1 },
        { match: '【角色名】林冲', code: 4021, message: '积分不足，请充值' },
      ]),
    });
    const out = await actions.refineLook(job(b));
    expect(out).toMatchObject({ kind: 'done' });
    expect(storedBible('b1').characters.map((c) => c.style)).toEqual(['国字脸，卧蚕眉，丹凤眼', LOOK]);
    const failed = await actions.refineLook(job(b));
    expect(actions.outcomeNotice('refine', '林冲', failed)).toEqual({
      type: 'warning',
      message: '细化失败：模型调用失败：积分不足，请充值',
    });
  });
});
