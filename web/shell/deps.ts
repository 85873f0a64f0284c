// What the shell takes from the cloud client and the shared stores, in one place.
import { computed, type ComputedRef } from 'vue';
import { apiGet, apiPost } from '@/api';
import type { Mainline } from './onboarding';

export { isDesktop } from '@/desktop/bridge';

export type ShellConfig = Record<string, string | undefined>;

export interface SmsLoginRequest {
  method: 'SMS';
  phone: string;
  code: string;
  nickname?: string;
  inviteCode?: string;
}

export interface ShellUserStore {
  token: string | null;
  profile: Record<string, unknown> | null;
  mainline: Mainline | null;
  readonly isLoggedIn: boolean;
  readonly displayName: string;
  readonly onboardingDone: boolean;
  restoreSession(): Promise<void>;
  gatewayLogin(req: SmsLoginRequest): Promise<unknown>;
  demoLogin(): Promise<unknown>;
  applySession(token: string, profile: Record<string, unknown>): void;
  logout(): Promise<void>;
  clearSession(): void;
  setMainline(value: Mainline): void;
}

export interface ShellCreditsStore {
  readonly balance: number;
  fetchBalance(): Promise<unknown>;
}

export interface ShellAppStore {
  config: ShellConfig;
  load(): Promise<unknown>;
}

type Mod = Record<string, unknown>;
const storeModules = import.meta.glob<Mod>(['../stores/user.ts', '../stores/credits.ts', '../stores/app.ts'], {
  eager: true,
});

function fromStores<T>(file: string, name: string): T {
  const fn = storeModules[`../stores/${file}.ts`]?.[name];
  if (typeof fn !== 'function') throw new Error(`${name} unavailable`);
  return fn as T;
}

export function useUserStore(): ShellUserStore {
  return fromStores<() => ShellUserStore>('user', 'useUserStore')();
}

export function useCreditsStore(): ShellCreditsStore {
  return fromStores<() => ShellCreditsStore>('credits', 'useCreditsStore')();
}

export function useAppStore(): ShellAppStore {
  return fromStores<() => ShellAppStore>('app', 'useAppStore')();
}

/** Opens an http or https link outside the application. */
export function openExternalUrl(url: string): Promise<void> {
  return fromStores<(u: string) => Promise<void>>('app', 'openExternalUrl')(url);
}

const DEFAULT_APP_VERSION = 'v1.1.12';

/** The application configuration (service values over the built-in defaults). */
export function useShellConfig(): ComputedRef<ShellConfig> {
  const app = useAppStore();
  return computed(() => app.config ?? {});
}

function configValue(key: string): string | undefined {
  try {
    const v = useAppStore().config?.[key];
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

export function fetchLatestVersion(currentVersion: string, options: { silent?: boolean } = {}): Promise<unknown> {
  return apiGet('/api/v1/app/latest-version', {
    ...options,
    params: { platform: 'windows', channel: 'stable', currentVersion },
  });
}

export function ackUpdate(version: string): Promise<unknown> {
  return apiPost('/api/v1/app/update-ack', { version }, { silent: true });
}
