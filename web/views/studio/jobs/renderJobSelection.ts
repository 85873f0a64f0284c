// The render-jobs page's selection: the finished shots picked for the editor, by shot key. It alone
// writes it; the page's components read it through `state`, which cannot be written.
import { reactive, readonly } from 'vue';
import type { SelectedClip } from './renderJobShots';

export function createJobSelection() {
  const state = reactive({
    selected: {} as Record<string, SelectedClip>,
  });

  /** Picks the shot, or drops it when it is picked. */
  function toggle(key: string, pick: () => SelectedClip) {
    if (state.selected[key]) delete state.selected[key];
    else state.selected[key] = pick();
  }

  function clear() {
    state.selected = {};
  }

  /** Drops the picked shots of a deleted job. */
  function forgetJob(jobId: string) {
    const prefix = jobId + ':';
    for (const k of Object.keys(state.selected)) if (k.startsWith(prefix)) delete state.selected[k];
  }

  const picked = (): SelectedClip[] => Object.values(state.selected);

  return { state: readonly(state) as Readonly<typeof state>, toggle, clear, forgetJob, picked };
}

export type JobSelection = ReturnType<typeof createJobSelection>;
