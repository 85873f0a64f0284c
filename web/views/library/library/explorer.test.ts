import { describe, expect, it } from 'vitest';
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import {
  PAGE_SIZE,
  buildLibraryTree,
  chapterLabel,
  characterKey,
  categoryKey,
  entrySearchText,
  libraryCrumbs,
  libraryEntries,
  nextLimit,
  pageOf,
  placementOf,
  searchEntries,
  workKey,
} from './explorer';
import { keepSelection } from '@/composables/useExplorer';

const char = (id: string, at: string, extra: Partial<LibraryCharacter> = {}): LibraryCharacter => ({
  id,
  name: id,
  gender: 'female',
  ageRange: '18-25 岁',
  style: '',
  imageUrl: '',
  source: 'upload',
  createdAt: at,
  usedCount: 0,
  ...extra,
});
const asset = (id: string, at: string, extra: Partial<LibraryAsset> = {}): LibraryAsset => ({
  id,
  name: id,
  type: 'scene',
  createdAt: at,
  ...extra,
});

describe('entries and placement', () => {
  it('newest first, ties by key descending, unparsable times last', () => {
    const e = libraryEntries(
      [char('a', '2026-01-02'), char('c', '2026-01-02'), char('z', 'soon')],
      [asset('b', '2026-01-02'), asset('n', '2026-02-01')],
    );
    expect(e.map((x) => x.key)).toEqual(['n', 'c', 'b', 'a', 'z']);
  });

  it.each([
    [{}, null],
    [{ workTitle: ' 雾城 ' }, { work: '雾城', no: 0, chap: '' }],
    [{ chapterNo: 2.7 }, { work: '未标注作品', no: 2, chap: '' }],
    [
      { chapterNo: -1, chapterTitle: '尾声' },
      { work: '未标注作品', no: 0, chap: '尾声' },
    ],
  ])('placement of %j', (r, p) => {
    expect(placementOf(r)).toEqual(p);
  });

  it.each([
    [3, '', '第 3 章'],
    [3, '雨夜', '第 3 章 · 雨夜'],
    [0, '尾声', '尾声'],
    [0, '', '未标注章节'],
  ])('chapter label %i %s', (no, chap, label) => expect(chapterLabel(no, chap)).toBe(label));
});

describe('tree', () => {
  const characters = [
    char('林', '2026-01-01', { role: 'lead' }),
    char('白', '2026-01-03', { workTitle: '乙', chapterNo: 1 }),
  ];
  const assets = [
    asset('p1', '2026-01-04', { type: 'portrait', characterId: '林' }),
    asset('s1', '2026-01-05', { chapterNo: 2 }),
    asset('s2', '2026-01-02', { workTitle: '甲', chapterNo: 2, chapterTitle: '雨夜' }),
    asset('s3', '2026-01-06', { workTitle: '甲', chapterTitle: '番外' }),
    asset('k1', '2026-01-01', { type: 'copy', text: 'Buy NOW' }),
  ];
  const entries = libraryEntries(characters, assets);
  const tree = buildLibraryTree(entries, assets);

  it('roots, categories in order, works with the unnamed one last, numbered chapters first', () => {
    const brief = (n: { key: string; label: string; count: number; children?: unknown[] }): unknown =>
      n.children ? [n.label, n.count, (n.children as (typeof n)[]).map(brief)] : [n.label, n.count];
    expect(tree.nodes.map(brief)).toEqual([
      ['全部素材', 7],
      [
        '短剧角色',
        2,
        [
          ['白', 1],
          ['林', 2],
        ],
      ],
      [
        '素材分类',
        7,
        [
          ['短剧角色', 2],
          ['定妆照备选', 1],
          ['场景图', 3],
          ['文案', 1],
        ],
      ],
      [
        '按作品归档',
        4,
        [
          [
            '《甲》',
            2,
            [
              ['第 2 章 · 雨夜', 1],
              ['番外', 1],
            ],
          ],
          ['《乙》', 1, [['第 1 章', 1]]],
          ['未标注作品', 1, [['第 2 章', 1]]],
        ],
      ],
    ]);
    expect(tree.nodes[1]!.children!.find((n) => n.label === '林')!.hint).toBe('主角');
    expect(tree.lists.get(characterKey('林'))!.map((e) => e.key)).toEqual(['林', 'p1']);
  });

  it('a vanished selection falls back to all', () => {
    expect(keepSelection(workKey('甲'), tree.lists)).toBe(workKey('甲'));
    const smaller = buildLibraryTree(libraryEntries(characters, assets.slice(0, 2)), assets.slice(0, 2));
    expect(keepSelection(workKey('甲'), smaller.lists)).toBe('all');
    expect(smaller.nodes.find((n) => n.key === 'works')!.children!.map((n) => n.label)).toEqual([
      '《乙》',
      '未标注作品',
    ]);
  });

  it.each([
    ['all', ['全部素材']],
    ['cats', ['全部素材', '素材分类']],
    [characterKey('林'), ['全部素材', '短剧角色', '林']],
    [characterKey('gone'), ['全部素材', '短剧角色', '已删除角色']],
    [categoryKey('copy'), ['全部素材', '素材分类', '文案']],
    [workKey('未标注作品'), ['全部素材', '按作品归档', '未标注作品']],
    [`c\u0001甲\u00012`, ['全部素材', '按作品归档', '《甲》', '第 2 章 · 雨夜']],
  ])('crumbs of %s', (key, labels) => {
    expect(libraryCrumbs(key, tree, characters).map((c) => c.label)).toEqual(labels);
  });

  it('a search in capitals finds lower-case text', () => {
    const textOf = (e: (typeof entries)[number]) => entrySearchText(e, characters);
    expect(searchEntries(entries, ' buy ', textOf).map((e) => e.key)).toEqual(['k1']);
    expect(searchEntries(entries, 'NOW', textOf).map((e) => e.key)).toEqual(['k1']);
    expect(searchEntries(entries, '林', textOf).map((e) => e.key)).toEqual(['p1', '林']);
  });
});

describe('pages', () => {
  it('75 entries: 30, 60, then 75', () => {
    const list = Array.from({ length: 75 }, (_, i) => i);
    let limit = PAGE_SIZE;
    const seen: [number, string][] = [];
    for (let i = 0; i < 3; i++) {
      const p = pageOf(list, limit);
      seen.push([p.shown.length, p.restText]);
      limit = nextLimit(limit);
    }
    expect(seen).toEqual([
      [30, '这里还有 45 项'],
      [60, '这里还有 15 项'],
      [75, ''],
    ]);
  });
});
