// The reloads of a page whose process ended: at most three in ten minutes.
#include <gtest/gtest.h>

#include <chrono>

#include "shell/window/reload_budget.h"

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
