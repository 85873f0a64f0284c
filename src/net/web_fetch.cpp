#include "net/web_fetch.h"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/glib_ref.h"

namespace quorix::net {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::size_t kReadBytes = 64 * 1024;
constexpr auto kProgressEvery = milliseconds(100);
// How often the file system's free space is looked at while a body comes.
constexpr std::uint64_t kFreeSpaceEvery = 16 * 1024 * 1024;

// ---- The connection to the checked address --------------------------------------------------

// A socket-address enumerator that gives one error: where nothing may be connected to.
struct Nowhere {
  GSocketAddressEnumerator parent;
  gchar* why;
};
struct NowhereClass {
  GSocketAddressEnumeratorClass parent_class;
};
G_DEFINE_TYPE(Nowhere, nowhere, G_TYPE_SOCKET_ADDRESS_ENUMERATOR)

void nowhere_init(Nowhere*) {}

GSocketAddress* nowhere_next(GSocketAddressEnumerator* self, GCancellable*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE,
                      reinterpret_cast<Nowhere*>(self)->why);
  return nullptr;
}

void nowhere_finalize(GObject* self) {
  g_free(reinterpret_cast<Nowhere*>(self)->why);
  G_OBJECT_CLASS(nowhere_parent_class)->finalize(self);
}

void nowhere_class_init(NowhereClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = nowhere_finalize;
  G_SOCKET_ADDRESS_ENUMERATOR_CLASS(klass)->next = nowhere_next;
}

GSocketAddressEnumerator* nowhere_new(const char* why) {
  auto* e = static_cast<Nowhere*>(g_object_new(nowhere_get_type(), nullptr));
  e->why = g_strdup(why);
  return G_SOCKET_ADDRESS_ENUMERATOR(e);
}

// A network address of the URL's host name, port and scheme whose direct connections go only to
// the numeric address the name was checked at. Being a GNetworkAddress of that name, it is also
// what libsoup gives the secure connection as the server's identity: the name is the server name
// sent, and the one the certificate is verified for. A proxy of the system's settings is
// enumerated as by any network address (the proxy gets the name).
struct Pinned {
  GNetworkAddress parent;
  gchar* at;  // numeric; null: nowhere but through a proxy
};
struct PinnedClass {
  GNetworkAddressClass parent_class;
};

GSocketAddressEnumerator* pinned_enumerate(GSocketConnectable* self);
void pinned_connectable_init(GSocketConnectableIface* iface) {
  iface->enumerate = pinned_enumerate;
}

G_DEFINE_TYPE_WITH_CODE(Pinned, pinned, G_TYPE_NETWORK_ADDRESS,
                        G_IMPLEMENT_INTERFACE(G_TYPE_SOCKET_CONNECTABLE, pinned_connectable_init))

void pinned_init(Pinned*) {}

void pinned_finalize(GObject* self) {
  g_free(reinterpret_cast<Pinned*>(self)->at);
  G_OBJECT_CLASS(pinned_parent_class)->finalize(self);
}

void pinned_class_init(PinnedClass* klass) { G_OBJECT_CLASS(klass)->finalize = pinned_finalize; }

GSocketAddressEnumerator* pinned_enumerate(GSocketConnectable* self) {
  const char* at = reinterpret_cast<Pinned*>(self)->at;
  if (!at) return nowhere_new("the address is reached through a proxy only");
  std::string to = at;
  std::uint16_t port = g_network_address_get_port(G_NETWORK_ADDRESS(self));
  if (auto stand_in = platform::network_stand_in()) {
    if (stand_in->route) std::tie(to, port) = stand_in->route(to, port);
    // A test's connections stay on this computer.
    if (!platform::is_loopback_literal(to)) return nowhere_new(std::strerror(ENETUNREACH));
  }
  auto address = adopt_gref(g_inet_address_new_from_string(to.c_str()));
  if (!address) return nowhere_new(std::strerror(EINVAL));
  auto socket_address = adopt_gref(g_inet_socket_address_new(address.get(), port));
  return g_socket_connectable_enumerate(G_SOCKET_CONNECTABLE(socket_address.get()));
}

