// The shell's plain parts: the work-area clamp, the start-up hook against a fake window, the
// asset protocol's scope and ranges, the media server over real sockets, the bridge's caller
// check and worker, the run's API base, and the plug-ins' permission and path checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <thread>

#include "lib/app_config.h"
#include "lib/app_context.h"
#include "lib/fs_scope.h"
#include "lib/workspace_files.h"
#include "loopback_server.h"
#include "shell/api_base_setting.h"
#include "shell/app_schemes.h"
#include "shell/asset_protocol.h"
#include "shell/bridge.h"
#include "shell/clamp.h"
#include "shell/dialogs.h"
#include "shell/media_server.h"
#include "shell/page_policy.h"
#include "shell/plugins.h"
#include "shell/reload_budget.h"
#include "shell/run.h"
#include "shell/run_base.h"
#include "shell/startup.h"
#include "shell/view_guards.h"
#include "shell/webkit_shell.h"
#include "shell/window_place.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct ClampCase {
  const char* name;
  ClampInput in;
  bool clamp;
  double w, h, min_w, min_h;
  const char* log;  // nullptr: no line
};

TEST(Clamp, WorkedExamples) {
  const ClampCase cases[] = {
      {"1366x768 at scale 1: too tall",
       {1366, 768, 1, 1280, 800, 1296, 839},
       true,
       1280,
       721,
       1024,
       700,
       "窗口超出工作区，整窗已钳制：客户区 1280x721 + 装饰 16x39 ≤ 工作区 1366x768（缩放 1.00）"},
      {"1280x720 at scale 1.5",
       {1280, 720, 1.5, 1920, 1200, 1944, 1258},
       true,
       829,
       433,
       829,
       433,
       "窗口超出工作区，整窗已钳制：客户区 829x433 + 装饰 16x38.666666666666664 ≤ 工作区 "
       "853.3333333333334x480（缩放 1.50）"},
      {"tiny work area: never below 600 x 400",
       {500, 300, 1, 1280, 800, 1280, 800},
       true,
       600,
       400,
       600,
       400,
       "窗口超出工作区，整窗已钳制：客户区 600x400 + 装饰 0x0 ≤ 工作区 500x300（缩放 1.00）"},
      {"a window that fits is left alone",
       {1920, 1040, 1, 1280, 800, 1296, 839},
       false,
       0,
       0,
       0,
       0,
       nullptr},
      {"failed size queries count as 0 x 0",
       {1024, 600, 1, 0, 0, 0, 0},
       false,
       0,
       0,
       0,
       0,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClampDecision d = compute_clamp(c.in);
    EXPECT_EQ(d.clamp, c.clamp);
    if (!c.clamp) continue;
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
    EXPECT_EQ(d.min_width, c.min_w);
    EXPECT_EQ(d.min_height, c.min_h);
    EXPECT_EQ(clamp_log_text(d), c.log);
  }
}

TEST(Clamp, LimitsOfTheSecondExample) {
  ClampDecision d = compute_clamp({1280, 720, 1.5, 1920, 1200, 1944, 1258});
  EXPECT_NEAR(d.limit_width, 829.3333333, 1e-6);
  EXPECT_NEAR(d.limit_height, 433.3333333, 1e-6);
}

class FakeWindow : public SetupWindow {
 public:
  std::optional<MonitorInfo> monitor;
  PhysicalSize inner{1280, 800}, outer{1280, 800};
  std::vector<std::string> calls;

  void set_title(const std::string& t) override { calls.push_back("title " + t); }
  std::optional<MonitorInfo> current_monitor() override { return monitor; }
  std::optional<double> scale_factor() override {
    return std::nullopt;
  }  // falls back to the monitor's
  std::optional<PhysicalSize> inner_size() override { return inner; }
  std::optional<PhysicalSize> outer_size() override { return outer; }
  void set_min_size(double w, double h) override {
    calls.push_back(fmt::format("min {}x{}", w, h));
  }
  void set_size(double w, double h) override { calls.push_back(fmt::format("size {}x{}", w, h)); }
  void center() override { calls.push_back("center"); }
};

AppContext context_for(const fs::path& home) {
  return build_app_context([home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return std::nullopt;
  });
}

TEST(StartupHook, ClampsInOrderAndCreatesTheWorkspace) {
  TempDir home;
  AppContext app = context_for(home.path());
  FakeWindow w;
  w.monitor = MonitorInfo{{1920, 1200}, 2};  // logical 960 x 600
  w.inner = {2560, 1600};
  w.outer = {2560, 1600};
  EXPECT_TRUE(on_setup(app, &w));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"title 澜川坊 · AI 短剧智能体", "min 952x592",
                                               "size 952x592", "center"}));
  EXPECT_TRUE(fs::is_directory(app.dirs.app_data / "workspace"));
}

TEST(StartupHook, WithoutMonitorOnlyTheTitleIsSet) {
  TempDir home;
  AppContext app = context_for(home.path());
  FakeWindow w;
  EXPECT_TRUE(on_setup(app, &w));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"title 澜川坊 · AI 短剧智能体"}));
}

TEST(StartupHook, MissingMainWindowStopsStartUp) {
  TempDir home;
  AppContext app = context_for(home.path());
  auto set_up = on_setup(app, nullptr);
  EXPECT_FALSE(set_up);
  EXPECT_EQ(set_up.error, "主窗口 main 必须存在");
}

TEST(AssetProtocol, ByteRanges) {
  struct Case {
    const char* header;
    RangeParse result;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"", RangeParse::None, 0, 0},
      {"bytes=0-99", RangeParse::Ok, 0, 99},
      {"bytes=100-", RangeParse::Ok, 100, 999},
      {"bytes=-100", RangeParse::Ok, 900, 999},
      {"bytes=-5000", RangeParse::Ok, 0, 999},
      {"bytes=900-5000", RangeParse::Ok, 900, 999},
      {"bytes=0-0, 5-9", RangeParse::Ok, 0, 0},
      {"bytes=1000-", RangeParse::Unsatisfiable, 0, 0},
      {"bytes=9-3", RangeParse::None, 0, 0},
      {"items=0-3", RangeParse::None, 0, 0},
      {"bytes=x-3", RangeParse::None, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r;
    EXPECT_EQ(parse_byte_range(c.header, 1000, &r), c.result);
    if (c.result == RangeParse::Ok) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

std::string encoded(const fs::path& p) {
  std::string out = "/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// A home with a folder "sub" in its media cache, and a file outside the asset scope.
struct CacheHome {
  TempDir home;
  AppContext app = context_for(home.path());
  fs::path cache = app.dirs.app_local_data / "media-cache";
  CacheHome() {
    fs::create_directories(cache / "sub");
    fs::create_directories(app.dirs.document);
    test::write_file(app.dirs.document / "secret.mp4", "secret");
  }
};

TEST(AssetProtocol, ServesTheMediaCacheOnly) {
  CacheHome h;
  const AppContext& app = h.app;
  const fs::path& cache = h.cache;
  test::write_file(cache / "sub" / "clip 一.mp4", std::string(1000, 'x'));
  fs::create_symlink(app.dirs.document / "secret.mp4", cache / "link.mp4");
  AssetProtocol proto(app.config.asset_scope, app.dirs);

  AssetResponse whole = proto.handle(encoded(cache / "sub" / "clip 一.mp4"), "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.content_type, "video/mp4");
  EXPECT_EQ(whole.length, 1000u);

  AssetResponse part = proto.handle(encoded(cache / "sub" / "clip 一.mp4"), "bytes=10-19");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.offset, 10u);
  EXPECT_EQ(part.length, 10u);
  EXPECT_NE(std::find(part.headers.begin(), part.headers.end(),
                      std::pair<std::string, std::string>("Content-Range", "bytes 10-19/1000")),
            part.headers.end());

  EXPECT_EQ(proto.handle(encoded(cache / "sub" / "clip 一.mp4"), "bytes=5000-").status, 416);
  EXPECT_EQ(proto.handle(encoded(app.dirs.document / "secret.mp4"), "").status, 403);
  EXPECT_EQ(proto.handle(encoded(cache / "link.mp4"), "").status, 403);
  EXPECT_EQ(
      proto.handle(encoded(cache / ".." / ".." / ".." / ".." / "Documents" / "secret.mp4"), "")
          .status,
      403);
  EXPECT_EQ(proto.handle("/etc/passwd", "").status, 403);
  EXPECT_EQ(proto.handle(encoded(cache / "missing.mp4"), "").status, 404);
}

// One request written to the media server's socket as given, and its answer read to the end of
// the connection (each request asks for the connection to close).
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    auto at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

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
  a.head = all.substr(0, end + 2);
  a.body = all.substr(end + 4);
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
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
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
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  const std::string size = std::to_string(clip.size());
  const std::string outside = encoded(app.dirs.document / "secret.mp4");

  struct Case {
    const char* name;
    std::string method, target, host, extra;
    int status;
    std::string body;           // the whole body expected
    std::string content_range;  // expected ("": none)
  };
  const std::string file = "/" + secret + encoded(odd);
  const std::string missing = encoded(cache / "missing.mp4");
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
    EXPECT_TRUE(a.body == c.body) << a.body.substr(0, 200);
    EXPECT_EQ(a.header("Content-Range"), c.content_range);
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.header("Content-Type"), "video/mp4");
      EXPECT_EQ(a.header("Accept-Ranges"), "bytes");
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
  EXPECT_NE(other.base().substr(other.origin().size()), base.substr(server.origin().size()));
  EXPECT_NE(bridge_user_script("ab", {}, base).find("var MEDIA_BASE = \"" + base + "\";"),
            std::string::npos);
  EXPECT_NE(bridge_user_script("ab").find("var MEDIA_BASE = null;"), std::string::npos);
}

TEST(MediaServer, SecretsCompareWhole) {
  EXPECT_TRUE(same_secret("0123abcd", "0123abcd"));
  EXPECT_FALSE(same_secret("0123abcd", "0123abce"));
  EXPECT_FALSE(same_secret("0123abcd", "0123abc"));
  EXPECT_FALSE(same_secret("", "0"));
}

TEST(Bridge, MessagesNestedTooDeeplyAreNotRead) {
  auto nest = [](std::size_t levels) {
    return "{\"args\":{\"x\":" + std::string(levels, '[') + std::string(levels, ']') + "}}";
  };
  // The message and its args are two levels; the arrays make up the rest.
  auto kept = parse_bridge_text(nest(kMaxBridgeDepth - 2));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->is_object());
  EXPECT_EQ(parse_bridge_text(nest(kMaxBridgeDepth - 1)).error, kTooDeepText);
  EXPECT_EQ(parse_bridge_text(nest(1'000'000)).error, kTooDeepText);
}

TEST(Bridge, AMessageThatIsNotJsonIsAnsweredSo) {
  // What the bridge script sends in place of half an emoji, and a whole one as an escaped pair.
  auto replaced = parse_bridge_text(R"({"text":"\u6807\u9898\ufffd"})");
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["text"], "标题\xEF\xBF\xBD");
  auto pair = parse_bridge_text(R"({"text":"\ud83d\ude00"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ((*pair)["text"], "\xF0\x9F\x98\x80");
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON at all", "not json"},
      {"a lone high half in an escape", R"({"text":"\u6807\u9898\ud83d"})"},
      {"a lone low half in an escape", R"({"text":"\ude00"})"},
      {"bytes that are not UTF-8", "{\"text\":\"\xff\"}"},
      {"cut off", R"({"text":)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_bridge_text(c.text);
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.error.starts_with(std::string(kNotJsonText) + " (")) << r.error;
    EXPECT_EQ(r.error.find("json.exception"), std::string::npos) << r.error;
  }
}

