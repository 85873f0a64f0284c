/*
 * Checks how the program decides what its page may reach: the files in scope, the links handed to
 * the shell, the commands granted and the built-in configuration behind them. Folders are worked
 * out first, from an environment lookup, user-dirs.dirs and the login shell's PATH; an FsScope is
 * then built from those folders and the allow and deny patterns of permission_set(), and is asked
 * about single paths. Most checks are tables of cases laid out in a temporary home. A grant
 * changes the scope it is made on, so in tests that call allow_directory the order of the steps
 * matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "lib/app_config.h"
#include "lib/app_context.h"
#include "lib/fs_scope.h"
#include "platform/login_shell.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace quorix;

TEST(Glob, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b", "/a/b/c", false},
      {"/a/**", "/a/b", true},
      {"/a/**", "/a/b/c/d", true},
      {"/a/**", "/a", false},
      {"/a/**/z", "/a/z", true},
      {"/a/**/z", "/a/b/c/z", true},
      {"/a/*.mp4", "/a/x.mp4", true},
      {"/a/*.mp4", "/a/b/x.mp4", false},
      {"/a/?.txt", "/a/x.txt", true},
      {"/a/?.txt", "/a/xy.txt", false},
      {"/a\\*b/**", "/a*b/c", true},
      {"/a\\*b/**", "/axb/c", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

// A scope over a fresh temporary home with the program's real rules. GoogleTest makes a new
// fixture object for each test, so a folder granted in one test is not granted in the next.
class MainWindowScope : public ::testing::Test {
 protected:
  void SetUp() override {
    dirs = test::dirs_for_home(home.path());
    // Set before the scope is built from dirs. AGrantOfAClosedFolderIsDropped has a row for home /
    // "bin" and expects its grant to be refused.
    dirs.program_path = {home / "bin", "/usr/local/bin"};
    // These must be on disk: SymlinkOutOfTheCacheIsRefused, for one, places its link inside
    // media-cache, and create_symlink throws when the parent folder is missing.
    for (const auto& d :
         {dirs.app_local_data / "media-cache", dirs.document, dirs.download, dirs.webview_data})
      fs::create_directories(d);
    const auto& p = permission_set();
    scope = std::make_unique<FsScope>(p.fs_allow, p.fs_deny, dirs);
  }
  // Declared first because dirs and scope are both derived from it; members are destroyed in
  // reverse order, so the home goes last.
  test::TempDir home;
  platform::AppDirs dirs;
  std::unique_ptr<FsScope> scope;
};

TEST_F(MainWindowScope, AllowsAndRefusesAsTheRulesSay) {
  struct Case {
    fs::path path;
    bool allowed;
    const char* why;
  } cases[] = {
      {dirs.app_local_data / "media-cache/ab/clip.mp4", true, "a media-cache file"},
      {dirs.app_data / "workspace/w1.json", true, "below the roaming data folder"},
      {dirs.document, true, "the documents folder itself"},
      {dirs.document / "novel.txt", false, "a file directly in the documents folder"},
      {dirs.download / "x/y.mp4", true, "anything below downloads"},
      {dirs.webview_data / "LocalStorage/x", false, "below the web view's own data"},
      {dirs.app_local_data / "media-cache/../EBWebView/Cookies", false,
       "a .. escape into the web view data"},
      {dirs.app_local_data / "media-cache/../../../../etc/passwd", false,
       "a .. escape out of the tree"},
      {home.path() / "secret.txt", false, "the home folder is not in scope"},
      {dirs.app_state / "picked_folders.json", false, "the record of picked folders"},
      {dirs.app_state, false, "the state folder itself"},
      {dirs.app_config / "picked_folders.json", false, "the record's name in the config folder"},
      {dirs.app_config / "picked_folders.json.lock", false, "its lock beside it"},
      {dirs.app_config / "settings.json", true, "any other config file"},
      {"relative/path", false, "a relative path"},
      {"/etc/passwd", false, "a system file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scope->is_allowed(c.path), c.allowed) << c.why << ": " << c.path;
}

// By its spelling the path lies below media-cache, which is in scope, but "out" leads to the home,
// so what counts is home/private.txt, where the link ends.
TEST_F(MainWindowScope, SymlinkOutOfTheCacheIsRefused) {
  fs::create_symlink(home.path(), dirs.app_local_data / "media-cache/out");
  test::write_file(home / "private.txt", "x");
  EXPECT_FALSE(scope->is_allowed(dirs.app_local_data / "media-cache/out/private.txt"));
}

TEST_F(MainWindowScope, RunTimeGrantOnlyWidens) {
  const fs::path archive = home / "disk/VELORA";
  fs::create_directories(archive / "小说");
  // Asked before the grant, so that the same question answered with yes below can only be due to
  // allow_directory.
  EXPECT_FALSE(scope->is_allowed(archive / "小说/a.md"));
  scope->allow_directory(archive, true);
  EXPECT_TRUE(scope->is_allowed(archive));
  EXPECT_TRUE(scope->is_allowed(archive / "小说/a.md"));
  // The grant covers the folder itself and what is below it at any depth, not what lies beside it
  // in home/disk.
  EXPECT_FALSE(scope->is_allowed(home / "disk/other.txt"));
  // The grant does not lift the deny rule.
  EXPECT_FALSE(scope->is_allowed(dirs.webview_data / "x"));
  // Nor does a folder name with glob characters widen to its neighbours.
  const fs::path starry = home / "d*";
  // Taken as a pattern, "d*" would also match "disk", and the grant would reach home/disk/a. The
  // name has to be matched literally, as the escaped star is in the Glob table.
  fs::create_directories(starry);
  scope->allow_directory(starry, true);
  EXPECT_TRUE(scope->is_allowed(starry / "a"));
  EXPECT_FALSE(scope->is_allowed(home / "disk/a"));
}

TEST(ShellOpen, Pattern) {
  struct Case {
    const char* value;
    bool ok;
  } cases[] = {
      {"https://a.example/x", true},
      {"http://ab", true},
      {"https://a", false},
      {"mailto:ab@example.com", true},
      {"tel:12345", true},
      {"tel:1", false},
      {"file:///etc/passwd", false},
      {"/home/u/a.mp4", false},
      {"HTTPS://a.example", false},
      {"https://-x.example", false},
      {"javascript:alert(1)", false},
      {"https://中文.example", true},
      {"ftp://a.example", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_open_allowed(c.value), c.ok) << c.value;
}

TEST(PermissionSet, GrantsAsConfigured) {
  const auto& p = permission_set();
  // An exact count, so a permission added or removed anywhere in the set fails here until the
  // number is changed on purpose. The same holds for the count of allow patterns below.
  EXPECT_EQ(p.granted.size(), 142u);
  EXPECT_TRUE(p.applies_to("main"));
  EXPECT_TRUE(p.is_granted("app", "set_api_base"));
  EXPECT_FALSE(p.applies_to("other"));
  EXPECT_TRUE(p.is_granted("window", "close"));
  EXPECT_TRUE(p.is_granted("window", "set_title"));
  EXPECT_FALSE(p.is_granted("window", "set_size"));
  EXPECT_TRUE(p.is_granted("fs", "read_text_file"));
  EXPECT_FALSE(p.is_granted("fs", "copy_file"));
  EXPECT_TRUE(p.is_granted("fs", "download"));
  EXPECT_TRUE(p.is_granted("fs", "cancel_download"));
  EXPECT_TRUE(p.is_granted("shell", "open"));
  EXPECT_FALSE(p.is_granted("shell", "execute"));
  EXPECT_EQ(p.fs_allow.size(), 26u);
  EXPECT_EQ(p.fs_deny,
            (std::vector<std::string>{"$APPLOCALDATA/EBWebView/**", "$APPSTATE", "$APPSTATE/**",
                                      "$APPCONFIG/picked_folders.json*"}));
}

TEST(AppConfig, BuiltInValues) {
  const auto& c = app_config();
  EXPECT_EQ(c.identifier, "com.lanchuanfang.quorix");
  EXPECT_EQ(c.product_name, "澜川坊AI短剧");
  // One version for the program: package.json's, in the configuration, the window's first title
  // and the program information alike.
  EXPECT_EQ(c.version, quorix::test::package_version());
  EXPECT_EQ(app_version(), c.version);
  EXPECT_EQ(c.package_name, "quorix");
  ASSERT_EQ(c.windows.size(), 1u);
  // "main" is also the label the permission set applies to; a window renamed in only one of the
  // two places would be left without its grants.
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "澜川坊 · AI 短剧智能体 v" + c.version);
  EXPECT_EQ(w->width, 1280);
  EXPECT_EQ(w->height, 800);
  EXPECT_EQ(w->min_width, 1024);
  EXPECT_EQ(w->min_height, 700);
  EXPECT_TRUE(w->center);
  // The page's policy: no inline script or eval, no plug-ins, no base element, never framed.
  ASSERT_TRUE(c.csp.has_value());
  // The policy is split at each semicolon into a directive name and the rest of its text. Reading
  // an absent directive through operator[] gives an empty string, so a missing one fails its
  // comparison instead of passing unnoticed.
  std::map<std::string, std::string> directives;
  std::istringstream policy(*c.csp);
  for (std::string d; std::getline(policy, d, ';');) {
    // Drops the space after the semicolon, which would otherwise become the whole name. A blank
    // piece is erased entirely and lands under an empty key that no check reads.
    d.erase(0, d.find_first_not_of(' '));
    const auto space = d.find(' ');
    directives[d.substr(0, space)] = space == std::string::npos ? "" : d.substr(space + 1);
  }
  EXPECT_EQ(directives["default-src"], "'self'");
  EXPECT_EQ(directives["script-src"], "'self' https://o.alicdn.com");
  EXPECT_EQ(directives["object-src"], "'none'");
  EXPECT_EQ(directives["base-uri"], "'none'");
  EXPECT_EQ(directives["frame-ancestors"], "'none'");
  EXPECT_EQ(directives["frame-src"],
            "https://open.weixin.qq.com https://openauth.alipay.com https://auth.alipay.com");
  EXPECT_TRUE(c.asset_protocol_enabled);
  // With the XDG folders both patterns lead to the same place, since app_data and app_local_data
  // are equal there (see FollowTheXdgVariables).
  EXPECT_EQ(c.asset_scope,
            (std::vector<std::string>{"$APPLOCALDATA/media-cache/**", "$APPDATA/media-cache/**"}));
}

TEST(AppDirs, FollowTheXdgVariables) {
  auto env = [](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return "/home/u";
    if (n == "XDG_DATA_HOME") return "/data";
    if (n == "XDG_CONFIG_HOME") return "relative/ignored";
    return std::nullopt;
  };
  auto d = platform::resolve_app_dirs("com.lanchuanfang.quorix", env);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->app_data, "/data/com.lanchuanfang.quorix");
  EXPECT_EQ(d->app_local_data, "/data/com.lanchuanfang.quorix");
  EXPECT_EQ(d->app_log, "/data/com.lanchuanfang.quorix/logs");
  EXPECT_EQ(d->app_config, "/home/u/.config/com.lanchuanfang.quorix");
  EXPECT_EQ(d->app_cache, "/home/u/.cache/com.lanchuanfang.quorix");
  EXPECT_EQ(d->app_state, "/home/u/.local/state/com.lanchuanfang.quorix");
  EXPECT_EQ(d->document, "/home/u/Documents");
  EXPECT_EQ(d->webview_data, "/data/com.lanchuanfang.quorix/EBWebView");
  // Another identifier moves every application folder.
  auto other = platform::resolve_app_dirs("com.example.other", env);
  EXPECT_EQ(other->app_data, "/data/com.example.other");
}

// "$HOME" in the file is expanded, an absolute folder is taken as written, and a folder the file
// does not name keeps its default, here Downloads.
TEST(AppDirs, UserDirsFile) {
  test::TempDir home;
  test::write_file(home / ".config/user-dirs.dirs",
                   "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_VIDEOS_DIR=\"/srv/videos\"\n");
  auto d = test::dirs_for_home(home.path());
  EXPECT_EQ(d.document, home / "文档");
  EXPECT_EQ(d.video, fs::path("/srv/videos"));
  EXPECT_EQ(d.download, home / "Downloads");
}

TEST(AppDirs, TheProgramPathIsTheAbsoluteFoldersOfPath) {
  auto env = [](std::string_view n) -> std::optional<std::string> {
    if (n == "HOME") return "/home/u";
    if (n == "PATH") return "/home/u/bin:relative::/usr/local/bin/:/usr/bin";
    return std::nullopt;
  };
  auto d = platform::resolve_app_dirs("com.lanchuanfang.quorix", env);
  ASSERT_TRUE(d);
  // The relative and the empty entry are dropped and the order is kept. The trailing slash stays,
  // and counts, because fs::path compares "/usr/local/bin/" and "/usr/local/bin" as different. The
  // user's two folders are appended without a check for duplicates, hence "/home/u/bin" twice.
  EXPECT_EQ(d->program_path, (std::vector<fs::path>{"/home/u/bin", "/usr/local/bin/", "/usr/bin",
                                                    "/home/u/bin", "/home/u/.local/bin"}));
}

// The folders of a user's own programs are program folders whatever this process's PATH holds
// (a login puts them on its PATH once they exist), and so is every folder the PATH of the user's
// login shell names: none of them is opened to the page as the downloads folder.
TEST(AppDirs, TheFoldersOfProgramsAreClosedWhateverThisProcesssPath) {
  struct Case {
    const char* download;
    bool below_allowed;
  } cases[] = {
      {"$HOME/bin", false},      {"$HOME/.local/bin", false},
      {"$HOME/tools", false},  // on the login shell's PATH through ~/.profile
      {"$HOME/tools/old", true}, {"$HOME/Downloads", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.download);
    test::TempDir home;
    test::write_file(home / ".config/user-dirs.dirs",
                     fmt::format("XDG_DOWNLOAD_DIR=\"{}\"\n", c.download));
    // The profile of a login shell (sh reads ~/.profile, bash ~/.profile when it has no
    // ~/.bash_profile), which may print before it ends.
    test::write_file(home / ".profile", "echo welcome\nPATH=\"$HOME/tools:$PATH\"\n");
    // The PATH given here does not name $HOME/tools, so the row for that folder holds only if the
    // PATH made by ~/.profile is read as well.
    auto ctx = build_app_context([&](std::string_view n) -> std::optional<std::string> {
      if (n == "HOME") return home.path().string();
      if (n == "PATH") return std::string("/usr/bin:/bin");
      return std::nullopt;
    });
    fs::create_directories(ctx.dirs.download / "a");
    FsScope scope(ctx.permissions.fs_allow, ctx.permissions.fs_deny, ctx.dirs);
    // One path lies in a subfolder and the next directly in the download folder: a closed folder
    // is closed at both depths, and an open one is open at both.
    EXPECT_EQ(scope.is_allowed(ctx.dirs.download / "a/b"), c.below_allowed);
    EXPECT_EQ(scope.is_allowed(ctx.dirs.download / "run-me"), c.below_allowed);
  }
}

// The login shell is run once, as a login runs it: its profile's PATH is taken, after whatever
// the profile printed; a shell that fails, never ends, or leaves a program holding its output
// gives what it can (nothing, nothing, its PATH) within the limit.
TEST(LoginShell, GivesThePathItsProfileMakes) {
  // The fake QUORIX_LOGIN_PATH line is printed by the profile itself and must not be taken for the
  // answer. In the third row the background sleep inherits the output, so its end cannot be
  // awaited as the sign that the shell is done. The second row needs a /bin/bash on the machine.
  struct Case {
    const char* what;
    const char* shell;
    const char* file;
    const char* profile;
    bool has_tools;
  } cases[] = {
      {"sh and ~/.profile", "/bin/sh", ".profile", "echo hello\nPATH=\"$HOME/tools:$PATH\"\n",
       true},
      {"bash and ~/.bash_profile", "/bin/bash", ".bash_profile",
       "printf 'QUORIX_LOGIN_PATH=/fake\\n'\nexport PATH=\"$HOME/tools:$PATH\"\n", true},
      {"a program left running holds the output", "/bin/sh", ".profile",
       "sleep 5 &\nPATH=\"$HOME/tools:$PATH\"\n", true},
      {"a profile that never ends", "/bin/sh", ".profile", "while :; do sleep 1; done\n", false},
      {"a shell that fails", "/bin/false", ".profile", "", false},
      {"no shell", "/nonexistent/shell", ".profile", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir home;
    test::write_file(home / c.file, c.profile);
    // The row is picked by its text, so renaming it means changing both places; otherwise the
    // endless profile would run for the full 30 seconds. The long limit keeps a slow machine from
    // cutting the other rows short.
    const auto limit = std::string_view(c.what) == "a profile that never ends"
                           ? std::chrono::milliseconds(300)
                           : std::chrono::milliseconds(30'000);
    const auto path = platform::login_shell_path(c.shell, home.path(), limit);
    const bool tools = std::find(path.begin(), path.end(), home / "tools") != path.end();
    EXPECT_EQ(tools, c.has_tools);
    if (c.has_tools) {
      // The profile puts tools in front of $PATH, so the PATH the shell started with has to
      // survive behind it.
      EXPECT_NE(std::find(path.begin(), path.end(), fs::path("/usr/bin")), path.end());
      EXPECT_EQ(std::find(path.begin(), path.end(), fs::path("/fake")), path.end());
    } else {
      EXPECT_TRUE(path.empty());
    }
  }
}

TEST(AppDirs, ADownloadFolderThatOpensTheHomeOrAPrivateFolderIsLeftOutOfTheScope) {
  // A folder is left out when it is private, a system folder or a program folder, and also when it
  // holds one: $HOME/tools is closed because of tools/bin. A folder below a program folder stays
  // open. "my.downloads" and "binaries" show that neither a dot inside a name nor a name merely
  // starting with "bin" closes a folder.
  struct Case {
    const char* download;  // XDG_DOWNLOAD_DIR as a desktop tool writes it
    bool below_allowed;    // whether <download>/a/b is in scope
  } cases[] = {
      {"$HOME/", false},
      {"$HOME", false},
      {"/", false},
      {"$HOME/.ssh", false},
      {"$HOME/.config", false},
      {"$HOME/.local/share", false},
      {"/etc", false},
      {"/usr/share", false},
      // Where programs are started from: $PATH has "$HOME/bin" and "$HOME/tools/bin".
      {"$HOME/bin", false},
      {"$HOME/tools", false},
      {"$HOME/bin/dl", true},  // its files are not found by name
      {"/opt", false},
      {"/opt/downloads", false},
      {"$HOME/Downloads", true},
      {"$HOME/my.downloads", true},
      {"$HOME/binaries", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.download);
    test::TempDir home;
    test::write_file(home / ".config/user-dirs.dirs",
                     fmt::format("XDG_DOWNLOAD_DIR=\"{}\"\n", c.download));
    auto dirs = test::dirs_for_home(home.path());
    dirs.program_path = {home / "bin", home / "tools/bin", "/usr/bin"};
    // Made only for the open rows, which all lie in the temporary home; the closed ones include
    // "/" and "/etc", where a test must create nothing.
    if (c.below_allowed) fs::create_directories(dirs.download / "a");
    fs::create_directories(home / ".ssh");
    const auto& p = permission_set();
    FsScope scope(p.fs_allow, p.fs_deny, dirs);
    EXPECT_EQ(scope.is_allowed(dirs.download / "a/b"), c.below_allowed);
    EXPECT_FALSE(scope.is_allowed(home / ".ssh/id_ed25519"));
    EXPECT_FALSE(scope.is_allowed(home / ".bashrc"));
    // The program's own folders stay in scope.
    EXPECT_TRUE(scope.is_allowed(dirs.app_data / "workspace/w1.json"));
  }
}

TEST_F(MainWindowScope, AGrantOfAClosedFolderIsDropped) {
  struct Case {
    fs::path folder;
    bool granted;
  } cases[] = {
      {home / ".ssh", false}, {home / ".config/autostart", false},
      {"/etc", false},        {"/usr/share/doc", false},
      {home / "bin", false},  {"/usr/local/bin", false},
      {"/opt/tool", false},   {home.path(), false},
      {"/", false},           {home / "disk/VELORA", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    // rfind(..., 0) == 0 tests for a prefix: folders in the temporary home are created, and for
    // any other the home, which already exists, stands in, so nothing is made in system folders.
    fs::create_directories(c.folder.string().rfind(home.path().string(), 0) == 0 ? c.folder
                                                                                 : home.path());
    scope->allow_directory(c.folder, true);
    EXPECT_EQ(scope->is_allowed(c.folder / "x"), c.granted);
    // A dropped grant leaves no root behind. The home and "/" still answer yes, not through their
    // refused grants but because the scope's other roots lie below them.
    EXPECT_EQ(scope->holds_root(c.folder), c.granted || c.folder == home.path() || c.folder == "/");
  }
}

// holds_root() says yes for a root and for any folder above one, and no for a folder merely inside
// one. Allow rules, deny rules and run-time grants all supply roots. The path is resolved first,
// so a spelling with ".." or a link to the documents folder counts as that folder.
TEST_F(MainWindowScope, RootsAndTheFoldersHoldingThem) {
  fs::create_directories(dirs.video / "VELORA");
  fs::create_directories(dirs.download / "x");
  fs::create_symlink(dirs.document, dirs.download / "link");
  scope->allow_directory(dirs.video / "VELORA", true);
  struct Case {
    fs::path path;
    bool root;
    const char* why;
  } cases[] = {
      {dirs.document, true, "a folder-only entry"},
      {dirs.download, true, "the folder of a folder-and-below entry"},
      {dirs.webview_data, true, "the folder a deny rule closes"},
      {dirs.app_local_data / "media-cache", true, "a folder named inside an application folder"},
      {dirs.video / "VELORA", true, "a granted archive folder"},
      {dirs.video, true, "the videos folder, which also holds the archive folder"},
      {home.path(), true, "the home holds them all"},
      {dirs.download / "x" / ".." / ".." / dirs.document.filename(), true, "spelled with .."},
      {dirs.download / "link", true, "through a link"},
      {dirs.download / "x", false, "a folder below downloads"},
      {dirs.video / "VELORA" / "视频", false, "a folder inside the archive folder"},
      {dirs.app_local_data / "media-cache" / "ab", false, "a folder inside the cache"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope->holds_root(c.path), c.root) << c.why;
}
