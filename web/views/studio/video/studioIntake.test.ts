// @vitest-environment happy-dom
// The hand-offs into the studio over the real session storage: read once, in order, each filling
// only an empty box.
import { afterEach, describe, expect, it } from 'vitest';
import { STUDIO_BIBLE_KEY } from '@/stores/handoffs/bibleHandoff';
import { STUDIO_HANDOFF_KEY, STUDIO_PROMPT_KEY, takeStudioHandoff } from '@/stores/handoffs/studioHandoff';
import { takeEarlyIntake, takeLateIntake } from './studioIntake';

afterEach(() => sessionStorage.clear());

const bible = (characters: unknown[], brief = '') => ({
  bookId: 'b1',
  chapterNo: 2,
  title: '林家往事',
  bible: { characters, scenes: [], style: { brief } },
});

describe('the early intake', () => {
  it('the studio prompt fills an empty box and is removed; a filled box is kept', () => {
    sessionStorage.setItem(STUDIO_PROMPT_KEY, '雨夜的街');
    expect(takeEarlyIntake('', [])).toMatchObject({ prompt: '雨夜的街', bible: null, strip: '' });
    expect(sessionStorage.getItem(STUDIO_PROMPT_KEY)).toBeNull();
    sessionStorage.setItem(STUDIO_PROMPT_KEY, '雨夜的街');
    expect(takeEarlyIntake('已写', []).prompt).toBe('已写');
  });

  it('a bible picks its linked characters that are candidates, locked first, at most four', () => {
    const chars = ['c1', 'c2', 'c3', 'c4', 'c5', 'gone'].map((id, i) => ({
      name: `角色${i}`,
      characterId: id,
      locked: id === 'c5',
    }));
    sessionStorage.setItem(STUDIO_BIBLE_KEY, JSON.stringify(bible(chars, '冷色调，港风\n第二行')));
    const got = takeEarlyIntake('', ['c1', 'c2', 'c3', 'c4', 'c5']);
    expect(got.libraryIds).toEqual(['c5', 'c1', 'c2', 'c3']);
    expect(got.strip).toBe(
      '已按剧情设定《林家往事》—— 4 位演员进主体（第 1 位锁脸） · 视觉总纲「冷色调，港风」',
    );
    expect(sessionStorage.getItem(STUDIO_BIBLE_KEY)).toBeNull();
  });

  it('a bible without usable actors says so', () => {
    sessionStorage.setItem(STUDIO_BIBLE_KEY, JSON.stringify(bible([{ name: '甲', characterId: 'x' }])));
    const got = takeEarlyIntake('', ['c1']);
    expect(got.libraryIds).toEqual([]);
    expect(got.strip).toBe('已按剧情设定《林家往事》—— 没有可用的演员（定妆照还没配）');
  });
});

describe('the case hand-off', () => {
  it.each([
    ['unreadable', '{oops', null],
    ['an array', '[1]', null],
    ['empty prompt and shots', JSON.stringify({ prompt: ' ', shots: [{ prompt: '' }] }), null],
    [
      'normalised',
      JSON.stringify({
        mode: 'x',
        prompt: ' 猫 ',
        shots: [{ prompt: ' 一 ', duration: '5' }, { prompt: '' }],
        seconds: -1,
        title: ' ',
      }),
      { mode: 'video', prompt: '猫', shots: [{ prompt: '一', duration: 5 }] },
    ],
    [
      'image mode, seconds and title',
      JSON.stringify({ mode: 'image', prompt: '猫', seconds: 8, title: ' 雨 ' }),
      { mode: 'image', prompt: '猫', seconds: 8, title: '雨' },
    ],
  ])('%s', (_l, raw, want) => {
    sessionStorage.setItem(STUDIO_HANDOFF_KEY, raw);
    expect(takeStudioHandoff()).toEqual(want);
    expect(sessionStorage.getItem(STUDIO_HANDOFF_KEY)).toBeNull();
  });

  it('after the studio prompt filled the box, the hand-off only shows its toast', () => {
    sessionStorage.setItem(STUDIO_PROMPT_KEY, '先来的');
    sessionStorage.setItem(STUDIO_HANDOFF_KEY, JSON.stringify({ prompt: '后来的', title: '雨夜' }));
    const early = takeEarlyIntake('', []);
    const late = takeLateIntake(early.prompt);
    expect(late).toEqual({
      prompt: '先来的',
      toast: { type: 'success', text: '已把《雨夜》的描述填进描述栏', ms: 3000 },
    });
    expect(takeLateIntake('')).toEqual({ prompt: '', toast: null });
  });

  it('a storage that throws yields nothing and does not throw', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
    } as unknown as Storage;
    const real = Object.getOwnPropertyDescriptor(globalThis, 'sessionStorage')!;
    Object.defineProperty(globalThis, 'sessionStorage', { configurable: true, get: () => broken });
    try {
      expect(takeStudioHandoff()).toBeNull();
      expect(takeEarlyIntake('x', []).prompt).toBe('x');
    } finally {
      Object.defineProperty(globalThis, 'sessionStorage', real);
    }
  });
});
