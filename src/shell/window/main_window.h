// The window "main" on GTK 3: the back end behind every window interface of the program, the
// task threads' (WindowOps), the start-up hook's (SetupWindow) and the plug-ins' (PluginWindow).
#pragma once

#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "lib/command.h"
#include "shell/plugins/plugin_window.h"
#include "shell/window/startup.h"

namespace quorix::shell {

// A GTK top-level window and the web view in it. `window` and `view` are set once they are made;
// everything but focus() runs on the GTK thread.
class MainWindow : public WindowOps, public SetupWindow, public PluginWindow {
 public:
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
  // The window's place among this user's windows of the program on its display (0: the first,
  // centred; each later one a step aside, see cascaded_corner).
  int place = 0;

  // ---- WindowOps (flash_window): from a task thread.
  Outcome<void> focus() override;

  // ---- SetupWindow (start-up hook) and PluginWindow (plug-in rows), main thread.
  void set_title(const std::string& title) override;
  std::optional<MonitorInfo> current_monitor() override;
  std::optional<double> scale_factor() override;
  std::optional<PhysicalSize> inner_size() override;
  std::optional<PhysicalSize> outer_size() override;
  void set_min_size(double w, double h) override;
  void set_size(double w, double h) override;
  void center() override;

  // ---- PluginWindow only.
  std::string title() override;
  WindowFlags flags() override;
  PhysicalPoint inner_position() override;
  PhysicalPoint outer_position() override;
  PhysicalRect view_box() override;
  std::optional<DisplayMonitor> window_monitor() override;
  std::optional<DisplayMonitor> primary_monitor() override;
  std::vector<DisplayMonitor> monitors() override;
  std::optional<DisplayMonitor> monitor_at(PhysicalPoint point) override;
  PhysicalPoint cursor_position() override;
  bool prefers_dark() override;
  void close() override;
  void show() override;
  void hide() override;
  void maximize() override;
  void unmaximize() override;
  void toggle_maximize() override;
  void minimize() override;
  CommandResult run_dialog(const std::string& command, const Json& args,
                           const CommandContext& ctx) override;

  // The monitor the window is on, else the primary one, else the first; null without a display.
  GdkMonitor* monitor();

 private:
  // The window's scale: its logical pixels to physical ones.
  double scale() const;
  int pending_width_ = 0, pending_height_ = 0;
};

}  // namespace quorix::shell
