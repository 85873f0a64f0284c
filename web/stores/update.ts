// Update checks of the desktop client: shortly after the main layout appears and then every hour
// the service is asked for the latest version, which the dialog offers with its notes and its
// download link. Nothing is downloaded or installed by the client itself: the link opens in the
// system's browser. In a browser the page is always current and no request is made.
import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { ElMessage } from 'element-plus';
import { readLocal, writeLocal } from '@/api/storage';
import { isDesktop } from '@/desktop/bridge';
import { ackUpdate, appVersion, fetchLatestVersion, openExternalUrl } from '@/stores/app';

export type UpdatePhase = 'idle' | 'uptodate' | 'found';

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

function toast(type: 'info' | 'success' | 'error', message: string) {
  ElMessage({ type, message, grouping: true });
}

export const useUpdateStore = defineStore('update', () => {
  const phase = ref<UpdatePhase>('idle');
  const checking = ref(false);
  const result = ref<LatestVersionReply | null>(null);
  const dialogVisible = ref(false);
  const opening = ref(false);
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
      result.value = reply ?? {};
      lastCheckedAt.value = Date.now();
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
      dialogVisible.value = true;
    } catch {
      if (!silent) toast('error', '检查更新失败：无法连接服务器');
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

  /** Opens the download link in the system's browser and tells the service it was handed out. */
  async function startDownload(): Promise<void> {
    const url = downloadUrl.value;
    if (!url || opening.value) return;
    opening.value = true;
    try {
      await openExternalUrl(url);
      void Promise.resolve(ackUpdate(latestVersion.value)).catch(() => undefined);
      if (!isForced.value) {
        dialogVisible.value = false;
        phase.value = 'idle';
      }
    } catch (e) {
      toast('error', e instanceof Error ? e.message : String(e));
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
    lastCheckedAt,
    isForced,
    latestVersion,
    downloadUrl,
    check,
    startAutoCheck,
    stopAutoCheck,
    startDownload,
    skipThisVersion,
  };
});
