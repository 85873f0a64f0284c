// What the shell takes from the cloud client and the shared stores, in one place.
import { computed, type ComputedRef } from 'vue';
import { apiPost } from '@/api';
import { useAppStore } from '@/stores/app';

export { isDesktop } from '@/desktop/bridge';
export { useUserStore } from '@/stores/user';
export { useCreditsStore } from '@/stores/credits';
export { useAppStore, openExternalUrl, fetchLatestVersion } from '@/stores/app';

export type ShellConfig = Record<string, string | undefined>;

const DEFAULT_APP_VERSION = 'v1.1.12';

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

export function appVersion(): string {
  return configValue('app_version') || DEFAULT_APP_VERSION;
}

export function docTitleSuffix(): string | undefined {
  return configValue('doc_title_suffix');
}

/** Tells the service the new version's package was handed out; a failure is not shown. */
export function ackUpdate(version: string): Promise<unknown> {
  return apiPost('/api/v1/app/update-ack', { version }, { silent: true });
}
