/*
 * Downloads one media resource over HTTP or HTTPS into a descriptor the caller supplies, starting
 * from an address that has already been checked. Each hop opens a fresh Link, sends one GET and
 * reads the answer through a Reader, which buffers the bytes and enforces the whole-time limit. A
 * redirect changes the address and starts the next hop; a 2xx answer goes to read_body(), which
 * undoes the framing and feeds a BodySink. The sink counts bytes against the maximum and holds
 * back the first ones until the caller's media test, if there is one, accepts them.
 */
#include "lib/media_fetch.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/glib_ref.h"

namespace quorix {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHeadLimit = 64 * 1024;  // the status line and the headers together
constexpr size_t kMediaHead = 512;
constexpr std::uint64_t kBytesPerSecond = 256 * 1024;
constexpr auto kWholeUnannounced = std::chrono::minutes(30);

std::string lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// A GLib error's text.
std::string text_of(const GRef<GError>& err) {
  return err && err->message ? err->message : "unknown";
}

// One connection to a checked address, plain or secure, read and written through GIO streams.
class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to `at` (numeric) on the address's port; over https the host is the server name
  // sent and the certificate is verified for it.
  Outcome<void> open(const platform::WebAddress& a, const std::string& at, int idle_ms) {
    auto fd = platform::connect_numeric(at, a.port, idle_ms);
    if (!fd) return Outcome<void>::fail("连接失败：" + fd.error);
    GRef<GError> err;
    // On failure GSocket does not take the descriptor, so `fd` must keep ownership until the
    // socket exists and is released only after that.
    socket_.reset(g_socket_new_from_fd(fd->get(), err.out()));
    if (!socket_) return Outcome<void>::fail("连接失败：" + text_of(err));
    fd->release();  // the socket closes it
    // GSocket counts its time-out in whole seconds and takes 0 as no limit, so the milliseconds
    // are rounded up and held at 1 or more: 1500 gives 2, 0 gives 1.
    g_socket_set_timeout(socket_.get(), static_cast<guint>(std::max(1, (idle_ms + 999) / 1000)));
    plain_.reset(G_IO_STREAM(g_socket_connection_factory_create_connection(socket_.get())));
    if (a.scheme != "https") return Outcome<void>::ok();
    auto identity = adopt_gref(g_network_address_new(a.host.c_str(), a.port));
    tls_.reset(G_IO_STREAM(g_tls_client_connection_new(plain_.get(), identity.get(), err.out())));
    if (!tls_) return Outcome<void>::fail("安全连接失败：" + text_of(err));
    // The lengths tell a cut body; a server that ends without the closing notice is common.
    g_tls_connection_set_require_close_notify(G_TLS_CONNECTION(tls_.get()), FALSE);
    if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls_.get()), nullptr, err.out()))
      return Outcome<void>::fail("安全连接失败：" + text_of(err));
    return Outcome<void>::ok();
  }

  Outcome<void> write(std::string_view bytes) {
    GRef<GError> err;
    if (!g_output_stream_write_all(g_io_stream_get_output_stream(stream()), bytes.data(),
                                   bytes.size(), nullptr, nullptr, err.out()))
      return Outcome<void>::fail(failure(err));
    return Outcome<void>::ok();
  }

  // Up to `n` bytes; 0 at the end.
  Outcome<size_t> read(char* buf, size_t n) {
    GRef<GError> err;
    const gssize got =
        g_input_stream_read(g_io_stream_get_input_stream(stream()), buf, n, nullptr, err.out());
    if (got < 0) return Outcome<size_t>::fail(failure(err));
    return Outcome<size_t>::ok(static_cast<size_t>(got));
  }

  // Must be set before the first read or write, or a time-out is reported with an empty text.
  std::string idle_text;  // what a time-out of the socket means

 private:
  GIOStream* stream() const { return tls_ ? tls_.get() : plain_.get(); }
  std::string failure(const GRef<GError>& err) {
    if (err && g_error_matches(err.get(), G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) return idle_text;
    return "连接中断：" + text_of(err);
  }

  // Given back in the reverse order: the secure stream, the plain one, the socket.
  GRef<GSocket> socket_;
  GRef<GIOStream> plain_;
  GRef<GIOStream> tls_;
};

