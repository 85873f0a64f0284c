// The workspace commands through quorix-invoke: a temporary HOME, a mount table of fake disks
// (folders of the test), and a PATH holding only fake players and a fake desktop opener.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "test_support.h"

using namespace quorix;
namespace fs = std::filesystem;
using test::invoke;
using test::kMp4Head;
using test::write_script;

namespace {

// One pretend computer. Each run starts quorix-invoke anew, so what a later command knows of an
// earlier one must have been kept on disk under home or disks.
struct Machine {
  test::TempDir home{"quorix-home"};
  test::TempDir disks{"quorix-disks"};
  test::TempDir bin{"quorix-bin"};
  // A root file system and proc alone offer no data disk; archive detection then falls back to the
  // home, as the first block of the archive test shows.
  std::vector<std::string> mounts = {"/dev/vda / ext4 rw,relatime 0 0", "proc /proc proc rw 0 0"};

  void add_disk(const std::string& name) {
    fs::create_directories(disks / name);
    // Fields follow the order of a Linux mount table: device, mount point, type, options and two
    // numbers. They are split at blanks, so a name should hold none.
    mounts.push_back("/dev/fake-" + name + " " + (disks / name).string() + " ext4 rw,relatime 0 0");
  }
  // The fake opener notes each target on a line of its own.
  void add_opener(int exit_code = 0) {
    // Inside the script $0 is its own path, so the log becomes xdg-open.log next to it, the file
    // opened() reads. The target is noted before the exit, so a failing opener leaves its line
    // too.
    write_script(bin / "xdg-open",
                 "printf '%s\\n' \"$1\" >> \"$0.log\"\nexit " + std::to_string(exit_code) + "\n");
  }
  std::string opened() const { return test::read_file(bin / "xdg-open.log"); }

  // The table is written afresh for each run, so disks added between two runs are seen. PATH holds
  // nothing but bin, which hides players installed on the real machine and is why the scripts call
  // /bin/sleep by its full path.
  test::ProcessResult run(const std::string& command, const Json& args) {
    std::string table;
    for (const auto& m : mounts) table += m + "\n";
    test::write_file(disks / "mounts", table);
    return invoke(
        command, args.dump(), home.path(),
        {{"QUORIX_MOUNT_TABLE", (disks / "mounts").string()}, {"PATH", bin.path().string()}});
  }
  fs::path workspace() const { return test::dirs_for_home(home.path()).app_data / "workspace"; }
};

}  // namespace

