// Story-bible derivation and look refinement: the source text, the reply parsing and cleaning as
// tables, and the two model calls against the stand-in service over loopback.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useStandin } from '../../../../tests/standin/fixture';
import { MemoryStorage } from '../../../../tests/standin/memoryStorage';
import { freshPage } from '../../../../tests/kits/standinTestKit';
import { controlHeaders } from '../../../../tests/standin/control';
import type * as DeriveModule from './bibleDerive';

const { standin, control } = useStandin();

const BLANK =
  '模型这次没有返回任何内容（多半是输出被中断）—— 直接重试一次；若连续这样，请到系统设置里看 AI 服务状态';
const UNUSABLE = '模型这次没给出可用的剧情设定 —— 返回的内容不是能用的设定集，直接重试一次通常就好';

let storage: MemoryStorage;
let derive: typeof DeriveModule;

interface ChapterIn {
  no: number;
  title?: string;
  content: string;
}

function putBook(id: string, chapters: ChapterIn[], extra: Record<string, unknown> = {}) {
  const list = JSON.parse(storage.getItem('quorix_novels') ?? '[]') as unknown[];
  list.push({
    id,
    title: '雨夜',
    category: '未分类',
    synopsis: '',
    createdAt: '2025-01-01T00:00:00.000Z',
    updatedAt: '2025-01-01T00:00:00.000Z',
    ...extra,
    chapters: chapters.map((c) => ({ title: '', wordCount: 0, ...c })),
  });
  storage.setItem('quorix_novels', JSON.stringify(list));
}

function storedBibles(): Record<string, { bible: Record<string, unknown>; createdAt: string }> {
  return JSON.parse(storage.getItem('quorix_bibles') ?? '{}') as never;
}

async function script(rules: unknown[]) {
  const res = await fetch(`${standin.url}/api/v1/standin/llm/script`, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
    body: JSON.stringify(rules),
  });
  expect(res.status).toBe(200);
}

async function chatBodies(): Promise<Record<string, unknown>[]> {
  return (await control.log())
    .filter((e) => e.path === '/api/v1/llm/chat')
    .map((e) => JSON.parse(e.body) as Record<string, unknown>);
}

const BIBLE_JSON = JSON.stringify({
  characters: [
    { name: '林冲', role: 'lead', gender: 'male', style: '方脸浓眉，豹头环眼，燕颔虎须，身材魁梧' },
    { name: '林娘子', role: 'support', gender: '女', style: '瓜子脸，柳叶眉，樱桃小嘴，肤色白皙' },
  ],
  scenes: [{ name: '草料场', desc: '风雪中的草料场，破败的茅屋', usedIn: ['第1章'] }],
  style: { genre: '武侠', era: '北宋', look: '写实', palette: '冷灰', suffix: '电影感' },
});

/**
 * Holds the page's answers from `path` on their way back until `release` is called; `came` is
 * settled once the first such answer has arrived (the model has been asked and has answered).
 */
function holdAnswers(path: string): { came: Promise<void>; release(): void } {
  const realFetch = globalThis.fetch;
  let release!: () => void;
  let arrived!: () => void;
  const gate = new Promise<void>((r) => (release = r));
  const came = new Promise<void>((r) => (arrived = r));
  vi.spyOn(globalThis, 'fetch').mockImplementation(async (input, init) => {
    const res = await realFetch(input, init);
    const url = input instanceof Request ? input.url : String(input);
    if (new URL(url).pathname === path) {
      arrived();
      await gate;
    }
    return res;
  });
  return { came, release };
}

beforeEach(async () => {
  const page = await freshPage(standin.url);
  storage = page.storage;
  await control.clearLog();
  await fetch(`${standin.url}/api/v1/standin/llm/reset`, {
    method: 'POST',
    headers: controlHeaders(standin.controlSecret),
  });
  derive = await import('./bibleDerive');
});

afterEach(() => vi.restoreAllMocks());

