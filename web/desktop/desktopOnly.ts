// The desktop-only gate: one typed error for every feature that needs the desktop program, and the
// page-wide state of the notice that explains it (the dialog itself reads `desktopOnlyDialogState`).
import { reactive } from 'vue';
import { isDesktop } from './bridge';

export { isDesktop };

export type DesktopCapability =
  'archive' | 'archiveImport' | 'editProject' | 'render' | 'trim' | 'workspace' | 'caseLibrary' | 'reveal';

export const DESKTOP_CAPABILITY_TEXTS: Readonly<Record<DesktopCapability, string>> = Object.freeze({
  archive: '本地创作档案要把作品写进你自己电脑的文件夹，浏览器没有权限访问本地目录。',
  archiveImport: '导入历史作品要从本地文件夹读回数据，浏览器读不到本地文件。',
  editProject: '剪辑工程要保存成本地文件随时接着剪，浏览器没有本地文件系统。',
  render: '导出成片要在本机调用渲染程序合成视频，网页端没有这个运行环境。',
  trim: '智能裁剪要在本机逐帧检测画面，网页端跑不了。',
  workspace: '网页版只能把作品暂存在浏览器里，换设备或清缓存就会丢；桌面客户端的作品存在你自己的电脑上。',
  caseLibrary: '案例库要落地到本地文件供离线使用，浏览器写不了本地文件。',
  reveal: '打开文件夹是桌面客户端的能力，浏览器做不到。',
});

export class DesktopOnlyError extends Error {
  readonly code = 'DESKTOP_ONLY' as const;
  readonly capability: DesktopCapability;

  constructor(capability: DesktopCapability, detail?: string | null) {
    const base = DESKTOP_CAPABILITY_TEXTS[capability];
    super(detail ? `${base}（${detail}）` : base);
    this.name = 'DesktopOnlyError';
    this.capability = capability;
  }
}

export function isDesktopOnlyError(
  value: unknown,
): value is { code: 'DESKTOP_ONLY'; capability?: DesktopCapability } {
  return typeof value === 'object' && value !== null && (value as { code?: unknown }).code === 'DESKTOP_ONLY';
}

/** The page runs in the desktop window; every capability is available there and none in a browser. */
export function hasDesktopCapability(_capability: DesktopCapability): boolean {
  return isDesktop();
}

export interface DesktopOnlyDialogState {
  visible: boolean;
  intent: 'limit' | 'download';
  capability: DesktopCapability | null;
  detail: string | null;
}

export const desktopOnlyDialogState: DesktopOnlyDialogState = reactive<DesktopOnlyDialogState>({
  visible: false,
  intent: 'limit',
  capability: null,
  detail: null,
});

export function openDesktopOnlyDialog(capability: DesktopCapability | null, detail?: string | null): void {
  desktopOnlyDialogState.intent = 'limit';
  desktopOnlyDialogState.capability = capability;
  desktopOnlyDialogState.detail = detail ? detail : null;
  desktopOnlyDialogState.visible = true;
}

export function openDownloadDialog(): void {
  desktopOnlyDialogState.intent = 'download';
  desktopOnlyDialogState.capability = null;
  desktopOnlyDialogState.detail = null;
  desktopOnlyDialogState.visible = true;
}

export function closeDesktopOnlyDialog(): void {
  desktopOnlyDialogState.visible = false;
}

/** Opens the notice for a desktop-only error and answers true; any other value is left alone. */
export function handleDesktopOnlyError(value: unknown): boolean {
  if (!isDesktopOnlyError(value)) return false;
  const capability = value.capability;
  openDesktopOnlyDialog(
    typeof capability === 'string' && capability in DESKTOP_CAPABILITY_TEXTS ? capability : null,
  );
  return true;
}

export function hasMicrophoneApi(): boolean {
  if (typeof navigator === 'undefined') return false;
  const devices = (navigator as Navigator & { mediaDevices?: MediaDevices }).mediaDevices;
  return !!devices && typeof devices.getUserMedia === 'function';
}

export function isSecureOrigin(): boolean {
  if (typeof window === 'undefined') return false;
  if (window.isSecureContext) return true;
  return window.location?.protocol === 'https:';
}
