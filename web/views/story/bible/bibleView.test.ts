import { beforeEach, describe, expect, it } from 'vitest';
import { installMemoryStorage, type MemoryStorage } from '../../../../tests/standin/memoryStorage';
import type { Bible, BibleCharacter, BibleStyle } from '@/domain/bible';
import { STYLE_PRESETS } from '@/domain/bible';
import { applyStylePreset, styleToText } from '@/domain/bibleStyle';
import {
  applyCategory,
  batchConfirmText,
  batchEndText,
  bibleQueryOf,
  bookCharacters,
  categoryButtonShown,
  chaptersToDerive,
  commitStyleText,
  completeBible,
  completionText,
  dropDanglingLinks,
  findCharacter,
  guessGender,
  isUsableBible,
  deriveDoneText,
  lockQuota,
  placementOf,
  queryNeedsRewrite,
  readBibleQuery,
  runBatch,
  shootChoice,
  shootingRows,
  updateChapterBible,
  videoSpecLine,
} from './bibleView';

const ch = (name: string, extra: Partial<BibleCharacter> = {}): BibleCharacter => ({
  name,
  role: 'support',
  style: '',
  ...extra,
});

function bible(part: Partial<Bible> = {}): Bible {
  return { characters: [], scenes: [], style: { look: '', palette: '', suffix: '' }, ...part };
}

describe('route query', () => {
  it.each([
    { query: { book: ' b1 ', chapter: '1' }, want: { book: 'b1', chapter: 1 }, rewrite: true },
    { query: { book: 'b1' }, want: { book: 'b1', chapter: 1 }, rewrite: false },
    { query: { book: 'b1', chapter: '3' }, want: { book: 'b1', chapter: 3 }, rewrite: false },
    { query: { book: 'b1', chapter: '2.8' }, want: { book: 'b1', chapter: 2 }, rewrite: true },
    { query: { book: 'b1', chapter: '0' }, want: { book: 'b1', chapter: 1 }, rewrite: true },
    { query: { book: 'b1', chapter: 'x' }, want: { book: 'b1', chapter: 1 }, rewrite: true },
    { query: { book: ['b2', 'b3'], chapter: ['4'] }, want: { book: 'b2', chapter: 4 }, rewrite: true },
    { query: {}, want: { book: '', chapter: 1 }, rewrite: false },
    { query: { chapter: '2' }, want: { book: '', chapter: 2 }, rewrite: true },
  ])('$query', ({ query, want, rewrite }) => {
    const q = readBibleQuery(query);
    expect(q).toEqual(want);
    expect(queryNeedsRewrite(query, q.book, q.chapter)).toBe(rewrite);
  });

  it('writes book alone for chapter 1', () => {
    expect(bibleQueryOf('b1', 1)).toEqual({ book: 'b1' });
    expect(bibleQueryOf('b1', 5)).toEqual({ book: 'b1', chapter: '5' });
    expect(bibleQueryOf('', 5)).toEqual({});
  });
});

describe('isUsableBible', () => {
  it.each([
    [{ characters: [], scenes: [], style: {} }, true],
    [{ characters: [{}], scenes: [{ name: 'x' }], style: { look: '' } }, true],
    [{ characters: ['林冲'], scenes: [], style: {} }, false],
    [{ characters: [], scenes: null, style: {} }, false],
    [{ characters: [], scenes: [], style: '写实' }, false],
    [{ characters: [], scenes: [], style: [] }, false],
    [null, false],
  ])('%j → %s', (v, want) => expect(isUsableBible(v)).toBe(want));
});

describe('dropDanglingLinks', () => {
  it('drops links whose library item is gone and counts them', () => {
    const b = bible({
      characters: [ch('甲', { characterId: 'c1' }), ch('乙', { characterId: 'gone' }), ch('丙')],
      scenes: [
        { name: 's', desc: '', usedIn: [], assetId: 'gone-a' },
        { name: 't', desc: '', usedIn: [], assetId: 'a1' },
      ],
    });
    const out = dropDanglingLinks(
      b,
      (id) => id === 'c1',
      (id) => id === 'a1',
    );
    expect(out.dropped).toBe(2);
    expect(out.bible.characters.map((c) => c.characterId)).toEqual(['c1', undefined, undefined]);
    expect('characterId' in out.bible.characters[1]).toBe(false);
    expect(out.bible.scenes.map((s) => s.assetId)).toEqual([undefined, 'a1']);
  });
});

