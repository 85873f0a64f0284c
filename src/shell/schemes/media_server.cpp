#include "shell/schemes/media_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>
#include <libsoup/soup.h>

#include "base/unique_fd.h"
#include "lib/log.h"
#include "shell/bridge/bridge.h"
#include "shell/plugins/fd_io.h"

namespace quorix::shell {

namespace {

// What is read from the file and handed to the connection at a time.
constexpr std::size_t kChunkBytes = 256 * 1024;

// The part of one answer still to send, read from the file opened for it.
struct Stream {
  HeldFd fd;
  std::uint64_t offset = 0;
  std::uint64_t remaining = 0;
};

void answer_text(SoupServerMessage* msg, int status, const std::string& type,
                 const std::string& body,
                 const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  for (const auto& [k, v] : headers)
    if (k != "Content-Length") soup_message_headers_replace(out, k.c_str(), v.c_str());
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
}

void refuse(SoupServerMessage* msg, int status, const char* text) {
  answer_text(msg, status, "text/plain; charset=utf-8", text);
}

// Hands the connection the next piece of the file. Called once when the answer starts and then
// each time a piece has gone out, so one piece at a time is held in memory.
void send_next(SoupServerMessage* msg, Stream* s) {
  if (s->remaining == 0) return;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(s->remaining, kChunkBytes));
  auto buf = GRef<char>::adopt(static_cast<char*>(g_malloc(want)));
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n =
        ::pread(s->fd.get(), buf.get() + got, want - got, static_cast<off_t>(s->offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (got < want) {
    // The file was cut short (or failed) after its length was sent: the answer cannot end as
    // announced, so the connection is closed and the player sees a broken download.
    s->remaining = 0;
    soup_message_body_complete(body);
    if (GSocket* socket = soup_server_message_get_socket(msg))
      g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    return;
  }
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(buf.release()), want);
  s->offset += want;
  s->remaining -= want;
}

}  // namespace

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

MediaServer::MediaServer(const AssetProtocol& assets) : assets_(assets) {
  try {
    secret_ = make_launch_token();
  } catch (const std::exception& e) {
    failure_ = e.what();
  }
  if (failure_.empty()) {
    // Raw paths: the path reaches the handler as it was sent, so "%25" and "%23" in a file's name
    // are decoded once, by the asset protocol, as on its own scheme.
    server_ = GRef<SoupServer>::adopt(soup_server_new("raw-paths", TRUE, nullptr));
    soup_server_add_handler(
        server_.get(), nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer self) {
          static_cast<MediaServer*>(self)->serve(msg);
        },
        this, nullptr);
    auto address = adopt_gref(g_inet_socket_address_new(
        adopt_gref(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4)).get(), 0));
    GRef<GError> err;
    if (soup_server_listen(server_.get(), address.get(), static_cast<SoupServerListenOptions>(0),
                           err.out())) {
      GSList* uris = soup_server_get_uris(server_.get());
      if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
      // A list of URIs: its cells and each item go back, which no one holder does.
      g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
      if (port_ <= 0) {
        port_ = 0;
        failure_ = "no port";
      }
    } else {
      failure_ = err ? err->message : "listen failed";
    }
  }
  if (running()) host_ = fmt::format("127.0.0.1:{}", port_);
}

void MediaServer::log_state() const {
  if (running())
    QLOG_INFO("本机媒体服务在端口 {} 上", port_);
  else
    QLOG_WARN("本机媒体服务没能启动，播放改用整段读入的副本: {}", failure_);
}

MediaServer::~MediaServer() {
  if (server_) soup_server_disconnect(server_.get());
}

std::string MediaServer::origin() const { return running() ? "http://" + host_ : std::string(); }

std::string MediaServer::base() const {
  return running() ? origin() + "/" + secret_ : std::string();
}

void MediaServer::serve(SoupServerMessage* msg) {
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  // A page of another site whose name was made to resolve here names itself in the Host header.
  const char* host = soup_message_headers_get_one(in, "Host");
  if (!host || host_ != host) return refuse(msg, 403, "forbidden");
  const std::string_view method = soup_server_message_get_method(msg);
  const bool head = method == "HEAD";
  if (!head && method != "GET") {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow",
                                 "GET, HEAD");
    return refuse(msg, 405, "method not allowed");
  }
  // "/SECRET/" and the path as the asset protocol takes it.
  const char* raw = g_uri_get_path(soup_server_message_get_uri(msg));
  const std::string_view path = raw ? raw : "";
  const std::size_t n = secret_.size();
  if (path.size() < n + 2 || path[0] != '/' || path[n + 1] != '/' ||
      !same_secret(path.substr(1, n), secret_))
    return refuse(msg, 404, "not found");

  const char* range = soup_message_headers_get_one(in, "Range");
  AssetResponse r = assets_.handle(path.substr(n + 1), range ? range : "");
  if (r.status != 200 && r.status != 206)
    return answer_text(msg, r.status, r.content_type, r.body, r.headers);

  // The file the check named, a link put in its place since then refused.
  HeldFd fd(::open(r.file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd)
    return answer_text(msg, 404, "text/plain; charset=utf-8",
                       fmt::format("failed to open: {}", errno_text(errno)));
  const int raw_fd = fd.get();
  Stream* s = new Stream{std::move(fd), r.offset, r.length};
  struct stat st {};
  if (::fstat(raw_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) < r.offset + r.length) {
    delete s;
    return answer_text(msg, 404, "text/plain; charset=utf-8",
                       fmt::format("file not found: {}", r.file.string()));
  }

  SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
  for (const auto& [k, v] : r.headers)
    if (k != "Content-Length") soup_message_headers_replace(out, k.c_str(), v.c_str());
  soup_message_headers_replace(out, "Content-Type", r.content_type.c_str());
  soup_message_headers_replace(out, "Cache-Control", "no-store");
  soup_message_headers_set_content_length(out, static_cast<goffset>(r.length));
  soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
  if (head || r.length == 0) {
    delete s;
    return;
  }
  // The body is sent as it is read and not kept; the stream goes with the message.
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  g_signal_connect_data(
      msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* m, gpointer data) {
        send_next(m, static_cast<Stream*>(data));
      }),
      s, [](gpointer data, GClosure*) { delete static_cast<Stream*>(data); },
      static_cast<GConnectFlags>(0));
  send_next(msg, s);
}

}  // namespace quorix::shell
