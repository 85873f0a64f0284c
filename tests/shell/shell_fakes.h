// What the shell's unit tests share: the program's context in a home of the test's own, fakes of
// the window's interfaces and of the page's event sink, the media cache of such a home, and the
// worker plug-ins over it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/app_context.h"
#include "lib/command.h"
#include "lib/fs_scope.h"
#include "shell/plugins/plugin_window.h"
#include "shell/plugins/plugins.h"
#include "shell/window/startup.h"
#include "test_support.h"

namespace quorix::shell {

// The program's context with `home` as the only variable of its environment.
AppContext context_for(const std::filesystem::path& home);

// A window for the start-up hook that notes what it was asked to do.
class FakeSetupWindow : public SetupWindow {
 public:
  std::optional<MonitorInfo> monitor;
  PhysicalSize inner{1280, 800}, outer{1280, 800};
  std::vector<std::string> calls;

  void set_title(const std::string& t) override;
  std::optional<MonitorInfo> current_monitor() override { return monitor; }
  // None: the hook falls back to the monitor's.
  std::optional<double> scale_factor() override { return std::nullopt; }
  std::optional<PhysicalSize> inner_size() override { return inner; }
  std::optional<PhysicalSize> outer_size() override { return outer; }
  void set_min_size(double w, double h) override;
  void set_size(double w, double h) override;
  void center() override;
};

// A window for the plug-ins: it answers what a test set, and notes what it was asked to do.
class FakePluginWindow : public PluginWindow {
 public:
  std::string title_text = "标题";
  WindowFlags window_flags;
  double scale = 2;
  PhysicalSize inner{2560, 1600}, outer{2576, 1678};
  PhysicalPoint inner_at{100, 80}, outer_at{92, 42};
  PhysicalRect view{{0, 0}, {2560, 1600}};
  std::vector<DisplayMonitor> displays;  // the first is the window's and the primary one
  PhysicalPoint cursor{10.4, 20.6};
  bool dark = false;
  std::vector<std::string> calls;

  std::string title() override { return title_text; }
  void set_title(const std::string& t) override;
  WindowFlags flags() override { return window_flags; }
  std::optional<double> scale_factor() override { return scale; }
  std::optional<PhysicalSize> inner_size() override { return inner; }
  std::optional<PhysicalSize> outer_size() override { return outer; }
  PhysicalPoint inner_position() override { return inner_at; }
  PhysicalPoint outer_position() override { return outer_at; }
  PhysicalRect view_box() override { return view; }
  std::optional<DisplayMonitor> window_monitor() override;
  std::optional<DisplayMonitor> primary_monitor() override { return window_monitor(); }
  std::vector<DisplayMonitor> monitors() override { return displays; }
  // The last monitor whose area holds the point.
  std::optional<DisplayMonitor> monitor_at(PhysicalPoint point) override;
  PhysicalPoint cursor_position() override { return cursor; }
  bool prefers_dark() override { return dark; }
  void close() override { calls.emplace_back("close"); }
  void show() override { calls.emplace_back("show"); }
  void hide() override { calls.emplace_back("hide"); }
  void maximize() override { calls.emplace_back("maximize"); }
  void unmaximize() override { calls.emplace_back("unmaximize"); }
  void toggle_maximize() override { calls.emplace_back("toggle_maximize"); }
  void minimize() override { calls.emplace_back("minimize"); }
  CommandResult run_dialog(const std::string& command, const Json& args,
                           const CommandContext& ctx) override;
};

// The events the page would be sent, in their order (from any thread).
class RecordedEvents : public EventSink {
 public:
  void emit(std::string_view event, const OJson& payload) override;
  std::mutex mutex;
  std::vector<std::pair<std::string, OJson>> seen;
};

// The path of `p` as the page puts it in an asset address: each byte but letters, digits and
// ".-_" percent-encoded.
std::string encoded(const std::filesystem::path& p);

// A home with a folder "sub" in its media cache, and a file outside the asset scope.
struct CacheHome {
  test::TempDir home;
  AppContext app = context_for(home.path());
  std::filesystem::path cache = app.dirs.app_local_data / "media-cache";
  CacheHome();
};

// The worker plug-ins over a home of the test's own; the addresses they open in the system's
// handler are noted in `opened`.
class PluginsTest : public ::testing::Test {
 protected:
  PluginsTest();
  test::TempDir home;
  AppContext app;
  FsScope scope;
  std::vector<std::string> opened;
  std::unique_ptr<WorkerPlugins> plugins;
};

}  // namespace quorix::shell
