// The case-library file and the edit-project files through the real dispatcher.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <iterator>
#include <thread>

#include "lib/picked_folders.h"
#include "test_support.h"
#include "workspace_fake_platform.h"

using namespace quorix;
namespace fs = std::filesystem;

namespace {

// Workspace context plus an archive folder that counts as picked. The base is built first, so
// ctx.dirs is filled by the time the constructor body hands it to remember_picked_folder. Without
// that call the commands would answer that the root was not picked, as the unpicked folder in the
// hostile-roots test shows.
struct ArchiveRootFixture : test::WorkspaceFixture {
  test::TempDir archive{"quorix-archive"};
  fs::path root() const { return archive.path(); }
  ArchiveRootFixture() { remember_picked_folder(ctx.dirs, archive.path()); }
};

// Repeats a whole string, since std::string(n, c) can only repeat one byte and a character such as
// 剪 takes three in UTF-8. A zero or negative n gives "".
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// How many entries a folder holds (not looking inside sub-folders).
std::size_t entry_count(const fs::path& dir) {
  // Walks the iterator to its end. directory_iterator leaves out . and .., and throws when the
  // folder does not exist, so a count also proves that the folder is there.
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

}  // namespace

// Every name goes through save, and the refused ones through load and delete too, so the three
// commands must agree. The length limit counts characters, not bytes: 60 times 剪 is 180 bytes and
// passes, while 61 times "a" is 61 bytes and fails. Blanks at the ends are trimmed before
// counting.
TEST(WorkspaceEditProjects, NameRulesInTheirOrder) {
  ArchiveRootFixture f;
  const std::string root = f.root().string();
  struct Case {
    std::string name;
    std::string root;
    std::string error;  // "" when saved (under the trimmed name)
  } cases[] = {
      {repeat("剪", 60), root, ""},
      {repeat("剪", 61), root, "工程名太长（最多 60 个字）"},
      {repeat("a", 60), root, ""},
      {repeat("a", 61), root, "工程名太长（最多 60 个字）"},
      {"  " + repeat("b", 60) + " \t", root, ""},
      {"", root, "工程名不能为空"},
      {" \t\u3000", root, "工程名不能为空"},
      {"..", root, "工程名不合法"},
      {".", root, "工程名不合法"},
      {"../x", root, "工程名不能含 `/`"},
      {"a\tb", root, "工程名不能含 `\t`"},
      {"a:b*c", root, "工程名不能含 `:`"},
      {"x|", root, "工程名不能含 `|`"},
      {"q\"", root, "工程名不能含 `\"`"},
      {"a\\b", root, "工程名不能含 `\\`"},
      {".hidden", root, "工程名不能以点开头"},
      {"ok", "  ", "还没有可用的归档目录"},
      {"..", "  ", "工程名不合法"},  // names are checked before the root
      {"有效 名字", root, ""},
  };
  for (const auto& c : cases) {
    auto r = f.call("save_edit_project", {{"root", c.root}, {"name", c.name}, {"content", "{}"}});
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
      // Works out the expected folder name without the command's help. For two blanks, 60 b's, a
      // blank and a tab, the first kept index is 2 and the last 61, so 61 - 2 + 1 = 60 bytes
      // remain. The blank inside "有效 名字" stays.
      const std::string trimmed =
          c.name.substr(c.name.find_first_not_of(" \t"),
                        c.name.find_last_not_of(" \t") - c.name.find_first_not_of(" \t") + 1);
      const fs::path file = f.root() / "剪辑" / trimmed / "edit.json";
      EXPECT_EQ(r.value, file.string());
      EXPECT_EQ(test::read_file(file), "{}");
      // After a save the file must be allowed in the FsScope, which the fixture owns and the
      // command reaches through ctx.
      EXPECT_TRUE(f.scope.is_allowed(file));
    } else {
      EXPECT_EQ(r.error, c.error) << c.name;
      EXPECT_EQ(f.call("load_edit_project", {{"root", c.root}, {"name", c.name}}).error, c.error);
      EXPECT_EQ(f.call("delete_edit_project", {{"root", c.root}, {"name", c.name}}).error, c.error);
    }
  }
  // Nothing but the four good projects was created.
  EXPECT_EQ(entry_count(f.root() / "剪辑"), 4u);
}

