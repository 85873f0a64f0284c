/*
 * Turns the calls of the task threads, the start-up hook and the plug-ins into GTK calls on one
 * top-level window and its web view. GTK and GDK count in logical pixels, so sizes and positions
 * going out are multiplied by a scale factor: the monitor's own for monitor data, the window's or
 * the view's for the rest. Sizes coming in through set_min_size() and set_size() are taken as
 * logical and passed on unscaled. The size last asked for is kept for center(), which therefore
 * belongs after set_size().
 */
#include "shell/window/main_window.h"

#include <algorithm>

#include "shell/window/dialogs.h"
#include "shell/window/main_loop.h"
#include "shell/window/window_place.h"

namespace quorix::shell {

namespace {

// GDK gives both rectangles in logical pixels: a monitor of 1920 by 1080 at scale 2 comes out as
// 3840 by 2160. The factor 1.0 makes the products doubles, since an int would be a narrowing
// conversion inside the braces.
DisplayMonitor monitor_of(GdkMonitor* m) {
  GdkRectangle geo, wa;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &wa);
  const int s = gdk_monitor_get_scale_factor(m);
  DisplayMonitor out;
  if (const char* model = gdk_monitor_get_model(m)) out.name = model;
  out.area = {{geo.x * s * 1.0, geo.y * s * 1.0}, {geo.width * s * 1.0, geo.height * s * 1.0}};
  out.work_area = {{wa.x * s * 1.0, wa.y * s * 1.0}, {wa.width * s * 1.0, wa.height * s * 1.0}};
  out.scale = s;
  return out;
}

// Lets callers hand over GDK's answer unchecked: a null monitor becomes an empty result.
std::optional<DisplayMonitor> monitor_if(GdkMonitor* m) {
  if (!m) return std::nullopt;
  return monitor_of(m);
}

}  // namespace

// The window is looked at only when the posted work runs, on the GTK thread. A hidden or minimised
// window is left as it is, because presenting it would show or restore it. The success returned
// means the request was queued, not that the window came to the front.
Outcome<void> MainWindow::focus() {
  post_to_main([this] {
    if (!window || !gtk_widget_get_visible(window)) return;
    GdkWindow* gw = gtk_widget_get_window(window);
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) return;
    gtk_window_present(GTK_WINDOW(window));
  });
  return Outcome<void>::ok();
}

double MainWindow::scale() const { return gtk_widget_get_scale_factor(window); }

void MainWindow::set_title(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

std::string MainWindow::title() {
  const char* t = gtk_window_get_title(GTK_WINDOW(window));
  return t ? t : "";
}

// The minimised, fullscreen and always-on-top flags come from the GDK window, which exists only
// once the widget is realized; until then they read false.
WindowFlags MainWindow::flags() {
  GtkWindow* w = GTK_WINDOW(window);
  GdkWindow* gw = gtk_widget_get_window(window);
  const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  WindowFlags f;
  f.maximized = gtk_window_is_maximized(w);
  f.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  f.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  f.focused = gtk_window_is_active(w);
  f.decorated = gtk_window_get_decorated(w);
  f.resizable = gtk_window_get_resizable(w);
  f.closable = gtk_window_get_deletable(w);
  f.visible = gtk_widget_is_visible(window);
  f.enabled = gtk_widget_is_sensitive(window);
  f.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
  return f;
}

// Before the window is realized there is no GDK window to locate, so the search starts at the
// primary monitor. Some displays name no primary, hence the last step. Null also when the display
// has no monitors.
GdkMonitor* MainWindow::monitor() {
  GdkWindow* gw = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display) return nullptr;
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// The size is that of the work area, without panels and docks, not of the whole monitor.
std::optional<MonitorInfo> MainWindow::current_monitor() {
  GdkMonitor* m = monitor();
  if (!m) return std::nullopt;
  GdkRectangle wa;
  gdk_monitor_get_workarea(m, &wa);
  const double s = gdk_monitor_get_scale_factor(m);
  return MonitorInfo{{wa.width * s, wa.height * s}, s};
}

std::optional<DisplayMonitor> MainWindow::window_monitor() { return monitor_if(monitor()); }

// Unlike monitor(), this does not fall back to another monitor: empty when the display names no
// primary.
std::optional<DisplayMonitor> MainWindow::primary_monitor() {
  return monitor_if(gdk_display_get_primary_monitor(gtk_widget_get_display(window)));
}

std::vector<DisplayMonitor> MainWindow::monitors() {
  std::vector<DisplayMonitor> list;
  GdkDisplay* d = gtk_widget_get_display(window);
  for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
    if (GdkMonitor* m = gdk_display_get_monitor(d, i)) list.push_back(monitor_of(m));
  return list;
}

// The point is physical and GDK wants logical pixels: at scale 2, (3000, 400) is looked up as
// (1500, 200).
std::optional<DisplayMonitor> MainWindow::monitor_at(PhysicalPoint point) {
  const double s = scale();
  GdkDisplay* d = gtk_widget_get_display(window);
  return monitor_if(gdk_display_get_monitor_at_point(d, static_cast<int>(point.x / s),
                                                     static_cast<int>(point.y / s)));
}

PhysicalPoint MainWindow::cursor_position() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
  int x = 0, y = 0;
  if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
  const double s = scale();
  return {x * s, y * s};
}