TEST(WorkspaceInvoke, WorksLayoutSummaryAndListing) {
  Machine m;
  // Two episodes with 3 and 2 shots give shotCount 5. Just one is done: the status is compared
  // exactly, so "Done" does not count, nor does a shot without a status. Fields missing from the
  // input, such as category and stage, come back with their defaults.
  auto saved =
      m.run("save_work", {{"data", Json::parse(R"({"title":"剧","id":"w-1","updatedAt":"2024-01-02",
      "episodes":[{"shots":[{"status":"done"},{"status":"Done"},{}]},{"shots":[{},{}]}]})")}});
  ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
  EXPECT_EQ(
      saved.out,
      R"({"id":"w-1","title":"剧","category":"未分类","stage":"scripting","mode":"drama","episodeCount":2,"shotCount":5,"doneShotCount":1,"createdAt":"","updatedAt":"2024-01-02"})"
      "\n");
  // The file is indented by two blanks and its keys are sorted: "episodes" comes first although
  // the input began with "title". No newline follows the last brace.
  EXPECT_EQ(test::read_file(m.workspace() / "w-1.json").substr(0, 20), "{\n  \"episodes\": [\n  ");
  EXPECT_EQ(test::read_file(m.workspace() / "w-1.json").back(), '}');
  ASSERT_EQ(m.run("save_work", {{"data", {{"id", "w2"}, {"updatedAt", "2024-01-03"}}}}).exit_code,
            0);
  // A blank in the ID is refused, and the error text arrives on standard output.
  EXPECT_EQ(m.run("save_work", {{"data", {{"id", "w 3"}}}}).out, "非法的作品 ID\n");
  // One file that does not parse and one whose name starts with an underscore. Neither may appear
  // in the listing or make it fail; the broken one is named in a warning.
  test::write_file(m.workspace() / "broken.json", "{");
  test::write_file(m.workspace() / "_skip.json", "{}");
  auto listed = m.run("list_works", Json::object());
  ASSERT_EQ(listed.exit_code, 0);
  const Json list = Json::parse(listed.out);
  ASSERT_EQ(list.size(), 2u);
  // Latest updatedAt first: 2024-01-03 comes before 2024-01-02.
  EXPECT_EQ(list[0]["id"], "w2");
  EXPECT_EQ(list[1]["id"], "w-1");
  EXPECT_NE(listed.err.find("[WARN][quorix_lib] 跳过损坏的作品文件: " +
                            (m.workspace() / "broken.json").string()),
            std::string::npos)
      << listed.err;
  EXPECT_EQ(m.run("load_work", {{"id", "nope"}}).out, "作品不存在: nope\n");
}

// Here the two savers are separate processes, so a lock held in memory could not keep them apart;
// the result has to hold through the file system.
TEST(WorkspaceInvoke, OverlappingSavesFromTwoProcesses) {
  Machine m;
  const Json a = {{"id", "same"}, {"title", std::string(30000, 'a')}};
  const Json b = {{"id", "same"}, {"title", "b"}, {"n", 1}};
  // A work is stored as its dump with an indent of two, so the file must equal one of these texts
  // in full.
  const std::string text_a = a.dump(2), text_b = b.dump(2);
  for (int round = 0; round < 25; ++round) {
    std::thread t([&] { EXPECT_EQ(m.run("save_work", {{"data", a}}).exit_code, 0); });
    EXPECT_EQ(m.run("save_work", {{"data", b}}).exit_code, 0);
    t.join();
    const std::string now = test::read_file(m.workspace() / "same.json");
    ASSERT_TRUE(now == text_a || now == text_b) << now.size();
  }
}

TEST(WorkspaceInvoke, ArchiveDetectionPreparationAndGrants) {
  {
    // No data disk: the folder in the user's videos folder, and the log says where.
    Machine only_root;
    auto r = only_root.run("detect_archive_root", Json::object());
    const fs::path root = only_root.home.path() / "Videos" / "VELORA";
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, Json(root.string()).dump() + "\n");
    EXPECT_NE(r.err.find("归档目录建在用户目录: " + root.string()), std::string::npos) << r.err;
  }
  Machine m;
  m.add_disk("a");
  m.add_disk("b");
  // Disk a comes first in the mount table, so choosing b shows that an existing folder outranks
  // the order of the disks.
  fs::create_directories(m.disks / "b" / "VELORA");  // an existing VELORA is reused
  auto r = m.run("detect_archive_root", Json::object());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const fs::path root = m.disks / "b" / "VELORA";
  EXPECT_EQ(r.out, Json(root.string()).dump() + "\n");
  EXPECT_NE(r.err.find("归档目录复用: " + root.string()), std::string::npos);
  for (const char* sub : {"小说", "视频", "素材", "案例库"})
    EXPECT_TRUE(fs::is_directory(root / sub));
  // The check that the disk can be written must clean up its probe file, and the disk not chosen
  // must stay untouched.
  EXPECT_FALSE(fs::exists(root / ".__write_probe"));
  EXPECT_FALSE(fs::exists(m.disks / "a" / "VELORA"));

  // A later run keeps the prepared root and may use it for the archive's files.
  auto kept = m.run("ensure_archive_root", {{"current", " " + root.string() + " "}});
  EXPECT_EQ(kept.out, Json(root.string()).dump() + "\n");
  EXPECT_EQ(m.run("grant_archive_dir", {{"path", root.string()}}).out, "null\n");
  // This is a new process, so the right to use the root must have been stored by the earlier runs.
  auto written = m.run("write_case_library", {{"root", root.string()}, {"content", "{\"v\":1}"}});
  EXPECT_EQ(written.out, Json((root / "案例库" / "cases.json").string()).dump() + "\n");
  EXPECT_EQ(m.run("read_case_library", {{"root", root.string()}}).out,
            Json("{\"v\":1}").dump() + "\n");

  // Hostile roots and grants.
  const std::string not_picked = "不是在文件夹对话框中选择的目录，也不是自动准备的归档目录";
  // These refusals carry the same reasons as those for an archive root, with a prefix of their
  // own.
  EXPECT_EQ(m.run("grant_archive_dir", {{"path", "/"}}).out,
            "目录授权失败: 不能使用文件系统的根目录: /\n");
  EXPECT_EQ(m.run("grant_archive_dir", {{"path", m.home.path().string()}}).out,
            "目录授权失败: 不能使用主目录本身: " + m.home.path().string() + "\n");
  EXPECT_EQ(m.run("grant_archive_dir", {{"path", "../.."}}).out,
            "目录授权失败: 不是绝对路径: ../..\n");
  // The link is judged by where it leads, so it counts as a system directory, while the message
  // still shows the path of the link.
  fs::create_directory_symlink("/etc", m.disks / "a" / "out");
  EXPECT_EQ(m.run("read_case_library", {{"root", (m.disks / "a" / "out").string()}}).out,
            "归档目录不可用: 不能使用系统目录: " + (m.disks / "a" / "out").string() + "\n");
  // A folder nobody picked is not kept: detection answers.
  EXPECT_EQ(m.run("ensure_archive_root", {{"current", (m.disks / "a").string()}}).out,
            Json(root.string()).dump() + "\n");
  // The same folder gets two answers: ensure_archive_root quietly passes it over and detects a
  // root, while an explicit grant is refused.
  EXPECT_EQ(m.run("grant_archive_dir", {{"path", (m.disks / "a").string()}}).out,
            "目录授权失败: " + not_picked + ": " + (m.disks / "a").string() + "\n");
  // The refused folder must not have been given the archive's subfolders.
  EXPECT_FALSE(fs::exists(m.disks / "a" / "小说"));
}

TEST(WorkspaceInvoke, EditProjectNamesAtTheirBoundaries) {
  Machine m;
  m.add_disk("d");
  auto r = m.run("detect_archive_root", Json::object());
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const fs::path root = m.disks / "d" / "VELORA";
  // 60 characters of three bytes each make 180 bytes and are accepted. The 61 x's further down are
  // far fewer bytes yet refused, so characters are what is counted.
  std::string sixty;
  for (int i = 0; i < 60; ++i) sixty += "镜";
  auto ok =
      m.run("save_edit_project", {{"root", root.string()}, {"name", sixty}, {"content", "{}"}});
  EXPECT_EQ(ok.out, Json((root / "剪辑" / sixty / "edit.json").string()).dump() + "\n");
  EXPECT_EQ(m.run("save_edit_project",
                  {{"root", root.string()}, {"name", sixty + "镜"}, {"content", "{}"}})
                .out,
            "工程名太长（最多 60 个字）\n");
  EXPECT_EQ(m.run("save_edit_project",
                  {{"root", root.string()}, {"name", std::string(61, 'x')}, {"content", "{}"}})
                .out,
            "工程名太长（最多 60 个字）\n");
  // Both name and content are missing here; the message speaks of name, and the command itself
  // does not run.
  EXPECT_EQ(m.run("save_edit_project", {{"root", root.string()}}).out,
            "invalid args `name` for command `save_edit_project`: command save_edit_project "
            "missing required key name\n");
  auto listed = Json::parse(m.run("list_edit_projects", {{"root", root.string()}}).out);
  // Of the saves above just the first left a project, and its name comes back unchanged.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["name"], sixty);
}

TEST(WorkspaceInvoke, OpenUrlAndOpenFileTexts) {
  Machine m;
  m.add_opener();
  EXPECT_EQ(m.run("open_url", {{"url", " https://example.com/x "}}).out,
            "\"https://example.com/x\"\n");
  EXPECT_EQ(m.run("open_url", {{"url", "HTTPS://example.com"}}).out,
            "只允许打开 http/https 链接: HTTPS://example.com\n");
  // A single line in the log proves that the refused address did not reach the opener.
  EXPECT_EQ(m.opened(), "https://example.com/x\n");

  test::TempDir media;
  const fs::path clip = media / "clip.mp4";
  test::write_file(clip, kMp4Head);
  EXPECT_EQ(m.run("open_file", {{"path", (media / "none.mp4").string()}}).out,
            "文件不存在: " + (media / "none.mp4").string() + "\n");

  // mpv exits at once; the next player that keeps running takes the video.
  write_script(m.bin / "mpv", "exit 1\n");
  // With mpv gone at once and no other player in bin, the opener gets the clip, and its exit code
  // 0 counts as success.
  auto system_default = m.run("open_file", {{"path", clip.string()}});
  EXPECT_EQ(system_default.out, "\"系统默认播放器\"\n");
  EXPECT_NE(system_default.err.find("mpv 启动后立刻退出，本机不可用，继续试下一个"),
            std::string::npos);
  // The exec keeps the process number of the shell, so the number in vlc.pid is that of the sleep
  // standing in for a running player.
  write_script(m.bin / "vlc", "echo $$ > \"$0.pid\"\nexec /bin/sleep 60\n");
  auto vlc = m.run("open_file", {{"path", clip.string()}});
  const std::string pid = test::read_file(m.bin / "vlc.pid");
  // The player outlives the command that started it, so the test has to end it. The check for
  // empty text keeps std::stoi from throwing when vlc did not start.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  EXPECT_EQ(vlc.out, "\"VLC\"\n");
  // The one clip line stems from the run before vlc existed: once a player keeps running, the
  // opener is not asked.
  EXPECT_EQ(m.opened(), "https://example.com/x\n" + clip.string() + "\n");

  // No player and an opener that fails: the folder is opened and the text says so.
  Machine bare;
  bare.add_opener(3);
  auto none = bare.run("open_file", {{"path", clip.string()}});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "本机没有找到可用的视频播放器，已为你打开成片所在文件夹\n");
  // The clip is tried first and its folder second, each noted although the opener exits with 3.
  EXPECT_EQ(bare.opened(), clip.string() + "\n" + media.path().string() + "\n");
  EXPECT_EQ(bare.run("flash_window", Json::object()).out, "没有可以聚焦的窗口\n");

  // An opener that fails only after a while (xdg-open with nothing to open the file with) is no
  // player either: the page is not told that one opened.
  Machine late;
  // The target is logged before the wait of 3.5 seconds. The command has to watch the opener for
  // longer than that, or it would miss the exit code 3 that the warning below must name.
  write_script(late.bin / "xdg-open",
               "printf '%s\\n' \"$1\" >> \"$0.log\"\n/bin/sleep 3.5\nexit 3\n");
  auto failed_late = late.run("open_file", {{"path", clip.string()}});
  EXPECT_EQ(failed_late.out, "本机没有找到可用的视频播放器，已为你打开成片所在文件夹\n");
  EXPECT_NE(failed_late.err.find("系统默认程序没有打开成片: 系统没有可用的打开方式（xdg-open=3）"),
            std::string::npos)
      << failed_late.err;
  EXPECT_EQ(late.opened(), clip.string() + "\n" + media.path().string() + "\n");
}
