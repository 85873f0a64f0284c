// get_app_info: what the running program is.
#include "lib/app_commands.h"

#include "lib/app_config.h"
#include "lib/command.h"

namespace quorix {

OJson app_info() {
  OJson info = OJson::object();
  info["name"] = kAppShortName;
  info["version"] = app_version();
  info["os"] = kBuildOsFamily;
  info["arch"] = build_arch();
  info["shell_version"] = shell_version();
  return info;
}

// The handler reads neither its arguments nor the context and builds the object anew on each call,
// so it has no failure answer of its own.
void register_app_commands(CommandRegistry& r) {
  r.add("get_app_info", RunKind::InCall,
        [](const Args&, CommandContext&) { return CommandResult::success(app_info()); });
}

}  // namespace quorix
