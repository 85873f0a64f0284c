// The start-up hook against a fake window: the clamp in order, the workspace folder, the
// title alone without a monitor, and no start without the main window.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/window/startup.h"
#include "shell_fakes.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(StartupHook, ClampsInOrderAndCreatesTheWorkspace) {
  TempDir home;
  AppContext app = context_for(home.path());
  FakeSetupWindow w;
  w.monitor = MonitorInfo{{1920, 1200}, 2};  // logical 960 x 600
  w.inner = {2560, 1600};
  w.outer = {2560, 1600};
  EXPECT_TRUE(on_setup(app, &w));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"title 澜川坊 · AI 短剧智能体", "min 952x592",
                                               "size 952x592", "center"}));
  EXPECT_TRUE(fs::is_directory(app.dirs.app_data / "workspace"));
}

TEST(StartupHook, WithoutMonitorOnlyTheTitleIsSet) {
  TempDir home;
  AppContext app = context_for(home.path());
  FakeSetupWindow w;
  EXPECT_TRUE(on_setup(app, &w));
  EXPECT_EQ(w.calls, (std::vector<std::string>{"title 澜川坊 · AI 短剧智能体"}));
}

TEST(StartupHook, MissingMainWindowStopsStartUp) {
  TempDir home;
  AppContext app = context_for(home.path());
  auto set_up = on_setup(app, nullptr);
  EXPECT_FALSE(set_up);
  EXPECT_EQ(set_up.error, "主窗口 main 必须存在");
}

}  // namespace
}  // namespace quorix::shell