describe('bibleSourceText', () => {
  const long = '字'.repeat(9_000);

  it.each([
    {
      name: 'one chapter',
      chapters: [{ no: 1, title: '风雪', content: '  林冲走进草料场。 ' }],
      no: 1,
      want: { text: '第1章 风雪\n林冲走进草料场。', label: '第 1 章 · 8 字', chars: 8, midChapterCut: false },
    },
    {
      name: 'a first block cut by its heading length',
      chapters: [{ no: 2, title: '长夜', content: long }],
      no: 2,
      want: {
        text: `第2章 长夜\n${'字'.repeat(6_000 - '第2章 长夜'.length - 1)}`,
        label: `第 2 章 · ${6_000 - 7} 字`,
        chars: 6_000 - 7,
        midChapterCut: true,
        truncated: false,
      },
    },
    {
      name: 'consecutive chapters, blanks skipped, unsorted input',
      chapters: [
        { no: 3, title: 'c', content: '三' },
        { no: 1, title: 'a', content: '一' },
        { no: 2, title: 'b', content: '二' },
        { no: 4, title: 'd', content: '  ' },
      ],
      no: 0,
      want: {
        text: '第1章 a\n一\n\n第2章 b\n二\n\n第3章 c\n三',
        label: '第 1–3 章 · 3 字',
        usedNos: [1, 2, 3],
        totalChapters: 3,
      },
    },
    {
      name: 'numbers with a gap',
      chapters: [
        { no: 1, content: '一' },
        { no: 3, content: '三' },
      ],
      no: 0,
      want: { label: '第 1、3 章 · 2 字', usedNos: [1, 3] },
    },
    {
      name: 'a later block that would pass 6,000 ends the walk',
      chapters: [
        { no: 1, title: 'a', content: '一'.repeat(3_000) },
        { no: 2, title: 'b', content: '二'.repeat(2_990) },
        { no: 3, title: 'c', content: '三'.repeat(10) },
      ],
      no: 0,
      want: {
        label: '第 1 章 · 3000 字',
        usedChapters: 1,
        totalChapters: 3,
        truncated: true,
        midChapterCut: false,
        usedNos: [1],
      },
    },
    {
      name: 'a chapter without text',
      chapters: [{ no: 1, content: '' }],
      no: 1,
      want: { text: '', label: '', usedChapters: 0, totalChapters: 0, chars: 0, usedNos: [] },
    },
  ])('$name', ({ chapters, no, want }) => {
    putBook('b1', chapters);
    expect(derive.bibleSourceText('b1', no)).toMatchObject(want);
  });

  it('a missing book gives nothing', () => {
    expect(derive.bibleSourceText('nope', 1)).toBeNull();
  });

  it('the truncation header stays in the message builder for a longer text', () => {
    const msg = derive.bibleUserMessage('字'.repeat(6_001), '');
    expect(msg.startsWith('【小说正文（已截断，仅勘定前 6000 字）】\n')).toBe(true);
    expect(msg.endsWith(`${'字'.repeat(6_000)}\n\n请输出设定集 JSON。`)).toBe(true);
    expect(derive.bibleUserMessage('正文', '【题材锚】x')).toBe(
      '【题材锚】x\n【小说正文】\n正文\n\n请输出设定集 JSON。（记住：题材与年代按上面给的锚走，人物造型必须符合它。）',
    );
  });

  it('the object the derivation prompt shows the model is one the page reads back as a bible', () => {
    const lines = derive.BIBLE_DERIVE_PROMPT.split('\n');
    const sample = lines.slice(lines.indexOf('{'), lines.indexOf('}') + 1).join('\n');
    const bible = derive.parseBibleReply(sample);
    expect(bible?.characters.map((c) => c.name)).toEqual(['角色名']);
    expect(bible?.scenes.map((c) => [c.name, c.usedIn])).toEqual([['场景名', ['第1章', '第3章']]]);
    expect(bible?.style.suffix).toBeTruthy();
  });

  it('a look written as the refinement prompt asks (one line, no quotes, no numbering) is kept whole', () => {
    expect(derive.LOOK_REFINE_PROMPT).toContain('不要引号、不要换行、不要加序号');
    const look = '方脸浓眉，豹头环眼，燕颔虎须，四十上下，肤色黝黑，身材魁梧，短须如戟';
    expect(derive.cleanRefinedLook(look)).toBe(look);
    expect(derive.cleanRefinedLook(`「${look}」`)).toBe(look);
  });
});

