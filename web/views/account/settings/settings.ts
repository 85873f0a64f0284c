// The settings page's logic: the address source label, the gateway and debug badges, the debug
// key update and the debug calls, and the re-trust confirmation text.
import {
  apiGet,
  apiPost,
  checkCustomApiBase,
  isLocalApiBase,
  parseCustomApiBase,
  type ApiBaseTrust,
} from '@/api';

export type ConnState = 'unknown' | 'testing' | 'online' | 'offline';

export const CONN_LABELS: Readonly<Record<ConnState, string>> = Object.freeze({
  online: '● 已连接',
  testing: '连接中…',
  offline: '● 未连接',
  unknown: '未测试',
});

export interface CapabilitiesLike {
  llm?: { enabled?: boolean };
  video?: { mode?: string; vendors?: Record<string, { label?: string; implemented?: boolean }> };
  debugPanel?: boolean;
}

export function sourceLabel(
  source: 'custom' | 'builtin',
  env: string,
  builtin: string,
  fromRun = false,
): string {
  if (source === 'custom' && fromRun) return '本次启动时指定（只在这次运行有效，不会保存）';
  if (source === 'custom') return '手动设置';
  return `内置默认（本包 ${env || '未知'} 档${builtin ? `：${builtin}` : ''}）`;
}

/** The base in force as the note reads it: its origin, and what the user said of it. */
export interface BaseInForce {
  base: string;
  trust: ApiBaseTrust;
}

/**
 * The note under the address field when the desktop program keeps the base and the text names this
 * computer or the local network: for the base in force, whether the user trusted it in the
 * program's own question (and where to confirm it when not); for another, that the program asks
 * once it is saved.
 */
export function localBaseNote(text: string, keptByShell: boolean, inForce?: BaseInForce): string {
  const origin = keptByShell ? parseCustomApiBase(text) : null;
  if (!origin || !isLocalApiBase(origin)) return '';
  if (inForce?.base === origin) {
    switch (inForce.trust) {
      case 'trusted':
        return '这是本机或局域网的地址，您已在程序的对话框里确认信任它：下载和剪辑会读取它。';
      case 'unconfirmed':
        return '这是本机或局域网的地址，还没有经您确认信任：下载和剪辑不读取它，页面照常使用它。点「保存设置」，在程序弹出的对话框里选「信任」后，下载和剪辑才会读取它。';
      case 'declined':
        return '这是本机或局域网的地址，您在程序的对话框里没有信任它：下载和剪辑不读取它，页面照常使用它。要改，点「保存设置」，在程序弹出的对话框里选「信任」。';
      case 'none':
        break;
    }
  }
  return '这是本机或局域网的地址：保存后，要等您在程序弹出的对话框里确认信任它，下载和剪辑才会读取它；在此之前页面照常使用它。';
}

export function capabilityBadges(caps: CapabilitiesLike | null): { llm: string; video: string } | null {
  if (!caps) return null;
  const mode = caps.video?.mode ?? '';
  const vendor = mode ? caps.video?.vendors?.[mode] : undefined;
  const demo = !mode || mode === 'mock' || vendor?.implemented === false;
  return {
    llm: caps.llm?.enabled ? '云端已启用' : '服务端未配置',
    video: demo ? '演示渲染' : '云端渲染（真实出片）',
  };
}

/**
 * The address field's text as it may be saved: the empty text when acceptable (an empty field
 * clears the custom address), else the refusal to show. Nothing is stored for a refused text.
 */
export const addressRefusal = (text: string): string => checkCustomApiBase(text);

export function retrustMessage(base: string, fingerprint: string): string {
  return (
    `将清除本机对「${base || '（当前页面源）'}」的信任记录。` +
    (fingerprint ? `当前已信任指纹：${fingerprint}。` : '') +
    '若这台服务器确实重装或轮换过密钥，清除后重连是安全的；若它是被中间人顶替的服务器，清除信任等于放它进来 —— 请先核对服务端 handshake-server-key.json 的指纹再决定。'
  );
}

export function termsLine(stored: string | null, current: string): string {
  if (!stored) return '尚未确认';
  return stored === current ? stored : `${stored} · 与当前版本（${current}）不一致，建议重新阅读 `;
}

export function mainlineLabel(m: unknown): string {
  return m === 'novel' ? '故事创作' : m === 'shortdrama' ? '视频创作' : '尚未选择';
}

// ---- debug model configuration --------------------------------------------------------------

export interface DebugModelConfig {
  debugEnabled: boolean;
  llm: { enabled: boolean; keyMask: string };
  video: { mode: string };
  keling: { configured: boolean; authMode: string; keyMask: string };
  configSource: string;
  overrideActive: boolean;
}

