/*
 * Gives shell tests an isolated home and fakes that turn window calls into plain strings to
 * compare. context_for hands the context builder an environment with one variable, and both
 * fixtures start from the context it returns. The fakes append to their records in call order, so
 * a test can check the sequence as well as the content.
 */
#include "shell_fakes.h"

#include <cctype>

#include <fmt/format.h>

namespace quorix::shell {

namespace fs = std::filesystem;

AppContext context_for(const fs::path& home) {
  return build_app_context([home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return std::nullopt;
  });
}

void FakeSetupWindow::set_title(const std::string& t) { calls.push_back("title " + t); }
void FakeSetupWindow::set_min_size(double w, double h) {
  calls.push_back(fmt::format("min {}x{}", w, h));
}
void FakeSetupWindow::set_size(double w, double h) {
  calls.push_back(fmt::format("size {}x{}", w, h));
}
void FakeSetupWindow::center() { calls.emplace_back("center"); }

void FakePluginWindow::set_title(const std::string& t) {
  // The text is kept as well as noted, so a later title() answers with the new one.
  title_text = t;
  calls.push_back("set_title " + t);
}

std::optional<DisplayMonitor> FakePluginWindow::window_monitor() {
  if (displays.empty()) return std::nullopt;
  return displays.front();
}

std::optional<DisplayMonitor> FakePluginWindow::monitor_at(PhysicalPoint point) {
  std::optional<DisplayMonitor> found;
  for (const auto& m : displays) {
    const auto& a = m.area;
    // Left and top edges count, right and bottom do not: with two 1920-wide monitors side by side,
    // x = 1920 falls on the second only.
    if (point.x >= a.position.x && point.x < a.position.x + a.size.width &&
        point.y >= a.position.y && point.y < a.position.y + a.size.height)
      found = m;
  }
  return found;
}

CommandResult FakePluginWindow::run_dialog(const std::string& command, const Json& args,
                                           const CommandContext&) {
  calls.push_back("dialog " + command + " " + args.dump());
  return CommandResult::success(nullptr);
}

void RecordedEvents::emit(std::string_view event, const OJson& payload) {
  std::lock_guard lock(mutex);
  seen.emplace_back(std::string(event), payload);
}

std::string encoded(const fs::path& p) {
  // The separators of `p` are encoded too: "/a b" becomes "/%2Fa%20b".
  std::string out = "/";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

CacheHome::CacheHome() {
  fs::create_directories(cache / "sub");
  fs::create_directories(app.dirs.document);
  test::write_file(app.dirs.document / "secret.mp4", "secret");
}

PluginsTest::PluginsTest()
    : app(context_for(home.path())),
      scope(app.permissions.fs_allow, app.permissions.fs_deny, app.dirs) {
  PluginEnv env;
  // The plug-ins are handed pointers into `app` and to `scope`; `plugins` is declared after both
  // in the class, so it is destroyed before them.
  env.config = &app.config;
  env.dirs = app.dirs;
  env.fs_scope = &scope;
  env.open_external = [this](const std::string& t) {
    opened.push_back(t);
    return Outcome<void>::ok();
  };
  plugins = std::make_unique<WorkerPlugins>(std::move(env));
}

}  // namespace quorix::shell
