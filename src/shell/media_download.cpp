#include "shell/media_download.h"

#include <libsoup/soup.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/glib_ref.h"
#include "shell/fd_io.h"
#include "shell/run_base.h"

namespace quorix::shell {

namespace {

bool ascii_at(std::string_view b, size_t at, std::string_view text) {
  return b.size() >= at + text.size() && b.compare(at, text.size(), text) == 0;
}

bool bytes_at(std::string_view b, std::initializer_list<unsigned char> want) {
  if (b.size() < want.size()) return false;
  size_t i = 0;
  for (unsigned char c : want)
    if (static_cast<unsigned char>(b[i++]) != c) return false;
  return true;
}

// Top-level atoms an MP4 or QuickTime file may begin with.
constexpr std::string_view kMp4Atoms[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
// Bytes enough to tell every signature apart.
constexpr size_t kHeadBytes = 12;
constexpr size_t kReadBytes = 256 * 1024;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

bool is_jpeg(std::string_view h) { return bytes_at(h, {0xff, 0xd8, 0xff}); }
bool is_png(std::string_view h) {
  return bytes_at(h, {0x89}) && ascii_at(h, 1, std::string_view("PNG\r\n\x1a\n", 7));
}
bool is_gif(std::string_view h) { return ascii_at(h, 0, "GIF87a") || ascii_at(h, 0, "GIF89a"); }
bool is_webp(std::string_view h) { return ascii_at(h, 0, "RIFF") && ascii_at(h, 8, "WEBP"); }

std::string seconds_of(std::chrono::milliseconds ms) {
  return fmt::format("{}", (ms.count() + 500) / 1000);
}

// Ends the download when no byte came for a while or the whole of it took too long, by
// cancelling its cancellable; `why` then says which.
class Watchdog {
 public:
  enum Why { None, Idle, Whole };

  Watchdog(std::chrono::milliseconds idle, std::chrono::milliseconds whole, GCancellable* cancel)
      : idle_(idle), whole_(whole), cancel_(cancel) {
    start_ = last_ = std::chrono::steady_clock::now();
    thread_ = std::thread([this] { loop(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void kick() {
    std::lock_guard lock(mutex_);
    last_ = std::chrono::steady_clock::now();
  }
  // A new whole-time limit, counted from the start as before.
  void set_whole(std::chrono::milliseconds whole) {
    {
      std::lock_guard lock(mutex_);
      whole_ = whole;
      changed_ = true;
    }
    cv_.notify_all();
  }
  Why why() const { return why_.load(); }
  std::chrono::milliseconds whole() {
    std::lock_guard lock(mutex_);
    return whole_;
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      auto deadline = std::chrono::steady_clock::time_point::max();
      Why which = None;
      if (idle_.count() > 0) deadline = last_ + idle_, which = Idle;
      if (whole_.count() > 0 && start_ + whole_ < deadline)
        deadline = start_ + whole_, which = Whole;
      const auto woken = [&] { return done_ || changed_; };
      if (which == None) {
        cv_.wait(lock, woken);
        if (done_) return;
        changed_ = false;
        continue;
      }
      if (cv_.wait_until(lock, deadline, woken)) {
        if (done_) return;
        changed_ = false;
        continue;
      }
      if (std::chrono::steady_clock::now() < deadline) continue;
      // The idle deadline may have moved while waiting; it is looked at again.
      if (which == Idle && std::chrono::steady_clock::now() < last_ + idle_) continue;
      why_ = which;
      g_cancellable_cancel(cancel_);
      return;
    }
  }

  std::chrono::milliseconds idle_, whole_;
  GCancellable* cancel_;
  std::chrono::steady_clock::time_point start_, last_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  bool changed_ = false;
  std::atomic<Why> why_{None};
  std::thread thread_;
};

// The session and messages of one download, in a main context of the calling thread's own.
class Fetch {
 public:
  explicit Fetch(const std::string& user_agent) : context_(adopt_gref(g_main_context_new())) {
    g_main_context_push_thread_default(context_.get());
    session_ = adopt_gref(soup_session_new_with_options("user-agent", user_agent.c_str(), "timeout",
                                                        0u, "idle-timeout", 0u, nullptr));
    // Media is fetched as it is stored: no "Accept-Encoding", no decoding, lengths as sent.
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
  }
  // The session goes while its context is still the thread's default; the context after that.
  ~Fetch() {
    drop();
    session_.reset();
    g_main_context_pop_thread_default(context_.get());
  }
  void drop() {
    if (body_) g_input_stream_close(body_.get(), nullptr, nullptr);
    body_.reset();
    message_.reset();
  }

  GRef<SoupSession> session_;
  GRef<SoupMessage> message_;
  GRef<GInputStream> body_;

 private:
  GRef<GMainContext> context_;
};

std::string fail_code(std::string_view code) {
  return fmt::format("{}{}", kMediaErrorPrefix, code);
}

GRef<GUri> parse_http_uri(const std::string& text) {
  return adopt_gref(
      g_uri_parse(text.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
}

// The one origin on this computer or the local network a download may reach, as the custom-base
// rule makes it of `origin`; none when the rule refuses it (or nothing is given).
GRef<GUri> allowed_local_origin(std::string_view origin) {
  const auto accepted = accepted_api_base(origin);
  return accepted ? parse_http_uri(*accepted) : nullptr;
}

bool same_origin(GUri* a, GUri* b) {
  const char *sa = g_uri_get_scheme(a), *sb = g_uri_get_scheme(b);
  const char *ha = g_uri_get_host(a), *hb = g_uri_get_host(b);
  return sa && sb && ha && hb && g_ascii_strcasecmp(sa, sb) == 0 &&
         g_ascii_strcasecmp(ha, hb) == 0 && g_uri_get_port(a) == g_uri_get_port(b);
}

// Whether the host of `uri` is, or resolves to, an address on this computer or the local network.
// A name that does not resolve is left to the fetch, which fails on it.
bool host_is_local(GUri* uri, GCancellable* cancel) {
  const char* host = g_uri_get_host(uri);
  if (!host || !*host) return true;
  if (auto literal = adopt_gref(g_inet_address_new_from_string(host)))
    return is_local_network_address(literal.get());
  std::string h(adopt_gref(g_ascii_strdown(host, -1)).get());
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0))
    return true;
  GList* found = g_resolver_lookup_by_name(adopt_gref(g_resolver_get_default()).get(), h.c_str(),
                                           cancel, nullptr);
  bool local = false;
  for (GList* at = found; at; at = at->next)
    if (is_local_network_address(G_INET_ADDRESS(at->data))) local = true;
  // A list of addresses: its cells and each address go back, which no one holder does.
  g_resolver_free_addresses(found);
  return local;
}

}  // namespace

std::chrono::milliseconds default_whole_limit(std::optional<std::uint64_t> announced) {
  if (!announced) return kDefaultMediaWholeUnannounced;
  const auto seconds = *announced / kDefaultMediaBytesPerSecond;
  return kDefaultMediaWholeBase + std::chrono::milliseconds(seconds * 1000);
}

bool is_local_network_address(GInetAddress* a) {
  if (g_inet_address_get_is_loopback(a) || g_inet_address_get_is_link_local(a) ||
      g_inet_address_get_is_site_local(a) || g_inet_address_get_is_any(a) ||
      g_inet_address_get_is_multicast(a))
    return true;
  const guint8* b = g_inet_address_to_bytes(a);
  if (g_inet_address_get_family(a) == G_SOCKET_FAMILY_IPV4)
    return b[0] == 0 || (b[0] == 100 && (b[1] & 0xc0) == 64) || b[0] >= 240;
  if ((b[0] & 0xfe) == 0xfc) return true;  // unique local
  // IPv4 inside IPv6 (::ffff:a.b.c.d, ::a.b.c.d) and NAT64 (64:ff9b::a.b.c.d) are judged by
  // their IPv4 address.
  static const guint8 mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const guint8 compat[12] = {};
  static const guint8 nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, compat, 12) == 0 ||
      std::memcmp(b, nat64, 12) == 0) {
    return is_local_network_address(
        adopt_gref(g_inet_address_new_from_bytes(b + 12, G_SOCKET_FAMILY_IPV4)).get());
  }
  return false;
}

std::string_view media_kind_of(std::string_view head) {
  for (auto atom : kMp4Atoms)
    if (ascii_at(head, 4, atom)) return "video";
  if (bytes_at(head, {0x1a, 0x45, 0xdf, 0xa3})) return "video";
  if (is_jpeg(head) || is_png(head) || is_gif(head) || is_webp(head)) return "image";
  return "";
}

std::string_view media_extension_of(std::string_view head) {
  if (is_jpeg(head)) return ".jpg";
  if (is_png(head)) return ".png";
  if (is_webp(head)) return ".webp";
  if (is_gif(head)) return ".gif";
  return ".mp4";
}

bool downloadable_url(std::string_view url) {
  const auto uri = parse_http_uri(std::string(url));
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  return scheme &&
         (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
         host && *host;
}

std::string media_user_agent(std::string_view version) {
  return fmt::format("Quorix/{} (desktop; media download)", version);
}

namespace {

// One download into `fd`: its cancellable, the watchdog over it, the session, and the one origin
// on this computer or the local network it may fetch from. Failures are the codes fail_code
// turns into the answer's text.
class MediaDownload {
 public:
  MediaDownload(int fd, const MediaDownloadOptions& options)
      : fd_(fd),
        options_(options),
        start_(::lseek(fd, 0, SEEK_CUR)),
        cancel_{options.cancel ? retain_gref(options.cancel) : adopt_gref(g_cancellable_new())},
        // Until the length is known, a scaled limit is the one for no announced length.
        watch_(options.idle,
               options.whole.count() == 0 && options.scale_whole_to_size
                   ? default_whole_limit(std::nullopt)
                   : options.whole,
               cancel_.get()),
        fetch_(options.user_agent),
        allowed_local_(allowed_local_origin(options.local_origin)) {}

  MediaDownloadResult run(const std::string& url) {
    if (auto sent = send(url); !sent) return failed(sent.error);
    auto total = announced_length();
    if (!total) return failed(total.error);
    return copy_body(*total);
  }

 private:
  // Anything written is taken back: the file ends where it ended before.
  MediaDownloadResult failed(const std::string& code) {
    if (wrote_ && start_ >= 0 && ::ftruncate(fd_, start_) == 0) ::lseek(fd_, start_, SEEK_SET);
    MediaDownloadResult out;
    out.ok = false;
    out.error = fail_code(code);
    return out;
  }

  // What a failed call of the library means: the watchdog's or the page's reason, else its text.
  std::string failure_of(const GError* err) {
    std::string code;
    if (watch_.why() == Watchdog::Idle)
      code = "idle:" + seconds_of(options_.idle);
    else if (watch_.why() == Watchdog::Whole)
      code = "timeout:" + seconds_of(watch_.whole());
    else if (g_cancellable_is_cancelled(cancel_.get()))
      code = "cancelled";
    else
      code = std::string("network:") + (err && err->message ? err->message : "unknown");
    return code;
  }

  // The first address and every redirect: nothing on this computer or the local network is
  // fetched but the allowed origin.
  bool reaches_local(const std::string& address) {
    if (is_allowed_local(address)) return false;
    const auto uri = parse_http_uri(address);
    if (!uri) return true;
    return host_is_local(uri.get(), cancel_.get());
  }

  bool is_allowed_local(const std::string& address) {
    const auto uri = parse_http_uri(address);
    if (!uri) return false;
    return allowed_local_ && same_origin(uri.get(), allowed_local_.get());
  }

  // A name is looked up again when the connection is made, and may then name another address
  // than the one checked (a name that turns local after its check): every connection is judged
  // by the address it reached, before the request goes out on it. Not for the allowed origin,
  // and not through a proxy, which looks the name up itself.
  void judge_peer(GIOStream* connection) {
    if (peer_may_be_local_ || !G_IS_SOCKET_CONNECTION(connection)) return;
    const auto peer = adopt_gref(
        g_socket_connection_get_remote_address(G_SOCKET_CONNECTION(connection), nullptr));
    bool local = true;
    if (peer && G_IS_INET_SOCKET_ADDRESS(peer.get()))
      local = is_local_network_address(
          g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(peer.get())));
    if (local && !through_proxy()) {
      peer_refused_ = true;
      g_cancellable_cancel(cancel_.get());
    }
  }

  // Whether the current request goes through a proxy of the system's settings.
  bool through_proxy() {
    GUri* uri = soup_message_get_uri(fetch_.message_.get());
    const auto text = adopt_gref(uri ? g_uri_to_string(uri) : nullptr);
    if (!text) return false;
    const auto proxies = adopt_gref(
        g_proxy_resolver_lookup(g_proxy_resolver_get_default(), text.get(), nullptr, nullptr));
    return proxies && proxies.get()[0] && g_strcmp0(proxies.get()[0], "direct://") != 0;
  }

  // Sends the request, following redirects, until a successful answer is there.
  Outcome<void> send(const std::string& url) {
    using R = Outcome<void>;
    std::string current = url;
    for (int hop = 0;; ++hop) {
      if (!downloadable_url(current)) return R::fail("url");
      if (reaches_local(current)) {
        if (g_cancellable_is_cancelled(cancel_.get())) return R::fail(failure_of(nullptr));
        return R::fail("url");
      }
      fetch_.message_ = adopt_gref(soup_message_new("GET", current.c_str()));
      if (!fetch_.message_) return R::fail("url");
      soup_message_add_flags(fetch_.message_.get(), SOUP_MESSAGE_NO_REDIRECT);
      peer_may_be_local_ = is_allowed_local(current);
      g_signal_connect(fetch_.message_.get(), "network-event",
                       G_CALLBACK(+[](SoupMessage*, GSocketClientEvent event, GIOStream* connection,
                                      gpointer self) {
                         if (event == G_SOCKET_CLIENT_CONNECTED)
                           static_cast<MediaDownload*>(self)->judge_peer(connection);
                       }),
                       this);
      GRef<GError> err;
      fetch_.body_ = adopt_gref(soup_session_send(fetch_.session_.get(), fetch_.message_.get(),
                                                  cancel_.get(), err.out()));
      if (peer_refused_) return R::fail("url");
      if (!fetch_.body_) return R::fail(failure_of(err.get()));
      const unsigned status = soup_message_get_status(fetch_.message_.get());
      if (SOUP_STATUS_IS_REDIRECTION(status) && status != SOUP_STATUS_NOT_MODIFIED &&
          hop < kMaxMediaRedirects) {
        const char* location = soup_message_headers_get_one(
            soup_message_get_response_headers(fetch_.message_.get()), "Location");
        if (!location) return R::fail(fmt::format("status:{}", status));
        const auto next =
            adopt_gref(g_uri_parse_relative(soup_message_get_uri(fetch_.message_.get()), location,
                                            static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
        if (!next) return R::fail("url");
        current = adopt_gref(g_uri_to_string(next.get())).get();
        fetch_.drop();
        continue;
      }
      if (!SOUP_STATUS_IS_SUCCESSFUL(status)) return R::fail(fmt::format("status:{}", status));
      return R::ok();
    }
  }

  // The answer's length when it announced one, after the checks of its headers; the whole-time
  // limit scaled to it when asked.
  Outcome<std::optional<std::uint64_t>> announced_length() {
    using R = Outcome<std::optional<std::uint64_t>>;
    SoupMessageHeaders* headers = soup_message_get_response_headers(fetch_.message_.get());
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    if (type && g_ascii_strncasecmp(type, "text/html", 9) == 0) return R::fail("html");
    std::optional<std::uint64_t> total;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
      const goffset n = soup_message_headers_get_content_length(headers);
      if (n > 0) total = static_cast<std::uint64_t>(n);
    }
    if (total && *total > options_.max_bytes) return R::fail("too_big");
    if (options_.scale_whole_to_size && options_.whole.count() == 0)
      watch_.set_whole(default_whole_limit(total));
    return R::ok(total);
  }

  // Reads the body into the file; nothing is written before its first bytes show it is media.
  MediaDownloadResult copy_body(std::optional<std::uint64_t> total) {
    std::string head;
    std::string buf(kReadBytes, '\0');
    std::uint64_t loaded = 0;
    auto last_progress = std::chrono::steady_clock::now();
    auto take = [&](std::string_view piece) -> Outcome<void> {
      if (head.size() < kHeadBytes) {
        head.append(piece);
        if (head.size() < kHeadBytes) return Outcome<void>::ok();
        if (media_kind_of(head).empty()) return Outcome<void>::fail("not_media");
        piece = head;
      }
      wrote_ = true;
      if (auto written = write_all(fd_, piece); !written)
        return Outcome<void>::fail("write:" + written.error);
      return Outcome<void>::ok();
    };
    for (;;) {
      GRef<GError> err;
      const gssize n =
          g_input_stream_read(fetch_.body_.get(), buf.data(), buf.size(), cancel_.get(), err.out());
      if (n < 0) {
        std::string code = failure_of(err.get());
        // A body that broke off before its announced end is a cut one, whatever the library says.
        if (code.rfind("network:", 0) == 0 && total && loaded < *total)
          code = fmt::format("cut:{}/{}", loaded, *total);
        return failed(code);
      }
      if (n == 0) break;
      watch_.kick();
      loaded += static_cast<std::uint64_t>(n);
      if (loaded > options_.max_bytes) return failed("too_big");
      if (auto taken = take(std::string_view(buf.data(), static_cast<size_t>(n))); !taken)
        return failed(taken.error);
      if (options_.progress && std::chrono::steady_clock::now() - last_progress >= kProgressEvery) {
        last_progress = std::chrono::steady_clock::now();
        options_.progress(loaded, total);
      }
    }
    if (loaded == 0) return failed("empty");
    if (total && loaded < *total) return failed(fmt::format("cut:{}/{}", loaded, *total));
    if (head.size() < kHeadBytes) {
      // A body shorter than a signature: only a picture could be this small.
      if (media_kind_of(head).empty()) return failed("not_media");
      wrote_ = true;
      if (auto written = write_all(fd_, head); !written) return failed("write:" + written.error);
    }
    if (options_.progress) options_.progress(loaded, total);
    MediaDownloadResult out;
    out.ok = true;
    out.bytes = loaded;
    out.kind = std::string(media_kind_of(head));
    out.extension = std::string(media_extension_of(head));
    return out;
  }

  const int fd_;
  const MediaDownloadOptions& options_;
  const off_t start_;
  bool wrote_ = false;
  // The current request is to the allowed origin; a connection reached an address it may not.
  bool peer_may_be_local_ = false;
  bool peer_refused_ = false;
  // Declared in the order they are made; the session goes first, the cancellable last.
  GRef<GCancellable> cancel_;
  Watchdog watch_;
  Fetch fetch_;
  GRef<GUri> allowed_local_;
};

}  // namespace

MediaDownloadResult download_media(const std::string& url, int fd,
                                   const MediaDownloadOptions& options) {
  if (!downloadable_url(url)) {
    MediaDownloadResult out;
    out.error = fail_code("url");
    return out;
  }
  return MediaDownload(fd, options).run(url);
}

}  // namespace quorix::shell