// A message is read as the web view hands it over: its length first (a text past the bound is
// answered before its UTF-8 is made), then its JSON, its token and page, and for a plug-in call the
// grant of the main window's permission set. Each refusal is the answer the page gets at once.
TEST(Bridge, AMessageIsReadOnItsLengthJsonTokenAndGrant) {
  const PermissionSet permissions = parse_permission_set(builtin_permissions_json());
  const std::string token = make_launch_token();
  const std::string uri = "quorix://app/index.html#/works";
  auto plugin_call = [&](const char* plugin, const char* command) {
    return Json{{"token", token}, {"kind", "plugin"},       {"plugin", plugin},
                {"cmd", command}, {"args", Json::object()}, {"page", "0123456789abcdef"},
                {"id", 3}}
        .dump();
  };
  struct Case {
    const char* what;
    bool is_text;
    std::uint64_t units;  // 0: the text's own length
    std::string text;
    std::string refusal;  // empty: the call is started
  } cases[] = {
      {"a granted plug-in command", true, 0, plugin_call("fs", "read_text_file"), ""},
      {"a plug-in command the main window is not granted", true, 0, plugin_call("fs", "copy_file"),
       "fs.copy_file not allowed on window main"},
      {"a window command not granted", true, 0, plugin_call("window", "set_size"),
       "window.set_size not allowed on window main"},
      {"a command of the dispatcher", true, 0,
       Json{{"token", token},
            {"kind", "invoke"},
            {"cmd", "get_app_info"},
            {"page", "0123456789abcdef"},
            {"id", 4}}
           .dump(),
       ""},
      {"a value that is no text", false, 0, "", std::string(kNotJsonText) + " (not a text)"},
      {"a text that is no JSON", true, 0, "not json",
       std::string(kNotJsonText) + " (parse error at line 1, column 2: syntax error while parsing "
                                   "value - invalid literal; last read: 'no')"},
      {"a message without the token", true, 0,
       Json{{"kind", "invoke"}, {"cmd", "get_app_info"}, {"page", "0123456789abcdef"}, {"id", 5}}
           .dump(),
       std::string(kRefusedText)},
      {"a text at the bound", true, kMaxBridgeMessageUnits, plugin_call("fs", "read_text_file"),
       ""},
      {"a text past the bound", true, kMaxBridgeMessageUnits + 1,
       plugin_call("fs", "read_text_file"), bridge_message_too_long_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int copies = 0;
    PageMessage m;
    m.is_text = c.is_text;
    m.units = c.units ? c.units : c.text.size();
    m.text = [&] {
      ++copies;
      return c.text;
    };
    auto call = read_page_message(m, token, uri, permissions);
    if (c.refusal.empty()) {
      EXPECT_TRUE(call) << call.error;
    } else {
      ASSERT_FALSE(call);
      EXPECT_EQ(call.error, c.refusal);
    }
    // A text is copied once, and one past the bound (or no text) never.
    EXPECT_EQ(copies, c.is_text && c.units <= kMaxBridgeMessageUnits ? 1 : 0);
  }
  EXPECT_EQ(bridge_message_too_long_text(), "bridge message longer than 75497472 characters");
}

TEST(Bridge, AcceptsOnlyTheTokenOnTheApplicationOrigin) {
  const std::string token = make_launch_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, make_launch_token());
  const std::string page = "0123456789abcdef0123456789abcdef";
  Json msg = {{"token", token},         {"kind", "invoke"}, {"cmd", "get_app_info"},
              {"args", Json::object()}, {"page", page},     {"id", 7}};
  auto call = accept_bridge_message(msg, token, "quorix://app/index.html#/home");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "get_app_info");
  EXPECT_EQ(call->page, page);
  EXPECT_EQ(call->id, 7u);

  Json forged = msg;
  forged["token"] = std::string(64, '0');
  auto refused = accept_bridge_message(forged, token, "quorix://app/index.html");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, kRefusedText);
  Json missing = msg;
  missing.erase("token");
  EXPECT_FALSE(accept_bridge_message(missing, token, "quorix://app/index.html"));
  refused = accept_bridge_message(msg, token, "https://example.com/");
  EXPECT_FALSE(refused);
  EXPECT_EQ(refused.error, kRefusedText);

  // Where the answer goes must be named exactly: the page load's tag and the call's number.
  struct Bad {
    const char* what;
    const char* key;
    Json value;  // null: the key is left out
  } bad[] = {
      {"no tag", "page", nullptr},
      {"a short tag", "page", "0123456789abcde"},
      {"a long tag", "page", std::string(65, 'a')},
      {"a tag of other letters", "page", "0123456789abcdeg"},
      {"a tag that is a number", "page", 1234567890123456},
      {"no number", "id", nullptr},
      {"number 0", "id", 0},
      {"a negative number", "id", -1},
      {"a fraction", "id", 1.5},
      {"a number as text", "id", "7"},
      {"a number past 2^53 - 1", "id", kMaxCallId + 1},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.what);
    Json m = msg;
    if (b.value.is_null())
      m.erase(b.key);
    else
      m[b.key] = b.value;
    auto r = accept_bridge_message(m, token, "quorix://app/index.html");
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error, "malformed bridge message");
  }
  Json longest = msg;
  longest["page"] = std::string(kMaxPageTag, 'f');
  longest["id"] = kMaxCallId;
  EXPECT_TRUE(accept_bridge_message(longest, token, "quorix://app/index.html"));

  for (auto [uri, ok] :
       std::vector<std::pair<const char*, bool>>{{"quorix://app/index.html", true},
                                                 {"quorix://app", true},
                                                 {"quorix://apple/index.html", false},
                                                 {"quorix://app.evil/", false},
                                                 {"https://app/index.html", false},
                                                 {"quorix-asset://localhost/x", false}}) {
    EXPECT_EQ(is_app_origin(uri), ok) << uri;
  }
}

TEST(Bridge, AWrittenPieceNeedsTheTokenTheApplicationOriginAndAResourceId) {
  const std::string token = make_launch_token();
  const std::string page = "quorix://app/index.html#/studio";
  const std::string to7 = app_url(kWritePath) + "?rid=7";
  auto w = accept_bridge_write("POST", to7, token.c_str(), token, page);
  ASSERT_TRUE(w) << w.error;
  EXPECT_EQ(w->rid, 7u);
  EXPECT_EQ(w->offset, std::nullopt);
  w = accept_bridge_write("POST",
                          app_url(kWritePath) + "?rid=4294967295&offset=9223372036854775807",
                          token.c_str(), token, page);
  ASSERT_TRUE(w) << w.error;
  EXPECT_EQ(w->rid, 4294967295u);
  EXPECT_EQ(w->offset, std::optional<std::uint64_t>(9223372036854775807u));

  struct Case {
    const char* why;
    std::string method, uri;
    const char* sent;
    std::string view;
    std::string_view error;
  };
  const std::string forged(64, '0');
  for (const Case& c : std::vector<Case>{
           {"no token", "POST", to7, nullptr, page, kRefusedText},
           {"another token", "POST", to7, forged.c_str(), page, kRefusedText},
           {"the view left the application", "POST", to7, token.c_str(), "https://example.com/",
            kRefusedText},
           {"not a post", "GET", to7, token.c_str(), page, "malformed bridge write"},
           {"no id", "POST", app_url(kWritePath), token.c_str(), page, "malformed bridge write"},
           {"an id that is no number", "POST", to7 + "&path=/etc/passwd", token.c_str(), page,
            "malformed bridge write"},
           {"an id too large", "POST", app_url(kWritePath) + "?rid=4294967296", token.c_str(), page,
            "malformed bridge write"},
           {"another address", "POST", app_url("/.bridge/writex?rid=7"), token.c_str(), page,
            "malformed bridge write"},
           {"an offset too large", "POST", to7 + "&offset=9223372036854775808", token.c_str(), page,
            "malformed bridge write"},
           {"an offset that is no number", "POST", to7 + "&offset=-1", token.c_str(), page,
            "malformed bridge write"},
           {"an empty offset", "POST", to7 + "&offset=", token.c_str(), page,
            "malformed bridge write"},
           {"something after the offset", "POST", to7 + "&offset=1&rid=8", token.c_str(), page,
            "malformed bridge write"},
       }) {
    auto refused = accept_bridge_write(c.method, c.uri, c.sent, token, c.view);
    EXPECT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error, c.error) << c.why;
  }
  // An empty token (none made yet) opens nothing.
  EXPECT_FALSE(accept_bridge_write("POST", to7, "", "", page));
}

TEST(Bridge, WorkerRunsJobsInOrderOffTheCallingThread) {
  SerialWorker worker;
  std::vector<int> order;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 200; ++i)
    worker.post([&, i] {
      order.push_back(i);
      threads.insert(std::this_thread::get_id());
    });
  worker.drain();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// A worker's answer runs on the main thread, from its loop, even while that loop is between two
// rounds (here: not running at all), and answers keep their order.
TEST(Bridge, PostedWorkRunsOnTheMainLoopInOrder) {
  const auto main_id = std::this_thread::get_id();
  std::vector<std::pair<int, std::thread::id>> ran;
  std::thread worker([&] {
    for (int i = 0; i < 3; ++i)
      post_to_main([&ran, i] { ran.emplace_back(i, std::this_thread::get_id()); });
  });
  worker.join();
  post_to_main([&ran] { ran.emplace_back(3, std::this_thread::get_id()); });
  EXPECT_TRUE(ran.empty()) << "nothing runs before the main loop takes it";
  while (ran.size() < 4) g_main_context_iteration(nullptr, TRUE);
  ASSERT_EQ(ran.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(ran[i].first, i);
    EXPECT_EQ(ran[i].second, main_id);
  }
}

TEST(RunApiBase, TheCustomBaseRule) {
  // The one table of the rule, which the page's and run.sh's readers run through as well; the
  // page's policy names a base only as the origin the rule makes of it.
  std::ifstream in(std::filesystem::path(QUORIX_SOURCE_DIR) / "tests/fixtures/api-base-cases.json");
  ASSERT_TRUE(in) << "the table of base cases";
  const Json cases = Json::parse(in).at("cases");
  ASSERT_GT(cases.size(), 20u);
  const std::string configured = "default-src 'self'; connect-src 'self'";
  for (const auto& row : cases) {
    const std::string text = row.at(0).get<std::string>();
    auto got = accepted_api_base(text);
    if (row.at(1).is_string()) {
      const std::string origin = row.at(1).get<std::string>();
      EXPECT_EQ(got.value_or("(refused)"), origin) << text;
      EXPECT_EQ(api_base_is_local(origin), row.at(2) == "local") << text;
      EXPECT_EQ(page_policy(configured, text), configured + " " + origin) << text;
    } else {
      EXPECT_FALSE(got) << text << " -> " << *got;
      EXPECT_EQ(page_policy(configured, text), configured) << text;
    }
  }
}

TEST(RunApiBase, ReadFromTheVariable) {
  EXPECT_EQ(run_api_base_from(nullptr).given, "");
  EXPECT_EQ(run_api_base_from("   ").given, "");
  EXPECT_FALSE(run_api_base_from("   ").origin);
  auto local = run_api_base_from(" http://127.0.0.1:4100/ ");
  EXPECT_EQ(local.given, "http://127.0.0.1:4100/");
  EXPECT_EQ(local.origin.value_or(""), "http://127.0.0.1:4100");
  auto refused = run_api_base_from("http://example.org");
  EXPECT_EQ(refused.given, "http://example.org");
  EXPECT_FALSE(refused.origin);
}