// The bytes of an answer as they come, by line or by count, within the whole-time limit.
class Reader {
 public:
  Reader(Link& link, Clock::time_point deadline) : link_(link), deadline_(deadline) {}

  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  std::string timeout_text;

  // More bytes into the buffer; false at the end of the stream.
  Outcome<bool> fill() {
    // The deadline is tested before each read; the socket's own time-out bounds a silent wait
    // inside the read.
    if (Clock::now() > deadline_) return Outcome<bool>::fail(timeout_text);
    // The buffer is emptied only once all of it is taken; a partial line stays and the next piece
    // is appended to it. Clearing ends the life of a view handed out by some().
    if (at_ > 0 && at_ == buf_.size()) {
      buf_.clear();
      at_ = 0;
    }
    char piece[64 * 1024];
    auto got = link_.read(piece, sizeof piece);
    if (!got) return Outcome<bool>::fail(got.error);
    buf_.append(piece, *got);
    return Outcome<bool>::ok(*got > 0);
  }

  // A line without its end ("\r\n" or "\n"), at most `limit` bytes; nullopt when the stream
  // ended before it.
  Outcome<std::optional<std::string>> line(size_t limit) {
    using R = Outcome<std::optional<std::string>>;
    for (;;) {
      const size_t nl = buf_.find('\n', at_);
      if (nl != std::string::npos) {
        // Bytes behind the newline stay buffered, so body bytes that arrived together with the
        // headers are handed out by some() later.
        std::string out = buf_.substr(at_, nl - at_);
        at_ = nl + 1;
        if (!out.empty() && out.back() == '\r') out.pop_back();
        if (out.size() > limit) return R::fail("回应无法识别");
        return R::ok(std::move(out));
      }
      if (buf_.size() - at_ > limit) return R::fail("回应无法识别");
      auto more = fill();
      if (!more) return R::fail(more.error);
      if (!*more) return R::ok(std::nullopt);
    }
  }

  // What is buffered, up to `most` bytes, taken; reads first when nothing is. Empty at the end.
  Outcome<std::string_view> some(size_t most) {
    if (at_ == buf_.size()) {
      auto more = fill();
      if (!more) return Outcome<std::string_view>::fail(more.error);
    }
    // The view points into buf_ and holds only until the next fill(), so the caller must use it up
    // before reading more.
    const size_t n = std::min(most, buf_.size() - at_);
    std::string_view out(buf_.data() + at_, n);
    at_ += n;
    return Outcome<std::string_view>::ok(out);
  }

