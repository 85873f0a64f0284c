// The shot studio's choice of model, supplier, quality and seconds from the studio options: the
// defaults, the suppliers marked from the service's capabilities, the models offered, and the
// corrections when the supplier or the model changes.
import type { Capabilities } from '@/stores/textPricing';
import type { StudioModel, StudioOptions, StudioQuality } from '@/api/studio';
import { fitToModel } from '@/domain/modelFit';
import { DEFAULT_PROMPT_LIMIT } from '../board/boardShot';
import { trimmedOf } from '@/domain/guards';

export const OPTIONS_LOADING_TEXT = '正在读取出片能力…';
export const DEFAULT_SECONDS = 5;
export const DEFAULT_RATIO = '9:16';
export const DEFAULT_DUR_MAX = 10;
export const DEFAULT_MAX_COUNT = 4;
export const DEFAULT_MAX_INFLIGHT = 3;

export function optionsErrorText(message: unknown): string {
  const m = typeof message === 'string' && message.trim() ? message : '无法读取出片能力';
  return `读不到出片能力：${m} —— 请确认网关已启动（可在「系统设置」里核对地址）。`;
}

/** The options as the service sends them: the flat fields, else the grouped ones. */
export type StudioOptionsIn = StudioOptions & Record<string, unknown>;

const positive = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

function pick(o: StudioOptionsIn, flat: string, group: 'defaults' | 'limits', key: string): unknown {
  if (o[flat] !== undefined && o[flat] !== null) return o[flat];
  const g = o[group] as Record<string, unknown> | undefined;
  return g && typeof g === 'object' ? g[key] : undefined;
}

export function modelsOf(o: StudioOptionsIn | null | undefined): StudioModel[] {
  return Array.isArray(o?.models) ? o.models.filter((m) => m && typeof m.key === 'string') : [];
}

export function promptLimitOf(o: StudioOptionsIn | null | undefined): number {
  if (!o) return DEFAULT_PROMPT_LIMIT;
  return (
    Math.floor(positive(pick(o, 'maxShotPromptLen', 'limits', 'maxShotPromptLen'))) || DEFAULT_PROMPT_LIMIT
  );
}

export function maxCountOf(o: StudioOptionsIn | null | undefined): number {
  if (!o) return DEFAULT_MAX_COUNT;
  return Math.floor(positive(pick(o, 'maxCount', 'limits', 'maxCount'))) || DEFAULT_MAX_COUNT;
}

export function maxInflightOf(o: StudioOptionsIn | null | undefined): number {
  if (!o) return DEFAULT_MAX_INFLIGHT;
  return Math.max(
    1,
    Math.floor(positive(pick(o, 'maxInflight', 'limits', 'maxInflight'))) || DEFAULT_MAX_INFLIGHT,
  );
}

export function ratiosOf(o: StudioOptionsIn | null | undefined): string[] {
  const r = o?.ratios;
  return Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string' && x !== '') : [];
}

export function durMaxOf(model: StudioModel | null | undefined): number {
  const ds = (model?.durations ?? []).map(positive).filter((d) => d > 0);
  return ds.length ? Math.max(...ds) : DEFAULT_DUR_MAX;
}

export interface StudioSelection {
  modelKey: string;
  supplierCode: string;
  qualityKey: string;
  seconds: number;
  ratio: string;
  count: number;
  timing: 'now' | 'offpeak';
  credits: number;
  rate: number;
}

export function initialSelection(o: StudioOptionsIn): StudioSelection {
  const models = modelsOf(o);
  const defKey = trimmedOf(pick(o, 'defaultModel', 'defaults', 'model'));
  const model =
    models.find((m) => m.key === defKey) ?? models.find((m) => m.recommended) ?? models[0] ?? null;
  const quality =
    trimmedOf(pick(o, 'defaultQuality', 'defaults', 'quality')) || models[0]?.qualities?.[0]?.key || '';
  const seconds = positive(pick(o, 'defaultDuration', 'defaults', 'duration')) || DEFAULT_SECONDS;
  // The first model is chosen as any later one is: its quality and seconds are fitted to it.
  const fitted = correctForModel(model, quality, seconds);
  return {
    modelKey: model?.key ?? '',
    supplierCode: model?.supplierCode ?? '',
    qualityKey: fitted.qualityKey,
    seconds: fitted.seconds,
    ratio: trimmedOf(pick(o, 'defaultRatio', 'defaults', 'ratio')) || DEFAULT_RATIO,
    count: 1,
    timing: 'now',
    credits: positive(o.credits),
    rate: positive(o.creditsPerSecond),
  };
}