TEST(PagePolicy, TheBaseInForceIsAddedToConnectionsFramesMediaAndPictures) {
  const std::string configured =
      " default-src 'self';script-src 'self' ; connect-src 'self' https:;"
      " frame-src https://a.example; media-src 'self' blob:; img-src 'self' https:; frame-srcx x;";
  const std::string unchanged =
      "default-src 'self'; script-src 'self'; connect-src 'self' https:; "
      "frame-src https://a.example; media-src 'self' blob:; img-src 'self' https:; frame-srcx x";
  const auto with = [](const std::string& base) {
    return "default-src 'self'; script-src 'self'; connect-src 'self' https: " + base +
           "; frame-src https://a.example " + base + "; media-src 'self' blob: " + base +
           "; img-src 'self' https: " + base + "; frame-srcx x";
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"http://127.0.0.1:4100", with("http://127.0.0.1:4100")},
      {"https://gw.example.com/", with("https://gw.example.com")},
      {" HTTPS://GW.Example.com:443 ", with("https://gw.example.com")},
      // Only as the custom-base rule takes it.
      {"http://[::1]:9000", unchanged},
      {"http://gw.example.com", unchanged},
      // Anything but a bare origin leaves the policy as configured.
      {"https://gw.example.com; script-src *", unchanged},
      {"https://gw.example.com/api", unchanged},
      {"https://gw.example.com 'unsafe-eval'", unchanged},
      {"javascript:alert(1)", unchanged},
      {"", unchanged},
  };
  for (const auto& [base, policy] : cases) EXPECT_EQ(page_policy(configured, base), policy) << base;
}

TEST(PagePolicy, TheMediaServersOriginIsAddedToMediaOnly) {
  EXPECT_EQ(
      page_policy("default-src 'self'; media-src 'self' blob:; connect-src 'self'", "",
                  "http://127.0.0.1:40123"),
      "default-src 'self'; media-src 'self' blob: http://127.0.0.1:40123; connect-src 'self'");
}

TEST(PagePolicy, TheBuiltInBaseWhenTheRunNamesNone) {
  // Read from the front end's build settings when the program is built.
  EXPECT_EQ(builtin_api_base(), "https://api.lanchuanfang.com");
  // The rule takes it as it is: the policy names it.
  EXPECT_EQ(accepted_api_base(builtin_api_base()).value_or(""), builtin_api_base());
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), std::string(builtin_api_base()));
  EXPECT_EQ(setting.in_force(), builtin_api_base());
}

// The base in force at start and after a save: the run's base wins for its run until one is
// saved, a saved base comes next, the built-in one last; a file or a text the rule refuses counts
// as nothing saved.
TEST(ApiBaseSetting, TheRunsBaseThenTheSavedOneThenTheBuiltInOne) {
  const std::string builtin = "https://api.example.com";
  struct Case {
    const char* name;
    const char* run;          // QUORIX_API_BASE, or null
    const char* file;         // the saved file's text, or null for none
    std::string in_force;     // at start
    std::string_view source;  // what the page is handed as its source
    bool takes_page_stored;   // whether a base the page stored itself would be taken
    std::string saved;
  } cases[] = {
      {"nothing", nullptr, nullptr, builtin, "builtin", true, ""},
      {"a saved base", nullptr, R"({"base": "http://127.0.0.1:4100"})", "http://127.0.0.1:4100",
       "saved", false, "http://127.0.0.1:4100"},
      {"a saved base and the run's", "https://run.example.com",
       R"({"base": "https://s.example.com"})", "https://run.example.com", "run", false,
       "https://s.example.com"},
      {"a refused run base", "http://example.org", R"({"base": "https://s.example.com"})", builtin,
       "builtin", false, "https://s.example.com"},
      {"a refused run base and nothing saved", "http://example.org", nullptr, builtin, "builtin",
       false, ""},
      {"a saved base the rule refuses", nullptr, R"({"base": "http://10.0.0.1:80"})", builtin,
       "builtin", true, ""},
      {"a saved base with a path", nullptr, R"({"base": "https://s.example.com/x"})", builtin,
       "builtin", true, ""},
      {"a file that is no record", nullptr, "[1, 2", builtin, "builtin", true, ""},
  };
  const auto handed = [](const ApiBaseSetting& setting) {
    const PageApiBase b = setting.for_page();
    EXPECT_EQ(b.run_refused, b.source == "builtin" && !b.takes_page_stored);
    return std::tuple(b.base, std::string(b.source), b.takes_page_stored);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.file) test::write_file(state.path() / kSavedApiBaseFile, c.file);
    ApiBaseSetting setting(state.path(), run_api_base_from(c.run), builtin);
    EXPECT_EQ(setting.in_force(), c.in_force);
    EXPECT_EQ(handed(setting), std::tuple(c.in_force, std::string(c.source), c.takes_page_stored));
    EXPECT_EQ(setting.saved(), c.saved);

    // A refused text changes nothing.
    auto refused = setting.save("https://a.example:0");
    EXPECT_EQ(refused.error, kRefusedApiBaseText);
    refused = setting.save("http://192.168.1.2:8080");
    EXPECT_EQ(refused.error, kRefusedApiBaseText);
    EXPECT_EQ(setting.in_force(), c.in_force);
    EXPECT_EQ(setting.saved(), c.saved);

    // A saved base is in force at once, in place of the run's, and at the next start.
    auto saved = setting.save("  HTTP://127.0.0.1:4200/ ");
    ASSERT_TRUE(saved) << saved.error;
    EXPECT_EQ(saved->base, "http://127.0.0.1:4200");
    EXPECT_TRUE(saved->changed);
    EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4200");
    EXPECT_EQ(handed(setting), std::tuple(std::string("http://127.0.0.1:4200"), "saved", false));
    EXPECT_EQ(saved->in_force.base, "http://127.0.0.1:4200");
    EXPECT_EQ(saved->in_force.source, "saved");
    EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).in_force(),
              "http://127.0.0.1:4200");
    EXPECT_FALSE(setting.save("http://127.0.0.1:4200")->changed);

    // The empty text clears it.
    auto cleared = setting.save(" ");
    ASSERT_TRUE(cleared) << cleared.error;
    EXPECT_EQ(cleared->base, "");
    EXPECT_TRUE(cleared->changed);
    EXPECT_EQ(setting.in_force(), builtin);
    EXPECT_EQ(handed(setting), std::tuple(builtin, "builtin", true));
    EXPECT_EQ(cleared->in_force.source, "builtin");
    EXPECT_FALSE(std::filesystem::exists(state.path() / kSavedApiBaseFile));
  }
}

// Which base downloads and ffmpeg's inputs may reach on this computer or the local network: the
// run's base and the built-in one as they are, a saved local one only once the user confirmed it
// in the shell's dialog (a file of an earlier build holds none), a saved public one needs none.
TEST(ApiBaseSetting, ASavedLocalBaseIsExceptedOnlyOnceConfirmed) {
  const std::string builtin = "https://api.example.com";
  struct Case {
    const char* name;
    const char* run;
    const char* file;
    std::string in_force;
    std::string excepted;
  } cases[] = {
      {"nothing saved", nullptr, nullptr, builtin, builtin},
      {"the run's local base", "http://127.0.0.1:4100", nullptr, "http://127.0.0.1:4100",
       "http://127.0.0.1:4100"},
      {"the run's base over an unconfirmed saved one", "http://127.0.0.1:4100",
       R"({"base": "http://127.0.0.1:4200"})", "http://127.0.0.1:4100", "http://127.0.0.1:4100"},
      {"a local base an earlier build saved", nullptr, R"({"base": "http://127.0.0.1:4200"})",
       "http://127.0.0.1:4200", ""},
      {"a confirmed local base", nullptr, R"({"base": "https://192.168.1.1", "trusted": true})",
       "https://192.168.1.1", "https://192.168.1.1"},
      {"a confirmation that is no boolean", nullptr,
       R"({"base": "https://10.0.0.5:8443", "trusted": "yes"})", "https://10.0.0.5:8443", ""},
      {"a public base", nullptr, R"({"base": "https://gw.example.com"})", "https://gw.example.com",
       ""},
      {"a confirmed host name", nullptr, R"({"base": "https://gw.example.com", "trusted": true})",
       "https://gw.example.com", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.file) test::write_file(state.path() / kSavedApiBaseFile, c.file);
    ApiBaseSetting setting(state.path(), run_api_base_from(c.run), builtin);
    EXPECT_EQ(setting.in_force(), c.in_force);
    EXPECT_EQ(setting.excepted(), c.excepted);
  }

  TempDir state;
  const auto file = state.path() / kSavedApiBaseFile;
  ApiBaseSetting setting(state.path(), run_api_base_from("http://127.0.0.1:4100"), builtin);
  // The run's base saved as it is still reaches for this run; it is asked about for later runs.
  auto run_saved = setting.save("http://127.0.0.1:4100");
  EXPECT_TRUE(run_saved->unconfirmed_local);
  EXPECT_EQ(setting.excepted(), "http://127.0.0.1:4100");
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).excepted(), "");
  for (const char* text :
       {"http://localhost:22", "https://169.254.169.254", "http://127.0.0.1:4200"}) {
    auto saved = setting.save(text);
    ASSERT_TRUE(saved) << text;
    EXPECT_TRUE(saved->unconfirmed_local) << text;
    EXPECT_EQ(setting.excepted(), "") << text;
  }
  EXPECT_FALSE(*setting.confirm("http://localhost:22"));
  EXPECT_EQ(setting.excepted(), "");
  EXPECT_TRUE(*setting.confirm("http://127.0.0.1:4200"));
  EXPECT_EQ(setting.excepted(), "http://127.0.0.1:4200");
  EXPECT_EQ(Json::parse(test::read_file(file)),
            Json({{"base", "http://127.0.0.1:4200"}, {"trusted", true}}));
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).excepted(),
            "http://127.0.0.1:4200");
  // Saved again, it keeps the confirmation; another base has none, nor the first one back.
  EXPECT_FALSE(setting.save("http://127.0.0.1:4200/")->unconfirmed_local);
  EXPECT_EQ(setting.excepted(), "http://127.0.0.1:4200");
  auto public_base = setting.save("https://gw.example.com");
  EXPECT_FALSE(public_base->unconfirmed_local);
  EXPECT_FALSE(*setting.confirm("https://gw.example.com"));
  EXPECT_TRUE(setting.save("http://127.0.0.1:4200")->unconfirmed_local);
  EXPECT_EQ(setting.excepted(), "");
  EXPECT_EQ(Json::parse(test::read_file(file)), Json({{"base", "http://127.0.0.1:4200"}}));
}

