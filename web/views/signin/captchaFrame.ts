// The hosted captcha runs in a frame of its own: a sandboxed document without the same-origin
// right, so its script has an opaque origin and no way to reach this page, its storage or the
// desktop bridge. The page and the frame talk only through messages; the page decides whether a
// verification may send a code.
import { CAPTCHA_SCRIPT_URL } from '@/api/buildSettings';

export const CAPTCHA_FRAME_SANDBOX = 'allow-scripts';
export const CAPTCHA_LOAD_FAILED = '验证码组件加载失败（网络或域名被拦截）';
export const CAPTCHA_SCRIPT_TIMEOUT_MS = 15_000;

/** Messages from the frame. */
export type FrameMessage =
  | { type: 'loaded' }
  | { type: 'load-error' }
  | { type: 'unavailable' }
  | { type: 'ready' }
  | { type: 'error'; code?: string; message?: string }
  | { type: 'verify'; id: number; param: string }
  | { type: 'closed' };

/** Messages to the frame. */
export type PageMessage =
  | { type: 'init'; sceneId: string; prefix: string }
  | { type: 'open' }
  | { type: 'refresh' }
  | { type: 'verify-result'; id: number; ok: boolean };

/** The frame's script: a file of the application (the page's policy allows no inline script). */
export const CAPTCHA_FRAME_SCRIPT = import.meta.env.BASE_URL + 'captcha-frame.js';

function attr(value: string): string {
  return value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

/**
 * The frame's document. Nothing from the service is written into it: the script's two settings
 * are this build's constants, as attributes of its element; the rest arrives as messages.
 */
export function captchaFrameDoc(
  scriptUrl: string = CAPTCHA_SCRIPT_URL,
  timeoutMs = CAPTCHA_SCRIPT_TIMEOUT_MS,
): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:transparent}' +
    '#aliyun-captcha-button{position:absolute;left:-9999px;top:-9999px}</style></head><body>' +
    '<div id="aliyun-captcha-element"></div><button id="aliyun-captcha-button" type="button" tabindex="-1">verify</button>' +
    `<script src="${attr(CAPTCHA_FRAME_SCRIPT)}" data-captcha-script="${attr(scriptUrl)}" data-timeout-ms="${timeoutMs}"></script>` +
    '</body></html>'
  );
}

export function isFrameMessage(data: unknown): data is FrameMessage {
  return typeof data === 'object' && data !== null && typeof (data as { type?: unknown }).type === 'string';
}
