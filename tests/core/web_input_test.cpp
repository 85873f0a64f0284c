// Web inputs of the render commands against a stand-in for the network: a name is looked up once,
// checked, and fetched by a connection to the very address it was checked at, so a name that
// answers public at its check and loopback afterwards never leads to this computer. Every
// connection of these tests goes to loopback: the stand-in sends the "public" address to a
// server here, and a "secret" service stands where a second answer of the name would lead.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/media_input.h"
#include "loopback_server.h"
#include "platform/net_address.h"
#include "test_support.h"
#include "video_compose/media_reach.h"

namespace fs = std::filesystem;
using namespace quorix;
using quorix::test::LoopbackServer;
using quorix::test::ok_reply;
using quorix::test::redirect;
using quorix::test::Reply;
using quorix::test::TempDir;

namespace {

constexpr const char* kPublic = "203.0.113.7";  // a documentation address: never reached

// The stand-in of the network while it lives: "media.example" and "rebound.example" answer the
// public address at their first lookup and loopback at every later one; "twofaced.example"
// answers both at once; other names do not resolve. Connections to the public address go to
// `front`, others where they were asked for (only loopback is let through).
class RebindingNetwork {
 public:
  explicit RebindingNetwork(const LoopbackServer& front) {
    platform::NetworkStandIn s;
    s.resolve = [this](const std::string& host) -> std::vector<std::string> {
      std::lock_guard lock(mutex_);
      const int seen = looks_[host]++;
      if (host == "media.example" || host == "rebound.example")
        return {seen == 0 ? kPublic : "127.0.0.1"};
      if (host == "twofaced.example") return {kPublic, "127.0.0.1"};
      return {};
    };
    s.route = [port = static_cast<std::uint16_t>(front.port_number())](
                  const std::string& address,
                  std::uint16_t asked) -> std::pair<std::string, std::uint16_t> {
      if (address == kPublic) return {"127.0.0.1", port};
      return {address, asked};
    };
    platform::use_network_stand_in(std::move(s));
  }
  ~RebindingNetwork() { platform::use_network_stand_in(std::nullopt); }
  int looks(const std::string& host) {
    std::lock_guard lock(mutex_);
    return looks_[host];
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> looks_;
};

std::string chunked(const std::string& body) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    out += fmt::format("{:x}; ext=1\r\n{}\r\n", piece.size(), piece);
  }
  return out + "0\r\n\r\n";
}

}  // namespace

// Each row a web input as the page may send it, fetched through the reach: what reaches the
// front (the public side), and that the secret service on loopback sees no connection at all.
TEST(WebInputFetch, EachAddressIsFetchedFromWhereItWasChecked) {
  const std::string clip = test::clip_bytes(300 * 1000 + 3);
  LoopbackServer secret({{"/secret-internal-compose", ok_reply("video/mp4", clip)}});
  const std::string s = secret.port();
  LoopbackServer front({
      {"/secret-internal-compose", ok_reply("video/mp4", clip)},
      {"/chunked.mp4", {chunked(clip), ""}},
      {"/to-loopback", redirect("http://127.0.0.1:" + s + "/secret-internal-compose")},
      {"/to-rebound", redirect("http://rebound.example:" + s + "/secret-internal-compose")},
      {"/to-lan", redirect("http://192.168.1.1/secret-internal-compose")},
      {"/to-relative", redirect("secret-internal-compose?from=relative")},
      {"/page.mp4", ok_reply("text/html", "<!doctype html><p>sign in</p>" + std::string(600, ' '))},
      {"/cut.mp4", ok_reply("video/mp4", clip.substr(0, 1000), "5000")},
      {"/empty.mp4", ok_reply("video/mp4", "")},
      {"/secret-internal-compose?from=relative", ok_reply("video/mp4", clip)},
  });
  const std::string named = "http://media.example:" + s;
  const std::string refused =
      "素材网址无法读取（跳转到的网址不能使用（不能读取本机或局域网的地址））：";
  struct Case {
    std::string url;
    std::string error;               // what the answer begins with; empty: fetched
    std::vector<std::string> paths;  // the requests the front saw
  } cases[] = {
      {named + "/secret-internal-compose", "", {"/secret-internal-compose"}},
      {named + "/chunked.mp4#t=2", "", {"/chunked.mp4"}},
      {named + "/to-loopback", refused, {"/to-loopback"}},
      // The redirect's name is looked up once too, and fetched where it was checked.
      {named + "/to-rebound", "", {"/to-rebound", "/secret-internal-compose"}},
      {named + "/to-lan", refused, {"/to-lan"}},
      {named + "/to-relative", "", {"/to-relative", "/secret-internal-compose?from=relative"}},
      {named + "/page.mp4", "素材网址无法读取（内容不是图片、音频或视频）：", {"/page.mp4"}},
      {named + "/nothing.mp4", "素材网址无法读取（服务器返回 HTTP 404）：", {"/nothing.mp4"}},
      {named + "/cut.mp4",
       "素材网址无法读取（内容不完整（收到 1000 / 5000 字节））：",
       {"/cut.mp4"}},
      {named + "/empty.mp4", "素材网址无法读取（内容为空）：", {"/empty.mp4"}},
      {"http://twofaced.example:" + s + "/secret-internal-compose",
       "素材网址不能使用（不能读取本机或局域网的地址）：",
       {}},
      {"http://unknown.example/a.mp4", "素材网址不能使用（网址的主机名无法解析）：", {}},
  };
  TempDir home;
  CommandContext ctx;
  ctx.dirs = test::dirs_for_home(home.path());
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RebindingNetwork network(front);
    video_compose::MediaReach reach(ctx);
    auto checked = reach.source(c.url);
    Outcome<std::string> file = Outcome<std::string>::fail(checked.error);
    if (checked) {
      ASSERT_TRUE(reach.has_web_inputs());
      file = reach.fetched(c.url);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(file) << file.error;
      EXPECT_EQ(file->rfind(kProcSelfFd, 0), 0u) << *file;
      EXPECT_EQ(test::read_file(*file), clip);
      // Asked for once more: the same file, no second request.
      auto again = reach.fetched(" " + c.url);
      ASSERT_TRUE(again) << again.error;
      EXPECT_EQ(*again, *file);
      EXPECT_EQ(reach.shown("读不了 " + *file), "读不了 " + c.url);
    } else {
      EXPECT_FALSE(file);
      EXPECT_EQ(file.error, c.error + c.url);
    }
    EXPECT_LE(network.looks("media.example"), 1);
    EXPECT_LE(network.looks("rebound.example"), 1);
    const auto paths = front.paths();
    ASSERT_EQ(paths.size(), seen + c.paths.size());
    EXPECT_EQ(std::vector<std::string>(paths.begin() + static_cast<long>(seen), paths.end()),
              c.paths);
    seen = paths.size();
  }
  // The name was the request's Host.
  EXPECT_EQ(front.hosts().front(), "media.example:" + s);
  EXPECT_EQ(secret.connections(), 0);
}

