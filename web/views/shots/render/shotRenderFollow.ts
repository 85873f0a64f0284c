// The shot renderer's two loops that follow a job until it ends (the batch's and a single shot's),
// and the works item of a finished shot.
import type { RenderJob, StudioTask } from '@/api/studio';
import type { RenderCore } from './shotRenderCore';
import {
  createdMs,
  jobIndexOf,
  jobShotAt,
  readFailure,
  runKeyOfJob,
  type JobShotRef,
} from './shotRenderRules';
import { batchGoneText, readFailText, shotGoneText } from './shotRenderTexts';
import { JOB_FOLLOW_TIMEOUT_MS, JOB_POLL_INTERVAL_MS } from './shotRenderTypes';
import { errorTextOf, UNKNOWN_ERROR } from '@/api/errors';

export function useRenderFollow(core: RenderCore) {
  const { state, ctx, deps, life, toast, refreshQuietly, applyJobShots, archiveShot } = core;
  let batchLoop = '';

  /** Follows batch job `jobId` to its end (or 30 minutes); the batch is pending meanwhile. */
  async function followBatchJob(jobId: string): Promise<void> {
    if (!jobId || batchLoop === jobId) return;
    batchLoop = jobId;
    if (state.jobId === jobId) state.jobPending = true;
    const started = deps.clock.now();
    try {
      while (life.alive && state.jobId === jobId) {
        let job: RenderJob | null = null;
        try {
          job = await deps.readJob(jobId);
        } catch (e) {
          if (!life.alive || state.jobId !== jobId) return;
          const why = readFailure(e);
          if (why === 'gone') {
            state.jobPending = false;
            state.jobId = '';
            state.offPeak = false;
            state.rows = [];
            state.stage = 'idle';
            state.failMsg = '';
            toast('warning', batchGoneText(jobId), 9000);
            return;
          }
          state.failMsg = readFailText(errorTextOf(e, UNKNOWN_ERROR));
          if (why === 'stop') return;
        }
        if (!life.alive || state.jobId !== jobId) return;
        if (job) {
          applyJobShots(job);
          if (job.status === 'done' || job.status === 'cancelled') {
            state.jobPending = false;
            state.offPeak = false;
            state.rev += 1;
            deps.notifyJobsChanged();
            const shots = job.shots ?? [];
            const succeed = shots.filter((s) => s.status === 'succeed').length;
            const failed = shots.filter((s) => s.status === 'failed').length;
            const total = job.total ?? shots.length;
            state.stage = succeed > 0 ? 'done' : 'failed';
            state.failMsg =
              `${job.note || '作业结束'}—— 已出 ${succeed}/${total} 镜` +
              (failed ? `，${failed} 镜失败（积分已退回）` : '') +
              '。 到「视频剪辑」把这几段接成一条长片';
            toast(
              succeed > 0 ? 'success' : 'error',
              `作业 ${jobId} 结束：成功 ${succeed}/${total} 镜。到「视频剪辑」→「加入视频」可接成一条长片`,
              9000,
            );
            refreshQuietly();
            return;
          }
          const over = state.rows.filter((r) => r.status !== 'submitted').length;
          const shots = job.shots ?? [];
          const jobOver = shots.filter((s) => s.status === 'succeed' || s.status === 'failed').length;
          state.failMsg = `全书已出 ${over}/${state.rows.length} 镜；服务端出片 ${jobOver}/${job.total ?? shots.length} 镜…（可以关掉这个页面，服务端会继续跑）`;
        }
        if (deps.clock.now() - started >= JOB_FOLLOW_TIMEOUT_MS) {
          state.jobPending = false;
          state.stage = 'idle';
          toast('info', `作业 ${jobId} 还在服务端跑（本页不再跟着刷新）—— 跑完后到「视频剪辑」接片`, 8000);
          return;
        }
        await deps.clock.sleep(JOB_POLL_INTERVAL_MS);
      }
    } finally {
      if (batchLoop === jobId) batchLoop = '';
    }
  }

  /**
   * The works item of the shot at card `index`: the one its job made when the card shows a job's
   * shot (`job`, else read off the card), newest first and the render queue's own first. Works
   * name a shot by its position when the job was sent; only an item that names no job is taken by
   * the card's position.
   */
  async function findShotWork(index: number, job?: JobShotRef | null): Promise<StudioTask | null> {
    const ch = ctx.chapter();
    const ref = job === undefined ? jobShotAt(state, index) : job;
    try {
      const { items } = await deps.listTasks({ bookTitle: ch.bookTitle, chapterNo: ch.chapterNo });
      const newest = (list: StudioTask[]) =>
        list.sort((a, b) => createdMs(b.createdAt) - createdMs(a.createdAt));
      const own = ref
        ? newest(
            (items ?? []).filter(
              (t) => t.externalJobId === ref.jobId && Number(t.shotIndex) === ref.jobIndex + 1,
            ),
          )
        : [];
      const mine = own.length
        ? own
        : newest((items ?? []).filter((t) => Number(t.shotIndex) === index + 1 && !(ref && t.externalJobId)));
      return mine.find((t) => t.externalFrom === 'renderQueue') ?? mine[0] ?? null;
    } catch {
      return null;
    }
  }

  /** Follows single-shot job `jobId` while a run has it; the run is looked up on every turn, as
   *  board edits move it to another key. */
  async function followShotJob(jobId: string): Promise<void> {
    const started = deps.clock.now();
    const where = () => runKeyOfJob(state.runs, jobId);
    // The URL this loop has shown; a reconciliation may have taken the result over already.
    let shown = '';
    while (life.alive && where() !== null) {
      let job: RenderJob | null = null;
      try {
        job = await deps.readJob(jobId);
      } catch (e) {
        const key = life.alive ? where() : null;
        if (key === null) return;
        const why = readFailure(e);
        if (why === 'gone') {
          delete state.runs[key];
          toast('info', shotGoneText(Number(key) + 1, jobId), 7000);
          return;
        }
        if (why === 'stop') return;
      }
      const key = life.alive ? where() : null;
      if (key === null) return;
      if (job) {
        const run = state.runs[key]!;
        const jobIndex = jobIndexOf(run, key);
        const js = (job.shots ?? []).find((s) => s.index === jobIndex) ?? (job.shots ?? [])[0];
        if (js) {
          if (js.status === 'succeed') {
            const url = js.videoUrl || run.url || '';
            const fresh = !!url && url !== shown;
            if (fresh) shown = url;
            state.runs[key] = { ...run, status: 'succeed', url, note: '' };
            if (fresh) {
              state.rev += 1;
              // Saved under the job's own shot, as the batch rows and the render-jobs page save it:
              // one key and one file name for the clip whichever of them saves it first.
              archiveShot(jobIndex, deps.resolveUrl(url), jobId);
              state.directUrl = deps.resolveUrl(url);
              state.resultOpen = true;
              state.stage = 'done';
              state.failMsg = '';
              void findShotWork(Number(key), { jobId, jobIndex }).then((item) => {
                if (life.alive && item && where() !== null) state.shownItem = item;
              });
            }
          } else if (js.status === 'failed') {
            state.runs[key] = { ...run, status: 'failed', note: js.error || '上游渲染失败' };
          }
        }
        if (job.status === 'done' || job.status === 'cancelled') {
          deps.notifyJobsChanged();
          return;
        }
      }
      if (deps.clock.now() - started >= JOB_FOLLOW_TIMEOUT_MS) return;
      await deps.clock.sleep(JOB_POLL_INTERVAL_MS);
    }
  }

  return { followBatchJob, findShotWork, followShotJob };
}

export type RenderFollow = ReturnType<typeof useRenderFollow>;
