#include "lib/app_context.h"

#include <algorithm>
#include <stdexcept>

#include "platform/login_shell.h"

namespace quorix {

AppContext build_app_context(const platform::EnvLookup& env) {
  AppContext ctx;
  ctx.config = parse_app_config(builtin_app_config_json());
  ctx.permissions = parse_permission_set(builtin_permissions_json());
  auto dirs = platform::resolve_app_dirs(ctx.config.identifier, env);
  if (!dirs) throw std::runtime_error(dirs.error);
  ctx.dirs = std::move(*dirs);
  // A folder a login of this user finds programs in is one, whatever this process's PATH: the
  // login shell is asked once.
  for (auto& folder : platform::user_login_shell_path(ctx.dirs.home))
    if (std::find(ctx.dirs.program_path.begin(), ctx.dirs.program_path.end(), folder) ==
        ctx.dirs.program_path.end())
      ctx.dirs.program_path.push_back(std::move(folder));
  return ctx;
}

std::filesystem::path log_file_path(const AppContext& ctx) {
  return ctx.dirs.app_log / (ctx.config.product_name + ".log");
}

log::Settings app_log_settings(const AppContext& ctx, log::ConsoleStream console) {
  log::Settings s;
  s.file = log_file_path(ctx);
  s.console = console;
  s.level = log::Level::Trace;
  s.max_file_bytes = log::kMaxFileBytes;
  return s;
}

}  // namespace quorix
