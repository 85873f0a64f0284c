// Stored works through quorix-invoke, as the window's page uses them: the listing beside works of
// millions of elements, measured as a process, and a work file that names another id.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "base/unique_fd.h"
#include "lib/works.h"
#include "platform/process.h"
#include "test_support.h"

using namespace quorix;
namespace fs = std::filesystem;

namespace {

const fs::path kEarlierWorks = fs::path(QUORIX_SOURCE_DIR) /
                               "tests/fixtures/home-476b73d/home/.local/share/"
                               "com.lanchuanfang.quorix/workspace";

fs::path workspace_of(const fs::path& home) {
  return test::dirs_for_home(home).app_data / "workspace";
}

// The address sanitizer's own memory (its shadow, and the freed blocks it holds back to catch a
// late use) is not the program's: under it a run gives freed blocks back at once, and the bound
// holds for what a listing adds to an ordinary one.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

struct MeasuredRun {
  int exit_code = -1;
  std::string out, err;
  long max_rss_kib = 0;  // the peak of the child's resident memory
};

// quorix-invoke run to its end in `home`, its outputs in files and its own peak resident memory
// taken from the kernel's account of it when it is reaped.
MeasuredRun invoke_measured(const std::string& command, const std::string& args,
                            const fs::path& home) {
  MeasuredRun run;
  test::TempDir outputs("quorix-outputs");
  HeldFd out(::open((outputs / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  HeldFd err(::open((outputs / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  EXPECT_TRUE(out && err);
  platform::SpawnRequest request;
  request.argv = {QUORIX_INVOKE_PATH, command, args};
  platform::EnvChanges env;
  for (const auto& [k, v] : test::home_env(home))
    env[k] = v == "\x01unset" ? std::nullopt : std::optional<std::string>(v);
  if (kAddressSanitizer) {
    const char* given = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(given ? given : "") + ":quarantine_size_mb=0";
  }
  request.env = platform::child_environment(env);
  request.stdout_fd = out.get();
  request.stderr_fd = err.get();
  auto pid = platform::spawn_process(request);
  EXPECT_TRUE(pid) << pid.error;
  if (!pid) return run;
  int status = 0;
  rusage usage{};
  while (::wait4(*pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.max_rss_kib = usage.ru_maxrss;
  run.out = test::read_file(outputs / "out");
  run.err = test::read_file(outputs / "err");
  return run;
}

// Writes head, `count` copies of `item` with `separator` between them, and tail, a piece at a
// time (the test keeps no file of this size in memory).
void write_repeated(const fs::path& p, const std::string& head, const std::string& item,
                    const std::string& separator, std::size_t count, const std::string& tail) {
  std::ofstream f(p, std::ios::binary);
  f << head;
  // Pieces of about a megabyte.
  const std::size_t per_piece = std::max<std::size_t>(1, (1 << 20) / (separator + item).size());
  std::string piece;
  for (std::size_t i = 0; i < per_piece; ++i) piece += separator + item;
  std::size_t left = count;
  if (left > 0) {
    f << item;
    --left;
  }
  for (; left >= per_piece; left -= per_piece) f << piece;
  for (; left > 0; --left) f << separator << item;
  f << tail;
  ASSERT_TRUE(f.good()) << p;
}

// The list items of the earlier build's works, as the summary of each loaded document gives them.
std::map<std::string, std::string> earlier_items() {
  std::map<std::string, std::string> items;
  for (const auto& e : fs::directory_iterator(kEarlierWorks)) {
    const std::string id = e.path().stem().string();
    items[id] = dump_compact(build_work_summary(id, Json::parse(test::read_file(e.path()))));
  }
  return items;
}

std::map<std::string, std::string> items_of(const std::string& answer) {
  std::map<std::string, std::string> items;
  for (const auto& item : OJson::parse(answer)) items[item["id"]] = dump_compact(item);
  return items;
}

}  // namespace

// A listing's memory does not follow a work's size: beside a 60 MB work of 20 million empty
// objects (past the element limit: passed over as too large) and one of 8.9 million elements in
// the stored form (listed), the listing took over a gigabyte while it built each document.
TEST(WorksInvoke, ListingBesideWorksOfMillionsOfElementsTakesLittleMemory) {
  test::TempDir home("quorix-home");
  const fs::path ws = workspace_of(home.path());
  fs::create_directories(ws);
  for (const auto& e : fs::directory_iterator(kEarlierWorks))
    fs::copy_file(e.path(), ws / e.path().filename());

  // The works of the earlier build list as they did.
  auto ordinary = invoke_measured("list_works", "{}", home.path());
  ASSERT_EQ(ordinary.exit_code, 0) << ordinary.out << ordinary.err;
  EXPECT_EQ(items_of(ordinary.out), earlier_items());

  write_repeated(ws / "empties.json", "[", "{}", ",", 20'000'000, "]");
  ASSERT_EQ(fs::file_size(ws / "empties.json"), 60'000'001u);
  write_repeated(
      ws / "samples.json", "{\n  \"id\": \"samples\",\n  \"samples\": [\n", "    0", ",\n",
      8'900'000,
      "\n  ],\n  \"title\": \"八百九十万\",\n  \"updatedAt\": \"2026-01-01T00:00:00.000Z\"\n}");
  ASSERT_LT(fs::file_size(ws / "samples.json"), kMaxWorkTextBytes);
  // The parser keeps the text it read since the last string or number (for its messages): the
  // most a listing holds is one such stretch, at most a file as long as the byte limit allows.
  write_repeated(ws / "blanks.json", "[", std::string(1 << 20, ' '), "", 63,
                 std::string((1 << 20) - 2, ' ') + "]");
  ASSERT_EQ(fs::file_size(ws / "blanks.json"), kMaxWorkTextBytes);

  auto beside = invoke_measured("list_works", "{}", home.path());
  ASSERT_EQ(beside.exit_code, 0) << beside.out << beside.err;
  auto want = earlier_items();
  want["samples"] =
      R"({"id":"samples","title":"八百九十万","category":"未分类","stage":"scripting","mode":"drama",)"
      R"("episodeCount":0,"shotCount":0,"doneShotCount":0,"createdAt":"","updatedAt":"2026-01-01T00:00:00.000Z"})";
  want["blanks"] =
      R"({"id":"blanks","title":"未命名作品","category":"未分类","stage":"scripting","mode":"drama",)"
      R"("episodeCount":0,"shotCount":0,"doneShotCount":0,"createdAt":"","updatedAt":""})";
  EXPECT_EQ(items_of(beside.out), want);
  EXPECT_NE(beside.err.find("跳过过大的作品文件: " + (ws / "empties.json").string() +
                            "（元素超过 10000000 个）"),
            std::string::npos)
      << beside.err;
  RecordProperty("ordinary_max_rss_kib", std::to_string(ordinary.max_rss_kib));
  RecordProperty("beside_max_rss_kib", std::to_string(beside.max_rss_kib));
  const long bound_kib = 128 * 1024;
  EXPECT_LT(beside.max_rss_kib - ordinary.max_rss_kib, bound_kib)
      << "ordinary " << ordinary.max_rss_kib << " KiB, beside the large works "
      << beside.max_rss_kib << " KiB";
  if (!kAddressSanitizer) {
    EXPECT_LT(beside.max_rss_kib, bound_kib);
  }
}

// A copy of a work under another file name is listed under its own name; the page loads it and
// saves what it loaded, which writes that file and leaves the work the copy's inner id names as
// it was.
TEST(WorksInvoke, AWorkCopiedUnderAnotherNameIsSavedBackToItsOwnFile) {
  test::TempDir home("quorix-home");
  const fs::path ws = workspace_of(home.path());
  auto saved = test::invoke("save_work", R"({"data":{"id":"other","title":"原作"}})", home.path());
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  const std::string other = test::read_file(ws / "other.json");
  for (const std::string copy :
       {R"({"id":"other","title":"副本"})", R"({"id":"dup","id":"other","title":"副本"})"}) {
    SCOPED_TRACE(copy);
    test::write_file(ws / "w2.json", copy);
    auto listed = test::invoke("list_works", "{}", home.path());
    ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
    std::map<std::string, std::string> titles;
    for (const auto& item : Json::parse(listed.out)) titles[item["id"]] = item["title"];
    EXPECT_EQ(titles, (std::map<std::string, std::string>{{"other", "原作"}, {"w2", "副本"}}));

    auto loaded = test::invoke("load_work", R"({"id":"w2"})", home.path());
    ASSERT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
    EXPECT_EQ(Json::parse(loaded.out)["id"], "w2");
    auto again =
        test::invoke("save_work", Json({{"data", Json::parse(loaded.out)}}).dump(), home.path());
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(Json::parse(again.out)["id"], "w2");
    EXPECT_EQ(test::read_file(ws / "other.json"), other);
    EXPECT_EQ(Json::parse(test::read_file(ws / "w2.json")),
              Json::parse(R"({"id":"w2","title":"副本"})"));
  }
}
