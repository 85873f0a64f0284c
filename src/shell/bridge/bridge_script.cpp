// The page-side half of the bridge, injected into the top frame only, before the page's own
// scripts run. The launch token lives in this closure; frames and other pages never see it.
// The same script hands the page the API base in force and its source, which the page uses in
// place of deciding one itself, and the address of the shell's media server.
#include <string>

#include "shell/bridge/bridge.h"

namespace quorix::shell {

namespace {

// A template that cannot run as it stands: bridge_user_script must first replace each @...@
// marker. In a frame, on another origin or without the message handler the script returns early,
// so window.__QUORIX__ stays undefined there. invoke and plugin both pass through send, which
// numbers the message, keeps its promise in `waiting` and posts it. settle removes that entry
// before it resolves or rejects, so a second answer with the same number finds nothing; a post
// that fails removes it too. The JS delimiter of the raw string lets quotes and backslashes stand
// unescaped.
constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.top !== window) return;
  if (location.protocol !== 'quorix:' || location.host !== 'app') return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorix;
  if (!mh) return;
  var post = mh.postMessage.bind(mh);
  var pageFetch = window.fetch.bind(window);
  var TOKEN = '@TOKEN@';
  // The shell's media server for this launch (null: it did not start, and a clip is played from a
  // copy read whole through the asset protocol).
  var MEDIA_BASE = @MEDIA_BASE@;

  function bytesReplacer(key, value) {
    if (value instanceof ArrayBuffer) return Array.from(new Uint8Array(value));
    if (ArrayBuffer.isView(value)) return Array.from(new Uint8Array(value.buffer, value.byteOffset, value.byteLength));
    return value;
  }

  // A text cut inside a surrogate pair leaves half of it behind, which JSON.stringify writes as a
  // lone \udXXX escape and the shell's reader refuses: every such half becomes U+FFFD. (The
  // stringified text escapes nothing else in that range, and a well-formed pair stays as it is;
  // the pattern steps over each escape whole, so an escaped backslash before "ud800" is no match.)
  function wellFormed(text) {
    return text.replace(/\\(u[dD][89a-fA-F][0-9a-fA-F]{2}|[\s\S])/g, function (m, e) {
      return e.length === 5 ? '\\ufffd' : m;
    });
  }

  // Every call waits here for its answer, by its number. The shell answers a call it refuses at
  // once, in the message's own reply; any other answer comes later through
  // __QUORIX_REPLY__, with this load's tag: an answer meant for an earlier load of the page (or
  // one made up by a script that does not know the tag) settles nothing.
  var PAGE = (function () {
    var b = new Uint8Array(16);
    window.crypto.getRandomValues(b);
    return Array.from(b, function (x) { return (x < 16 ? '0' : '') + x.toString(16); }).join('');
  })();
  var waiting = new Map();
  var nextCall = 1;

  function settle(id, raw) {
    var w = waiting.get(id);
    if (!w) return;
    waiting.delete(id);
    var r;
    try {
      r = JSON.parse(raw);
    } catch (e) {
      w.reject('bridge error');
      return;
    }
    if (r && r.ok === true) w.resolve(r.value);
    else w.reject(r && typeof r.error === 'string' ? r.error : 'bridge error');
  }

  function answer(page, id, raw) {
    if (page === PAGE && typeof raw === 'string') settle(id, raw);
  }

  // A message longer than the shell reads is refused here: the web view would hand the program
  // its whole text (several copies of it) before the shell could refuse it.
  var MAX_MESSAGE = @MAX_MESSAGE@;
  var MESSAGE_TOO_LONG = @MESSAGE_TOO_LONG@;

