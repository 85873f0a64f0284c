// The story-bible page's paid actions: a portrait for a character, a picture for a scene, a
// rewritten look. Each is started for one book and chapter and its result is stored into that
// chapter, read again when it arrives (or the page's own copy while the chapter is still open),
// so a result that ends after the user moved on never lands in the chapter on screen.
import type { BibleDoc } from '@/stores/bibles';
import type { Book } from '@/stores/novels';
import type { useLibraryStore } from '@/stores/library';
import type { Bible } from '@/domain/bible';
import { refineCharacterLook } from './bibleDerive';
import { styleAnchor } from '@/domain/bibleStyle';
import {
  STORAGE_REFUSED_TEXT,
  findCharacter,
  findScene,
  placementOf,
  portraitGender,
  updateChapterBible,
} from './bibleView';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';

type Library = Pick<
  ReturnType<typeof useLibraryStore>,
  | 'buildPortraitPrompt'
  | 'buildAssetPrompt'
  | 'renderImage'
  | 'saveNewCharacter'
  | 'addImageAsset'
  | 'PORTRAIT_NEGATIVE'
  | 'ASSET_NEGATIVE'
>;

export const LIBRARY_FULL_TEXT = '图片入库失败（本地存储可能满了）—— 先去素材库清掉几张不要的图再试';

/** One action on one item of one chapter's bible, as it stood when the user started it. */
export interface BibleJob {
  bookId: string;
  chapterNo: number;
  index: number;
  bible: Bible;
  book: Pick<Book, 'title' | 'chapters'> | null;
  /** The stored document's title, for the placement when the book is gone. */
  title: string;
  /** The page's own copy of the chapter while it is open there; null to read it from storage. */
  base: () => BibleDoc | null;
}

export type BibleActionOutcome =
  | { kind: 'done'; doc: BibleDoc }
  /** Stored in the library, but the bible's link (or look) could not be written. */
  | { kind: 'refused' }
  /** The item is no longer in that chapter's bible. */
  | { kind: 'gone' }
  | { kind: 'failed'; message: string };

export interface Notice {
  type: 'success' | 'warning' | 'error';
  message: string;
}

function store(job: BibleJob, change: (b: Bible) => boolean | 'gone'): BibleActionOutcome {
  let gone = false;
  const out = updateChapterBible(
    job.bookId,
    job.chapterNo,
    (b) => {
      const r = change(b);
      if (r === 'gone') gone = true;
      return r === true;
    },
    job.base(),
  );
  if (gone || out.status !== 'stored') return { kind: 'gone' };
  return out.persisted ? { kind: 'done', doc: out.doc } : { kind: 'refused' };
}

/** Generates a portrait for the job's character, files it in the library and links it. */
export async function generatePortrait(library: Library, job: BibleJob): Promise<BibleActionOutcome> {
  const c = job.bible.characters[job.index];
  if (!c) return { kind: 'gone' };
  try {
    const gender = portraitGender(c);
    const place = placementOf(job.book, job.title, job.chapterNo);
    const prompt = library.buildPortraitPrompt(
      { name: c.name, style: c.style, lookTag: '' },
      gender,
      'half',
      styleAnchor(job.bible),
    );
    const url = await library.renderImage({
      prompt,
      negativePrompt: library.PORTRAIT_NEGATIVE,
      aspectRatio: '3:4',
      ...place,
      assetKind: 'portrait',
      subjectName: c.name,
    });
    if (!url) return { kind: 'failed', message: '没有拿到图片地址' };
    const character = library.saveNewCharacter({
      name: c.name,
      gender,
      ageRange: '',
      style: c.style,
      primaryImageUrl: url,
      source: 'photo-ai',
      ...place,
    }).character;
    if (!character) return { kind: 'failed', message: LIBRARY_FULL_TEXT };
    return store(job, (b) => {
      const t = findCharacter(b, c.name, job.index);
      if (!t) return 'gone';
      t.characterId = character.id;
      return true;
    });
  } catch (e) {
    return { kind: 'failed', message: errorTextOf(e, UNKNOWN_ERROR) };
  }
}

/** Generates a picture for the job's scene, files it in the library and links it. */
export async function generateScenePicture(library: Library, job: BibleJob): Promise<BibleActionOutcome> {
  const s = job.bible.scenes[job.index];
  if (!s) return { kind: 'gone' };
  try {
    const place = placementOf(job.book, job.title, job.chapterNo);
    const prompt = library.buildAssetPrompt('scene', s.desc || s.name, styleAnchor(job.bible));
    const url = await library.renderImage({
      prompt,
      negativePrompt: library.ASSET_NEGATIVE,
      aspectRatio: '16:9',
      ...place,
      assetKind: 'scene',
      subjectName: s.name,
    });
    if (!url) return { kind: 'failed', message: '没有拿到图片地址' };
    const asset = library.addImageAsset({ name: s.name, type: 'scene', dataUrl: url, ...place });
    if (!asset) return { kind: 'failed', message: LIBRARY_FULL_TEXT };
    return store(job, (b) => {
      const t = findScene(b, s.name, job.index);
      if (!t) return 'gone';
      t.assetId = asset.id;
      return true;
    });
  } catch (e) {
    return { kind: 'failed', message: errorTextOf(e, UNKNOWN_ERROR) };
  }
}

/** Rewrites the job's character look through the model and stores it. */
export async function refineLook(job: BibleJob): Promise<BibleActionOutcome> {
  const c = job.bible.characters[job.index];
  if (!c) return { kind: 'gone' };
  const others = job.bible.characters
    .filter((_, i) => i !== job.index)
    .map((o) => o.style.trim())
    .filter((s) => s);
  const r = await refineCharacterLook({
    name: c.name,
    style: c.style,
    others,
    anchor: styleAnchor(job.bible),
  });
  if (!r.ok) return { kind: 'failed', message: r.error };
  return store(job, (b) => {
    const t = findCharacter(b, c.name, job.index);
    if (!t) return 'gone';
    t.style = r.style;
    return true;
  });
}

/** What the page says about an action's outcome. */
export function outcomeNotice(
  action: 'portrait' | 'scene' | 'refine',
  name: string,
  outcome: BibleActionOutcome,
): Notice {
  switch (outcome.kind) {
    case 'done':
      return {
        type: 'success',
        message:
          action === 'portrait'
            ? `「${name}」的定妆照已配好`
            : action === 'scene'
              ? `场景「${name}」的图已配好`
              : `「${name}」的外貌已细化 —— 觉得合适就点「按描述重出」换一张脸`,
      };
    case 'refused':
      return { type: 'warning', message: STORAGE_REFUSED_TEXT };
    case 'gone':
      return {
        type: 'warning',
        message:
          action === 'portrait'
            ? `「${name}」已经不在这一章的设定里了（可能刚重新勘定过）—— 图已进素材库，没白花`
            : action === 'scene'
              ? `场景「${name}」已经不在这一章的设定里了（可能刚重新勘定过）—— 图已进素材库，没白花`
              : `「${name}」已经不在这一章的设定里了（可能刚重新勘定过）`,
      };
    case 'failed':
      return action === 'refine'
        ? { type: 'warning', message: `细化失败：${outcome.message}` }
        : { type: 'error', message: `出图失败：${outcome.message}` };
  }
}
