// The archive folder through the real dispatcher with fake disks: detection, preparation, the
// kept root and the grants, and the folders that are never granted.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "lib/archive.h"
#include "lib/log.h"
#include "lib/media_input.h"
#include "lib/picked_folders.h"
#include "test_support.h"
#include "workspace_fake_platform.h"

using namespace quorix;
namespace fs = std::filesystem;

namespace {

using test::GiB;
using test::MiB;

struct ArchiveFixture : test::WorkspaceFixture {
  test::TempDir disks{"quorix-disks"};
  ArchiveFixture() { platform.disks.push_back({"/", 100 * GiB, true}); }
  fs::path disk(const std::string& name) { return disks / name; }
};

void expect_prepared(const ArchiveFixture& f, const fs::path& root) {
  for (const char* sub : {"小说", "视频", "素材", "案例库"})
    EXPECT_TRUE(fs::is_directory(root / sub)) << root / sub;
  EXPECT_FALSE(fs::exists(root / ".__write_probe"));
  EXPECT_TRUE(f.scope.is_allowed(root));
  EXPECT_TRUE(f.scope.is_allowed(root / "视频" / "a.mp4"));
}

}  // namespace

TEST(WorkspaceArchive, DetectionCases) {
  struct Disk {
    const char* name;
    std::uint64_t free;
    bool has_velora;
  };
  struct Case {
    const char* what;
    std::vector<Disk> disks;
    std::string answer_disk;  // the disk whose VELORA is answered, or ""
    std::string error;        // with {D} for the disks' folder
  } cases[] = {
      {"most free space wins", {{"d", 50 * GiB, false}, {"e", 200 * GiB, false}}, "e", ""},
      {"an existing VELORA is reused", {{"d", 50 * GiB, true}, {"e", 200 * GiB, false}}, "d", ""},
      {"the fuller of two VELORAs", {{"d", 50 * GiB, true}, {"e", 200 * GiB, true}}, "e", ""},
      {"both below 1 GiB: the last one tried",
       {{"d", 500 * MiB, false}, {"e", 800 * MiB, false}},
       "",
       "{D}/d 盘剩余空间不足 1GB，已跳过"},
      {"exactly 1 GiB is taken", {{"d", GiB, false}, {"e", GiB - 1, false}}, "d", ""},
      {"one byte less is skipped", {{"d", GiB - 1, false}}, "", "{D}/d 盘剩余空间不足 1GB，已跳过"},
      {"equal space keeps the order of the mount points",
       {{"f", 10 * GiB, false}, {"e", 10 * GiB, false}},
       "e",
       ""},
  };
  for (const auto& c : cases) {
    ArchiveFixture f;
    for (const auto& d : c.disks) {
      f.platform.add_disk(f.disk(d.name), d.free);
      if (d.has_velora) fs::create_directories(f.disk(d.name) / "VELORA");
    }
    auto r = f.call("detect_archive_root", Json::object());
    if (!c.error.empty()) {
      std::string expected = c.error;
      if (auto at = expected.find("{D}"); at != std::string::npos)
        expected.replace(at, 3, f.disks.path().string());
      EXPECT_FALSE(r.ok) << c.what;
      EXPECT_EQ(r.error, expected) << c.what;
      for (const auto& d : c.disks)
        EXPECT_EQ(fs::exists(f.disk(d.name) / "VELORA"), d.has_velora) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok) << c.what << ": " << r.error;
    const fs::path root = f.disk(c.answer_disk) / "VELORA";
    EXPECT_EQ(r.value, root.string()) << c.what;
    expect_prepared(f, root);
    EXPECT_TRUE(is_prepared_archive_root(f.ctx.dirs, root));
    for (const auto& d : c.disks) {
      if (d.name != c.answer_disk) {
        EXPECT_EQ(fs::exists(f.disk(d.name) / "VELORA"), d.has_velora) << c.what;
      }
    }
  }
}

