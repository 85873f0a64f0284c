// The case library: built-in seed cases, the copy in the archive folder (desktop) and in browser
// storage, and the update from the service with its write-back. Texts of cases are plain texts;
// views show them as text.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { isDesktop } from '../desktop/bridge';
import { readCaseLibraryCommand, writeCaseLibraryCommand } from '../desktop/commands';
import { archiveRoot, ensureArchiveRoot } from './archiveHooks';
import { fetchAppCases } from './app';
import { readLocal, writeLocal } from '../api/storage';
import { SEED_CASES, SEED_VERSION } from './casesSeed';
import type {
  CaseLibrary,
  CaseLibraryMeta,
  CaseSource,
  CaseType,
  ExampleCase,
  ExampleCaseShot,
} from './casesTypes';
import { isRecord, trimmedOf } from '@/domain/guards';
import { errorTextOf, UNKNOWN_ERROR } from '../api/errors';

export type * from './casesTypes';
export { SEED_CASES, SEED_VERSION };

export const CASE_CACHE_KEY = 'quorix_case_library_cache';
export const CASE_META_KEY = 'quorix_case_library_meta';
export const CASE_FOLDER = '案例库';
export const CASE_FILE = 'cases.json';

export const CASE_TYPE_LABELS: Readonly<Record<CaseType, string>> = Object.freeze({
  novel: '故事案例',
  script: '剧本案例',
  video: '视频演示',
});

export const CASE_SOURCE_LABELS: Readonly<Record<CaseSource, string>> = Object.freeze({
  backend: '刚刚从平台更新',
  cache: '已同步到本地',
  seed: '随客户端内置',
});

const CASE_TYPES = new Set<string>(['novel', 'script', 'video']);

// ---- normalisation -------------------------------------------------------------------------

function textList(v: unknown): string[] {
  const clean = (list: unknown[]) =>
    list
      .map((x) => (typeof x === 'string' ? x.trim() : typeof x === 'number' ? String(x) : ''))
      .filter(Boolean);
  if (Array.isArray(v)) return clean(v);
  if (typeof v !== 'string') return [];
  const t = v.trim();
  if (!t) return [];
  if (t.startsWith('[')) {
    try {
      const parsed: unknown = JSON.parse(t);
      if (Array.isArray(parsed)) return clean(parsed);
    } catch {
      /* read as lines */
    }
  }
  return t
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

function jsonValue(v: unknown): unknown {
  if (typeof v !== 'string') return v;
  const t = v.trim();
  if (!t) return undefined;
  try {
    return JSON.parse(t) as unknown;
  } catch {
    return undefined;
  }
}

function shotsOf(v: unknown): ExampleCaseShot[] {
  const list = jsonValue(v);
  if (!Array.isArray(list)) return [];
  const out: ExampleCaseShot[] = [];
  list.forEach((raw, i) => {
    if (!isRecord(raw)) return;
    const prompt = trimmedOf(raw.prompt);
    if (!prompt) return;
    const scene = trimmedOf(raw.scene);
    const givenNo = Number(raw.no);
    const givenDur = Number(raw.duration);
    const fromScene = /(\d+(?:\.\d+)?)\s*秒/.exec(scene);
    out.push({
      no: Number.isFinite(givenNo) && givenNo > 0 ? givenNo : i + 1,
      scene,
      duration:
        Number.isFinite(givenDur) && givenDur > 0
          ? Math.trunc(givenDur)
          : fromScene
            ? Math.trunc(Number(fromScene[1]))
            : 0,
      desc: trimmedOf(raw.desc),
      prompt,
    });
  });
  return out;
}

export function normalizeExampleCase(raw: unknown): ExampleCase | null {
  if (!isRecord(raw)) return null;
  const type = raw.type !== undefined ? trimmedOf(raw.type) : trimmedOf(raw.caseType);
  if (!CASE_TYPES.has(type)) return null;
  const title = trimmedOf(raw.title);
  if (!title) return null;
  const level =
    trimmedOf(raw.level !== undefined ? raw.level : raw.caseLevel) === '进阶' ? '进阶' : '新手友好';
  const c: ExampleCase = {
    id: trimmedOf(raw.id) || `${type}-${title}`,
    type: type as CaseType,
    title,
    genre: trimmedOf(raw.genre),
    tags: textList(raw.tags),
    level,
    summary: trimmedOf(raw.summary),
    takeaways: textList(raw.takeaways),
  };
  const novelText = trimmedOf(raw.novelText);
  if (novelText) c.novelText = novelText;
  const outline = textList(raw.outline);
  if (outline.length) c.outline = outline;
  const shots = shotsOf(raw.shots);
  if (shots.length) c.shots = shots;
  const handoff = jsonValue(raw.handoff);
  if (isRecord(handoff)) c.handoff = handoff;
  return c;
}

export function normalizeCaseList(list: unknown): ExampleCase[] {
  if (!Array.isArray(list)) return [];
  const seen = new Set<string>();
  const out: ExampleCase[] = [];
  for (const raw of list) {
    const c = normalizeExampleCase(raw);
    if (!c || seen.has(c.id)) continue;
    seen.add(c.id);
    out.push(c);
  }
  return out;
}

// ---- meta ----------------------------------------------------------------------------------

export function defaultCaseMeta(): CaseLibraryMeta {
  return {
    version: SEED_VERSION,
    updatedAt: null,
    count: SEED_CASES.length,
    source: 'seed',
    syncedAt: null,
    checkedAt: null,
    savedPath: null,
    error: null,
  };
}

export function readCaseMeta(): CaseLibraryMeta {
  const text = readLocal(CASE_META_KEY);
  if (text === null) return defaultCaseMeta();
  try {
    const v: unknown = JSON.parse(text);
    return isRecord(v) ? { ...defaultCaseMeta(), ...(v as Partial<CaseLibraryMeta>) } : defaultCaseMeta();
  } catch {
    return defaultCaseMeta();
  }
}

function storeMeta(meta: CaseLibraryMeta): CaseLibraryMeta {
  writeLocal(CASE_META_KEY, JSON.stringify(meta));
  return meta;
}

// ---- sources -------------------------------------------------------------------------------

/** The case-library file under the archive root, written with the root's own separator. */
export function caseLibraryFilePath(root: string | null = archiveRoot()): string | null {
  if (!root) return null;
  const sep = root.includes('\\') && !root.includes('/') ? '\\' : '/';
  return root.replace(/[\\/]+$/, '') + sep + CASE_FOLDER + sep + CASE_FILE;
}

function libraryFromText(text: unknown): CaseLibrary | null {
  if (typeof text !== 'string' || !text) return null;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isRecord(doc)) return null;
  const cases = normalizeCaseList(doc.cases);
  if (!cases.length) return null;
  return {
    version: typeof doc.version === 'string' ? doc.version : 'unknown',
    updatedAt: typeof doc.updatedAt === 'string' ? doc.updatedAt : null,
    source: 'cache',
    cases,
  };
}

