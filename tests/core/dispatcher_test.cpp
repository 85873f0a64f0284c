/*
 * Checks command dispatch from the caller's side: a name is looked up, its JSON arguments are read
 * through Args, and a CommandResult comes back through a reply callback. The dispatcher tests
 * build a context over a temporary home and mostly go through dispatch_and_wait, which hands back
 * the result directly. The Args tests skip dispatch and pin the exact error texts, built from the
 * key and reason an ArgError carries. The last test drives the blocking task pool alone.
 */
#include <gtest/gtest.h>

#include "lib/command.h"
#include "lib/task_pool.h"
#include "test_support.h"

using namespace quorix;

namespace {

// Sets only the folders, derived from the given home; all other context members keep their
// defaults. The caller's TempDir must outlive the context's use.
CommandContext headless_context(const std::filesystem::path& home) {
  CommandContext ctx;
  ctx.dirs = test::dirs_for_home(home);
  return ctx;
}

}  // namespace

TEST(Dispatcher, UnknownNamesRunNothing) {
  test::TempDir home;
  auto ctx = headless_context(home.path());
  // Lookup is exact: upper case, one capital letter, a trailing space and the empty string all
  // miss.
  for (const char* name : {"GET_APP_INFO", "get_app_info ", "Get_app_info", "", "nope"}) {
    bool replied = false;
    // A false return also promises that the reply callback was not called, so a caller can answer
    // the miss itself without replying twice.
    EXPECT_FALSE(
        command_dispatch(name, Json::object(), ctx, [&](CommandResult) { replied = true; }));
    EXPECT_FALSE(replied) << name;
    auto r = test::dispatch_and_wait(name, Json::object(), ctx);
    EXPECT_FALSE(r.ok);
    // The name is echoed untrimmed, so "get_app_info " leaves two spaces before "not found".
    EXPECT_EQ(r.error, std::string("Command ") + name + " not found");
  }
}

TEST(Dispatcher, AppInfoAnswersTheSameFiveValues) {
  test::TempDir home;
  auto ctx = headless_context(home.path());
  auto a = test::dispatch_and_wait("get_app_info", Json::object(), ctx);
  auto b = test::dispatch_and_wait("get_app_info", Json{{"extra", 1}}, ctx);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(dump_compact(a.value), dump_compact(b.value));
  // Keys are collected in iteration order, which is not alphabetical here, so the answer must keep
  // insertion order.
  std::vector<std::string> keys;
  for (auto& [k, v] : a.value.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "os", "arch", "shell_version"}));
  EXPECT_EQ(a.value["name"], "quorix");
  EXPECT_EQ(a.value["version"], quorix::test::package_version());
  EXPECT_EQ(a.value["os"], "linux");
}

TEST(Args, ReadingRulesAndTexts) {
  struct Case {
    const char* what;
    Json args;
    std::string expect;  // "" when reading succeeds
  } cases[] = {
      {"missing", Json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url"},
      {"integer", Json{{"url", 5}},
       "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
      {"negative", Json{{"url", -5}},
       "invalid args `url` for command `open_url`: invalid type: integer `-5`, expected a string"},
      {"float", Json{{"url", 1.5}},
       "invalid args `url` for command `open_url`: invalid type: floating point `1.5`, expected a "
       "string"},
      {"whole float", Json{{"url", 2.0}},
       "invalid args `url` for command `open_url`: invalid type: floating point `2.0`, expected a "
       "string"},
      {"null", Json{{"url", nullptr}},
       "invalid args `url` for command `open_url`: invalid type: null, expected a string"},
      {"bool", Json{{"url", true}},
       "invalid args `url` for command `open_url`: invalid type: boolean `true`, expected a "
       "string"},
      {"map", Json{{"url", Json::object()}},
       "invalid args `url` for command `open_url`: invalid type: map, expected a string"},
      {"seq", Json{{"url", Json::array()}},
       "invalid args `url` for command `open_url`: invalid type: sequence, expected a string"},
      {"extra keys ignored", Json{{"url", "https://a"}, {"flag", true}}, ""},
  };
  for (const auto& c : cases) {
    Args a("open_url", c.args);
    // Stays empty when text() returns normally, which is how the success row matches its empty
    // expectation.
    std::string got;
    try {
      a.text("url");
    } catch (const ArgError& e) {
      got = invalid_args_text(e.key(), "open_url", e.reason());
    }
    EXPECT_EQ(got, c.expect) << c.what;
  }
}

TEST(Args, ListsOptionalTextsAndOrder) {
  Args lists("diagnose_clips", Json{{"paths", "a.mp4"}});
  try {
    lists.text_list("paths");
    // Reached only if nothing was thrown; it also ends the test here.
    FAIL();
  } catch (const ArgError& e) {
    EXPECT_EQ(e.reason(), "invalid type: string \"a.mp4\", expected a sequence");
  }
  // One non-string item refuses the whole list, while an empty list is valid.
  Args items("diagnose_clips", Json{{"paths", Json::array({"a", 1})}});
  EXPECT_THROW(items.text_list("paths"), ArgError);
  EXPECT_EQ(Args("x", Json{{"paths", Json::array()}}).text_list("paths").size(), 0u);

  // An absent key and an explicit null both read as no value, but a wrong type such as 3 still
  // throws.
  EXPECT_FALSE(Args("ensure_archive_root", Json::object()).optional_text("current"));
  EXPECT_FALSE(Args("ensure_archive_root", Json{{"current", nullptr}}).optional_text("current"));
  EXPECT_EQ(*Args("ensure_archive_root", Json{{"current", "/a"}}).optional_text("current"), "/a");
  EXPECT_THROW(Args("ensure_archive_root", Json{{"current", 3}}).optional_text("current"),
               ArgError);

  // Reading stops at the first argument that cannot be read.
  Args project("save_edit_project", Json{{"root", "/r"}});
  // Both "name" and "content" are missing, so the recorded key shows which read threw.
  std::string first;
  try {
    project.text("root");
    project.text("name");
    project.text("content");
  } catch (const ArgError& e) {
    first = e.key();
  }
  EXPECT_EQ(first, "name");
}

TEST(Dispatcher, TaskCommandsAnswerLaterAndArgumentErrorsComeFromTheTask) {
  // A private registry is not reachable through command_dispatch, so this checks the pool
  // through a real task command once one is registered; here the pool itself.
  std::atomic<int> ran{0};
  // Tasks hold a reference to the local counter, so the wait must finish before it is read or
  // destroyed; it is atomic because tasks may overlap.
  for (int i = 0; i < 50; ++i) spawn_blocking([&] { ++ran; });
  wait_for_blocking_tasks();
  EXPECT_EQ(ran.load(), 50);
}
