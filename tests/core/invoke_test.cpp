// The command-line harness runs commands through the real dispatcher.
#include <gtest/gtest.h>

#include "test_support.h"

using quorix::test::invoke;

TEST(Invoke, AnswersOnStdoutWithExitCodes) {
  quorix::test::TempDir home;
  struct Case {
    std::string command, args, out;
    int code;
  } cases[] = {
      {"get_app_info", "{}",
       "{\"name\":\"quorix\",\"version\":\"" + quorix::test::package_version() +
           "\",\"os\":\"linux\",\"arch\":\"" + std::string(QUORIX_TEST_ARCH) +
           "\",\"shell_version\":\"1.0.0\"}\n",
       0},
      {"get_app_info", "{\"unrelated\":true}", "", 0},
      {"no_such_command", "{}", "Command no_such_command not found\n", 1},
      {"Get_App_Info", "{}", "Command Get_App_Info not found\n", 1},
  };
  std::string first_info;
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args, home.path());
    EXPECT_EQ(r.exit_code, c.code) << c.command << " " << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.command == "get_app_info") {
      if (first_info.empty()) first_info = r.out;
      EXPECT_EQ(r.out, first_info);
    }
  }
}

TEST(Invoke, RejectsArgumentsThatAreNotJson) {
  quorix::test::TempDir home;
  auto r = invoke("get_app_info", "{nope", home.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("not JSON"), std::string::npos);
}

TEST(Invoke, LogsIntoTheLogFolderOfTheHome) {
  quorix::test::TempDir home;
  auto r = invoke("get_app_info", "{}", home.path());
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/com.lanchuanfang.quorix/logs"));
}