TEST(WorkspaceArchive, WithNoDataDiskTheFolderIsMadeInTheUsersOwnSpace) {
  // The videos folder first, made when missing.
  {
    ArchiveFixture f;
    ASSERT_FALSE(fs::exists(f.ctx.dirs.video));
    auto r = f.call("detect_archive_root", Json::object());
    ASSERT_TRUE(r.ok) << r.error;
    const fs::path root = f.ctx.dirs.video / "VELORA";
    EXPECT_EQ(r.value, root.string());
    expect_prepared(f, root);
    EXPECT_TRUE(is_prepared_archive_root(f.ctx.dirs, root));
    // Kept on a later start.
    auto kept = f.call("ensure_archive_root", {{"current", root.string()}});
    EXPECT_EQ(kept.value, root.string());
  }
  // A VELORA in the videos folder that leads out of it is not followed: the home folder's.
  {
    ArchiveFixture f;
    test::TempDir outside;
    fs::create_directories(f.ctx.dirs.video);
    fs::create_directory_symlink(outside.path(), f.ctx.dirs.video / "VELORA");
    auto r = f.call("detect_archive_root", Json::object());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (f.ctx.dirs.home / "VELORA").string());
    expect_prepared(f, f.ctx.dirs.home / "VELORA");
    EXPECT_TRUE(fs::is_empty(outside.path()));
  }
  // Neither can hold it: the reason, and nothing made.
  {
    ArchiveFixture f;
    test::write_file(f.ctx.dirs.home / "Videos", "a file in the way");
    test::write_file(f.ctx.dirs.home / "VELORA", "a file in the way");
    auto r = f.call("detect_archive_root", Json::object());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind("没有检测到 / 盘以外的可用磁盘，用户目录里也无法创建：", 0), 0u)
        << r.error;
  }
}

TEST(WorkspaceArchive, DetectionAnswersTheLastReasonAndNeverFollowsAVeloraOut) {
  ArchiveFixture f;
  test::TempDir outside;
  f.platform.add_disk(f.disk("d"), 5 * GiB);
  f.platform.add_disk(f.disk("e"), 9 * GiB);
  f.platform.add_disk(f.disk("f"), 100 * MiB);
  test::write_file(f.disk("d") / "VELORA", "a file in the way");
  fs::create_symlink(outside.path(), f.disk("e") / "VELORA");
  auto r = f.call("detect_archive_root", Json::object());
  // Order e (9 GiB), d (5 GiB), f (100 MiB): the answer is f's reason.
  EXPECT_EQ(r.error, f.disk("f").string() + " 盘剩余空间不足 1GB，已跳过");
  EXPECT_TRUE(fs::is_empty(outside.path()));
  f.platform.disks.pop_back();
  r = f.call("detect_archive_root", Json::object());
  EXPECT_EQ(r.error.rfind(f.disk("d").string() + " 盘创建失败：创建目录失败: ", 0), 0u) << r.error;
}

TEST(WorkspaceArchive, EnsureKeepsAPickedOrPreparedRootOnADataDisk) {
  ArchiveFixture f;
  f.platform.add_disk(f.disk("d"), 50 * GiB);
  f.platform.add_disk(f.disk("e"), 200 * GiB);
  const fs::path picked = f.disk("d") / "我的归档";
  fs::create_directories(picked);
  remember_picked_folder(f.ctx.dirs, picked);

  auto r = f.call("ensure_archive_root", {{"current", "  " + picked.string() + "\t"}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, picked.string());
  expect_prepared(f, picked);
  EXPECT_FALSE(fs::exists(f.disk("e") / "VELORA"));

  // No current, null, blanks: detection.
  for (const Json& args : {Json::object(), Json{{"current", nullptr}}, Json{{"current", "  "}}}) {
    auto d = f.call("ensure_archive_root", args);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.value, (f.disk("e") / "VELORA").string());
  }
  // A root that detection prepared is kept on a later run.
  auto kept = f.call("ensure_archive_root", {{"current", (f.disk("e") / "VELORA").string()}});
  EXPECT_EQ(kept.value, (f.disk("e") / "VELORA").string());

  // A folder picked on the root file system (a machine with one partition) is kept as well.
  const fs::path on_system_disk = f.ctx.dirs.video / "归档";
  fs::create_directories(on_system_disk);
  remember_picked_folder(f.ctx.dirs, on_system_disk);
  auto system = f.call("ensure_archive_root", {{"current", on_system_disk.string()}});
  ASSERT_TRUE(system.ok) << system.error;
  EXPECT_EQ(system.value, on_system_disk.string());
  expect_prepared(f, on_system_disk);
}

