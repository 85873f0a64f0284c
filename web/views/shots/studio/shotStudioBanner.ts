// The shot studio's banner, shown when the studio was opened from the render jobs: where the shot
// of the job is on this board, or why it cannot be found, against the size of the batch the route
// names. It alone writes that size.
import { computed, ref } from 'vue';
import { readOnlyRef } from '@/composables/useSection';
import { apiGet } from '@/api/client';
import type { RenderJob } from '@/api/studio';
import { bannerPieces, bannerState, jobTotalOf } from './shotStudio';
import type { ShotStudioBoard } from './shotStudioBoard';
import type { ShotStudioCore } from './shotStudioCore';

export function useShotStudioBanner(core: ShotStudioCore, board: ShotStudioBoard) {
  const { routeState } = core;
  /** The shot count of the batch the route names (0 when it names none or does not say). */
  const jobTotal = ref(0);

  const shown = computed(() => routeState.value.fromJobs || routeState.value.shot > 0);
  const state = computed(() =>
    bannerState({
      shot: routeState.value.shot,
      splitting: board.splitBusy.value,
      boardCount: board.shots.value.length,
      jobTotal: jobTotal.value,
    }),
  );
  const pieces = computed(() =>
    bannerPieces(state.value, routeState.value.shot, board.shots.value.length, jobTotal.value),
  );
  /** The shot to focus on the board (0-based), or -1. */
  const focusIndex = computed(() => (state.value === 'ok' ? routeState.value.shot - 1 : -1));

  async function readJobTotal() {
    const id = routeState.value.job;
    if (!id) {
      jobTotal.value = 0;
      return;
    }
    try {
      const job = await apiGet<RenderJob>(`/api/v1/render/jobs/${encodeURIComponent(id)}`, { silent: true });
      if (routeState.value.job === id) jobTotal.value = jobTotalOf(job);
    } catch {
      if (routeState.value.job === id) jobTotal.value = 0;
    }
  }

  return { jobTotal: readOnlyRef(jobTotal), shown, state, pieces, focusIndex, readJobTotal };
}

export type ShotStudioBanner = ReturnType<typeof useShotStudioBanner>;
