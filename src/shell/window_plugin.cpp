#include "shell/window_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "shell/webkit_shell.h"

namespace quorix::shell {

namespace {

OJson size_json(double w, double h) {
  OJson o = OJson::object();
  o["width"] = static_cast<std::int64_t>(std::lround(w));
  o["height"] = static_cast<std::int64_t>(std::lround(h));
  return o;
}

OJson position_json(double x, double y) {
  OJson o = OJson::object();
  o["x"] = static_cast<std::int64_t>(std::lround(x));
  o["y"] = static_cast<std::int64_t>(std::lround(y));
  return o;
}

OJson monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, wa;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &wa);
  const int s = gdk_monitor_get_scale_factor(m);
  OJson o = OJson::object();
  const char* model = gdk_monitor_get_model(m);
  o["name"] = model ? OJson(model) : OJson(nullptr);
  o["size"] = size_json(geo.width * s, geo.height * s);
  o["position"] = position_json(geo.x * s, geo.y * s);
  OJson work = OJson::object();
  work["position"] = position_json(wa.x * s, wa.y * s);
  work["size"] = size_json(wa.width * s, wa.height * s);
  o["workArea"] = work;
  o["scaleFactor"] = s;
  return o;
}

CommandResult event_plugin(const std::string& c, const Json& args, EventSink& events) {
  if (c == "listen" || c == "unlisten") {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string())
      return CommandResult::failure(
          invalid_args_text("event", c, fmt::format("command {} missing required key event", c)));
    return CommandResult::success(nullptr);
  }
  if (c == "emit" || c == "emit_to") {
    auto it = args.find("event");
    if (it == args.end() || !it->is_string())
      return CommandResult::failure(
          invalid_args_text("event", c, fmt::format("command {} missing required key event", c)));
    OJson payload = nullptr;
    if (auto p = args.find("payload"); p != args.end()) payload = OJson::parse(p->dump());
    events.emit(it->get<std::string>(), payload);
    return CommandResult::success(nullptr);
  }
  return CommandResult::failure(fmt::format("plugin event has no command {}", c));
}

CommandResult webview_plugin(const std::string& c, WebKitWebView* view) {
  if (c == "get_all_webviews") {
    OJson o = OJson::object();
    o["label"] = kMainLabel;
    o["windowLabel"] = kMainLabel;
    return CommandResult::success(OJson::array({o}));
  }
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  const double s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  if (c == "webview_size") return CommandResult::success(size_json(a.width * s, a.height * s));
  if (c == "webview_position") return CommandResult::success(position_json(a.x * s, a.y * s));
  if (c == "internal_toggle_devtools")
    return CommandResult::success(nullptr);  // no inspector in the product
  return CommandResult::failure(fmt::format("plugin webview has no command {}", c));
}

