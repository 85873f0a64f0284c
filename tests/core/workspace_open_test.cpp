// Opening links, videos and folders, and focusing the window, through the real dispatcher. The
// players are real scripts: one keeps running, one exits at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "lib/open_commands.h"
#include "test_support.h"
#include "workspace_fake_platform.h"

using namespace quorix;
namespace fs = std::filesystem;
using test::kMp4Head;
using test::write_script;

namespace {

// A player that keeps running: it notes its pid and its argument, then waits.
struct Players {
  // Declared first because the two scripts below are written into it. The destructor body runs
  // before the members are destroyed, so the pid file can still be read there.
  test::TempDir dir{"quorix-players"};
  // exec replaces the shell with sleep under the same pid, so the pid noted in "$0.pid" is the one
  // to signal later. Sleep ends by itself after 60 s if nothing signals it.
  fs::path stays = write_script(
      dir / "stays", "echo $$ > \"$0.pid\"\nprintf '%s' \"$1\" > \"$0.arg\"\nexec /bin/sleep 60\n");
  // It leaves its argument behind before it exits, so a test can tell a player that was tried and
  // gave up from one that was never started.
  fs::path quits = write_script(dir / "quits", "printf '%s' \"$1\" > \"$0.arg\"\nexit 0\n");
  ~Players() {
    std::string pid = test::read_file(stays.string() + ".pid");
    // Tests that never start the staying player have no pid to read, and std::stoi would throw on
    // an empty text.
    if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  }
};

platform::SystemPlatformOptions options(std::optional<std::string> search_path,
                                        fs::path mount_table = "/proc/self/mounts",
                                        std::string opener = "xdg-open") {
  platform::SystemPlatformOptions o;
  o.search_path = std::move(search_path);
  o.mount_table = std::move(mount_table);
  o.opener = std::move(opener);
  return o;
}

// Stands in for the window of a CommandContext. With `answer` unset focus() succeeds, with a text
// set it fails with that text, and `calls` counts both outcomes.
class FakeWindow : public WindowOps {
 public:
  std::optional<std::string> answer;
  int calls = 0;
  Outcome<void> focus() override {
    ++calls;
    return answer ? Outcome<void>::fail(*answer) : Outcome<void>::ok();
  }
};

}  // namespace

TEST(WorkspaceOpen, OpenUrlTexts) {
  test::WorkspaceFixture f;
  struct Case {
    std::string url;
    std::string answer;  // "" when refused
  } cases[] = {
      {"https://example.com/a?b=1", "https://example.com/a?b=1"},
      {"  http://example.com \n", "http://example.com"},
      {"HTTPS://example.com", ""},
      {"Http://example.com", ""},
      {"ftp://example.com", ""},
      {"example.com", ""},
      {"file:///etc/passwd", ""},
      {" ", ""},
  };
  for (const auto& c : cases) {
    auto r = f.call("open_url", {{"url", c.url}});
    // The refusal repeats the link as it was sent, untrimmed: for " " the message ends in that
    // blank.
    if (c.answer.empty()) {
      EXPECT_EQ(r.error, "只允许打开 http/https 链接: " + c.url);
    } else {
      EXPECT_EQ(r.value, c.answer);
    }
  }
  // Only the two accepted links reach the platform, trimmed and in the order of the cases; a
  // refused one must not leave an entry.
  EXPECT_EQ(f.platform.opened(),
            (std::vector<std::string>{"https://example.com/a?b=1", "http://example.com"}));
  // Set only after the list above is compared, since it makes later opens fail. The platform's
  // text must come back unchanged.
  f.platform.open_failure = "系统没有可用的打开方式（xdg-open=4）: https://x.y";
  EXPECT_EQ(f.call("open_url", {{"url", "https://x.y"}}).error,
            "系统没有可用的打开方式（xdg-open=4）: https://x.y");
  EXPECT_EQ(f.call("open_url", Json::object()).error,
            "invalid args `url` for command `open_url`: command open_url missing required key url");
}