export interface MarkedSupplier {
  code: string;
  label: string;
  recommended: string;
  available: boolean;
  note: string;
  /** The models it offers: the service's count, or else the models listed under it. */
  count: number;
}

export function markSuppliers(
  o: StudioOptionsIn | null | undefined,
  caps: Capabilities | null | undefined,
): MarkedSupplier[] {
  const vendors = caps?.video?.vendors ?? {};
  return (Array.isArray(o?.suppliers) ? o.suppliers : []).map((s) => {
    const v = (vendors as Record<string, { implemented?: boolean; credentials?: boolean } | undefined>)[
      s.code
    ];
    const note = !v ? '' : !v.implemented ? '尚未接入' : !v.credentials ? '未配密钥' : '';
    return {
      code: s.code,
      label: s.label,
      recommended: typeof s.recommended === 'string' ? s.recommended : '',
      available: !v || (!!v.implemented && !!v.credentials),
      note,
      count:
        Number.isInteger(s.count) && Number(s.count) > 0
          ? Number(s.count)
          : modelsOf(o).filter((m) => m.supplierCode === s.code).length,
    };
  });
}

export function offeredModels(models: readonly StudioModel[], supplierCode: string): StudioModel[] {
  return supplierCode ? models.filter((m) => m.supplierCode === supplierCode) : [...models];
}

export function currentModel(models: readonly StudioModel[], key: string): StudioModel | null {
  return models.find((m) => m.key === key) ?? models[0] ?? null;
}

/** The model a newly chosen supplier brings: its recommended one, a recommended one, its first. */
export function modelForSupplier(
  models: readonly StudioModel[],
  suppliers: ReadonlyArray<{ code: string; recommended?: string }>,
  code: string,
): StudioModel | null {
  const own = models.filter((m) => m.supplierCode === code);
  const rec = suppliers.find((s) => s.code === code)?.recommended;
  return own.find((m) => m.key === rec) ?? own.find((m) => m.recommended) ?? own[0] ?? null;
}

/** Quality and seconds the model can give: an unoffered quality becomes its default (else its
 *  first), seconds outside its durations its first duration (the video studio's rule). */
export function correctForModel(
  model: StudioModel | null,
  qualityKey: string,
  seconds: number,
): { qualityKey: string; seconds: number } {
  return fitToModel(model ?? undefined, qualityKey, seconds);
}

/** A seconds value from the bar: a positive number, else the old one stays. */
export function secondsFromBar(value: unknown, old: number): number {
  const n = typeof value === 'number' ? value : typeof value === 'string' ? Number(value) : NaN;
  return Number.isFinite(n) && n > 0 ? n : old;
}

export interface BarModel {
  key: string;
  label: string;
  creditsPerSecond: number;
  available: boolean;
  unavailableReason: string;
  recommended: boolean;
}

export function barModels(models: readonly StudioModel[]): BarModel[] {
  return models.map((m) => ({
    key: m.key,
    label: m.label,
    creditsPerSecond: positive(m.creditsPerSecond),
    available: m.available !== false,
    unavailableReason: m.unavailableReason ?? '',
    recommended: !!m.recommended,
  }));
}

/** The suppliers as the bar lists them: a supplier that cannot take work says why. */
export function barSuppliersOf(suppliers: readonly MarkedSupplier[]) {
  return suppliers.map((x) => ({
    code: x.code,
    label: x.label,
    available: x.available,
    unavailableNote: x.note,
    recommended: x.recommended,
    count: x.count,
  }));
}

export function barQualities(
  model: StudioModel | null,
): Array<Pick<StudioQuality, 'key' | 'label' | 'creditsPerSecond'>> {
  return (model?.qualities ?? []).map((q) => ({
    key: q.key,
    label: q.label,
    creditsPerSecond: q.creditsPerSecond,
  }));
}