describe('commitStyleText', () => {
  const structured: BibleStyle = { look: '写实', palette: '冷灰', suffix: '电影感', genre: '武侠' };
  const asText = styleToText(structured);
  it.each([
    { name: 'unchanged text', style: structured, text: '随便', saved: '随便', want: null },
    {
      name: 'the structured style as text drops the brief',
      style: { ...structured, brief: '旧总纲' },
      text: asText,
      saved: '旧总纲',
      want: structured,
    },
    {
      name: 'the structured style as text without a brief',
      style: structured,
      text: `${asText}\n`,
      saved: '',
      want: null,
    },
    {
      name: 'empty clears the style',
      style: { ...structured, era: '北宋', brief: 'x' },
      text: '  \n',
      saved: 'x',
      want: { look: '', palette: '', suffix: '' },
    },
    {
      name: 'the current brief',
      style: { ...structured, brief: '我的' },
      text: ' 我的 ',
      saved: '别的',
      want: null,
    },
    {
      name: 'anything else becomes the brief',
      style: structured,
      text: ' 新的总纲\n第二行 ',
      saved: asText,
      want: { ...structured, brief: '新的总纲\n第二行' },
    },
  ])('$name', ({ style, text, saved, want }) => {
    const out = commitStyleText(style, text, saved);
    expect(out.changed).toBe(want !== null);
    expect(out.style).toEqual(want ?? style);
  });

  it('a preset keeps the 题材 and 年代 lines and becomes the brief', () => {
    const ink = STYLE_PRESETS[4];
    const text = applyStylePreset('题材：武侠\n年代：北宋\n画面质感：写实', ink);
    const out = commitStyleText(structured, text, asText);
    expect(out.style.brief?.split('\n').slice(0, 2)).toEqual(['题材：武侠', '年代：北宋']);
  });
});

describe('category button', () => {
  it.each([
    { category: '都市', text: '画面质感：写实', shown: true, applied: '题材：都市\n画面质感：写实' },
    { category: '都市', text: '题材：都市', shown: false, applied: '题材：都市' },
    {
      category: '都市',
      text: '年代：现代\n题材 : 古装\n色调：暖',
      shown: true,
      applied: '年代：现代\n题材：都市\n色调：暖',
    },
    { category: '都市', text: '', shown: true, applied: '题材：都市' },
    { category: '未分类', text: '', shown: false, applied: '题材：未分类' },
    { category: ' ', text: '', shown: false, applied: '题材：' },
  ])('$category on $text', ({ category, text, shown, applied }) => {
    expect(categoryButtonShown(category, text)).toBe(shown);
    expect(applyCategory(text, category)).toBe(applied);
  });
});

describe('guessGender', () => {
  it.each([
    ['瓜子脸的少女，柳叶眉', 'female'],
    ['二十出头的姑娘', 'female'],
    ['深闺里的大家闺秀', 'female'],
    ['满脸络腮胡的壮汉', 'male'],
    ['清秀少年，剑眉', 'male'],
    ['寺里的老僧', 'male'],
    ['少年和少女', 'other'],
    ['高个子，方脸', 'other'],
    ['', 'other'],
  ])('%s → %s', (look, want) => expect(guessGender(look)).toBe(want));
});

describe('one-click completion and the lock quota', () => {
  it.each([
    { name: 'five unlocked: the first four locked', locks: [0, 0, 0, 0, 0], want: [1, 1, 1, 1, 0], now: 4 },
    { name: 'two locked already', locks: [0, 1, 0, 1, 0, 0], want: [1, 1, 1, 1, 0, 0], now: 2 },
    { name: 'five locked stay', locks: [1, 1, 1, 1, 1], want: [1, 1, 1, 1, 1], now: 0 },
    { name: 'none', locks: [], want: [], now: 0 },
  ])('$name', ({ locks, want, now }) => {
    const b = bible({ characters: locks.map((l, i) => ch(`角${i}`, l ? { locked: true } : {})) });
    const out = completeBible(b);
    expect(out.bible.characters.map((c) => (c.locked ? 1 : 0))).toEqual(want);
    expect(out.lockedNow).toBe(now);
  });

  it('counts the pictures still missing', () => {
    const b = bible({
      characters: [ch('甲', { characterId: 'c' }), ch('乙')],
      scenes: [{ name: 's', desc: '', usedIn: [] }],
    });
    expect(completeBible(b).missingPictures).toBe(2);
    expect(completionText(2)).toBe(
      '补好了不花钱的项（锁脸名额）；还有 2 张图要你自己点「AI 生成」—— 出图按张计费，不代你花',
    );
    expect(completionText(0)).toBe('都齐了，可以开机拍');
  });

  it.each([
    [3, 0, '锁脸 3/4', 'ok'],
    [4, 0, '锁脸 4/4', 'full'],
    [5, 0, '锁脸 5/4', 'over'],
    [0, 2, '锁脸 0/4（另有 2 个待配定妆照）', 'ok'],
    [1, 3, '锁脸 1/4（另有 3 个待配定妆照）', 'full'],
  ])('%i locked with a portrait, %i without → %s (%s)', (n, waiting, text, state) => {
    const b = bible({
      characters: [
        ...Array.from({ length: n }, (_, i) => ch(`角${i}`, { locked: true, characterId: `c${i}` })),
        ...Array.from({ length: waiting }, (_, i) => ch(`待${i}`, { locked: true })),
      ],
    });
    expect(lockQuota(b)).toEqual({ text, state });
  });

  it.each([
    [12_345, '勘定完成（12.3 秒）'],
    [60, '勘定完成（0.1 秒）'],
    [0, '勘定完成'],
    [40, '勘定完成'],
  ])('%i ms → %s', (ms, text) => expect(deriveDoneText(ms)).toBe(text));
});

