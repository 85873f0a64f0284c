// The render-jobs page's logic: the batches the service renders for the shot studio, grouped by
// chapter and polled; failed shots explained and retried (with a corrected length where the
// engine cannot render the asked one); cancelling and deleting; finished shots saved into the
// archive folder automatically and on request; hand-offs to the editor and back to the shot studio.
// The page is put together here from its core and its sections, which the components take as they
// are; its model lives in the modules beside it, named here once for the page's components.
import type { RenderJob, RenderJobShot } from '@/api/studio';
import type { RenderJobsQuery } from '@/stores/handoffs/jobSource';
import { useRenderJobActions } from './renderJobActions';
import { useRenderJobGroups } from './renderJobGroups';
import { createRenderJobsCore, type RenderJobsDeps } from './renderJobsCore';

export * from './renderJobsModel';
export * from './renderJobFailures';
export * from './renderJobShots';
export { archiveView, serviceDeps } from './renderJobsCore';
export type { ConfirmRequest, RenderJobsDeps } from './renderJobsCore';
export type { PreviewClip } from './renderJobDetail';

export function createRenderJobsPage(deps: RenderJobsDeps) {
  const core = createRenderJobsCore(deps);
  const actions = useRenderJobActions(core);
  return {
    /** The page's sections, read-only: the list, the detail and the selection. */
    list: core.list.state,
    detail: core.detail.state,
    selection: core.selection.state,
    /** What is done to one job, and to shots and chapter groups. */
    actions,
    groups: useRenderJobGroups(core, actions),
    start: core.start,
    dispose: core.dispose,
    refreshNow: core.refreshNow,
    /** Test hook: whether a refresh is waiting. */
    scheduled: core.scheduled,
  };
}

export type RenderJobsPage = ReturnType<typeof createRenderJobsPage>;
export type { RenderJob, RenderJobShot, RenderJobsQuery };
