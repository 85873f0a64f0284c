/*
 * Answers the web view's requests on two URI schemes from memory or from disk, on the thread
 * WebKit calls the handlers on. Requests on the application scheme become either an embedded asset
 * or a write; a write passes its checks, has its body read, goes to the worker and returns to the
 * main loop to be answered. Requests on the asset scheme are resolved by the asset protocol
 * object, which picks the file and range that are then streamed or read out. All answers leave
 * through one helper, which finishes the request.
 */
#include "shell/window/app_schemes.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "base/glib_ref.h"
#include "lib/assets/embedded_assets.h"
#include "lib/log.h"
#include "shell/schemes/page_policy.h"
#include "shell/window/main_loop.h"

namespace quorix::shell {

namespace {

// `length` must match what `stream` yields, because it is the size the response announces. The
// content type is set twice: once on the response itself and once among the headers, since the
// header set given below is built from scratch here.
void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type,
            const GRef<GInputStream>& stream, gint64 length,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto held = adopt_gref(webkit_uri_scheme_response_new(stream.get(), length));
  WebKitURISchemeResponse* resp = held.get();
  webkit_uri_scheme_response_set_status(resp, status, nullptr);
  webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", content_type.c_str());
  // The size already went in with the stream, so a Content-Length from the caller is dropped and
  // cannot appear twice or disagree with it.
  for (const auto& [k, v] : headers)
    if (k != "Content-Length") soup_message_headers_append(h, k.c_str(), v.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(req, resp);
}

// The bytes are copied, so `body` may be a local that dies as soon as the caller returns, even
// though WebKit reads the stream later. The stream keeps its own reference to the copy.
GRef<GInputStream> memory_stream(const std::string& body) {
  const auto bytes = adopt_gref(g_bytes_new(body.data(), body.size()));
  return adopt_gref(g_memory_input_stream_new_from_bytes(bytes.get()));
}

void finish_reply(WebKitURISchemeRequest* req, int status, const CommandResult& r) {
  std::string body = reply_text(r);
  finish(req, status, "application/json", memory_stream(body), static_cast<gint64>(body.size()),
         {{"Cache-Control", "no-store"}});
}

}  // namespace

// With a limit of 10, an announced 12 is refused unread. Without a header, a 15-byte body is asked
// for 11 bytes; if 4 arrive, the next read asks for 7, and the 11th byte gives 413. On success the
// status stays 200.
WriteBody read_write_body(GInputStream* body, const char* content_length, std::size_t limit) {
  WriteBody out;
  const auto too_large = [&] {
    out.data.clear();
    out.data.shrink_to_fit();
    out.status = 413;
    out.error = piece_too_large_text(limit);
    return out;
  };
  // The announced length, when it is a plain decimal number (one too large for any type is
  // over the limit too).
  std::uint64_t announced = 0;
  const std::string_view length = content_length ? content_length : "";
  // Digits must fill the whole text: "12abc" stops at the "a" and "-5" at its sign, so both count
  // as no announcement and only the read loop limits them. For a number too large to hold, the
  // parser still moves past all its digits, so `has_length` is true and the range error decides.
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), announced);
  const bool has_length = !length.empty() && end == length.data() + length.size();
  if (has_length && (ec == std::errc::result_out_of_range || announced > limit)) return too_large();
  // No body is an empty write and succeeds. This comes after the length test, so an oversized
  // announcement is refused even here.
  if (!body) return out;
  // The reservation is bounded, as the announced length was just found to be within the limit.
  if (has_length) out.data.reserve(static_cast<std::size_t>(announced));
  char buf[64 * 1024];
  GRef<GError> err;
  for (;;) {
    // Never more than one byte past the limit: that byte says the body is over it.
    const std::size_t room = limit + 1 - out.data.size();
    // `room` is at least 1, since data past the limit has already returned; a result of 0
    // therefore means the end of the body. A negative result leaves `err` set, which is looked at
    // after the loop.
    gssize n = g_input_stream_read(body, buf, std::min(sizeof buf, room), nullptr, err.out());
    if (n <= 0) break;
    out.data.append(buf, static_cast<std::size_t>(n));
    if (out.data.size() > limit) return too_large();
  }
  // A read that broke off drops the bytes it had gathered, so a partial piece is not handed on as
  // data.
  if (err) {
    out.data.clear();
    out.status = 400;
    out.error = fmt::format("failed to read the data: {}", err->message);
  }
  return out;
}