describe('the book list', () => {
  it.each<[string, string[], number]>([
    ['punctuation counts', ['你好，世界！'], 6],
    ['Latin letters one by one, blanks not', ['Hi there'], 7],
    ['an emoji is one', ['雨🌧'], 2],
    ['over the chapters, line breaks not', ['第一章\n正文', '二'], 6],
  ])('%s', (_n, contents, want) => {
    const chapters = contents.map((content, i) => ({ no: i + 1, title: '', content }));
    expect(bookCharacters({ chapters } as never)).toBe(want);
  });
});

describe('batch derivation', () => {
  it('chapters without their own document, in order', () => {
    const book = { chapters: [{ no: 3 }, { no: 1 }, { no: 2 }, { no: 4 }] as never };
    expect(chaptersToDerive(book, (no) => no === 2)).toEqual([1, 3, 4]);
  });

  it('runs one chapter at a time and collects failures', async () => {
    let running = 0;
    let most = 0;
    const seen: string[] = [];
    const out = await runBatch(
      [1, 2, 3],
      async (no) => {
        running++;
        most = Math.max(most, running);
        await new Promise((r) => setTimeout(r, 5));
        running--;
        if (no === 3) throw new Error('boom');
        return { ok: no !== 2 };
      },
      { onProgress: (s) => seen.push(`${s.done}/${s.total}:${s.failed.join(',')}:${s.running}`) },
    );
    expect(most).toBe(1);
    expect(out).toMatchObject({ running: false, done: 1, total: 3, failed: [2, 3], stoppedEarly: false });
    expect(seen).toEqual(['0/3::true', '1/3::true', '1/3:2:true', '1/3:2,3:true', '1/3:2,3:false']);
  });

  it('stops before the next chapter once asked', async () => {
    const called: number[] = [];
    let leave = false;
    const out = await runBatch(
      [1, 2, 3],
      async (no) => {
        called.push(no);
        leave = true; // the user leaves while the first chapter runs
        return { ok: true };
      },
      { stopped: () => leave },
    );
    expect(called).toEqual([1]);
    expect(out).toMatchObject({ done: 1, stoppedEarly: true });
  });

  it('confirm and end texts', () => {
    expect(batchConfirmText('', [1, 3]).split('\n')[0]).toBe(
      '会一章一章地勘定《这本书》里还没勘定的 2 章：第 1 章、第 3 章。',
    );
    expect(batchConfirmText('雨夜', [2]).split('\n')[1]).toBe('');
    expect(batchEndText('雨夜', 3, [2])).toBe(
      '勘定结束，但有 1 章没成功（第 2 章） —— 可以切到那一章单独点「勘定第 N 章」重试',
    );
    expect(batchEndText('雨夜', 3, [])).toBe('《雨夜》这 3 章都勘定好了');
  });
});

