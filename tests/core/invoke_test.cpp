// The command-line harness runs commands through the real dispatcher.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "test_support.h"

using quorix::test::invoke;

TEST(Invoke, AnswersOnStdoutWithExitCodes) {
  quorix::test::TempDir home;
  struct Case {
    std::string command, args, out;
    int code;
  } cases[] = {
      {"get_app_info", "{}",
       "{\"name\":\"quorix\",\"version\":\"" + quorix::test::package_version() +
           "\",\"os\":\"linux\",\"arch\":\"" + std::string(QUORIX_TEST_ARCH) +
           "\",\"shell_version\":\"1.0.0\"}\n",
       0},
      {"get_app_info", "{\"unrelated\":true}", "", 0},
      {"no_such_command", "{}", "Command no_such_command not found\n", 1},
      {"Get_App_Info", "{}", "Command Get_App_Info not found\n", 1},
  };
  std::string first_info;
  for (const auto& c : cases) {
    auto r = invoke(c.command, c.args, home.path());
    EXPECT_EQ(r.exit_code, c.code) << c.command << " " << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
    if (c.command == "get_app_info") {
      if (first_info.empty()) first_info = r.out;
      EXPECT_EQ(r.out, first_info);
    }
  }
}

TEST(Invoke, RejectsArgumentsThatAreNotJson) {
  quorix::test::TempDir home;
  auto r = invoke("get_app_info", "{nope", home.path());
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("not JSON"), std::string::npos);
}

TEST(Invoke, LogsIntoTheLogFolderOfTheHome) {
  quorix::test::TempDir home;
  auto r = invoke("get_app_info", "{}", home.path());
  ASSERT_EQ(r.exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/com.lanchuanfang.quorix/logs"));
}

// The program raises its own limit of open files as its ffmpeg children do: an edit of 1,100
// distinct sources, each held open by the command, gets past them all under the common soft
// limit of 1,024 (to the search for ffmpeg, which is not there).
TEST(Invoke, AnEditOfElevenHundredSourcesUnderASoftLimitOf1024) {
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2048) GTEST_SKIP() << "the hard limit leaves no room above 1,024";
  quorix::test::TempDir home;
  const std::filesystem::path clips = home / "clips";
  quorix::Json segments = quorix::Json::array();
  for (int i = 0; i < 1100; ++i) {
    const auto clip = clips / ("clip" + std::to_string(i) + ".mp4");
    quorix::test::write_file(clip, quorix::test::kMp4Head);
    segments.push_back({{"index", i + 1},
                        {"assetPath", clip.string()},
                        {"srcIn", 0},
                        {"srcOut", 0.1},
                        {"at", i * 0.1},
                        {"dur", 0.1}});
  }
  const quorix::Json req = {
      {"req", {{"title", "长"}, {"outDir", (home / "out").string()}, {"segments", segments}}}};
  auto env = quorix::test::home_env(home.path());
  env["QUORIX_FFMPEG"] = (home / "none").string();
  env["PATH"] = "";
  auto r = quorix::test::run_process({"/bin/sh", "-c",
                                      "ulimit -Sn 1024 && exec \"$0\" --folder \"$1\" render_edl "
                                      "\"$2\"",
                                      QUORIX_INVOKE_PATH, home.path().string(), req.dump()},
                                     env);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out.rfind("未找到 ffmpeg 可执行文件。", 0), 0u) << r.out;
}

// The ffmpeg a command starts gets back what its program changed for itself: started with a broken
// pipe ignored (as GLib leaves the window's program) and a soft limit of 1,000 open files (which
// the program raises), ffmpeg ignores no signal and has the 1,000 again.
TEST(Invoke, FfmpegStartsWithTheDefaultSignalsAndTheOpenFilesLimitOfTheStart) {
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < 2048) GTEST_SKIP() << "the hard limit leaves no room above 1,024";
  quorix::test::TempDir home;
  const auto clip = home / "clips/clip.mp4";
  quorix::test::write_file(clip, quorix::test::kMp4Head);
  const auto seen = home / "ffmpeg-saw.txt";
  // Notes what it was started with, then fails as a broken ffmpeg would.
  const auto ffmpeg =
      quorix::test::write_script(home / "tools/ffmpeg",
                                 "grep -E '^Sig(Ign|Blk):' /proc/$$/status >>\"$FFMPEG_SAW\"\n"
                                 "echo \"files: $(ulimit -Sn)\" >>\"$FFMPEG_SAW\"\nexit 1\n");
  const quorix::Json req = {{"req",
                             {{"title", "短"},
                              {"outDir", (home / "out").string()},
                              {"segments", quorix::Json::array({{{"index", 1},
                                                                 {"assetPath", clip.string()},
                                                                 {"srcIn", 0},
                                                                 {"srcOut", 0.1},
                                                                 {"at", 0},
                                                                 {"dur", 0.1}}})}}}};
  auto env = quorix::test::home_env(home.path());
  env["QUORIX_FFMPEG"] = ffmpeg.string();
  env["FFMPEG_SAW"] = seen.string();
  auto r = quorix::test::run_process({"/bin/sh", "-c",
                                      "trap '' PIPE && ulimit -Sn 1000 && exec \"$0\" --folder "
                                      "\"$1\" render_edl \"$2\"",
                                      QUORIX_INVOKE_PATH, home.path().string(), req.dump()},
                                     env);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string saw = quorix::test::read_file(seen);
  ASSERT_NE(saw.find("files: "), std::string::npos) << r.out << r.err;
  for (size_t at = 0; (at = saw.find("SigIgn:\t", at)) != std::string::npos; ++at)
    EXPECT_EQ(std::stoull(saw.substr(at + 8), nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << saw;
  for (size_t at = 0; (at = saw.find("SigBlk:\t", at)) != std::string::npos; ++at)
    EXPECT_EQ(std::stoull(saw.substr(at + 8), nullptr, 16), 0u) << saw;
  for (size_t at = 0; (at = saw.find("files: ", at)) != std::string::npos; ++at)
    EXPECT_EQ(saw.substr(at, saw.find('\n', at) - at), "files: 1000") << saw;
}
