// The work-area clamp of the window at start: the worked examples and their limits.
#include <gtest/gtest.h>

#include "shell/window/clamp.h"

namespace quorix::shell {
namespace {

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

}  // namespace
}  // namespace quorix::shell
