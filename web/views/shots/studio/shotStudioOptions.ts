// The shot studio's options: read from the service (again when the window comes back into focus,
// with the rules they carry), the suppliers marked by what this client can do, and the bar's
// model, supplier and seconds, a model change fitting the board to its lengths.
import { feedback } from '@/composables/useFeedback';
import { apiGet } from '@/api/client';
import type { StudioOptions } from '@/api/studio';
import { fetchCapabilities } from '@/stores/app';
import { fitBoardAt } from '../board/boardTiers';
import {
  adoptServerRules,
  currentShotRules,
  panelNeedsRebuild,
  rulesBadgeAfterOffer,
  rulesUpdatedToast,
  shouldReloadOnFocus,
} from '../board/shotRules';
import { tellFit } from './shotStudio';
import type { ShotStudioCore } from './shotStudioCore';
import {
  correctForModel,
  initialSelection,
  markSuppliers,
  modelForSupplier,
  optionsErrorText,
  secondsFromBar,
  type StudioOptionsIn,
} from './studioSelection';

export function useShotStudioOptions(core: ShotStudioCore) {
  const {
    board,
    options,
    optionsLoading,
    optionsError,
    selection,
    suppliers,
    rulesBadge,
    panelKey,
    life,
    models,
  } = core;
  let lastFocusReload: number | null = null;
  let optionsInFlight = false;

  // ---- options and selection ---------------------------------------------------------------------
  async function loadOptions(first: boolean) {
    optionsInFlight = true;
    const versionBefore = currentShotRules().version;
    try {
      const o = (await apiGet<StudioOptions>('/api/v1/studio/options', { silent: true })) as StudioOptionsIn;
      if (!life.alive) return;
      const offer = adoptServerRules(o.rules);
      rulesBadge.value = rulesBadgeAfterOffer(offer, o.rulesSource);
      if (panelNeedsRebuild(versionBefore, first)) panelKey.value += 1;
      if (!first) {
        const note = rulesUpdatedToast(versionBefore, offer);
        if (note) feedback.toast('info', note);
        return;
      }
      options.value = o;
      selection.value = initialSelection(o);
      optionsError.value = '';
    } catch (e) {
      if (first) optionsError.value = optionsErrorText(e instanceof Error ? e.message : '');
    } finally {
      optionsInFlight = false;
      if (first) optionsLoading.value = false;
    }
  }

  async function loadSuppliers() {
    try {
      const caps = await fetchCapabilities();
      if (life.alive) suppliers.value = markSuppliers(options.value, caps);
    } catch {
      if (life.alive) suppliers.value = markSuppliers(options.value, null);
    }
  }

  function onFocus() {
    const now = Date.now();
    if (!shouldReloadOnFocus(optionsInFlight, lastFocusReload, now)) return;
    lastFocusReload = now;
    void loadOptions(false);
  }

  function setModel(keyOf: string) {
    const sel = selection.value;
    if (!sel || keyOf === sel.modelKey) return;
    const m = models.value.find((x) => x.key === keyOf) ?? null;
    if (!m) return;
    const fixed = correctForModel(m, sel.qualityKey, sel.seconds);
    selection.value = { ...sel, modelKey: m.key, supplierCode: m.supplierCode, ...fixed };
    const fit = fitBoardAt('model', board.value, m.durations, m.label);
    if (fit) {
      board.value = fit.shots;
      tellFit(feedback, fit.message);
    }
  }

  function setSupplier(code: string) {
    const sel = selection.value;
    if (!sel || code === sel.supplierCode) return;
    selection.value = { ...sel, supplierCode: code };
    const m = modelForSupplier(models.value, options.value?.suppliers ?? [], code);
    if (m) setModel(m.key);
  }

  function setSeconds(v: unknown) {
    if (selection.value)
      selection.value = { ...selection.value, seconds: secondsFromBar(v, selection.value.seconds) };
  }

  return { loadOptions, loadSuppliers, onFocus, setModel, setSupplier, setSeconds };
}
