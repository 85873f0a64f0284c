// The program's own folders and files (the state folder with the picked folders' record, the log
// folder with the log): taken only when they are this user's alone, tightened to 0700 and 0600
// when an earlier build left them readable by others, refused with what was found otherwise.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/log.h"
#include "lib/picked_folders.h"
#include "lib/workspace_files.h"
#include "other_user.h"
#include "platform/app_dirs.h"
#include "platform/own_files.h"
#include "test_support.h"

namespace quorix {
namespace {

namespace fs = std::filesystem;
using test::CapturedLog;
using test::TempDir;

// Who owns what the tests lay out as "another user's": nobody, a user every system has.
constexpr uid_t kNobody = 65534;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void set_mode(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

// What a case lays out at the folder `dir` and its file `name`, as an earlier build would have
// left them (0755 and 0644) unless the case says otherwise.
struct Found {
  const char* what;
  std::function<void(const fs::path& dir, const std::string& name, const std::string& text)> lay;
  // What the refusal says after the path ("" when the folder and file are taken), and whether it
  // names the folder (else the file).
  std::string refused;
  bool at_folder = false;
  bool needs_root = false;
};

void lay_good(const fs::path& dir, const std::string& name, const std::string& text) {
  fs::create_directories(dir);
  set_mode(dir, 0755);
  test::write_file(dir / name, text);
  set_mode(dir / name, 0644);
}

std::vector<Found> cases() {
  return {
      {"a folder and file an earlier build left (0755 and 0644)", lay_good, ""},
      {"a folder of another owner",
       [](const fs::path& d, const std::string& n, const std::string& t) {
         lay_good(d, n, t);
         ASSERT_EQ(::chown(d.c_str(), kNobody, kNobody), 0);
       },
       "是别的用户（uid 65534）的文件夹", true, true},
      {"a folder the group may write",
       [](const fs::path& d, const std::string& n, const std::string& t) {
         lay_good(d, n, t);
         set_mode(d, 0775);
       },
       "别的用户也能写入（权限 0775）", true},
      {"a folder others may write",
       [](const fs::path& d, const std::string& n, const std::string& t) {
         lay_good(d, n, t);
         set_mode(d, 0757);
       },
       "别的用户也能写入（权限 0757）", true},
      {"a link at the folder",
       [](const fs::path& d, const std::string& n, const std::string& t) {
         const fs::path real = d.parent_path() / "elsewhere";
         lay_good(real, n, t);
         fs::create_directories(d.parent_path());
         fs::create_directory_symlink(real, d);
       },
       "是链接，不是文件夹", true},
      {"a file at the folder",
       [](const fs::path& d, const std::string&, const std::string&) { test::write_file(d, "x"); },
       "不是文件夹", true},
      {"a link at the file",
       [](const fs::path& d, const std::string& n, const std::string& t) {
         lay_good(d.parent_path() / "elsewhere", n, t);
         fs::create_directories(d);
         fs::create_symlink(d.parent_path() / "elsewhere" / n, d / n);
       },
       "是链接，不是普通文件"},
      {"a file of another owner",
       [](const fs::path& d, const std::string& n, const std::string& t) {
         lay_good(d, n, t);
         ASSERT_EQ(::chown((d / n).c_str(), kNobody, kNobody), 0);
       },
       "是别的用户（uid 65534）的文件", false, true},
      {"a file the group may write",
       [](const fs::path& d, const std::string& n, const std::string& t) {
         lay_good(d, n, t);
         set_mode(d / n, 0664);
       },
       "别的用户也能写入（权限 0664）"},
      {"a FIFO at the file",
       [](const fs::path& d, const std::string& n, const std::string&) {
         fs::create_directories(d);
         ASSERT_EQ(::mkfifo((d / n).c_str(), 0600), 0);
       },
       "不是普通文件"},
  };
}

// Whether the case can be laid out here, and says why not when it cannot.
bool can_lay(const Found& c) {
  if (c.needs_root && ::geteuid() != 0) {
    std::cout << "[ SKIPPED  ] " << c.what
              << ": what another user owns can be laid out only by root\n";
    return false;
  }
  return true;
}

// The path the refusal names: the folder, or the file in it for a refusal of the file.
fs::path refused_path(const Found& c, const fs::path& dir, const std::string& name) {
  return c.at_folder ? dir : dir / name;
}

TEST(OwnFiles, WhatIsAtTheFolderOrFileDecidesWhetherItIsRead) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    if (!can_lay(c)) continue;
    TempDir tmp;
    const fs::path dir = tmp / "state";
    c.lay(dir, "record.json", "{}");
    auto folder = platform::OwnFolder::find(dir);
    Outcome<std::optional<std::string>> text = Outcome<std::optional<std::string>>::fail("");
    if (folder && *folder) text = (*folder)->read("record.json", 1024);
    if (c.refused.empty()) {
      ASSERT_TRUE(text) << folder.error << text.error;
      EXPECT_EQ(**text, "{}");
      EXPECT_EQ(mode_of(dir), 0700u);
      EXPECT_EQ(mode_of(dir / "record.json"), 0600u);
    } else {
      const std::string error = folder ? text.error : folder.error;
      EXPECT_EQ(error, "「" + refused_path(c, dir, "record.json").string() + "」" + c.refused);
    }
  }
}

TEST(OwnFiles, ThePickedFoldersAreTakenOnlyFromTheUsersOwnRecord) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    if (!can_lay(c)) continue;
    TempDir home;
    const platform::AppDirs dirs = test::dirs_for_home(home.path());
    const fs::path picked = home / "picked";
    fs::create_directories(picked);
    const FileIdentity id = *identity_of(picked);
    const Json record = {
        {"picked", {{{"path", picked.string()}, {"dev", id.dev}, {"ino", id.ino}}}}};
    c.lay(dirs.app_state, "picked_folders.json", record.dump());
    CapturedLog log;
    const auto taken = remembered_folders(dirs);
    if (c.refused.empty()) {
      EXPECT_EQ(taken, std::vector<fs::path>{picked});
      EXPECT_EQ(mode_of(dirs.app_state / "picked_folders.json"), 0600u);
      EXPECT_EQ(log.lines(), "");
    } else {
      // The defaults: nothing remembered, and the log says what was found.
      EXPECT_TRUE(taken.empty());
      EXPECT_NE(log.lines().find("所选目录的记录不可用，按没有记录处理: 「" +
                                 refused_path(c, dirs.app_state, "picked_folders.json").string() +
                                 "」" + c.refused),
                std::string::npos)
          << log.lines();
    }
  }
}