GRef<GSocketConnectable> pinned_new(const platform::WebAddress& a, const std::string& at) {
  auto* p = static_cast<Pinned*>(g_object_new(pinned_get_type(), "hostname", a.host.c_str(), "port",
                                              static_cast<guint>(a.port), "scheme",
                                              a.scheme.c_str(), nullptr));
  p->at = at.empty() ? nullptr : g_strdup(at.c_str());
  return adopt_gref(G_SOCKET_CONNECTABLE(p));
}

// Whether the system's proxy settings (or the network stand-in's) send `url` through a proxy.
bool through_proxy(const std::string& url, GCancellable* cancel) {
  if (auto stand_in = platform::network_stand_in()) return !stand_in->proxy.empty();
  const auto proxies = adopt_gref(
      g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), cancel, nullptr));
  return proxies && proxies.get()[0] && g_strcmp0(proxies.get()[0], "direct://") != 0;
}

// ---- Limits ---------------------------------------------------------------------------------

// Ends a fetch when a limit is passed, by cancelling its cancellable; `why` then says which.
class Watchdog {
 public:
  enum Why { None, Idle, Whole, NoAnswer, TooSlow };

  Watchdog(const FetchOptions& o, GCancellable* cancel)
      : idle_(o.idle),
        whole_(o.whole.count() == 0 && o.scale_whole ? whole_limit_for(std::nullopt) : o.whole),
        rate_(o.least_rate),
        cancel_(cancel) {
    start_ = last_ = hop_ = Clock::now();
    if (rate_.bytes_per_second > 0)
      tick_ = std::max(milliseconds(10), std::min(rate_.window, rate_.grace) / 8);
    thread_ = std::thread([this] { loop(); });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // A request goes out: the least rate's grace starts again.
  void request_sent() {
    std::lock_guard lock(mutex_);
    hop_ = last_ = Clock::now();
    head_.reset();
    samples_.clear();
  }
  void head_came() {
    std::lock_guard lock(mutex_);
    head_ = last_ = Clock::now();
    samples_.clear();
    samples_.emplace_back(*head_, 0);
    body_ = 0;
  }
  void got(std::uint64_t body_bytes) {
    std::lock_guard lock(mutex_);
    last_ = Clock::now();
    body_ = body_bytes;
  }
  void set_whole(milliseconds whole) {
    {
      std::lock_guard lock(mutex_);
      whole_ = whole;
    }
    cv_.notify_all();
  }
  Why why() const { return why_.load(); }
  milliseconds whole() {
    std::lock_guard lock(mutex_);
    return whole_;
  }

 private:
  // Whether the least rate is passed now (called with the lock held).
  Why rate_passed(Clock::time_point now) {
    if (rate_.bytes_per_second == 0) return None;
    if (!head_) return now - hop_ >= rate_.grace ? NoAnswer : None;
    samples_.emplace_back(now, body_);
    while (samples_.size() > 1 && samples_[1].first <= now - rate_.window) samples_.pop_front();
    if (now - *head_ < rate_.window || now - hop_ < rate_.grace) return None;
    const std::uint64_t came = body_ - samples_.front().second;
    const auto least =
        rate_.bytes_per_second * static_cast<std::uint64_t>(rate_.window.count()) / 1000;
    return came < least ? TooSlow : None;
  }

  void loop() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      const auto now = Clock::now();
      Why which = None;
      if (idle_.count() > 0 && now >= last_ + idle_) which = Idle;
      if (whole_.count() > 0 && now >= start_ + whole_) which = Whole;
      if (which == None) which = rate_passed(now);
      if (which != None) {
        why_ = which;
        g_cancellable_cancel(cancel_);
        return;
      }
      auto wake = Clock::time_point::max();
      if (idle_.count() > 0) wake = std::min(wake, last_ + idle_);
      if (whole_.count() > 0) wake = std::min(wake, start_ + whole_);
      if (tick_.count() > 0) wake = std::min(wake, now + tick_);
      if (wake == Clock::time_point::max())
        cv_.wait(lock);
      else
        cv_.wait_until(lock, wake);
    }
  }

  milliseconds idle_, whole_;
  const LeastRate rate_;
  milliseconds tick_{0};
  GCancellable* cancel_;
  Clock::time_point start_, last_, hop_;
  std::optional<Clock::time_point> head_;
  std::uint64_t body_ = 0;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<Why> why_{None};
  std::thread thread_;
};

