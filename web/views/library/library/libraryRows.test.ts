import { describe, expect, it } from 'vitest';
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import { libraryEntries, type LibraryEntry } from './explorer';
import {
  backLabelOf,
  batchRemoveText,
  batchRemovedText,
  originOf,
  removeConfirmText,
  thumbLine,
  zoomOf,
} from './libraryRows';

const char = (id: string, extra: Partial<LibraryCharacter> = {}): LibraryCharacter => ({
  id,
  name: id,
  gender: 'female',
  ageRange: '18-25 岁',
  style: '',
  imageUrl: '',
  source: 'upload',
  createdAt: '2026-01-01',
  usedCount: 0,
  ...extra,
});
const asset = (id: string, extra: Partial<LibraryAsset> = {}): LibraryAsset => ({
  id,
  name: id,
  type: 'scene',
  createdAt: '2026-01-01',
  ...extra,
});
const one = (e: LibraryEntry[]) => e[0]!;

describe('row texts', () => {
  it.each([
    {
      name: 'a character with looks',
      e: one(libraryEntries([char('a', { style: '长发' })], [])),
      want: '女 · 18-25 岁 · 长发',
    },
    {
      name: 'a character with nothing filled',
      e: one(libraryEntries([char('a', { gender: 'x' as never, ageRange: '' })], [])),
      want: '（没有填外貌描述）',
    },
    {
      name: 'a copy',
      e: one(libraryEntries([], [asset('t', { type: 'copy', text: '一二三' })])),
      want: '文案 3 字',
    },
    {
      name: 'an alternate portrait',
      e: one(libraryEntries([], [asset('p', { type: 'portrait', lookTag: '全身造型' })])),
      want: '全身造型 角色备选定妆照',
    },
    { name: 'a scene picture', e: one(libraryEntries([], [asset('s')])), want: '图片素材' },
  ])('card line of $name', ({ e, want }) => {
    expect(thumbLine(e)).toBe(want);
  });

  it.each([
    { place: {}, want: '未标注' },
    { place: { workTitle: '雨夜' }, want: '《雨夜》' },
    { place: { workTitle: '雨夜', chapterNo: 3 }, want: '《雨夜》 第 3 章' },
  ])('origin $want', ({ place, want }) => {
    expect(originOf(one(libraryEntries([char('a', place)], [])))).toBe(want);
  });
});

describe('the viewer', () => {
  const entries = libraryEntries(
    [char('林晚', { imageUrl: 'data:image/png;base64,AA', source: 'ai', createdAt: '2026-01-03' })],
    [
      asset('无图', { createdAt: '2026-01-02' }),
      asset('侧面', {
        type: 'portrait',
        dataUrl: 'data:image/png;base64,BB',
        characterId: '林晚',
        lookTag: '面部特写',
        createdAt: '2026-01-01',
      }),
    ],
  );

  it('steps through the pictures only, opened at the one clicked', () => {
    const z = zoomOf(entries, entries[2]!, (x) => (x.kind === 'asset' && x.item.characterId ? '林晚' : ''));
    expect(z.index).toBe(1);
    expect(z.list.map((x) => x.title)).toEqual(['林晚 · AI 生成', '侧面']);
    expect(z.list[1]!.desc).toBe('未标注 · 定妆照备选 · 林晚 · 面部特写');
  });

  it('opens at the first picture when the clicked record has none', () => {
    expect(zoomOf(entries, entries[1]!, () => '').index).toBe(0);
  });
});

describe('deletion texts', () => {
  it.each([
    { isChar: true, n: 2, want: /该角色的 2 张备选形象也会一并/ },
    { isChar: true, n: 0, want: /^确定删除这个角色？$/ },
    { isChar: false, n: 0, want: /^确定删除该素材？$/ },
  ])('one record: character $isChar with $n alternates', ({ isChar, n, want }) => {
    expect(removeConfirmText(isChar, n).text).toMatch(want);
  });

  it.each([
    { chars: 1, assets: 2, ask: /其中 1 个角色/, done: '已删除 3 项（素材 2 · 角色 1）' },
    { chars: 0, assets: 2, ask: /^确定删除选中的 2 项素材？删除后不可恢复。$/, done: '已删除 2 项' },
    { chars: 2, assets: 0, ask: /其中 2 个角色/, done: '已删除 2 项' },
  ])('a batch of $chars characters and $assets assets', ({ chars, assets, ask, done }) => {
    expect(batchRemoveText(chars + assets, chars)).toMatch(ask);
    expect(batchRemovedText(chars, assets)).toBe(done);
  });

  it.each([
    { id: 'b1', want: '回剧情设定《雨夜》' },
    { id: 'gone', want: '回剧情设定' },
    { id: '', want: '回剧情设定' },
  ])('the way back for book "$id"', ({ id, want }) => {
    expect(backLabelOf([{ id: 'b1', title: '雨夜' }], id)).toBe(want);
  });
});