function seedLibrary(): CaseLibrary {
  return { version: SEED_VERSION, updatedAt: null, source: 'seed', cases: SEED_CASES };
}

export async function loadCaseLibrary(): Promise<CaseLibrary> {
  const root = archiveRoot();
  if (isDesktop() && root) {
    try {
      const fromFile = libraryFromText(await readCaseLibraryCommand(root));
      if (fromFile) return fromFile;
    } catch {
      /* the next source */
    }
  }
  return libraryFromText(readLocal(CASE_CACHE_KEY)) ?? seedLibrary();
}

export function caseLibraryDocument(lib: CaseLibrary): string {
  return JSON.stringify(
    {
      version: lib.version,
      updatedAt: lib.updatedAt,
      count: lib.cases.length,
      generatedAt: new Date().toISOString(),
      cases: lib.cases,
    },
    null,
    2,
  );
}

interface SaveOutcome {
  path: string | null;
  /** The file write failed; the cache was left as it was. */
  failure: string | null;
}

async function writeLibrary(lib: CaseLibrary): Promise<SaveOutcome> {
  const text = caseLibraryDocument(lib);
  if (!isDesktop()) {
    writeLocal(CASE_CACHE_KEY, text);
    return { path: null, failure: null };
  }
  let root = archiveRoot();
  if (!root) {
    try {
      root = await ensureArchiveRoot();
    } catch {
      root = null;
    }
  }
  if (!root) {
    writeLocal(CASE_CACHE_KEY, text);
    return { path: null, failure: null };
  }
  try {
    const path = await writeCaseLibraryCommand(root, text);
    writeLocal(CASE_CACHE_KEY, text);
    return { path: typeof path === 'string' && path ? path : null, failure: null };
  } catch (e) {
    // The file in the archive folder is read before the cache: caching a library the file does
    // not hold would make the next start show the old file under the new version.
    return { path: null, failure: errorTextOf(e, UNKNOWN_ERROR) };
  }
}

export async function saveCaseLibrary(lib: CaseLibrary): Promise<string | null> {
  return (await writeLibrary(lib)).path;
}