 private:
  Link& link_;
  Clock::time_point deadline_;
  std::string buf_;
  size_t at_ = 0;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // by lower-case name; repeats joined by ", "
  // An absent header and one with an empty value look the same to callers.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// The status line and headers of the final answer (informational ones passed over).
Outcome<Answer> read_answer(Reader& in) {
  using R = Outcome<Answer>;
  // An informational answer, such as 100, is read to its blank line and dropped, and the next one
  // starts with a new Answer. 101 is returned as final, and fetch_checked_media() then refuses it
  // as not 2xx.
  for (;;) {
    Answer a;
    size_t total = 0;
    auto status = in.line(kHeadLimit);
    if (!status) return R::fail(status.error);
    if (!*status) return R::fail("服务器没有回应");
    const std::string& s = **status;
    // The shortest accepted line has the form "HTTP/1.1 200", 12 characters: the minor version at
    // index 7 is not looked at, index 8 is the space and 9 to 11 are the digits.
    if (s.size() < 12 || s.compare(0, 7, "HTTP/1.") != 0 || s[8] != ' ' ||
        !std::isdigit(static_cast<unsigned char>(s[9])) ||
        !std::isdigit(static_cast<unsigned char>(s[10])) ||
        !std::isdigit(static_cast<unsigned char>(s[11])) || (s.size() > 12 && s[12] != ' '))
      return R::fail("回应无法识别");
    a.status = (s[9] - '0') * 100 + (s[10] - '0') * 10 + (s[11] - '0');
    for (;;) {
      auto line = in.line(kHeadLimit);
      if (!line) return R::fail(line.error);
      if (!*line) return R::fail("回应无法识别");
      total += (*line)->size();
      if (total > kHeadLimit) return R::fail("回应无法识别");
      if ((*line)->empty()) break;
      const size_t colon = (*line)->find(':');
      if (colon == std::string::npos || colon == 0) return R::fail("回应无法识别");
      std::string name = lower((*line)->substr(0, colon));
      std::string value = trimmed(std::string_view(**line).substr(colon + 1));
      // Two Content-Length lines of 10 become "10, 10", which announced_length() takes apart
      // again.
      auto [it, fresh] = a.headers.emplace(name, value);
      if (!fresh) it->second += ", " + value;
    }
    if (a.status >= 100 && a.status < 200 && a.status != 101) continue;
    return R::ok(std::move(a));
  }
}

// The body's announced length; nullopt when none was; a failure when it cannot be read.
Outcome<std::optional<std::uint64_t>> announced_length(const Answer& a) {
  using R = Outcome<std::optional<std::uint64_t>>;
  const std::string text = a.header("content-length");
  if (text.empty()) return R::ok(std::nullopt);
  std::optional<std::uint64_t> length;
  size_t from = 0;
  // Repeats of one value are one length; differing ones are no answer.
  for (;;) {
    const size_t comma = text.find(',', from);
    const std::string part = trimmed(
        std::string_view(text).substr(from, comma == std::string::npos ? comma : comma - from));
    // At most 18 digits stay below 10^18, so v cannot overflow 64 bits. An empty part, as in
    // "10,", is refused.
    if (part.empty() || part.size() > 18) return R::fail("回应无法识别");
    std::uint64_t v = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return R::fail("回应无法识别");
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (length && *length != v) return R::fail("回应无法识别");
    length = v;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return R::ok(length);
}

// The address a redirect's Location names, taken against the address it came from.
std::string redirect_target(const platform::WebAddress& from, std::string location) {
  // The fragment is cut before the forms are told apart, so a Location of only "#x" becomes empty
  // and yields the old path and query.
  if (const size_t hash = location.find('#'); hash != std::string::npos) location.resize(hash);
  const size_t sep = location.find("://");
  if (sep != std::string::npos && sep > 0 &&
      location.find_first_of("/?") > sep)  // a scheme before "://"
    return location;
  if (location.rfind("//", 0) == 0) return from.scheme + ":" + location;
  const std::string origin = from.origin();
  // The base path without query or fragment. From "/a/b.jpg?x=1", a Location of "c.png" gives
  // "/a/c.png", "/c.png" replaces the whole path, and "?y=2" gives "/a/b.jpg?y=2".
  std::string path = from.rest.substr(0, from.rest.find_first_of("?#"));
  if (path.empty()) path = "/";
  if (location.empty()) return origin + from.rest.substr(0, from.rest.find('#'));
  if (location.front() == '/') return origin + location;
  if (location.front() == '?') return origin + path + location;
  return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// The body as it comes, written once its first bytes showed media.
class BodySink {
 public:
  BodySink(int fd, const MediaFetchOptions& options) : fd_(fd), options_(options) {}

  Outcome<void> take(std::string_view piece) {
    // Counted before anything is written, so the piece that would pass the maximum never reaches
    // the descriptor; exactly max_bytes is accepted.
    loaded_ += piece.size();
    if (loaded_ > options_.max_bytes) return too_big();
    if (!judged_) {
      head_.append(piece);
      // Nothing is written before the judgement, so a refused body leaves the descriptor
      // untouched. head_ can grow past kMediaHead because a piece is appended whole; a body that
      // stays shorter is judged in finish().
      if (head_.size() < kMediaHead) return Outcome<void>::ok();
      if (auto judged = judge(); !judged) return judged;
      return write_out(head_);
    }
    return write_out(piece);
  }

  Outcome<std::uint64_t> finish() {
    if (loaded_ == 0) return Outcome<std::uint64_t>::fail("内容为空");
    if (!judged_) {
      if (auto judged = judge(); !judged) return Outcome<std::uint64_t>::fail(judged.error);
      if (auto wrote = write_out(head_); !wrote) return Outcome<std::uint64_t>::fail(wrote.error);
    }
    return Outcome<std::uint64_t>::ok(loaded_);
  }

  std::uint64_t loaded() const { return loaded_; }
  std::uint64_t most() const { return options_.max_bytes; }

  Outcome<void> too_big() const {
    return Outcome<void>::fail(fmt::format("内容超过 {} MB", options_.max_bytes / (1024 * 1024)));
  }

 private:
  Outcome<void> judge() {
    judged_ = true;
    if (options_.is_media && !options_.is_media(head_))
      return Outcome<void>::fail("内容不是图片、音频或视频");
    return Outcome<void>::ok();
  }
  Outcome<void> write_out(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Outcome<void>::fail("写入失败：" + std::string(std::strerror(errno)));
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return Outcome<void>::ok();
  }

  // Borrowed: the sink writes to this descriptor but never closes it. The options are held by
  // reference too and must outlive the sink.
  const int fd_;
  const MediaFetchOptions& options_;
  std::uint64_t loaded_ = 0;
  bool judged_ = false;
  std::string head_;
};

// Reads the body in the answer's framing: chunked, of the announced length, or to the end.
Outcome<std::uint64_t> read_body(Reader& in, const Answer& a, std::optional<std::uint64_t> length,
                                 BodySink& sink) {
  using R = Outcome<std::uint64_t>;
  // Transfer-Encoding is looked at before the length, so a Content-Length beside it does not frame
  // the body. A list such as "gzip, chunked" is refused, since only chunk framing is undone here.
  const std::string coding = lower(a.header("transfer-encoding"));
  if (!coding.empty()) {
    if (coding != "chunked") return R::fail("回应无法识别");
    for (;;) {
      auto size_line = in.line(1024);
      if (!size_line) return R::fail(size_line.error);
      if (!*size_line) return R::fail(fmt::format("内容不完整（收到 {} 字节）", sink.loaded()));
      // A chunk extension after ";" is cut: "1a;n=v" leaves "1a", which is 1 * 16 + 10 = 26 bytes.
      const std::string hex =
          trimmed(std::string_view(**size_line).substr(0, (*size_line)->find(';')));
      // Fifteen hex digits stay below 2^60, so `left` cannot overflow.
      if (hex.empty() || hex.size() > 15) return R::fail("回应无法识别");
      std::uint64_t left = 0;
      for (char c : hex) {
        const int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
        if (v < 0) return R::fail("回应无法识别");
        left = left * 16 + static_cast<std::uint64_t>(v);
      }
      // The zero-length chunk ends the body. What follows it is left unread, since the connection
      // carries no further request.
      if (left == 0) break;
      if (sink.loaded() + left > sink.most()) return R::fail(sink.too_big().error);
      while (left > 0) {
        auto piece = in.some(static_cast<size_t>(std::min<std::uint64_t>(left, 1 << 20)));
        if (!piece) return R::fail(piece.error);
        if (piece->empty())
          return R::fail(fmt::format("内容不完整（收到 {} 字节）", sink.loaded()));
        left -= piece->size();
        if (auto taken = sink.take(*piece); !taken) return R::fail(taken.error);
      }
      auto end = in.line(0);
      if (!end || !*end) return R::fail(!end ? end.error : "回应无法识别");
    }
    return sink.finish();
  }
  for (;;) {
    // With a known length the loop ends without waiting for the server to close. `want` never
    // exceeds what is missing, so loaded() cannot pass the length and the subtraction cannot wrap.
    if (length && sink.loaded() == *length) break;
    const std::uint64_t want = length ? *length - sink.loaded() : std::uint64_t{1} << 20;
    auto piece = in.some(static_cast<size_t>(std::min<std::uint64_t>(want, 1 << 20)));
    if (!piece) {
      if (length)
        return R::fail(fmt::format("内容不完整（收到 {} / {} 字节）", sink.loaded(), *length));
      return R::fail(piece.error);
    }
    if (piece->empty()) {
      if (length)
        return R::fail(fmt::format("内容不完整（收到 {} / {} 字节）", sink.loaded(), *length));
      break;
    }
    if (auto taken = sink.take(*piece); !taken) return R::fail(taken.error);
  }
  return sink.finish();
}

}  // namespace

Outcome<std::uint64_t> fetch_checked_media(const platform::WebAddressCheck& first, int fd,
                                           const MediaFetchOptions& options) {
  using R = Outcome<std::uint64_t>;
  if (!first.address || first.checked_at.empty()) return R::fail(first.refusal);
  const auto start = Clock::now();
  // Until the headers tell the length, the 30-minute allowance applies. All hops are measured from
  // one `start`, so redirects do not renew the time.
  auto whole = std::chrono::milliseconds(options.whole_base_ms) + kWholeUnannounced;
  platform::WebAddressCheck check = first;
  for (int hop = 0;; ++hop) {
    // `a` refers into `check`, so it must not be used once `check` has been changed for the next
    // hop.
    const platform::WebAddress& a = *check.address;
    Link link;
    link.idle_text = fmt::format("{} 秒没有收到数据", (options.idle_ms + 999) / 1000);
    // The connection goes to checked_at instead of a new lookup of the host, so the address that
    // was checked is the one used.
    if (auto opened = link.open(a, check.checked_at, options.idle_ms); !opened)
      return R::fail(opened.error);
    // The fragment is never sent, and a rest without a leading slash gets one: "?q=1" becomes
    // "/?q=1".
    std::string target = a.rest.substr(0, a.rest.find('#'));
    if (target.empty() || target.front() != '/') target.insert(0, "/");
    const std::string origin = a.origin();
    const std::string host = origin.substr(origin.find("://") + 3);
    // "identity" asks for an uncompressed body, as no content coding is undone here. "close" fits
    // the one request per Link and lets a body without a length end with the stream.
    const std::string request = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nAccept: */*\r\n"
        "Accept-Encoding: identity\r\nConnection: close\r\n\r\n",
        target, host, options.user_agent.empty() ? "Quorix" : options.user_agent);
    if (auto sent = link.write(request); !sent) return R::fail(sent.error);
    Reader in(link, start + whole);
    in.timeout_text = fmt::format("{} 秒内没有完成",
                                  std::chrono::duration_cast<std::chrono::seconds>(whole).count());
    auto answer = read_answer(in);
    if (!answer) return R::fail(answer.error);
    const int status = answer->status;
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
      const std::string location = answer->header("location");
      if (location.empty()) return R::fail(fmt::format("服务器返回 HTTP {}", status));
      // `hop` counts the redirects already followed, so kMediaFetchMaxRedirects of them are
      // allowed and the next one fails.
      if (hop >= kMediaFetchMaxRedirects) return R::fail("跳转次数过多");
      const std::string next = redirect_target(a, location);
      // Within the origin the address stays the one checked; elsewhere it is checked anew.
      auto same = platform::parse_web_address(next);
      if (same && same->origin() == a.origin()) {
        // Only the address changes; checked_at stays, though the next hop opens a new connection
        // to it.
        check.address = std::move(same);
        continue;
      }
      check = platform::check_web_address(next, options.allowed_origin);
      if (!check) return R::fail(fmt::format("跳转到的网址不能使用（{}）", check.refusal));
      continue;
    }
    if (status < 200 || status > 299) return R::fail(fmt::format("服务器返回 HTTP {}", status));
    auto length = announced_length(*answer);
    if (!length) return R::fail(length.error);
    BodySink sink(fd, options);
    // Refuses an announced excess before the body is read; the sink's own count still guards a
    // body without a length.
    if (*length && **length > options.max_bytes) return R::fail(sink.too_big().error);
    // One second is added for each full 256 KiB announced: 10 MiB is 10485760 / 262144 = 40, so
    // the limit is whole_base_ms plus 40 seconds. It still counts from `start`, so the time spent
    // on redirects and headers is included.
    whole = std::chrono::milliseconds(options.whole_base_ms) +
            (*length ? std::chrono::milliseconds(**length / kBytesPerSecond * 1000)
                     : std::chrono::duration_cast<std::chrono::milliseconds>(kWholeUnannounced));
    in.set_deadline(start + whole);
    in.timeout_text = fmt::format("{} 秒内没有完成",
                                  std::chrono::duration_cast<std::chrono::seconds>(whole).count());
    return read_body(in, *answer, *length, sink);
  }
}

}  // namespace quorix