  function send(msg) {
    msg.token = TOKEN;
    msg.page = PAGE;
    msg.id = nextCall++;
    var text;
    try {
      text = wellFormed(JSON.stringify(msg, bytesReplacer));
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    if (text.length > MAX_MESSAGE) return Promise.reject(MESSAGE_TOO_LONG);
    var id = msg.id;
    return new Promise(function (resolve, reject) {
      waiting.set(id, { resolve: resolve, reject: reject });
      var sent;
      try {
        sent = post(text);
      } catch (e) {
        waiting.delete(id);
        reject(String((e && e.message) || e));
        return;
      }
      Promise.resolve(sent).then(function (raw) {
        if (typeof raw === 'string') settle(id, raw);
      }, function (e) {
        if (waiting.delete(id)) reject(String((e && e.message) || e));
      });
    });
  }

  var listeners = new Map();
  var nextId = 1;
  function dispatchEvent(event, payload) {
    listeners.forEach(function (l) {
      if (l.event !== event) return;
      try {
        l.handler(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  // A piece of a file (writeBytes, fs.write) is refused here on its length, before its bytes
  // cross to the shell, which would refuse it only once they all had: bytes, a list of numbers or
  // Base64 text.
  var MAX_PIECE = @MAX_PIECE@;
  var PIECE_TOO_LARGE = @PIECE_TOO_LARGE@;
  function pieceTooLarge(data) {
    var n = 0;
    if (data instanceof ArrayBuffer || ArrayBuffer.isView(data)) n = data.byteLength;
    else if (Array.isArray(data)) n = data.length;
    else if (typeof data === 'string') n = Math.floor((data.replace(/=+$/, '').length * 3) / 4);
    return n > MAX_PIECE;
  }

  // The shell asks before it loads the page again: without a question of the page's it loads at
  // once ('none'); else the page asks ('asked', also while a question is still open) and is
  // loaded again here on its "go" (or when the question failed).
  var reloadQuestion = null;
  var reloadAsking = false;
  function reloadAsked() {
    if (reloadAsking) return 'asked';
    if (!reloadQuestion) return 'none';
    reloadAsking = true;
    var go;
    try {
      go = Promise.resolve(reloadQuestion());
    } catch (e) {
      go = Promise.reject(e);
    }
    go.then(function (yes) {
      reloadAsking = false;
      if (yes !== false) location.reload();
    }, function (e) {
      reloadAsking = false;
      console.error(e);
      location.reload();
    });
    return 'asked';
  }

  var bridge = {
    apiBase: Object.freeze(@API_BASE@),
    invoke: function (command, args) {
      return send({ kind: 'invoke', cmd: String(command), args: args === undefined ? {} : args });
    },
    plugin: function (plugin, command, args) {
      if (String(plugin) === 'fs' && String(command) === 'write' && args && pieceTooLarge(args.data))
        return Promise.reject(PIECE_TOO_LARGE);
      return send({ kind: 'plugin', plugin: String(plugin), cmd: String(command), args: args === undefined ? {} : args });
    },
    listen: function (event, handler) {
      var name = String(event);
      return bridge.plugin('event', 'listen', { event: name }).then(function () {
        var id = nextId++;
        listeners.set(id, { event: name, handler: handler });
        return id;
      });
    },
    unlisten: function (id) {
      var l = listeners.get(id);
      if (!l) return Promise.resolve();
      listeners.delete(id);
      return bridge.plugin('event', 'unlisten', { event: l.event, id: id }).then(function () {});
    },
    writeBytes: function (rid, bytes, offset) {
      var body = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
      if (pieceTooLarge(body)) return Promise.reject(PIECE_TOO_LARGE);
      var at = offset === undefined ? '' : '&offset=' + encodeURIComponent(String(offset));
      return pageFetch('quorix://app@WRITE_PATH@?rid=' + encodeURIComponent(String(rid)) + at, {
        method: 'POST',
        headers: { '@TOKEN_HEADER@': TOKEN, 'Content-Type': 'application/octet-stream' },
        body: body,
        cache: 'no-store',
      }).then(function (res) {
        return res.text();
      }, function (e) {
        throw String((e && e.message) || e);
      }).then(function (text) {
        var r;
        try {
          r = JSON.parse(text);
        } catch (e) {
          throw 'bridge error';
        }
        if (r && r.ok === true) return r.value;
        throw r && typeof r.error === 'string' ? r.error : 'bridge error';
      });
    },
    setReloadQuestion: function (ask) {
      reloadQuestion = typeof ask === 'function' ? ask : null;
    },
    shellDownloads: true,
    assetUrl: function (path) {
      return 'quorix-asset://localhost/' + encodeURIComponent(String(path));
    },
    playableUrl: function (path) {
      if (MEDIA_BASE !== null) return Promise.resolve(MEDIA_BASE + '/' + encodeURIComponent(String(path)));
      return fetch(bridge.assetUrl(path)).then(function (r) {
        if (!r.ok) return r.text().then(function (t) { throw t || 'HTTP ' + r.status; });
        return r.blob();
      }).then(function (b) {
        return URL.createObjectURL(b);
      });
    },
  };
  Object.freeze(bridge);
  Object.defineProperty(window, '__QUORIX__', { value: bridge, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__QUORIX_EVENT__', { value: dispatchEvent, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__QUORIX_REPLY__', { value: answer, writable: false, configurable: false, enumerable: false });
  Object.defineProperty(window, '__QUORIX_RELOAD_ASKED__', { value: reloadAsked, writable: false, configurable: false, enumerable: false });

  // Links that open a new window go to the system's handler; the page stays where it is.
  window.addEventListener('click', function (ev) {
    if (ev.defaultPrevented || !(ev.target instanceof Element)) return;
    var a = ev.target.closest('a');
    if (!a || a.target !== '_blank') return;
    var href = a.href || '';
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(href)) return;
    ev.preventDefault();
    bridge.plugin('shell', 'open', { path: href }).catch(function (e) {
      console.warn('[shell] ' + e);
    });
  });
})();
)JS";

// Replaces the first occurrence of the marker in place and leaves later ones alone, so a marker
// may stand only once in kScript. The value goes in as it is, with no quoting or escaping: the
// caller must pass text that already fits the JavaScript around the marker.
void fill(std::string& script, std::string_view marker, std::string_view value) {
  // The marker must be there: find would otherwise give npos, and replace throws std::out_of_range
  // for a position past the end. A marker renamed in kScript but not in bridge_user_script
  // therefore fails when the script is built, not later in the page.
  script.replace(script.find(marker), marker.size(), value);
}

// A JSON string is a JavaScript string literal; bytes that are not UTF-8 become U+FFFD.
std::string js_string(std::string_view text) {
  // dump adds the surrounding quotes and escapes quotes, backslashes and control characters, so
  // the marker in kScript must stand without quotes of its own. The arguments mean one compact
  // line (-1) with non-ASCII text kept as UTF-8 (false). The replace handler matters because the
  // default one throws on bytes that are not UTF-8.
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Values enter the script in three forms, and each must match how its marker is written in
// kScript: plain text inside quotes the script already has (token, path, header name), bare
// decimal numbers (the two limits), and complete literals made by JSON (the two refusal texts, the
// media base, the API base). A new value needs a marker in the script, a fill here and the form
// that suits both.
std::string bridge_user_script(std::string_view token, const PageApiBase& api_base,
                               std::string_view media_base) {
  // kScript is a constant view, so the filling is done on a copy and each call starts again from
  // the untouched template.
  std::string s(kScript);
  // The token lands between single quotes without escaping, so it must hold no quote, backslash or
  // line break. The hex text of make_launch_token meets this: 32 bytes give 64 characters from 0-9
  // and a-f.
  fill(s, "@TOKEN@", token);
  fill(s, "@WRITE_PATH@", kWritePath);
  // The name becomes a property key in the headers object. The quotes around the marker are needed
  // because X-Quorix-Token has hyphens, which a bare key may not contain.
  fill(s, "@TOKEN_HEADER@", kTokenHeader);
  // Becomes 16777216. pieceTooLarge refuses only what is greater, so a piece of exactly 16 MiB
  // still goes out. Base64 text is measured by the bytes it stands for: "QUI=" loses its padding,
  // and 3 characters * 3 / 4 rounds down to 2 bytes.
  fill(s, "@MAX_PIECE@", std::to_string(kMaxWritePieceBytes));
  // Called without an argument, piece_too_large_text speaks of kMaxWritePieceBytes, the same limit
  // as the number filled in above. If one gets another limit, the other must follow, or the page
  // would be told a wrong size.
  fill(s, "@PIECE_TOO_LARGE@", js_string(piece_too_large_text()));
  // Becomes 75497472. The script compares it with text.length, which JavaScript counts in UTF-16
  // code units, the unit this constant is given in, so no conversion is needed. The comparison is
  // made on the finished JSON text, after byte arrays have grown into lists of numbers.
  fill(s, "@MAX_MESSAGE@", std::to_string(kMaxBridgeMessageUnits));
  // send rejects with this text before it puts the call in `waiting`, so a message that is too
  // long leaves no entry behind. Its call number is used up all the same.
  fill(s, "@MESSAGE_TOO_LONG@", js_string(bridge_message_too_long_text()));
  // An empty base must become the bare word null, not an empty string literal: playableUrl tests
  // for null, and with "" it would answer a path on the page's own origin instead of fetching the
  // clip through assetUrl.
  fill(s, "@MEDIA_BASE@", media_base.empty() ? std::string("null") : js_string(media_base));
  // A JSON object is a JavaScript object literal.
  fill(s, "@API_BASE@",
       page_api_base_json(api_base).dump(-1, ' ', false, Json::error_handler_t::replace));
  // Each marker of kScript has been filled by now. The API base went in last, so no later search
  // runs over its text; the script freezes that object, which keeps the page from changing its
  // members.
  return s;
}

}  // namespace quorix::shell
