// Where the main window opens: centred, or a step aside when another copy's window is there.
#include "shell/window/window_place.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace quorix::shell {

namespace {

constexpr int kStep = 40;

// One axis: centred in `room` (what the area leaves beside the window), then `steps` steps on,
// counted again from 0 past the room.
int cascaded(int area_start, int room, int place) {
  if (room <= 0) return area_start;
  return area_start + (room / 2 + place * kStep) % (room + 1);
}

}  // namespace

WindowCorner cascaded_corner(int area_x, int area_y, int area_width, int area_height, int width,
                             int height, int place) {
  place = std::max(place, 0);
  return {cascaded(area_x, area_width - width, place),
          cascaded(area_y, area_height - height, place)};
}

int take_window_place(const std::string& display) {
  for (int place = 0; place < kWindowPlaces - 1; ++place) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The first byte 0: a name in the abstract namespace, no file.
    const std::string name =
        fmt::format("quorix-window/{}/{}/{}", ::getuid(), display.substr(0, 64), place);
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return place;  // kept open
    const int why = errno;
    ::close(fd);
    if (why != EADDRINUSE) return 0;
  }
  return kWindowPlaces - 1;
}

}  // namespace quorix::shell