// ---- The body into the file -----------------------------------------------------------------

// The body as it comes: held back until its first bytes showed media, then written; counted
// against the limits; taken back out of the file on a failure.
class Sink {
 public:
  Sink(int fd, const FetchOptions& o) : fd_(fd), o_(o), start_(::lseek(fd, 0, SEEK_CUR)) {}

  // Why the body cannot be taken, or none.
  FetchFailure take(std::string_view piece, FetchResult& r) {
    r.bytes += piece.size();
    if (r.bytes > o_.max_bytes) return FetchFailure::too_big;
    if (judged_) return write_out(piece, r);
    held_.append(piece);
    if (held_.size() < o_.head_bytes) return FetchFailure::none;
    return judge_and_write(r);
  }

  FetchFailure finish(FetchResult& r) {
    if (r.bytes == 0) return FetchFailure::empty;
    if (r.total && r.bytes < *r.total) return FetchFailure::cut;
    return judged_ ? FetchFailure::none : judge_and_write(r);
  }

  // Whether the file system keeps `keep_free` after `more` bytes; sets what the answer shows.
  bool room_for(std::uint64_t more, FetchResult& r) const {
    if (o_.keep_free == 0) return true;
    struct statvfs fs {};
    if (::fstatvfs(fd_, &fs) != 0) return true;  // a write fails if it must
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (free_bytes >= more + o_.keep_free) return true;
    r.free_bytes = free_bytes;
    r.needed_bytes = more + o_.keep_free;
    return false;
  }

  // Anything written is taken back: the file ends where it ended before.
  void take_back() {
    if (wrote_ && start_ >= 0 && ::ftruncate(fd_, start_) == 0) ::lseek(fd_, start_, SEEK_SET);
  }

 private:
  // The first bytes judged, then written with what came after them in the same pieces.
  FetchFailure judge_and_write(FetchResult& r) {
    judged_ = true;
    r.head = held_.substr(0, o_.head_bytes);
    if (o_.is_media && !o_.is_media(r.head)) return FetchFailure::not_media;
    const std::string held = std::move(held_);
    held_.clear();
    return write_out(held, r);
  }

  FetchFailure write_out(std::string_view bytes, FetchResult& r) {
    if (since_look_ == 0 && !room_for(0, r)) return FetchFailure::no_space;
    since_look_ += bytes.size();
    if (since_look_ >= kFreeSpaceEvery) since_look_ = 0;
    wrote_ = true;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        r.text = std::strerror(n < 0 ? errno : ENOSPC);
        return FetchFailure::write;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return FetchFailure::none;
  }

  const int fd_;
  const FetchOptions& o_;
  const off_t start_;
  std::string held_;  // the first bytes, until judged
  bool judged_ = false;
  bool wrote_ = false;
  std::uint64_t since_look_ = 0;
};

// ---- One fetch ------------------------------------------------------------------------------

bool is_redirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The address a request is sent to: the checked one without its fragment.
std::string request_url(const platform::WebAddress& a) {
  std::string rest = a.rest.substr(0, a.rest.find('#'));
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  return a.origin() + rest;
}