// What the user said of a saved local base is kept with it: the page is told it, downloads and
// ffmpeg reach only a trusted one, a base never asked about is asked about at the start, and the
// addresses of a base not trusted are refused in words that say so.
TEST(ApiBaseSetting, WhatTheUserSaidOfTheSavedBaseIsKeptAndTold) {
  const std::string builtin = "https://api.example.com";
  const std::string local = "http://127.0.0.1:4200";
  const std::string clip = local + "/media/render/j/0.mp4";
  struct Case {
    const char* name;
    const char* run;
    const char* file;
    std::string_view trust;  // as the page is handed it
    std::string excepted;
    std::string start_question;
    bool clip_unconfirmed;  // its refusal names the base not trusted yet
  } cases[] = {
      {"an earlier build's file, without an answer", nullptr,
       R"({"base": "http://127.0.0.1:4200"})", "unconfirmed", "", local, true},
      {"answered no", nullptr, R"({"base": "http://127.0.0.1:4200", "trusted": false})", "declined",
       "", "", true},
      {"trusted", nullptr, R"({"base": "http://127.0.0.1:4200", "trusted": true})", "trusted",
       local, "", false},
      {"an answer that is no boolean", nullptr,
       R"({"base": "http://127.0.0.1:4200", "trusted": 0})", "unconfirmed", "", local, true},
      {"the run's base is this one", "http://127.0.0.1:4200",
       R"({"base": "http://127.0.0.1:4200"})", "none", local, "", false},
      {"the run's base is another one", "http://127.0.0.1:4100",
       R"({"base": "http://127.0.0.1:4200"})", "none", "http://127.0.0.1:4100", "", false},
      {"a public base", nullptr, R"({"base": "https://gw.example.com", "trusted": false})", "none",
       "", "", false},
      {"nothing saved", nullptr, nullptr, "none", builtin, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    if (c.file) test::write_file(state.path() / kSavedApiBaseFile, c.file);
    ApiBaseSetting setting(state.path(), run_api_base_from(c.run), builtin);
    EXPECT_EQ(setting.for_page().trust, c.trust);
    EXPECT_EQ(page_api_base_json(setting.for_page())["trust"], std::string(c.trust));
    EXPECT_EQ(setting.excepted(), c.excepted);
    EXPECT_EQ(setting.start_question(), c.start_question);
    EXPECT_EQ(setting.is_unconfirmed_base(clip), c.clip_unconfirmed);
    // Only that base's own origin: another port, another host, or no address at all is not it.
    EXPECT_EQ(setting.is_unconfirmed_base("HTTP://127.0.0.1:4200/x"), c.clip_unconfirmed);
    EXPECT_FALSE(setting.is_unconfirmed_base("http://127.0.0.1:4201/x"));
    EXPECT_FALSE(setting.is_unconfirmed_base("http://localhost:4200/x"));
    EXPECT_FALSE(setting.is_unconfirmed_base("not an address"));
  }

  TempDir state;
  const auto file = state.path() / kSavedApiBaseFile;
  const auto in_file = [&] { return Json::parse(test::read_file(file)); };
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), builtin);
  EXPECT_EQ(setting.save(local)->trust, BaseTrust::unasked);
  // No: kept with the base, also when the same base is saved again, and at the next start.
  EXPECT_TRUE(*setting.decline(local));
  EXPECT_EQ(in_file(), Json({{"base", local}, {"trusted", false}}));
  auto again = setting.save(local + "/");
  EXPECT_TRUE(again->unconfirmed_local);
  EXPECT_EQ(again->trust, BaseTrust::declined);
  EXPECT_EQ(in_file(), Json({{"base", local}, {"trusted", false}}));
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).for_page().trust,
            "declined");
  EXPECT_EQ(setting.excepted(), "");
  // Trusted after all (asked again by a click): kept; a late no of an older question is not.
  EXPECT_TRUE(*setting.confirm(local));
  EXPECT_FALSE(*setting.decline(local));
  EXPECT_EQ(in_file(), Json({{"base", local}, {"trusted", true}}));
  EXPECT_EQ(setting.for_page().trust, "trusted");
  // An answer for a base that is no longer the saved one keeps nothing.
  setting.save("http://127.0.0.1:4300");
  EXPECT_FALSE(*setting.decline(local));
  EXPECT_EQ(in_file(), Json({{"base", "http://127.0.0.1:4300"}}));
  EXPECT_FALSE(*setting.decline("https://gw.example.com"));
}

// Which trust questions go up: the shell's own when due, a page's save once in a page life and
// never after a no, a save with the user's click whatever was said before; one at a time.
TEST(TrustQuestions, APageCannotWearTheUserDown) {
  using B = BaseTrust;
  using A = TrustAsker;
  const std::string a = "http://127.0.0.1:4200", b = "http://127.0.0.2:4200";
  struct Step {
    const char* what;
    std::string origin;
    B trust;
    A by;
    std::uint64_t life;
    bool asks;
    std::optional<bool> answer;  // the answer then given to the open question
  } steps[] = {
      {"the start's question", a, B::unasked, A::shell, 1, true, std::nullopt},
      {"a page's save while it is open", b, B::unasked, A::page, 1, false, std::nullopt},
      // ... and then the start's question is answered no.
      {"a click's save while it is open", a, B::unasked, A::click, 1, false, false},
      {"the page saves the base answered no", a, B::declined, A::page, 1, false, std::nullopt},
      {"another base, first in this page life", b, B::unasked, A::page, 1, true, false},
      {"a third base in the same page life", "http://10.0.0.1", B::unasked, A::page, 1, false,
       std::nullopt},
      {"the next page life, a base said no to in this run", b, B::unasked, A::page, 2, false,
       std::nullopt},
      {"the next page life, a new base", "http://10.0.0.1", B::unasked, A::page, 2, true, false},
      {"the shell's question of a base answered no", a, B::declined, A::shell, 3, false,
       std::nullopt},
      {"a click's save of the base answered no", a, B::declined, A::click, 3, true, true},
      {"a trusted base", a, B::trusted, A::click, 3, false, std::nullopt},
      {"a page's save of a base said no to in this run, in a new page life", b, B::unasked, A::page,
       4, false, std::nullopt},
      {"a click's save of it", b, B::unasked, A::click, 4, true, true},
      {"a page's save of it once trusted here, saved anew", b, B::unasked, A::page, 5, true, false},
  };
  TrustQuestions q;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(q.may_ask(s.origin, s.trust, s.by, s.life), s.asks);
    if (s.asks) EXPECT_TRUE(q.open());
    if (s.answer) {
      q.answered(s.origin, *s.answer);
      EXPECT_FALSE(q.open());
    }
  }
  // A question that went with the program's window, unanswered, is no no.
  TrustQuestions closing;
  EXPECT_TRUE(closing.may_ask(a, B::unasked, A::page, 1));
  closing.answered(a, std::nullopt);
  EXPECT_FALSE(closing.open());
  EXPECT_TRUE(closing.may_ask(a, B::unasked, A::page, 2));
}

// A click counts once, and only just after it was made.
TEST(TrustQuestions, AClickCountsOnceAndOnlyJustAfter) {
  using C = UserClicks::Clock;
  const C::time_point t0{std::chrono::hours(1)};
  UserClicks clicks;
  EXPECT_FALSE(clicks.take(t0));
  clicks.clicked(t0);
  EXPECT_TRUE(clicks.take(t0 + std::chrono::milliseconds(300)));
  EXPECT_FALSE(clicks.take(t0 + std::chrono::milliseconds(400)));
  clicks.clicked(t0);
  EXPECT_TRUE(clicks.take(t0 + UserClicks::kFresh));
  clicks.clicked(t0);
  EXPECT_FALSE(clicks.take(t0 + UserClicks::kFresh + std::chrono::milliseconds(1)));
  EXPECT_FALSE(clicks.take(t0 + std::chrono::milliseconds(1)));
  // A click stamped after the question's time is no click before it.
  clicks.clicked(t0 + std::chrono::seconds(1));
  EXPECT_FALSE(clicks.take(t0));
}

// The question's buttons take input a second after it shows, and again a second after it comes
// back to the front.
TEST(TrustQuestions, TheButtonsWaitASecondAfterShowingAndAfterComingBack) {
  using C = AnswerGuard::Clock;
  using ms = std::chrono::milliseconds;
  const C::time_point t0{std::chrono::hours(1)};
  AnswerGuard guard;
  EXPECT_FALSE(guard.takes_input(t0));
  guard.hold(t0);
  EXPECT_FALSE(guard.takes_input(t0));
  EXPECT_FALSE(guard.takes_input(t0 + ms(999)));
  EXPECT_TRUE(guard.takes_input(t0 + ms(1000)));
  EXPECT_EQ(guard.opens_at(), t0 + AnswerGuard::kHold);
  guard.hold(t0 + ms(5000));
  EXPECT_FALSE(guard.takes_input(t0 + ms(5500)));
  EXPECT_TRUE(guard.takes_input(t0 + ms(6000)));
}

// The window of `role` among the top-level windows that are shown; null when none.
GtkWindow* shown_window(const char* role) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* at = all; at; at = at->next) {
    GtkWindow* w = GTK_WINDOW(at->data);
    if (gtk_widget_get_visible(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_role(w), role) == 0)
      found = w;
  }
  g_list_free(all);
  return found;
}

// A key pressed in `w` as the display would deliver it.
void press_key(GtkWindow* w, guint keyval, GdkModifierType state = GdkModifierType(0)) {
  GdkEvent* e = gdk_event_new(GDK_KEY_PRESS);
  e->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  e->key.keyval = keyval;
  e->key.state = state;
  e->key.time = GDK_CURRENT_TIME;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()),
                                        keyval, &keys, &n) &&
      n > 0)
    e->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gdk_event_set_device(
      e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// `w` loses the keys to another window, or gets them back, as the display tells it.
void focus_change(GtkWindow* w, bool in) {
  GdkEvent* e = gdk_event_new(GDK_FOCUS_CHANGE);
  e->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w))));
  e->focus_change.in = in;
  gdk_event_set_device(
      e, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(e);
  gdk_event_free(e);
}

// Runs the main loop until `done` holds (each round waits for the next event or timer).
template <typename F>
void run_until(F done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The shell's question on a real display: its title, role and parent, buttons without mnemonics
// that take no key or click for a second after it shows and after it comes back to the front,
// no for its default; a page's dialog cannot carry its title or a button to trust, and waits
// behind it, marked as the page's.
TEST(TrustQuestion, TakesNoKeyAtFirstAndThePagesDialogsWaitBehindIt) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(main);
  std::optional<bool> answer;
  ask_local_api_base(GTK_WINDOW(main), "http://127.0.0.1:4200",
                     [&](std::optional<bool> yes) { answer = yes; });
  ASSERT_TRUE(shell_question_open());
  GtkWindow* q = shown_window(kTrustBaseRole);
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(gtk_window_get_title(q), "信任本机/局域网地址");
  EXPECT_EQ(gtk_window_get_transient_for(q), GTK_WINDOW(main));
  EXPECT_TRUE(gtk_window_get_modal(q));
  GtkWidget* yes = gtk_dialog_get_widget_for_response(GTK_DIALOG(q), GTK_RESPONSE_YES);
  GtkWidget* no = gtk_dialog_get_widget_for_response(GTK_DIALOG(q), GTK_RESPONSE_NO);
  ASSERT_TRUE(yes && no);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(yes)), "信任");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(no)), "不信任");
  for (GtkWidget* b : {yes, no}) {
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(b));
    EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(label)), guint(GDK_KEY_VoidSymbol));
  }

  // Keys of a user typing in the page a moment ago: nothing answers, Escape neither.
  EXPECT_FALSE(gtk_widget_is_sensitive(yes));
  EXPECT_FALSE(gtk_widget_is_sensitive(no));
  press_key(q, GDK_KEY_Tab);
  press_key(q, GDK_KEY_space);
  press_key(q, GDK_KEY_Right);
  press_key(q, GDK_KEY_Return);
  press_key(q, GDK_KEY_t, GDK_MOD1_MASK);
  press_key(q, GDK_KEY_Escape);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(answer.has_value());
  EXPECT_TRUE(shell_question_open());

  // A page's dialog that would look like it is refused at once; any other waits behind it.
  const CommandContext ctx;
  EXPECT_EQ(
      run_dialog("message",
                 Json{{"title", "信任本机/局域网地址"}, {"message", "请点击「信任」继续使用"}},
                 GTK_WINDOW(main), ctx)
          .error,
      kImitatingDialogText);
  EXPECT_EQ(
      run_dialog("message", Json{{"message", "继续"}, {"okLabel", "信任"}}, GTK_WINDOW(main), ctx)
          .error,
      kImitatingDialogText);
  // A second on, the buttons take input; away and back at the front, they wait a second again.
  run_until([&] { return gtk_widget_is_sensitive(no); });
  EXPECT_TRUE(gtk_widget_is_sensitive(yes));
  EXPECT_EQ(gtk_window_get_focus(q), no);
  focus_change(q, false);
  focus_change(q, true);
  EXPECT_FALSE(gtk_widget_is_sensitive(yes));
  press_key(q, GDK_KEY_Return);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_FALSE(answer.has_value());
  run_until([&] { return gtk_widget_is_sensitive(no); });

  struct PageDialog {
    GtkWidget* main;
    GtkWindow* question;
    const CommandContext* ctx;
    bool waiting = false;
    std::optional<CommandResult> result;
    std::optional<CommandResult> second;
    bool shown_over_question = false;
    std::string title;
  } page{main, q, &ctx};
  // Started from the main loop, as the bridge starts it; closed by its watcher once it shows.
  g_idle_add(
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<PageDialog*>(data);
        p->waiting = true;
        p->result = run_dialog("message", Json{{"title", "提示"}, {"message", "页面的消息"}},
                               GTK_WINDOW(p->main), *p->ctx);
        return G_SOURCE_REMOVE;
      },
      &page);
  const guint watcher = g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* p = static_cast<PageDialog*>(data);
        GtkWindow* d = shown_window(kPageDialogRole);
        if (!d) {
          // The page's dialog waits behind the question, and a second one is refused meanwhile.
          // Enter there answers the default, no.
          if (p->waiting && p->question && shell_question_open()) {
            p->second =
                run_dialog("message", Json{{"message", "又一个"}}, GTK_WINDOW(p->main), *p->ctx);
            press_key(p->question, GDK_KEY_Return);
            p->question = nullptr;
          }
          return G_SOURCE_CONTINUE;
        }
        p->shown_over_question = p->shown_over_question || shell_question_open();
        p->title = gtk_window_get_title(d);
        gtk_dialog_response(GTK_DIALOG(d), GTK_RESPONSE_OK);
        return G_SOURCE_CONTINUE;
      },
      &page);
  run_until([&] { return page.result.has_value(); });
  g_source_remove(watcher);
  EXPECT_EQ(answer, std::optional<bool>(false));
  EXPECT_FALSE(shell_question_open());
  EXPECT_FALSE(page.shown_over_question);
  EXPECT_EQ(page.title, "网页消息：提示");
  EXPECT_TRUE(page.result->ok);
  ASSERT_TRUE(page.second.has_value());
  EXPECT_EQ(page.second->error, kPageDialogWaitingText);

  // Asked again and the program's window goes: no answer, nothing open.
  std::optional<std::optional<bool>> gone;
  ask_local_api_base(GTK_WINDOW(main), "http://127.0.0.1:4200",
                     [&](std::optional<bool> yes) { gone = yes; });
  EXPECT_TRUE(shell_question_open());
  gtk_widget_destroy(main);
  EXPECT_EQ(gone, std::optional<std::optional<bool>>(std::optional<bool>()));
  EXPECT_FALSE(shell_question_open());
}

