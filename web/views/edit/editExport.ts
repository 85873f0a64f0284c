// The editor's diagnosis of a clip (and its suggested trim) and the export: the edit rendered on
// this computer into the archive folder from the cached copies of its assets, with its progress.
import { isDesktop } from '../../desktop/bridge';
import { onComposeProgress, renderEdlCommand, type ComposeProgress } from '../../desktop/commands';
import { DesktopOnlyError } from '../../desktop/desktopOnly';
import type { EdlAsset } from '../../domain/edl';
import { keepSourceRange } from '../../domain/edlOps';
import { buildRenderEdlRequest } from '../../domain/renderPlan';
import { localMediaPath, pinMedia, unpinMedia } from '@/archive/mediaCache';
import { useNativeEvent } from '@/composables/useNativeEvent';
import { revealDir } from '@/archive/renderQueue';
import { exportErrorText, exportSummary, exportTitle, TEXTS, trimmedToast } from './editPage';
import { diagnoseClip } from './editProjects';
import type { EditCore } from './editCore';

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

export function useEditExport(core: EditCore) {
  const { state, life, toast, fail, edl } = core;
  const { diagnosis, diagnosing, exporting, progress, exportResult } = state;
  const native = useNativeEvent();

  // ---- diagnosis ---------------------------------------------------------------------------------

  async function diagnose() {
    const doc = edl.value;
    if (!doc || diagnosing.value) return;
    const assetId = core.selected.value?.assetId ?? doc.assets[0]?.id;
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
    life.stopProgress = stop;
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
          title: exportTitle({ ...core.names.value, projectOpen: state.projectOpen.value }),
          outDir,
          globalMark: state.globalMark.value,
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
        life.stopProgress = null;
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

  return { diagnose, applyDiagnosisTrim, exportEdit, revealOutput };
}