TEST(WorkspaceOpen, OpenFileOnlyTakesRegularVideoFiles) {
  test::WorkspaceFixture f;
  test::TempDir media;
  // Name and content must both fit: script.mp4 has the right extension over shell text, movie.sh
  // has video bytes under the wrong extension, and both are refused.
  test::write_file(media / "clip.mp4", kMp4Head);
  test::write_file(media / "script.mp4", "#!/bin/sh\necho hi\n");
  test::write_file(media / "run.desktop", "[Desktop Entry]\nExec=sh\n");
  test::write_file(media / "movie.sh", kMp4Head);
  // A folder with a video's name exists, yet it is answered like a missing file because only
  // regular files count.
  fs::create_directories(media / "folder.mp4");
  struct Case {
    fs::path path;
    std::string error;
  } cases[] = {
      {media / "missing.mp4", "文件不存在: " + (media / "missing.mp4").string()},
      {media / "folder.mp4", "文件不存在: " + (media / "folder.mp4").string()},
      {media / "script.mp4", "只能打开视频文件: " + (media / "script.mp4").string()},
      {media / "run.desktop", "只能打开视频文件: " + (media / "run.desktop").string()},
      {media / "movie.sh", "只能打开视频文件: " + (media / "movie.sh").string()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f.call("open_file", {{"path", c.path.string()}}).error, c.error);
  EXPECT_TRUE(f.platform.opened().empty());
  // The control for the refusals above: the same bytes under an .mp4 name do pass the check, so
  // movie.sh fails for its extension alone.
  EXPECT_TRUE(is_video_file(media / "clip.mp4"));
}

TEST(WorkspaceOpen, OpenFileTriesPlayersInOrder) {
  test::WorkspaceFixture f;
  Players players;
  test::TempDir media;
  // The blank and the non-ASCII letters show that the path reaches a player whole, as a single
  // argument.
  const fs::path clip = media / "成片 1.mp4";
  test::write_file(clip, kMp4Head);
  // The first entry cannot be started, the second exits at once and the third keeps running, so
  // the search ends at "VLC". An exit status of 0 does not count as playing: `quits` ends with 0
  // and is passed over.
  f.platform.players = {{players.dir / "not-installed", "mpv"},
                        {players.quits, "Celluloid"},
                        {players.stays, "VLC"},
                        {players.quits, "Totem"}};
  auto r = f.call("open_file", {{"path", clip.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "VLC");
  EXPECT_EQ(test::read_file(players.stays.string() + ".arg"), clip.string());
  // Proves that the second entry was really run with the clip before the third took it.
  EXPECT_EQ(test::read_file(players.quits.string() + ".arg"), clip.string());
  EXPECT_TRUE(f.platform.opened().empty());
}

TEST(WorkspaceOpen, OpenFileFallsBackToTheDesktopAndThenToTheFolder) {
  test::WorkspaceFixture f;
  Players players;
  test::TempDir media;
  const fs::path clip = media / "clip.mp4";
  test::write_file(clip, kMp4Head);
  // The only player exits at once, which leaves the desktop's opener as the next step.
  f.platform.players = {{players.quits, "mpv"}};
  auto r = f.call("open_file", {{"path", clip.string()}});
  EXPECT_EQ(r.value, "系统默认播放器");
  EXPECT_EQ(f.platform.opened(), (std::vector<std::string>{clip.string()}));

  test::WorkspaceFixture g;
  g.platform.open_failure = "系统没有可用的打开方式（xdg-open=3）: x";
  auto none = g.call("open_file", {{"path", clip.string()}});
  EXPECT_EQ(none.error, "本机没有找到可用的视频播放器，已为你打开成片所在文件夹");
  // The fake notes a request even when it then fails it, so both attempts show in order: first the
  // clip, then its folder. The command still answers with an error, because no video is playing.
  EXPECT_EQ(g.platform.opened(), (std::vector<std::string>{clip.string(), media.path().string()}));
}

TEST(WorkspaceOpen, RevealFoldersAndTheWorkspace) {
  test::WorkspaceFixture f;
  test::TempDir media;
  test::write_file(media / "clip.mp4", kMp4Head);
  // Without this grant reveal_dir would refuse the folder, as the next test shows.
  f.scope.allow_directory(media.path(), true);
  // A path to a file opens the folder that holds it, and the answer names that folder.
  EXPECT_EQ(f.call("reveal_dir", {{"path", (media / "clip.mp4").string()}}).value,
            media.path().string());
  EXPECT_EQ(f.call("reveal_dir", {{"path", media.path().string()}}).value, media.path().string());
  EXPECT_EQ(f.call("reveal_dir", {{"path", (media / "nope").string()}}).error,
            "目录不存在: " + (media / "nope").string());
  // This command needs no grant in the scope, and the folder has to exist once it returns, though
  // no work has been saved in this test.
  auto ws = f.call("reveal_workspace", Json::object());
  const fs::path workspace = f.ctx.dirs.app_data / "workspace";
  EXPECT_EQ(ws.value, workspace.string());
  EXPECT_TRUE(fs::is_directory(workspace));
  // Three entries for four calls: the missing folder is refused before the platform is asked.
  EXPECT_EQ(
      f.platform.opened(),
      (std::vector<std::string>{media.path().string(), media.path().string(), workspace.string()}));
  f.platform.open_failure = "系统没有可用的打开方式（xdg-open=4）: " + media.path().string();
  EXPECT_EQ(f.call("reveal_dir", {{"path", media.path().string()}}).error,
            *f.platform.open_failure);
}

// reveal_dir opens only what the page's file access reaches; the program's own workspace is
// revealed by its own command.
TEST(WorkspaceOpen, RevealDirOpensOnlyFoldersThePageReaches) {
  test::WorkspaceFixture f;
  test::TempDir media;
  fs::create_directories(media / "视频");
  fs::create_directories(f.home / ".ssh");
  test::write_file(f.home / ".ssh" / "id_ed25519", "key");
  // Both links lie inside the granted folder but lead out of it, so comparing the path's text with
  // the grant would let them through.
  fs::create_symlink("/etc", media / "视频" / "etc-link");
  fs::create_symlink(f.home / ".ssh", media / "ssh-link");
  f.scope.allow_directory(media.path(), true);
  // The ".." case climbs out by text: with media at /tmp/m, 视频/.. is /tmp/m, the next .. is /tmp,
  // the third is /, and the path ends at /etc.
  struct Case {
    fs::path path;
    bool opened;
  } cases[] = {
      {"/", false},
      {"/etc", false},
      {"/etc/passwd", false},
      {f.home / ".ssh", false},
      {f.home / ".ssh" / "id_ed25519", false},
      {f.home.path(), false},
      {media / "视频" / "etc-link", false},
      {media / "ssh-link", false},
      {media / "视频" / ".." / ".." / ".." / "etc", false},
      {"relative/dir", false},
      {media / "视频", true},
      {media.path(), true},
  };
  for (const auto& c : cases) {
    auto r = f.call("reveal_dir", {{"path", c.path.string()}});
    if (c.opened)
      EXPECT_TRUE(r.ok) << c.path << ": " << r.error;
    else
      EXPECT_EQ(r.error, "只能打开程序可访问的文件夹: " + c.path.string());
  }
  // The refused paths must not merely answer an error: none of them may have been handed to the
  // platform.
  EXPECT_EQ(f.platform.opened(),
            (std::vector<std::string>{(media / "视频").string(), media.path().string()}));
}

TEST(WorkspaceOpen, FlashWindowFocusesTheCallingWindow) {
  test::WorkspaceFixture f;
  EXPECT_EQ(f.call("flash_window", Json::object()).error, "没有可以聚焦的窗口");
  FakeWindow window;
  // The context holds a plain pointer, so the window has to outlive the calls made through it.
  f.ctx.window = &window;
  auto r = f.call("flash_window", Json::object());
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(r.value.is_null());
  window.answer = "window not found";
  EXPECT_EQ(f.call("flash_window", Json::object()).error, "window not found");
  // Two, not three: the first call came before there was a window. The failed focus counts too.
  EXPECT_EQ(window.calls, 2);
}

TEST(WorkspaceOpen, SystemPlatformFindsPlayersOnThePathAndReadsTheMountTable) {
  Players players;
  test::TempDir bin;
  // The copies keep the execute permission of the scripts, which the search needs; totem below is
  // written without it and is not found.
  fs::copy_file(players.stays, bin / "vlc");
  fs::copy_file(players.quits, bin / "mpv");
  test::write_file(bin / "totem", "not executable");
  // The path has four entries: a relative one, the bin folder, an empty one and a folder that does
  // not exist. Only bin may yield players.
  auto sys =
      platform::make_system_platform(options("relative:" + bin.path().string() + "::/nonexistent"));
  auto found = sys->video_players();
  // mpv comes before VLC although vlc was created first. The size is asserted because the lines
  // below index the list.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].label, "mpv");
  EXPECT_EQ(found[0].executable, bin / "mpv");
  EXPECT_EQ(found[1].label, "VLC");

  test::TempDir disks;
  fs::create_directories(disks / "data disk");
  fs::create_directories(disks / "ro");
  fs::create_directories(disks / "bind");
  // Two of the ten rows remain: / and "data disk", whose blank the table writes as \040. Left out
  // are the proc, tmpfs, optical, network and /boot/efi rows, the read-only mount, the second
  // mount of /dev/vdb and the folder that does not exist.
  const std::string table =
      "/dev/vda / ext4 rw,relatime 0 0\n"
      "proc /proc proc rw 0 0\n"
      "tmpfs /tmp tmpfs rw 0 0\n"
      "/dev/vdb " +
      (disks / "data\\040disk").string() +
      " ext4 rw,relatime 0 0\n"
      "/dev/vdc " +
      (disks / "ro").string() +
      " ext4 ro,relatime 0 0\n"
      "/dev/vdb " +
      (disks / "bind").string() +
      " ext4 rw 0 0\n"
      "/dev/sr0 /media/cd iso9660 ro 0 0\n"
      "server:/x /mnt/nfs nfs4 rw 0 0\n"
      "/dev/vda1 /boot/efi vfat rw 0 0\n"
      "/dev/vdd /mnt/missing ext4 rw 0 0\n";
  test::write_file(disks / "mounts", table);
  auto withdisks = platform::make_system_platform(options(std::nullopt, disks / "mounts"));
  auto listed = withdisks->local_disks();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].is_system);
  EXPECT_EQ(listed[0].mount_point, "/");
  EXPECT_EQ(listed[1].mount_point, disks / "data disk");
  EXPECT_FALSE(listed[1].is_system);
  EXPECT_GT(listed[1].free_bytes, 0u);
  // The path below the mount need not exist; the disk is found from the mount point that leads to
  // it.
  EXPECT_EQ(withdisks->disk_of(disks / "data disk" / "x" / "y")->mount_point, disks / "data disk");
  // The read-only mount is not listed, so its folder falls to the next mount above it, the system
  // disk at /.
  EXPECT_TRUE(withdisks->disk_of(disks / "ro")->is_system);
  for (const char* p :
       {"/etc", "/usr/local", "/var/tmp", "/proc/self", "/boot/efi", "/run", "/run/media"})
    EXPECT_TRUE(platform::is_system_folder(p)) << p;
  // Whole path components are compared: /etcetera is not under /etc. /run/media is a system folder
  // itself, while a disk mounted below it is not.
  for (const char* p : {"/home/u", "/mnt/data", "/media/u/disk", "/run/media/u/disk", "/srv/x",
                        "/tmp/x", "/etcetera"})
    EXPECT_FALSE(platform::is_system_folder(p)) << p;
}

// The desktop's opener has taken a file only when it ended well, or when it still runs a program
// that holds the file; an opener that fails after a while (as one did, 3 s after it started) is
// no success.
TEST(WorkspaceOpen, SystemPlatformOpensAFileOnlyWhenTheOpenerTookIt) {
  test::TempDir bin;
  test::TempDir media;
  const fs::path clip = media / "clip.mp4";
  test::write_file(clip, kMp4Head);
  struct Case {
    const char* name;
    std::string script;
    // How long the opener may run before it is judged. 6000 leaves room for the failure after 3.5
    // s to be seen; the two that never end in time get 1500 so the test stays short.
    int wait_ms;
    bool taken;
  } cases[] = {
      {"ends-well", "exit 0\n", 6000, true},
      {"fails-at-once", "exit 3\n", 6000, false},
      {"fails-later", "sleep 3.5\nexit 3\n", 6000, false},
      // A foreground player of its own: it holds the file while the opener waits for it.
      {"runs-a-player", "echo $$ > \"$0.pid\"\nexec 3<\"$1\"\n/bin/sleep 60\n", 1500, true},
      {"hangs", "echo $$ > \"$0.pid\"\nexec /bin/sleep 60\n", 1500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path opener = write_script(bin / c.name, c.script);
    auto o = options(std::nullopt, "/proc/self/mounts", opener.string());
    o.file_opener_wait = std::chrono::milliseconds(c.wait_ms);
    auto sys = platform::make_system_platform(o);
    auto opened = sys->open_file_with_system(clip.string());
    // The opener runs in a session of its own: its whole group ends.
    const std::string pid = test::read_file(opener.string() + ".pid");
    // A negative pid signals the whole group. In "runs-a-player" the noted pid is the shell's and
    // /bin/sleep is its child, so signalling the shell alone would leave the sleep running.
    if (!pid.empty()) ::kill(-std::stoi(pid), SIGTERM);
    EXPECT_EQ(static_cast<bool>(opened), c.taken) << opened.error;
  }
}

// ffplay, which comes with ffmpeg, is the player of last resort; one that runs takes the video.
TEST(WorkspaceOpen, FfplayIsAmongThePlayers) {
  if (!fs::exists("/usr/bin/ffplay")) GTEST_SKIP() << "no ffplay on this machine";
  test::TempDir bin;
  // ffplay itself, noting its pid so that the test can end it.
  write_script(bin / "ffplay", "echo $$ > \"$0.pid\"\nexec /usr/bin/ffplay \"$@\"\n");
  // The desktop's opener fails on purpose, so a success below can only come from ffplay.
  write_script(bin / "opener", "exit 3\n");
  auto sys = platform::make_system_platform(
      options(bin.path().string(), "/proc/self/mounts", (bin / "opener").string()));
  auto found = sys->video_players();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "ffplay");

  const fs::path clip = test::shared_media(
      "ffplay.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x90:rate=10:duration=2", "-pix_fmt",
                     "yuv420p", "-c:v", "libx264"});
  ::setenv("SDL_VIDEODRIVER", "dummy", 1);
  ::setenv("SDL_AUDIODRIVER", "dummy", 1);
  // The context borrows the platform from `sys`. The command is called directly, without the
  // dispatcher or a fixture.
  CommandContext ctx;
  ctx.platform = sys.get();
  auto r = open_file(ctx, clip.string());
  ::unsetenv("SDL_VIDEODRIVER");
  ::unsetenv("SDL_AUDIODRIVER");
  const std::string pid = test::read_file(bin / "ffplay.pid");
  // The player is ended before the assertion on the result, because a failed ASSERT leaves the
  // test at once and would leave the player running.
  if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "ffplay");
}

