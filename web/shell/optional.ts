// Start-up pieces that belong to other parts of the front end and may not be part of this build
// yet (story-bible sync, case library). The root component and the bootstrap use each one when its
// module is present and skip it quietly when it is not.

type Mod = Record<string, unknown>;

const modules = import.meta.glob<Mod>(['../stores/{bibles,bible,bibleSync,cases,caseLibrary}.ts']);

/** The first export of that name among the modules present, or undefined. */
async function find<T>(name: string): Promise<T | undefined> {
  for (const load of Object.values(modules)) {
    const mod = await load();
    if (name in mod) return mod[name] as T;
  }
  return undefined;
}

export interface SyncResult {
  pulled?: number;
  pushed?: number;
  skipped?: number;
}

export async function syncBibles(): Promise<SyncResult | null> {
  const fn = await find<() => Promise<SyncResult>>('syncBibles');
  return fn ? fn() : null;
}

interface CasesStoreLike {
  init?: () => Promise<unknown>;
  sync?: () => Promise<unknown>;
}

async function casesStore(): Promise<CasesStoreLike | null> {
  const use = await find<() => CasesStoreLike>('useCasesStore');
  return use ? use() : null;
}

export async function initCases(): Promise<void> {
  await (await casesStore())?.init?.();
}

export async function syncCases(): Promise<void> {
  await (await casesStore())?.sync?.();
}
