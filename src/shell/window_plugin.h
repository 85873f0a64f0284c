// The window "main" as the rest of the program sees it: the task threads through WindowOps, the
// start-up hook through SetupWindow, and the page through the plug-ins that run on the GTK
// thread ("event", "window", "webview"; rows of the plug-in table).
#pragma once

#include <optional>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/command.h"
#include "shell/startup.h"

namespace quorix::shell {

inline constexpr const char* kMainLabel = "main";

// A GTK top-level window behind both window interfaces. `window` is set once the window is made;
// everything but focus() runs on the GTK thread.
class MainWindow : public WindowOps, public SetupWindow {
 public:
  GtkWidget* window = nullptr;
  // The window's place among this user's windows of the program on its display (0: the first,
  // centred; each later one a step aside, see cascaded_corner).
  int place = 0;

  // ---- WindowOps (flash_window): from a task thread.
  Outcome<void> focus() override;

  // ---- SetupWindow (start-up hook), main thread.
  void set_title(const std::string& title) override;
  std::optional<MonitorInfo> current_monitor() override;
  std::optional<double> scale_factor() override;
  std::optional<PhysicalSize> inner_size() override;
  std::optional<PhysicalSize> outer_size() override;
  void set_min_size(double w, double h) override;
  void set_size(double w, double h) override;
  void center() override;

  // The monitor the window is on, else the primary one, else the first; null without a display.
  GdkMonitor* monitor();

 private:
  int pending_width_ = 0, pending_height_ = 0;
};

}  // namespace quorix::shell