// The service origin may be on loopback: its web inputs are fetched there as before, and a
// redirect of the service to another loopback port is still refused.
TEST(WebInputFetch, TheServiceOriginOnLoopbackIsFetchedThere) {
  const std::string clip = test::clip_bytes(4096);
  LoopbackServer secret({{"/secret-internal-compose", ok_reply("video/mp4", clip)}});
  LoopbackServer service({{"/media/a.mp4", ok_reply("video/mp4", clip)},
                          {"/media/moved.mp4", redirect(secret.url("/secret-internal-compose"))}});
  TempDir home;
  CommandContext ctx;
  ctx.dirs = test::dirs_for_home(home.path());
  ctx.service_origin = [origin = service.url("")] { return origin; };
  video_compose::MediaReach reach(ctx);
  ASSERT_TRUE(reach.source(service.url("/media/a.mp4")));
  auto file = reach.fetched(service.url("/media/a.mp4"));
  ASSERT_TRUE(file) << file.error;
  EXPECT_EQ(test::read_file(*file), clip);
  ASSERT_TRUE(reach.source(service.url("/media/moved.mp4")));
  EXPECT_EQ(reach.fetched(service.url("/media/moved.mp4")).error,
            "素材网址无法读取（跳转到的网址不能使用（不能读取本机或局域网的地址））：" +
                service.url("/media/moved.mp4"));
  EXPECT_EQ(secret.connections(), 0);
}

