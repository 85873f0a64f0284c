#include "platform/platform.h"

namespace quorix::platform {

namespace {
struct SystemPlatform : Platform {};
}  // namespace

std::unique_ptr<Platform> make_system_platform() { return std::make_unique<SystemPlatform>(); }

}  // namespace quorix::platform
