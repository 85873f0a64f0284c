// The story-bible page's card edits and lists: which cards still want a picture, what the picker
// offers, and the changes a card makes to its chapter's bible (each says whether anything changed,
// so that nothing is stored for a card that is gone or a text that stayed the same).
import type { LibraryAsset, LibraryCharacter } from '@/stores/library';
import type { Bible } from '@/domain/bible';
import type { ChapterChange } from './bibleView';
import type { CastChoice } from '@/components/dialogRules';

export type CardKind = 'character' | 'scene';
export type CardAction = 'portrait' | 'scene' | 'refine';

/** The busy mark of one card action, as the cards read it back. */
export function cardActionMark(action: CardAction, index: number): string {
  return action === 'portrait' ? `char:${index}` : action === 'scene' ? `scene:${index}` : `refine:${index}`;
}

/** What one card of a section shows. */
export interface SectionCard {
  key: string;
  name: string;
  text: string;
  role?: string;
  sub: string;
  picture: string;
  linked: boolean;
  locked?: boolean;
  busy: boolean;
  refining?: boolean;
}

/** The cards of one section of the bible: its characters (with their lock and refining) or its scenes. */
export function sectionCards(
  b: Bible,
  kind: CardKind,
  pictureOf: (kind: CardKind, id: string | undefined) => string,
  isBusy: (mark: string) => boolean,
): SectionCard[] {
  if (kind === 'scene')
    return b.scenes.map((s, i) => ({
      key: `s-${s.name}`,
      name: s.name,
      text: s.desc,
      sub: s.usedIn.join('、'),
      picture: pictureOf('scene', s.assetId),
      linked: !!s.assetId,
      busy: isBusy(cardActionMark('scene', i)),
    }));
  return b.characters.map((c, i) => ({
    key: `c-${c.name}`,
    name: c.name,
    text: c.style,
    role: c.role,
    sub: c.gender === 'male' ? '男' : c.gender === 'female' ? '女' : '',
    picture: pictureOf('character', c.characterId),
    linked: !!c.characterId,
    locked: c.locked === true,
    busy: isBusy(cardActionMark('portrait', i)),
    refining: isBusy(cardActionMark('refine', i)),
  }));
}

/** The inverse of `docKey`: the book id may itself hold the separator. */
export function splitDocKey(key: string): { bookId: string; chapterNo: number } {
  const at = key.lastIndexOf('|');
  return { bookId: key.slice(0, at), chapterNo: Number(key.slice(at + 1)) };
}

/** The cards of a kind that have no picture linked yet, by index. */
export function missingPictureIndexes(b: Bible, kind: CardKind): number[] {
  return kind === 'character'
    ? b.characters.map((c, i) => (c.characterId ? -1 : i)).filter((i) => i >= 0)
    : b.scenes.map((s, i) => (s.assetId ? -1 : i)).filter((i) => i >= 0);
}

/** What the picker offers for a kind: library characters with a picture, or scene pictures. */
export function pickChoicesOf(
  kind: CardKind,
  characters: readonly LibraryCharacter[],
  assets: readonly LibraryAsset[],
): CastChoice[] {
  if (kind === 'character') {
    return characters
      .filter((c) => c.imageUrl)
      .map((c) => ({ id: c.id, kind: 'character', name: c.name, sub: '角色卡', imageUrl: c.imageUrl }));
  }
  return assets
    .filter((a) => a.type === 'scene' && a.dataUrl)
    .map((a) => ({ id: a.id, kind: 'asset', name: a.name, sub: '场景图', imageUrl: a.dataUrl ?? '' }));
}

export function emptyPickText(kind: CardKind): string {
  return `素材库里还没有${kind === 'character' ? '角色卡' : '场景图'} —— 先在「素材库」里上传或生成一张。`;
}

export function linkPicture(kind: CardKind, index: number, libId: string): ChapterChange {
  return (next) => {
    if (kind === 'character') {
      const t = next.characters[index];
      if (!t) return false;
      t.characterId = libId;
    } else {
      const t = next.scenes[index];
      if (!t) return false;
      t.assetId = libId;
    }
    return true;
  };
}

export function unlinkPicture(kind: CardKind, index: number): ChapterChange {
  return (next) => {
    const t = kind === 'character' ? next.characters[index] : next.scenes[index];
    if (!t) return false;
    if (kind === 'character') delete (t as { characterId?: string }).characterId;
    else delete (t as { assetId?: string }).assetId;
    return true;
  };
}

export function toggleLocked(index: number): ChapterChange {
  return (next) => {
    const t = next.characters[index];
    if (!t) return false;
    if (t.locked) delete t.locked;
    else t.locked = true;
    return true;
  };
}

/** Sets a card's text (a character's look, a scene's description); unchanged text changes nothing. */
export function setCardText(kind: CardKind, index: number, text: string): ChapterChange {
  return (next) => {
    if (kind === 'character') {
      const t = next.characters[index];
      if (!t || t.style === text) return false;
      t.style = text;
    } else {
      const t = next.scenes[index];
      if (!t || t.desc === text) return false;
      t.desc = text;
    }
    return true;
  };
}