AppSchemes::AppSchemes(SchemeEnv env) : env_(std::move(env)) {}

// The callbacks hold a bare `this` with no destroy notifier, so this object must outlive every
// request the context can still deliver.
void AppSchemes::register_on(WebKitWebContext* context) {
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"quorix", "quorix-asset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
  }
  webkit_web_context_register_uri_scheme(
      context, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<AppSchemes*>(self)->serve_app(r);
      },
      this, nullptr);
  webkit_web_context_register_uri_scheme(
      context, std::string(kAssetScheme).c_str(),
      [](WebKitURISchemeRequest* r, gpointer self) {
        static_cast<AppSchemes*>(self)->serve_asset(r);
      },
      this, nullptr);
}

void AppSchemes::serve_app(WebKitURISchemeRequest* req) {
  const char* raw = webkit_uri_scheme_request_get_path(req);
  // The write path is compared before percent-decoding, so an encoded spelling of it is looked up
  // as an asset instead.
  if (raw && raw == kWritePath) {
    serve_write(req);
    return;
  }
  const std::string decoded = percent_decode(raw ? raw : "");
  const std::string_view path = decoded.empty() ? std::string_view("/") : decoded;
  auto served = assets::serve(path);
  if (!served) {
    std::string body = fmt::format("not found: {}", path);
    finish(req, 404, "text/plain; charset=utf-8", memory_stream(body),
           static_cast<gint64>(body.size()), {});
    return;
  }
  // The page's documents (the frames it writes inherit theirs) carry the policy.
  std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-cache"}};
  // The prefix test also matches "text/html; charset=utf-8". The API base is asked for with each
  // document, so a changed base reaches the policy at the next load, not in a page already open.
  if (env_.app->config.csp && served->content_type.rfind("text/html", 0) == 0)
    headers.emplace_back(
        "Content-Security-Policy",
        page_policy(*env_.app->config.csp, env_.api_base->in_force(), env_.media_origin));
  finish(req, 200, served->content_type, memory_stream(served->body),
         static_cast<gint64>(served->body.size()), headers);
}

