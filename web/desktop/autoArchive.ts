// The hooks through which saves ask for the automatic creation archive. The archive export
// registers its schedulers here when it loads; until then (and in a browser) a save archives nothing.

type Scheduler = (item: unknown) => void;

let novelScheduler: Scheduler | null = null;
let workScheduler: Scheduler | null = null;

export function setAutoArchiveSchedulers(schedulers: {
  novel?: Scheduler | null;
  work?: Scheduler | null;
}): void {
  if ('novel' in schedulers) novelScheduler = schedulers.novel ?? null;
  if ('work' in schedulers) workScheduler = schedulers.work ?? null;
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
