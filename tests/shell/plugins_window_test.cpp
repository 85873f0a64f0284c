// The window's plug-ins ("window", "webview", "event") over the engine-neutral window: what each
// row answers and does, whatever engine stands behind the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/plugins/plugin_table.h"
#include "shell_fakes.h"

namespace quorix::shell {
namespace {

// Runs the row `plugin`.`command` as the bridge runs a reply row on the window's thread.
CommandResult call_row(PluginWindow& window, EventSink& events, const std::string& plugin,
                       const std::string& command, Json args = Json::object()) {
  // The helper looks the row up in the real plug-in table, so a renamed or dropped row fails here,
  // not just in the table's own test.
  const PluginSpec* spec = plugin_table().find(plugin, command);
  EXPECT_NE(spec, nullptr) << plugin << "." << command;
  // The expectation above records a failure but does not stop the function, and gtest's ASSERT
  // macros cannot be used in a function that returns a value. This return keeps the null spec from
  // being dereferenced below.
  if (!spec) return CommandResult::failure("no row");
  // The body would run here whatever its thread, so a row moved off the reply thread is caught
  // only by this check.
  EXPECT_EQ(spec->thread, PluginThread::Reply) << plugin << "." << command;
  // The host holds plain pointers to the caller's window and events, which must outlive the run.
  // Its ctx stays unset, so a row that needs one cannot go through this helper.
  PluginHost host;
  host.window = &window;
  host.events = &events;
  return run_plugin_body(*spec, host, std::move(args));
}

DisplayMonitor monitor(const char* name, double x, int scale) {
  DisplayMonitor m;
  // A null name leaves the field at its default, which the rows answer as a JSON null.
  if (name) m.name = name;
  m.area = {{x, 0}, {1920, 1080}};
  // The work area starts 27 lower and is 27 shorter, so both areas end at the same bottom edge: 27
  // + 1053 = 1080.
  m.work_area = {{x, 27}, {1920, 1053}};
  m.scale = scale;
  return m;
}

// State is set on the fake window, then each getter row is run once and its whole JSON answer
// compared.
TEST(WindowPlugins, EachRowAnswersWhatTheWindowSays) {
  FakePluginWindow w;
  w.window_flags.maximized = true;
  w.window_flags.resizable = true;
  w.window_flags.visible = true;
  w.window_flags.always_on_top = true;
  // The monitors stand side by side: the first spans x from 0 to 1920, the second from 1920 to
  // 3840. The point at x 2000 therefore finds the unnamed one, and x -5 lies on neither and
  // answers null.
  w.displays = {monitor("DELL", 0, 2), monitor(nullptr, 1920, 1)};
  w.dark = true;
  RecordedEvents events;
  const OJson first_monitor =
      OJson::parse(R"({"name":"DELL","size":{"width":1920,"height":1080},"position":{"x":0,"y":0},)"
                   R"("workArea":{"position":{"x":0,"y":27},"size":{"width":1920,"height":1053}},)"
                   R"("scaleFactor":2})");
  // The inner and outer answers must agree with each other. The frame adds 8 on the left (100 -
  // 92) and 38 on top (80 - 42), which leaves 8 on the right and 40 below: 8 + 2560 + 8 = 2576 and
  // 38 + 1600 + 40 = 1678.
  struct Case {
    const char* plugin;
    const char* command;
    Json args;
    OJson answer;
  } cases[] = {
      {"window", "title", Json::object(), "标题"},
      {"window", "get_all_windows", Json::object(), OJson::array({"main"})},
      {"window", "inner_size", Json::object(), OJson::parse(R"({"width":2560,"height":1600})")},
      {"window", "outer_size", Json::object(), OJson::parse(R"({"width":2576,"height":1678})")},
      {"window", "inner_position", Json::object(), OJson::parse(R"({"x":100,"y":80})")},
      {"window", "outer_position", Json::object(), OJson::parse(R"({"x":92,"y":42})")},
      {"window", "scale_factor", Json::object(), 2.0},
      {"window", "is_maximized", Json::object(), true},
      {"window", "is_minimized", Json::object(), false},
      {"window", "is_resizable", Json::object(), true},
      {"window", "is_maximizable", Json::object(), true},
      {"window", "is_minimizable", Json::object(), true},
      {"window", "is_closable", Json::object(), false},
      {"window", "is_visible", Json::object(), true},
      {"window", "is_always_on_top", Json::object(), true},
      {"window", "current_monitor", Json::object(), first_monitor},
      {"window", "primary_monitor", Json::object(), first_monitor},
      {"window",
       "monitor_from_point",
       {{"x", 2000}, {"y", 10}},
       OJson::parse(R"({"name":null,"size":{"width":1920,"height":1080},)"
                    R"("position":{"x":1920,"y":0},"workArea":{"position":{"x":1920,"y":27},)"
                    R"("size":{"width":1920,"height":1053}},"scaleFactor":1})")},
      {"window", "monitor_from_point", {{"x", -5}, {"y", 10}}, nullptr},
      {"window", "cursor_position", Json::object(), OJson::parse(R"({"x":10,"y":21})")},
      {"window", "theme", Json::object(), "dark"},
      {"window", "activity_name", Json::object(), nullptr},
      {"webview", "webview_size", Json::object(), OJson::parse(R"({"width":2560,"height":1600})")},
      {"webview", "webview_position", Json::object(), OJson::parse(R"({"x":0,"y":0})")},
      {"webview", "get_all_webviews", Json::object(),
       OJson::parse(R"([{"label":"main","windowLabel":"main"}])")},
      {"event", "listen", {{"event", "x"}}, nullptr},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure, since all cases share the same expectation lines.
    SCOPED_TRACE(std::string(c.plugin) + "." + c.command);
    const CommandResult r = call_row(w, events, c.plugin, c.command, c.args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, c.answer);
  }
  EXPECT_EQ(call_row(w, events, "window", "available_monitors").value.size(), 2u);
  // Reading must leave the window alone: a getter that triggered a recorded action would show up
  // here.
  EXPECT_TRUE(w.calls.empty());
}

TEST(WindowPlugins, TheActionsReachTheWindowAndBadArgumentsAreRefused) {
  FakePluginWindow w;
  RecordedEvents events;
  for (const char* command :
       {"close", "show", "hide", "maximize", "unmaximize", "internal_toggle_maximize", "minimize"})
    EXPECT_TRUE(call_row(w, events, "window", command).ok) << command;
  EXPECT_TRUE(call_row(w, events, "window", "set_title", {{"value", "新标题"}}).ok);
  // The list is compared whole, so each command must reach the window exactly once and in the
  // order sent. The internal_toggle_maximize row arrives as toggle_maximize.
  EXPECT_EQ(w.calls, (std::vector<std::string>{"close", "show", "hide", "maximize", "unmaximize",
                                               "toggle_maximize", "minimize", "set_title 新标题"}));
  EXPECT_EQ(call_row(w, events, "window", "title").value, "新标题");

  // A value of the wrong type gets the same text as an absent key: the number 3 is reported as a
  // missing value.
  EXPECT_EQ(
      call_row(w, events, "window", "set_title", {{"value", 3}}).error,
      invalid_args_text("value", "set_title", "command set_title missing required key value"));
  EXPECT_EQ(call_row(w, events, "event", "emit", Json::object()).error,
            invalid_args_text("event", "emit", "command emit missing required key event"));

  ASSERT_TRUE(call_row(w, events, "event", "emit", {{"event", "a"}, {"payload", {{"n", 1}}}}).ok);
  ASSERT_TRUE(call_row(w, events, "event", "emit_to", {{"event", "b"}}).ok);
  // Exactly two events also proves that the refused emit above delivered nothing, and it guards
  // the indexing below.
  ASSERT_EQ(events.seen.size(), 2u);
  EXPECT_EQ(events.seen[0].first, "a");
  EXPECT_EQ(events.seen[0].second, OJson::parse(R"({"n":1})"));
  EXPECT_EQ(events.seen[1].first, "b");
  // An event sent without a payload is still delivered, with null in its place.
  EXPECT_EQ(events.seen[1].second, nullptr);
}

// A dialog row runs from the main loop and is modal on the window: the window runs it.
TEST(WindowPlugins, TheDialogsAreTheWindows) {
  FakePluginWindow w;
  const CommandContext ctx;
  const PluginSpec* spec = plugin_table().find("dialog", "message");
  ASSERT_NE(spec, nullptr);
  // This row belongs to the dialog thread, so call_row, which expects a reply row, cannot run it
  // and the host is built by hand.
  EXPECT_EQ(spec->thread, PluginThread::Dialog);
  PluginHost host;
  host.window = &w;
  host.ctx = &ctx;
  EXPECT_TRUE(run_plugin_body(*spec, host, {{"message", "你好"}}).ok);
  // The recorded call carries the dialog's kind and its arguments as JSON, which shows that the
  // message reached the window unchanged.
  EXPECT_EQ(w.calls, std::vector<std::string>{R"(dialog message {"message":"你好"})"});
}

}  // namespace
}  // namespace quorix::shell