// The checks run from cheap to costly: the request's origin and token, then the plug-in
// permission, and the body only once both have passed.
void AppSchemes::serve_write(WebKitURISchemeRequest* req) {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  const char* sent_token =
      in ? soup_message_headers_get_one(in, std::string(kTokenHeader).c_str()) : nullptr;
  WebKitWebView* view = env_.view ? env_.view() : nullptr;
  // The view's address is used only if the request came from that same view; otherwise an empty
  // address goes to the check.
  const char* view_uri = view && webkit_uri_scheme_request_get_web_view(req) == view
                             ? webkit_web_view_get_uri(view)
                             : nullptr;
  auto write = accept_bridge_write(method ? method : "", uri ? uri : "", sent_token, env_.token,
                                   view_uri ? view_uri : "");
  if (!write) {
    QLOG_WARN("拒绝页面写入: {}", write.error);
    finish_reply(req, 403, CommandResult::failure(write.error));
    return;
  }
  if (auto granted = check_plugin_permission(env_.app->permissions, kMainLabel, "fs", "write");
      !granted) {
    QLOG_WARN("拒绝插件调用: {}", granted.error);
    finish_reply(req, 403, CommandResult::failure(granted.error));
    return;
  }
  // The piece is taken here and written on the worker, in order with the plug-in calls (the
  // page closes the file only after its last write was answered).
  WriteBody body = read_write_body(
      adopt_gref(webkit_uri_scheme_request_get_http_body(req)).get(),
      in ? soup_message_headers_get_one(in, "Content-Length") : nullptr, kMaxWritePieceBytes);
  if (body.status != 200) {
    QLOG_WARN("拒绝页面写入: {}", body.error);
    finish_reply(req, body.status, CommandResult::failure(body.error));
    return;
  }
  // The request is kept for the answer, which is given on this (the main) thread, where its
  // reference is given back too.
  WebKitURISchemeRequest* kept = GRef<WebKitURISchemeRequest>::retain(req).release();
  // The task captures no `this`, but it does use the plug-ins through a bare pointer, so they must
  // outlive the queued work. The bytes are moved in, not copied.
  env_.worker->post([plugins = env_.plugins, kept, write = *write, data = std::move(body.data)] {
    CommandResult r = plugins->write_resource(write.rid, data, write.offset);
    post_to_main([kept, r = std::move(r)] {
      const auto req = GRef<WebKitURISchemeRequest>::adopt(kept);
      // The status is 200 even when the write failed; the page learns the outcome from the JSON
      // body.
      finish_reply(req.get(), 200, r);
    });
  });
}

void AppSchemes::serve_asset(WebKitURISchemeRequest* req) {
  const char* raw = webkit_uri_scheme_request_get_path(req);
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
  const char* range = in ? soup_message_headers_get_one(in, "Range") : nullptr;
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
  AssetResponse r = env_.assets->handle(raw ? raw : "", range ? range : "");
  // Only our own page may read these across origins.
  if (origin && is_app_origin(origin)) {
    // The caller's own origin is echoed back rather than a wildcard. Script reading across origins
    // cannot see Content-Range unless it is exposed by name.
    r.headers.emplace_back("Access-Control-Allow-Origin", origin);
    r.headers.emplace_back("Access-Control-Expose-Headers",
                           "Content-Range, Accept-Ranges, Content-Length");
  }
  if (r.status != 200 && r.status != 206) {
    finish(req, r.status, r.content_type, memory_stream(r.body), static_cast<gint64>(r.body.size()),
           r.headers);
    return;
  }
  GRef<GError> err;
  // The file is opened after the protocol has answered, so one that vanished or became unreadable
  // in between ends as a 404 here.
  const auto stream = adopt_gref(G_INPUT_STREAM(
      g_file_read(adopt_gref(g_file_new_for_path(r.file.c_str())).get(), nullptr, err.out())));
  if (!stream) {
    std::string body = fmt::format("failed to open: {}", err ? err->message : "");
    finish(req, 404, "text/plain; charset=utf-8", memory_stream(body),
           static_cast<gint64>(body.size()), r.headers);
    return;
  }
  if (r.status == 206) {
    // A range is read out (at most kMaxOpenRange bytes) so the answer ends where it says.
    std::string buf(r.length, '\0');
    gsize got = 0;
    bool ok = g_seekable_seek(G_SEEKABLE(stream.get()), static_cast<goffset>(r.offset), G_SEEK_SET,
                              nullptr, nullptr) &&
              g_input_stream_read_all(stream.get(), buf.data(), buf.size(), &got, nullptr, nullptr);
    // The buffer starts as zeros, so it is cut to what was read: for 100 bytes at offset 100 of a
    // file that now ends at 150, 50 remain.
    buf.resize(ok ? got : 0);
    finish(req, 206, r.content_type, memory_stream(buf), static_cast<gint64>(buf.size()),
           r.headers);
    return;
  }
  // A whole file goes out as its open stream and is not loaded into memory first.
  finish(req, 200, r.content_type, stream, static_cast<gint64>(r.length), r.headers);
}

}  // namespace quorix::shell
