#pragma once

#include "lib/command.h"

namespace quorix {

// AppInfo {name, version, os, arch, shell_version}; fixed when the program is built.
OJson app_info();

}  // namespace quorix
