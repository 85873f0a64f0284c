// Where each copy of the program opens its window on a display.
#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "shell/window/window_place.h"

namespace quorix::shell {
namespace {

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
