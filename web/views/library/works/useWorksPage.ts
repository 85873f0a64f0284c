// The works page's state and actions: the member's finished generations as the service keeps
// them, read on opening and again on a short cadence while copies are pending, and the episodes
// and edit exports of the archive folder; the explorer's selection and search; playback with its
// fallbacks (a file of this computer goes to its player), pictures, downloads, deletion (one or a
// batch) and submission to the market.
import { computed, onBeforeUnmount, onMounted, reactive, ref, shallowRef } from 'vue';
import { useRouter } from 'vue-router';
import { feedback } from '@/composables/useFeedback';
import { errorTextOf, resolveMediaUrl } from '@/api';
import { shotFileLabel } from '@/archive/fileNames';
import { isDesktop } from '@/desktop/bridge';
import type { LightboxItem } from '@/components/dialogRules';
import { downloadVideo, useLocalPlayback } from '@/archive/mediaCache';
import { listLocalOutputs, type LocalOutput } from '@/archive/localOutputs';
import { openFileCommand, revealDirCommand } from '@/desktop/commands';
import { notifyWorksChanged } from '@/stores/handoffs/renderSync';
import { deleteStudioTask, listStudioWorks, pickTaskVideoUrl, type StudioTask } from '@/api/studio';
import { listMyCaseWorks, type MyCaseWork } from '@/stores/caseMarket';
import { useExplorer } from '@/composables/useExplorer';
import { usePoll } from '@/composables/usePoll';
import { searchCrumb, searchFolded } from '../library/explorer';
import {
  alreadySubmittedText,
  batchDeleteText,
  buildWorksTree,
  deletedRef,
  downloadCandidates,
  fileLabelInput,
  hasPendingVideo,
  isCancelText,
  localPlayToast,
  type PlayToast,
  localWorkEntries,
  marketStateOf,
  nextReloadDelay,
  orderWorks,
  pictureViewerList,
  playCandidates,
  submitPrefill,
  workEntries,
  worksCrumbs,
  type SubmitPrefill,
  type WorkEntry,
} from './worksPage';
import { usePresence } from '@/composables/usePresence';

const showPlayToast = (t: PlayToast) => feedback.toast(t.type, t.message, { duration: t.duration });