TEST(WorkspaceArchive, EnsureFallsBackToDetectionForRootsThatAreGone) {
  ArchiveFixture f;
  f.platform.add_disk(f.disk("d"), 50 * GiB);
  const fs::path detected = f.disk("d") / "VELORA";
  const std::string currents[] = {
      (f.disk("d") / "not-there").string(), "/", "/./", "../..", " relative/dir ", "VELORA"};
  test::TempDir logs;
  log::Settings to_file;
  to_file.file = logs / "log.txt";
  to_file.console = log::ConsoleStream::None;
  log::init(to_file);
  std::vector<CommandResult> answers;
  for (const std::string& current : currents)
    answers.push_back(f.call("ensure_archive_root", {{"current", current}}));
  const std::string log_text = test::read_file(logs / "log.txt");
  log::init({});
  for (size_t i = 0; i < answers.size(); ++i) {
    const std::string& current = currents[i];
    ASSERT_TRUE(answers[i].ok) << current << ": " << answers[i].error;
    EXPECT_EQ(answers[i].value, detected.string()) << current;
    // Each refusal is logged with the root as the page sent it.
    EXPECT_NE(log_text.find("归档目录已失效，改为自动挑选数据盘: " + current + "\n"),
              std::string::npos)
        << current << "\n"
        << log_text;
  }
  EXPECT_FALSE(fs::exists(f.disk("d") / "not-there"));
}

