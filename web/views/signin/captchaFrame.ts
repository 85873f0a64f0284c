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

// The frame's own script. It loads the captcha script once, from the fixed address, after the
// global configuration is set, and relays the captcha's callbacks to the page.
function frameScript(scriptUrl: string, timeoutMs: number): string {
  return `(function(){
  var parentWin = window.parent;
  function post(m){ parentWin.postMessage(m, '*'); }
  var loading = null, seq = 0, pending = {}, instance = null;
  function load(prefix){
    if (loading) return loading;
    window.AliyunCaptchaConfig = { region: 'cn', prefix: prefix };
    loading = new Promise(function(resolve, reject){
      var s = document.createElement('script');
      var timer = setTimeout(function(){ s.remove(); reject(new Error('timeout')); }, ${timeoutMs});
      s.src = ${JSON.stringify(scriptUrl)};
      s.async = true;
      s.onload = function(){ clearTimeout(timer); resolve(); };
      s.onerror = function(){ clearTimeout(timer); s.remove(); reject(new Error('load')); };
      document.head.appendChild(s);
    });
    loading.catch(function(){ loading = null; });
    return loading;
  }
  function verify(param, cb){
    var id = ++seq;
    var p = new Promise(function(resolve){ pending[id] = resolve; post({ type: 'verify', id: id, param: String(param) }); })
      .then(function(ok){ return { captchaResult: true, bizResult: !!ok }; });
    if (typeof cb === 'function') p.then(cb);
    return p;
  }
  function init(sceneId, prefix){
    load(prefix).then(function(){
      post({ type: 'loaded' });
      var old = document.getElementById('aliyunCaptcha-window-popup');
      if (old) old.remove();
      if (typeof window.initAliyunCaptcha !== 'function') { post({ type: 'unavailable' }); return; }
      window.initAliyunCaptcha({
        SceneId: sceneId, sceneId: sceneId, prefix: prefix, mode: 'popup',
        element: '#aliyun-captcha-element', button: '#aliyun-captcha-button', language: 'cn', timeout: 10000,
        captchaVerifyCallback: verify,
        onBizResultCallback: function(){ post({ type: 'closed' }); },
        onError: function(e){ post({ type: 'error', code: e && e.code ? String(e.code) : '', message: e && e.msg ? String(e.msg) : (e && e.message ? String(e.message) : '') }); },
        onClose: function(){ post({ type: 'closed' }); },
        getInstance: function(i){ instance = i; }
      });
      post({ type: 'ready' });
    }, function(){ post({ type: 'load-error' }); });
  }
  window.addEventListener('message', function(ev){
    if (ev.source !== parentWin) return;
    var m = ev.data || {};
    if (m.type === 'init') init(String(m.sceneId || ''), String(m.prefix || ''));
    else if (m.type === 'open') { var b = document.getElementById('aliyun-captcha-button'); if (b) b.click(); }
    else if (m.type === 'refresh') { try { if (instance && instance.refresh) instance.refresh(); } catch (e) {} }
    else if (m.type === 'verify-result' && pending[m.id]) { var r = pending[m.id]; delete pending[m.id]; r(!!m.ok); }
  });
  document.addEventListener('click', function(ev){ if (ev.target === document.body) post({ type: 'closed' }); });
})();`;
}

/** The frame's document. Nothing from the service is written into it; values arrive as messages. */
export function captchaFrameDoc(
  scriptUrl: string = CAPTCHA_SCRIPT_URL,
  timeoutMs = CAPTCHA_SCRIPT_TIMEOUT_MS,
): string {
  return (
    '<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:transparent}' +
    '#aliyun-captcha-button{position:absolute;left:-9999px;top:-9999px}</style></head><body>' +
    '<div id="aliyun-captcha-element"></div><button id="aliyun-captcha-button" type="button" tabindex="-1">verify</button>' +
    `<script>${frameScript(scriptUrl, timeoutMs)}</script></body></html>`
  );
}

export function isFrameMessage(data: unknown): data is FrameMessage {
  return typeof data === 'object' && data !== null && typeof (data as { type?: unknown }).type === 'string';
}
