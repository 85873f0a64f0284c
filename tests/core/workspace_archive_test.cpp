// The archive folder through the real dispatcher with fake disks: detection, preparation, the
// kept root and the grants, and the folders that are never granted.
#include <gtest/gtest.h>

#include "lib/archive.h"
#include "lib/picked_folders.h"
#include "test_support.h"
#include "workspace_fake_platform.h"

using namespace quorix;
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;
constexpr std::uint64_t MiB = 1ull << 20;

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
  for (const std::string& current :
       {(f.disk("d") / "not-there").string(), std::string("/"), std::string("/./")}) {
    auto r = f.call("ensure_archive_root", {{"current", current}});
    ASSERT_TRUE(r.ok) << current << ": " << r.error;
    EXPECT_EQ(r.value, detected.string()) << current;
  }
  EXPECT_FALSE(fs::exists(f.disk("d") / "not-there"));
}

TEST(WorkspaceArchive, EnsureRefusesAFolderNobodyPicked) {
  ArchiveFixture f;
  f.platform.add_disk(f.disk("d"), 50 * GiB);
  const fs::path unpicked = f.disk("d") / "somewhere";
  fs::create_directories(unpicked);
  auto r = f.call("ensure_archive_root", {{"current", unpicked.string()}});
  EXPECT_EQ(r.error, "归档目录不可用: 不是在文件夹对话框中选择的目录，也不是自动准备的归档目录: " +
                         unpicked.string());
  EXPECT_TRUE(fs::is_empty(unpicked));
  EXPECT_FALSE(f.scope.is_allowed(unpicked));
  EXPECT_EQ(f.call("ensure_archive_root", {{"current", "../.."}}).error,
            "归档目录不可用: 不是绝对路径: ../..");
  EXPECT_FALSE(fs::exists(f.disk("d") / "VELORA"));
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