TEST(WorkspaceOpen, SystemPlatformOpensWithAnArgumentVector) {
  test::TempDir bin;
  const fs::path log = bin / "opened";
  // Notes the number of arguments as well as the first one, so an argument split at a blank would
  // show.
  write_script(bin / "opener-ok", "printf '%s|%s' \"$#\" \"$1\" > " + log.string() + "\nexit 0\n");
  write_script(bin / "opener-fails", "exit 4\n");
  auto ok = platform::make_system_platform(
      options(std::nullopt, "/proc/self/mounts", (bin / "opener-ok").string()));
  // If a shell read this text, the blank would split it, the semicolon would end the command and
  // $(touch ...) would create the file "pwned".
  const std::string hostile = "https://x.y/a b;$(touch " + (bin / "pwned").string() + ")";
  EXPECT_TRUE(ok->open_with_system(hostile));
  EXPECT_EQ(test::read_file(log), "1|" + hostile);
  EXPECT_FALSE(fs::exists(bin / "pwned"));
  const std::string fails = (bin / "opener-fails").string();
  auto bad = platform::make_system_platform(options(std::nullopt, "/proc/self/mounts", fails));
  // The message carries the opener as configured, here its full path, with its exit status 4 and
  // the link.
  EXPECT_EQ(bad->open_with_system("https://x.y").error,
            "系统没有可用的打开方式（" + fails + "=4）: https://x.y");
}
