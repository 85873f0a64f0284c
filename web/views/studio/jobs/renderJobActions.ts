// The render-jobs page's actions on one job: expanding it (also when the route asks for it),
// cancelling, retrying it, one shot or every shot too short for the engine, deleting, saving its
// missing shots, and handing it to the editor.
import { errorTextOf } from '../../../api';
import type { RenderJobShot } from '@/api/studio';
import { sortHandoffClips } from '@/stores/handoffs/editHandoff';
import { classifyShots, type FailureClass, fixAllPlan } from './renderJobFailures';
import { createdAtOf, handoffClipOf, isReadyShot, type JobsFocus, unsavedItems } from './renderJobShots';
import type { RenderJobsCore } from './renderJobsCore';
import {
  batchTitle,
  DELETE_DONE_TEXT,
  DELETE_LIVE_TEXT,
  groupKeyOf,
  isLiveJob,
  shotKey,
} from './renderJobsModel';

export function useRenderJobActions(core: RenderJobsCore) {
  const {
    deps,
    list,
    detail,
    jobById,
    fail,
    promptFor,
    ask,
    askCancel,
    load,
    fetchShots,
    afterChange,
    busyWith,
    clearMark,
    deleteOne,
    handOff,
    isAlive,
  } = core;

  async function toggleExpand(jobId: string): Promise<void> {
    if (!detail.toggle(jobId)) return;
    try {
      await fetchShots(jobId);
    } catch (e) {
      if (isAlive()) detail.readFailed(jobId, `读逐镜失败：${errorTextOf(e, '网络不通')}`);
    }
  }

  async function expandFocused(jobId: string): Promise<void> {
    if (detail.state.expanded === jobId) return;
    await toggleExpand(jobId);
  }

  async function cancelJob(jobId: string): Promise<void> {
    if (!(await askCancel('取消这一批？'))) return;
    await busyWith(jobId, async () => {
      try {
        const r = await deps.cancelRenderJob(jobId);
        deps.feedback.toast('success', r?.note || '已取消后续镜头');
      } catch (e) {
        return fail('取消失败：', e);
      }
      await load(true);
      deps.notifyJobsChanged({});
    });
  }

  async function retryJob(jobId: string): Promise<void> {
    await busyWith(jobId, async () => {
      try {
        const r = await deps.retryRenderJob(jobId);
        clearMark(jobId);
        deps.feedback.toast('success', r?.note || `已把失败镜重新排进队列（作业 ${jobId}）`, {
          duration: 6000,
        });
      } catch (e) {
        return fail('重试失败：', e);
      }
      await afterChange(jobId);
    });
  }

  function classOf(jobId: string, index: number): FailureClass | null {
    const shots = detail.shotsOf(jobId) ?? [];
    const shot = shots.find((s) => s.index === index);
    if (!shot || shot.status !== 'failed') return null;
    return classifyShots(shots).get(index) ?? null;
  }

  async function retryShot(jobId: string, index: number): Promise<void> {
    const fix = classOf(jobId, index)?.fixSeconds ?? null;
    await busyWith(shotKey(jobId, index), async () => {
      try {
        const r = await deps.retryRenderJobShot(jobId, index, fix ? { duration: fix } : {});
        clearMark(jobId);
        deps.feedback.toast('success', r?.note || `第 ${index + 1} 镜已重新排队`);
      } catch (e) {
        return fail('重出失败：', e);
      }
      await afterChange(jobId);
    });
  }

  async function fixAll(jobId: string): Promise<void> {
    const plan = fixAllPlan(detail.shotsOf(jobId) ?? []);
    const n = plan.indices.length;
    if (!n) return;
    const s = plan.seconds;
    const ok = await ask({
      title: `把 ${n} 镜补到 ${s} 秒并重出？`,
      text: `这 ${n} 镜的秒数短于上游下限（最短要 ${s} 秒），所以每一镜都被上游退了单。把它们统一改成 ${s} 秒后重新出，其余镜头不动。`,
      ok: `补到 ${s} 秒并重出`,
      cancel: '不动它',
    });
    if (!ok) return;
    await busyWith(jobId, async () => {
      let done = 0;
      const refusals: unknown[] = [];
      for (const index of plan.indices) {
        try {
          await deps.retryRenderJobShot(jobId, index, { duration: s });
          done++;
        } catch (e) {
          refusals.push(e); // counted below
        }
      }
      clearMark(jobId);
      deps.feedback.toast(done === n ? 'success' : 'warning', `已把 ${done}/${n} 镜改成 ${s} 秒并重新排队`, {
        duration: 6000,
      });
      promptFor(refusals);
      await afterChange(jobId, done > 0);
    });
  }

  async function deleteJob(jobId: string): Promise<void> {
    const job = jobById(jobId);
    if (!job) return;
    const ok = await ask({
      title: '删除这个任务？',
      text: isLiveJob(job) ? DELETE_LIVE_TEXT : DELETE_DONE_TEXT,
      ok: '删除',
      cancel: '再想想',
    });
    if (!ok) return;
    await busyWith(jobId, async () => {
      try {
        await deleteOne(job);
      } catch (e) {
        return fail('删除失败：', e);
      }
      deps.feedback.toast('success', '已删除');
      await load(true);
      deps.notifyJobsChanged({ deleted: [jobId] });
    });
  }

  async function shotsOrRead(jobId: string): Promise<RenderJobShot[] | null> {
    const cached = detail.shotsOf(jobId);
    if (cached) return cached;
    try {
      return await fetchShots(jobId);
    } catch (e) {
      deps.feedback.fail('读逐镜失败：', e, { silent: true, fallback: '网络不通' });
      return null;
    }
  }

  async function saveMissing(jobId: string): Promise<void> {
    const job = jobById(jobId);
    if (!job) return;
    const shots = await shotsOrRead(jobId);
    if (!shots || !isAlive()) return;
    const items = unsavedItems(jobById(jobId) ?? job, shots, deps.isArchived);
    if (!items.length) return deps.feedback.toast('info', '这一批没有需要再存的镜头');
    const n = deps.enqueueArchiveMany(items, { auto: false });
    deps.feedback.toast('success', `已把 ${n} 镜排进下载队列，会一镜一镜往下存`, { duration: 4000 });
  }

  async function jobToEditor(jobId: string): Promise<void> {
    const job = jobById(jobId);
    if (!job) return;
    const shots = await shotsOrRead(jobId);
    if (!shots || !isAlive()) return;
    const ready = shots.filter(isReadyShot);
    if (!ready.length) return deps.feedback.toast('warning', '这一批没有能接成片的镜头');
    const at = createdAtOf(job);
    const clips = sortHandoffClips(
      ready.map((s) => handoffClipOf(job, s)),
      () => at,
    );
    handOff(clips, batchTitle(job));
  }

  /** Opens the focused job's group and expands the job; false when the job is not in the list. */
  async function applyFocus(focus: JobsFocus): Promise<boolean> {
    if (!focus.job) return true;
    const job = jobById(focus.job);
    if (!job) return false;
    list.openGroup(groupKeyOf(job));
    await expandFocused(job.jobId);
    return true;
  }

  return {
    toggleExpand,
    applyFocus,
    cancelJob,
    retryJob,
    classOf,
    retryShot,
    fixAll,
    deleteJob,
    saveMissing,
    jobToEditor,
  };
}

export type RenderJobActions = ReturnType<typeof useRenderJobActions>;