bool MainWindow::prefers_dark() {
  // GLib writes a whole gboolean, an int, through this pointer; a bool would be too small for it.
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Empty before the window is made; the size getters below make no such check and need the window.
std::optional<double> MainWindow::scale_factor() {
  if (!window) return std::nullopt;
  return scale();
}

std::optional<PhysicalSize> MainWindow::inner_size() {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  const double s = scale();
  return PhysicalSize{w * s, h * s};
}

// Always holds a value, as does inner_size(), which is why center() reads both without a check.
std::optional<PhysicalSize> MainWindow::outer_size() {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return inner_size();
  GdkRectangle r;
  gdk_window_get_frame_extents(gw, &r);
  const double s = scale();
  auto inner = inner_size();
  // Before the window manager has framed the window the extents can be smaller than the
  // client area; count no decoration then.
  return PhysicalSize{std::max(r.width * s, inner->width), std::max(r.height * s, inner->height)};
}

// Where the client area starts on the screen, inside any frame; (0, 0) before the window is
// realized.
PhysicalPoint MainWindow::inner_position() {
  int x = 0, y = 0;
  if (GdkWindow* gw = gtk_widget_get_window(window)) gdk_window_get_origin(gw, &x, &y);
  const double s = scale();
  return {x * s, y * s};
}

PhysicalPoint MainWindow::outer_position() {
  GdkRectangle rect{};
  if (GdkWindow* gw = gtk_widget_get_window(window)) gdk_window_get_frame_extents(gw, &rect);
  const double s = scale();
  return {rect.x * s, rect.y * s};
}

// The position counts from the parent's GDK window, not from the screen.
PhysicalRect MainWindow::view_box() {
  GtkAllocation a{};
  gtk_widget_get_allocation(view, &a);
  const double s = gtk_widget_get_scale_factor(view);
  return {{a.x * s, a.y * s}, {a.width * s, a.height * s}};
}

void MainWindow::set_min_size(double w, double h) {
  GdkGeometry g{};
  g.min_width = static_cast<int>(w);
  g.min_height = static_cast<int>(h);
  // Only the minimum is flagged, so the other, zeroed fields of the geometry are ignored.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
}

void MainWindow::set_size(double w, double h) {
  // GTK goes on reporting the old size until the resize is handled, so center() works from these.
  pending_width_ = static_cast<int>(w);
  pending_height_ = static_cast<int>(h);
  gtk_window_resize(GTK_WINDOW(window), pending_width_, pending_height_);
}

void MainWindow::center() {
  GdkMonitor* m = monitor();
  if (!m) return;
  GdkRectangle wa;
  gdk_monitor_get_workarea(m, &wa);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  // A resize just asked for is not reported yet; centre the size it will have.
  if (pending_width_ > 0) {
    w = pending_width_;
    h = pending_height_;
  }
  auto outer = outer_size();
  auto inner = inner_size();
  const double s = scale();
  // The frame's share in logical pixels, taken from two sizes of the same moment, not from the
  // pending one. With 1636 by 1074 outside and 1600 by 1000 inside at scale 2 it is 18 by 37, so a
  // requested 800 by 500 is placed as 818 by 537.
  const int dw = static_cast<int>((outer->width - inner->width) / s);
  const int dh = static_cast<int>((outer->height - inner->height) / s);
  const WindowCorner corner =
      cascaded_corner(wa.x, wa.y, wa.width, wa.height, w + dw, h + dh, place);
  // With the default gravity GTK places the frame's corner, not the client area's, so the frame
  // had to be counted in.
  gtk_window_move(GTK_WINDOW(window), corner.x, corner.y);
}

// Acts like the user's close button: a handler of the window's delete event can still keep it
// open.
void MainWindow::close() { gtk_window_close(GTK_WINDOW(window)); }
void MainWindow::show() { gtk_widget_show(window); }
void MainWindow::hide() { gtk_widget_hide(window); }
void MainWindow::maximize() { gtk_window_maximize(GTK_WINDOW(window)); }
void MainWindow::unmaximize() { gtk_window_unmaximize(GTK_WINDOW(window)); }
void MainWindow::minimize() { gtk_window_iconify(GTK_WINDOW(window)); }

void MainWindow::toggle_maximize() {
  if (gtk_window_is_maximized(GTK_WINDOW(window)))
    unmaximize();
  else
    maximize();
}

CommandResult MainWindow::run_dialog(const std::string& command, const Json& args,
                                     const CommandContext& ctx) {
  // The qualifier is needed, as the member's name hides the free function. The call returns only
  // when the dialog has closed.
  return shell::run_dialog(command, args, GTK_WINDOW(window), ctx);
}

}  // namespace quorix::shell