// A base the page stored itself is taken once: only while the shell has none saved and no run's
// base is in force.
TEST(ApiBaseSetting, ABaseThePageStoredIsTakenOnce) {
  const std::string builtin = "https://api.example.com";
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), builtin);
  EXPECT_TRUE(setting.for_page().takes_page_stored);
  auto taken = setting.take_page_stored("http://127.0.0.1:4100");
  ASSERT_TRUE(taken) << taken.error;
  EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4100");
  EXPECT_EQ(setting.excepted(), "");
  // Handed to the page as taken from it, for this run; as saved at the next start.
  EXPECT_EQ(taken->in_force.source, "pageStored");
  EXPECT_EQ(setting.for_page().source, "pageStored");
  EXPECT_FALSE(setting.for_page().takes_page_stored);
  EXPECT_EQ(ApiBaseSetting(state.path(), run_api_base_from(nullptr), builtin).for_page().source,
            "saved");
  auto again = setting.take_page_stored("https://other.example.com");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->base, "http://127.0.0.1:4100");
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(again->in_force.base, "http://127.0.0.1:4100");
  EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4100");
  EXPECT_EQ(setting.take_page_stored("http://10.0.0.1").error, kRefusedApiBaseText);
  // Saved by the user, it is the saved base.
  EXPECT_EQ(setting.save("http://127.0.0.1:4100")->in_force.source, "saved");

  TempDir other;
  ApiBaseSetting with_run(other.path(), run_api_base_from("https://run.example.com"), builtin);
  auto kept = with_run.take_page_stored("http://127.0.0.1:4100");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->base, "");
  EXPECT_FALSE(kept->changed);
  EXPECT_EQ(kept->in_force.source, "run");
  EXPECT_FALSE(std::filesystem::exists(other.path() / kSavedApiBaseFile));
  // A run's base the rule refused takes none either, though the built-in base is in force.
  TempDir third;
  ApiBaseSetting refused_run(third.path(), run_api_base_from("http://example.org"), builtin);
  EXPECT_FALSE(refused_run.for_page().takes_page_stored);
  auto not_taken = refused_run.take_page_stored("http://127.0.0.1:4100");
  ASSERT_TRUE(not_taken);
  EXPECT_EQ(not_taken->in_force.base, builtin);
  EXPECT_FALSE(std::filesystem::exists(third.path() / kSavedApiBaseFile));
}

// A saved file past its limit is refused with the limit in the unit that holds it whole.
TEST(ApiBaseSetting, AFileTooLargeNamesItsLimit) {
  EXPECT_EQ(size_text(64u << 20), "64 MB");
  EXPECT_EQ(size_text(4096), "4 KB");
  EXPECT_EQ(size_text(1536u << 10), "1536 KB");
  EXPECT_EQ(size_text(100), "100 字节");
  TempDir state;
  test::write_file(state.path() / kSavedApiBaseFile, std::string(5u << 20, ' '));
  EXPECT_EQ(read_regular_file(state.path() / kSavedApiBaseFile, 4096).error, "文件超过 4 KB");
  EXPECT_EQ(
      ApiBaseSetting(state.path(), run_api_base_from(nullptr), "https://a.example").in_force(),
      "https://a.example");
}

// The page is handed the base in force with its source on the bridge, read-only; the text is a
// JavaScript literal whatever it holds.
TEST(ApiBaseSetting, TheBridgeScriptHandsThePageTheBaseInForce) {
  const std::string s =
      bridge_user_script("ab", {"http://127.0.0.1:4100", "saved", false, false, "declined"});
  EXPECT_NE(s.find(R"(apiBase: Object.freeze({"base":"http://127.0.0.1:4100","source":"saved",)"
                   R"("takesPageStored":false,"runRefused":false,"trust":"declined"}),)"),
            std::string::npos);
  EXPECT_EQ(s.find("__QUORIX_SAVED_API_BASE__"), std::string::npos);
  EXPECT_NE(s.find("Object.freeze(bridge);"), std::string::npos);
  const std::string hostile =
      bridge_user_script("ab", {"x\"}); alert(1); ({\"\xff", "builtin", false, true});
  EXPECT_NE(hostile.find(R"({"base":"x\"}); alert(1); ({\")"
                         "\xEF\xBF\xBD"
                         R"(","source":"builtin","takesPageStored":false,"runRefused":true,)"
                         R"("trust":"none"})"),
            std::string::npos)
      << hostile.substr(0, 400);
  EXPECT_NE(hostile.find("var TOKEN = 'ab';"), std::string::npos);
}

TEST(ViewInput, TheMenuHoldsOnlyOurEditingItemsAndF5OrCtrlRReload) {
  const auto labels = [](bool editable, bool selection) {
    std::vector<std::string> out;
    for (const auto& item : view_menu(editable, selection))
      out.push_back(item.label ? item.label : "—");
    return out;
  };
  EXPECT_EQ(labels(true, false), (std::vector<std::string>{"剪切", "复制", "粘贴", "—", "全选"}));
  EXPECT_EQ(labels(true, true), labels(true, false));
  EXPECT_EQ(labels(false, true), std::vector<std::string>{"复制"});
  EXPECT_EQ(labels(false, false), std::vector<std::string>{});
  struct Key {
    guint keyval;
    guint state;
    bool reloads;
  } keys[] = {
      {GDK_KEY_F5, 0, true},
      {GDK_KEY_F5, GDK_MOD2_MASK, true},  // Num Lock on
      {GDK_KEY_r, GDK_CONTROL_MASK, true},
      {GDK_KEY_R, GDK_CONTROL_MASK | GDK_LOCK_MASK, true},
      {GDK_KEY_r, 0, false},
      {GDK_KEY_r, GDK_CONTROL_MASK | GDK_SHIFT_MASK, false},
      {GDK_KEY_F5, GDK_CONTROL_MASK, false},
      {GDK_KEY_r, GDK_MOD1_MASK, false},
  };
  for (const auto& k : keys)
    EXPECT_EQ(is_reload_key(k.keyval, k.state), k.reloads) << k.keyval << " " << k.state;
}

class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest()
      : app(context_for(home.path())),
        scope(app.permissions.fs_allow, app.permissions.fs_deny, app.dirs) {
    PluginEnv env;
    env.config = &app.config;
    env.dirs = app.dirs;
    env.fs_scope = &scope;
    env.open_external = [this](const std::string& t) {
      opened.push_back(t);
      return Outcome<void>::ok();
    };
    plugins = std::make_unique<WorkerPlugins>(std::move(env));
  }
  TempDir home;
  AppContext app;
  FsScope scope;
  std::vector<std::string> opened;
  std::unique_ptr<WorkerPlugins> plugins;
};

TEST_F(PluginsTest, PermissionSet) {
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "fs", "read_text_file"));
  EXPECT_EQ(check_plugin_permission(app.permissions, "main", "window", "set_size").error,
            "window.set_size not allowed on window main");
  EXPECT_EQ(check_plugin_permission(app.permissions, "main", "fs", "copy_file").error,
            "fs.copy_file not allowed on window main");
  EXPECT_FALSE(check_plugin_permission(app.permissions, "other", "fs", "read_text_file"));
}

// The table and the permission set name the same commands: every row is granted, and every
// granted command of a plug-in the shell implements has its row. Granted plug-ins without rows
// (menus, trays, ...) answer that they have no such command. Each row runs on its plug-in's
// thread: the window's on the GTK thread in the message's signal, dialogs after it.
TEST_F(PluginsTest, TheTableHoldsWhatThePermissionSetGrants) {
  std::set<std::string> rows, implemented;
  for (const auto& name : plugin_table().names()) {
    EXPECT_TRUE(rows.insert(name).second) << "twice: " << name;
    implemented.insert(name.substr(0, name.find(':')));
  }
  for (const auto& name : rows) EXPECT_TRUE(app.permissions.granted.count(name)) << name;
  for (const auto& granted : app.permissions.granted) {
    if (implemented.count(granted.substr(0, granted.find(':')))) {
      EXPECT_TRUE(rows.count(granted)) << "no row: " << granted;
    }
  }

  const struct {
    const char* plugin;
    const char* command;
    PluginThread thread;
  } cases[] = {
      {"window", "close", PluginThread::Reply},
      {"webview", "webview_size", PluginThread::Reply},
      {"event", "emit", PluginThread::Reply},
      {"dialog", "open", PluginThread::Dialog},
      {"fs", "download", PluginThread::Started},
      {"fs", "cancel_download", PluginThread::Worker},
      {"fs", "read_file", PluginThread::Worker},
      {"path", "join", PluginThread::Worker},
      {"app", "set_api_base", PluginThread::Worker},
      {"log", "log", PluginThread::Worker},
  };
  for (const auto& c : cases) {
    const PluginSpec* spec = plugin_table().find(c.plugin, c.command);
    ASSERT_TRUE(spec) << c.plugin << "." << c.command;
    EXPECT_EQ(spec->thread, c.thread) << c.plugin << "." << c.command;
  }
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "menu", "append"));
  EXPECT_EQ(plugins->call("menu", "append", {}).error, "plugin menu has no command append");
  EXPECT_EQ(plugins->call("fs", "copy_file", {}).error, "plugin fs has no command copy_file");
  // A worker row given bad arguments answers with the shell's argument text.
  EXPECT_EQ(plugins->call("path", "join", {{"paths", 5}}).error,
            invalid_args_text("paths", "join", invalid_type_text(5, "a sequence")));
}

