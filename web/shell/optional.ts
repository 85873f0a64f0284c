// The story-bible sync belongs to another part of the front end and may not be part of this build
// yet: the root component uses it when its module is present and skips it quietly when it is not.

type Mod = Record<string, unknown>;

const modules = import.meta.glob<Mod>(['../stores/{bibles,bible,bibleSync}.ts']);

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
