// The plug-ins of the window and its page: "event" (the page's own listeners), "webview" (the
// view's box) and "window" (the window's state, its monitors and what the page may do with it).
// They run on the GTK thread, and reach the window only through PluginWindow.
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "shell/bridge/bridge.h"
#include "shell/plugins/plugin_table.h"
#include "shell/plugins/plugin_window.h"

namespace quorix::shell {

namespace {

// Coordinates are floating point here, while the page gets whole numbers. lround rounds halves
// away from zero, so a width of 1280.5 is sent as 1281, and the cast to a 64-bit integer keeps the
// JSON number free of a decimal part.
OJson size_json(PhysicalSize s) {
  OJson o = OJson::object();
  o["width"] = static_cast<std::int64_t>(std::lround(s.width));
  o["height"] = static_cast<std::int64_t>(std::lround(s.height));
  return o;
}

// Rounds as size_json does, and keeps the sign: a point left of or above the origin stays
// negative, so -0.5 becomes -1 rather than 0.
OJson position_json(PhysicalPoint p) {
  OJson o = OJson::object();
  o["x"] = static_cast<std::int64_t>(std::lround(p.x));
  o["y"] = static_cast<std::int64_t>(std::lround(p.y));
  return o;
}

// A monitor without a name is sent with "name" as null, so the key is present in both cases. The
// sizes and positions are rounded to whole numbers, but the scale factor goes out as it is,
// because a fraction such as 1.25 has to survive.
OJson monitor_json(const DisplayMonitor& m) {
  OJson o = OJson::object();
  o["name"] = m.name ? OJson(*m.name) : OJson(nullptr);
  o["size"] = size_json(m.area.size);
  o["position"] = position_json(m.area.position);
  OJson work = OJson::object();
  work["position"] = position_json(m.work_area.position);
  work["size"] = size_json(m.work_area.size);
  o["workArea"] = work;
  o["scaleFactor"] = m.scale;
  return o;
}

// Lets a lookup that found no monitor answer null instead of an error. The dereferenced value
// picks the overload above, so this doesn't call itself.
OJson monitor_json(const std::optional<DisplayMonitor>& m) {
  return m ? monitor_json(*m) : OJson(nullptr);
}

// Called without a value it answers null, which the commands with nothing to report rely on.
CommandResult ok(OJson v = nullptr) { return CommandResult::success(std::move(v)); }

// "event.listen" and the like: the "event" argument must be a text.
CommandResult missing_event(const std::string& c) {
  // The command's name is passed in because several commands share one body. The text then names
  // the one the page really called, for example "command unlisten missing required key event".
  return CommandResult::failure(
      invalid_args_text("event", c, fmt::format("command {} missing required key event", c)));
}

// Only checks the argument and answers null; no listener is recorded here. An "event" of another
// type, such as a number, is refused just like a missing one.
CommandResult listen(const Args& a) {
  auto it = a.object().find("event");
  if (it == a.object().end() || !it->is_string()) return missing_event(a.command());
  return ok();
}

// The event name is checked before anything is sent, so a refused call emits nothing. The payload
// may be left out, and the event then carries null.
CommandResult emit(const Args& a, EventSink& events) {
  const Json& args = a.object();
  auto it = args.find("event");
  if (it == args.end() || !it->is_string()) return missing_event(a.command());
  OJson payload = nullptr;
  // The arguments are Json but the sink is given an OJson, so the payload crosses over by being
  // written out as text and parsed again. The cost grows with the size of the payload.
  if (auto p = args.find("payload"); p != args.end()) payload = OJson::parse(p->dump());
  events.emit(it->get<std::string>(), payload);
  return ok();
}

// Each pair of commands shares one body: "unlisten" makes the same check as "listen", and
// "emit_to" reads the same two keys as "emit". The event sink is taken from the host when a
// command runs, so it must be set by then, not at registration.
void register_event_plugin(PluginRegistry& r) {
  for (const char* command : {"listen", "unlisten"})
    r.add("event", command, PluginThread::Reply,
          [](PluginHost&, const Args& a) { return listen(a); });
  for (const char* command : {"emit", "emit_to"})
    r.add("event", command, PluginThread::Reply,
          [](PluginHost& h, const Args& a) { return emit(a, *h.events); });
}

void register_webview_plugin(PluginRegistry& r) {
  r.add("webview", "get_all_webviews", PluginThread::Reply, [](PluginHost&, const Args&) {
    OJson o = OJson::object();
    o["label"] = kMainLabel;
    o["windowLabel"] = kMainLabel;
    // The page expects a list even though there is one view, so the object is wrapped in an array
    // of one.
    return ok(OJson::array({o}));
  });
  r.add("webview", "webview_size", PluginThread::Reply,
        [](PluginHost& h, const Args&) { return ok(size_json(h.window->view_box().size)); });
  r.add("webview", "webview_position", PluginThread::Reply, [](PluginHost& h, const Args&) {
    return ok(position_json(h.window->view_box().position));
  });
  // No inspector in the product.
  r.add("webview", "internal_toggle_devtools", PluginThread::Reply,
        [](PluginHost&, const Args&) { return ok(); });
}

// A "window" row: its body gets the window and the call's arguments.
using WindowBody = CommandResult (*)(PluginWindow& w, const Json& args);

// WindowBody is a plain function pointer, so the lambdas given as bodies can't capture anything;
// what they need has to come through the window or the arguments. The window is looked up in the
// host at each call and must be set before the first one.
void add_window_row(PluginRegistry& r, const char* command, WindowBody body) {
  r.add("window", command, PluginThread::Reply,
        [body](PluginHost& h, const Args& a) { return body(*h.window, a.object()); });
}

// A "window" row answering one of the window's flags.
void add_window_flag(PluginRegistry& r, const char* command, bool WindowFlags::*flag) {
  // Captures which member to read, not its value. The flags are fetched again at each call, so the
  // answer follows the window's present state.
  r.add("window", command, PluginThread::Reply,
        [flag](PluginHost& h, const Args&) { return ok(h.window->flags().*flag); });
}

// A "window" row that does something and answers null.
void add_window_action(PluginRegistry& r, const char* command, void (PluginWindow::*act)()) {
  // The action has returned by the time null is answered, and it has no way to report a failure to
  // the page.
  r.add("window", command, PluginThread::Reply, [act](PluginHost& h, const Args&) {
    (h.window->*act)();
    return ok();
  });
}

// "is_maximizable" reads the same member as "is_resizable", so the two answers can't differ.
// "is_minimizable" has no member behind it and is a constant true, which is why it's a row of its
// own and not in the table.
void register_window_flags(PluginRegistry& r) {
  const std::pair<const char*, bool WindowFlags::*> flags[] = {
      {"is_maximized", &WindowFlags::maximized},
      {"is_minimized", &WindowFlags::minimized},
      {"is_fullscreen", &WindowFlags::fullscreen},
      {"is_focused", &WindowFlags::focused},
      {"is_decorated", &WindowFlags::decorated},
      {"is_resizable", &WindowFlags::resizable},
      {"is_maximizable", &WindowFlags::resizable},
      {"is_closable", &WindowFlags::closable},
      {"is_visible", &WindowFlags::visible},
      {"is_enabled", &WindowFlags::enabled},
      {"is_always_on_top", &WindowFlags::always_on_top},
  };
  for (const auto& [command, flag] : flags) add_window_flag(r, command, flag);
  add_window_row(r, "is_minimizable", [](PluginWindow&, const Json&) { return ok(true); });
}

void register_window_monitors(PluginRegistry& r) {
  add_window_row(r, "current_monitor",
                 [](PluginWindow& w, const Json&) { return ok(monitor_json(w.window_monitor())); });
  add_window_row(r, "primary_monitor", [](PluginWindow& w, const Json&) {
    return ok(monitor_json(w.primary_monitor()));
  });
  // With no monitors the answer is an empty list, not null, unlike the commands that look for a
  // single monitor.
  add_window_row(r, "available_monitors", [](PluginWindow& w, const Json&) {
    OJson list = OJson::array();
    for (const DisplayMonitor& m : w.monitors()) list.push_back(monitor_json(m));
    return ok(list);
  });
  add_window_row(r, "monitor_from_point", [](PluginWindow& w, const Json& args) {
    // A coordinate that is missing or isn't a number counts as 0 instead of failing the call.
    // Arguments with only x = 1920 therefore ask for the monitor at (1920, 0).
    auto num = [&](const char* k) {
      auto it = args.find(k);
      return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
    };
    return ok(monitor_json(w.monitor_at({num("x"), num("y")})));
  });
  add_window_row(r, "cursor_position", [](PluginWindow& w, const Json&) {
    return ok(position_json(w.cursor_position()));
  });
}

// Also registers the flags and the monitors, so register_window_plugins reaches those two groups
// only through this call.
void register_window_queries(PluginRegistry& r) {
  add_window_row(r, "title", [](PluginWindow& w, const Json&) { return ok(w.title()); });
  add_window_row(r, "get_all_windows",
                 [](PluginWindow&, const Json&) { return ok(OJson::array({kMainLabel})); });
  add_window_row(r, "inner_size",
                 [](PluginWindow& w, const Json&) { return ok(size_json(*w.inner_size())); });
  add_window_row(r, "outer_size",
                 [](PluginWindow& w, const Json&) { return ok(size_json(*w.outer_size())); });
  add_window_row(r, "inner_position", [](PluginWindow& w, const Json&) {
    return ok(position_json(w.inner_position()));
  });
  add_window_row(r, "outer_position", [](PluginWindow& w, const Json&) {
    return ok(position_json(w.outer_position()));
  });
  // An unknown scale is answered as 1.0, so the page can multiply by it without testing for null.
  add_window_row(r, "scale_factor",
                 [](PluginWindow& w, const Json&) { return ok(w.scale_factor().value_or(1.0)); });
  register_window_flags(r);
  register_window_monitors(r);
  add_window_row(r, "theme", [](PluginWindow& w, const Json&) {
    return ok(w.prefers_dark() ? "dark" : "light");
  });
  // Known commands that have nothing to tell here: they answer null, so a page asking for them
  // gets a success.
  for (const char* command : {"activity_name", "scene_identifier"})
    add_window_row(r, command, [](PluginWindow&, const Json&) { return ok(); });
}

// The table takes only methods without arguments and without a result. "set_title" needs a text
// from the page, so it's added as a row with its own check.
void register_window_actions(PluginRegistry& r) {
  const std::pair<const char*, void (PluginWindow::*)()> actions[] = {
      {"close", &PluginWindow::close},
      {"show", &PluginWindow::show},
      {"hide", &PluginWindow::hide},
      {"maximize", &PluginWindow::maximize},
      {"unmaximize", &PluginWindow::unmaximize},
      {"internal_toggle_maximize", &PluginWindow::toggle_maximize},
      {"minimize", &PluginWindow::minimize},
  };
  for (const auto& [command, act] : actions) add_window_action(r, command, act);
  add_window_row(r, "set_title", [](PluginWindow& w, const Json& args) {
    auto it = args.find("value");
    // An empty title passes, since only a missing value or one that isn't a text is refused.
    if (it == args.end() || !it->is_string())
      return CommandResult::failure(
          invalid_args_text("value", "set_title", "command set_title missing required key value"));
    w.set_title(it->get<std::string>());
    return ok();
  });
}

}  // namespace

void register_window_plugins(PluginRegistry& r) {
  register_event_plugin(r);
  register_webview_plugin(r);
  register_window_queries(r);
  register_window_actions(r);
}

}  // namespace quorix::shell