TEST(OwnFiles, TheLogIsWrittenOnlyToAFileOfTheUsersOwn) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    if (!can_lay(c)) continue;
    TempDir home;
    const fs::path logs = home / "logs";
    c.lay(logs, "app.log", "[earlier]\n");
    log::LogFile file;
    auto opened = file.open(logs / "app.log");
    if (c.refused.empty()) {
      ASSERT_TRUE(opened) << opened.error;
      file.write_line("[now]");
      EXPECT_EQ(test::read_file(logs / "app.log"), "[earlier]\n[now]\n");
      EXPECT_EQ(mode_of(logs), 0700u);
      EXPECT_EQ(mode_of(logs / "app.log"), 0600u);
    } else {
      EXPECT_EQ(opened.error, "「" + refused_path(c, logs, "app.log").string() + "」" + c.refused);
      EXPECT_FALSE(file.is_open());
    }
  }
  // The facility says so on the console, the one target left.
  TempDir home;
  fs::create_directories(home / "logs");
  set_mode(home / "logs", 0777);
  testing::internal::CaptureStderr();
  log::Settings settings;
  settings.file = home / "logs/app.log";
  settings.console = log::ConsoleStream::Stderr;
  log::init(settings);
  log::init({});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("日志文件不可用，只写到控制台: 「" +
                                                        (home / "logs").string() +
                                                        "」别的用户也能写入（权限 0777）"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(home / "logs/app.log"));
}

// A new folder and its missing parents are this user's alone from the start; what is written in
// it is 0600, through a fresh name, and a link at the name is replaced, never written through.
TEST(OwnFiles, WhatTheProgramMakesIsTheUsersAlone) {
  TempDir home;
  const fs::path dir = home / "a/b/state";
  auto folder = platform::OwnFolder::make(dir);
  ASSERT_TRUE(folder) << folder.error;
  for (const fs::path& p : {home / "a", home / "a/b", dir}) EXPECT_EQ(mode_of(p), 0700u) << p;
  test::write_file(home / "outside.txt", "outside");
  fs::create_symlink(home / "outside.txt", dir / "record.json");
  ASSERT_TRUE(folder->replace("record.json", "new"));
  EXPECT_EQ(test::read_file(home / "outside.txt"), "outside");
  EXPECT_FALSE(fs::is_symlink(dir / "record.json"));
  EXPECT_EQ(test::read_file(dir / "record.json"), "new");
  EXPECT_EQ(mode_of(dir / "record.json"), 0600u);
  // Nothing but the file is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"record.json"});
  EXPECT_TRUE(part_file_writer(platform::part_file_name("record.json")));
}

