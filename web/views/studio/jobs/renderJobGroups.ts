// The render-jobs page's actions on shots and chapter groups: previewing, saving and selecting a
// shot, going to the shot studio, and cancelling, retrying, deleting, saving or handing on a whole
// chapter; and which groups are shown (the filter) and open.
import type { RenderJobShot } from '@/api/studio';
import { sortHandoffClips } from '@/stores/handoffs/editHandoff';
import { jobSourceOf, shotStudioQuery } from '@/stores/handoffs/jobSource';
import { count } from './jobFields';
import type { RenderJobActions } from './renderJobActions';
import {
  archiveItemOf,
  createdAtOf,
  groupShots,
  handoffClipOf,
  isReadyShot,
  selectionHandoff,
  shotUrl,
} from './renderJobShots';
import type { RenderJobsCore } from './renderJobsCore';
import {
  batchTitle,
  type ChapterGroup,
  groupTitle,
  isLiveJob,
  type JobFilter,
  shotKey,
} from './renderJobsModel';

export function useRenderJobGroups(core: RenderJobsCore, jobs: RenderJobActions) {
  const { deps, list, detail, selection, jobById, load, afterChange, busyWith, clearMark, handOff } = core;
  const { promptFor, ask, askCancel, deleteOne } = core;

  // ---- shot actions ----

  function play(jobId: string, shot: RenderJobShot): void {
    const job = jobById(jobId);
    if (!job || !shot.videoUrl) return;
    detail.play({
      key: shotKey(jobId, shot.index),
      title: `${batchTitle(job)} · 镜头${shot.index + 1}`,
      urls: [shot.videoUrl, shot.downloadUrl ?? ''].filter(Boolean),
    });
  }

  const closePreview = (): void => detail.closePreview();

  function saveShot(jobId: string, shot: RenderJobShot): void {
    const job = jobById(jobId);
    if (!job) return;
    if (!shotUrl(shot)) return deps.feedback.toast('warning', '这一镜还没有可下载的地址');
    if (!deps.enqueueArchive(archiveItemOf(job, shot), { auto: false }))
      deps.feedback.toast('warning', '这一镜排不进队列（已经在下了，或还没配归档目录）');
  }

  function openFolder(key: string): void {
    const dir = deps.archivedDir(key);
    if (dir) void deps.revealDir(dir).catch(() => undefined);
  }

  function toggleSelect(jobId: string, shot: RenderJobShot): void {
    const job = jobById(jobId);
    if (!job || !isReadyShot(shot)) return;
    selection.toggle(shotKey(jobId, shot.index), () => ({
      clip: handoffClipOf(job, shot),
      batch: batchTitle(job),
      createdAt: createdAtOf(job),
    }));
  }

  const clearSelection = (): void => selection.clear();

  function selectionToEditor(): void {
    const picked = selection.picked();
    if (!picked.length) return;
    const { clips, label } = selectionHandoff(picked);
    handOff(clips, label);
  }

  function toShots(jobId: string, index?: number): void {
    const job = jobById(jobId);
    if (!job) return;
    const src = jobSourceOf(job);
    if (!src.ok) return deps.feedback.toast('warning', src.why);
    deps.toShotStudio(shotStudioQuery(job, index));
  }

  // ---- group actions ----

  async function cancelGroup(group: ChapterGroup): Promise<void> {
    const live = group.jobs.filter(isLiveJob);
    if (!live.length) return;
    if (!(await askCancel(`取消这一章的 ${live.length} 批？`))) return;
    await busyWith(group.key, async () => {
      let ok = 0;
      const refusals: unknown[] = [];
      for (const j of live)
        if (
          await deps.cancelRenderJob(j.jobId).then(
            () => true,
            (e) => (refusals.push(e), false),
          )
        )
          ok++;
      deps.feedback.toast(ok === live.length ? 'success' : 'warning', `已取消 ${ok}/${live.length} 批`);
      promptFor(refusals);
      await load(true);
      if (ok) deps.notifyJobsChanged({});
    });
  }

  async function retryGroup(group: ChapterGroup): Promise<void> {
    const bad = group.jobs.filter((j) => count(j.failed) > 0);
    if (!bad.length) return;
    await busyWith(group.key, async () => {
      let ok = 0;
      const refusals: unknown[] = [];
      for (const j of bad)
        if (
          await deps.retryRenderJob(j.jobId).then(
            () => true,
            (e) => (refusals.push(e), false),
          )
        ) {
          ok++;
          clearMark(j.jobId);
        }
      if (ok)
        deps.feedback.toast('success', `已把 ${ok}/${bad.length} 批的失败镜重新排进队列`, { duration: 6000 });
      else deps.feedback.toast('warning', '重试没成功，稍后再点一次', { duration: 6000 });
      promptFor(refusals);
      if (!ok) return;
      await afterChange();
    });
  }

  async function deleteGroup(group: ChapterGroup): Promise<void> {
    const jobs = group.jobs;
    if (!jobs.length) return;
    const live = jobs.filter(isLiveJob).length;
    const ok = await ask({
      title: '删除这一章的全部任务？',
      text: live
        ? `这一章有 ${jobs.length} 批，其中 ${live} 批还在跑。删除会先把它们停掉（已经交给上游的那一镜积分已扣、会跑完），再把服务端为它们存的成片一起删掉。本机已下载的副本不受影响。`
        : `这一章有 ${jobs.length} 批。删除会连同服务端为它们存的成片一起删掉（本机已下载的副本不受影响）。`,
      ok: '删除',
      cancel: '再想想',
    });
    if (!ok) return;
    await busyWith(group.key, async () => {
      const deleted: string[] = [];
      const refusals: unknown[] = [];
      for (const j of jobs)
        if (await deleteOne(j, refusals).catch((e) => (refusals.push(e), false))) deleted.push(j.jobId);
      deps.feedback.toast(
        deleted.length === jobs.length ? 'success' : 'warning',
        `已删除 ${deleted.length}/${jobs.length} 批`,
      );
      promptFor(refusals);
      await load(true);
      if (deleted.length) deps.notifyJobsChanged({ deleted });
    });
  }

  async function saveGroup(group: ChapterGroup): Promise<void> {
    for (const j of group.jobs) await jobs.saveMissing(j.jobId);
  }

  function groupToEditor(group: ChapterGroup): void {
    const picked = groupShots(group, detail.shotsOf).filter(({ shot }) => isReadyShot(shot));
    if (!picked.length) return deps.feedback.toast('warning', '这一章还没有能接成片的镜头');
    const clips = picked.map(({ job, shot }) => handoffClipOf(job, shot));
    const at = group.newestAt;
    handOff(
      sortHandoffClips(clips, () => at),
      groupTitle(group),
    );
  }

  function groupToShots(group: ChapterGroup): void {
    const known = group.jobs.find((j) => jobSourceOf(j).ok);
    if (known) return deps.toShotStudio(shotStudioQuery(known));
    const first = group.jobs[0];
    deps.feedback.toast('warning', jobSourceOf(first).why);
  }

  function toggleGroup(key: string): void {
    list.toggleGroup(key);
  }

  function setFilter(filter: JobFilter): void {
    list.setFilter(filter);
  }

  return {
    play,
    closePreview,
    saveShot,
    openFolder,
    toggleSelect,
    clearSelection,
    selectionToEditor,
    toShots,
    cancelGroup,
    retryGroup,
    deleteGroup,
    saveGroup,
    groupToEditor,
    groupToShots,
    toggleGroup,
    setFilter,
  };
}