TEST(WorkspaceEditProjects, SaveLoadListDelete) {
  ArchiveRootFixture f;
  // Padded on purpose: save, load, list and delete must each trim the root themselves.
  const std::string root = "  " + f.root().string() + " ";
  // A failed ASSERT leaves just the lambda, which therefore has to return void; the test goes on
  // after it.
  auto save = [&](const char* name, const char* content) {
    auto r = f.call("save_edit_project", {{"root", root}, {"name", name}, {"content", content}});
    ASSERT_TRUE(r.ok) << r.error;
  };
  // A project that does not exist is no error: loading and deleting it both give null, and neither
  // may leave a folder behind.
  EXPECT_TRUE(f.call("load_edit_project", {{"root", root}, {"name", "never"}}).value.is_null());
  EXPECT_TRUE(f.call("delete_edit_project", {{"root", root}, {"name", "never"}}).value.is_null());
  EXPECT_FALSE(fs::exists(f.root() / "剪辑" / "never"));
  EXPECT_EQ(dump_compact(f.call("list_edit_projects", {{"root", root}}).value), "[]");

  save("old", "旧的 {\"a\":1}");
  save("new", "新");
  save("keep", "k");
  // Times: old < keep < new, whole seconds.
  auto set_mtime = [&](const char* name, std::int64_t secs) {
    fs::path file = f.root() / "剪辑" / name / "edit.json";
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
  };
  set_mtime("old", 1'000'000'000);
  set_mtime("keep", 1'500'000'000);
  set_mtime("new", 1'700'000'000);
  // Three things the listing must pass over: a folder without edit.json, a loose file beside the
  // project folders, and a second file inside a project.
  fs::create_directories(f.root() / "剪辑" / "no-project");
  test::write_file(f.root() / "剪辑" / "stray.json", "x");
  test::write_file(f.root() / "剪辑" / "keep" / "notes.txt", "other file");

  EXPECT_EQ(f.call("load_edit_project", {{"root", root}, {"name", " old "}}).value,
            "旧的 {\"a\":1}");
  auto listed = f.call("list_edit_projects", {{"root", root}});
  ASSERT_TRUE(listed.ok) << listed.error;
  const fs::path edit = f.root() / "剪辑";
  // Newest first. By name, or by latest save, the order would be keep, new, old, so this order can
  // only come from the times set above. Dumped text is compared, so the order of the entries
  // counts.
  EXPECT_EQ(dump_compact(listed.value),
            OJson::array({OJson{{"name", "new"},
                                {"path", (edit / "new" / "edit.json").string()},
                                {"mtime", 1700000000}},
                          OJson{{"name", "keep"},
                                {"path", (edit / "keep" / "edit.json").string()},
                                {"mtime", 1500000000}},
                          OJson{{"name", "old"},
                                {"path", (edit / "old" / "edit.json").string()},
                                {"mtime", 1000000000}}})
                .dump());

  // Deleting takes edit.json away, and the folder too when nothing else is in it: old disappears,
  // while keep survives because of notes.txt.
  EXPECT_TRUE(f.call("delete_edit_project", {{"root", root}, {"name", "old"}}).ok);
  EXPECT_FALSE(fs::exists(edit / "old"));
  EXPECT_TRUE(f.call("delete_edit_project", {{"root", root}, {"name", "keep"}}).ok);
  EXPECT_TRUE(fs::exists(edit / "keep" / "notes.txt"));
  EXPECT_FALSE(fs::exists(edit / "keep" / "edit.json"));
  // The folder keep is still there, but without edit.json it no longer counts as a project.
  auto after = f.call("list_edit_projects", {{"root", root}});
  ASSERT_EQ(after.value.size(), 1u);
  EXPECT_EQ(after.value[0]["name"], "new");
  // A blank root lists nothing instead of failing, whereas a save with a blank root is refused.
  EXPECT_EQ(dump_compact(f.call("list_edit_projects", {{"root", "   "}}).value), "[]");
}

TEST(WorkspaceEditProjects, CaseLibraryFile) {
  ArchiveRootFixture f;
  const std::string root = f.root().string();
  EXPECT_TRUE(f.call("read_case_library", {{"root", root}}).value.is_null());
  fs::create_directories(f.root() / "案例库" / "cases.json");  // a folder of that name is absent
  EXPECT_TRUE(f.call("read_case_library", {{"root", root}}).value.is_null());
  // The folder is empty, so fs::remove can take it away and free the path for the real file.
  fs::remove(f.root() / "案例库" / "cases.json");
  // The newline and blanks at the end must survive: the root is trimmed, the content is stored
  // byte for byte.
  const std::string content = "{\"cases\":[\"案例\"]}\n  ";
  auto w = f.call("write_case_library", {{"root", " " + root}, {"content", content}});
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(w.value, (f.root() / "案例库" / "cases.json").string());
  EXPECT_EQ(test::read_file(f.root() / "案例库" / "cases.json"), content);
  EXPECT_TRUE(f.scope.is_allowed(f.root() / "案例库" / "cases.json"));
  EXPECT_EQ(f.call("read_case_library", {{"root", root}}).value, content);
  // The byte 0xff cannot occur in UTF-8. Such a file must give an error and not null, which is the
  // answer for an absent file.
  test::write_file(f.root() / "案例库" / "cases.json", std::string("\xff\xfe"));
  EXPECT_EQ(f.call("read_case_library", {{"root", root}}).error,
            "读取本地案例库失败: 文件不是有效的 UTF-8 文本");
  // Only the case file is left in the folder: no temporary file stays behind.
  EXPECT_EQ(entry_count(f.root() / "案例库"), 1u);
}

TEST(WorkspaceEditProjects, FilesPast64MegabytesAreNeitherReadNorWritten) {
  ArchiveRootFixture f;
  const std::string root = f.root().string();
  // 64 << 20 is 67,108,864 bytes, the largest size still accepted.
  const std::size_t most = std::size_t{64} << 20;
  // Files far larger, put into the archive folder by someone else (sparse: no disk is used).
  const fs::path cases = f.root() / "案例库" / "cases.json";
  const fs::path project = f.root() / "剪辑" / "big" / "edit.json";
  for (const fs::path& file : {cases, project}) {
    fs::create_directories(file.parent_path());
    // resize_file needs an existing file, so an empty one is written first. It then grows to 3 <<
    // 30 = 3,221,225,472 bytes, more than a 32-bit int holds, hence the cast before the shift.
    test::write_file(file, "");
    fs::resize_file(file, std::uintmax_t{3} << 30);
  }
  EXPECT_EQ(f.call("read_case_library", {{"root", root}}).error,
            "读取本地案例库失败: 文件超过 64 MB");
  EXPECT_EQ(f.call("load_edit_project", {{"root", root}, {"name", "big"}}).error,
            "读取剪辑工程失败: 文件超过 64 MB");

  // A text of exactly the limit is saved and read back; one byte more is refused and the file
  // stays as it was.
  const std::string fits(most, 'a');
  // The limit on reading does not stop a save from replacing the oversized project with a text
  // that fits.
  ASSERT_TRUE(f.call("save_edit_project", {{"root", root}, {"name", "big"}, {"content", fits}}).ok);
  EXPECT_EQ(f.call("load_edit_project", {{"root", root}, {"name", "big"}}).value, fits);
  EXPECT_EQ(
      f.call("save_edit_project", {{"root", root}, {"name", "big"}, {"content", fits + "b"}}).error,
      "写入剪辑工程失败: 内容超过 64 MB");
  EXPECT_EQ(fs::file_size(project), most);
  EXPECT_EQ(f.call("write_case_library", {{"root", root}, {"content", fits + "b"}}).error,
            "写入案例库失败: 内容超过 64 MB");
  // The old size shows that the refusal came before the existing file was touched.
  EXPECT_EQ(fs::file_size(cases), std::uintmax_t{3} << 30);
}

TEST(WorkspaceEditProjects, HostileRootsAreRefusedAndTouchNothing) {
  ArchiveRootFixture f;
  test::TempDir outside;
  test::TempDir unpicked;
  // The link lies inside the picked root but leads to a folder nobody picked, so comparing path
  // texts would not be enough. The root with ".." and "other" below tests the same with dots.
  const fs::path link_out = f.root() / "link-out";
  fs::create_directory_symlink(outside.path(), link_out);
  const std::string not_picked = "不是在文件夹对话框中选择的目录，也不是自动准备的归档目录";
  // Each message ends with the root as the caller gave it, not with the place it resolves to.
  struct Case {
    std::string root;
    std::string error;
  } cases[] = {
      {"/", "归档目录不可用: 不能使用文件系统的根目录: /"},
      {f.ctx.dirs.home.string(), "归档目录不可用: 不能使用主目录本身: " + f.ctx.dirs.home.string()},
      {"../..", "归档目录不可用: 不是绝对路径: ../.."},
      {"relative/dir", "归档目录不可用: 不是绝对路径: relative/dir"},
      {"/etc", "归档目录不可用: 不能使用系统目录: /etc"},
      {f.ctx.dirs.app_data.string(),
       "归档目录不可用: 不能使用应用自身的数据目录: " + f.ctx.dirs.app_data.string()},
      {link_out.string(), "归档目录不可用: " + not_picked + ": " + link_out.string()},
      {(f.root() / ".." / "other").string(),
       "归档目录不可用: " + not_picked + ": " + (f.root() / ".." / "other").string()},
      // The folder holding the home holds ~/bin too.
      {(f.root() / "..").string(),
       "归档目录不可用: 不能使用存放程序的目录: " + (f.root() / "..").string()},
      {unpicked.path().string(), "归档目录不可用: " + not_picked + ": " + unpicked.path().string()},
  };
  // All six commands must give the same error for a root, the reading and listing ones included,
  // so none of them can skip the check.
  for (const auto& c : cases) {
    EXPECT_EQ(f.call("write_case_library", {{"root", c.root}, {"content", "x"}}).error, c.error)
        << c.root;
    EXPECT_EQ(f.call("read_case_library", {{"root", c.root}}).error, c.error) << c.root;
    EXPECT_EQ(
        f.call("save_edit_project", {{"root", c.root}, {"name", "p"}, {"content", "x"}}).error,
        c.error);
    EXPECT_EQ(f.call("load_edit_project", {{"root", c.root}, {"name", "p"}}).error, c.error);
    EXPECT_EQ(f.call("list_edit_projects", {{"root", c.root}}).error, c.error);
    EXPECT_EQ(f.call("delete_edit_project", {{"root", c.root}, {"name", "p"}}).error, c.error);
  }
  EXPECT_EQ(f.call("write_case_library", {{"root", " "}, {"content", "x"}}).error,
            "还没有可用的归档目录");
  // This has to be checked before the secret file is put into outside below.
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_TRUE(fs::is_empty(unpicked.path()));

  // Inside a granted root, a subfolder that is a symlink out of it is not followed.
  fs::create_directory_symlink(outside.path(), f.root() / "剪辑");
  fs::create_directory_symlink(outside.path(), f.root() / "案例库");
  // Placed where the linked 剪辑 folder would lead for project p, so a followed link would read,
  // overwrite or delete this very file.
  test::write_file(outside / "p" / "edit.json", "secret");
  const std::string root = f.root().string();
  EXPECT_EQ(f.call("save_edit_project", {{"root", root}, {"name", "p"}, {"content", "x"}}).error,
            "归档目录不可用: 子目录指向归档目录以外: " + (f.root() / "剪辑" / "p").string());
  EXPECT_FALSE(f.call("load_edit_project", {{"root", root}, {"name", "p"}}).ok);
  EXPECT_FALSE(f.call("delete_edit_project", {{"root", root}, {"name", "p"}}).ok);
  EXPECT_FALSE(f.call("list_edit_projects", {{"root", root}}).ok);
  EXPECT_FALSE(f.call("write_case_library", {{"root", root}, {"content", "x"}}).ok);
  // Neither the save nor the delete may have reached the file through the link.
  EXPECT_EQ(test::read_file(outside / "p" / "edit.json"), "secret");
  EXPECT_FALSE(fs::exists(outside / "cases.json"));
}

TEST(WorkspaceEditProjects, OverlappingSavesOfOneProjectLeaveOneWholeFile) {
  ArchiveRootFixture f;
  // The lengths differ widely so that a mixture is visible: "b" written over the long text in
  // place would leave one b and 39,999 a's, which equals neither text.
  const std::string a(40000, 'a'), b = "b";
  const fs::path file = f.root() / "剪辑" / "p" / "edit.json";
  // Whether the two saves really overlap depends on the scheduler, so the race is run many times.
  // Both threads share one fixture, and with it one context and scope.
  for (int round = 0; round < 100; ++round) {
    std::thread t1([&] {
      EXPECT_TRUE(
          f.call("save_edit_project", {{"root", f.root().string()}, {"name", "p"}, {"content", a}})
              .ok);
    });
    std::thread t2([&] {
      EXPECT_TRUE(
          f.call("save_edit_project", {{"root", f.root().string()}, {"name", "p"}, {"content", b}})
              .ok);
    });
    t1.join();
    t2.join();
    const std::string now = test::read_file(file);
    // Either save may finish last, so both texts are right. The size is printed because the text
    // itself could be 40,000 characters long.
    ASSERT_TRUE(now == a || now == b) << now.size();
  }
}