export interface DebugForm {
  llmApiKey: string;
  llmModel: string;
  kelingApiKey: string;
  kelingAk: string;
  kelingSk: string;
  kelingModel: string;
  videoProvider: string;
}

export interface DebugModelConfigUpdate {
  llm?: { apiKey: string; model: string };
  keling: { apiKey?: string; ak?: string; sk?: string; model?: string };
  video: { provider: string };
}

export const KLING_MODELS = [
  { value: 'kling-v2-5-turbo', label: 'kling-v2-5-turbo（速度快、成本低，推荐）' },
  { value: 'kling-v2-6', label: 'kling-v2-6（质量更高）' },
  { value: 'kling-v3', label: 'kling-v3（最新，效果最好，单价最高）' },
] as const;

export const VIDEO_PROVIDERS = [
  { value: 'mock', label: 'Mock 渲染（不消耗真实额度，链路全通）' },
  { value: 'keling', label: '可灵真实生成（需 AK/SK，消耗额度）' },
] as const;

export function defaultDebugForm(): DebugForm {
  return {
    llmApiKey: '',
    llmModel: 'deepseek-chat',
    kelingApiKey: '',
    kelingAk: '',
    kelingSk: '',
    kelingModel: 'kling-v2-5-turbo',
    videoProvider: 'mock',
  };
}

export function buildDebugUpdate(f: DebugForm): DebugModelConfigUpdate {
  const out: DebugModelConfigUpdate = { keling: {}, video: { provider: f.videoProvider } };
  const llmKey = f.llmApiKey.trim();
  if (llmKey) out.llm = { apiKey: llmKey, model: f.llmModel.trim() || 'deepseek-chat' };
  const apiKey = f.kelingApiKey.trim();
  if (apiKey) out.keling.apiKey = apiKey;
  const ak = f.kelingAk.trim();
  const sk = f.kelingSk.trim();
  if (ak && sk) {
    out.keling.ak = ak;
    out.keling.sk = sk;
  }
  if (f.kelingModel) out.keling.model = f.kelingModel;
  return out;
}

/** Empties the typed keys (after they were applied). */
export function clearDebugKeys(f: DebugForm): void {
  f.llmApiKey = '';
  f.kelingApiKey = '';
  f.kelingAk = '';
  f.kelingSk = '';
}

const SOURCES: Readonly<Record<string, string>> = {
  default: '默认',
  backend: 'JNPF 后台',
  fallback: '后台兜底',
  debug: '调试注入',
};

export function debugBadges(cfg: DebugModelConfig, caps: CapabilitiesLike | null) {
  const mode = cfg.video?.mode ?? '';
  const vendorLabel = mode ? caps?.video?.vendors?.[mode]?.label : undefined;
  const k = cfg.keling ?? { configured: false, authMode: '', keyMask: '' };
  return {
    llm: cfg.llm?.enabled ? `已配置 ${cfg.llm.keyMask ?? ''}` : '未配置（生成走本地模板）',
    video: !mode || mode === 'mock' ? 'Mock 渲染' : `${vendorLabel || mode}（真实生成）`,
    keling: k.configured
      ? `${k.authMode === 'apikey' ? 'API Key（新版）' : 'AK/SK（旧版）'} · ${k.keyMask ?? ''}`
      : '未配置',
    source: SOURCES[cfg.configSource] ?? String(cfg.configSource ?? ''),
  };
}

export const getDebugConfig = () => apiGet<DebugModelConfig>('/api/v1/debug/model-config', { silent: true });
export const applyDebugConfig = (u: DebugModelConfigUpdate) =>
  apiPost('/api/v1/debug/model-config', u, { silent: true });
export const clearDebugConfig = () => apiPost('/api/v1/debug/model-config/clear', {}, { silent: true });
export const testDebugLlm = () =>
  apiPost<{ latencyMs: number; sample: string }>('/api/v1/debug/test-llm', {}, { silent: true });
export const testDebugVideo = () =>
  apiPost<{ mode: string; note: string; authMode: string; latencyMs: number }>(
    '/api/v1/debug/test-video',
    {},
    { silent: true },
  );

export function videoTestText(a: {
  mode?: string;
  note?: string;
  authMode?: string;
  latencyMs?: number;
}): string {
  if (a.mode === 'mock') return a.note || 'Mock 链路正常';
  const auth = a.authMode === 'apikey' ? 'API Key 新版' : 'AK/SK 旧版';
  return `可灵鉴权通过（${auth}，${a.latencyMs ?? 0}ms），视频将真实生成`;
}

/** Appearance and behaviour settings are not in force yet; they are shown, disabled, with this. */
export const UNSAVED_PREFS_NOTE = '这几项暂未开放，不随「保存设置」保存';