export function useWorksPage() {
  const router = useRouter();
  const tasks = shallowRef<StudioTask[]>([]);
  const outputs = shallowRef<LocalOutput[]>([]);
  const submissions = shallowRef<MyCaseWork[]>([]);
  const loading = ref(false);
  const error = ref('');
  const deleting = ref(false);
  const player = ref<{ entry: WorkEntry; fallback: boolean; error: string } | null>(null);
  const viewer = ref<{ list: LightboxItem[]; index: number } | null>(null);
  const dialog = ref(false);
  const prefill = ref<SubmitPrefill | null>(null);
  const firstLoaded = ref(false);
  const playback = useLocalPlayback();
  const desktop = isDesktop();

  const { alive } = usePresence();
  let loadSeq = 0;
  let autoLoads = 0;

  const explorer = useExplorer({
    entries: () => {
      const service = workEntries(tasks.value);
      return [...localWorkEntries(outputs.value, service), ...service];
    },
    tree: (entries) => {
      const t = buildWorksTree(entries);
      const workNodes = t.nodes.filter((n) => n.key !== 'all');
      if (firstLoaded.value && workNodes.length === 1) workNodes[0]!.opened = true;
      return t;
    },
    find: (entries, query) => searchFolded(entries, query, (e) => e.folded),
    order: orderWorks,
    unlisted: (entries) => entries,
    crumbsOf: worksCrumbs,
    searchCrumbsOf: (query, total, hits) => searchCrumb(query, total, hits, '条'),
    keepWhileSearching: true,
  });
  const { search, selected, viewMode, batch, picked, entries, tree, query, list: listed, crumbs } = explorer;

  async function loadSubmissions() {
    try {
      const { list } = await listMyCaseWorks();
      if (alive()) submissions.value = list;
    } catch {
      if (alive()) submissions.value = [];
    }
  }

  /** The archive folder's episodes and edit exports; they show whether or not the service answers. */
  async function loadOutputs(mine: number) {
    const list = await listLocalOutputs();
    if (alive() && mine === loadSeq) outputs.value = list;
  }

  async function load(): Promise<void> {
    const mine = ++loadSeq;
    loading.value = true;
    error.value = '';
    if (desktop) void loadOutputs(mine);
    try {
      const answer = await listStudioWorks();
      if (!alive() || mine !== loadSeq) return;
      tasks.value = (answer?.items ?? []) as StudioTask[];
      firstLoaded.value = true;
      void loadSubmissions();
    } catch (e) {
      if (!alive() || mine !== loadSeq) return;
      error.value = `读取作品失败：${errorTextOf(e)}`;
    } finally {
      if (alive() && mine === loadSeq) loading.value = false;
    }
  }

  /** The automatic loads: the opening one, then the next one when the cadence asks for it. */
  const autoLoad = usePoll(
    async () => {
      await load();
      if (alive()) autoLoads += 1;
    },
    { delay: () => nextReloadDelay(autoLoads, hasPendingVideo(tasks.value)) },
  );

  // ---- playing and viewing ------------------------------------------------------------------------

  const isPicture = (t: StudioTask) => t.kind === 'image';

  /** A file of this computer goes to a player of this computer (the page plays only the service's
   *  clips and the media cache). */
  async function openLocal(o: LocalOutput) {
    try {
      const player = await openFileCommand(o.path);
      if (alive()) showPlayToast(localPlayToast(o.fileName, { player }));
    } catch (err) {
      if (alive()) showPlayToast(localPlayToast(o.fileName, { error: errorTextOf(err) }));
    }
  }

  async function revealLocal(o: LocalOutput) {
    try {
      await revealDirCommand(o.path);
    } catch (err) {
      if (alive()) feedback.fail('打开目录失败：', err);
    }
  }

  async function play(e: WorkEntry) {
    if (e.local) return openLocal(e.local);
    if (isPicture(e.task)) return view(e);
    player.value = { entry: e, fallback: false, error: '' };
    await playback.prepare(e.task.taskId, playCandidates(e.task));
  }

  const playerSrc = computed(() => {
    const p = player.value;
    if (!p) return '';
    return playback.src.value || resolveMediaUrl(pickTaskVideoUrl(p.entry.task, p.fallback));
  });

  async function onPlayerError() {
    const p = player.value;
    if (!p) return;
    if (playback.src.value) {
      await playback.failed();
      return;
    }
    if (!p.fallback && p.entry.task.localVideoUrl) {
      p.fallback = true;
      return;
    }
    p.error = '这条片子暂时取不到（上游链接可能已过期，本地也还没存到）；稍后到「视频创作」重试即可';
  }

  function closePlayer() {
    player.value = null;
    playback.reset();
  }

  function view(e: WorkEntry) {
    viewer.value = { list: pictureViewerList(e), index: 0 };
  }

  // ---- downloading and deleting ---------------------------------------------------------------------

  async function download(e: WorkEntry) {
    try {
      const r = await downloadVideo(downloadCandidates(e.task), shotFileLabel(fileLabelInput(e)));
      if (!alive()) return;
      if (r.path) feedback.toast('success', `已保存到 ${r.path}`, { duration: 6000 });
      else feedback.toast('success', '已开始下载');
    } catch (err) {
      if (!alive()) return;
      const message = err instanceof Error ? err.message : String(err);
      if (isCancelText(message)) return;
      feedback.fail('下载失败：', err, { duration: 3600 });
    }
  }

  function removeFromList(ids: Set<string>) {
    tasks.value = tasks.value.filter((t) => !ids.has(t.taskId));
    if (player.value && ids.has(player.value.entry.key)) closePlayer();
  }

  async function removeOne(e: WorkEntry) {
    const what = isPicture(e.task) ? '本地图片文件' : '本地成片文件';
    if (
      !(await feedback.confirm(`确定删除这条作品？${what}会一并删除，不可恢复。`, '删除作品', {
        confirmButtonText: '删除',
        cancelButtonText: '取消',
        type: 'warning',
        confirmButtonClass: 'el-button--danger',
      }))
    )
      return;
    try {
      await deleteStudioTask(e.task.taskId, { silent: true });
    } catch (err) {
      if (alive()) feedback.fail('删除失败：', err, { silent: true });
      return;
    }
    if (!alive()) return;
    removeFromList(new Set([e.key]));
    feedback.toast('success', '已删除', { duration: 1200 });
    notifyWorksChanged({ deleted: [deletedRef(e.task)] });
  }

  async function removePicked() {
    const chosen = entries.value.filter((e) => picked.value.has(e.key));
    const n = chosen.length;
    if (!n || deleting.value) return;
    if (
      !(await feedback.confirm(
        `确定删除选中的 ${n} 条作品？对应的本地图片 / 成片文件会一并删除，不可恢复。`,
        '批量删除作品',
        {
          confirmButtonText: `删除 ${n} 条`,
          cancelButtonText: '取消',
          type: 'warning',
          confirmButtonClass: 'el-button--danger',
        },
      ))
    )
      return;
    deleting.value = true;
    const done: WorkEntry[] = [];
    let failed = 0;
    for (const e of chosen) {
      try {
        await deleteStudioTask(e.task.taskId);
        done.push(e);
      } catch {
        failed += 1;
      }
    }
    deleting.value = false;
    if (!alive()) return;
    removeFromList(new Set(done.map((e) => e.key)));
    if (done.length) notifyWorksChanged({ deleted: done.map((e) => deletedRef(e.task)) });
    picked.value = new Set();
    if (failed) {
      feedback.toast('warning', batchDeleteText(done.length, failed), { duration: 4200 });
    } else {
      batch.value = false;
      feedback.toast('success', batchDeleteText(done.length, 0), { duration: 1600 });
    }
  }

  // ---- market ---------------------------------------------------------------------------------------

  function submitOf(e: WorkEntry) {
    const m = marketStateOf(e.key, submissions.value);
    if (m.state === 'submitted') {
      feedback.toast('info', alreadySubmittedText(m), { duration: 2800 });
      return;
    }
    prefill.value = submitPrefill(e.task);
    dialog.value = true;
  }

  function onSubmitted() {
    feedback.toast('success', '已受理，进度与收益在「作品市场 → 我的作品」里', { duration: 2600 });
    void loadSubmissions();
  }

  const goShots = () => void router.push('/shots');

  onMounted(() => void autoLoad.now());
  onBeforeUnmount(() => {
    autoLoad.stop();
  });

  return reactive({
    submissions,
    loading,
    error,
    search,
    selected,
    viewMode,
    batch,
    picked,
    deleting,
    player,
    viewer,
    dialog,
    prefill,
    playback,
    desktop,
    entries,
    tree,
    query,
    listed,
    crumbs,
    load,
    select: explorer.select,
    isPicture,
    play,
    playerSrc,
    onPlayerError,
    closePlayer,
    download,
    removeOne,
    togglePicked: explorer.togglePicked,
    removePicked,
    revealLocal,
    submitOf,
    onSubmitted,
    goShots,
  });
}