export async function syncCaseLibrary(options: { force?: boolean } = {}): Promise<{
  meta: CaseLibraryMeta;
  downloaded: boolean;
}> {
  const stored = readCaseMeta();
  const checkedAt = new Date().toISOString();
  const pathNow = () => caseLibraryFilePath() ?? stored.savedPath;
  try {
    if (isDesktop() && !archiveRoot()) await ensureArchiveRoot();
    const current = await loadCaseLibrary();
    const hasLocalCopy = current.source !== 'seed';
    const reply = await fetchAppCases(hasLocalCopy && !options.force ? current.version : null);
    const r = isRecord(reply) ? reply : {};
    const unchangedMeta = (version: string, updatedAt: string | null): CaseLibraryMeta => ({
      version,
      updatedAt,
      count: current.cases.length,
      source: current.source,
      syncedAt: stored.syncedAt,
      checkedAt,
      savedPath: pathNow(),
      error: null,
    });
    if (r.changed === false) {
      const meta = unchangedMeta(
        typeof r.version === 'string' && r.version ? r.version : current.version,
        typeof r.updatedAt === 'string' ? r.updatedAt : current.updatedAt,
      );
      return { meta: storeMeta(meta), downloaded: false };
    }
    const cases = normalizeCaseList(r.cases);
    if (!cases.length) throw new Error('平台返回的案例数据为空');
    const seedReply = r.source === 'seed';
    if (seedReply && hasLocalCopy) {
      return { meta: storeMeta(unchangedMeta(current.version, current.updatedAt)), downloaded: false };
    }
    const lib: CaseLibrary = {
      version: typeof r.version === 'string' && r.version ? r.version : current.version,
      updatedAt: typeof r.updatedAt === 'string' ? r.updatedAt : null,
      source: seedReply ? 'seed' : 'backend',
      cases,
    };
    const saved = await writeLibrary(lib);
    if (saved.failure !== null) throw new Error(`案例库已下载，但写入本地文件失败：${saved.failure}`);
    const meta: CaseLibraryMeta = {
      version: lib.version,
      updatedAt: lib.updatedAt,
      count: cases.length,
      source: lib.source,
      syncedAt: checkedAt,
      checkedAt,
      savedPath: saved.path ?? pathNow(),
      error: null,
    };
    return { meta: storeMeta(meta), downloaded: true };
  } catch (e) {
    let current: CaseLibrary;
    try {
      current = await loadCaseLibrary();
    } catch {
      current = seedLibrary();
    }
    const meta: CaseLibraryMeta = {
      version: current.version,
      updatedAt: current.updatedAt,
      count: current.cases.length,
      source: current.source,
      syncedAt: stored.syncedAt,
      checkedAt,
      savedPath: pathNow(),
      error: errorTextOf(e, UNKNOWN_ERROR),
    };
    return { meta: storeMeta(meta), downloaded: false };
  }
}

// ---- store ---------------------------------------------------------------------------------

export const useCasesStore = defineStore('cases', () => {
  const cases = ref<ExampleCase[]>(SEED_CASES);
  const meta = ref<CaseLibraryMeta>(readCaseMeta());
  const loading = ref(false);
  const syncing = ref(false);
  const ready = ref(false);
  const updatedThisRun = ref(false);
  let loadFlight: Promise<void> | null = null;

  const count = computed(() => cases.value.length);
  const countByType = computed(() => {
    const out: Record<CaseType, number> = { novel: 0, script: 0, video: 0 };
    for (const c of cases.value) out[c.type]++;
    return out;
  });
  const source = computed(() => meta.value.source);
  const sourceLabel = computed(() => CASE_SOURCE_LABELS[meta.value.source as CaseSource] ?? '');
  const filePath = computed(() => meta.value.savedPath || caseLibraryFilePath() || null);

  function getById(id: string): ExampleCase | undefined {
    return cases.value.find((c) => c.id === id);
  }

  function listByIds(ids: string[]): ExampleCase[] {
    return (ids ?? []).map((id) => getById(id)).filter((c): c is ExampleCase => !!c);
  }

  async function init(options: { force?: boolean } = {}): Promise<void> {
    if (!options.force && ready.value) return;
    if (loadFlight) return loadFlight;
    loadFlight = (async () => {
      loading.value = true;
      try {
        const lib = await loadCaseLibrary();
        cases.value = lib.cases;
        const stored = readCaseMeta();
        meta.value = {
          ...stored,
          version: lib.version,
          updatedAt: lib.updatedAt,
          count: lib.cases.length,
          savedPath: caseLibraryFilePath() ?? stored.savedPath,
          source: lib.source,
        };
      } finally {
        loading.value = false;
        ready.value = true;
        loadFlight = null;
      }
    })();
    return loadFlight;
  }

  async function sync(options: { force?: boolean } = {}): Promise<void> {
    if (syncing.value) return;
    syncing.value = true;
    try {
      await init();
      const r = await syncCaseLibrary(options);
      meta.value = r.meta;
      if (r.downloaded) {
        updatedThisRun.value = true;
        await init({ force: true });
        meta.value = { ...meta.value, source: r.meta.source, syncedAt: r.meta.syncedAt };
      } else if (cases.value.length === 0 && r.meta.count > 0) {
        await init({ force: true });
      }
    } finally {
      syncing.value = false;
    }
  }

  return {
    cases,
    meta,
    loading,
    syncing,
    ready,
    updatedThisRun,
    count,
    countByType,
    source,
    sourceLabel,
    filePath,
    getById,
    listByIds,
    init,
    sync,
  };
});
