import { describe, expect, it } from 'vitest';
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import type { Bible } from '@/domain/bible';
import {
  linkPicture,
  missingPictureIndexes,
  pickChoicesOf,
  sectionCards,
  setCardText,
  splitDocKey,
  toggleLocked,
  unlinkPicture,
} from './biblePage';
import { docKey } from './bibleView';

function bible(): Bible {
  return {
    characters: [
      { name: '林晚', role: 'lead', style: '长发', characterId: 'c1', locked: true },
      { name: '周野', role: 'support', style: '短发' },
    ],
    scenes: [
      { name: '雨夜街口', desc: '霓虹', usedIn: ['第1章'] },
      { name: '天台', desc: '风大', usedIn: [], assetId: 'a1' },
    ],
    style: { look: '', palette: '', suffix: '' },
  };
}

describe('doc key', () => {
  it.each([
    ['b1', 3],
    ['book|with|bars', 12],
    ['', 1],
  ])('%s / %i comes back from its key', (bookId, chapterNo) => {
    expect(splitDocKey(docKey(bookId, chapterNo))).toEqual({ bookId, chapterNo });
  });
});

describe('cards that want a picture', () => {
  it('lists the unlinked cards of each kind by index', () => {
    expect(missingPictureIndexes(bible(), 'character')).toEqual([1]);
    expect(missingPictureIndexes(bible(), 'scene')).toEqual([0]);
  });
});

describe('section cards', () => {
  const pictureOf = (kind: string, id: string | undefined) => (id ? `${kind}/${id}` : '');
  const isBusy = (mark: string) => ['char:1', 'refine:0', 'scene:1'].includes(mark);

  it('shows each character with its lock, and reads the busy marks of its own actions', () => {
    const b = bible();
    b.characters[0]!.gender = 'female';
    expect(sectionCards(b, 'character', pictureOf, isBusy)).toEqual([
      {
        key: 'c-林晚',
        name: '林晚',
        text: '长发',
        role: 'lead',
        sub: '女',
        picture: 'character/c1',
        linked: true,
        locked: true,
        busy: false,
        refining: true,
      },
      {
        key: 'c-周野',
        name: '周野',
        text: '短发',
        role: 'support',
        sub: '',
        picture: '',
        linked: false,
        locked: false,
        busy: true,
        refining: false,
      },
    ]);
  });

  it('shows each scene with where it is used', () => {
    expect(sectionCards(bible(), 'scene', pictureOf, isBusy)).toEqual([
      {
        key: 's-雨夜街口',
        name: '雨夜街口',
        text: '霓虹',
        sub: '第1章',
        picture: '',
        linked: false,
        busy: false,
      },
      { key: 's-天台', name: '天台', text: '风大', sub: '', picture: 'scene/a1', linked: true, busy: true },
    ]);
  });
});

describe('picker choices', () => {
  const characters = [
    { id: 'c1', name: '林晚', imageUrl: 'data:image/png;base64,AA' },
    { id: 'c2', name: '无图', imageUrl: '' },
  ] as LibraryCharacter[];
  const assets = [
    { id: 'a1', name: '天台', type: 'scene', dataUrl: 'data:image/png;base64,BB' },
    { id: 'a2', name: '海报', type: 'product', dataUrl: 'data:image/png;base64,CC' },
    { id: 'a3', name: '空场景', type: 'scene' },
  ] as LibraryAsset[];

  it.each([
    { kind: 'character' as const, want: [{ id: 'c1', kind: 'character', sub: '角色卡' }] },
    { kind: 'scene' as const, want: [{ id: 'a1', kind: 'asset', sub: '场景图' }] },
  ])('offers only $kind pictures that exist', ({ kind, want }) => {
    expect(
      pickChoicesOf(kind, characters, assets).map(({ id, kind: k, sub }) => ({ id, kind: k, sub })),
    ).toEqual(want);
  });
});

describe('card changes', () => {
  it.each([
    { name: 'link a character', fn: linkPicture('character', 1, 'c9'), changed: true },
    { name: 'link a scene', fn: linkPicture('scene', 0, 'a9'), changed: true },
    { name: 'link a card that is gone', fn: linkPicture('scene', 5, 'a9'), changed: false },
    { name: 'unlink a character', fn: unlinkPicture('character', 0), changed: true },
    { name: 'unlink a card that is gone', fn: unlinkPicture('character', 7), changed: false },
    { name: 'lock', fn: toggleLocked(1), changed: true },
    { name: 'unlock', fn: toggleLocked(0), changed: true },
    { name: 'new look', fn: setCardText('character', 1, '寸头'), changed: true },
    { name: 'same look', fn: setCardText('character', 1, '短发'), changed: false },
    { name: 'same scene text', fn: setCardText('scene', 0, '霓虹'), changed: false },
  ])('$name', ({ fn, changed }) => {
    const b = bible();
    const before = JSON.stringify(b);
    expect(fn(b)).toBe(changed);
    expect(JSON.stringify(b) !== before).toBe(changed);
  });

  it('writes what it says', () => {
    const b = bible();
    linkPicture('character', 1, 'c9')(b);
    unlinkPicture('scene', 1)(b);
    toggleLocked(0)(b);
    setCardText('scene', 0, '暴雨')(b);
    expect(b.characters.map((c) => [c.characterId, c.locked])).toEqual([
      ['c1', undefined],
      ['c9', undefined],
    ]);
    expect(b.scenes.map((s) => [s.assetId, s.desc])).toEqual([
      [undefined, '暴雨'],
      [undefined, '风大'],
    ]);
    expect('locked' in b.characters[0]!).toBe(false);
    expect('assetId' in b.scenes[1]!).toBe(false);
  });
});
