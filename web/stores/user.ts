// Store `user`: the login session (token and member profile) and the chosen creative mainline.
// The session is kept in local storage under `quorix_session` so that it survives restarts; the
// token is never written to the console.
import { defineStore, getActivePinia } from 'pinia';
import { computed, ref } from 'vue';
import { apiPost, setApiSessionSource, type RequestOptions } from '../api/client';
import type { MemberProfile } from '@quorix/shared/wire';
import { readLocal, removeLocal, writeLocal, writeLocalStrict } from '../api/storage';
import { useCreditsStore } from './credits';

export const SESSION_KEY = 'quorix_session';
export const MAINLINE_KEY = 'quorix_onboarding_mainline';
export const ONBOARDING_VERSION_KEY = 'quorix_onboarding_version';
export const ONBOARDING_VERSION = 'v1.0';
/** Alipay's web logout page, loaded in a hidden frame so the next QR sign-in starts afresh. */
export const ALIPAY_LOGOUT_URL = 'https://auth.alipay.com/login/logout.htm';
export const LOGOUT_FRAME_MS = 3_000;

export type Mainline = 'novel' | 'shortdrama';

/** The member's profile as the client keeps it: what the service answers, fields it adds kept. */
export interface UserProfile extends MemberProfile {
  [extra: string]: unknown;
}

export interface LoginResult {
  token: string;
  profile: UserProfile;
}

export interface SmsLoginRequest {
  method: 'SMS';
  phone?: string;
  code?: string;
  nickname?: string;
  inviteCode?: string;
}

function readMainline(): Mainline | null {
  const v = readLocal(MAINLINE_KEY);
  return v === 'novel' || v === 'shortdrama' ? v : null;
}

/** Loads the provider's logout page in an invisible frame and removes it after 3 s. */
function logoutAlipayFrame(): void {
  if (typeof document === 'undefined' || !document.body) return;
  try {
    const frame = document.createElement('iframe');
    frame.src = ALIPAY_LOGOUT_URL;
    frame.setAttribute('aria-hidden', 'true');
    frame.tabIndex = -1;
    Object.assign(frame.style, {
      position: 'fixed',
      left: '-10000px',
      top: '-10000px',
      width: '1px',
      height: '1px',
      border: '0',
      opacity: '0',
    });
    document.body.appendChild(frame);
    setTimeout(() => frame.remove(), LOGOUT_FRAME_MS);
  } catch {
    /* the frame is a courtesy to the provider; signing out goes on without it */
  }
}

export const useUserStore = defineStore('user', () => {
  const token = ref<string | null>(null);
  const profile = ref<UserProfile | null>(null);
  const mainline = ref<Mainline | null>(readMainline());

  const isLoggedIn = computed(() => !!token.value);
  const displayName = computed(() => profile.value?.nickname || profile.value?.username || '未登录');
  const onboardingDone = computed(() => mainline.value !== null);

  function clearSession(): void {
    token.value = null;
    profile.value = null;
    removeLocal(SESSION_KEY);
  }

  /** Stores the session first: a refused write fails the sign-in and leaves no half session. Then
   *  the new member's balance is fetched in the background (the one shown was nobody's). */
  function keep(result: LoginResult): void {
    const next = { token: result?.token ?? null, profile: result?.profile ?? null };
    writeLocalStrict(SESSION_KEY, JSON.stringify(next));
    token.value = next.token;
    profile.value = next.profile;
    void useCreditsStore()
      .fetchBalance()
      .catch(() => undefined);
  }

  /** Takes the stored session into the store at once, without the network: the pages that open
   *  with the app call the service as the member from their first request (a request sent before
   *  would go out unsigned, and its refusal would clear the stored session). Answers whether one
   *  was stored. */
  function takeStoredSession(): boolean {
    const stored = readLocal(SESSION_KEY);
    if (stored === null) return false;
    let saved: { token?: unknown; profile?: unknown };
    try {
      saved = JSON.parse(stored);
      if (!saved || typeof saved !== 'object' || typeof saved.token !== 'string' || !saved.token) {
        throw new Error('会话数据缺少登录凭证');
      }
    } catch (err) {
      // The parser's message may quote the stored text, token included: log only what failed.
      console.error('恢复会话失败', err instanceof SyntaxError ? new Error('会话数据无法解析') : err);
      clearSession();
      return false;
    }
    token.value = saved.token as string;
    profile.value = (
      saved.profile && typeof saved.profile === 'object' ? saved.profile : null
    ) as UserProfile | null;
    return true;
  }

  /** The stored session taken in, then its profile asked of the service. */
  async function restoreSession(): Promise<void> {
    if (!takeStoredSession()) return;
    const savedToken = token.value;
    try {
      const fresh = await apiPost<UserProfile>('/api/v1/auth/profile');
      if (token.value === savedToken) profile.value = fresh;
    } catch {
      // Offline or a service fault: the stored profile stays. An auth failure has already cleared
      // the session through the standard error UI, and the cleared session stays cleared.
    }
  }

  async function gatewayLogin(req: SmsLoginRequest, options: RequestOptions = {}): Promise<LoginResult> {
    const result = await apiPost<LoginResult>(
      '/api/v1/auth/sms-login',
      {
        phone: req?.phone ?? '',
        code: req?.code ?? '',
        nickname: req?.nickname,
        inviteCode: req?.inviteCode,
      },
      options,
    );
    keep(result);
    return result;
  }

  async function demoLogin(options: RequestOptions = {}): Promise<LoginResult> {
    const result = await apiPost<LoginResult>('/api/v1/auth/demo-login', {}, options);
    keep(result);
    return result;
  }

  function applySession(newToken: string, newProfile: UserProfile): void {
    keep({ token: newToken, profile: newProfile });
  }

  async function updateProfile(fields: Partial<UserProfile>): Promise<UserProfile> {
    const changed = await apiPost<Partial<UserProfile> | null>('/api/v1/auth/profile/update', fields);
    const next = { ...(profile.value ?? {}), ...(changed ?? {}) } as UserProfile;
    profile.value = next;
    writeLocal(SESSION_KEY, JSON.stringify({ token: token.value, profile: next }));
    return next;
  }

  async function logout(): Promise<void> {
    let failure: unknown = null;
    if (token.value) {
      try {
        await apiPost('/api/v1/auth/logout');
      } catch (err) {
        failure = err;
      }
    }
    logoutAlipayFrame();
    clearSession();
    if (failure !== null) throw failure;
  }

  function setMainline(value: Mainline): void {
    mainline.value = value;
    writeLocal(MAINLINE_KEY, value);
    writeLocal(ONBOARDING_VERSION_KEY, ONBOARDING_VERSION);
  }

  function resetOnboarding(): void {
    mainline.value = null;
    removeLocal(MAINLINE_KEY);
    removeLocal(ONBOARDING_VERSION_KEY);
  }

  return {
    token,
    profile,
    mainline,
    isLoggedIn,
    displayName,
    onboardingDone,
    takeStoredSession,
    restoreSession,
    gatewayLogin,
    demoLogin,
    applySession,
    updateProfile,
    logout,
    clearSession,
    setMainline,
    resetOnboarding,
  };
});

// The API client adds the bearer token of this store and clears it on an auth failure; registered
// when the module loads, so every request sees the session whichever view asked first.
setApiSessionSource({
  getToken: () => (getActivePinia() ? useUserStore().token : null),
  clearSession: () => {
    if (getActivePinia()) useUserStore().clearSession();
  },
});
