// The one web client against servers on loopback that split their writes where a careless client
// trips, that never finish, that drip, and against a secure server reached through the checked
// address. The network stand-in answers every name of these tests with a public address and
// sends its connections to the server of the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/glib_ref.h"
#include "loopback_server.h"
#include "net/web_fetch.h"
#include "platform/net_address.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorix;
using net::FetchFailure;
using test::clip_bytes;
using test::LoopbackServer;
using test::ok_reply;
using test::redirect;
using test::Reply;
using test::TempDir;

namespace {

using StandInNetwork = test::PublicNetwork;

struct Fetched {
  net::FetchResult result;
  std::string file;  // what the file holds afterwards
};

// Fetches `url` as the render commands do (any media container after 512 bytes), into a file.
Fetched fetch(const std::string& url, net::FetchOptions o = {}) {
  TempDir dir;
  const fs::path f = dir / "body";
  const int fd = ::open(f.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  o.head_bytes = 512;
  if (!o.is_media)
    o.is_media = [](std::string_view head) {
      return head.size() >= 8 && head.substr(4, 4) == "ftyp";
    };
  if (o.idle.count() == 0) o.idle = 20s;
  o.scale_whole = true;
  Fetched out;
  const auto checked = net::check_web_address(url, o.allowed_origin);
  out.result = net::fetch_media(checked, fd, o);
  ::close(fd);
  out.file = test::read_file(f);
  return out;
}

const char* const kChunkedHead =
    "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
    "Connection: close\r\n\r\n";

// `body` in chunks of one byte, each size line with an extension of `extension` bytes, all
// lines ended by `eol`; the whole of it written a byte at a time.
Reply one_byte_chunks(const std::string& body, std::size_t extension, const std::string& eol) {
  std::string wire;
  for (char c : body) wire += "1;x=" + std::string(extension, 'a') + eol + c + eol;
  wire += "0" + eol + eol;
  Reply r{kChunkedHead, "", 0ms};
  r.pieces = [wire](std::size_t n) -> std::optional<std::string> {
    if (n >= wire.size()) return std::nullopt;
    return wire.substr(n, 1);
  };
  return r;
}

// A reply whose pieces are the given ones, each in a packet of its own.
Reply in_packets(const std::string& head, std::vector<std::string> parts) {
  Reply r{head, "", 0ms};
  r.settle = true;
  r.pieces = [parts](std::size_t n) -> std::optional<std::string> {
    if (n >= parts.size()) return std::nullopt;
    return parts[n];
  };
  return r;
}

// A reply that goes on with `piece` without end, `pace` apart.
Reply endless(const std::string& head, const std::string& body, const std::string& piece,
              std::chrono::milliseconds pace = 0ms) {
  Reply r{head, body, 0ms};
  r.pace = pace;
  r.pieces = [piece](std::size_t) -> std::optional<std::string> { return piece; };
  return r;
}

}  // namespace

// The answers the hand-written client before this one took wrongly or without end: each is taken
// or refused as a well-kept HTTP client does, and none holds the fetch.
TEST(WebFetch, HostileAnswersAreTakenOrRefusedAndNoneHoldsTheFetch) {
  const std::string clip = clip_bytes(1500);
  const std::string big = clip_bytes(700);
  LoopbackServer server({
      {"/crlf-split.mp4",
       in_packets(kChunkedHead,
                  {fmt::format("{:x}\r\n", clip.size()) + clip + "\r", "\n0\r\n", "\r\n"})},
      {"/one-byte-chunks.mp4", one_byte_chunks(big, 60, "\r\n")},
      {"/one-byte-chunks-lf.mp4", one_byte_chunks(big, 60, "\n")},
      {"/long-extensions.mp4", one_byte_chunks(big, 4096, "\r\n")},
      {"/status-1x.mp4", {"HTTP/1.x 200 OK\r\nContent-Length: 1500\r\n\r\n", clip}},
      {"/continue.mp4", endless("", "", "HTTP/1.1 100 Continue\r\n\r\n")},
      {"/endless-head.mp4",
       endless("HTTP/1.1 200 OK\r\n", "", "X-More: " + std::string(1000, 'a') + "\r\n")},
      {"/to-non-ascii", redirect("/vidéo/片.mp4")},
      {"/vid%C3%A9o/%E7%89%87.mp4", ok_reply("video/mp4", clip)},
      {"/dir/page", redirect("sub/../ok.mp4?a=1#frag")},
      {"/dir/ok.mp4?a=1", ok_reply("video/mp4", clip)},
  });
  struct Case {
    const char* path;
    FetchFailure failure;
    std::vector<std::string> asked;  // the paths the server was asked for
  } cases[] = {
      {"/crlf-split.mp4", FetchFailure::none, {"/crlf-split.mp4"}},
      {"/one-byte-chunks.mp4", FetchFailure::none, {"/one-byte-chunks.mp4"}},
      {"/one-byte-chunks-lf.mp4", FetchFailure::none, {"/one-byte-chunks-lf.mp4"}},
      {"/long-extensions.mp4", FetchFailure::cut, {"/long-extensions.mp4"}},
      {"/status-1x.mp4", FetchFailure::unreadable, {"/status-1x.mp4"}},
      {"/continue.mp4", FetchFailure::interim, {"/continue.mp4"}},
      // libsoup refuses a head past its limit ("Header too big").
      {"/endless-head.mp4", FetchFailure::broken, {"/endless-head.mp4"}},
      {"/to-non-ascii", FetchFailure::none, {"/to-non-ascii", "/vid%C3%A9o/%E7%89%87.mp4"}},
      {"/dir/page", FetchFailure::none, {"/dir/page", "/dir/ok.mp4?a=1"}},
  };
  StandInNetwork network(server.port_number());
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto got = fetch(std::string("http://media.example") + c.path);
    EXPECT_EQ(got.result.failure, c.failure) << got.result.text;
    if (c.failure == FetchFailure::none) {
      const std::string& want =
          std::string(c.path).find("chunks") != std::string::npos ? big : clip;
      EXPECT_TRUE(got.file == want) << got.file.size() << " bytes";
    } else {
      EXPECT_EQ(got.file, "");
    }
    const auto paths = server.paths();
    ASSERT_GE(paths.size(), seen);
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(seen), paths.end()),
              c.asked);
    seen = paths.size();
  }
}

