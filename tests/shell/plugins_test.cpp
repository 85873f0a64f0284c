// The plug-in table and its permission set, the base the page saves, a download's refusal of
// an untrusted base and the shell's open pattern.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "loopback_server.h"
#include "shell/bridge/bridge.h"
#include "shell/plugins/plugin_table.h"
#include "shell/plugins/plugins.h"
#include "shell_fakes.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST_F(PluginsTest, PermissionSet) {
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "fs", "read_text_file"));
  EXPECT_EQ(check_plugin_permission(app.permissions, "main", "window", "set_size").error,
            "window.set_size not allowed on window main");
  EXPECT_EQ(check_plugin_permission(app.permissions, "main", "fs", "copy_file").error,
            "fs.copy_file not allowed on window main");
  EXPECT_FALSE(check_plugin_permission(app.permissions, "other", "fs", "read_text_file"));
}

// The table and the permission set name the same commands: every row is granted, and every
// granted command of a plug-in the shell implements has its row. Granted plug-ins without rows
// (menus, trays, ...) answer that they have no such command. Each row runs on its plug-in's
// thread: the window's on the GTK thread in the message's signal, dialogs after it.
TEST_F(PluginsTest, TheTableHoldsWhatThePermissionSetGrants) {
  std::set<std::string> rows, implemented;
  for (const auto& name : plugin_table().names()) {
    EXPECT_TRUE(rows.insert(name).second) << "twice: " << name;
    implemented.insert(name.substr(0, name.find(':')));
  }
  for (const auto& name : rows) EXPECT_TRUE(app.permissions.granted.count(name)) << name;
  for (const auto& granted : app.permissions.granted) {
    if (implemented.count(granted.substr(0, granted.find(':')))) {
      EXPECT_TRUE(rows.count(granted)) << "no row: " << granted;
    }
  }

  const struct {
    const char* plugin;
    const char* command;
    PluginThread thread;
  } cases[] = {
      {"window", "close", PluginThread::Reply},
      {"webview", "webview_size", PluginThread::Reply},
      {"event", "emit", PluginThread::Reply},
      {"dialog", "open", PluginThread::Dialog},
      {"fs", "download", PluginThread::Started},
      {"fs", "cancel_download", PluginThread::Worker},
      {"fs", "read_file", PluginThread::Worker},
      {"path", "join", PluginThread::Worker},
      {"app", "set_api_base", PluginThread::Worker},
      {"log", "log", PluginThread::Worker},
  };
  for (const auto& c : cases) {
    const PluginSpec* spec = plugin_table().find(c.plugin, c.command);
    ASSERT_TRUE(spec) << c.plugin << "." << c.command;
    EXPECT_EQ(spec->thread, c.thread) << c.plugin << "." << c.command;
  }
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "menu", "append"));
  EXPECT_EQ(plugins->call("menu", "append", {}).error, "plugin menu has no command append");
  EXPECT_EQ(plugins->call("fs", "copy_file", {}).error, "plugin fs has no command copy_file");
  // A worker row given bad arguments answers with the shell's argument text.
  EXPECT_EQ(plugins->call("path", "join", {{"paths", 5}}).error,
            invalid_args_text("paths", "join", invalid_type_text(5, "a sequence")));
}

