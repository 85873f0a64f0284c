// The shot studio's options and the selection on the bar: the options read from the service
// (again when the window comes back into focus, with the rules they carry), the suppliers marked by
// what this client can do, and the bar's model, supplier, quality, seconds and the rest, a model
// change fitting the board to its lengths. It alone writes these.
import { computed, ref, shallowRef } from 'vue';
import { feedback } from '@/composables/useFeedback';
import { readOnlyRef } from '@/composables/useSection';
import { apiGet } from '@/api/client';
import type { StudioModel, StudioOptions } from '@/api/studio';
import { fetchCapabilities } from '@/stores/app';
import type { RulesBadge } from '../board/shotRules';
import {
  adoptServerRules,
  currentShotRules,
  panelNeedsRebuild,
  rulesBadgeAfterOffer,
  rulesUpdatedToast,
  shouldReloadOnFocus,
} from '../board/shotRules';
import type { ShotStudioCore } from './shotStudioCore';
import {
  barModels,
  barSuppliersOf,
  correctForModel,
  currentModel,
  durMaxOf,
  initialSelection,
  type MarkedSupplier,
  markSuppliers,
  modelForSupplier,
  modelsOf,
  offeredModels,
  optionsErrorText,
  promptLimitOf,
  secondsFromBar,
  type StudioOptionsIn,
  type StudioSelection,
} from './studioSelection';

export interface SelectionNeeds {
  /** Another model was chosen: the board is fitted to its lengths (the board's). */
  modelChanged(model: StudioModel): void;
}

export function useShotStudioOptions(core: ShotStudioCore, needs: SelectionNeeds) {
  const { life } = core;
  const options = shallowRef<StudioOptionsIn | null>(null);
  const optionsLoading = ref(true);
  const optionsError = ref('');
  const selection = ref<StudioSelection | null>(null);
  const suppliers = ref<MarkedSupplier[]>([]);
  const rulesBadge = ref<RulesBadge | null>(null);
  /** Rebuilds the board panel when the rules it was made with changed. */
  const panelKey = ref(0);

  const models = computed(() => modelsOf(options.value));
  const model = computed(() => currentModel(models.value, selection.value?.modelKey ?? ''));
  const durations = computed(() => model.value?.durations ?? []);
  const durMax = computed(() => durMaxOf(model.value));
  const promptLimit = computed(() => promptLimitOf(options.value));
  const barSuppliers = computed(() => barSuppliersOf(suppliers.value));
  const barModelList = computed(() =>
    barModels(offeredModels(models.value, selection.value?.supplierCode ?? '')),
  );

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
    needs.modelChanged(m);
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

  function setSelection(patch: Partial<StudioSelection>) {
    if (selection.value) selection.value = { ...selection.value, ...patch };
  }

  return {
    options: readOnlyRef(options),
    optionsLoading: readOnlyRef(optionsLoading),
    optionsError: readOnlyRef(optionsError),
    /** The choices on the bar (none before the options are read). */
    chosen: readOnlyRef(selection),
    rulesBadge: readOnlyRef(rulesBadge),
    panelKey: readOnlyRef(panelKey),
    model,
    durations,
    durMax,
    promptLimit,
    barSuppliers,
    barModelList,
    loadOptions,
    loadSuppliers,
    onFocus,
    setModel,
    setSupplier,
    setSeconds,
    setSelection,
  };
}

export type ShotStudioSelection = ReturnType<typeof useShotStudioOptions>;
