// Store `app`: the application configuration and dictionaries of the service laid over the built-in
// defaults and cached for the next start; the service's application endpoints; opening web links.
import { defineStore } from 'pinia';
import { computed, ref, type ComputedRef } from 'vue';
import { apiGet, apiPost, type RequestOptions } from '../api/client';
import { isDesktop } from '../desktop/bridge';
import { openUrlCommand } from '../desktop/commands';
import {
  defaultAppConfig,
  defaultAppDictionaries,
  type AppConfig,
  type AppDictionaries,
} from './appDefaults';
import { readLocal, writeLocal } from '../api/storage';
import { APP_VERSION } from '../api/buildSettings';

export * from './appDefaults';
export {
  DEFAULT_TEXT_PRICING,
  fetchCapabilities,
  textCostSentence,
  textCredits,
  textPricingSummary,
  type Capabilities,
  type TextPricing,
} from './textPricing';

export const APP_CONFIG_KEY = 'quorix_app_config_v2';
export const APP_DICTS_KEY = 'quorix_app_dicts_v2';

function readCache(key: string): Record<string, unknown> {
  const text = readLocal(key);
  if (text === null) return {};
  try {
    const v: unknown = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

function asRecord(v: unknown): Record<string, unknown> {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

export function fetchAppConfig(): Promise<AppConfig> {
  return apiGet<AppConfig>('/api/v1/app/config');
}

export function fetchAppDictionaries(): Promise<AppDictionaries> {
  return apiGet<AppDictionaries>('/api/v1/app/dictionaries');
}

export function fetchLatestVersion(currentVersion: string, options: RequestOptions = {}): Promise<unknown> {
  return apiGet('/api/v1/app/latest-version', {
    ...options,
    params: { ...(options.params ?? {}), platform: 'windows', channel: 'stable', currentVersion },
  });
}

/** Tells the service the new version's package was handed out; a failure is not shown. */
export function ackUpdate(version: string): Promise<unknown> {
  return apiPost('/api/v1/app/update-ack', { version }, { silent: true });
}

export function fetchAppCases(version?: string | null, options: RequestOptions = {}): Promise<unknown> {
  return apiGet(
    '/api/v1/app/cases',
    version ? { ...options, params: { ...(options.params ?? {}), version } } : options,
  );
}

export const useAppStore = defineStore('app', () => {
  const config = ref<AppConfig>({ ...defaultAppConfig(), ...(readCache(APP_CONFIG_KEY) as AppConfig) });
  const dicts = ref<AppDictionaries>({
    ...defaultAppDictionaries(),
    ...(readCache(APP_DICTS_KEY) as Partial<AppDictionaries>),
  });
  const loaded = ref(false);

  /** Both documents or neither: a failure leaves the state as it was (the error UI has run). */
  async function load(): Promise<void> {
    let served: [unknown, unknown];
    try {
      served = await Promise.all([fetchAppConfig(), fetchAppDictionaries()]);
    } catch {
      return;
    }
    const [cfg, dct] = served.map(asRecord);
    config.value = { ...defaultAppConfig(), ...(cfg as AppConfig) };
    dicts.value = { ...defaultAppDictionaries(), ...(dct as Partial<AppDictionaries>) };
    loaded.value = true;
    writeLocal(APP_CONFIG_KEY, JSON.stringify(cfg));
    writeLocal(APP_DICTS_KEY, JSON.stringify(dct));
    if (typeof document !== 'undefined') {
      document.title = `${config.value.app_title} ${APP_VERSION}`;
    }
  }

  return { config, dicts, loaded, load };
});

export type ShellConfig = Record<string, string | undefined>;

/** The application configuration (service values over the built-in defaults). */
export function useShellConfig(): ComputedRef<ShellConfig> {
  const app = useAppStore();
  return computed(() => (app.config ?? {}) as ShellConfig);
}

function configValue(key: string): string | undefined {
  try {
    const v = (useAppStore().config as ShellConfig | undefined)?.[key];
    return typeof v === 'string' ? v : undefined;
  } catch {
    return undefined;
  }
}

/** The program's own version (the service's configuration may name another). */
export function appVersion(): string {
  return APP_VERSION;
}

export function docTitleSuffix(): string | undefined {
  return configValue('doc_title_suffix');
}

/** Opens an http or https link outside the application: the system browser, or a new tab. */
export async function openExternalUrl(url: string): Promise<void> {
  const trimmed = typeof url === 'string' ? url.trim() : '';
  if (!/^https?:\/\//i.test(trimmed)) throw new Error(`不支持的链接：${url}`);
  if (isDesktop()) {
    try {
      await openUrlCommand(trimmed);
    } catch (err) {
      throw err instanceof Error ? err : new Error(String(err));
    }
    return;
  }
  // With "noopener" the browser answers null even when the tab opened, so only a thrown refusal
  // (or no window at all) can be told apart.
  try {
    if (typeof window === 'undefined' || typeof window.open !== 'function') throw new Error('no window');
    window.open(trimmed, '_blank', 'noopener,noreferrer');
  } catch {
    throw new Error(`浏览器拦截了新窗口，请手动访问 ${url}`);
  }
}
