// The saved base is taken only from a state folder and a file of this user's own: a trusted base
// that another user wrote, or one behind a link, is not taken (the built-in base is in force and
// nothing on this computer is reached), and the log says what was found.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "lib/log.h"
#include "other_user.h"
#include "shell/settings/api_base_setting.h"
#include "shell/settings/run_base.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using test::TempDir;

constexpr const char* kBuiltin = "https://api.example.com";
constexpr const char* kTrusted = R"({"base": "http://127.0.0.1:4100", "trusted": true})";

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(SavedBaseFolder, ATrustedBaseIsTakenOnlyFromTheUsersOwnFolderAndFile) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& state)> lay;
    std::string refused;  // what the log says after the path; "" when the base is taken
    bool at_folder = false;
  } cases[] = {
      {"as an earlier build left it (0755 and 0644)",
       [](const fs::path& state) {
         test::write_file(state / kSavedApiBaseFile, kTrusted);
         fs::permissions(state, fs::perms(0755));
         fs::permissions(state / kSavedApiBaseFile, fs::perms(0644));
       },
       ""},
      {"a link at the folder",
       [](const fs::path& state) {
         test::write_file(state.parent_path() / "elsewhere" / kSavedApiBaseFile, kTrusted);
         fs::create_directory_symlink(state.parent_path() / "elsewhere", state);
       },
       "是链接，不是文件夹", true},
      {"a link at the file",
       [](const fs::path& state) {
         test::write_file(state.parent_path() / "elsewhere.json", kTrusted);
         fs::create_directories(state);
         fs::create_symlink(state.parent_path() / "elsewhere.json", state / kSavedApiBaseFile);
       },
       "是链接，不是普通文件"},
      {"a folder others may write",
       [](const fs::path& state) {
         test::write_file(state / kSavedApiBaseFile, kTrusted);
         fs::permissions(state, fs::perms(0777));
       },
       "别的用户也能写入（权限 0777）", true},
      {"a file the group may write",
       [](const fs::path& state) {
         test::write_file(state / kSavedApiBaseFile, kTrusted);
         fs::permissions(state / kSavedApiBaseFile, fs::perms(0664));
       },
       "别的用户也能写入（权限 0664）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const fs::path state = tmp / "state";
    c.lay(state);
    CapturedLog log;
    ApiBaseSetting setting(state, run_api_base_from(nullptr), kBuiltin);
    if (c.refused.empty()) {
      EXPECT_EQ(setting.excepted(), "http://127.0.0.1:4100");
      EXPECT_EQ(mode_of(state), 0700u);
      EXPECT_EQ(mode_of(state / kSavedApiBaseFile), 0600u);
      continue;
    }
    EXPECT_EQ(setting.in_force(), kBuiltin);
    EXPECT_EQ(setting.excepted(), kBuiltin);
    const fs::path named = c.at_folder ? state : state / kSavedApiBaseFile;
    EXPECT_NE(log.lines().find("读取保存的云端地址失败: 「" + named.string() + "」" + c.refused),
              std::string::npos)
        << log.lines();
  }
}

// What was found: another user wrote {"trusted": true} for a loopback base into a state folder of
// theirs that the program was pointed at. The base is not taken, and a save does not write there.
TEST(SavedBaseFolder, AnotherUsersTrustedBaseIsNotTaken) {
  std::string why;
  auto other = test::OtherUser::make(&why);
  if (!other) GTEST_SKIP() << why;
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms(0755));
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms(01777));
  const fs::path state = shared / "com.lanchuanfang.quorix";
  auto planted = other->sh("umask 022 && mkdir \"$1\" && printf '%s' \"$2\" >\"$1/api_base.json\"",
                           {state.string(), kTrusted});
  ASSERT_EQ(planted.exit_code, 0) << planted.err;

  CapturedLog log;
  ApiBaseSetting setting(state, run_api_base_from(nullptr), kBuiltin);
  EXPECT_EQ(setting.in_force(), kBuiltin);
  EXPECT_EQ(setting.excepted(), kBuiltin);
  const std::string found =
      "「" + state.string() + "」是别的用户（uid " + std::to_string(other->uid()) + "）的文件夹";
  EXPECT_NE(log.lines().find("读取保存的云端地址失败: " + found), std::string::npos) << log.lines();
  auto saved = setting.save("https://gw.example.com");
  EXPECT_EQ(saved.error, "保存云端地址失败: " + found);
  EXPECT_EQ(test::read_file(state / kSavedApiBaseFile), kTrusted);

  // Nor in a folder of this user's that others may write, whoever wrote the file.
  const fs::path own = tmp / "own";
  fs::create_directories(own);
  fs::permissions(own, fs::perms(0777));
  planted = other->sh("printf '%s' \"$2\" >\"$1/api_base.json\"", {own.string(), kTrusted});
  ASSERT_EQ(planted.exit_code, 0) << planted.err;
  EXPECT_EQ(ApiBaseSetting(own, run_api_base_from(nullptr), kBuiltin).excepted(), kBuiltin);
  fs::permissions(own, fs::perms(0700));
  EXPECT_EQ(ApiBaseSetting(own, run_api_base_from(nullptr), kBuiltin).excepted(), kBuiltin);
  EXPECT_NE(log.lines().find("「" + (own / kSavedApiBaseFile).string() + "」是别的用户（uid " +
                             std::to_string(other->uid()) + "）的文件"),
            std::string::npos)
      << log.lines();
}

}  // namespace
}  // namespace quorix::shell