describe('what shooting will use', () => {
  it.each([
    { name: 'no models', caps: {}, want: '' },
    {
      name: 'one priced model',
      caps: { videoModels: [{ label: '标准', current: false, listCreditsPerSec: 1.25 }] },
      want: '标准 · 1.3 积分/秒',
    },
    {
      name: 'the current one of several',
      caps: {
        videoModels: [
          { label: 'A', current: false, listCreditsPerSec: 1 },
          { label: 'B', current: true, listCreditsPerSec: 0 },
        ],
      },
      want: '自动优选 · B',
    },
    {
      name: 'the first when none is current',
      caps: {
        videoModels: [
          { label: 'A', current: false, listCreditsPerSec: 2 },
          { label: 'B', current: false, listCreditsPerSec: 1 },
        ],
      },
      want: '自动优选 · A · 2.0 积分/秒',
    },
    { name: 'nothing', caps: null, want: '' },
  ])('spec line: $name', ({ caps, want }) => expect(videoSpecLine(caps as never)).toBe(want));

  it('rows: the first locked linked character, the first linked scene, the style label', () => {
    const b = bible({
      characters: [ch('甲', { characterId: 'c1' }), ch('乙', { characterId: 'c2', locked: true })],
      scenes: [
        { name: 's', desc: '', usedIn: [] },
        { name: '草料场', desc: '', usedIn: [], assetId: 'a' },
      ],
      style: { look: '', palette: '', suffix: '', brief: '字'.repeat(30) },
    });
    expect(shootingRows(b, '标准')).toEqual([
      { label: '首帧', value: '@乙（定妆照 · 锁脸）', empty: false },
      { label: '场景', value: '@草料场（场景图）', empty: false },
      { label: '总纲', value: `${'字'.repeat(28)}…`, empty: false },
      { label: '出片规格', value: '标准', empty: false },
    ]);
    expect(
      shootingRows(bible({ style: { look: '', palette: '', suffix: '' } }), '').map((r) => r.value),
    ).toEqual(['还没有锁脸的角色', '还没有配图的场景', '还没有视觉总纲']);
    expect(shootingRows(bible({ characters: [ch('甲', { characterId: 'c1' })] }), '')[0].value).toBe(
      '@甲（定妆照 · 锁脸）',
    );
  });

  it.each([
    { chapters: [], current: 1, want: { kind: 'go', chapterNo: 0 } },
    { chapters: [{ no: 3 }], current: 1, want: { kind: 'go', chapterNo: 3 } },
    { chapters: [{ no: 1 }, { no: 2 }], current: 2, want: { kind: 'choose', preselect: 2 } },
    { chapters: [{ no: 4 }, { no: 5 }], current: 1, want: { kind: 'choose', preselect: 4 } },
  ])('chapter choice for $chapters', ({ chapters, current, want }) => {
    expect(shootChoice({ chapters } as never, current)).toEqual(want);
  });

  it('placement of generated pictures', () => {
    const book = {
      title: ' 雨夜 ',
      chapters: [
        { no: 2, title: '夜奔' },
        { no: 3, title: '' },
      ],
    } as never;
    expect(placementOf(book, '', 2)).toEqual({ workTitle: '雨夜', chapterNo: 2, chapterTitle: '夜奔' });
    expect(placementOf(book, '', 3)).toEqual({ workTitle: '雨夜', chapterNo: 3, chapterTitle: '第3章' });
    expect(placementOf(null, '存档标题', 1)).toEqual({
      workTitle: '存档标题',
      chapterNo: 1,
      chapterTitle: '第1章',
    });
  });
});

describe('updateChapterBible', () => {
  let storage: MemoryStorage;
  beforeEach(() => {
    storage = installMemoryStorage();
  });

  const put = (key: string, b: unknown) => {
    const set = JSON.parse(storage.getItem('quorix_bibles') ?? '{}') as Record<string, unknown>;
    set[key] = {
      bookId: 'b',
      chapterNo: 1,
      title: 't',
      sourceLabel: '',
      elapsedMs: 0,
      createdAt: '',
      updatedAt: '',
      bible: b,
    };
    storage.setItem('quorix_bibles', JSON.stringify(set));
  };
  const stored = (key: string) =>
    (JSON.parse(storage.getItem('quorix_bibles') ?? '{}') as Record<string, { bible: Bible }>)[key]?.bible;

  it('changes the stored document of the named chapter, not another', () => {
    put('b', bible({ characters: [ch('甲')] }));
    put('b::2', bible({ characters: [ch('甲'), ch('乙')] }));
    const out = updateChapterBible('b', 2, (b) => {
      const c = findCharacter(b, '甲', 0)!;
      c.characterId = 'c9';
      return true;
    });
    expect(out.status).toBe('stored');
    expect(stored('b::2').characters[0].characterId).toBe('c9');
    expect(stored('b').characters[0].characterId).toBeUndefined();
  });

  it.each([
    { name: 'no document', setup: () => undefined, want: 'missing' },
    { name: 'an unusable document', setup: () => put('b', { characters: 'x' }), want: 'missing' },
    { name: 'a change that changes nothing', setup: () => put('b', bible()), want: 'unchanged' },
  ])('$name', ({ setup, want }) => {
    setup();
    expect(updateChapterBible('b', 1, () => false).status).toBe(want);
  });

  it('a refused write says so', () => {
    put('b', bible({ characters: [ch('甲')] }));
    storage.setItem = () => {
      throw new DOMException('full', 'QuotaExceededError');
    };
    const out = updateChapterBible('b', 1, (b) => {
      b.characters[0].locked = true;
      return true;
    });
    expect(out).toMatchObject({ status: 'stored', persisted: false });
  });

  it('finds a character by name, else by index', () => {
    const b = bible({ characters: [ch('甲'), ch('乙')] });
    expect(findCharacter(b, '乙', 0)?.name).toBe('乙');
    expect(findCharacter(b, '丙', 1)?.name).toBe('乙');
    expect(findCharacter(b, '丙', 5)).toBeNull();
  });
});