// A root the page keeps that is no longer a folder picked or prepared is refused like one that
// is gone: detection answers, and the refused folder is neither prepared nor granted.
TEST(WorkspaceArchive, EnsureAnswersDetectionForARootThatIsNotTheOneKept) {
  struct Case {
    const char* what;
    std::function<void(ArchiveFixture&, const fs::path&)> make;  // makes the folder `root`
  } cases[] = {
      {"a folder nobody picked",
       [](ArchiveFixture&, const fs::path& r) { fs::create_directories(r); }},
      {"a picked folder restored from a copy",
       [](ArchiveFixture& f, const fs::path& r) {
         fs::create_directories(r / "成片");
         remember_picked_folder(f.ctx.dirs, r);
         fs::rename(r, r.string() + ".bak");
         fs::copy(r.string() + ".bak", r, fs::copy_options::recursive);
       }},
      {"another folder in a picked folder's place",
       [](ArchiveFixture& f, const fs::path& r) {
         fs::create_directories(r);
         remember_picked_folder(f.ctx.dirs, r);
         fs::rename(r, r.string() + ".old");
         fs::create_directories(r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveFixture f;
    f.platform.add_disk(f.disk("d"), 50 * GiB);
    const fs::path root = f.disk("d") / "我的归档";
    c.make(f, root);
    auto r = f.call("ensure_archive_root", {{"current", root.string()}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, (f.disk("d") / "VELORA").string());
    expect_prepared(f, f.disk("d") / "VELORA");
    EXPECT_FALSE(fs::exists(root / "小说"));
    EXPECT_FALSE(f.scope.is_allowed(root / "a.mp4"));
    // The page may not open it by a grant either.
    EXPECT_EQ(
        f.call("grant_archive_dir", {{"path", root.string()}}).error,
        "目录授权失败: 不是在文件夹对话框中选择的目录，也不是自动准备的归档目录: " + root.string());
  }
  // The program's own folder restored from a copy: detection prepares it again and answers it.
  ArchiveFixture f;
  const fs::path own = f.ctx.dirs.video / "VELORA";
  ASSERT_EQ(f.call("detect_archive_root", Json::object()).value, own.string());
  fs::rename(own, f.ctx.dirs.video / "VELORA.bak");
  fs::copy(f.ctx.dirs.video / "VELORA.bak", own, fs::copy_options::recursive);
  ASSERT_FALSE(is_prepared_archive_root(f.ctx.dirs, own));
  auto again = f.call("ensure_archive_root", {{"current", own.string()}});
  EXPECT_EQ(again.value, own.string()) << again.error;
  EXPECT_TRUE(is_prepared_archive_root(f.ctx.dirs, own));
}

// The record an earlier version kept: bare paths in "picked" and "prepared", written as it wrote
// them. Each is taken once, with the identity of the folder found there then.
TEST(WorkspaceArchive, AnEarlierRecordOfBarePathsKeepsWhatTheUserPicked) {
  ArchiveFixture f;
  test::TempDir outside;
  const fs::path picked = f.disk("d") / "我的归档", own = f.ctx.dirs.video / "VELORA";
  const fs::path gone = f.disk("d") / "gone", linked = f.disk("d") / "linked";
  fs::create_directories(picked / "成片");
  fs::create_directories(own / "剪辑");
  fs::create_directory_symlink(outside.path(), linked);
  const Json earlier = {{"picked", {picked.string(), gone.string(), linked.string(), "relative"}},
                        {"prepared", {own.string()}}};
  const fs::path record = picked_folders_file(f.ctx.dirs);
  test::write_file(record, earlier.dump(2));

  for (const fs::path& root : {picked, own}) {
    auto r = f.call("ensure_archive_root", {{"current", root.string()}});
    EXPECT_EQ(r.value, root.string()) << r.error;
    EXPECT_TRUE(f.call("grant_archive_dir", {{"path", root.string()}}).ok) << root;
    expect_prepared(f, root);
  }
  // Rewritten in the current shape, once: only the folders that were there.
  const Json now = Json::parse(test::read_file(record));
  ASSERT_EQ(now["picked"].size(), 1u) << now.dump();
  EXPECT_EQ(now["picked"][0]["path"], picked.string());
  EXPECT_EQ(now["picked"][0]["ino"], identity_of(picked)->ino);
  ASSERT_EQ(now["prepared"].size(), 1u);
  EXPECT_EQ(now["prepared"][0]["path"], own.string());
  // A path that was no folder of its own then is let go, even once a folder is made there.
  fs::create_directories(gone);
  EXPECT_FALSE(is_picked_folder(f.ctx.dirs, gone));
  EXPECT_FALSE(is_picked_folder(f.ctx.dirs, linked));
  // From then on the folder is the one found then: another in its place is not taken.
  fs::rename(picked, f.disk("d") / "aside");
  fs::create_directories(picked);
  EXPECT_FALSE(is_picked_folder(f.ctx.dirs, picked));
  EXPECT_NE(f.call("ensure_archive_root", {{"current", picked.string()}}).value, picked.string());
}

TEST(WorkspaceArchive, GrantsOnlyPickedOrPreparedFolders) {
  ArchiveFixture f;
  test::TempDir outside;
  const fs::path picked = f.disk("picked");
  fs::create_directories(picked);
  remember_picked_folder(f.ctx.dirs, picked);
  // A picked folder that was later turned into a symlink to another place.
  const fs::path turned = f.disk("turned");
  fs::create_directories(turned);
  remember_picked_folder(f.ctx.dirs, turned);
  fs::remove(turned);
  fs::create_directory_symlink(outside.path(), turned);
  const fs::path link_to_etc = f.disk("etc-link");
  fs::create_directory_symlink("/etc", link_to_etc);
  remember_picked_folder(f.ctx.dirs, link_to_etc);  // even if the dialog had returned it
  remember_picked_folder(f.ctx.dirs, f.ctx.dirs.home);
  remember_picked_folder(f.ctx.dirs, "/");
  remember_picked_folder(f.ctx.dirs, f.ctx.dirs.app_data);
  // A folder programs are started from, or one holding such a folder.
  const fs::path tools = f.disk("tools");
  fs::create_directories(tools / "bin");
  f.ctx.dirs.program_path = {tools / "bin"};
  remember_picked_folder(f.ctx.dirs, tools);
  remember_picked_folder(f.ctx.dirs, tools / "bin");
  // A record written where the page's file access reaches (the configuration folder) is not read.
  const fs::path forged = f.disk("forged");
  fs::create_directories(forged);
  test::write_file(f.ctx.dirs.app_config / "picked_folders.json",
                   Json{{"picked", {forged.string()}}, {"prepared", {forged.string()}}}.dump());
  const std::string not_picked = "不是在文件夹对话框中选择的目录，也不是自动准备的归档目录";

  struct Case {
    std::string path;
    std::string error;  // "" when granted
  } cases[] = {
      {"  " + picked.string() + " ", ""},
      {"   ", "目录路径为空"},
      {"", "目录路径为空"},
      {"/", "目录授权失败: 不能使用文件系统的根目录: /"},
      {f.ctx.dirs.home.string(), "目录授权失败: 不能使用主目录本身: " + f.ctx.dirs.home.string()},
      {(f.ctx.dirs.home / "x" / "..").string(),
       "目录授权失败: 不能使用主目录本身: " + (f.ctx.dirs.home / "x" / "..").string()},
      {"../..", "目录授权失败: 不是绝对路径: ../.."},
      {link_to_etc.string(), "目录授权失败: 不能使用系统目录: " + link_to_etc.string()},
      {"/etc", "目录授权失败: 不能使用系统目录: /etc"},
      {"/usr/share", "目录授权失败: 不能使用系统目录: /usr/share"},
      {f.ctx.dirs.app_data.string(),
       "目录授权失败: 不能使用应用自身的数据目录: " + f.ctx.dirs.app_data.string()},
      {(f.ctx.dirs.home / ".local").string(),
       "目录授权失败: 不能使用应用自身的数据目录: " + (f.ctx.dirs.home / ".local").string()},
      {turned.string(), "目录授权失败: " + not_picked + ": " + turned.string()},
      {forged.string(), "目录授权失败: " + not_picked + ": " + forged.string()},
      {tools.string(), "目录授权失败: 不能使用存放程序的目录: " + tools.string()},
      {(tools / "bin").string(),
       "目录授权失败: 不能使用存放程序的目录: " + (tools / "bin").string()},
      {"/opt", "目录授权失败: 不能使用存放程序的目录: /opt"},
      {f.ctx.dirs.app_state.string(),
       "目录授权失败: 不能使用应用自身的数据目录: " + f.ctx.dirs.app_state.string()},
      {(picked / ".." / "other").string(),
       "目录授权失败: " + not_picked + ": " + (picked / ".." / "other").string()},
  };
  for (const auto& c : cases) {
    auto r = f.call("grant_archive_dir", {{"path", c.path}});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.path << ": " << r.error;
      EXPECT_TRUE(r.value.is_null());
    } else {
      EXPECT_EQ(r.error, c.error) << c.path;
    }
  }
  EXPECT_TRUE(f.scope.is_allowed(picked / "a" / "b.txt"));
  for (const fs::path& p :
       {fs::path("/etc/passwd"), f.ctx.dirs.home / "x", outside.path(), f.ctx.dirs.app_data / "w"})
    EXPECT_FALSE(f.scope.is_allowed(p)) << p;
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(WorkspaceArchive, PickedFoldersOutliveTheProcessAndTheirFileStaysWhole) {
  test::TempDir home;
  const auto dirs = test::dirs_for_home(home.path());
  test::TempDir a, b;
  remember_picked_folder(dirs, a.path());
  remember_picked_folder(dirs, a.path());
  remember_prepared_archive_root(dirs, b.path());
  EXPECT_TRUE(is_picked_folder(dirs, a.path()));
  EXPECT_TRUE(is_picked_folder(dirs, a.path() / "x" / ".."));
  EXPECT_FALSE(is_picked_folder(dirs, b.path()));
  EXPECT_TRUE(is_prepared_archive_root(dirs, b.path()));
  EXPECT_FALSE(is_picked_folder(dirs, "relative"));
  EXPECT_EQ(picked_folders_file(dirs), dirs.app_state / "picked_folders.json");
  const Json stored = Json::parse(test::read_file(picked_folders_file(dirs)));
  // Each folder once, with its identity.
  ASSERT_EQ(stored["picked"].size(), 1u);
  ASSERT_EQ(stored["prepared"].size(), 1u);
  EXPECT_EQ(stored["picked"][0]["path"], a.path().string());
  EXPECT_EQ(stored["prepared"][0]["path"], b.path().string());
  EXPECT_TRUE(stored["picked"][0]["ino"].is_number_unsigned());
}