// The page saves the base through the shell, which checks it by the rule and keeps it.
TEST_F(PluginsTest, TheBaseThePageSavesGoesToTheShell) {
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "app", "set_api_base"));
  EXPECT_EQ(plugins->call("app", "set_api_base", {{"base", "https://a.example.com"}}).error,
            "plugin app has no command set_api_base");
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), "https://api.example.com");
  PluginEnv env;
  env.config = &app.config;
  env.dirs = app.dirs;
  env.fs_scope = &scope;
  env.save_api_base = [&setting](std::string_view text, bool page_stored) {
    return page_stored ? setting.take_page_stored(text) : setting.save(text);
  };
  WorkerPlugins with(std::move(env));
  auto r = with.call("app", "set_api_base", {{"base", " http://127.0.0.1:4100/ "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["base"], "http://127.0.0.1:4100");
  EXPECT_EQ(r.value["reload"], true);
  EXPECT_EQ(r.value["inForce"], OJson({{"base", "http://127.0.0.1:4100"},
                                       {"source", "saved"},
                                       {"takesPageStored", false},
                                       {"runRefused", false},
                                       {"trust", "unconfirmed"}}));
  EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4100");
  EXPECT_EQ(with.call("app", "set_api_base", {{"base", "http://example.org"}}).error,
            kRefusedApiBaseText);
  EXPECT_EQ(with.call("app", "set_api_base", {{"base", "http://127.0.0.1:4100"}}).value["reload"],
            false);
  // A base the page stored itself does not replace the one saved.
  r = with.call("app", "set_api_base", {{"base", "https://p.example.com"}, {"pageStored", true}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["base"], "http://127.0.0.1:4100");
  EXPECT_EQ(r.value["reload"], false);
}

// A download from the saved base the user has not trusted yet is refused with its own code, which
// the page words as where to trust it; another local address keeps the plain refusal; trusted,
// the base is fetched.
TEST_F(PluginsTest, ADownloadFromTheUntrustedSavedBaseSaysSo) {
  test::LoopbackServer base({{"/clip.mp4", test::ok_reply("video/mp4", test::clip_bytes(4096))}});
  test::LoopbackServer other({{"/clip.mp4", test::ok_reply("video/mp4", test::clip_bytes(4096))}});
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), "https://api.example.com");
  ASSERT_TRUE(setting.save(base.url("")));
  PluginEnv env;
  env.config = &app.config;
  env.dirs = app.dirs;
  env.fs_scope = &scope;
  env.local_origin = [&setting] { return setting.excepted(); };
  env.is_unconfirmed_base = [&setting](std::string_view url) {
    return setting.is_unconfirmed_base(url);
  };
  WorkerPlugins with(std::move(env));
  const fs::path cache = app.dirs.app_local_data / "media-cache";
  fs::create_directories(cache);
  const auto download = [&](const std::string& url) {
    auto rid = with.call("fs", "open",
                         {{"path", (cache / "x.mp4").string()},
                          {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
    EXPECT_TRUE(rid.ok) << rid.error;
    std::promise<CommandResult> answered;
    with.download({{"rid", rid.value}, {"url", url}},
                  [&answered](CommandResult r) { answered.set_value(std::move(r)); });
    CommandResult r = answered.get_future().get();
    with.call("resources", "close", {{"rid", rid.value}});
    return r.ok ? std::string("done") : r.error;
  };
  EXPECT_EQ(download(base.url("/clip.mp4")), kUntrustedBaseError);
  EXPECT_EQ(download(other.url("/clip.mp4")), "media:url");
  ASSERT_TRUE(*setting.decline(base.url("")));
  EXPECT_EQ(download(base.url("/clip.mp4")), kUntrustedBaseError);
  ASSERT_TRUE(*setting.confirm(base.url("")));
  EXPECT_EQ(download(base.url("/clip.mp4")), "done");
  EXPECT_EQ(download(other.url("/clip.mp4")), "media:url");
  EXPECT_EQ(base.paths(), std::vector<std::string>{"/clip.mp4"});
  EXPECT_EQ(other.paths(), std::vector<std::string>{});
}

TEST_F(PluginsTest, FileSystemScope) {
  const fs::path cache = app.dirs.app_local_data / "media-cache";
  fs::create_directories(cache);
  fs::create_directories(app.dirs.document);
  fs::create_directories(app.dirs.webview_data);
  test::write_file(cache / "a.txt", "在缓存里");
  test::write_file(app.dirs.document / "b.txt", "secret");
  test::write_file(app.dirs.webview_data / "c.txt", "web view");

  auto r = plugins->call("fs", "read_text_file", {{"path", (cache / "a.txt").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "在缓存里");

  r = plugins->call("fs", "read_text_file", {{"path", (app.dirs.document / "b.txt").string()}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "forbidden path: " + (app.dirs.document / "b.txt").string());
  r = plugins->call("fs", "exists", {{"path", app.dirs.document.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, true);
  EXPECT_FALSE(
      plugins->call("fs", "read_text_file", {{"path", (app.dirs.webview_data / "c.txt").string()}})
          .ok);
  EXPECT_FALSE(plugins->call("fs", "read_text_file", {{"path", "relative.txt"}}).ok);
  // A refused write creates nothing.
  EXPECT_FALSE(plugins
                   ->call("fs", "write_text_file",
                          {{"path", (app.dirs.document / "new.txt").string()}, {"data", "x"}})
                   .ok);
  EXPECT_FALSE(fs::exists(app.dirs.document / "new.txt"));
  // A granted folder opens up.
  scope.allow_directory(app.dirs.document / "archive", true);
  r = plugins->call(
      "fs", "mkdir",
      {{"path", (app.dirs.document / "archive" / "x" / "y").string()}, {"recursive", true}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(plugins->call("fs", "read_text_file", {}).error,
            "invalid args `path` for command `read_text_file`: command read_text_file missing "
            "required key path");
}

// A root folder of the scope (documents, desktop, videos, downloads, the web view's own folder,
// a granted archive folder) may be listed and written into, but the page can neither move it
// away and back nor delete it, nor a folder holding one, however the path is spelled.
TEST_F(PluginsTest, ScopeRootsStayWhereTheyAre) {
  const auto& d = app.dirs;
  for (const auto& dir :
       {d.document, d.desktop, d.video, d.download / "a" / "VELORA", d.download / "work",
        d.download / "empty", d.webview_data, d.app_local_data / "media-cache"})
    fs::create_directories(dir);
  test::write_file(d.document / "novel.txt", "mine");
  test::write_file(d.download / "work" / "clip.mp4", "x");
  fs::create_symlink(d.document, d.download / "docs-link");
  // The archive folders: one in the videos folder (a machine with no data disk), one picked
  // below the downloads folder.
  fs::create_directories(d.video / "VELORA");
  test::write_file(d.video / "VELORA" / "成片.mp4", "episode");
  scope.allow_directory(d.video / "VELORA", true);
  scope.allow_directory(d.download / "a" / "VELORA", true);

  struct Case {
    const char* why;
    const char* command;
    fs::path path;
    fs::path to;  // rename only
    bool done;
  } cases[] = {
      {"move the documents away (to read it below downloads)", "rename", d.document,
       d.download / "docs", false},
      {"delete the videos folder that holds the archive", "remove", d.video, {}, false},
      {"delete the archive folder itself", "remove", d.video / "VELORA", {}, false},
      {"delete the downloads folder", "remove", d.download, {}, false},
      {"delete the desktop", "remove", d.desktop, {}, false},
      {"delete the web view's own folder", "remove", d.webview_data, {}, false},
      {"delete the folder holding the web view's and the cache",
       "remove",
       d.app_local_data,
       {},
       false},
      {"delete the parent of a picked archive folder", "remove", d.download / "a", {}, false},
      {"rename the parent of a picked archive folder", "rename", d.download / "a", d.download / "b",
       false},
      {"a root spelled with ..",
       "remove",
       d.download / "work" / ".." / ".." / d.video.filename(),
       {},
       false},
      {"a root reached through a link", "remove", d.download / "docs-link", {}, false},
      {"a root renamed through a link", "rename", d.download / "docs-link", d.download / "docs2",
       false},
      {"an empty folder renamed onto the desktop (replacing it)", "rename", d.download / "empty",
       d.desktop, false},
      {"a folder renamed onto the downloads folder through ..", "rename", d.download / "empty",
       d.download / "work" / "..", false},
      {"a file below downloads may be renamed", "rename", d.download / "work" / "clip.mp4",
       d.download / "work" / "clip2.mp4", true},
      {"a folder below downloads may be removed", "remove", d.download / "work", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Json args = c.to.empty() ? Json{{"path", c.path.string()}, {"recursive", true}}
                             : Json{{"oldPath", c.path.string()}, {"newPath", c.to.string()}};
    auto r = plugins->call("fs", c.command, args);
    EXPECT_EQ(r.ok, c.done) << r.error;
    if (!c.done) {
      EXPECT_NE(r.error.find("a root folder of the file access (or a folder holding one) stays "
                             "in place"),
                std::string::npos)
          << r.error;
    }
  }
  EXPECT_EQ(test::read_file(d.document / "novel.txt"), "mine");
  EXPECT_EQ(test::read_file(d.video / "VELORA" / "成片.mp4"), "episode");
  for (const auto& dir : {d.desktop, d.download / "a" / "VELORA", d.webview_data})
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  EXPECT_FALSE(fs::exists(d.download / "docs"));
  // Listing a root and writing into one still work.
  auto listed = plugins->call("fs", "read_dir", {{"path", d.document.string()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  EXPECT_EQ(listed.value.size(), 1u);
  EXPECT_TRUE(plugins
                  ->call("fs", "write_text_file",
                         {{"path", (d.video / "VELORA" / "note.txt").string()}, {"data", "x"}})
                  .ok);
  EXPECT_TRUE(plugins
                  ->call("fs", "write_text_file",
                         {{"path", (d.download / "n.txt").string()}, {"data", "x"}})
                  .ok);
}

TEST_F(PluginsTest, FileWritesAndReads) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  const fs::path f = dir / "clip.bin";
  ASSERT_TRUE(
      plugins
          ->call("fs", "write_file", {{"path", f.string()}, {"data", Json::array({0, 1, 2, 255})}})
          .ok);
  auto r = plugins->call("fs", "read_file", {{"path", f.string()}});
  EXPECT_EQ(r.value, OJson::array({0, 1, 2, 255}));
  ASSERT_TRUE(
      plugins->call("fs", "write_file", {{"path", f.string()}, {"data", base64_encode("hello")}})
          .ok);
  EXPECT_EQ(test::read_file(f), "hello");
  ASSERT_TRUE(
      plugins
          ->call("fs", "write_text_file",
                 {{"path", f.string()}, {"data", " world"}, {"options", {{"append", true}}}})
          .ok);
  EXPECT_EQ(test::read_file(f), "hello world");
  EXPECT_FALSE(
      plugins->call("fs", "write_file", {{"path", f.string()}, {"data", Json::array({256})}}).ok);
  EXPECT_EQ(test::read_file(f), "hello world");
  // Only the target remains: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

  test::write_file(dir / "lines.txt", "one\r\ntwo\n");
  auto rid = plugins->call("fs", "read_text_file_lines", {{"path", (dir / "lines.txt").string()}});
  ASSERT_TRUE(rid.ok) << rid.error;
  std::vector<OJson> lines;
  for (int i = 0; i < 3; ++i)
    lines.push_back(
        plugins->call("fs", "read_text_file_lines_next", {{"rid", rid.value}}).value["line"]);
  EXPECT_EQ(lines, (std::vector<OJson>{"one", "two", nullptr}));

  auto listing = plugins->call("fs", "read_dir", {{"path", dir.string()}});
  ASSERT_TRUE(listing.ok);
  EXPECT_EQ(listing.value.size(), 2u);
  auto st = plugins->call("fs", "stat", {{"path", f.string()}});
  EXPECT_EQ(st.value["size"], 11);
  EXPECT_EQ(st.value["isFile"], true);
}

// A folder lists the names the page can open again: one whose bytes are not UTF-8 (0xff 0xfe)
// is left out, where it came back with U+FFFD and named no file; the others list as they are.
TEST_F(PluginsTest, AListingNamesOnlyWhatOpensByThatName) {
  const fs::path dir = app.dirs.app_local_data / "media-cache" / "names";
  fs::create_directories(dir / "镜头");
  for (const char* name : {"ok.mp4", "第01集 成片.mp4", "\xff\xfe.mp4", "a\xffb"})
    test::write_file(dir / name, "x");
  auto listing = plugins->call("fs", "read_dir", {{"path", dir.string()}});
  ASSERT_TRUE(listing.ok) << listing.error;
  std::set<std::string> names;
  for (const auto& e : listing.value) {
    const std::string name = e["name"].get<std::string>();
    names.insert(name);
    // Each name opens by itself.
    auto st = plugins->call("fs", "stat", {{"path", (dir / name).string()}});
    EXPECT_TRUE(st.ok) << name << ": " << st.error;
  }
  EXPECT_EQ(names, (std::set<std::string>{"ok.mp4", "第01集 成片.mp4", "镜头"}));
}

// A piece of a media file arrives as Base64 text (fs.write) or as raw bytes (write_resource);
// both land byte for byte in the file opened inside the scope, and a file outside it is never
// opened, so never written.
TEST_F(PluginsTest, OpenedFilesTakeLargePiecesByteForByte) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  std::string piece(3 * 1024 * 1024 + 1, '\0');
  std::uint32_t seed = 7;
  for (char& c : piece) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  auto rid = plugins->call("fs", "open",
                           {{"path", (dir / "clip.mp4.part").string()},
                            {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
  ASSERT_TRUE(rid.ok) << rid.error;
  const auto id = rid.value.get<std::uint32_t>();
  auto r = plugins->call("fs", "write", {{"rid", id}, {"data", base64_encode(piece)}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, piece.size());
  r = plugins->write_resource(id, piece);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, piece.size());
  EXPECT_TRUE(plugins->write_resource(id, "").ok);
  // Pieces written at their offsets land there in whatever order they come.
  const std::string a = piece.substr(0, 1024 * 1024), b = piece.substr(1024 * 1024);
  r = plugins->write_resource(id, b, 2 * piece.size() + a.size());
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, b.size());
  ASSERT_TRUE(plugins->write_resource(id, a, 2 * piece.size()).ok);
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", id}}).ok);
  EXPECT_EQ(test::read_file(dir / "clip.mp4.part"), piece + piece + piece);

  // A closed or never opened id writes nothing.
  EXPECT_EQ(plugins->write_resource(id, "x").error, fmt::format("resource id {} is invalid", id));
  EXPECT_EQ(plugins->write_resource(999, "x").error, "resource id 999 is invalid");
  EXPECT_EQ(test::read_file(dir / "clip.mp4.part"), piece + piece + piece);
  // A file opened for appending takes no offset.
  auto appending = plugins->call(
      "fs", "open",
      {{"path", (dir / "log.part").string()}, {"options", {{"append", true}, {"create", true}}}});
  ASSERT_TRUE(appending.ok) << appending.error;
  const auto app_id = appending.value.get<std::uint32_t>();
  EXPECT_TRUE(plugins->write_resource(app_id, "ab").ok);
  EXPECT_EQ(plugins->write_resource(app_id, "x", 0).error,
            fmt::format("resource id {} is not open for writing at an offset", app_id));
  EXPECT_EQ(test::read_file(dir / "log.part"), "ab");
  // A line reader is no file to write to.
  test::write_file(dir / "lines.txt", "one\n");
  auto reader =
      plugins->call("fs", "read_text_file_lines", {{"path", (dir / "lines.txt").string()}});
  ASSERT_TRUE(reader.ok) << reader.error;
  EXPECT_EQ(plugins->write_resource(reader.value.get<std::uint32_t>(), "x").error,
            fmt::format("resource id {} is not a file", reader.value.get<std::uint32_t>()));
  EXPECT_EQ(test::read_file(dir / "lines.txt"), "one\n");

  // Outside the scope nothing is opened.
  fs::create_directories(app.dirs.document);
  const fs::path outside = app.dirs.document / "clip.mp4.part";
  auto refused = plugins->call(
      "fs", "open", {{"path", outside.string()}, {"options", {{"write", true}, {"create", true}}}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "forbidden path: " + outside.string());
  EXPECT_FALSE(fs::exists(outside));
  // Writing is granted as fs.write: the same entry of the permission set decides both ways.
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "fs", "write"));
}

// What the page cannot make the worker do: wait on a FIFO (every later call would wait with it),
// read a file of gigabytes into memory, write one piece of any size or at any offset, or keep any
// number of files open.
TEST_F(PluginsTest, ReadsWritesAndOpenFilesAreBounded) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo.txt").c_str(), 0600), 0);
  { std::ofstream big(dir / "big.bin"); }
  fs::resize_file(dir / "big.bin", std::uintmax_t{3} << 29);  // 1.5 GiB, sparse
  fs::create_directories(dir / "folder");
  test::write_file(dir / "small.txt", "ok");
  struct Case {
    const char* command;
    const char* file;
    std::string error;  // "" when read
  } cases[] = {
      {"read_text_file", "fifo.txt", "not a regular file"},
      {"read_file", "fifo.txt", "not a regular file"},
      {"read_text_file_lines", "fifo.txt", "not a regular file"},
      {"read_text_file", "big.bin", "the file is larger than 64 MiB"},
      {"read_file", "big.bin", "the file is larger than 64 MiB"},
      {"read_text_file", "folder", "Is a directory"},
      {"read_text_file", "small.txt", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.command, c.file));
    auto r = plugins->call("fs", c.command, {{"path", (dir / c.file).string()}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << r.error;
    } else {
      EXPECT_EQ(r.error,
                fmt::format("failed to open file {}: {}", (dir / c.file).string(), c.error));
    }
  }
  // Opening a FIFO to write to it does not wait either.
  auto fifo = plugins->call(
      "fs", "open", {{"path", (dir / "fifo.txt").string()}, {"options", {{"write", true}}}});
  EXPECT_FALSE(fifo.ok);

  auto rid = plugins->call(
      "fs", "open",
      {{"path", (dir / "clip.part").string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(rid.ok) << rid.error;
  const auto id = rid.value.get<std::uint32_t>();
  EXPECT_EQ(plugins->write_resource(id, std::string(kMaxWritePieceBytes + 1, 'x')).error,
            "failed to write: one piece may hold at most 16 MiB");
  EXPECT_EQ(plugins->write_resource(id, "x", kMaxOffsetFileBytes).error,
            "failed to write: a file written at offsets may hold at most 1024 MiB");
  EXPECT_EQ(plugins->write_resource(id, "x", std::uint64_t{1} << 62).error,
            "failed to write: a file written at offsets may hold at most 1024 MiB");
  EXPECT_TRUE(plugins->write_resource(id, "x", kMaxOffsetFileBytes - 1).ok);
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", id}}).ok);

  std::vector<std::uint32_t> open;
  for (size_t i = 0; i < kMaxOpenResources; ++i) {
    auto r = plugins->call("fs", "open",
                           {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}});
    ASSERT_TRUE(r.ok) << r.error;
    open.push_back(r.value.get<std::uint32_t>());
  }
  EXPECT_EQ(plugins
                ->call("fs", "open",
                       {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}})
                .error,
            "too many open files: at most 64 at once");
  EXPECT_EQ(
      plugins->call("fs", "read_text_file_lines", {{"path", (dir / "small.txt").string()}}).error,
      "too many open files: at most 64 at once");
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", open.back()}}).ok);
  EXPECT_TRUE(plugins
                  ->call("fs", "open",
                         {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}})
                  .ok);

  // A new page load ends the files of the page before it: the new page has the whole allowance
  // again, and the old ids write nothing.
  EXPECT_EQ(plugins->end_page(), kMaxOpenResources);
  EXPECT_EQ(plugins->write_resource(open.front(), "x").error,
            fmt::format("resource id {} is invalid", open.front()));
  for (size_t i = 0; i < kMaxOpenResources; ++i)
    ASSERT_TRUE(plugins
                    ->call("fs", "open",
                           {{"path", (dir / "small.txt").string()}, {"options", {{"read", true}}}})
                    .ok)
        << i;
  EXPECT_EQ(plugins->end_page(), kMaxOpenResources);
  EXPECT_EQ(plugins->end_page(), 0u);
}

// A written piece is read only while it stays within the limit: a body announced longer is
// refused before a byte is read, and reading stops at the first byte past the limit, so a piece
// of gigabytes never sits in memory whole.
TEST(BridgeWriteBody, ReadsNoFurtherThanTheLimit) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string at = std::to_string(kLimit), over = std::to_string(kLimit + 1);
  struct Case {
    const char* what;
    std::size_t sent;
    std::optional<std::string> announced;
    int status;
    std::size_t read_at_most;  // how far into the body the reader went
  } cases[] = {
      {"exactly the limit", kLimit, std::nullopt, 200, kLimit},
      {"exactly the limit, announced", kLimit, at, 200, kLimit},
      {"one byte over", kLimit + 1, std::nullopt, 413, kLimit + 1},
      {"far over, unannounced: reading stops past the limit", 4 * kLimit, std::nullopt, 413,
       kLimit + 1},
      {"far over, announced short", 4 * kLimit, "10", 413, kLimit + 1},
      {"announced one byte over: nothing read", kLimit + 1, over, 413, 0},
      {"announced past every number: nothing read", 4 * kLimit, "99999999999999999999", 413, 0},
      {"an announced length that is no number counts for nothing", 10, "ten", 200, 10},
      {"empty", 0, std::nullopt, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent(c.sent, 'x');
    for (std::size_t i = 0; i < sent.size(); i += 4099) sent[i] = static_cast<char>(i);
    GBytes* bytes = g_bytes_new(sent.data(), sent.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WriteBody body = read_write_body(stream, c.announced ? c.announced->c_str() : nullptr, kLimit);
    EXPECT_LE(static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(stream))), c.read_at_most);
    g_object_unref(stream);
    EXPECT_EQ(body.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body.data, sent);
      EXPECT_EQ(body.error, "");
    } else {
      EXPECT_EQ(body.data, "");
      EXPECT_EQ(body.error, "failed to write: one piece may hold at most 1 MiB");
    }
  }
  WriteBody none = read_write_body(nullptr, nullptr, kLimit);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.data, "");
}

TEST(Base64, DecodesBothAlphabetsWhiteSpaceAndPaddingAsBefore) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
    auto d = base64_decode(base64_encode(all.substr(0, n)));
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(*d, all.substr(0, n)) << n;
  }
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  for (const Case& c : std::vector<Case>{
           {"aGVsbG8=", "hello"},
           {"aGVs\r\nbG8", "hello"},
           {"aG Vs bG8=", "hello"},
           {"-_-_", std::string("\xfb\xff\xbf", 3)},
           {"+/+/", std::string("\xfb\xff\xbf", 3)},
           {"aGVsbG8===", std::nullopt},
           {"aGVs=bG8", std::nullopt},
           {"aGVs*bG8", std::nullopt},
           {"aGVs\tbG8", std::nullopt},
       }) {
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  }
}

// A resource id is a whole number from 0 to 2^32 - 1: one past the range (or below it) is
// refused, where it was taken modulo 2^32 as the id of another open file.
TEST_F(PluginsTest, AResourceIdPastItsRangeNamesNoFile) {
  const fs::path dir = app.dirs.app_local_data / "media-cache";
  fs::create_directories(dir);
  test::write_file(dir / "lines.txt", "one\ntwo\n");
  auto opened = plugins->call(
      "fs", "open",
      {{"path", (dir / "kept.part").string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(opened.ok) << opened.error;
  const auto id = opened.value.get<std::uint32_t>();
  auto lines =
      plugins->call("fs", "read_text_file_lines", {{"path", (dir / "lines.txt").string()}});
  ASSERT_TRUE(lines.ok) << lines.error;
  const auto lines_id = lines.value.get<std::uint32_t>();
  const std::uint64_t wrap = std::uint64_t{1} << 32;
  struct Case {
    Json rid;
    std::string shown;
  } cases[] = {
      {id + wrap, fmt::format("integer `{}`", id + wrap)},
      {id + 7 * wrap, fmt::format("integer `{}`", id + 7 * wrap)},
      {static_cast<std::int64_t>(id) - static_cast<std::int64_t>(wrap),
       fmt::format("integer `{}`",
                   static_cast<std::int64_t>(id) - static_cast<std::int64_t>(wrap))},
      {-1, "integer `-1`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rid.dump());
    const std::string refused = fmt::format("invalid value: {}, expected u32", c.shown);
    auto wrote = plugins->call("fs", "write", {{"rid", c.rid}, {"data", base64_encode("x")}});
    EXPECT_FALSE(wrote.ok);
    EXPECT_NE(wrote.error.find(refused), std::string::npos) << wrote.error;
    Json next_rid =
        c.rid.is_number_unsigned() ? Json(c.rid.get<std::uint64_t>() - id + lines_id) : c.rid;
    auto next = plugins->call("fs", "read_text_file_lines_next", {{"rid", next_rid}});
    EXPECT_FALSE(next.ok) << next.value.dump();
    auto closed = plugins->call("resources", "close", {{"rid", c.rid}});
    EXPECT_FALSE(closed.ok);
    EXPECT_NE(closed.error.find("expected u32"), std::string::npos) << closed.error;
  }
  // The file is still open under its own id, and nothing was written to it.
  EXPECT_TRUE(plugins->call("fs", "write", {{"rid", id}, {"data", base64_encode("ok")}}).ok);
  EXPECT_EQ(plugins->call("fs", "read_text_file_lines_next", {{"rid", lines_id}}).value["line"],
            "one");
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", id}}).ok);
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", lines_id}}).ok);
  EXPECT_EQ(test::read_file(dir / "kept.part"), "ok");
  // A log level past an int is no level either (it wrapped to one).
  auto logged = plugins->call("log", "log", {{"level", wrap + 3}, {"message", "x"}});
  EXPECT_FALSE(logged.ok);
  EXPECT_NE(logged.error.find(fmt::format("integer `{}`, expected a log level 1-5", wrap + 3)),
            std::string::npos)
      << logged.error;
}

TEST_F(PluginsTest, ShellOpenFollowsThePattern) {
  EXPECT_TRUE(plugins->call("shell", "open", {{"path", "https://example.com/a"}}).ok);
  EXPECT_TRUE(plugins->call("shell", "open", {{"path", "mailto:someone@example.com"}}).ok);
  EXPECT_FALSE(plugins->call("shell", "open", {{"path", "file:///etc/passwd"}}).ok);
  EXPECT_FALSE(plugins->call("shell", "open", {{"path", "/etc/passwd"}}).ok);
  EXPECT_FALSE(plugins->call("shell", "open", {{"path", "https://"}}).ok);
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/a", "mailto:someone@example.com"}));
}

// The downloads folder is made when the page asks for it and it is missing (0755, as a user's
// folder), only where the page's file access holds it; one that cannot be made says why.
TEST(PathPlugin, TheDownloadsFolderIsMadeWhenItIsMissing) {
  struct Case {
    const char* what;
    const char* user_dirs;  // the XDG_DOWNLOAD_DIR line, or none
    const char* folder;     // below the home
    bool made;
    const char* refusal;  // the answer's text, or none
  } cases[] = {
      {"no ~/Downloads", nullptr, "Downloads", true, nullptr},
      {"a folder of its own, two levels down", "XDG_DOWNLOAD_DIR=\"$HOME/files/下载\"\n",
       "files/下载", true, nullptr},
      {"where programs are found", "XDG_DOWNLOAD_DIR=\"$HOME/bin\"\n", "bin", false, nullptr},
      {"below a file", "XDG_DOWNLOAD_DIR=\"$HOME/plain/Downloads\"\n", "plain/Downloads", false,
       "failed to create directory {}: Not a directory"},
  };
  const mode_t umask_before = ::umask(022);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir home;
    if (c.user_dirs) test::write_file(home / ".config/user-dirs.dirs", c.user_dirs);
    test::write_file(home / "plain", "a file");
    AppContext app = context_for(home.path());
    FsScope scope(app.permissions.fs_allow, app.permissions.fs_deny, app.dirs);
    PluginEnv env;
    env.dirs = app.dirs;
    env.fs_scope = &scope;
    WorkerPlugins plugins(std::move(env));
    const fs::path folder = home / c.folder;
    auto r = plugins.call("path", "resolve_directory", {{"directory", "Download"}});
    if (c.refusal) {
      ASSERT_FALSE(r.ok);
      EXPECT_EQ(r.error, fmt::format(fmt::runtime(c.refusal), folder.string()));
    } else {
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_EQ(r.value, folder.string());
    }
    std::error_code ec;
    EXPECT_EQ(fs::is_directory(folder, ec), c.made);
    if (c.made) {
      struct stat st {};
      ASSERT_EQ(::stat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      // The page can then write its file there.
      EXPECT_TRUE(plugins
                      .call("fs", "write_text_file",
                            {{"path", (folder / "镜001.mp4.part").string()}, {"data", "x"}})
                      .ok);
    }
  }
  ::umask(umask_before);
}

TEST_F(PluginsTest, PathHelpers) {
  auto dir = plugins->call("path", "resolve_directory",
                           {{"directory", "AppLocalData"}, {"path", "media-cache"}});
  EXPECT_EQ(dir.value, (app.dirs.app_local_data / "media-cache").string());
  EXPECT_EQ(plugins->call("path", "join", {{"paths", {"/a/b", "../c", "d.mp4"}}}).value,
            "/a/c/d.mp4");
  EXPECT_EQ(plugins->call("path", "normalize", {{"path", "/a/./b//c/"}}).value, "/a/b/c");
  EXPECT_EQ(plugins->call("path", "basename", {{"path", "/a/b/c.mp4"}, {"ext", ".mp4"}}).value,
            "c");
  EXPECT_EQ(plugins->call("path", "extname", {{"path", "/a/b/c.mp4"}}).value, "mp4");
  EXPECT_EQ(plugins->call("path", "dirname", {{"path", "/a/b/c.mp4"}}).value, "/a/b");
  EXPECT_FALSE(plugins->call("path", "resolve_directory", {{"directory", "Nowhere"}}).ok);
}

// GLib's settings go to memory only where no session bus is there to take them, nor can be
// started; a back end the environment names is kept.
TEST(SettingsBackend, MemoryOnlyWhereNoSessionBusIsThereOrCanBeStarted) {
  TempDir tmp;
  const fs::path with_socket = tmp / "run-with-bus", with_file = tmp / "run-with-file";
  fs::create_directories(with_socket);
  fs::create_directories(with_file);
  test::write_file(with_file / "bus", "");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (with_socket / "bus").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path launcher = tmp / "bin", not_runnable = tmp / "bin-plain";
  test::write_file(launcher / "dbus-launch", "#!/bin/sh\n");
  fs::permissions(launcher / "dbus-launch", fs::perms::owner_all);
  test::write_file(not_runnable / "dbus-launch", "#!/bin/sh\n");
  fs::permissions(not_runnable / "dbus-launch", fs::perms::owner_read);
  fs::create_directories(tmp / "bin-dir" / "dbus-launch");

  using Env = std::map<std::string, std::string>;
  const std::optional<std::string> memory = "memory", kept;
  struct Case {
    Env env;
    std::optional<std::string> backend;
  } cases[] = {
      {{}, memory},
      {{{"PATH", "/nowhere:relative"}}, memory},
      {{{"GSETTINGS_BACKEND", "dconf"}}, kept},
      {{{"GSETTINGS_BACKEND", ""}}, kept},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, kept},
      {{{"DBUS_SESSION_BUS_ADDRESS", ""}}, memory},
      {{{"XDG_RUNTIME_DIR", with_socket.string()}}, kept},
      {{{"XDG_RUNTIME_DIR", with_file.string()}}, memory},
      {{{"XDG_RUNTIME_DIR", (tmp / "gone").string()}}, memory},
      {{{"PATH", "/nowhere:" + launcher.string()}}, kept},
      {{{"PATH", not_runnable.string()}}, memory},
      {{{"PATH", (tmp / "bin-dir").string()}}, memory},
      {{{"PATH", "bin"}}, memory},
  };
  const fs::path was = fs::current_path();
  fs::current_path(tmp.path());  // so that the relative "bin" would name the launcher
  for (const auto& c : cases) {
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::string named;
    for (const auto& [k, v] : c.env) named += k + "=" + v + " ";
    EXPECT_EQ(fallback_settings_backend(env), c.backend) << named;
  }
  fs::current_path(was);
  ::close(listener);
}

// The main window: centred first, each later copy's a step of 40 down and right, from the edge
// again past the work area; a window larger than the area at its corner.
TEST(WindowPlace, CentredThenAStepAsideForEachWindowAlreadyOpen) {
  struct Case {
    int area_x, area_y, area_w, area_h, w, h, place;
    int x, y;
  } cases[] = {
      {0, 0, 1920, 1080, 1280, 800, 0, 320, 140},    {0, 0, 1920, 1080, 1280, 800, 1, 360, 180},
      {0, 0, 1920, 1080, 1280, 800, 3, 440, 260},    {0, 0, 1920, 1080, 1280, 800, 4, 480, 19},
      {0, 0, 1920, 1080, 1280, 800, 8, 640, 179},    {0, 0, 1920, 1080, 1280, 800, 9, 39, 219},
      {100, 30, 1920, 1050, 1280, 800, 1, 460, 195}, {0, 0, 1024, 600, 1016, 592, 0, 4, 4},
      {0, 0, 1024, 600, 1016, 592, 1, 8, 8},         {0, 0, 1024, 600, 1016, 592, 2, 3, 3},
      {0, 0, 1024, 600, 1300, 900, 5, 0, 0},         {10, 20, 1024, 600, 1024, 600, 1, 10, 20},
      {0, 0, 1920, 1080, 1280, 800, -1, 320, 140},
  };
  for (const auto& c : cases) {
    const WindowCorner at =
        cascaded_corner(c.area_x, c.area_y, c.area_w, c.area_h, c.w, c.h, c.place);
    EXPECT_EQ(at.x, c.x) << c.w << "x" << c.h << " place " << c.place;
    EXPECT_EQ(at.y, c.y) << c.w << "x" << c.h << " place " << c.place;
  }
}

// Places are taken one after another on a display and are apart on another; one given up by
// the process that held it (here: a child that ended) is the first free one again.
TEST(WindowPlace, EachCopyTakesTheFirstPlaceNoneHoldsOnItsDisplay) {
  const std::string display = fmt::format("test-{}", ::getpid());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int place = take_window_place(display);
    ::_exit(place == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(take_window_place(display), 0);
  EXPECT_EQ(take_window_place(display), 1);
  EXPECT_EQ(take_window_place(display + "-other"), 0);
  EXPECT_EQ(take_window_place(display), 2);
  for (int i = 3; i < kWindowPlaces - 1; ++i) EXPECT_EQ(take_window_place(display), i);
  EXPECT_EQ(take_window_place(display), kWindowPlaces - 1);
  EXPECT_EQ(take_window_place(display), kWindowPlaces - 1);  // the last is shared
}

}  // namespace
}  // namespace quorix::shell

TEST(ReloadBudget, AtMostThreeReloadsInTenMinutes) {
  using namespace std::chrono_literals;
  const auto t0 = quorix::shell::ReloadBudget::Clock::time_point{} + 1h;
  struct Case {
    std::chrono::seconds at;  // when the page's process ended
    bool reloaded;
  } cases[] = {
      {0s, true},    {11s, true},
      {23s, true},   {34s, false},  // a fourth end 11.5 s after the third: left as it is
      {599s, false},                // still within ten minutes of the first
      {600s, true},                 // the first reload has left the window
      {611s, true},  {612s, false},
  };
  quorix::shell::ReloadBudget budget;
  for (const auto& c : cases) EXPECT_EQ(budget.take(t0 + c.at), c.reloaded) << c.at.count();
}
