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

// The arguments are read by the page bridge's rule: nested 100,000 deep on standard input (or as
// deep as one command-line argument holds) they are refused before they are read, where they
// crashed the harness.
TEST(Invoke, RefusesArgumentsNestedPastTheBridgesDepth) {
  quorix::test::TempDir home;
  auto arrays = [](std::size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  auto objects = [](std::size_t n) {
    std::string t;
    for (std::size_t i = 0; i < n; ++i) t += "{\"a\":";
    return t + "1" + std::string(n, '}');
  };
  struct Case {
    const char* what;
    std::string text;
    bool on_stdin, refused;
  } cases[] = {
      {"arrays on standard input", arrays(100'000), true, true},
      {"objects on standard input", objects(100'000), true, true},
      {"arrays in the argument", arrays(60'000), false, true},
      {"objects in the argument", objects(20'000), false, true},
      {"as deep as a call may be", arrays(quorix::kMaxCallDepth), true, false},
      {"as deep as a call may be, in the argument", arrays(quorix::kMaxCallDepth), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = home / "args.json";
    quorix::test::write_file(file, c.text);
    auto r = c.on_stdin
                 ? quorix::test::run_process({"/bin/sh", "-c", "exec \"$0\" get_app_info - <\"$1\"",
                                              QUORIX_INVOKE_PATH, file.string()},
                                             quorix::test::home_env(home.path()))
                 : invoke("get_app_info", c.text, home.path());
    if (c.refused) {
      EXPECT_EQ(r.exit_code, 2) << r.err;
      EXPECT_NE(r.err.find("nested deeper than 1024 levels"), std::string::npos) << r.err;
    } else {
      // The arguments of a command that takes none are read and passed over.
      EXPECT_EQ(r.exit_code, 0) << r.err;
    }
  }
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
  // On standard input: as one argument the request is longer than an argument may be once the
  // temporary folder's name is longer than a few characters.
  const auto request = home / "request.json";
  quorix::test::write_file(request, req.dump());
  auto r = quorix::test::run_process({"/bin/sh", "-c",
                                      "ulimit -Sn 1024 && exec \"$0\" --folder \"$1\" render_edl - "
                                      "<\"$2\"",
                                      QUORIX_INVOKE_PATH, home.path().string(), request.string()},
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
  const auto seen = home / "ffmpeg-saw";
  std::filesystem::create_directories(seen);
  // Notes what it was started with, each run in a file of its own (read by the shell itself: it
  // blocks every signal for a moment whenever it starts a program), then fails as a broken ffmpeg
  // would.
  const auto ffmpeg = quorix::test::write_script(
      home / "tools/ffmpeg",
      "{ while read -r line; do case \"$line\" in Sig[IB]*) echo \"$line\";; esac; done "
      "</proc/$$/status; printf 'files: '; ulimit -Sn; } >\"$FFMPEG_SAW/$$\"\nexit 1\n");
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
  int runs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seen)) {
    ++runs;
    const std::string saw = quorix::test::read_file(entry.path());
    auto mask = [&](const char* name) {
      const auto at = saw.find(name);
      return at == std::string::npos ? ~0ULL : std::stoull(saw.substr(at + 8), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn:\t") & (1ULL << (SIGPIPE - 1)), 0u) << saw;
    EXPECT_EQ(mask("SigBlk:\t"), 0u) << saw;
    EXPECT_NE(saw.find("files: 1000\n"), std::string::npos) << saw;
  }
  EXPECT_GT(runs, 0) << r.out << r.err;
}
