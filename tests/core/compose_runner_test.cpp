// Clip encodes side by side: reports in item order, the first failure in item order wins.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "video_compose/render_common.h"

using namespace quorix::video_compose;

TEST(ComposeRunner, ReportsInItemOrderWhateverOrderItemsFinish) {
  for (size_t jobs : {1, 3, 8}) {
    std::mutex m;
    std::vector<std::string> log;
    auto err = run_items_in_order(
        5, jobs,
        [&](size_t i, const std::function<void(double)>& fraction) -> std::optional<std::string> {
          // Later items finish first.
          std::this_thread::sleep_for(std::chrono::milliseconds(5 * (5 - i)));
          fraction(0.5);
          fraction(0.25);  // never reported backwards
          fraction(1.0);
          return std::nullopt;
        },
        [&](size_t i) { log.push_back("start " + std::to_string(i)); },
        [&](size_t i, double f) {
          std::lock_guard lock(m);
          log.push_back(std::to_string(i) + "@" + std::to_string(f).substr(0, 4));
        });
    EXPECT_FALSE(err);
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
      [&](size_t i, const std::function<void(double)>&) -> std::optional<std::string> {
        if (item3_failed.load() && i > 4) ++started_after_failure;
        if (i == 4) return "item 4 failed";
        if (i == 3) {
          item3_failed = true;
          return "item 3 failed";
        }
        return std::nullopt;
      },
      [&](size_t i) { reported.push_back(i); }, [](size_t, double) {});
  EXPECT_EQ(err, "item 3 failed");
  EXPECT_EQ(reported, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_LE(started_after_failure.load(), 1);  // at most the one the other worker had taken already
}