CommandResult window_plugin(const std::string& c, const Json& args, MainWindow& mw) {
  GtkWidget* window = mw.window;
  GtkWindow* w = GTK_WINDOW(window);
  GdkWindow* gw = gtk_widget_get_window(window);
  const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  const double s = gtk_widget_get_scale_factor(window);
  auto ok = [](OJson v = nullptr) { return CommandResult::success(std::move(v)); };
  if (c == "close") {
    gtk_window_close(w);
    return ok();
  }
  if (c == "set_title") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_string())
      return CommandResult::failure(
          invalid_args_text("value", c, "command set_title missing required key value"));
    gtk_window_set_title(w, it->get<std::string>().c_str());
    return ok();
  }
  if (c == "title") {
    const char* t = gtk_window_get_title(w);
    return ok(t ? t : "");
  }
  if (c == "get_all_windows") return ok(OJson::array({kMainLabel}));
  if (c == "inner_size") {
    auto sz = mw.inner_size();
    return ok(size_json(sz->width, sz->height));
  }
  if (c == "outer_size") {
    auto sz = mw.outer_size();
    return ok(size_json(sz->width, sz->height));
  }
  if (c == "inner_position") {
    int x = 0, y = 0;
    if (gw) gdk_window_get_origin(gw, &x, &y);
    return ok(position_json(x * s, y * s));
  }
  if (c == "outer_position") {
    GdkRectangle r{};
    if (gw) gdk_window_get_frame_extents(gw, &r);
    return ok(position_json(r.x * s, r.y * s));
  }
  if (c == "scale_factor") return ok(s);
  if (c == "is_maximized") return ok(static_cast<bool>(gtk_window_is_maximized(w)));
  if (c == "is_minimized") return ok((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (c == "is_fullscreen") return ok((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (c == "is_focused") return ok(static_cast<bool>(gtk_window_is_active(w)));
  if (c == "is_decorated") return ok(static_cast<bool>(gtk_window_get_decorated(w)));
  if (c == "is_resizable" || c == "is_maximizable")
    return ok(static_cast<bool>(gtk_window_get_resizable(w)));
  if (c == "is_minimizable") return ok(true);
  if (c == "is_closable") return ok(static_cast<bool>(gtk_window_get_deletable(w)));
  if (c == "is_visible") return ok(static_cast<bool>(gtk_widget_is_visible(window)));
  if (c == "is_enabled") return ok(static_cast<bool>(gtk_widget_is_sensitive(window)));
  if (c == "is_always_on_top") return ok((state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (c == "current_monitor") return ok(monitor_json(mw.monitor()));
  if (c == "primary_monitor")
    return ok(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(window))));
  if (c == "available_monitors") {
    OJson list = OJson::array();
    GdkDisplay* d = gtk_widget_get_display(window);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return ok(list);
  }
  if (c == "monitor_from_point") {
    auto num = [&](const char* k) {
      auto it = args.find(k);
      return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    GdkDisplay* d = gtk_widget_get_display(window);
    return ok(monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(num("x") / s),
                                                            static_cast<int>(num("y") / s))));
  }
  if (c == "cursor_position") {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return ok(position_json(x * s, y * s));
  }
  if (c == "theme") {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return ok(dark ? "dark" : "light");
  }
  if (c == "activity_name" || c == "scene_identifier") return ok();
  if (c == "show") {
    gtk_widget_show(window);
    return ok();
  }
  if (c == "hide") {
    gtk_widget_hide(window);
    return ok();
  }
  if (c == "maximize") {
    gtk_window_maximize(w);
    return ok();
  }
  if (c == "unmaximize") {
    gtk_window_unmaximize(w);
    return ok();
  }
  if (c == "internal_toggle_maximize") {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
    return ok();
  }
  if (c == "minimize") {
    gtk_window_iconify(w);
    return ok();
  }
  return CommandResult::failure(fmt::format("plugin window has no command {}", c));
}

}  // namespace

Outcome<void> MainWindow::focus() {
  post_to_main([this] {
    if (!window || !gtk_widget_get_visible(window)) return;
    GdkWindow* gw = gtk_widget_get_window(window);
    if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) return;
    gtk_window_present(GTK_WINDOW(window));
  });
  return Outcome<void>::ok();
}

void MainWindow::set_title(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

GdkMonitor* MainWindow::monitor() {
  GdkWindow* gw = gtk_widget_get_window(window);
  GdkDisplay* display = gtk_widget_get_display(window);
  if (!display) return nullptr;
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

std::optional<MonitorInfo> MainWindow::current_monitor() {
  GdkMonitor* m = monitor();
  if (!m) return std::nullopt;
  GdkRectangle wa;
  gdk_monitor_get_workarea(m, &wa);
  const double s = gdk_monitor_get_scale_factor(m);
  return MonitorInfo{{wa.width * s, wa.height * s}, s};
}

std::optional<double> MainWindow::scale_factor() {
  if (!window) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(window));
}

std::optional<PhysicalSize> MainWindow::inner_size() {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window), &w, &h);
  const double s = gtk_widget_get_scale_factor(window);
  return PhysicalSize{w * s, h * s};
}

std::optional<PhysicalSize> MainWindow::outer_size() {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return inner_size();
  GdkRectangle r;
  gdk_window_get_frame_extents(gw, &r);
  const double s = gtk_widget_get_scale_factor(window);
  auto inner = inner_size();
  // Before the window manager has framed the window the extents can be smaller than the
  // client area; count no decoration then.
  return PhysicalSize{std::max(r.width * s, inner->width), std::max(r.height * s, inner->height)};
}

void MainWindow::set_min_size(double w, double h) {
  GdkGeometry g{};
  g.min_width = static_cast<int>(w);
  g.min_height = static_cast<int>(h);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
}

void MainWindow::set_size(double w, double h) {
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
  const double s = gtk_widget_get_scale_factor(window);
  const int dw = static_cast<int>((outer->width - inner->width) / s);
  const int dh = static_cast<int>((outer->height - inner->height) / s);
  gtk_window_move(GTK_WINDOW(window), wa.x + std::max(0, (wa.width - w - dw) / 2),
                  wa.y + std::max(0, (wa.height - h - dh) / 2));
}

CommandResult main_thread_plugin(const std::string& plugin, const std::string& c, const Json& args,
                                 MainWindow& window, WebKitWebView* view, EventSink& events) {
  if (plugin == "event") return event_plugin(c, args, events);
  if (plugin == "window") return window_plugin(c, args, window);
  if (plugin == "webview") return webview_plugin(c, view);
  return CommandResult::failure(fmt::format("plugin {} has no command {}", plugin, c));
}

}  // namespace quorix::shell