// The attack as it was found: an episode and an edit whose footage is a name that answers public
// at its check and loopback afterwards. Both come out of the public side's clip; the loopback
// service sees no connection, and an edit using the address three times fetches it once.
TEST(ComposeEpisode, WebFootageComesFromTheCheckedAddressNeverALaterAnswer) {
  const fs::path voiced =
      test::shared_media("voiced.mp4", {"-f", "lavfi", "-i", "testsrc2=s=360x640:r=25:d=2", "-f",
                                        "lavfi", "-i", "sine=f=440:d=2", "-c:v", "libx264",
                                        "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  const std::string clip = test::read_file(voiced);
  LoopbackServer secret({{"/secret-internal-compose", ok_reply("video/mp4", clip)}});
  LoopbackServer front({{"/secret-internal-compose", ok_reply("video/mp4", clip)}});
  const std::string url =
      fmt::format("http://media.example:{}/secret-internal-compose", secret.port());
  TempDir tmp;
  test::ScopedEnv env({{"QUORIX_FFMPEG", test::kFfmpeg.string()}});
  struct Case {
    const char* command;
    Json req;
  } cases[] = {
      {"compose_episode",
       {{"workTitle", "网"},
        {"episodeNo", 1},
        {"outDir", (tmp / "archive").string()},
        {"shots", {{{"index", 1}, {"video", url}, {"keepNativeAudio", true}, {"duration", 1}}}}}},
      {"render_edl",
       {{"title", "网"},
        {"outDir", (tmp / "archive").string()},
        {"width", 360},
        {"height", 640},
        {"fps", 25},
        {"segments",
         {{{"index", 1},
           {"assetPath", url},
           {"srcIn", 0},
           {"srcOut", 0.5},
           {"at", 0},
           {"dur", 0.5}},
          {{"index", 2},
           {"assetPath", url},
           {"srcIn", 1},
           {"srcOut", 1.5},
           {"at", 0.5},
           {"dur", 0.5}},
          {{"index", 3},
           {"assetPath", " " + url},
           {"srcIn", 0.5},
           {"srcOut", 1},
           {"at", 1},
           {"dur", 0.5}}}}}},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    RebindingNetwork network(front);
    test::RecordingEvents events;
    CommandContext ctx;
    ctx.events = &events;
    ctx.dirs = test::dirs_for_home(tmp.path());
    ctx.caller_folders = {tmp.path()};
    CommandResult r = test::dispatch_and_wait(c.command, Json{{"req", c.req}}, ctx);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(fs::exists(r.value["output"].get<std::string>())) << dump_compact(r.value);
    EXPECT_EQ(network.looks("media.example"), 1);
    EXPECT_EQ(front.paths().size(), seen + 1);
    seen = front.paths().size();
  }
  EXPECT_EQ(secret.connections(), 0);
}

// The web inputs of one command share one budget: how many addresses, their bytes together, a
// least rate, the media cache's free space. Each bound passed says which it was. The figures are
// the test's own, small enough to pass in a moment.
TEST(WebInputFetch, OneCommandsInputsShareOneBudget) {
  const std::string clip = test::clip_bytes(1536 * 1024);
  Reply drip{ok_reply("video/mp4", "", "1000000").head, clip.substr(0, 600)};
  drip.pace = std::chrono::milliseconds(20);
  drip.pieces = [](size_t) -> std::optional<std::string> { return "x"; };
  LoopbackServer front({
      {"/a.mp4", ok_reply("video/mp4", clip)},
      {"/b.mp4", ok_reply("video/mp4", clip + "bc")},
      {"/c.mp4", ok_reply("video/mp4", clip.substr(0, 4096))},
      {"/c2.mp4", ok_reply("video/mp4", clip.substr(0, 4096))},
      {"/drip.mp4", drip},
  });
  const std::string at = "http://media.example:" + front.port();
  WebInputBudget small = kWebInputBudget;
  small.inputs = 3;
  small.input_bytes = 2 * test::MiB;
  small.total_bytes = 3 * test::MiB;
  small.least_bytes_per_second = 64 * 1024;
  small.grace = std::chrono::milliseconds(300);
  small.window = std::chrono::milliseconds(300);
  WebInputBudget one_small = small;
  one_small.input_bytes = test::MiB;
  WebInputBudget no_room = kWebInputBudget;
  no_room.keep_free = std::uint64_t(1) << 62;
  struct Case {
    const char* name;
    WebInputBudget budget;
    std::vector<std::string> paths;  // the inputs of one command, in order
    std::string error;               // what the last one's failure begins with
  } cases[] = {
      {"the count",
       small,
       {"/c.mp4", "/a.mp4", "/c2.mp4", "/b.mp4"},
       "素材网址不能使用（网络素材超过 3 个）："},
      {"the bytes together",
       small,
       {"/a.mp4", "/b.mp4"},
       "素材网址无法读取（网络素材合计超过 3 MB）："},
      {"the bytes of one", one_small, {"/c.mp4", "/b.mp4"}, "素材网址无法读取（内容超过 1 MB）："},
      {"the least rate", small, {"/c.mp4", "/drip.mp4"}, "素材网址无法读取（接收太慢："},
      {"the free space", no_room, {"/c.mp4"}, "素材网址无法读取（缓存文件夹的剩余空间不足："},
  };
  TempDir home;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PublicNetwork network(front.port_number());
    CommandContext ctx;
    ctx.dirs = test::dirs_for_home(home.path());
    ctx.web_input_budget = c.budget;
    video_compose::MediaReach reach(ctx);
    std::string error;
    for (const auto& path : c.paths) {
      auto file = reach.source(at + path);
      if (file) {
        auto fetched = reach.fetched(at + path);
        if (!fetched) file = Outcome<std::optional<std::string>>::fail(fetched.error);
      }
      if (!file) {
        error = file.error;
        EXPECT_EQ(&path, &c.paths.back()) << error;
        break;
      }
    }
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    if (!c.error.empty()) {
      EXPECT_EQ(error.substr(error.size() - c.paths.back().size()), c.paths.back());
    }
  }
}