describe('parseBibleReply', () => {
  it.each([
    { name: 'fenced JSON', reply: '```json\n' + BIBLE_JSON + '\n```', chars: 2 },
    { name: 'JSON inside prose', reply: `好的，设定集如下：${BIBLE_JSON} 希望有帮助`, chars: 2 },
    { name: 'only a style suffix', reply: '{"style":{"suffix":"电影感"}}', chars: 0 },
    {
      name: 'duplicates keep the first',
      reply: '{"characters":[{"name":"甲","style":"一"},{"name":"甲","style":"二"}]}',
      chars: 1,
    },
    { name: 'blank', reply: '  \n', chars: null },
    { name: 'cut off after a whole entry keeps it', reply: BIBLE_JSON.slice(0, 120), chars: 1 },
    { name: 'cut off inside a text', reply: '{"characters": [{"name": "林冲", "style": "方脸', chars: null },
    { name: 'an object that is no bible', reply: '{"answer":"我不知道"}', chars: null },
    { name: 'a list', reply: '[{"characters":[]}]', chars: null },
    { name: 'everything empty', reply: '{"characters":[],"scenes":[],"style":{"suffix":""}}', chars: null },
  ])('$name', ({ reply, chars }) => {
    const b = derive.parseBibleReply(reply);
    if (chars === null) expect(b).toBeNull();
    else expect(b?.characters).toHaveLength(chars);
  });
});

describe('cleanRefinedLook', () => {
  it.each([
    ['```text\n方脸浓眉，虎须\n```', '方脸浓眉，虎须'],
    ['```\n方脸\n```', '方脸'],
    ['「方脸浓眉」', '方脸浓眉'],
    ['"『方脸』"', '方脸'],
    ['描述：方脸浓眉', '方脸浓眉'],
    ['描述: 方脸', '方脸'],
    ['「」', ''],
    ['  方脸  ', '方脸'],
  ])('%j → %j', (reply, want) => expect(derive.cleanRefinedLook(reply)).toBe(want));
});

