// The small system plug-ins: "os" (the machine), "log" (the page's log lines), "shell" (an
// address opened in the system's handler), "app" (the program's identity and the saved API
// base) and "dialog" (message boxes and file choosers, on the GTK thread).
#include <sys/utsname.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lib/log.h"
#include "shell/plugins/plugins.h"

namespace quorix::shell {

namespace {

std::string arch_name() {
  struct utsname u {};
  if (::uname(&u) == 0) return u.machine;
  return std::string(build_arch());
}

// "zh_CN.UTF-8" -> "zh-CN"; null when the locale is the C or POSIX one.
OJson locale_tag() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s(v);
    if (auto dot = s.find_first_of(".@"); dot != std::string::npos) s.resize(dot);
    if (s == "C" || s == "POSIX" || s.empty()) return nullptr;
    for (char& ch : s)
      if (ch == '_') ch = '-';
    return s;
  }
  return nullptr;
}

CommandResult fail(std::string text) { return CommandResult::failure(std::move(text)); }

// A row answering the same value whatever it is called with.
void add_constant(PluginRegistry& r, std::string plugin, std::string command, OJson value) {
  r.add(std::move(plugin), std::move(command), PluginThread::Worker,
        [value = std::move(value)](PluginHost&, const Args&) {
          return CommandResult::success(value);
        });
}

// An "app" row answering one text of the program's configuration (empty without one).
void add_config_text(PluginRegistry& r, std::string command, std::string AppConfig::*field) {
  r.add("app", std::move(command), PluginThread::Worker, [field](PluginHost& h, const Args&) {
    const AppConfig* cfg = h.worker->env().config;
    return CommandResult::success(cfg ? cfg->*field : "");
  });
}

log::Level page_log_level(const Json& lv) {
  // The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
  if (!lv.is_number_integer()) throw ArgError("level", invalid_type_text(lv, "a log level 1-5"));
  // Read whole: a number past an int is no level, not the level it wraps to.
  switch (lv.is_number_unsigned() && lv.get<std::uint64_t>() > 5 ? 0 : lv.get<std::int64_t>()) {
    case 1: return log::Level::Trace;
    case 2: return log::Level::Debug;
    case 3: return log::Level::Info;
    case 4: return log::Level::Warn;
    case 5: return log::Level::Error;
    default:
      throw ArgError("level", fmt::format("invalid value: {}, expected a log level 1-5",
                                          describe_unexpected(lv)));
  }
}

void register_os_plugin(PluginRegistry& r) {
  r.add("os", "arch", PluginThread::Worker,
        [](PluginHost&, const Args&) { return CommandResult::success(arch_name()); });
  add_constant(r, "os", "exe_extension", "");
  add_constant(r, "os", "family", "unix");
  r.add("os", "locale", PluginThread::Worker,
        [](PluginHost&, const Args&) { return CommandResult::success(locale_tag()); });
  add_constant(r, "os", "os_type", "linux");
  add_constant(r, "os", "platform", "linux");
  r.add("os", "version", PluginThread::Worker, [](PluginHost&, const Args&) {
    struct utsname u {};
    return CommandResult::success(::uname(&u) == 0 ? std::string(u.release)
                                                   : std::string("unknown"));
  });
}

void register_app_plugin(PluginRegistry& r) {
  add_config_text(r, "name", &AppConfig::product_name);
  add_config_text(r, "version", &AppConfig::version);
  add_config_text(r, "identifier", &AppConfig::identifier);
  add_constant(r, "app", "shell_version", std::string(shell_version()));
  add_constant(r, "app", "bundle_type", nullptr);
  add_constant(r, "app", "supports_multiple_windows", false);
  add_constant(r, "app", "register_listener", nullptr);
  add_constant(r, "app", "remove_listener", nullptr);
  r.add("app", "set_api_base", PluginThread::Worker, [](PluginHost& h, const Args& a) {
    const PluginEnv& env = h.worker->env();
    if (!env.save_api_base) return fail(no_plugin_command_text("app", "set_api_base"));
    const auto page_stored = a.object().find("pageStored");
    auto saved = env.save_api_base(a.text("base"), page_stored != a.object().end() &&
                                                       page_stored->is_boolean() &&
                                                       page_stored->get<bool>());
    if (!saved) return fail(saved.error);
    OJson out = OJson::object();
    out["base"] = saved->base;
    // The page's policy names the base in force: a page loaded before the change needs loading
    // again to reach the new one's pictures and clips.
    out["reload"] = saved->changed;
    out["inForce"] = page_api_base_json(saved->in_force);
    return CommandResult::success(out);
  });
}

}  // namespace

void register_system_plugins(PluginRegistry& r) {
  register_os_plugin(r);
  r.add("log", "log", PluginThread::Worker, [](PluginHost&, const Args& a) {
    const log::Level level = page_log_level(a.any("level"));
    std::string message = a.text("message");
    std::string target = a.optional_text("location").value_or("webview");
    if (log::enabled(level)) log::write(level, target, message);
    return CommandResult::success(nullptr);
  });
  r.add("shell", "open", PluginThread::Worker, [](PluginHost& h, const Args& a) {
    const PluginEnv& env = h.worker->env();
    std::string target = a.text("path");
    if (!shell_open_allowed(target))
      return fail(fmt::format("failed to open: the address does not match the allowed pattern: {}",
                              target));
    if (!env.open_external) return fail("failed to open: no system handler");
    if (auto opened = env.open_external(target); !opened) return fail(opened.error);
    return CommandResult::success(nullptr);
  });
  register_app_plugin(r);
  // Dialogs run their own loop: they start from the main loop, outside the message's signal.
  for (const char* command : {"message", "open", "save"})
    r.add("dialog", command, PluginThread::Dialog, [](PluginHost& h, const Args& a) {
      return h.window->run_dialog(a.command(), a.object(), *h.ctx);
    });
}

}  // namespace quorix::shell
