// The editor's diagnosis of a clip (and its suggested trim) and the export: the edit rendered on
// this computer into the archive folder from the cached copies of its assets, with its progress.
// It alone writes the diagnosis, the export's progress and its last result.
import { ref, shallowRef } from 'vue';
import { isDesktop } from '../../desktop/bridge';
import {
  onComposeProgress,
  renderEdlCommand,
  type ClipDiagnosis,
  type ComposeProgress,
  type RenderEdlResult,
} from '../../desktop/commands';
import { DesktopOnlyError } from '../../desktop/desktopOnly';
import type { EdlAsset, EdlClip } from '../../domain/edl';
import { keepSourceRange } from '../../domain/edlOps';
import { buildRenderEdlRequest } from '../../domain/renderPlan';
import { localMediaPath, pinMedia, unpinMedia } from '@/archive/mediaCache';
import { useNativeEvent } from '@/composables/useNativeEvent';
import { revealDir } from '@/archive/renderQueue';
import { exportErrorText, exportSummary, trimmedToast } from './outputTexts';
import { exportTitle } from './projectFile';
import { TEXTS } from './editPage';
import { diagnoseClip } from './editProjects';
import { readOnlyRef } from '@/composables/useSection';
import type { EditCore } from './editCore';
import type { EditClipPanel } from './editClipPanel';
import type { EditProjects } from './editProjectActions';
import type { EditTimeline } from './editTimeline';

const isRemote = (path: string) => /^https?:/i.test(path);

/** The assets with each service link replaced by its cached copy where the cache has or can fetch it. */
const cachedAssets = (assets: EdlAsset[]) =>
  Promise.all(
    assets.map(async (a) => {
      if (!isRemote(a.path)) return a;
      const local = await localMediaPath(a.id, [a.path]).catch(() => null);
      return local ? { ...a, path: local } : a;
    }),
  );

export interface OutputNeeds {
  timeline: EditTimeline;
  projects: EditProjects;
  clipPanel: EditClipPanel;
}

export function useEditExport(core: EditCore, { timeline, projects, clipPanel }: OutputNeeds) {
  const { life, toast, fail, edl } = core;
  const diagnosis = shallowRef<{ assetId: string; result: ClipDiagnosis } | null>(null);
  const diagnosing = ref(false);
  const exporting = ref(false);
  const progress = ref<{ percent: number; message: string } | null>(null);
  const exportResult = shallowRef<(RenderEdlResult & { summary: string }) | null>(null);
  /** Ends the export's progress subscription, while one is under way. */
  let stopProgress: (() => void) | null = null;
  const native = useNativeEvent();

  /** A clip was selected: the diagnosis of another asset goes. */
  function clipSelected(clip: EdlClip) {
    if (diagnosis.value && diagnosis.value.assetId !== clip.assetId) diagnosis.value = null;
  }

  // ---- diagnosis ---------------------------------------------------------------------------------

  async function diagnose() {
    const doc = edl.value;
    if (!doc || diagnosing.value) return;
    const assetId = timeline.selected.value?.assetId ?? doc.assets[0]?.id;
    const asset = doc.assets.find((a) => a.id === assetId);
    if (!asset) return;
    diagnosing.value = true;
    const pinned = pinMedia([asset.id]);
    try {
      if (!isDesktop()) throw new DesktopOnlyError('trim');
      const path = isRemote(asset.path) ? await localMediaPath(asset.id, [asset.path]) : asset.path;
      if (!path) throw new Error('这条片子没能取到本机');
      const result = await diagnoseClip(path);
      if (!life.alive || edl.value === null) return;
      diagnosis.value = { assetId: asset.id, result };
    } catch (e) {
      if (life.alive) fail(TEXTS.diagnoseFailed, e);
    } finally {
      unpinMedia(pinned);
      diagnosing.value = false;
    }
  }

  function applyDiagnosisTrim() {
    const d = diagnosis.value;
    if (!d) return;
    const s = d.result.suggest;
    if (
      core.apply((doc) =>
        keepSourceRange(doc, core.trackId(), s.inSec, s.outSec, { assetId: d.assetId, origin: 'ai' }),
      )
    )
      toast('success', trimmedToast(d.result));
  }

  // ---- export ------------------------------------------------------------------------------------

  /** Follows the render's progress; the answer stops following, once, also when the page is left. */
  async function followProgress(): Promise<(() => void) | null> {
    const stop = await native.listen(onComposeProgress, (p: ComposeProgress) => {
      if (life.alive && exporting.value) progress.value = { percent: p.percent, message: p.message };
    });
    if (!stop) return null;
    if (!life.alive) {
      stop();
      return null;
    }
    stopProgress = stop;
    return stop;
  }

  async function exportEdit() {
    const doc = edl.value;
    if (!doc || exporting.value || core.clips.value.length === 0) return;
    exporting.value = true;
    exportResult.value = null;
    progress.value = { percent: 0, message: TEXTS.exportPreparing };
    let pinned: string[] = [];
    try {
      const outDir = await core.root('render');
      // Service links expire: each asset goes as its cached copy when the cache has or can fetch it.
      pinned = pinMedia(doc.assets.map((a) => a.id));
      const assets = await cachedAssets(doc.assets);
      const req = buildRenderEdlRequest(
        { ...doc, assets },
        {
          title: exportTitle({ ...projects.names.value, projectOpen: projects.isOpen.value }),
          outDir,
          globalMark: clipPanel.globalMark.value,
        },
      );
      const stop = await followProgress();
      if (!stop) return;
      try {
        const result = await renderEdlCommand(req);
        if (!life.alive) return;
        const summary = exportSummary(result);
        exportResult.value = { ...result, summary };
        toast('success', TEXTS.exportDone + summary);
      } finally {
        stop();
        stopProgress = null;
      }
    } catch (e) {
      if (life.alive) fail(TEXTS.exportFailed, e, { wording: exportErrorText });
    } finally {
      unpinMedia(pinned);
      exporting.value = false;
      progress.value = null;
    }
  }

  async function revealOutput() {
    const out = exportResult.value?.output;
    if (!out) return;
    try {
      await revealDir(out);
    } catch (e) {
      fail(TEXTS.revealFailed, e);
    }
  }

  /** Ends the progress subscription of an export under way (the page is left). */
  function stop() {
    stopProgress?.();
    stopProgress = null;
  }

  // ---- following the document ---------------------------------------------------------------------

  // The last export no longer describes what would be exported after any change of the document.
  const outdated = () => void (exportResult.value = null);
  core.follow({
    fresh: outdated,
    cleared() {
      diagnosis.value = null;
    },
    edited: outdated,
    stepped(moved) {
      if (moved) outdated();
    },
    marked: outdated,
  });

  return {
    diagnosis: readOnlyRef(diagnosis),
    diagnosing: readOnlyRef(diagnosing),
    exporting: readOnlyRef(exporting),
    progress: readOnlyRef(progress),
    result: readOnlyRef(exportResult),
    clipSelected,
    diagnose,
    applyDiagnosisTrim,
    exportEdit,
    revealOutput,
    stop,
  };
}

export type EditOutput = ReturnType<typeof useEditExport>;
