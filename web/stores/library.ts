// Store `library`: the drama's recurring characters (each with a main portrait) and assets
// (alternative portraits, scenes, products, logos, brand material, copy texts), kept in local
// storage with pictures inline, plus the picture-generation flow of the library and bible pages.
import { defineStore } from 'pinia';
import { computed, ref, type Ref } from 'vue';
import { llmChatContent } from '../api/client';
import { scheduleAssetArchive } from './archiveHooks';
import { parseLooseJsonArray } from '../domain/textAnalysis';
import { cutUtf16 } from '../domain/textCut';
import { writeLocalStrict } from '../api/storage';
import { assertShelfWritable, isArrayValue, readShelfValue } from './shelfStorage';
import {
  ASSET_NEGATIVE,
  LOOK_TEMPLATES,
  PORTRAIT_NEGATIVE,
  buildAssetPrompt,
  buildPortraitPrompt,
  characterStyleVersion,
  extraPortraitViews,
  personaMessages,
  portraitView,
  type Gender,
  type PersonaVariant,
  type PortraitViewKey,
} from './libraryPrompts';
import { downscaleImage, renderImage, type RenderImageOptions } from './libraryImage';

export * from './libraryPrompts';
export { downscaleImage, renderImage, fetchGeneratedPicture, type RenderImageOptions } from './libraryImage';

export const CHARACTERS_KEY = 'quorix_characters';
export const ASSETS_KEY = 'quorix_assets';

export type CharacterSource = 'upload' | 'photo-ai' | 'ai';
export type AssetType = 'portrait' | 'scene' | 'product' | 'logo' | 'brand' | 'copy';

export interface Placement {
  workTitle?: string;
  chapterNo?: number;
  chapterTitle?: string;
}

export interface LibraryCharacter extends Placement {
  id: string;
  name: string;
  gender: Gender;
  ageRange: string;
  style: string;
  imageUrl: string;
  source: CharacterSource;
  styleVersion?: string;
  role?: 'lead' | 'support';
  createdAt: string;
  usedCount: number;
  lastUsedAt?: string;
  lastWorkTitle?: string;
}

export interface LibraryAsset extends Placement {
  id: string;
  name: string;
  type: AssetType;
  dataUrl?: string;
  text?: string;
  characterId?: string;
  lookTag?: string;
  createdAt: string;
}

export interface NewCharacterInput extends Placement {
  name?: string;
  gender?: Gender;
  ageRange?: string;
  style?: string;
  imageUrl?: string;
  source?: CharacterSource;
  role?: 'lead' | 'support';
}

function newId(prefix: string): string {
  let rand = '';
  for (let i = 0; i < 5; i++) rand += Math.floor(Math.random() * 36).toString(36);
  return `${prefix}-${Date.now().toString(36)}${rand}`;
}

const SHELF_LABELS: Record<string, string> = { [CHARACTERS_KEY]: '角色库', [ASSETS_KEY]: '素材库' };

// A list that cannot be read is kept aside and reads as empty (see shelfStorage).
function readList<T>(key: string): T[] {
  const v = readShelfValue(key, SHELF_LABELS[key] ?? key, isArrayValue);
  return (v ?? []).filter((x) => x && typeof x === 'object') as T[];
}

function placement(p: Placement): Placement {
  const out: Placement = {};
  const work = typeof p.workTitle === 'string' ? p.workTitle.trim() : '';
  if (work) out.workTitle = work;
  const no = Number(p.chapterNo);
  if (Number.isFinite(no) && no !== 0) out.chapterNo = no;
  const ch = typeof p.chapterTitle === 'string' ? p.chapterTitle.trim() : '';
  if (ch) out.chapterTitle = ch;
  return out;
}

function clip(v: unknown, n: number): string {
  return typeof v === 'string' ? cutUtf16(v.trim(), n) : '';
}

/** What a write of the library came to: a refusal carries the text to show. */
export type WriteResult = { ok: true } | { ok: false; reason: string };
/** The fields of a character the library page edits in place. */
export type CharacterPatch = { gender?: Gender; ageRange?: string; role?: 'lead' | 'support' };
const REMOVE_REFUSED: WriteResult = { ok: false, reason: '本地存储空间不足，删除没有保存' };

