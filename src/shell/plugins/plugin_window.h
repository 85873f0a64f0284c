// The window as the plug-ins reach it, whatever engine draws it: what the "window" and "webview"
// rows ask and do, and the dialogs, which are modal on it. Sizes, positions and monitors are in
// physical pixels (the toolkit's logical ones times its scale). The window's own back end
// (window/main_window.h) stands behind it; a test or another engine can stand there instead.
// Every call is made on the window's main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/command.h"

namespace quorix::shell {

struct PhysicalSize {
  double width = 0;
  double height = 0;
};

struct PhysicalPoint {
  double x = 0;
  double y = 0;
};

struct PhysicalRect {
  PhysicalPoint position;
  PhysicalSize size;
};

// A monitor of the window's display.
struct DisplayMonitor {
  std::optional<std::string> name;  // its model, when the display tells it
  PhysicalRect area;
  PhysicalRect work_area;  // without the panels and docks
  int scale = 1;
};

// What the window is showing and allowing now.
struct WindowFlags {
  bool maximized = false;
  bool minimized = false;
  bool fullscreen = false;
  bool focused = false;
  bool decorated = false;
  bool resizable = false;
  bool closable = false;
  bool visible = false;
  bool enabled = false;
  bool always_on_top = false;
};

class PluginWindow {
 public:
  virtual ~PluginWindow() = default;

  virtual std::string title() = 0;
  virtual void set_title(const std::string& title) = 0;
  virtual WindowFlags flags() = 0;
  virtual std::optional<double> scale_factor() = 0;
  virtual std::optional<PhysicalSize> inner_size() = 0;
  virtual std::optional<PhysicalSize> outer_size() = 0;
  // Where the window's client area and its frame begin on the screen.
  virtual PhysicalPoint inner_position() = 0;
  virtual PhysicalPoint outer_position() = 0;
  // The web view's box inside the window.
  virtual PhysicalRect view_box() = 0;

  // The monitor the window is on (else the primary one, else the first), the primary one, all of
  // them, and the one at a point of the screen; none without a display.
  virtual std::optional<DisplayMonitor> window_monitor() = 0;
  virtual std::optional<DisplayMonitor> primary_monitor() = 0;
  virtual std::vector<DisplayMonitor> monitors() = 0;
  virtual std::optional<DisplayMonitor> monitor_at(PhysicalPoint point) = 0;
  virtual PhysicalPoint cursor_position() = 0;
  // Whether the desktop asks for a dark theme.
  virtual bool prefers_dark() = 0;

  virtual void close() = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void toggle_maximize() = 0;
  virtual void minimize() = 0;

  // A "dialog" command (see window/dialogs.h): runs the dialog's own loop, modal on the window,
  // and answers when it closed.
  virtual CommandResult run_dialog(const std::string& command, const Json& args,
                                   const CommandContext& ctx) = 0;
};

}  // namespace quorix::shell
