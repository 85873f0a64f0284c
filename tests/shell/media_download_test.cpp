// The shell's own media download ("fs.download") against a small HTTP server on loopback: a clip
// lands byte for byte in the file the page opened; a web page, a body that is no media, one over
// the limit, a cut or an empty one, a stalled one and a cancelled one leave no file; only http(s)
// is fetched, redirects included, and nothing on this computer or the local network but the one
// allowed origin; only a file opened inside the scope is written, and a file that was there
// before a failed download stays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/app_context.h"
#include "lib/fs_scope.h"
#include "loopback_server.h"
#include "platform/net_address.h"
#include "shell/plugins/media_download.h"
#include "shell/plugins/plugins.h"
#include "shell_fakes.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::clip_bytes;
using test::LoopbackServer;
using test::ok_reply;
using test::redirect;
using test::Reply;
using test::TempDir;

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "tiny";

class MediaDownloadTest : public ::testing::Test {
 protected:
  MediaDownloadTest()
      : app(context_for(home.path())),
        scope(app.permissions.fs_allow, app.permissions.fs_deny, app.dirs),
        clip(clip_bytes(3 * 1024 * 1024 + 7)),
        server({
            {"/clip.mp4", ok_reply("video/mp4", clip)},
            {"/moved", redirect("/clip.mp4")},
            {"/tiny.png", ok_reply("image/png", kPng)},
            {"/page", ok_reply("text/html; charset=utf-8", "<!doctype html><p>sign in</p>")},
            {"/page.mp4", ok_reply("video/mp4", "<!doctype html><html><body>oops</body></html>")},
            {"/huge.mp4", ok_reply("video/mp4", clip.substr(0, 4096), "2147483648")},
            {"/cut.mp4", ok_reply("video/mp4", clip.substr(0, 100'000), "3000000")},
            {"/empty.mp4", ok_reply("video/mp4", "")},
            {"/to-file", redirect("file:///etc/passwd")},
            {"/to-local", redirect("http://127.0.0.1:1/clip.mp4")},
            {"/to-lan", redirect("http://192.168.1.1/clip.mp4")},
            {"/to-metadata", redirect("http://169.254.169.254/latest/meta-data")},
            {"/loop", redirect("/loop")},
            {"/stall.mp4",
             Reply{ok_reply("video/mp4", "", "3000000").head, clip.substr(0, 64 * 1024), 1500ms}},
            // Holds the connection far longer than any wait of the tests: only a cancel ends it.
            {"/long-stall.mp4",
             Reply{ok_reply("video/mp4", "", "3000000").head, clip.substr(0, 64 * 1024), 600s}},
        }) {
    PluginEnv env;
    env.config = &app.config;
    env.dirs = app.dirs;
    env.fs_scope = &scope;
    env.events = &events;
    // The server stands where the local service would: the one local origin downloads may reach.
    env.local_origin = [origin = server.url("")] { return origin; };
    plugins = std::make_unique<WorkerPlugins>(std::move(env));
    fs::create_directories(cache);
  }

  // Opens "<cache>/<name>" as the page does and answers its resource id.
  std::uint32_t open_part(const std::string& name) {
    auto r = plugins->call("fs", "open",
                           {{"path", (cache / name).string()},
                            {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? r.value.get<std::uint32_t>() : 0;
  }

  CommandResult download(Json args) {
    std::promise<CommandResult> done;
    auto answer = done.get_future();
    plugins->download(std::move(args), [&](CommandResult r) { done.set_value(std::move(r)); });
    EXPECT_EQ(answer.wait_for(120s), std::future_status::ready);
    return answer.get();
  }

  TempDir home;
  AppContext app;
  FsScope scope;
  std::string clip;
  LoopbackServer server;
  RecordedEvents events;
  std::unique_ptr<WorkerPlugins> plugins;
  fs::path cache = app.dirs.app_local_data / "media-cache";
};

TEST_F(MediaDownloadTest, AClipLandsByteForByteWithItsProgress) {
  for (const char* route : {"/clip.mp4", "/moved"}) {
    SCOPED_TRACE(route);
    const std::uint32_t rid = open_part("clip.mp4.part");
    auto r = download({{"rid", rid}, {"url", server.url(route)}, {"id", "dl-1"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["bytes"], clip.size());
    EXPECT_EQ(r.value["kind"], "video");
    EXPECT_EQ(r.value["extension"], ".mp4");
    ASSERT_TRUE(plugins->call("resources", "close", {{"rid", rid}}).ok);
    EXPECT_TRUE(test::read_file(cache / "clip.mp4.part") == clip);
  }
  std::lock_guard lock(events.mutex);
  ASSERT_FALSE(events.seen.empty());
  EXPECT_EQ(events.seen.back().first, kDownloadProgressEvent);
  EXPECT_EQ(events.seen.back().second["id"], "dl-1");
  EXPECT_EQ(events.seen.back().second["loaded"], clip.size());
  EXPECT_EQ(events.seen.back().second["total"], clip.size());
  // Every request said it came from the shell.
  for (const auto& ua : server.user_agents()) EXPECT_EQ(ua.rfind("Quorix/", 0), 0u) << ua;

  const std::uint32_t rid = open_part("tiny.png.part");
  auto r = download({{"rid", rid}, {"url", server.url("/tiny.png")}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["kind"], "image");
  EXPECT_EQ(r.value["extension"], ".png");
  EXPECT_EQ(test::read_file(cache / "tiny.png.part"), kPng);
}

struct RefusedCase {
  const char* name;
  std::string url;    // a path on the server, or a whole address
  const char* error;  // what the failure begins with
  std::int64_t idle_ms = 0;
  std::int64_t whole_ms = 0;
};

TEST_F(MediaDownloadTest, WhatIsNoWholeMediaFileLeavesNoFile) {
  const RefusedCase cases[] = {
      {"a web page", "/page", "media:html"},
      {"a web page called a clip", "/page.mp4", "media:not_media"},
      {"over the limit", "/huge.mp4", "media:too_big"},
      {"cut short of its length", "/cut.mp4", "media:cut:100000/3000000"},
      {"empty", "/empty.mp4", "media:empty"},
      {"not found", "/nothing.mp4", "media:status:404"},
      {"redirected to a local file", "/to-file", "media:url"},
      {"redirected to another port of this computer", "/to-local", "media:url"},
      {"redirected to the local network", "/to-lan", "media:url"},
      {"redirected to a link-local address", "/to-metadata", "media:url"},
      {"this computer by another name", "localhost-at-server-port", "media:url"},
      {"this computer inside an IPv6 address", "mapped-at-server-port", "media:url"},
      {"redirected round in a circle", "/loop", "media:status:302"},
      {"no byte for a while", "/stall.mp4", "media:idle:", 300},
      {"not done in time", "/stall.mp4", "media:timeout:", 0, 300},
      {"a local file", "file:///etc/passwd", "media:url"},
      {"another scheme", "ftp://127.0.0.1/clip.mp4", "media:url"},
      {"no address", "clip.mp4", "media:url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t rid = open_part("x.mp4.part");
    std::string url = c.url.front() == '/' ? server.url(c.url) : c.url;
    const std::string port = server.url("").substr(server.url("").rfind(':'));
    if (c.url == "localhost-at-server-port") url = "http://localhost" + port + "/clip.mp4";
    if (c.url == "mapped-at-server-port") url = "http://[::ffff:127.0.0.1]" + port + "/clip.mp4";
    auto r =
        download({{"rid", rid}, {"url", url}, {"idleMs", c.idle_ms}, {"timeoutMs", c.whole_ms}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
    ASSERT_TRUE(plugins->call("resources", "close", {{"rid", rid}}).ok);
    EXPECT_FALSE(fs::exists(cache / "x.mp4.part"));
  }
}

TEST_F(MediaDownloadTest, ACountedBodyOverTheLimitIsRefusedWhileItComes) {
  const fs::path f = cache / "counted.part";
  int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  MediaDownloadOptions o;
  o.max_bytes = 1024 * 1024;
  o.local_origin = server.url("");
  auto r = download_media(server.url("/clip.mp4"), fd, o);
  ::close(fd);
  EXPECT_EQ(r.error, "media:too_big");
  // What was written before the limit was passed is cut off again.
  EXPECT_EQ(fs::file_size(f), 0u);
}

TEST_F(MediaDownloadTest, TheCallerCancelsByItsId) {
  const std::uint32_t rid = open_part("x.mp4.part");
  // The answer may come after an assertion below has ended the test: it must find its promise.
  auto done = std::make_shared<std::promise<CommandResult>>();
  auto answer = done->get_future();
  plugins->download({{"rid", rid}, {"url", server.url("/long-stall.mp4")}, {"id", "stop-me"}},
                    [done](CommandResult r) { done->set_value(std::move(r)); });
  // The same id cannot start a second download while the first runs.
  auto twice = download({{"rid", rid}, {"url", server.url("/clip.mp4")}, {"id", "stop-me"}});
  EXPECT_EQ(twice.error, "download id stop-me is in use");
  // Cancelled while its body is on the way.
  for (int i = 0; i < 3000 && server.paths().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server.paths(), std::vector<std::string>{"/long-stall.mp4"});
  auto c = plugins->call("fs", "cancel_download", {{"id", "stop-me"}});
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_EQ(c.value, true);
  // The answer comes when the cancel lands, not when the server gives up (ten minutes on).
  ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
  EXPECT_EQ(answer.get().error, "media:cancelled");
  EXPECT_FALSE(fs::exists(cache / "x.mp4.part"));
  EXPECT_EQ(plugins->call("fs", "cancel_download", {{"id", "stop-me"}}).value, false);
}

TEST_F(MediaDownloadTest, OnlyAFileOpenedInsideTheScopeIsWritten) {
  fs::create_directories(app.dirs.document);
  const fs::path outside = app.dirs.document / "clip.mp4.part";
  auto refused = plugins->call(
      "fs", "open", {{"path", outside.string()}, {"options", {{"write", true}, {"create", true}}}});
  EXPECT_EQ(refused.error, "forbidden path: " + outside.string());
  EXPECT_EQ(download({{"rid", 999}, {"url", server.url("/clip.mp4")}}).error,
            "resource id 999 is invalid");
  test::write_file(cache / "lines.txt", "one\n");
  auto reader =
      plugins->call("fs", "read_text_file_lines", {{"path", (cache / "lines.txt").string()}});
  ASSERT_TRUE(reader.ok) << reader.error;
  const auto lines = reader.value.get<std::uint32_t>();
  EXPECT_EQ(download({{"rid", lines}, {"url", server.url("/clip.mp4")}}).error,
            fmt::format("resource id {} is not a file", lines));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(test::read_file(cache / "lines.txt"), "one\n");
  // The page may call both, as it may call fs.open and fs.write.
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "fs", "download"));
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "fs", "cancel_download"));
  EXPECT_EQ(download({{"url", server.url("/clip.mp4")}}).error,
            "invalid args `rid` for command `download`: command download missing required key rid");
  EXPECT_EQ(download({{"rid", 1}, {"url", server.url("/clip.mp4")}, {"id", "a/b"}})
                .error.rfind("invalid args `id`", 0),
            0u);
}

// A failed download removes a file only when the open made it for the download.
TEST_F(MediaDownloadTest, AFileThatWasThereBeforeIsKeptWhenTheDownloadFails) {
  test::write_file(cache / "kept.mp4", "the user's own bytes");
  auto rid = plugins->call(
      "fs", "open", {{"path", (cache / "kept.mp4").string()}, {"options", {{"write", true}}}});
  ASSERT_TRUE(rid.ok) << rid.error;
  auto r = download({{"rid", rid.value}, {"url", server.url("/nothing.mp4")}});
  EXPECT_EQ(r.error, "media:status:404");
  ASSERT_TRUE(plugins->call("resources", "close", {{"rid", rid.value}}).ok);
  EXPECT_EQ(test::read_file(cache / "kept.mp4"), "the user's own bytes");
}

// A name that answers public at its first lookup and this computer at every later one, with the
// public address standing at `front`: the network stand-in of the one web client while it lives.
constexpr const char* kRebindName = "rebind.test";
constexpr const char* kRebindPublic = "93.184.216.34";

class RebindingNames {
 public:
  explicit RebindingNames(const LoopbackServer& front) {
    platform::NetworkStandIn s;
    s.resolve = [this](const std::string& host) -> std::vector<std::string> {
      if (host != kRebindName) return {};
      return {looks_++ == 0 ? kRebindPublic : "127.0.0.1"};
    };
    s.route = [port = static_cast<std::uint16_t>(front.port_number())](
                  const std::string& address,
                  std::uint16_t asked) -> std::pair<std::string, std::uint16_t> {
      if (address == kRebindPublic) return {"127.0.0.1", port};
      return {address, asked};
    };
    platform::use_network_stand_in(std::move(s));
  }
  ~RebindingNames() { platform::use_network_stand_in(std::nullopt); }
  int looks() const { return looks_.load(); }

 private:
  std::atomic<int> looks_{0};
};

// A name checked public that a second lookup would find local is fetched from where it was
// checked, whether it was asked for or a redirect of the allowed origin led to it: the local
// server sees no connection at all, and the name is looked up once.
TEST(MediaDownloadAddress, ANameThatTurnsLocalAfterItsCheckIsFetchedWhereItWasChecked) {
  const std::string public_clip = clip_bytes(64 * 1024);
  LoopbackServer secret({{"/secret-internal", ok_reply("video/mp4", clip_bytes(64 * 1024 + 1))}});
  const std::string rebound =
      fmt::format("http://{}:{}/secret-internal", kRebindName, secret.port());
  LoopbackServer front({{"/to-rebound", redirect(rebound)},
                        {"/secret-internal", ok_reply("video/mp4", public_clip)}});
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> paths;  // what the public side was asked
  } cases[] = {
      {"asked for", rebound, {"/secret-internal"}},
      {"a redirect of the allowed origin",
       front.url("/to-rebound"),
       {"/to-rebound", "/secret-internal"}},
  };
  TempDir dir;
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RebindingNames names(front);
    const fs::path f = dir.path() / "x.part";
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    MediaDownloadOptions o;
    o.local_origin = front.url("");
    auto r = download_media(c.url, fd, o);
    ::close(fd);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(test::read_file(f), public_clip);
    EXPECT_EQ(names.looks(), 1);
    const auto paths = front.paths();
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(seen), paths.end()),
              c.paths);
    seen = paths.size();
  }
  EXPECT_EQ(secret.connections(), 0);
}

TEST(MediaSignature, TheFirstBytesTellTheKind) {
  struct Case {
    std::string head;
    std::string_view kind, ext;
  } cases[] = {
      {"\0\0\0\x18"
       "ftypmp42"s,
       "video", ".mp4"},
      {"\0\0\0\x08"
       "moov...."s,
       "video", ".mp4"},
      {"\x1a\x45\xdf\xa3\x01\x00\x00\x00\x00\x00\x00\x1f"s, "video", ".mp4"},
      {"\xff\xd8\xff\xe0\0\x10JFIF\0\1"s, "image", ".jpg"},
      {kPng, "image", ".png"},
      {"GIF89a......", "image", ".gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image", ".webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "", ".mp4"},
      {"<!doctype ht", "", ".mp4"},
      {"", "", ".mp4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(media_kind_of(c.head), c.kind) << c.head;
    EXPECT_EQ(media_extension_of(c.head), c.ext) << c.head;
  }
}

}  // namespace
}  // namespace quorix::shell