// A server that answers a byte at a time, or not at all, is ended by the least rate: its text
// says which bound was passed. The figures are the test's (a second's worth); the program's are
// the commands' budget.
TEST(WebFetch, TheLeastRateEndsADripAndASilence) {
  const std::string head = clip_bytes(600);
  LoopbackServer server({
      {"/drip.mp4", endless(ok_reply("video/mp4", "", "1000000").head, head, "x", 20ms)},
      {"/silent.mp4", endless("HTTP/1.1 200 OK\r\n", "", "X-Wait: 1\r\n", 20ms)},
  });
  struct Case {
    const char* path;
    FetchFailure failure;
  } cases[] = {
      {"/drip.mp4", FetchFailure::too_slow},
      {"/silent.mp4", FetchFailure::no_answer},
  };
  StandInNetwork network(server.port_number());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    net::FetchOptions o;
    o.least_rate = {64 * 1024, 300ms, 300ms};
    const auto got = fetch(std::string("http://media.example") + c.path, o);
    EXPECT_EQ(got.result.failure, c.failure) << got.result.text;
    EXPECT_EQ(got.result.limit, 300ms);
    EXPECT_EQ(got.file, "");
  }
}

// The file system's free space is looked at before an announced body and while an unannounced
// one comes: a body that would leave less than asked is refused, and nothing of it stays.
TEST(WebFetch, ABodyThatWouldFillTheFileSystemIsRefused) {
  const std::string clip = clip_bytes(4096);
  LoopbackServer server({
      {"/announced.mp4", ok_reply("video/mp4", clip)},
      {"/unannounced.mp4", in_packets(kChunkedHead, {"1000\r\n" + clip + "\r\n0\r\n\r\n"})},
  });
  StandInNetwork network(server.port_number());
  for (const char* path : {"/announced.mp4", "/unannounced.mp4"}) {
    SCOPED_TRACE(path);
    net::FetchOptions o;
    o.keep_free = std::uint64_t(1) << 62;
    const auto got = fetch(std::string("http://media.example") + path, o);
    EXPECT_EQ(got.result.failure, FetchFailure::no_space);
    EXPECT_GT(got.result.needed_bytes, got.result.free_bytes);
    EXPECT_EQ(got.file, "");
  }
}

