// The page's policy: the base in force, the media server's origin and the built-in base in it.
#include <gtest/gtest.h>

#include <string>

#include "shell/schemes/page_policy.h"
#include "shell/settings/api_base_setting.h"
#include "shell/settings/run_base.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

using test::TempDir;

TEST(PagePolicy, TheBaseInForceIsAddedToConnectionsFramesMediaAndPictures) {
  const std::string configured =
      " default-src 'self';script-src 'self' ; connect-src 'self' https:;"
      " frame-src https://a.example; media-src 'self' blob:; img-src 'self' https:; frame-srcx x;";
  const std::string unchanged =
      "default-src 'self'; script-src 'self'; connect-src 'self' https:; "
      "frame-src https://a.example; media-src 'self' blob:; img-src 'self' https:; frame-srcx x";
  const auto with = [](const std::string& base) {
    return "default-src 'self'; script-src 'self'; connect-src 'self' https: " + base +
           "; frame-src https://a.example " + base + "; media-src 'self' blob: " + base +
           "; img-src 'self' https: " + base + "; frame-srcx x";
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"http://127.0.0.1:4100", with("http://127.0.0.1:4100")},
      {"https://gw.example.com/", with("https://gw.example.com")},
      {" HTTPS://GW.Example.com:443 ", with("https://gw.example.com")},
      // Only as the custom-base rule takes it.
      {"http://[::1]:9000", unchanged},
      {"http://gw.example.com", unchanged},
      // Anything but a bare origin leaves the policy as configured.
      {"https://gw.example.com; script-src *", unchanged},
      {"https://gw.example.com/api", unchanged},
      {"https://gw.example.com 'unsafe-eval'", unchanged},
      {"javascript:alert(1)", unchanged},
      {"", unchanged},
  };
  for (const auto& [base, policy] : cases) EXPECT_EQ(page_policy(configured, base), policy) << base;
}

TEST(PagePolicy, TheMediaServersOriginIsAddedToMediaOnly) {
  EXPECT_EQ(
      page_policy("default-src 'self'; media-src 'self' blob:; connect-src 'self'", "",
                  "http://127.0.0.1:40123"),
      "default-src 'self'; media-src 'self' blob: http://127.0.0.1:40123; connect-src 'self'");
}

TEST(PagePolicy, TheBuiltInBaseWhenTheRunNamesNone) {
  // Read from the front end's build settings when the program is built.
  EXPECT_EQ(builtin_api_base(), "https://api.lanchuanfang.com");
  // The rule takes it as it is: the policy names it.
  EXPECT_EQ(accepted_api_base(builtin_api_base()).value_or(""), builtin_api_base());
  TempDir state;
  ApiBaseSetting setting(state.path(), run_api_base_from(nullptr), std::string(builtin_api_base()));
  EXPECT_EQ(setting.in_force(), builtin_api_base());
}

}  // namespace
}  // namespace quorix::shell