// What a connection went through, from the message's network events.
struct Progress {
  bool connected = false;
  bool securing = false;
  bool secured = false;
  int informational = 0;
  bool endless_informational = false;
  GCancellable* cancel = nullptr;
};

class Fetch {
 public:
  Fetch(const FetchOptions& o, int fd)
      : o_(o),
        context_(adopt_gref(g_main_context_new())),
        cancel_(adopt_gref(g_cancellable_new())),
        watch_(o, cancel_.get()),
        sink_(fd, o) {
    g_main_context_push_thread_default(context_.get());
    progress_.cancel = cancel_.get();
    if (o.cancel)
      caller_hook_ = g_cancellable_connect(o.cancel, G_CALLBACK(+[](GCancellable*, gpointer own) {
                                             g_cancellable_cancel(G_CANCELLABLE(own));
                                           }),
                                           cancel_.get(), nullptr);
  }
  ~Fetch() {
    drop();
    if (o_.cancel) g_cancellable_disconnect(o_.cancel, caller_hook_);
    g_main_context_pop_thread_default(context_.get());
  }
  Fetch(const Fetch&) = delete;
  Fetch& operator=(const Fetch&) = delete;

  FetchResult run(platform::WebAddressCheck check) {
    if (!check) return failed(FetchFailure::connect, check.refusal);
    for (int hop = 0;; ++hop) {
      if (auto sent = send(check); sent != FetchFailure::none) return failed(sent);
      const unsigned status = soup_message_get_status(message_.get());
      r_.status = status;
      if (is_redirect(status)) {
        const char* location = soup_message_headers_get_one(
            soup_message_get_response_headers(message_.get()), "Location");
        if (!location) return failed(FetchFailure::status);
        if (hop >= kMaxRedirects) return failed(FetchFailure::too_many_redirects);
        auto next = redirect_target(location);
        drop();
        // Within the origin the address stays the one checked; elsewhere it is checked anew.
        auto same = platform::parse_web_address(next);
        if (same && same->origin() == check.address->origin()) {
          check.address = std::move(same);
          continue;
        }
        check = check_web_address(next, o_.allowed_origin, cancel_.get());
        if (!check) {
          if (g_cancellable_is_cancelled(cancel_.get())) return failed(failure_of(nullptr));
          return failed(FetchFailure::redirect_refused, check.refusal);
        }
        continue;
      }
      if (!SOUP_STATUS_IS_SUCCESSFUL(status)) return failed(FetchFailure::status);
      if (auto why = read_head(); why != FetchFailure::none) return failed(why);
      if (auto why = read_body(); why != FetchFailure::none) return failed(why);
      return r_;
    }
  }

 private:
  FetchResult failed(FetchFailure why, std::string text = {}) {
    sink_.take_back();
    r_.failure = why;
    if (!text.empty()) r_.text = std::move(text);
    return r_;
  }

  void drop() {
    if (body_) g_input_stream_close(body_.get(), nullptr, nullptr);
    body_.reset();
    message_.reset();
    session_.reset();
  }

  // What a failed call of the library means: a limit's or the caller's reason, else its text.
  FetchFailure failure_of(const GError* err) {
    switch (watch_.why()) {
      case Watchdog::Idle: r_.limit = o_.idle; return FetchFailure::idle;
      case Watchdog::Whole: r_.limit = watch_.whole(); return FetchFailure::whole;
      case Watchdog::NoAnswer: r_.limit = o_.least_rate.grace; return FetchFailure::no_answer;
      case Watchdog::TooSlow: r_.limit = o_.least_rate.window; return FetchFailure::too_slow;
      case Watchdog::None: break;
    }
    if (progress_.endless_informational) return FetchFailure::interim;
    if (g_cancellable_is_cancelled(cancel_.get())) return FetchFailure::cancelled;
    r_.text = err && err->message ? err->message : "unknown";
    if ((err && err->domain == G_TLS_ERROR) || (progress_.securing && !progress_.secured))
      return FetchFailure::secure;
    if (err && err->domain == SOUP_SESSION_ERROR) return FetchFailure::unreadable;
    if (!progress_.connected) return FetchFailure::connect;
    return FetchFailure::broken;
  }