describe('deriveBible against the stand-in', () => {
  const CHAPTER = { no: 1, title: '风雪', content: '林冲踏雪来到草料场，推开破门。' };

  it.each([
    { name: 'fenced JSON', rule: { content: '```json\n' + BIBLE_JSON + '\n```' }, error: null },
    { name: 'JSON inside prose', rule: { content: `设定集：\n${BIBLE_JSON}\n（完）` }, error: null },
    {
      name: 'cut-off JSON',
      rule: { content: '{"characters": [{"name": "林冲", "style": "方脸' },
      error: UNUSABLE,
    },
    { name: 'blank', rule: { content: '   ' }, error: BLANK },
    { name: 'an object that is no bible', rule: { content: '{"ok":true}' }, error: UNUSABLE },
    {
      name: 'credits run out',
      rule: { code: 4021, message: '积分不足，请充值' },
      error: '模型调用失败：积分不足，请充值',
    },
  ])('$name', async ({ rule, error }) => {
    putBook('b1', [CHAPTER]);
    await script([{ match: '草料场', ...rule }]);
    const r = await derive.deriveBible('b1', 1);
    if (error === null) {
      expect(r.ok).toBe(true);
      if (!r.ok) return;
      expect(r.persisted).toBe(true);
      expect(r.doc.sourceLabel).toBe('第 1 章 · 15 字');
      expect(r.doc.title).toBe('雨夜');
      const stored = storedBibles().b1.bible as {
        characters: { name: string; locked?: boolean; gender?: string }[];
      };
      expect(stored.characters.map((c) => [c.name, c.gender, c.locked])).toEqual([
        ['林冲', 'male', true],
        ['林娘子', 'female', true],
      ]);
    } else {
      expect(r).toEqual({ ok: false, error });
      expect(storedBibles().b1).toBeUndefined();
    }
  });

  it('a dropped connection answers with the call failure, nothing stored', async () => {
    putBook('b1', [CHAPTER]);
    await script([{ match: '草料场', drop: true }]);
    const r = await derive.deriveBible('b1');
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(/^模型调用失败：.+/);
    expect(storedBibles().b1).toBeUndefined();
  });

  it.each([
    { name: 'no book id', book: null, id: '  ', no: 1, error: '没有指定要勘定哪本书' },
    { name: 'a missing book', book: null, id: 'gone', no: 1, error: '找不到这本书 —— 可能已经被删掉了' },
    {
      name: 'an empty chapter',
      book: [{ no: 1, content: '' }],
      id: 'b1',
      no: 1,
      error: '第 1 章还没有正文 —— 先回「故事创作」写点内容再来勘定',
    },
    {
      name: 'chapter 2.9 reads as 2',
      book: [{ no: 1, content: '有' }],
      id: 'b1',
      no: 2.9,
      error: '第 2 章还没有正文 —— 先回「故事创作」写点内容再来勘定',
    },
  ])('refused before any call: $name', async ({ book, id, no, error }) => {
    if (book) putBook('b1', book);
    expect(await derive.deriveBible(id, no)).toEqual({ ok: false, error });
    expect(await chatBodies()).toEqual([]);
  });

  it('sends the anchor, the token limit, thinking disabled, the default temperature and no billing', async () => {
    putBook('b1', [CHAPTER], { category: '都市' });
    putBook('b2', [CHAPTER], { category: '未分类' });
    await script([{ match: '草料场', content: BIBLE_JSON }]);
    expect((await derive.deriveBible('b1')).ok).toBe(true);
    expect((await derive.deriveBible('b2')).ok).toBe(true);
    const [withAnchor, without] = await chatBodies();
    expect(withAnchor).toMatchObject({ temperature: 0.8, maxTokens: 8192, thinking: 'disabled' });
    expect('billChars' in withAnchor || 'billMode' in withAnchor).toBe(false);
    const messages = withAnchor.messages as { role: string; content: string }[];
    expect(messages[0]).toEqual({ role: 'system', content: derive.BIBLE_DERIVE_PROMPT });
    expect(messages[1].content.split('\n')[0]).toBe('【题材锚】题材：都市（用户指定，必须遵守）');
    const plain = (without.messages as { content: string }[])[1].content;
    expect(plain.startsWith('【小说正文】\n第1章 风雪\n')).toBe(true);
    expect(plain.endsWith('\n\n请输出设定集 JSON。')).toBe(true);
  });

  it('the previous genre, era and brief anchor a chapter derived from chapter 1', async () => {
    putBook('b1', [CHAPTER, { no: 2, title: '夜奔', content: '林冲夜奔梁山，草料场已成灰烬。' }], {
      category: '都市',
    });
    await script([{ match: '草料场', content: BIBLE_JSON }]);
    const bibles = await import('@/stores/bibles');
    bibles.saveBibleDoc({
      bookId: 'b1',
      chapterNo: 1,
      title: '雨夜',
      sourceLabel: '',
      elapsedMs: 0,
      createdAt: '2025-02-01T00:00:00.000Z',
      updatedAt: '',
      bible: {
        characters: [{ name: '林冲', style: 'x', characterId: 'c1' }],
        scenes: [],
        style: { look: '', palette: '', suffix: '', genre: '武侠', era: '北宋', brief: '冷峻\n写实' },
      },
    });
    const r = await derive.deriveBible('b1', 2);
    expect(r.ok).toBe(true);
    const user = ((await chatBodies())[0].messages as { content: string }[])[1].content;
    expect(user.split('\n')[0]).toBe('【题材锚】冷峻，写实（用户指定，必须遵守）');
    const stored = storedBibles()['b1::2'];
    expect(stored.createdAt).not.toBe('2025-02-01T00:00:00.000Z');
    expect(stored.bible).toMatchObject({ style: { genre: '武侠', era: '北宋', brief: '冷峻\n写实' } });
    expect((stored.bible.characters as { characterId?: string }[])[0].characterId).toBe('c1');
  });

  it('a refused write is still returned, with persisted false', async () => {
    putBook('b1', [CHAPTER]);
    await script([{ match: '草料场', content: BIBLE_JSON }]);
    const setItem = storage.setItem.bind(storage);
    vi.spyOn(storage, 'setItem').mockImplementation((k, v) => {
      if (k === 'quorix_bibles') throw new DOMException('full', 'QuotaExceededError');
      setItem(k, v);
    });
    const r = await derive.deriveBible('b1');
    expect(r.ok && r.persisted).toBe(false);
    expect(r.ok && r.doc.bible.characters).toHaveLength(2);
    expect(storage.getItem('quorix_bibles')).toBeNull();
  });

  it('merges into the document as stored when the answer arrives (edits during the call are kept)', async () => {
    putBook('b1', [CHAPTER]);
    const bibles = await import('@/stores/bibles');
    const base = {
      bookId: 'b1',
      chapterNo: 1,
      title: '雨夜',
      sourceLabel: '',
      elapsedMs: 0,
      createdAt: '2025-02-01T00:00:00.000Z',
      updatedAt: '',
    };
    bibles.saveBibleDoc({
      ...base,
      bible: {
        characters: [{ name: '林冲', style: '旧' }],
        scenes: [],
        style: { look: '', palette: '', suffix: '' },
      },
    });
    await script([{ match: '草料场', content: BIBLE_JSON }]);
    const answer = holdAnswers('/api/v1/llm/chat');
    const running = derive.deriveBible('b1');
    await answer.came;
    // While the model runs, the user links a portrait, unlocks a face and writes a style text.
    bibles.saveBibleDoc({
      ...base,
      bible: {
        characters: [{ name: '林冲', style: '旧', characterId: 'c-new' }],
        scenes: [{ name: '草料场', desc: '', usedIn: [], assetId: 'a-new' }],
        style: { look: '', palette: '', suffix: '', brief: '我写的总纲' },
      },
    });
    answer.release();
    const r = await running;
    expect(r.ok).toBe(true);
    const stored = storedBibles().b1;
    expect(stored.createdAt).toBe('2025-02-01T00:00:00.000Z');
    expect(stored.bible).toMatchObject({
      characters: [
        { name: '林冲', characterId: 'c-new' },
        { name: '林娘子', locked: true },
      ],
      scenes: [{ name: '草料场', assetId: 'a-new' }],
      style: { brief: '我写的总纲', suffix: '电影感' },
    });
    expect((stored.bible.characters as { locked?: boolean }[])[0].locked).toBeUndefined();
  });
});

