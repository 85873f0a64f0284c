/*
 * Checks logging from a single formatted line up to the macros the program calls. Lines are made
 * from a given time, so fixed UTC instants make the expected text exact. A log file has a size
 * limit and starts over under the same name when the next line would pass it, which the tests
 * follow through the file's size, its text and the number of files beside it. The last test uses
 * the process-wide logger, which must be given its settings before the macros write and is set
 * again at the end.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "lib/app_context.h"
#include "lib/log.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace quorix;
using quorix::test::read_file;
using quorix::test::TempDir;
using quorix::test::write_file;

namespace {

// Adds 1 for each regular file and 0 for a folder. A count of 1 after a restart shows that no old
// copy was kept beside the log.
size_t files_in(const fs::path& dir) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.is_regular_file();
  return n;
}

// timegm reads the fields as UTC, where mktime would use the local zone and shift the result with
// TZ. Years count from 1900 and months from 0, so January 2026 is stored as 126 and 0.
std::chrono::system_clock::time_point at_utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

TEST(LogLine, FormatIsUtcWhateverTheLocalZone) {
  test::ScopedEnv tz({{"TZ", std::string("Asia/Shanghai")}});
  tzset();
  // 2026-01-02 23:59:58 UTC is already the 3rd in Shanghai.
  const auto when = at_utc(2026, 1, 2, 23, 59, 58) + std::chrono::milliseconds(750);
  // The 750 milliseconds are dropped, not rounded up to 23:59:59.
  EXPECT_EQ(log::format_line(when, log::Level::Info, "quorix_lib", "本地工作区已就绪"),
            "[2026-01-02][23:59:58][INFO][quorix_lib] 本地工作区已就绪");
  EXPECT_EQ(log::format_line(when, log::Level::Warn, "quorix_lib", "x"),
            "[2026-01-02][23:59:58][WARN][quorix_lib] x");
}

TEST(LogLine, LevelNames) {
  EXPECT_EQ(log::level_name(log::Level::Error), "ERROR");
  EXPECT_EQ(log::level_name(log::Level::Warn), "WARN");
  EXPECT_EQ(log::level_name(log::Level::Info), "INFO");
  EXPECT_EQ(log::level_name(log::Level::Debug), "DEBUG");
  EXPECT_EQ(log::level_name(log::Level::Trace), "TRACE");
}

TEST(LogLine, RecordsOfOneSecondShareTheTimeField) {
  const auto base = at_utc(2026, 12, 15, 8, 0, 1);
  auto a = log::format_line(base, log::Level::Info, "t", "a");
  auto b = log::format_line(base + std::chrono::milliseconds(999), log::Level::Info, "t", "a");
  EXPECT_EQ(a, b);
}

// Sizes are in bytes, and a written record takes one more than its length for the newline.
struct RotationCase {
  const char* name;
  size_t existing;      // bytes already in the file at open
  size_t record;        // length of the record written after open (line without newline)
  size_t expect_after;  // file size after that record
};

class LogRotation : public ::testing::TestWithParam<RotationCase> {};

TEST_P(LogRotation, KeepsOneFileWithinTheLimit) {
  const auto& c = GetParam();
  TempDir dir;
  const fs::path file = dir / "logs/澜川坊AI短剧.log";
  // With nothing existing, the test makes neither the file nor its folder, so the logger has to
  // create both.
  if (c.existing) write_file(file, std::string(c.existing, 'x'));
  log::LogFile lf;
  ASSERT_TRUE(lf.open(file));
  lf.write_line(std::string(c.record, 'r'));
  EXPECT_EQ(fs::file_size(file), c.expect_after) << c.name;
  EXPECT_EQ(files_in(file.parent_path()), 1u);
}

// The limit here is the default of 40,000. 39,990 + 9 + 1 is exactly 40,000 and fits; one byte
// more restarts the file, leaving 10 + 1 = 11. Test names may hold only letters, digits and
// underscores, so the index is used instead of the description.
INSTANTIATE_TEST_SUITE_P(
    Cases, LogRotation,
    ::testing::Values(
        RotationCase{"at the limit when opened: restarted", 40000, 9, 10},
        RotationCase{"over the limit when opened: restarted", 41234, 9, 10},
        RotationCase{"39,990 bytes kept at open, record fits exactly", 39990, 9, 40000},
        RotationCase{"39,990 bytes, record would pass the limit: restarted", 39990, 10, 11},
        RotationCase{"a record longer than the limit is written whole", 100, 50000, 50001},
        RotationCase{"empty file takes an oversized record", 0, 45000, 45001}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(LogRotationFlow, ThirtyNineNinetyKeptAtStartThenReplaced) {
  TempDir dir;
  const fs::path file = dir / "a.log";
  write_file(file, std::string(39990, 'x'));
  log::LogFile lf;
  ASSERT_TRUE(lf.open(file));
  // Opening a file below the limit leaves its contents alone.
  EXPECT_EQ(fs::file_size(file), 39990u);
  lf.write_line("short");  // 6 bytes: 39996
  EXPECT_EQ(fs::file_size(file), 39996u);
  lf.write_line("0123456789");  // 11 bytes would make 40007: restart
  EXPECT_EQ(read_file(file), "0123456789\n");
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(LogRotationFlow, TwoWritersShareOneFile) {
  // Two copies of the program append to the same file; a restart by one is followed by the other.
  TempDir dir;
  const fs::path file = dir / "a.log";
  log::LogFile a, b;
  ASSERT_TRUE(a.open(file, 100));
  ASSERT_TRUE(b.open(file, 100));
  // Each line takes 60 bytes, so the second makes 120. The writer b can know that only by counting
  // what a has written.
  a.write_line(std::string(59, 'a'));
  b.write_line(std::string(59, 'b'));  // would pass 100: b restarts the file
  a.write_line("after");               // a follows the new file
  // Built in a named string: GCC 12 takes a temporary string plus a literal for an overflow.
  std::string expected(59, 'b');
  expected += "\nafter\n";
  EXPECT_EQ(read_file(file), expected);
  EXPECT_EQ(files_in(dir.path()), 1u);
}

TEST(LogRotationFlow, ConcurrentWritesKeepWholeLines) {
  TempDir dir;
  const fs::path file = dir / "a.log";
  log::LogFile lf;
  // The limit is far above the 4 x 200 x 41 = 32,800 bytes written, so no restart can drop lines.
  ASSERT_TRUE(lf.open(file, 1'000'000));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) lf.write_line(std::string(40, static_cast<char>('a' + t)));
    });
  for (auto& t : ts) t.join();
  const std::string text = read_file(file);
  EXPECT_EQ(text.size(), 4u * 200u * 41u);
  size_t pos = 0;
  while (pos < text.size()) {
    // Each thread writes its own letter, so a block of 41 bytes that mixes letters or misplaces
    // the newline means two writes ran into each other. The order of the threads does not matter.
    std::string line(40, text[pos]);
    line += '\n';
    EXPECT_EQ(text.substr(pos, 41), line);
    pos += 41;
  }
}

TEST(LogFacility, WritesToTheAppLogFolderAndSkipsDisabledLevels) {
  TempDir home;
  // Only HOME has a value, so the log folder comes from the default place below it and not from
  // the machine's own environment.
  auto ctx = build_app_context([&](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return home.path().string();
    return std::nullopt;
  });
  const fs::path expected = home / ".local/share/com.lanchuanfang.quorix/logs/澜川坊AI短剧.log";
  EXPECT_EQ(log_file_path(ctx), expected);
  auto settings = app_log_settings(ctx, log::ConsoleStream::None);
  settings.clock = [] { return at_utc(2026, 12, 15, 1, 2, 3); };
  log::init(settings);
  QLOG_INFO("已用系统浏览器打开: {}", "https://a.example");
  // From here on Info is below the threshold: "hidden" must leave no trace, while the warning
  // after it is still written.
  log::set_max_level(log::Level::Warn);
  QLOG_INFO("hidden");
  QLOG_WARN("工作区目录初始化失败: {}", "x");
  log::set_max_level(log::Level::Trace);
  EXPECT_EQ(read_file(expected),
            "[2026-12-15][01:02:03][INFO][quorix_lib] 已用系统浏览器打开: https://a.example\n"
            "[2026-12-15][01:02:03][WARN][quorix_lib] 工作区目录初始化失败: x\n");
  // The logger outlives this test, so the settings that point into the temporary home are replaced
  // before that folder goes.
  log::init({});
}