  // One request to the address `check` allowed, over a session whose every connection goes to
  // where it was checked; its answer's head is there when this returns none.
  FetchFailure send(const platform::WebAddressCheck& check) {
    const auto pinned = pinned_new(*check.address, check.checked_at);
    session_ = adopt_gref(soup_session_new_with_options(
        "user-agent", o_.user_agent.c_str(), "timeout", 0u, "idle-timeout", 0u,
        "remote-connectable", pinned.get(), nullptr));
    // Media is fetched as it is stored: no "Accept-Encoding", no decoding, lengths as sent.
    soup_session_remove_feature_by_type(session_.get(), SOUP_TYPE_CONTENT_DECODER);
    if (auto stand_in = platform::network_stand_in()) {
      auto proxies = adopt_gref(
          stand_in->proxy.empty() ? nullptr
                                  : g_simple_proxy_resolver_new(stand_in->proxy.c_str(), nullptr));
      soup_session_set_proxy_resolver(session_.get(), proxies.get());
      if (!stand_in->trust_anchors.empty()) {
        auto trusted =
            adopt_gref(g_tls_file_database_new(stand_in->trust_anchors.c_str(), nullptr));
        soup_session_set_tls_database(session_.get(), trusted.get());
      }
    }
    message_ = adopt_gref(soup_message_new("GET", request_url(*check.address).c_str()));
    if (!message_) return FetchFailure::unreadable;
    soup_message_add_flags(message_.get(), SOUP_MESSAGE_NO_REDIRECT);
    progress_ = Progress{.cancel = cancel_.get()};
    g_signal_connect(
        message_.get(), "network-event",
        G_CALLBACK(+[](SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
          auto* p = static_cast<Progress*>(data);
          if (event == G_SOCKET_CLIENT_CONNECTED) p->connected = true;
          if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING) p->securing = true;
          if (event == G_SOCKET_CLIENT_TLS_HANDSHAKED) p->secured = true;
        }),
        &progress_);
    // libsoup passes informational answers over itself, however many come.
    g_signal_connect(message_.get(), "got-informational",
                     G_CALLBACK(+[](SoupMessage*, gpointer data) {
                       auto* p = static_cast<Progress*>(data);
                       if (++p->informational > kMaxInformational) {
                         p->endless_informational = true;
                         g_cancellable_cancel(p->cancel);
                       }
                     }),
                     &progress_);
    watch_.request_sent();
    GRef<GError> err;
    body_ = adopt_gref(soup_session_send(session_.get(), message_.get(), cancel_.get(), err.out()));
    if (!body_) return failure_of(err.get());
    watch_.head_came();
    return FetchFailure::none;
  }

  // The address a redirect's Location names, taken against the request's (dot segments
  // resolved, what is not ASCII percent-encoded, the fragment left out); empty when none.
  std::string redirect_target(const char* location) {
    auto next =
        adopt_gref(g_uri_parse_relative(soup_message_get_uri(message_.get()), location,
                                        static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
    if (!next) return "";
    auto bare = adopt_gref(soup_uri_copy(next.get(), SOUP_URI_FRAGMENT, nullptr, SOUP_URI_NONE));
    return adopt_gref(g_uri_to_string(bare.get())).get();
  }

  // The checks of the answer's head: a web page, the announced length.
  FetchFailure read_head() {
    SoupMessageHeaders* headers = soup_message_get_response_headers(message_.get());
    const char* type = soup_message_headers_get_content_type(headers, nullptr);
    if (o_.refuse_html && type && g_ascii_strncasecmp(type, "text/html", 9) == 0)
      return FetchFailure::html;
    if (soup_message_headers_get_encoding(headers) == SOUP_ENCODING_CONTENT_LENGTH) {
      const goffset n = soup_message_headers_get_content_length(headers);
      if (n > 0) r_.total = static_cast<std::uint64_t>(n);
    }
    if (r_.total && *r_.total > o_.max_bytes) return FetchFailure::too_big;
    if (r_.total && !sink_.room_for(*r_.total, r_)) return FetchFailure::no_space;
    if (o_.scale_whole && o_.whole.count() == 0) watch_.set_whole(whole_limit_for(r_.total));
    return FetchFailure::none;
  }

  FetchFailure read_body() {
    std::string buf(kReadBytes, '\0');
    auto last_progress = Clock::now();
    for (;;) {
      GRef<GError> err;
      const gssize n =
          g_input_stream_read(body_.get(), buf.data(), buf.size(), cancel_.get(), err.out());
      if (n < 0) {
        const FetchFailure why = failure_of(err.get());
        // A body that broke off before its end is a cut one, whatever the library says.
        if (why == FetchFailure::broken &&
            ((r_.total && r_.bytes < *r_.total) ||
             g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT)))
          return FetchFailure::cut;
        return why;
      }
      if (n == 0) break;
      watch_.got(r_.bytes + static_cast<std::uint64_t>(n));
      if (auto why = sink_.take(std::string_view(buf.data(), static_cast<std::size_t>(n)), r_);
          why != FetchFailure::none)
        return why;
      if (o_.progress && Clock::now() - last_progress >= kProgressEvery) {
        last_progress = Clock::now();
        o_.progress(r_.bytes, r_.total);
      }
    }
    if (auto why = sink_.finish(r_); why != FetchFailure::none) return why;
    if (o_.progress) o_.progress(r_.bytes, r_.total);
    return FetchFailure::none;
  }

  const FetchOptions& o_;
  GRef<GMainContext> context_;
  GRef<GCancellable> cancel_;
  gulong caller_hook_ = 0;
  Watchdog watch_;
  Sink sink_;
  Progress progress_;
  FetchResult r_;
  // Given back before the context: the body, the message, the session.
  GRef<SoupSession> session_;
  GRef<SoupMessage> message_;
  GRef<GInputStream> body_;
};

}  // namespace

