#pragma once

#include <string>

namespace quorix::shell {

struct WindowCorner {
  int x = 0;
  int y = 0;
};

// The top-left corner of a window of outer size `width` x `height` in the work area at
// (`area_x`, `area_y`) of `area_width` x `area_height`: centred for the first window (`place`
// 0); each later place moves it down and right by 40 more, starting again from the area's edge
// when that would take it past the area. A window larger than the area sits at its corner.
WindowCorner cascaded_corner(int area_x, int area_y, int area_width, int area_height, int width,
                             int height, int place);

// The first place on `display` that no window of this user's copies of the program holds, taken
// for the life of this process: 0 for the first window, 1 when another copy's window is open
// there, and so on (at most kWindowPlaces; the last is then shared). A place is held by a socket
// in the abstract namespace named by the user, the display and the place, which goes with the
// process however it ends.
inline constexpr int kWindowPlaces = 16;
int take_window_place(const std::string& display);

}  // namespace quorix::shell
