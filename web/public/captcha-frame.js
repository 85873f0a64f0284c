// The script of the sign-in captcha's frame, a file of the application so the page's policy (no
// inline script) holds in the frame as well. The frame is sandboxed without the same-origin right:
// this script has an opaque origin and no way to reach the page, its storage or the desktop
// bridge. Its two settings come from the page's own constants, as attributes of its <script>
// element; everything else arrives as messages from the page. It loads the hosted captcha script
// once, from the fixed address, after the global configuration is set, and relays the captcha's
// callbacks to the page.
(function () {
  'use strict';
  var settings = document.currentScript ? document.currentScript.dataset : {};
  var scriptUrl = String(settings.captchaScript || '');
  var timeoutMs = Number(settings.timeoutMs) || 15000;
  var parentWin = window.parent;
  function post(m) {
    parentWin.postMessage(m, '*');
  }
  var loading = null,
    seq = 0,
    pending = {},
    instance = null;
  function load(prefix) {
    if (loading) return loading;
    window.AliyunCaptchaConfig = { region: 'cn', prefix: prefix };
    loading = new Promise(function (resolve, reject) {
      var s = document.createElement('script');
      var timer = setTimeout(function () {
        s.remove();
        reject(new Error('timeout'));
      }, timeoutMs);
      s.src = scriptUrl;
      s.async = true;
      s.onload = function () {
        clearTimeout(timer);
        resolve();
      };
      s.onerror = function () {
        clearTimeout(timer);
        s.remove();
        reject(new Error('load'));
      };
      document.head.appendChild(s);
    });
    loading.catch(function () {
      loading = null;
    });
    return loading;
  }
  function verify(param, cb) {
    var id = ++seq;
    var p = new Promise(function (resolve) {
      pending[id] = resolve;
      post({ type: 'verify', id: id, param: String(param) });
    }).then(function (ok) {
      return { captchaResult: true, bizResult: !!ok };
    });
    if (typeof cb === 'function') p.then(cb);
    return p;
  }
  function errorText(e) {
    if (e && e.msg) return String(e.msg);
    return e && e.message ? String(e.message) : '';
  }
  function init(sceneId, prefix) {
    load(prefix).then(
      function () {
        post({ type: 'loaded' });
        var old = document.getElementById('aliyunCaptcha-window-popup');
        if (old) old.remove();
        if (typeof window.initAliyunCaptcha !== 'function') {
          post({ type: 'unavailable' });
          return;
        }
        window.initAliyunCaptcha({
          SceneId: sceneId,
          sceneId: sceneId,
          prefix: prefix,
          mode: 'popup',
          element: '#aliyun-captcha-element',
          button: '#aliyun-captcha-button',
          language: 'cn',
          timeout: 10000,
          captchaVerifyCallback: verify,
          onBizResultCallback: function () {
            post({ type: 'closed' });
          },
          onError: function (e) {
            post({ type: 'error', code: e && e.code ? String(e.code) : '', message: errorText(e) });
          },
          onClose: function () {
            post({ type: 'closed' });
          },
          getInstance: function (i) {
            instance = i;
          },
        });
        post({ type: 'ready' });
      },
      function () {
        post({ type: 'load-error' });
      },
    );
  }
  window.addEventListener('message', function (ev) {
    if (ev.source !== parentWin) return;
    var m = ev.data || {};
    if (m.type === 'init') init(String(m.sceneId || ''), String(m.prefix || ''));
    else if (m.type === 'open') {
      var b = document.getElementById('aliyun-captcha-button');
      if (b) b.click();
    } else if (m.type === 'refresh') {
      try {
        if (instance && instance.refresh) instance.refresh();
      } catch {
        /* a captcha that cannot refresh keeps its current challenge */
      }
    } else if (m.type === 'verify-result' && pending[m.id]) {
      var r = pending[m.id];
      delete pending[m.id];
      r(!!m.ok);
    }
  });
  document.addEventListener('click', function (ev) {
    if (ev.target === document.body) post({ type: 'closed' });
  });
})();
