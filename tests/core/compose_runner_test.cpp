// Clip encodes side by side: reports in item order, the first failure in item order wins; and the
// work folders that ended runs left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "test_support.h"
#include "video_compose/render_common.h"

using namespace quorix::video_compose;
using quorix::Outcome;

TEST(ComposeRunner, ReportsInItemOrderWhateverOrderItemsFinish) {
  for (size_t jobs : {1, 3, 8}) {
    std::mutex m;
    std::vector<std::string> log;
    auto err = run_items_in_order(
        5, jobs,
        [&](size_t i, const std::function<void(double)>& fraction) -> Outcome<void> {
          // Later items finish first.
          std::this_thread::sleep_for(std::chrono::milliseconds(5 * (5 - i)));
          fraction(0.5);
          fraction(0.25);  // never reported backwards
          fraction(1.0);
          return Outcome<void>::ok();
        },
        [&](size_t i) { log.push_back("start " + std::to_string(i)); },
        [&](size_t i, double f) {
          std::lock_guard lock(m);
          log.push_back(std::to_string(i) + "@" + std::to_string(f).substr(0, 4));
        });
    EXPECT_TRUE(err);
    ASSERT_FALSE(log.empty());
    // Every item starts after the previous one's reports, and its fractions only grow.
    size_t expected_item = 0;
    double last = -1;
    for (const auto& line : log) {
      if (line.rfind("start ", 0) == 0) {
        EXPECT_EQ(line, "start " + std::to_string(expected_item)) << jobs;
        ++expected_item;
        last = -1;
        continue;
      }
      EXPECT_EQ(line.substr(0, 1), std::to_string(expected_item - 1));
      double f = std::stod(line.substr(2));
      EXPECT_GT(f, last);
      last = f;
    }
    EXPECT_EQ(expected_item, 5u);
  }
}

TEST(ComposeRunner, FirstFailureInItemOrderAndNoLaterItemStarts) {
  std::atomic<int> started_after_failure{0};
  std::atomic<bool> item3_failed{false};
  std::vector<size_t> reported;
  auto err = run_items_in_order(
      10, 2,
      [&](size_t i, const std::function<void(double)>&) -> Outcome<void> {
        if (item3_failed.load() && i > 4) ++started_after_failure;
        if (i == 4) return Outcome<void>::fail("item 4 failed");
        if (i == 3) {
          item3_failed = true;
          return Outcome<void>::fail("item 3 failed");
        }
        return Outcome<void>::ok();
      },
      [&](size_t i) { reported.push_back(i); }, [](size_t, double) {});
  EXPECT_FALSE(err);
  EXPECT_EQ(err.error, "item 3 failed");
  EXPECT_EQ(reported, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_LE(started_after_failure.load(), 1);  // at most the one the other worker had taken already
}

// Work folders that runs ended by a kill left behind are removed by the next run in the same
// folder (and at start); the folder of a run under way, and one just made, stay.
TEST(ComposeTempFolders, OnlyThoseNoRunHoldsAreRemoved) {
  quorix::test::TempDir tmp;
  namespace fs = std::filesystem;
  auto make = [&](const std::string& name) {
    fs::create_directories(tmp / name / "clips");
    quorix::test::write_file(tmp / name / "clips/001.mp4", "x");
    return tmp / name;
  };
  // Left by a run that was killed: its lock file is there, nobody holds it.
  ASSERT_TRUE(hold_temp_dir(make(".compose_tmp_1")));  // let go at once
  const quorix::HeldFd running = hold_temp_dir(make(".edl_tmp_2"));
  ASSERT_TRUE(running);
  make(".compose_tmp_3");  // just made, not yet locked
  make(".edl_tmp_4");      // of an older run, without a lock file
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(tmp / ".edl_tmp_4", old);
  make("成片");
  fs::create_symlink(tmp / "成片", tmp / ".compose_tmp_5");

  EXPECT_EQ(remove_stale_temp_dirs(tmp.path()), 2u);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{".compose_tmp_3", ".compose_tmp_5", ".edl_tmp_2", "成片"}));
  EXPECT_TRUE(fs::exists(tmp / "成片/clips/001.mp4"));
}

TEST(ComposeRunner, RunsBeyondTheEncodersFillEveryWave) {
  struct Case {
    size_t items, runs, most;
    size_t groups, largest;
  } cases[] = {
      {24, 4, 4, 8, 3},  // 6 groups of 4 would leave the second wave half empty
      {12, 4, 4, 4, 3},
      {10, 6, 4, 6, 2},
      {3, 4, 4, 3, 1},
      {9, 2, 4, 4, 3},
      // A timeline of 200 000 items: no table of groups x items (160 GB) is made for it.
      {200000, 6, 4, 50004, 4},
  };
  for (const auto& c : cases) {
    auto groups = balanced_runs(std::vector<double>(c.items, 1.0), c.runs, c.most);
    size_t next = 0, largest = 0;
    for (const auto& g : groups) {
      EXPECT_EQ(g.first, next);
      next += g.count;
      largest = std::max(largest, g.count);
    }
    EXPECT_EQ(next, c.items);
    EXPECT_EQ(groups.size(), c.groups) << c.items << " items, " << c.runs << " runs";
    EXPECT_EQ(largest, c.largest) << c.items << " items, " << c.runs << " runs";
  }
}

// A run's text shows each item's lines on that item's frames only: the windows, in the hundredths
// of a second an ASS document keeps, hold every frame of their item and no frame of another.
TEST(ComposeRunner, RunTextWindowsHoldTheirItemsFramesOnly) {
  struct Case {
    std::vector<double> lengths;
    std::uint32_t fps;
    size_t first, count;
  } cases[] = {
      {{1.2667, 1.25, 1.25, 1.2333}, 30, 0, 4},  // starts at 38/30 s, which rounds up to 1.27 s
      {{1.25, 1.25, 1.25, 1.25, 1.25, 1.25}, 30, 2, 4},
      {{0.05, 1.0}, 30, 0, 2},
      {{0.04, 0.04, 0.04}, 25, 0, 3},  // one frame each
      {{2.0}, 30, 0, 1},
  };
  for (const auto& c : cases) {
    const std::vector<ClipSpan> spans = plan_clip_spans(c.lengths, c.fps);
    const std::vector<TextWindow> windows = run_text_windows(spans, c.first, c.count, c.fps);
    ASSERT_EQ(windows.size(), c.count);
    const std::uint64_t origin = spans[c.first].first_frame;
    for (size_t k = 0; k < c.count; ++k) {
      const ClipSpan& span = spans[c.first + k];
      for (std::uint64_t f = origin;
           f < spans[c.first + c.count - 1].first_frame + spans[c.first + c.count - 1].frames;
           ++f) {
        const double t = double(f - origin) / c.fps * 100;  // the frame's time in hundredths
        const bool shown = std::round(windows[k].start * 100) <= t + 1e-9 &&
                           t + 1e-9 < std::round(windows[k].end * 100);
        const bool own = f >= span.first_frame && f < span.first_frame + span.frames;
        EXPECT_EQ(shown, own) << "item " << c.first + k << ", frame " << f - origin << " at "
                              << c.fps << " fps";
      }
    }
  }
}
