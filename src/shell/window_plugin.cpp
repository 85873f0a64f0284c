/*
 * Answers the page's "event", "webview" and "window" commands and carries out the window calls of
 * the rest of the program. register_window_plugins fills the registry with rows; when a command
 * arrives, its row reads the live GTK state through the PluginHost and returns a CommandResult.
 * The "window" rows share one path: add_window_row gathers a WindowCall and hands it to the row's
 * body. GTK works in application pixels, so sizes and positions are multiplied by the scale factor
 * on their way out, while set_size, set_min_size and center work in application pixels. Apart from
 * focus(), which posts its work to the main thread, this code touches GTK directly and has to run
 * on the GTK thread.
 */
#include "shell/window_plugin.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "shell/plugin_table.h"
#include "shell/webkit_shell.h"
#include "shell/window_place.h"

namespace quorix::shell {

namespace {

// std::lround rounds to the nearest whole number, halves away from zero, so 1366.5 is sent as
// 1367; a bare cast would cut it to 1366.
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

// A null monitor becomes JSON null, so the rows can pass the result of a GDK lookup straight in.
// GDK gives the rectangles in application pixels; they leave here times the monitor's own scale:
// 1920x1080 at scale 2 is sent as 3840x2160.
OJson monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, wa;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &wa);
  const int s = gdk_monitor_get_scale_factor(m);
  OJson o = OJson::object();
  const char* model = gdk_monitor_get_model(m);
  // GDK may know no model name. A JSON text must not be built from a null pointer, so that case is
  // written as null.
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

CommandResult ok(OJson v = nullptr) { return CommandResult::success(std::move(v)); }

// "event.listen" and the like: the "event" argument must be a text.
CommandResult missing_event(const std::string& c) {
  return CommandResult::failure(
      invalid_args_text("event", c, fmt::format("command {} missing required key event", c)));
}

// Checks the event name and answers null; no subscription is recorded here. "unlisten" shares this
// body, so it needs a text "event" as well.
CommandResult listen(const Args& a) {
  auto it = a.object().find("event");
  if (it == a.object().end() || !it->is_string()) return missing_event(a.command());
  return ok();
}

// Hands the event to the sink and answers null. A missing payload is sent as null rather than
// refused; a missing or non-text event name is refused before the sink is reached.
CommandResult emit(const Args& a, EventSink& events) {
  const Json& args = a.object();
  auto it = args.find("event");
  if (it == args.end() || !it->is_string()) return missing_event(a.command());
  OJson payload = nullptr;
  // The payload is carried from Json to OJson by writing it out as text and parsing that.
  if (auto p = args.find("payload"); p != args.end()) payload = OJson::parse(p->dump());
  events.emit(it->get<std::string>(), payload);
  return ok();
}

void register_event_plugin(PluginRegistry& r) {
  for (const char* command : {"listen", "unlisten"})
    r.add("event", command, PluginThread::Reply,
          [](PluginHost&, const Args& a) { return listen(a); });
  // "emit_to" takes the same way as "emit": just "event" and "payload" are read, so a target among
  // the arguments changes nothing. The host's event sink must be set by the time a row runs.
  for (const char* command : {"emit", "emit_to"})
    r.add("event", command, PluginThread::Reply,
          [](PluginHost& h, const Args& a) { return emit(a, *h.events); });
}

// The view's box in physical pixels, for the "webview" rows.
struct ViewBox {
  // Kept unscaled, in GTK's application pixels; the rows multiply by `s` themselves.
  GtkAllocation a;
  double s;
};
// The allocation of a child widget is counted from the GdkWindow it sits in, not from the screen,
// so "webview_position" tells where the view lies inside the window.
ViewBox view_box(WebKitWebView* view) {
  ViewBox b{};
  gtk_widget_get_allocation(GTK_WIDGET(view), &b.a);
  b.s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
  return b;
}

void register_webview_plugin(PluginRegistry& r) {
  r.add("webview", "get_all_webviews", PluginThread::Reply, [](PluginHost&, const Args&) {
    OJson o = OJson::object();
    o["label"] = kMainLabel;
    o["windowLabel"] = kMainLabel;
    return ok(OJson::array({o}));
  });
  r.add("webview", "webview_size", PluginThread::Reply, [](PluginHost& h, const Args&) {
    const ViewBox b = view_box(h.view);
    return ok(size_json(b.a.width * b.s, b.a.height * b.s));
  });
  r.add("webview", "webview_position", PluginThread::Reply, [](PluginHost& h, const Args&) {
    const ViewBox b = view_box(h.view);
    return ok(position_json(b.a.x * b.s, b.a.y * b.s));
  });
  // No inspector in the product.
  r.add("webview", "internal_toggle_devtools", PluginThread::Reply,
        [](PluginHost&, const Args&) { return ok(); });
}

// The window as a "window" row sees it when called.
struct WindowCall {
  // Built anew for each call and valid just while the body runs: `mw` and `args` are references,
  // and `state` is a snapshot that does not follow later changes.
  MainWindow& mw;
  GtkWidget* window;
  GtkWindow* w;
  GdkWindow* gw;
  GdkWindowState state;
  double s;
  const Json& args;
};

using WindowBody = CommandResult (*)(const WindowCall&);

// The body is a plain function pointer, so a row's lambda cannot capture anything; what it needs
// has to come through WindowCall.
void add_window_row(PluginRegistry& r, const char* command, WindowBody body) {
  r.add("window", command, PluginThread::Reply, [body](PluginHost& h, const Args& a) {
    GtkWidget* window = h.window->window;
    GdkWindow* gw = gtk_widget_get_window(window);
    // A widget has no GdkWindow until it is realized. The state is then taken as 0, which makes
    // the minimized, fullscreen and always-on-top rows answer false; bodies that use `gw` directly
    // have to test it.
    const WindowCall call{*h.window,
                          window,
                          GTK_WINDOW(window),
                          gw,
                          gw ? gdk_window_get_state(gw) : GdkWindowState(0),
                          static_cast<double>(gtk_widget_get_scale_factor(window)),
                          a.object()};
    return body(call);
  });
}

// A "window" row that does something and answers null.
void add_window_action(PluginRegistry& r, const char* command, void (*act)(GtkWindow*)) {
  // The command's arguments are not looked at and no failure is reported. An action that needs an
  // argument goes through add_window_row instead, as "set_title" does.
  r.add("window", command, PluginThread::Reply, [act](PluginHost& h, const Args&) {
    act(GTK_WINDOW(h.window->window));
    return ok();
  });
}

void register_window_queries(PluginRegistry& r) {
  add_window_row(r, "title", [](const WindowCall& c) {
    const char* t = gtk_window_get_title(c.w);
    return ok(t ? t : "");
  });
  add_window_row(r, "get_all_windows",
                 [](const WindowCall&) { return ok(OJson::array({kMainLabel})); });
  // The optional is read without a check because MainWindow::inner_size and outer_size return a
  // value on each of their paths. If one of them is changed to return nothing, these rows need a
  // check.
  add_window_row(r, "inner_size", [](const WindowCall& c) {
    auto sz = c.mw.inner_size();
    return ok(size_json(sz->width, sz->height));
  });
  add_window_row(r, "outer_size", [](const WindowCall& c) {
    auto sz = c.mw.outer_size();
    return ok(size_json(sz->width, sz->height));
  });
  // The origin is the screen position of the client area, whereas "outer_position" below starts at
  // the window manager's frame. Both answer 0, 0 while there is no GdkWindow.
  add_window_row(r, "inner_position", [](const WindowCall& c) {
    int x = 0, y = 0;
    if (c.gw) gdk_window_get_origin(c.gw, &x, &y);
    return ok(position_json(x * c.s, y * c.s));
  });
  add_window_row(r, "outer_position", [](const WindowCall& c) {
    GdkRectangle rect{};
    if (c.gw) gdk_window_get_frame_extents(c.gw, &rect);
    return ok(position_json(rect.x * c.s, rect.y * c.s));
  });
  add_window_row(r, "scale_factor", [](const WindowCall& c) { return ok(c.s); });
  add_window_row(r, "is_maximized", [](const WindowCall& c) {
    return ok(static_cast<bool>(gtk_window_is_maximized(c.w)));
  });
  add_window_row(r, "is_minimized", [](const WindowCall& c) {
    return ok((c.state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
  add_window_row(r, "is_fullscreen", [](const WindowCall& c) {
    return ok((c.state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  });
  add_window_row(r, "is_focused", [](const WindowCall& c) {
    return ok(static_cast<bool>(gtk_window_is_active(c.w)));
  });
  add_window_row(r, "is_decorated", [](const WindowCall& c) {
    return ok(static_cast<bool>(gtk_window_get_decorated(c.w)));
  });
  // Both commands answer from the same GTK setting, so a window that cannot be resized is also
  // reported as not maximizable.
  for (const char* command : {"is_resizable", "is_maximizable"})
    add_window_row(r, command, [](const WindowCall& c) {
      return ok(static_cast<bool>(gtk_window_get_resizable(c.w)));
    });
  add_window_row(r, "is_minimizable", [](const WindowCall&) { return ok(true); });
  add_window_row(r, "is_closable", [](const WindowCall& c) {
    return ok(static_cast<bool>(gtk_window_get_deletable(c.w)));
  });
  // This is GTK's shown or hidden flag: a minimized window still counts as visible.
  add_window_row(r, "is_visible", [](const WindowCall& c) {
    return ok(static_cast<bool>(gtk_widget_is_visible(c.window)));
  });
  add_window_row(r, "is_enabled", [](const WindowCall& c) {
    return ok(static_cast<bool>(gtk_widget_is_sensitive(c.window)));
  });
  add_window_row(r, "is_always_on_top",
                 [](const WindowCall& c) { return ok((c.state & GDK_WINDOW_STATE_ABOVE) != 0); });
  add_window_row(r, "current_monitor",
                 [](const WindowCall& c) { return ok(monitor_json(c.mw.monitor())); });
  // GDK may have no primary monitor to name; the answer is then null.
  add_window_row(r, "primary_monitor", [](const WindowCall& c) {
    return ok(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(c.window))));
  });
  add_window_row(r, "available_monitors", [](const WindowCall& c) {
    OJson list = OJson::array();
    GdkDisplay* d = gtk_widget_get_display(c.window);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
    return ok(list);
  });
  // The point comes in physical pixels and is divided by the window's scale before GDK is asked: x
  // = 3000 at scale 2 looks up 1500. A coordinate that is missing or not a number counts as 0. For
  // a point outside the monitors GDK picks one close by.
  add_window_row(r, "monitor_from_point", [](const WindowCall& c) {
    auto num = [&](const char* k) {
      auto it = c.args.find(k);
      return it != c.args.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    GdkDisplay* d = gtk_widget_get_display(c.window);
    return ok(monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(num("x") / c.s),
                                                            static_cast<int>(num("y") / c.s))));
  });
  // Without a seat the answer is 0, 0, the same as for a pointer in the corner.
  add_window_row(r, "cursor_position", [](const WindowCall& c) {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(c.window));
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return ok(position_json(x * c.s, y * c.s));
  });
  // Reads GTK's preference for the dark variant, not the theme's name: a theme that is dark by
  // itself is reported as "light" while the preference is off.
  add_window_row(r, "theme", [](const WindowCall&) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return ok(dark ? "dark" : "light");
  });
  for (const char* command : {"activity_name", "scene_identifier"})
    add_window_row(r, command, [](const WindowCall&) { return ok(); });
}

void register_window_actions(PluginRegistry& r) {
  // Asks for closing as the title bar's button does, so a delete-event handler can still keep the
  // window open.
  add_window_action(r, "close", [](GtkWindow* w) { gtk_window_close(w); });
  add_window_row(r, "set_title", [](const WindowCall& c) {
    auto it = c.args.find("value");
    if (it == c.args.end() || !it->is_string())
      return CommandResult::failure(
          invalid_args_text("value", "set_title", "command set_title missing required key value"));
    gtk_window_set_title(c.w, it->get<std::string>().c_str());
    return ok();
  });
  add_window_action(r, "show", [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  add_window_action(r, "hide", [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  add_window_action(r, "maximize", [](GtkWindow* w) { gtk_window_maximize(w); });
  add_window_action(r, "unmaximize", [](GtkWindow* w) { gtk_window_unmaximize(w); });
  // Decides by the state GTK knows at this moment. The change itself is a request to the window
  // manager, so the state may follow a little later.
  add_window_action(r, "internal_toggle_maximize", [](GtkWindow* w) {
    if (gtk_window_is_maximized(w))
      gtk_window_unmaximize(w);
    else
      gtk_window_maximize(w);
  });
  add_window_action(r, "minimize", [](GtkWindow* w) { gtk_window_iconify(w); });
}

}  // namespace

// Success means just that the request was queued. The tests sit inside the posted function because
// GTK may be used only on its own thread and because the window can be hidden or minimized before
// the function runs. The object must outlive the posted call.
Outcome<void> MainWindow::focus() {
  post_to_main([this] {
    // gtk_window_present would show a hidden window and restore a minimized one, so both cases are
    // left alone, here and two lines on.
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
  // Before the window is realized there is no GdkWindow to locate, so the search begins with the
  // primary monitor; where GDK names none, the first in its list serves.
  GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
  if (!m) m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

// Gives the size of the work area, without panels and docks, in physical pixels, together with the
// scale.
std::optional<MonitorInfo> MainWindow::current_monitor() {
  GdkMonitor* m = monitor();
  if (!m) return std::nullopt;
  GdkRectangle wa;
  gdk_monitor_get_workarea(m, &wa);
  const double s = gdk_monitor_get_scale_factor(m);
  return MonitorInfo{{wa.width * s, wa.height * s}, s};
}

// Answers nothing until the window is made. The size methods below make no such test and need
// `window` to be set.
std::optional<double> MainWindow::scale_factor() {
  if (!window) return std::nullopt;
  return static_cast<double>(gtk_widget_get_scale_factor(window));
}

// gtk_window_get_size leaves out the window manager's frame and may not yet count a resize that
// was just asked for, which is why center() has its own record of that size.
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

// The values are application pixels, with fractions cut off. The flag tells GTK to read just the
// two minimum fields, so the zeros in the rest of `g` set no limit.
void MainWindow::set_min_size(double w, double h) {
  GdkGeometry g{};
  g.min_width = static_cast<int>(w);
  g.min_height = static_cast<int>(h);
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
}

// Takes application pixels, unlike the sizes inner_size returns: 800 x 600 asked for at scale 2
// reads back as 1600 x 1200. The size is noted for center(), which may be called before the resize
// shows.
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
  // The frame's thickness, brought back to application pixels to match the work area: 2420 outside
  // and 2400 inside at scale 2 give 10. It is 0 while the window is not framed, because outer_size
  // never returns less than the inner size.
  const int dw = static_cast<int>((outer->width - inner->width) / s);
  const int dh = static_cast<int>((outer->height - inner->height) / s);
  // For a work area 1920 wide starting at 0 and a window 1200 wide with its frame, 720 are left
  // over: place 0 opens at x = 360, place 1 at 400, and place 10 at (360 + 400) % 721 = 39.
  const WindowCorner corner =
      cascaded_corner(wa.x, wa.y, wa.width, wa.height, w + dw, h + dh, place);
  gtk_window_move(GTK_WINDOW(window), corner.x, corner.y);
}

// Adds rows without touching GTK: they read the host's window, view and event sink when they are
// called, so those need to be ready by the first command, not at registration.
void register_window_plugins(PluginRegistry& r) {
  register_event_plugin(r);
  register_webview_plugin(r);
  register_window_queries(r);
  register_window_actions(r);
}

}  // namespace quorix::shell
