// The hooks through which the stores reach the archive folder. The archive feature sits above the
// stores and registers itself here when it loads; until then (and in a browser) a save archives
// nothing and there is no archive root.

type Scheduler = (item: unknown) => void;

let novelScheduler: Scheduler | null = null;
let workScheduler: Scheduler | null = null;
let assetScheduler: Scheduler | null = null;

export function setAutoArchiveSchedulers(schedulers: {
  novel?: Scheduler | null;
  work?: Scheduler | null;
  asset?: Scheduler | null;
}): void {
  if ('novel' in schedulers) novelScheduler = schedulers.novel ?? null;
  if ('work' in schedulers) workScheduler = schedulers.work ?? null;
  if ('asset' in schedulers) assetScheduler = schedulers.asset ?? null;
}

function run(scheduler: Scheduler | null, item: unknown, tag: string): void {
  if (!scheduler) return;
  try {
    scheduler(item);
  } catch (err) {
    // The automatic archive never fails the save that asked for it.
    console.warn(tag, err);
  }
}

export function scheduleNovelArchive(book: unknown): void {
  run(novelScheduler, book, '[archive] 小说自动归档失败');
}

export function scheduleWorkArchive(work: unknown): void {
  run(workScheduler, work, '[archive] 作品自动归档失败');
}

/** Archives an asset or a character record at once; never throws. */
export function scheduleAssetArchive(item: unknown): void {
  run(assetScheduler, item, '[archive] 素材自动归档失败');
}

/** The archive folder as the stores see it: the stored root, and the one the program keeps. */
export interface ArchiveRootSource {
  current(): string | null;
  ensure(): Promise<string | null>;
}

let rootSource: ArchiveRootSource | null = null;

export function setArchiveRootSource(source: ArchiveRootSource | null): void {
  rootSource = source;
}

/** The stored archive root; null without one (or before the archive feature loaded). */
export function archiveRoot(): string | null {
  return rootSource?.current() ?? null;
}

/** Asks the program for the archive root it keeps (desktop only); null when there is no source. */
export async function ensureArchiveRoot(): Promise<string | null> {
  return rootSource ? rootSource.ensure() : null;
}
