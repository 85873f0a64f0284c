// The application context the run function builds before the window opens: the built-in
// configuration, the permission set and the folders derived from the identifier.
#pragma once

#include <filesystem>

#include "lib/app_config.h"
#include "lib/log.h"
#include "platform/app_dirs.h"

namespace quorix {

struct AppContext {
  AppConfig config;
  PermissionSet permissions;
  platform::AppDirs dirs;
};

// Throws std::runtime_error when the configuration is malformed or no home folder exists.
AppContext build_app_context(const platform::EnvLookup& env = platform::process_env());

// "<local application data>/<identifier>/logs/<product name>.log"
std::filesystem::path log_file_path(const AppContext& ctx);

// The log facility's settings: every level, console and the log file with its size limit.
log::Settings app_log_settings(const AppContext& ctx,
                               log::ConsoleStream console = log::ConsoleStream::Stdout);

}  // namespace quorix
