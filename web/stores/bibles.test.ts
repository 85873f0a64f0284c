// Story-bible storage and the two-way cloud sync against the stand-in service over loopback.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createHash } from 'node:crypto';
import { useStandin } from '../../tests/standin/fixture';
import type { MemoryStorage } from '../../tests/standin/memoryStorage';
import { freshPage } from '../../tests/kits/standinTestKit';

const { standin, control } = useStandin();
let storage: MemoryStorage;

/** The store module of the running test: its pushes still waiting are dropped when the test ends,
 *  or they would land later under the next test's session. */
let current: typeof import('./bibles') | null = null;

afterEach(() => {
  current?.cancelPendingBiblePushes();
  current = null;
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function fresh(options: { signedIn?: boolean; userId?: string } = {}) {
  const page = await freshPage(standin.url);
  storage = page.storage;
  const api = page.api;
  await control.clearFaults();
  await control.clearLog();
  const user = (await import('./user')).useUserStore();
  if (options.signedIn !== false) {
    user.applySession(await control.issueToken(options.userId ?? `u-${Math.random()}`), { id: 'u' } as never);
  }
  const bibles = await import('./bibles');
  current = bibles;
  return { api, bibles, user };
}

/** The answers to the page's requests for `path`, each settled once its body has been read. */
function answersTo(path: string): Promise<unknown>[] {
  const answers: Promise<unknown>[] = [];
  const fetch = globalThis.fetch;
  vi.spyOn(globalThis, 'fetch').mockImplementation((input, init) => {
    const answer = fetch(input, init);
    if (String(input).includes(path))
      answers.push(answer.then((r) => r.clone().text()).catch(() => undefined));
    return answer;
  });
  return answers;
}

const sha = (t: string) => createHash('sha256').update(t, 'utf8').digest('hex');

function doc(bookId: string, chapterNo: number, updatedAt: string, name: string) {
  return {
    bookId,
    chapterNo,
    title: '雨夜',
    sourceLabel: `第${chapterNo}章 · 1200 字`,
    elapsedMs: 10,
    createdAt: '2025-03-01T00:00:00.000Z',
    updatedAt,
    bible: { characters: [{ name }], scenes: [], style: { look: '电影感' } },
  };
}

function storeLocal(docs: ReturnType<typeof doc>[]) {
  const set: Record<string, unknown> = {};
  for (const d of docs) set[d.chapterNo === 1 ? d.bookId : `${d.bookId}::${d.chapterNo}`] = d;
  storage.setItem('quorix_bibles', JSON.stringify(set));
}

const local = () =>
  JSON.parse(storage.getItem('quorix_bibles') ?? '{}') as Record<string, ReturnType<typeof doc>>;

/** Puts a document into the cloud the way another computer's push does. */
async function cloudPut(api: typeof import('../api/index'), key: string, d: object, time: number) {
  const text = JSON.stringify(d);
  const blob = await api.apiPost<{ hash: string; bytes: number }>('/api/v1/bible/blob', { data: text });
  const ref = { v: 2, kind: 'ref', blob: blob.hash, bytes: blob.bytes, title: '雨夜', clientUpdatedAt: time };
  await api.apiPost('/api/v1/bible/save', {
    bookId: key,
    title: '雨夜',
    data: JSON.stringify(ref),
    clientUpdatedAt: time,
  });
  return text;
}

async function cloudList(api: typeof import('../api/index')) {
  return (
    await api.apiGet<{ items: { bookId: string; data: string; clientUpdatedAt: number }[] }>(
      '/api/v1/bible/list',
    )
  ).items;
}

describe('document keys and local storage', () => {
  it.each([
    ['b1', 1, 'b1'],
    ['  b1 ', 2, 'b1::2'],
    ['b1', 0, 'b1'],
    ['b1', 3.7, 'b1::3'],
    ['b1', 'x', 'b1'],
  ])('book %j chapter %j is stored under %j', async (id, no, key) => {
    const { bibles } = await fresh({ signedIn: false });
    expect(bibles.bibleDocKey(id, no)).toBe(key);
  });

  it.each([
    ['b1::02', { bookId: 'b1', chapterNo: 2 }, 'b1::2'],
    ['b1::1', { bookId: 'b1::1', chapterNo: 1 }, 'b1::1'],
    ['::5', { bookId: '::5', chapterNo: 1 }, '::5'],
    ['a::b::3', { bookId: 'a::b', chapterNo: 3 }, 'a::b::3'],
  ])('key %j reads back as %j', async (key, parsed, normal) => {
    const { bibles } = await fresh({ signedIn: false });
    expect(bibles.parseBibleKey(key)).toEqual(parsed);
    expect(bibles.normalizeBibleKey(key)).toBe(normal);
  });

  it('an untouched copy of chapter 1 is absent for chapter 2 and offered as its draft', async () => {
    const { bibles } = await fresh({ signedIn: false });
    const one = doc('b1', 1, '2025-03-01T00:00:00.000Z', '林晚');
    storeLocal([one, { ...one, chapterNo: 2 }]);
    expect(bibles.getBibleDoc('b1', 2)).toBeNull();
    expect(bibles.getBibleDocOrDraft('b1', 2)).toEqual({ doc: { ...one, chapterNo: 2 }, draftFrom: 1 });
    expect(bibles.getBibleDocOrDraft('b1', 1)?.draftFrom).toBe(0);
    storage.setItem('quorix_bibles', '[1,2]');
    expect(bibles.getBibleDoc('b1')).toBeNull();
  });

  it('three saves within a second push once, 1.2 s after the last', async () => {
    const { bibles } = await fresh();
    const saves = async () => (await control.log()).filter((e) => e.path === '/api/v1/bible/save');
    const settle = async () => {
      for (let i = 0; i < 20; i++) await new Promise((r) => setImmediate(r));
    };
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    for (let i = 0; i < 3; i++) {
      expect(bibles.saveBibleDoc(doc('b1', 1, '', `v${i}`)).persisted).toBe(true);
      vi.advanceTimersByTime(300);
    }
    vi.advanceTimersByTime(1_199 - 300);
    await settle();
    expect(await saves()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    for (let i = 0; i < 200 && (await saves()).length === 0; i++) await settle();
    expect(await saves()).toHaveLength(1);
    const blob = (await control.log()).find((e) => e.path === '/api/v1/bible/blob')!;
    expect(JSON.parse(JSON.parse(blob.body).data).bible.characters).toEqual([{ name: 'v2' }]);
  });
});

describe('two-way sync', () => {
  it('pulls a newer cloud copy, pushes a local-only one and leaves an equal one unpulled', async () => {
    const { api, bibles } = await fresh();
    const older = doc('b1', 1, '2025-03-01T00:00:00.000Z', '旧');
    const equal = doc('b1', 2, '2025-03-02T00:00:00.000Z', '同');
    const mine = doc('b2', 1, '2025-03-03T00:00:00.000Z', '本机');
    storeLocal([older, equal, mine]);
    const newer = doc('b1', 1, '2025-03-01T00:00:00.000Z', '云端新');
    const newerTime = Date.parse('2025-03-05T00:00:00.000Z');
    await cloudPut(api, 'b1', newer, newerTime);
    await cloudPut(
      api,
      'b1::2',
      { ...equal, bible: { characters: [{ name: '云端同时' }], scenes: [], style: {} } },
      Date.parse(equal.updatedAt),
    );

    const r = await bibles.syncBibles();
    expect(r).toEqual({ pulled: 1, pushed: 2, skipped: 0, reached: true });
    const after = local();
    expect(after.b1!.bible.characters).toEqual([{ name: '云端新' }]);
    expect(after.b1!.updatedAt).toBe('2025-03-05T00:00:00.000Z');
    // On equal times the local document wins and refreshes the cloud copy.
    expect(after['b1::2']!.bible.characters).toEqual([{ name: '同' }]);

    const items = await cloudList(api);
    const b2 = items.find((i) => i.bookId === 'b2')!;
    const ref = JSON.parse(b2.data);
    expect(ref).toMatchObject({
      v: 2,
      kind: 'ref',
      title: '雨夜',
      clientUpdatedAt: Date.parse(mine.updatedAt),
    });
    expect(ref.blob).toBe(`sha256:${sha(JSON.stringify(mine))}`);
    // The document pulled from a blob is not pushed back.
    const pushedKeys = (await control.log())
      .filter((e) => e.path === '/api/v1/bible/save' && e.bearer)
      .map((e) => JSON.parse(e.body).bookId);
    expect(pushedKeys.slice(-2).sort()).toEqual(['b1::2', 'b2']);
  });

  it('a save made while the sync runs survives its final write', async () => {
    const { api, bibles } = await fresh();
    storeLocal([doc('b1', 1, '2025-03-01T00:00:00.000Z', '旧')]);
    await cloudPut(api, 'b1', doc('b1', 1, '', '云端'), Date.parse('2025-03-05T00:00:00.000Z'));
    await cloudPut(api, 'b9', doc('b9', 1, '', '云端另一本'), Date.parse('2025-03-05T00:00:00.000Z'));
    await control.addFault({ method: 'GET', path: '/api/v1/bible/blob/*', delayMs: 400, times: 2 });

    const running = bibles.syncBibles();
    await vi.waitFor(async () =>
      expect((await control.log()).some((e) => e.path.startsWith('/api/v1/bible/blob/'))).toBe(true),
    );
    bibles.cancelPendingBiblePushes();
    bibles.saveBibleDoc(doc('b1', 1, '', '同步中保存'));
    bibles.saveBibleDoc(doc('b3', 1, '', '同步中新建'));
    bibles.cancelPendingBiblePushes();
    const r = await running;
    expect(r).toMatchObject({ pulled: 2, reached: true });
    const after = local();
    expect(after.b1!.bible.characters).toEqual([{ name: '同步中保存' }]);
    expect(after.b3!.bible.characters).toEqual([{ name: '同步中新建' }]);
    expect(after.b9!.bible.characters).toEqual([{ name: '云端另一本' }]);
  });

  it('refuses a blob whose text does not hash to its name', async () => {
    const { api, bibles } = await fresh();
    const mine = doc('b1', 1, '2025-03-01T00:00:00.000Z', '本机');
    storeLocal([mine]);
    const text = await cloudPut(api, 'b1', doc('b1', 1, '', '云端'), Date.parse('2025-03-05T00:00:00.000Z'));
    await control.addFault({
      method: 'GET',
      path: `/api/v1/bible/blob/${sha(text)}`,
      code: 0,
      data: { text: JSON.stringify(doc('b1', 1, '', '被篡改')) },
    });
    const r = await bibles.syncBibles();
    // Skipped, and the older local copy is not pushed over the newer cloud record.
    expect(r).toEqual({ pulled: 0, pushed: 0, skipped: 1, reached: true });
    expect(local().b1).toEqual(mine);
  });

  it('moves an inline cloud record to the blob form and runs one sync at a time', async () => {
    const { api, bibles } = await fresh();
    const inline = doc('b5', 1, '', '旧格式');
    await api.apiPost('/api/v1/bible/save', {
      bookId: 'b5',
      title: '雨夜',
      data: JSON.stringify(inline),
      clientUpdatedAt: 0,
    });
    const [first, second] = await Promise.all([bibles.syncBibles(), bibles.syncBibles()]);
    expect(second).toEqual({ pulled: 0, pushed: 0, skipped: 0, reached: false });
    expect(first).toEqual({ pulled: 1, pushed: 1, skipped: 0, reached: true });
    expect(local().b5!.bible.characters).toEqual([{ name: '旧格式' }]);
    const item = (await cloudList(api)).find((i) => i.bookId === 'b5')!;
    expect(JSON.parse(item.data).kind).toBe('ref');
  });

  it('signed out, nothing is asked of the service', async () => {
    const { bibles } = await fresh({ signedIn: false });
    storeLocal([doc('b1', 1, '2025-03-01T00:00:00.000Z', '本机')]);
    await expect(bibles.syncBibles()).resolves.toEqual({ pulled: 0, pushed: 0, skipped: 0, reached: false });
    bibles.deleteBibleDoc('b1');
    expect(local()).toEqual({});
    expect((await control.log()).filter((e) => e.path.startsWith('/api/v1/bible'))).toEqual([]);
  });
});

describe('renumbering chapters', () => {
  const settle = async (until: () => Promise<boolean>) => {
    for (let i = 0; i < 400 && !(await until()); i++) await new Promise((r) => setTimeout(r, 5));
  };

  it('moves each document to its new number in one step; the deleted chapter goes', async () => {
    const { bibles } = await fresh({ signedIn: false });
    storeLocal([
      doc('b1', 1, '2025-03-01T00:00:00.000Z', '一'),
      doc('b1', 2, '2025-03-01T00:00:00.000Z', '二'),
      doc('b1', 3, '2025-03-01T00:00:00.000Z', '三'),
      doc('b1', 4, '2025-03-01T00:00:00.000Z', '四'),
      doc('b2', 2, '2025-03-01T00:00:00.000Z', '别的书'),
    ]);
    // Chapter 2 of 4 deleted: 3 → 2 and 4 → 3.
    const moves = new Map<number, number | null>([
      [2, null],
      [3, 2],
      [4, 3],
    ]);
    expect(bibles.renumberChapterBibles('b1', moves)).toBe(true);
    const names = (k: string) => (local()[k]?.bible.characters as { name: string }[] | undefined)?.[0]?.name;
    expect(Object.keys(local()).sort()).toEqual(['b1', 'b1::2', 'b1::3', 'b2::2']);
    expect([names('b1'), names('b1::2'), names('b1::3'), names('b2::2')]).toEqual([
      '一',
      '三',
      '四',
      '别的书',
    ]);
    expect(bibles.getBibleDoc('b1', 2)?.chapterNo).toBe(2);
    expect(bibles.getBibleDoc('b1', 4)).toBeNull();
  });

  it('pushes the moved documents, removes the keys left empty, and refuses a full storage', async () => {
    const { bibles, api } = await fresh();
    storeLocal([
      doc('b1', 1, '2025-03-01T00:00:00.000Z', '一'),
      doc('b1', 3, '2025-03-01T00:00:00.000Z', '三'),
    ]);
    await bibles.syncBibles();
    expect((await cloudList(api)).map((i) => i.bookId).sort()).toEqual(['b1', 'b1::3']);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    expect(
      bibles.renumberChapterBibles(
        'b1',
        new Map([
          [1, null],
          [3, 2],
        ]),
      ),
    ).toBe(true);
    vi.advanceTimersByTime(bibles.BIBLE_PUSH_DELAY_MS);
    vi.useRealTimers();
    await settle(async () => (await cloudList(api)).map((i) => i.bookId).join() === 'b1::2');
    expect((await cloudList(api)).map((i) => i.bookId)).toEqual(['b1::2']);
    expect(bibles.pendingBibleRemovals()).toEqual([]);

    const before = storage.getItem('quorix_bibles');
    const setItem = vi.spyOn(storage, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(bibles.renumberChapterBibles('b1', new Map([[2, 1]]))).toBe(false);
    setItem.mockRestore();
    expect(storage.getItem('quorix_bibles')).toBe(before);
  });

  it('keeps a removal the service did not get and sends it at the next sync, never pulling the key back', async () => {
    const { bibles, api } = await fresh();
    storeLocal([
      doc('b1', 1, '2025-03-01T00:00:00.000Z', '一'),
      doc('b1', 2, '2025-03-01T00:00:00.000Z', '二'),
    ]);
    await bibles.syncBibles();
    await control.addFault({ path: '/api/v1/bible/remove', code: 5000 });
    const removals = answersTo('/api/v1/bible/remove');
    bibles.renumberChapterBibles('b1', new Map([[2, null]]));
    await vi.waitFor(() => expect(removals).toHaveLength(1));
    await removals[0];
    // The refusal is taken in within the turn of its answer.
    await new Promise((r) => setImmediate(r));
    expect(bibles.pendingBibleRemovals()).toEqual(['b1::2']);
    expect((await cloudList(api)).map((i) => i.bookId).sort()).toEqual(['b1', 'b1::2']);

    const result = await bibles.syncBibles();
    expect(result.pulled).toBe(0);
    expect(Object.keys(local())).toEqual(['b1']);
    expect(bibles.pendingBibleRemovals()).toEqual([]);
    expect((await cloudList(api)).map((i) => i.bookId)).toEqual(['b1']);
  });

  it('a document saved again under a key owed a removal is kept', async () => {
    const { bibles } = await fresh({ signedIn: false });
    storeLocal([doc('b1', 2, '2025-03-01T00:00:00.000Z', '二')]);
    bibles.deleteBibleDoc('b1', 2);
    await new Promise((r) => setTimeout(r, 10));
    expect(bibles.pendingBibleRemovals()).toEqual(['b1::2']);
    bibles.saveBibleDoc(doc('b1', 2, '', '新二'));
    bibles.cancelPendingBiblePushes();
    expect(bibles.pendingBibleRemovals()).toEqual([]);
  });
});
