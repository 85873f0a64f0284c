// The media server over real sockets: it answers as the asset protocol, only with its secret
// and its host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "loopback_server.h"
#include "shell/schemes/asset_protocol.h"
#include "shell/schemes/media_server.h"
#include "shell_fakes.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;

// One request written to the media server's socket as given, and its answer read to the end of
// the connection (each request asks for the connection to close).
struct RawAnswer {
  // Stays 0 when the connection fails, when no end of the header block arrives, or when the answer
  // does not begin as HTTP/1.x, so no expected status can match by accident.
  int status = 0;
  std::string head;
  std::string body;
  // Searches from a line break, so the name matches only at the start of a header line, in the
  // letter case given. A missing header gives "", which the cases use for "none".
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    auto at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Blocks until the peer closes, so it must not run on the thread that iterates the server's main
// context: nobody would be left to answer.
RawAnswer raw_exchange(int port, const std::string& request) {
  RawAnswer a;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return a;
  }
  for (std::size_t sent = 0; sent < request.size();) {
    // send may take only part of the request, so the loop goes on from what was sent. MSG_NOSIGNAL
    // turns a peer that has already closed into an error return instead of a SIGPIPE that would
    // end the test program.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  // Keeps the line break after the last header, so header() finds an end for that value too; the
  // body starts after all four bytes of the separator.
  a.head = all.substr(0, end + 2);
  a.body = all.substr(end + 4);
  // In "HTTP/1.1 206 Partial Content" the three digits of the status stand at offset 9.
  if (a.head.rfind("HTTP/1.", 0) == 0 && a.head.size() > 12)
    a.status = std::stoi(a.head.substr(9, 3));
  return a;
}

// The exchange from a thread of its own while this thread runs the main context the server
// listens on.
RawAnswer exchange(int port, const std::string& request) {
  RawAnswer got;
  std::atomic<bool> done{false};
  std::thread client([&] {
    got = raw_exchange(port, request);
    done = true;
    // The loop below may be asleep with no event due, so it has to be woken to look at the flag.
    // The flag is set first: woken before that, the loop could find it false and sleep again.
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  // The thread writes to this function's locals by reference, so it must have ended before they
  // are returned or destroyed.
  client.join();
  return got;
}

TEST(MediaServer, AnswersAsTheAssetProtocolOnlyWithItsSecretAndHost) {
  CacheHome h;
  const AppContext& app = h.app;
  const fs::path& cache = h.cache;
  // Three pieces of streaming and a name that must reach the file system as it is.
  const std::string clip = test::clip_bytes(600 * 1024 + 7);
  const fs::path odd = cache / "片段 一 100% #2.mp4";
  test::write_file(odd, clip);
  AssetProtocol proto(app.config.asset_scope, app.dirs);
  MediaServer server(proto);
  ASSERT_TRUE(server.running()) << server.failure();

  const std::string port = std::to_string(server.port());
  const std::string host = "127.0.0.1:" + port;
  EXPECT_EQ(server.origin(), "http://" + host);
  const std::string base = server.base();
  ASSERT_TRUE(std::regex_match(base, std::regex("http://127\\.0\\.0\\.1:[0-9]+/[0-9a-f]{64}")))
      << base;
  const std::string secret = base.substr(server.origin().size() + 1);
  std::string wrong = secret;
  // The result always differs from the secret in one character, yet keeps its length and alphabet,
  // so a refusal must come from comparing the value, not its shape.
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string size = std::to_string(clip.size());
  const std::string outside = encoded(app.dirs.document / "secret.mp4");

  struct Case {
    const char* name;
    // The extra text is whole header lines, each with its own line break, because it is spliced in
    // ahead of the Connection header.
    std::string method, target, host, extra;
    int status;
    std::string body;           // the whole body expected
    std::string content_range;  // expected ("": none)
  };
  const std::string file = "/" + secret + encoded(odd);
  const std::string missing = encoded(cache / "missing.mp4");
  // The clip has 614407 bytes, so its last offset is 614406. Ranges include both ends:
  // 300000-300099 is 100 bytes, and 600000- runs to 614406, which is 14407 bytes. The cases with a
  // foreign host or method carry the right secret, so only that one thing can cause the refusal.
  const std::vector<Case> cases = {
      {"the whole file", "GET", file, host, "", 200, clip, ""},
      {"a range", "GET", file, host, "Range: bytes=300000-300099\r\n", 206,
       clip.substr(300000, 100), "bytes 300000-300099/" + size},
      {"an open range to the end", "GET", file, host, "Range: bytes=600000-\r\n", 206,
       clip.substr(600000), "bytes 600000-" + std::to_string(clip.size() - 1) + "/" + size},
      {"the head only", "HEAD", file, host, "", 200, "", ""},
      {"a range past the end", "GET", file, host, "Range: bytes=9000000-\r\n", 416,
       "range not satisfiable", "bytes */" + size},
      {"a wrong secret", "GET", "/" + wrong + encoded(odd), host, "", 404, "not found", ""},
      {"no secret", "GET", encoded(odd), host, "", 404, "not found", ""},
      {"the secret alone", "GET", "/" + secret, host, "", 404, "not found", ""},
      {"a folder is not listed", "GET", "/" + secret + encoded(cache / "sub"), host, "", 404,
       proto.handle(encoded(cache / "sub"), "").body, ""},
      {"outside the scope", "GET", "/" + secret + outside, host, "", 403,
       proto.handle(outside, "").body, ""},
      {"a missing file", "GET", "/" + secret + missing, host, "", 404,
       proto.handle(missing, "").body, ""},
      {"another site's name", "GET", file, "evil.example:" + port, "", 403, "forbidden", ""},
      {"localhost", "GET", file, "localhost:" + port, "", 403, "forbidden", ""},
      {"another port", "GET", file, "127.0.0.1:1", "", 403, "forbidden", ""},
      {"POST", "POST", file, host, "Content-Length: 0\r\n", 405, "method not allowed", ""},
      {"PUT", "PUT", file, host, "Content-Length: 0\r\n", 405, "method not allowed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer a =
        exchange(server.port(), c.method + " " + c.target + " HTTP/1.1\r\nHost: " + c.host +
                                    "\r\n" + c.extra + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, c.status) << a.head;
    // Compared inside EXPECT_TRUE so that a failure prints 200 bytes, not the whole clip.
    EXPECT_TRUE(a.body == c.body) << a.body.substr(0, 200);
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.header("Content-Type"), "video/mp4");
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
      // A HEAD answer has no body but still announces the length of the full file.
      EXPECT_EQ(a.header("Content-Length"),
                std::to_string(c.method == "HEAD" ? clip.size() : c.body.size()));
    }
    EXPECT_EQ(a.header("Allow"), c.status == 405 ? "GET, HEAD" : "");
    // Nothing of the secret comes back.
    EXPECT_EQ((a.head + a.body).find(secret), std::string::npos);
  }

  // Each launch has a secret and a port of its own; the page is handed them, and its policy plays
  // from that origin.
  MediaServer other(proto);
  EXPECT_NE(other.port(), server.port());
  // With the origins cut off only the secrets are compared; the differing ports alone would make
  // the full bases unequal.
  EXPECT_NE(other.base().substr(other.origin().size()), base.substr(server.origin().size()));
  EXPECT_NE(bridge_user_script("ab", {}, base).find("var MEDIA_BASE = \"" + base + "\";"),
            std::string::npos);
  EXPECT_NE(bridge_user_script("ab").find("var MEDIA_BASE = null;"), std::string::npos);
}

// The unequal pairs differ only in the last character, only in length, or by one side being empty,
// so neither a matching prefix nor an empty value may count as equal.
TEST(MediaServer, SecretsCompareWhole) {
  EXPECT_TRUE(same_secret("0123abcd", "0123abcd"));
  EXPECT_FALSE(same_secret("0123abcd", "0123abce"));
  EXPECT_FALSE(same_secret("0123abcd", "0123abc"));
  EXPECT_FALSE(same_secret("", "0"));
}

}  // namespace
}  // namespace quorix::shell
