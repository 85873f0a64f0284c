// The library list's texts: a record's picture and origin, the card's line, the pictures the
// viewer steps through, and the confirmations and notices of deletion.
import type { LightboxItem } from '@/components/dialogRules';
import { KIND_LABELS, entryKind, type LibraryEntry } from './explorer';
import { GENDERS, SOURCE_LABELS } from './libraryPage';

export const entryPicture = (e: LibraryEntry) =>
  (e.kind === 'character' ? e.item.imageUrl : e.item.dataUrl) || '';

export function originOf(e: LibraryEntry): string {
  if (!e.place) return '未标注';
  return `《${e.place.work}》${e.place.no > 0 ? ` 第 ${e.place.no} 章` : ''}`;
}

export function thumbLine(e: LibraryEntry): string {
  if (e.kind === 'character') {
    const c = e.item;
    const g = GENDERS.find((x) => x.value === c.gender)?.label ?? '';
    return [g, c.ageRange, c.style].filter(Boolean).join(' · ') || '（没有填外貌描述）';
  }
  if (e.item.type === 'copy') return `文案 ${(e.item.text ?? '').length} 字`;
  if (e.item.type === 'portrait') return [e.item.lookTag, '角色备选定妆照'].filter(Boolean).join(' ');
  return '图片素材';
}

/** The viewer over every listed record that has a picture, opened at the one clicked. */
export function zoomOf(
  list: readonly LibraryEntry[],
  e: LibraryEntry,
  ownerName: (e: LibraryEntry) => string,
): { list: LightboxItem[]; index: number } {
  const shown = list.filter((x) => entryPicture(x));
  return {
    list: shown.map((x) => ({
      src: entryPicture(x),
      title: x.kind === 'character' ? `${x.item.name} · ${SOURCE_LABELS[x.item.source] ?? ''}` : x.item.name,
      desc: [
        originOf(x),
        KIND_LABELS[entryKind(x)],
        ownerName(x),
        x.kind === 'asset' ? (x.item.lookTag ?? '') : '',
      ]
        .filter(Boolean)
        .join(' · '),
    })),
    index: Math.max(0, shown.indexOf(e)),
  };
}

export function removeConfirmText(isCharacter: boolean, alternates: number): { text: string; title: string } {
  return {
    text: isCharacter
      ? `确定删除这个角色？${alternates ? `该角色的 ${alternates} 张备选形象也会一并从素材库删除。` : ''}`
      : '确定删除该素材？',
    title: isCharacter ? '删除角色' : '删除素材',
  };
}

export function batchRemoveText(n: number, characters: number): string {
  return `确定删除选中的 ${n} 项素材？${characters ? `其中 ${characters} 个角色，其备选形象会一并删除。` : ''}删除后不可恢复。`;
}

export function batchRemovedText(characters: number, assets: number): string {
  const both = characters && assets ? `（素材 ${assets} · 角色 ${characters}）` : '';
  return `已删除 ${characters + assets} 项${both}`;
}

export function backLabelOf(books: readonly { id: string; title: string }[], bookId: string): string {
  const b = bookId ? books.find((x) => x.id === bookId) : undefined;
  return b ? `回剧情设定《${b.title}》` : '回剧情设定';
}