// The page saves the base through the shell, which checks it by the rule and keeps it.
TEST_F(PluginsTest, TheBaseThePageSavesGoesToTheShell) {
  EXPECT_TRUE(check_plugin_permission(app.permissions, "main", "app", "set_api_base"));
  EXPECT_EQ(plugins->call("app", "set_api_base", {{"base", "https://a.example.com"}}).error,
            "plugin app has no command set_api_base");
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), "https://api.example.com");
  PluginEnv env;
  env.config = &app.config;
  env.dirs = app.dirs;
  env.fs_scope = &scope;
  env.save_api_base = [&setting](std::string_view text, bool page_stored) {
    return page_stored ? setting.take_page_stored(text) : setting.save(text);
  };
  WorkerPlugins with(std::move(env));
  auto r = with.call("app", "set_api_base", {{"base", " http://127.0.0.1:4100/ "}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["base"], "http://127.0.0.1:4100");
  EXPECT_EQ(r.value["reload"], true);
  EXPECT_EQ(r.value["inForce"], OJson({{"base", "http://127.0.0.1:4100"},
                                       {"source", "saved"},
                                       {"takesPageStored", false},
                                       {"runRefused", false},
                                       {"trust", "unconfirmed"}}));
  EXPECT_EQ(setting.in_force(), "http://127.0.0.1:4100");
  EXPECT_EQ(with.call("app", "set_api_base", {{"base", "http://example.org"}}).error,
            kRefusedApiBaseText);
  EXPECT_EQ(with.call("app", "set_api_base", {{"base", "http://127.0.0.1:4100"}}).value["reload"],
            false);
  // A base the page stored itself does not replace the one saved.
  r = with.call("app", "set_api_base", {{"base", "https://p.example.com"}, {"pageStored", true}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["base"], "http://127.0.0.1:4100");
  EXPECT_EQ(r.value["reload"], false);
}

// A download from the saved base the user has not trusted yet is refused with its own code, which
// the page words as where to trust it; another local address keeps the plain refusal; trusted,
// the base is fetched.
TEST_F(PluginsTest, ADownloadFromTheUntrustedSavedBaseSaysSo) {
  test::LoopbackServer base({{"/clip.mp4", test::ok_reply("video/mp4", test::clip_bytes(4096))}});
  test::LoopbackServer other({{"/clip.mp4", test::ok_reply("video/mp4", test::clip_bytes(4096))}});
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), "https://api.example.com");
  ASSERT_TRUE(setting.save(base.url("")));
  PluginEnv env;
  env.config = &app.config;
  env.dirs = app.dirs;
  env.fs_scope = &scope;
  env.local_origin = [&setting] { return setting.excepted(); };
  env.is_unconfirmed_base = [&setting](std::string_view url) {
    return setting.is_unconfirmed_base(url);
  };
  WorkerPlugins with(std::move(env));
  const fs::path cache = app.dirs.app_local_data / "media-cache";
  fs::create_directories(cache);
  const auto download = [&](const std::string& url) {
    auto rid = with.call("fs", "open",
                         {{"path", (cache / "x.mp4").string()},
                          {"options", {{"write", true}, {"create", true}, {"truncate", true}}}});
    EXPECT_TRUE(rid.ok) << rid.error;
    std::promise<CommandResult> answered;
    with.download({{"rid", rid.value}, {"url", url}},
                  [&answered](CommandResult r) { answered.set_value(std::move(r)); });
    CommandResult r = answered.get_future().get();
    with.call("resources", "close", {{"rid", rid.value}});
    return r.ok ? std::string("done") : r.error;
  };
  EXPECT_EQ(download(base.url("/clip.mp4")), kUntrustedBaseError);
  EXPECT_EQ(download(other.url("/clip.mp4")), "media:url");
  ASSERT_TRUE(*setting.decline(base.url("")));
  EXPECT_EQ(download(base.url("/clip.mp4")), kUntrustedBaseError);
  ASSERT_TRUE(*setting.confirm(base.url("")));
  EXPECT_EQ(download(base.url("/clip.mp4")), "done");
  EXPECT_EQ(download(other.url("/clip.mp4")), "media:url");
  EXPECT_EQ(base.paths(), std::vector<std::string>{"/clip.mp4"});
  EXPECT_EQ(other.paths(), std::vector<std::string>{});
}

TEST_F(PluginsTest, ShellOpenFollowsThePattern) {
  EXPECT_TRUE(plugins->call("shell", "open", {{"path", "https://example.com/a"}}).ok);
  EXPECT_TRUE(plugins->call("shell", "open", {{"path", "mailto:someone@example.com"}}).ok);
  EXPECT_FALSE(plugins->call("shell", "open", {{"path", "file:///etc/passwd"}}).ok);
  EXPECT_FALSE(plugins->call("shell", "open", {{"path", "/etc/passwd"}}).ok);
  EXPECT_FALSE(plugins->call("shell", "open", {{"path", "https://"}}).ok);
  EXPECT_EQ(opened,
            (std::vector<std::string>{"https://example.com/a", "mailto:someone@example.com"}));
}

}  // namespace
}  // namespace quorix::shell
