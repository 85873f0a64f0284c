// The start-up hook: the two start-up log lines, the workspace folder, the final title and the
// clamp to the monitor's work area. It talks to the window only through SetupWindow, so a test
// can hand it a fake window and another web view can stand behind it.
#pragma once

#include <optional>
#include <string>

#include "base/outcome.h"
#include "lib/app_context.h"
#include "shell/plugins/plugin_window.h"

namespace quorix::shell {

struct MonitorInfo {
  PhysicalSize work_area;  // physical pixels
  double scale = 1;
};

class SetupWindow {
 public:
  virtual ~SetupWindow() = default;
  virtual void set_title(const std::string& title) = 0;
  virtual std::optional<MonitorInfo> current_monitor() = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual std::optional<PhysicalSize> inner_size() = 0;
  virtual std::optional<PhysicalSize> outer_size() = 0;
  // Logical pixels.
  virtual void set_min_size(double width, double height) = 0;
  virtual void set_size(double width, double height) = 0;
  virtual void center() = 0;
};

inline constexpr std::string_view kFinalTitle = "澜川坊 · AI 短剧智能体";
inline constexpr std::string_view kMissingMainWindowText = "主窗口 main 必须存在";

// `main_window` is the window labelled "main", or null when there is none. Done when start-up
// goes on, else the text to stop the program with.
Outcome<void> on_setup(const AppContext& app, SetupWindow* main_window);

}  // namespace quorix::shell