export const useLibraryStore = defineStore('library', () => {
  const characters = ref<LibraryCharacter[]>(readList<LibraryCharacter>(CHARACTERS_KEY));
  const assets = ref<LibraryAsset[]>(readList<LibraryAsset>(ASSETS_KEY));
  const lastPersonaFromAi = ref(true);

  const characterCount = computed(() => characters.value.length);
  const assetCount = computed(() => assets.value.length);
  const assetByType = computed(() => {
    const out: Record<string, LibraryAsset[]> = {};
    for (const a of assets.value) (out[a.type] ??= []).push(a);
    return out;
  });
  const charactersByRecent = computed(() =>
    [...characters.value].sort(
      (a, b) =>
        (Date.parse(b.lastUsedAt ?? '') || 0) - (Date.parse(a.lastUsedAt ?? '') || 0) ||
        (b.usedCount ?? 0) - (a.usedCount ?? 0),
    ),
  );
  const alternateCountByCharacter = computed(() => {
    const out: Record<string, number> = {};
    for (const a of assets.value)
      if (a.type === 'portrait' && a.characterId) out[a.characterId] = (out[a.characterId] ?? 0) + 1;
    return out;
  });

  /** Writes a list; false when the browser refused (quota) or the stored list could not be kept aside. */
  function persist(key: string, list: unknown[]): boolean {
    try {
      assertShelfWritable(key, SHELF_LABELS[key] ?? key, isArrayValue);
      writeLocalStrict(key, JSON.stringify(list));
      return true;
    } catch {
      return false;
    }
  }
  const persistCharacters = () => persist(CHARACTERS_KEY, characters.value);
  const persistAssets = () => persist(ASSETS_KEY, assets.value);

  /** Puts a new record first in its list and saves the list; a refused save takes it out again
   *  (null). A saved record is copied to the archive. */
  function pushSaved<T extends LibraryCharacter | LibraryAsset>(
    list: Ref<T[]>,
    key: string,
    item: T,
  ): T | null {
    list.value = [item, ...list.value];
    if (!persist(key, list.value)) {
      list.value = list.value.filter((x) => x.id !== item.id);
      return null;
    }
    scheduleAssetArchive(item);
    return item;
  }

  // ---- records ---------------------------------------------------------------------------

  function addCharacter(input: NewCharacterInput): LibraryCharacter | null {
    const source: CharacterSource = input.source ?? 'upload';
    const c: LibraryCharacter = {
      id: newId('char'),
      name: (input.name ?? '').trim() || '未命名角色',
      gender: input.gender ?? 'other',
      ageRange: input.ageRange ?? '',
      style: input.style ?? '',
      imageUrl: input.imageUrl ?? '',
      source,
      ...(source !== 'upload' ? { styleVersion: characterStyleVersion } : {}),
      ...(input.role ? { role: input.role } : {}),
      ...placement(input),
      createdAt: new Date().toISOString(),
      usedCount: 0,
    };
    return pushSaved(characters, CHARACTERS_KEY, c);
  }

  /** Removes a character with its alternative portraits. When the browser refuses a write the
   *  library stays as it was and the refusal is reported. */
  function removeCharacter(id: string): WriteResult {
    const prevCharacters = characters.value;
    const prevAssets = assets.value;
    characters.value = prevCharacters.filter((c) => c.id !== id);
    if (!persistCharacters()) {
      characters.value = prevCharacters;
      return REMOVE_REFUSED;
    }
    assets.value = prevAssets.filter((a) => !(a.type === 'portrait' && a.characterId === id));
    if (assets.value.length !== prevAssets.length && !persistAssets()) {
      characters.value = prevCharacters;
      assets.value = prevAssets;
      persistCharacters();
      return REMOVE_REFUSED;
    }
    return { ok: true };
  }

  function bumpCharacterUsed(id: string, workTitle?: string): void {
    const c = characters.value.find((x) => x.id === id);
    if (!c) return;
    c.usedCount = (c.usedCount ?? 0) + 1;
    c.lastUsedAt = new Date().toISOString();
    if (workTitle) c.lastWorkTitle = workTitle;
    persistCharacters();
  }

  /** Copies the non-empty fields of `patch`; a refused write leaves the character as it was. */
  function updateCharacter(id: string, patch: CharacterPatch): WriteResult {
    const c = characters.value.find((x) => x.id === id);
    if (!c) return { ok: true };
    const next: LibraryCharacter = { ...c };
    if (patch.gender) next.gender = patch.gender;
    if (patch.ageRange) next.ageRange = patch.ageRange;
    if (patch.role) next.role = patch.role;
    const prev = characters.value;
    characters.value = prev.map((x) => (x.id === id ? next : x));
    if (persistCharacters()) return { ok: true };
    characters.value = prev;
    return { ok: false, reason: '本地存储空间不足，改动没有保存' };
  }

  const getCharacter = (id: string) => characters.value.find((c) => c.id === id);
  const getAsset = (id: string) => assets.value.find((a) => a.id === id);

  const pushAsset = (a: LibraryAsset) => pushSaved(assets, ASSETS_KEY, a);

  function addImageAsset(
    input: {
      name?: string;
      type: AssetType;
      dataUrl?: string;
      characterId?: string;
      lookTag?: string;
    } & Placement,
  ): LibraryAsset | null {
    if (!input.dataUrl) return null;
    return pushAsset({
      id: newId('asset'),
      name: (input.name ?? '').trim() || '未命名素材',
      type: input.type,
      dataUrl: input.dataUrl,
      ...(input.characterId ? { characterId: input.characterId } : {}),
      ...(input.lookTag ? { lookTag: input.lookTag } : {}),
      ...placement(input),
      createdAt: new Date().toISOString(),
    });
  }

  function addCopyAsset(name: string, text: string): LibraryAsset | null {
    const body = (text ?? '').trim();
    if (!body) return null;
    return pushAsset({
      id: newId('asset'),
      name: (name ?? '').trim() || '未命名文案',
      type: 'copy',
      text: body,
      createdAt: new Date().toISOString(),
    });
  }

  function removeAsset(id: string): WriteResult {
    const prev = assets.value;
    assets.value = prev.filter((a) => a.id !== id);
    if (persistAssets()) return { ok: true };
    assets.value = prev;
    return REMOVE_REFUSED;
  }

  const portraitAlternatesOf = (characterId: string) =>
    assets.value.filter((a) => a.type === 'portrait' && a.characterId === characterId);

  function saveNewCharacter(
    input: NewCharacterInput & { primaryImageUrl?: string; alternateImageUrls?: string[] },
  ): { character: LibraryCharacter | null; alternates: LibraryAsset[] } {
    if (!input.primaryImageUrl) return { character: null, alternates: [] };
    const character = addCharacter({
      ...input,
      imageUrl: input.primaryImageUrl,
      source: input.source ?? 'photo-ai',
    });
    if (!character) return { character: null, alternates: [] };
    const urls = [
      ...new Set((input.alternateImageUrls ?? []).filter((u) => u && u !== input.primaryImageUrl)),
    ];
    const alternates: LibraryAsset[] = [];
    urls.forEach((url, i) => {
      const a = addImageAsset({
        name: urls.length >= 2 ? `${character.name} · 备选${i + 1}` : `${character.name} · 备选`,
        type: 'portrait',
        dataUrl: url,
        characterId: character.id,
        lookTag: '备选',
        ...placement(input),
      });
      if (a) alternates.push(a);
    });
    return { character, alternates };
  }

  /**
   * Makes an alternative portrait the main one; the old main picture becomes an alternative.
   * Both lists are written together: when the browser refuses the write nothing changes and the
   * refusal is reported.
   */
  function promotePortrait(assetId: string): WriteResult {
    const asset = getAsset(assetId);
    if (!asset || !asset.dataUrl) return { ok: false, reason: '这张备选没有图片数据' };
    if (!asset.characterId) return { ok: false, reason: '这张图没有归属角色' };
    const owner = getCharacter(asset.characterId);
    if (!owner) return { ok: false, reason: '所属角色已删除' };
    const demoted: LibraryAsset = {
      id: newId('asset'),
      name: `${owner.name} · 原主图`,
      type: 'portrait',
      dataUrl: owner.imageUrl,
      characterId: owner.id,
      lookTag: '原主图',
      createdAt: new Date().toISOString(),
    };
    const prevCharacters = characters.value;
    const prevAssets = assets.value;
    characters.value = prevCharacters.map((c) =>
      c.id === owner.id ? { ...c, imageUrl: asset.dataUrl! } : c,
    );
    assets.value = [demoted, ...prevAssets.filter((a) => a.id !== asset.id)];
    if (!persistAssets()) {
      characters.value = prevCharacters;
      assets.value = prevAssets;
      return { ok: false, reason: '本地存储空间不足，换图没有保存' };
    }
    if (!persistCharacters()) {
      characters.value = prevCharacters;
      assets.value = prevAssets;
      persistAssets();
      return { ok: false, reason: '本地存储空间不足，换图没有保存' };
    }
    return { ok: true };
  }

  // ---- generation ------------------------------------------------------------------------

  async function generatePersonaVariants(
    gender: Gender,
    photoDesc: string,
    styleHint: string,
    count = 4,
  ): Promise<PersonaVariant[]> {
    const n = Math.min(4, Math.max(1, Math.round(Number.isFinite(count) ? count : 4)));
    try {
      const answer = await llmChatContent(personaMessages(gender, photoDesc, styleHint, n), {
        temperature: 0.9,
        maxTokens: 1_200,
        thinking: 'disabled',
      });
      const parsed = parseLooseJsonArray(answer);
      if (Array.isArray(parsed) && parsed.length > 0) {
        lastPersonaFromAi.value = true;
        return parsed.slice(0, n).map((raw, i) => {
          const o = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
          return {
            name: clip(o.name, 12) || '未命名',
            style: clip(o.style, 60),
            ageRange: clip(o.ageRange, 12) || '24-32',
            lookTag: clip(o.lookTag, 8) || `方案${i + 1}`,
            status: 'idle' as const,
          };
        });
      }
    } catch {
      /* the built-in looks below */
    }
    lastPersonaFromAi.value = false;
    return (LOOK_TEMPLATES[gender] ?? LOOK_TEMPLATES.other).slice(0, n).map((v) => ({ ...v }));
  }

  async function enrichCharacterViews(
    characterId: string,
    variant: { style?: string; lookTag?: string },
    gender: Gender,
    views: readonly PortraitViewKey[] = extraPortraitViews,
    onProgress?: (done: number, total: number) => void,
  ): Promise<{
    saved: { view: PortraitViewKey; assetId: string }[];
    failed: { view: PortraitViewKey; error: string }[];
  }> {
    const saved: { view: PortraitViewKey; assetId: string }[] = [];
    const failed: { view: PortraitViewKey; error: string }[] = [];
    const c = getCharacter(characterId);
    if (!c) return { saved, failed };
    let done = 0;
    // A character deleted while its views are drawn gets nothing more: no further picture is
    // asked for, and one that arrives afterwards is not stored.
    const kept = () => !!getCharacter(c.id);
    for (const key of views) {
      if (!kept()) break;
      const view = portraitView(key);
      try {
        const dataUrl = await renderImage({
          prompt: buildPortraitPrompt({ name: c.name, ...variant }, gender, view.key),
          negativePrompt: PORTRAIT_NEGATIVE,
          referenceImage: c.imageUrl,
          referenceMode: 'face',
          aspectRatio: view.aspectRatio,
          workTitle: c.workTitle,
          chapterNo: c.chapterNo,
          chapterTitle: c.chapterTitle,
          assetKind: 'portrait',
          subjectName: c.name,
        });
        if (!kept()) break;
        const a = addImageAsset({
          name: `${c.name} · ${view.label}`,
          type: 'portrait',
          dataUrl,
          characterId: c.id,
          lookTag: view.label,
          workTitle: c.workTitle,
          chapterNo: c.chapterNo,
          chapterTitle: c.chapterTitle,
        });
        if (a) saved.push({ view: view.key, assetId: a.id });
        else failed.push({ view: view.key, error: '本地存储空间不足，这张没存下' });
      } catch (e) {
        failed.push({ view: view.key, error: e instanceof Error ? e.message : String(e) });
      }
      done++;
      onProgress?.(done, views.length);
    }
    return { saved, failed };
  }

  return {
    characters,
    assets,
    lastPersonaFromAi,
    characterCount,
    assetCount,
    assetByType,
    charactersByRecent,
    alternateCountByCharacter,
    addCharacter,
    removeCharacter,
    bumpCharacterUsed,
    updateCharacter,
    getCharacter,
    addImageAsset,
    addCopyAsset,
    removeAsset,
    getAsset,
    portraitAlternatesOf,
    saveNewCharacter,
    promotePortrait,
    buildPortraitPrompt,
    buildAssetPrompt,
    PORTRAIT_NEGATIVE,
    ASSET_NEGATIVE,
    renderImage: (opts: RenderImageOptions) => renderImage(opts),
    generatePersonaVariants,
    enrichCharacterViews,
    downscaleImage,
  };
});
