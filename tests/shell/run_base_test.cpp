// The run's API base: the custom-base rule and the variable it is read from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/command.h"
#include "shell/schemes/page_policy.h"
#include "shell/settings/run_base.h"

namespace quorix::shell {
namespace {

TEST(RunApiBase, TheCustomBaseRule) {
  // The one table of the rule, which the page's and run.sh's readers run through as well; the
  // page's policy names a base only as the origin the rule makes of it.
  std::ifstream in(std::filesystem::path(QUORIX_SOURCE_DIR) / "tests/fixtures/api-base-cases.json");
  ASSERT_TRUE(in) << "the table of base cases";
  const Json cases = Json::parse(in).at("cases");
  ASSERT_GT(cases.size(), 20u);
  const std::string configured = "default-src 'self'; connect-src 'self'";
  for (const auto& row : cases) {
    const std::string text = row.at(0).get<std::string>();
    auto got = accepted_api_base(text);
    if (row.at(1).is_string()) {
      const std::string origin = row.at(1).get<std::string>();
      EXPECT_EQ(got.value_or("(refused)"), origin) << text;
      EXPECT_EQ(api_base_is_local(origin), row.at(2) == "local") << text;
      EXPECT_EQ(page_policy(configured, text), configured + " " + origin) << text;
    } else {
      EXPECT_FALSE(got) << text << " -> " << *got;
      EXPECT_EQ(page_policy(configured, text), configured) << text;
    }
  }
}

TEST(RunApiBase, ReadFromTheVariable) {
  EXPECT_EQ(run_api_base_from(nullptr).given, "");
  EXPECT_EQ(run_api_base_from("   ").given, "");
  EXPECT_FALSE(run_api_base_from("   ").origin);
  auto local = run_api_base_from(" http://127.0.0.1:4100/ ");
  EXPECT_EQ(local.given, "http://127.0.0.1:4100/");
  EXPECT_EQ(local.origin.value_or(""), "http://127.0.0.1:4100");
  auto refused = run_api_base_from("http://example.org");
  EXPECT_EQ(refused.given, "http://example.org");
  EXPECT_FALSE(refused.origin);
}

}  // namespace
}  // namespace quorix::shell
