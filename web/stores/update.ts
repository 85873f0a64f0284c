// Update checks of the desktop client: shortly after the main layout appears and then every hour
// the service is asked for the latest version, which the dialog offers with its notes. The
// download and the installation are simulated: the progress bar runs, the service is told the
// version was fetched, and nothing is downloaded or installed. Should a reply carry an https
// download address, the dialog also offers to open it in the system's browser. In a browser the
// page is always current and no request is made.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { showFailure, showNotice } from '@/api/client';
import { readLocal, writeLocal } from '@/api/storage';
import { isDesktop } from '@/desktop/bridge';
import { ackUpdate, appVersion, fetchLatestVersion, openExternalUrl } from '@/stores/app';

export type UpdatePhase = 'idle' | 'uptodate' | 'found' | 'downloading' | 'ready';

export interface LatestVersionInfo {
  version?: string;
  title?: string;
  notes?: string;
  packageSize?: string;
  publishedAt?: string;
  downloadUrl?: string;
}

export interface LatestVersionReply {
  updateAvailable?: boolean;
  forceUpdate?: boolean;
  latest?: LatestVersionInfo | null;
}

export const SKIPPED_VERSION_KEY = 'quorix_skipped_version';
export const AUTO_CHECK_FIRST_MS = 3_000;
export const AUTO_CHECK_EVERY_MS = 3_600_000;
export const DOWNLOAD_STEP_MS = 180;
export const INSTALL_NOTICE =
  '当前是演示环境，不会真的安装：正式版由桌面外壳的更新插件（updater）在后台装好新版本并自动重启应用。';

/** One step of the simulated download: 5 to 16 whole per cent, capped at 100. */
export function nextProgress(progress: number, random: number = Math.random()): number {
  return Math.min(100, progress + 5 + Math.floor(12 * random));
}

const readSkipped = () => readLocal(SKIPPED_VERSION_KEY);
// A refused write keeps the choice for this page only.
const writeSkipped = (v: string) => writeLocal(SKIPPED_VERSION_KEY, v);

/** The download link of a reply, accepted only as an https address. */
export function downloadLinkOf(reply: LatestVersionReply | null): string {
  const raw = reply?.latest?.downloadUrl;
  if (typeof raw !== 'string') return '';
  const text = raw.trim();
  try {
    return new URL(text).protocol === 'https:' ? text : '';
  } catch {
    return '';
  }
}

/** The notes, one per line, trimmed, empty lines dropped. */
export function noteLines(notes: string | undefined): string[] {
  return (notes ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l.length > 0);
}

/** Publication time in Chinese locale form (year, two-digit month, day, hour, minute). */
export function publishedLabel(publishedAt: string | undefined): string {
  if (!publishedAt) return '';
  const d = new Date(publishedAt);
  if (Number.isNaN(d.getTime())) return publishedAt;
  return d.toLocaleString('zh-CN', {
    year: 'numeric',
    month: '2-digit',
    day: '2-digit',
    hour: '2-digit',
    minute: '2-digit',
  });
}

function toast(type: 'info' | 'success', message: string) {
  showNotice(type, message, { grouping: true });
}

export const useUpdateStore = defineStore('update', () => {
  const phase = ref<UpdatePhase>('idle');
  const checking = ref(false);
  const result = ref<LatestVersionReply | null>(null);
  const dialogVisible = ref(false);
  const opening = ref(false);
  const progress = ref(0);
  const lastCheckedAt = ref(0);
  let timer: ReturnType<typeof setInterval> | null = null;

  const isForced = computed(() => phase.value === 'found' && result.value?.forceUpdate === true);
  const latestVersion = computed(() => result.value?.latest?.version ?? '');
  const downloadUrl = computed(() => downloadLinkOf(result.value));

  async function check(opts: { silent?: boolean; forced?: boolean } = {}): Promise<void> {
    const silent = opts.silent ?? true;
    const forced = opts.forced ?? false;
    if (!isDesktop()) {
      phase.value = 'uptodate';
      if (!silent) toast('info', '网页版打开时即为最新版本，无需更新');
      return;
    }
    if (checking.value) return;
    checking.value = true;
    try {
      const reply = (await fetchLatestVersion(appVersion(), { silent: true })) as LatestVersionReply | null;
      lastCheckedAt.value = Date.now();
      // A check that answers while the offered version downloads leaves the dialog as it is.
      if (phase.value === 'downloading' || phase.value === 'ready') return;
      result.value = reply ?? {};
      if (!reply?.updateAvailable) {
        phase.value = 'uptodate';
        if (!silent) toast('success', '当前已是最新版本');
        return;
      }
      const version = reply.latest?.version;
      if (!forced && version && readSkipped() === version) {
        phase.value = 'idle';
        return;
      }
      phase.value = 'found';
      progress.value = 0;
      dialogVisible.value = true;
    } catch {
      // The question was silent: whatever failed, the user is told the check could not get through.
      if (!silent) showFailure('检查更新失败：', '无法连接服务器', { grouping: true });
    } finally {
      checking.value = false;
    }
  }

  function startAutoCheck(): void {
    if (timer !== null) return;
    setTimeout(() => void check(), AUTO_CHECK_FIRST_MS);
    timer = setInterval(() => void check(), AUTO_CHECK_EVERY_MS);
  }

  function stopAutoCheck(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  let stepTimer: ReturnType<typeof setInterval> | null = null;
  function stopSteps(): void {
    if (stepTimer !== null) clearInterval(stepTimer);
    stepTimer = null;
  }

  /** The simulated download: progress every 180 ms; at 100 the version is acknowledged. */
  function startDownload(): void {
    if (phase.value === 'downloading' || phase.value === 'ready') return;
    stopSteps();
    phase.value = 'downloading';
    progress.value = 0;
    const version = latestVersion.value;
    stepTimer = setInterval(() => {
      progress.value = nextProgress(progress.value);
      if (progress.value < 100) return;
      stopSteps();
      phase.value = 'ready';
      void Promise.resolve()
        .then(() => ackUpdate(version))
        .catch(() => undefined);
    }, DOWNLOAD_STEP_MS);
  }

  /** The simulated installation: the notice, and the dialog closes. */
  function installAndRestart(): void {
    showNotice('info', INSTALL_NOTICE, { duration: 6000 });
    dialogVisible.value = false;
    phase.value = 'idle';
  }

  /** Opens a download address the reply carried in the system's browser. */
  async function openDownloadLink(): Promise<void> {
    const url = downloadUrl.value;
    if (!url || opening.value) return;
    opening.value = true;
    try {
      await openExternalUrl(url);
    } catch (e) {
      showFailure('', e, { grouping: true });
    } finally {
      opening.value = false;
    }
  }

  function skipThisVersion(): void {
    const v = result.value?.latest?.version;
    if (v) writeSkipped(v);
    dialogVisible.value = false;
    phase.value = 'idle';
  }

  return {
    phase,
    checking,
    result,
    dialogVisible,
    opening,
    progress,
    lastCheckedAt,
    isForced,
    latestVersion,
    downloadUrl,
    check,
    startAutoCheck,
    stopAutoCheck,
    startDownload,
    installAndRestart,
    openDownloadLink,
    skipThisVersion,
  };
});
