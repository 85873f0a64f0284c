// Operating-system services the commands use, behind interfaces so tests can put fakes in.
#pragma once

#include <memory>

namespace quorix::platform {

struct Platform {
  virtual ~Platform() = default;
};

// The services of the machine the program runs on.
std::unique_ptr<Platform> make_system_platform();

}  // namespace quorix::platform
