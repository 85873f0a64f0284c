// Rendering a chapter's board on the service: the price of the board and its hints, the batch
// submission (the whole board as one render job) and the single-shot one, the two loops that
// follow a job until it ends, the archive queue of finished shots and the works item of a shot.
// Everything the flows touch outside this module comes in through `RenderDeps` and
// `RenderContext`, so the flows run on fake timers and fake services in the tables. The renderer
// is put together here from its core, its loops and its submissions; its records, texts and rules
// live in the modules beside it, named here once for the page.
import type { StudioTask } from '@/api/studio';
import type { BoardShot } from '../board/boardShot';
import { createRenderCore } from './shotRenderCore';
import { useRenderFollow } from './shotRenderFollow';
import { useRenderSubmit } from './shotRenderSubmit';
import type { JobShotRef } from './shotRenderRules';
import type { BoardQuote, RenderContext, RenderDeps, RenderState } from './shotRenderTypes';

export * from './shotRenderTypes';
export * from './shotRenderTexts';
export {
  cardRuns,
  createPriceRefresher,
  doneAfterDelete,
  doneAfterMove,
  inflightCount,
  jobIndexOf,
  jobShotAt,
  movedIndex,
  positionOfJobShot,
  readFailure,
  renderJobRequest,
  rowsAfterDelete,
  rowsAfterMove,
  runKeyOfJob,
  runsAfterDelete,
  runsAfterMove,
  shotSpecOf,
  type JobShotRef,
  type ReadFailure,
} from './shotRenderRules';

export interface ShotRenderer {
  readonly state: RenderState;
  /** Prices `board` (the page's board when not given). */
  quoteBoard(shouldStop?: () => boolean, board?: readonly BoardShot[]): Promise<BoardQuote>;
  submitBoard(): Promise<void>;
  submitShot(index: number): Promise<void>;
  followBatchJob(jobId: string): Promise<void>;
  followShotJob(jobId: string): Promise<void>;
  peekShot(index: number): Promise<void>;
  findShotWork(index: number, job?: JobShotRef | null): Promise<StudioTask | null>;
  archiveShot(index: number, url: string, jobId?: string): void;
  /** Stops every loop: no read after the next wake-up. */
  dispose(): void;
  readonly alive: boolean;
}

export function createShotRenderer(state: RenderState, ctx: RenderContext, deps: RenderDeps): ShotRenderer {
  const core = createRenderCore(state, ctx, deps);
  const follow = useRenderFollow(core);
  const submit = useRenderSubmit(core, follow);
  return {
    state,
    quoteBoard: core.quoteBoard,
    ...submit,
    ...follow,
    archiveShot: core.archiveShot,
    dispose() {
      core.life.alive = false;
    },
    get alive() {
      return core.life.alive;
    },
  };
}