TEST(WebFetch, TheWholeTimeGrowsWithTheAnnouncedLength) {
  using std::chrono::milliseconds;
  EXPECT_EQ(net::whole_limit_for(std::nullopt), milliseconds(30 * 60'000));
  EXPECT_EQ(net::whole_limit_for(0), milliseconds(120'000));
  EXPECT_EQ(net::whole_limit_for(256 * 1024 * 60), milliseconds(180'000));
  EXPECT_EQ(net::whole_limit_for(net::kMaxMediaBytes), milliseconds(120'000 + 4096'000));
}

namespace {

// A secure server on loopback with the test certificate of "media.example", answering `body` to
// every request that completes its handshake.
class SecureServer {
 public:
  explicit SecureServer(std::string body) : body_(std::move(body)) {
    const std::string dir = std::string(QUORIX_SOURCE_DIR) + "/tests/fixtures/tls/";
    GRef<GError> err;
    cert_ = adopt_gref(g_tls_certificate_new_from_files(
        (dir + "media-example.pem").c_str(), (dir + "media-example.key").c_str(), err.out()));
    EXPECT_TRUE(cert_) << (err ? err->message : "");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~SecureServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  SecureServer(const SecureServer&) = delete;
  SecureServer& operator=(const SecureServer&) = delete;
  int port() const { return port_; }

 private:
  void loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      GRef<GError> err;
      auto socket = adopt_gref(g_socket_new_from_fd(c, err.out()));
      if (!socket) {
        ::close(c);
        continue;
      }
      g_socket_set_timeout(socket.get(), 10);
      auto plain = adopt_gref(g_socket_connection_factory_create_connection(socket.get()));
      auto tls =
          adopt_gref(g_tls_server_connection_new(G_IO_STREAM(plain.get()), cert_.get(), err.out()));
      if (!tls || !g_tls_connection_handshake(G_TLS_CONNECTION(tls.get()), nullptr, err.out()))
        continue;  // the client refused the certificate
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const gssize n = g_input_stream_read(g_io_stream_get_input_stream(G_IO_STREAM(tls.get())),
                                             buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string out = ok_reply("video/mp4", body_).head + body_;
      g_output_stream_write_all(g_io_stream_get_output_stream(G_IO_STREAM(tls.get())), out.data(),
                                out.size(), nullptr, nullptr, nullptr);
      g_io_stream_close(G_IO_STREAM(tls.get()), nullptr, nullptr);
    }
  }

  std::string body_;
  GRef<GTlsCertificate> cert_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

// Over https the connection goes to the checked address, and the certificate is still verified
// for the name of the address: a server whose certificate names another host is refused there.
TEST(WebFetch, ASecureConnectionToTheCheckedAddressVerifiesTheName) {
  const std::string clip = clip_bytes(2000);
  SecureServer server(clip);
  const std::string anchors = std::string(QUORIX_SOURCE_DIR) + "/tests/fixtures/tls/test-ca.pem";
  struct Case {
    const char* url;
    std::string anchors;
    FetchFailure failure;
  } cases[] = {
      {"https://media.example/a.mp4", anchors, FetchFailure::none},
      {"https://other.example/a.mp4", anchors, FetchFailure::secure},
      // The test authority is trusted only where the stand-in says so.
      {"https://media.example/a.mp4", "", FetchFailure::secure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.url, c.anchors.empty() ? "system" : "test authority"));
    StandInNetwork network(server.port(), c.anchors);
    const auto got = fetch(c.url);
    EXPECT_EQ(got.result.failure, c.failure) << got.result.text;
    EXPECT_TRUE(got.file == (c.failure == FetchFailure::none ? clip : ""));
  }
}

// A request the proxy settings send through a proxy goes there, whether its name resolves here or
// not: the proxy gets the name and looks it up itself; nothing connects to the checked address.
TEST(WebFetch, AProxyOfTheSettingsStillCarriesTheRequest) {
  const std::string clip = clip_bytes(3000);
  LoopbackServer proxy({{"http://media.example/a.mp4", ok_reply("video/mp4", clip)}});
  LoopbackServer direct({{"/a.mp4", ok_reply("video/mp4", clip)}});
  struct Case {
    const char* name;
    std::vector<std::string> resolves_to;
  } cases[] = {
      {"a name that resolves here", {test::PublicNetwork::kAddress}},
      {"a name that does not", {}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::NetworkStandIn s;
    s.resolve = [&c](const std::string&) { return c.resolves_to; };
    s.route = [port = static_cast<std::uint16_t>(direct.port_number())](const std::string&,
                                                                        std::uint16_t) {
      return std::pair<std::string, std::uint16_t>("127.0.0.1", port);
    };
    s.proxy = proxy.url("");
    platform::use_network_stand_in(std::move(s));
    const auto got = fetch("http://media.example/a.mp4");
    platform::use_network_stand_in(std::nullopt);
    EXPECT_EQ(got.result.failure, FetchFailure::none) << got.result.text;
    EXPECT_TRUE(got.file == clip);
    ASSERT_EQ(proxy.paths().size(), seen + 1);
    EXPECT_EQ(proxy.paths().back(), "http://media.example/a.mp4");
    EXPECT_EQ(proxy.hosts().back(), "media.example");
    seen = proxy.paths().size();
  }
  EXPECT_EQ(direct.connections(), 0);
}