milliseconds whole_limit_for(std::optional<std::uint64_t> announced) {
  if (!announced) return kWholeUnannounced;
  return kWholeBase + milliseconds(*announced / kWholeBytesPerSecond * 1000);
}

platform::WebAddressCheck check_web_address(std::string_view url, std::string_view allowed_origin,
                                            GCancellable* cancel) {
  const auto stand_in = platform::network_stand_in();
  platform::HostResolver resolve;
  if (!stand_in)
    resolve = [cancel](const std::string& host) {
      std::vector<std::string> out;
      GList* found = g_resolver_lookup_by_name(adopt_gref(g_resolver_get_default()).get(),
                                               host.c_str(), cancel, nullptr);
      for (GList* at = found; at; at = at->next)
        out.emplace_back(adopt_gref(g_inet_address_to_string(G_INET_ADDRESS(at->data))).get());
      // A list of addresses: its cells and each address go back, which no one holder does.
      g_resolver_free_addresses(found);
      return out;
    };
  auto r = platform::check_web_address(url, allowed_origin, resolve);
  if (!r && r.refused == platform::WebRefusal::unresolved) {
    auto a = platform::parse_web_address(url);
    if (a && through_proxy(request_url(*a), cancel)) {
      r.address = std::move(a);
      r.refused = platform::WebRefusal::none;
      r.refusal.clear();
    }
  }
  return r;
}

FetchResult fetch_media(const platform::WebAddressCheck& checked, int fd,
                        const FetchOptions& options) {
  return Fetch(options, fd).run(checked);
}

}  // namespace quorix::net
