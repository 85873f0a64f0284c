// The render-jobs page's detail: the job expanded and why its shots could not be read, the shots
// read of each job, and the shot in the player. It alone writes these; the page's components read
// them through `state`, which cannot be written.
import { reactive, readonly } from 'vue';
import type { RenderJobShot } from '@/api/studio';

/** The shot in the player: its key, its title and its addresses, the first one tried first. */
export interface PreviewClip {
  key: string;
  title: string;
  urls: string[];
}

export function createJobDetail() {
  const state = reactive({
    expanded: '' as string,
    detailError: '',
    shots: {} as Record<string, RenderJobShot[]>,
    preview: null as PreviewClip | null,
  });

  /** Expands the job, or folds it when it is the one expanded; true when it is expanded now. */
  function toggle(jobId: string): boolean {
    if (state.expanded === jobId) {
      state.expanded = '';
      return false;
    }
    state.expanded = jobId;
    state.detailError = '';
    return true;
  }

  /** The reason a job's shots could not be read; dropped when another job is expanded by now. */
  function readFailed(jobId: string, text: string) {
    if (state.expanded === jobId) state.detailError = text;
  }

  const shotsOf = (jobId: string): RenderJobShot[] | undefined => state.shots[jobId];

  function setShots(jobId: string, shots: RenderJobShot[]) {
    state.shots[jobId] = shots;
  }

  /** Draws a job's shots again (a shot of it was saved on this computer). */
  function touch(jobId: string) {
    const cached = state.shots[jobId];
    if (cached) state.shots[jobId] = [...cached];
  }

  /** A deleted job: its shots go, and it is folded when expanded. */
  function forget(jobId: string) {
    if (state.expanded === jobId) state.expanded = '';
    delete state.shots[jobId];
  }

  function play(clip: PreviewClip) {
    state.preview = clip;
  }

  function closePreview() {
    state.preview = null;
  }

  return {
    state: readonly(state) as Readonly<typeof state>,
    toggle,
    readFailed,
    shotsOf,
    setShots,
    touch,
    forget,
    play,
    closePreview,
  };
}

export type JobDetail = ReturnType<typeof createJobDetail>;