describe('refineCharacterLook against the stand-in', () => {
  const input = {
    name: '林冲',
    style: '八十万禁军教头',
    others: ['瓜子脸，柳叶眉', '  '],
    anchor: { genre: '武侠', era: '北宋', look: '写实' },
  };

  it.each([
    {
      name: 'quoted',
      content: '「方脸浓眉，豹头环眼，燕颔虎须」',
      want: { ok: true, style: '方脸浓眉，豹头环眼，燕颔虎须' },
    },
    {
      name: 'fenced with a lead',
      content: '```\n描述：方脸浓眉\n```',
      want: { ok: true, style: '方脸浓眉' },
    },
    {
      name: '250 characters cut to 200',
      content: '脸'.repeat(250),
      want: { ok: true, style: '脸'.repeat(200) },
    },
    { name: 'blank', content: ' ', want: { ok: false, error: BLANK } },
    {
      name: 'nothing left after cleaning',
      content: '「」',
      want: { ok: false, error: '模型给的内容是空的 —— 直接重试一次通常就好' },
    },
  ])('$name', async ({ content, want }) => {
    await script([{ match: '林冲', content }]);
    expect(await derive.refineCharacterLook(input)).toEqual(want);
  });

  it('a failure code answers with its message; the request carries the refinement settings', async () => {
    await script([{ match: '林冲', code: 4021, message: '积分不足，请充值' }]);
    expect(await derive.refineCharacterLook(input)).toEqual({
      ok: false,
      error: '模型调用失败：积分不足，请充值',
    });
    const [body] = await chatBodies();
    expect(body).toMatchObject({ temperature: 0.7, maxTokens: 512, thinking: 'disabled' });
    expect('billChars' in body).toBe(false);
    const messages = body.messages as { content: string }[];
    expect(messages[0].content).toBe(derive.LOOK_REFINE_PROMPT);
    expect(messages[1].content).toBe(
      [
        '【题材锚】题材：武侠；年代：北宋（用户指定，必须遵守）',
        '【角色名】林冲',
        '【现有描述】八十万禁军教头',
        '【同章其他角色的描述（务必与他/她们写得明显不同，不要出现相同的句式或词）】',
        '· 瓜子脸，柳叶眉',
        '请只输出改写后的这一段描述。',
      ].join('\n'),
    );
  });

  it('a dropped connection answers ok false', async () => {
    await script([{ match: '未命名', drop: true }]);
    const r = await derive.refineCharacterLook({ name: '', style: '', others: [], anchor: null });
    expect(r.ok).toBe(false);
    if (!r.ok) expect(r.error).toMatch(/^模型调用失败：.+/);
    const user = ((await chatBodies())[0].messages as { content: string }[])[1].content;
    expect(user).toBe(
      '【角色名】未命名\n【现有描述】（空 —— 请按上面的要求从零写一段）\n请只输出改写后的这一段描述。',
    );
  });
});