// What the build of an earlier commit left in a home (tests/fixtures/home-476b73d): its state
// folder and data folder, 0755 with files of 0644, keep what they hold and are this user's alone
// after the start.
TEST(OwnFiles, AnEarlierBuildsHomeKeepsItsRecordsAndIsTightened) {
  const fs::path fixture = fs::path(QUORIX_SOURCE_DIR) / "tests/fixtures/home-476b73d/home";
  TempDir tmp;
  const fs::path home = tmp / "home";
  fs::copy(fixture, home, fs::copy_options::recursive);
  // As a checkout leaves them, whatever the umask of this one.
  for (const auto& e : fs::recursive_directory_iterator(home))
    set_mode(e.path(), e.is_directory() ? 0755 : 0644);
  const platform::AppDirs dirs = test::dirs_for_home(home);
  const fs::path record = dirs.app_state / "picked_folders.json";
  // The records name the home the fixture was made in (its made.json says which).
  const std::string made_home =
      nlohmann::json::parse(test::read_file(fixture.parent_path() / "made.json")).at("home");
  std::string text = test::read_file(record);
  ASSERT_NE(text.find(made_home), std::string::npos) << text;
  for (size_t at; (at = text.find(made_home)) != std::string::npos;)
    text.replace(at, made_home.size(), home.string());
  test::write_file(record, text);
  ASSERT_EQ(mode_of(dirs.app_state), 0755u);

  CapturedLog log;
  EXPECT_EQ(platform::prepare_app_folders(dirs), std::vector<std::string>{});
  EXPECT_EQ(remembered_folders(dirs),
            (std::vector<fs::path>{home / "shortdrama", home / "disk/VELORA"}));
  log::LogFile file;
  ASSERT_TRUE(file.open(dirs.app_log / "澜川坊AI短剧.log"));
  EXPECT_EQ(mode_of(dirs.app_state), 0700u);
  EXPECT_EQ(mode_of(record), 0600u);
  EXPECT_EQ(mode_of(dirs.app_state / "picked_folders.json.lock"), 0600u);
  EXPECT_EQ(mode_of(dirs.app_data), 0700u);
  EXPECT_EQ(mode_of(dirs.app_log), 0700u);
  EXPECT_EQ(mode_of(dirs.app_log / "澜川坊AI短剧.log"), 0600u);
  // The works and the page's storage stay where they were.
  EXPECT_TRUE(fs::is_regular_file(dirs.app_data / "workspace/work_candle.json"));
  EXPECT_TRUE(
      fs::is_regular_file(dirs.webview_data / "data/localstorage/quorix_app_0.localstorage"));
  EXPECT_EQ(log.lines().find("不可用"), std::string::npos) << log.lines();
}

// The program's folders of another owner at start: said in one line each; the state folder's
// records are not read (see the tables above).
TEST(OwnFiles, AnotherUsersProgramFoldersAreNamedAtStart) {
  std::string why;
  auto other = test::OtherUser::make(&why);
  if (!other) GTEST_SKIP() << why;
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path shared = tmp / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  // The other user makes the state and cache folders the program is pointed at.
  auto made = other->sh(
      "umask 022 && mkdir -p \"$1/state/com.lanchuanfang.quorix\" "
      "\"$1/cache/com.lanchuanfang.quorix\"",
      {shared.string()});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto dirs = platform::resolve_app_dirs("com.lanchuanfang.quorix", [&](std::string_view n) {
    if (n == "HOME") return std::optional<std::string>((tmp / "home").string());
    if (n == "XDG_STATE_HOME") return std::optional<std::string>((shared / "state").string());
    if (n == "XDG_CACHE_HOME") return std::optional<std::string>((shared / "cache").string());
    return std::optional<std::string>();
  });
  ASSERT_TRUE(dirs);
  const auto named = [&](const fs::path& p) {
    return "「" + p.string() + "」是别的用户（uid " + std::to_string(other->uid()) + "）的文件夹";
  };
  EXPECT_EQ(platform::prepare_app_folders(*dirs),
            (std::vector<std::string>{named(dirs->app_state), named(dirs->app_cache)}));
}

}  // namespace
}  // namespace quorix
