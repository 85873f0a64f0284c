// The ffmpeg runner: lookup order, progress lines, failures with their log tail, audio probe.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "lib/media_input.h"
#include "platform/process.h"
#include "test_support.h"
#include "video_compose/ffmpeg.h"

namespace fs = std::filesystem;
using namespace quorix;
using namespace quorix::video_compose;
using quorix::test::kFfmpeg;
using quorix::test::ScopedEnv;
using quorix::test::TempDir;
using quorix::test::write_script;

namespace {

// Counts the entries whose name begins with "_ff_", the prefix of the scratch files a run puts in
// its work folder. Searching backwards from position 0 can match only at the very start of the
// name, so out.mp4 or args.txt in the same folder is not counted.
size_t count_logs(const fs::path& dir) {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("_ff_", 0) == 0) ++n;
  return n;
}

}  // namespace

// The number is a count of microseconds and comes back as seconds: 1500000 gives 1.5. Spaces round
// the number are passed over, but a space before the key, letters after the digits or no digits at
// all give no value, so a caller never takes such a line for time 0.
TEST(FfmpegProgressLine, Table) {
  struct Case {
    const char* line;
    std::optional<double> want;
  } cases[] = {
      {"out_time_us=1500000", 1.5},
      {"out_time_ms=1500000", 1.5},  // same microsecond count under the older name
      {"out_time_us= 2000000 ", 2.0},
      {"out_time_us=N/A", std::nullopt},
      {"out_time_us=", std::nullopt},
      {"out_time=00:00:01.500000", std::nullopt},
      {" out_time_us=100", std::nullopt},
      {"frame=12", std::nullopt},
      {"short", std::nullopt},
      {"out_time_us=12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_progress_line(c.line);
    // A mismatch has to end the test here, because the comparison below dereferences both
    // optionals and may do so only when both are filled.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_DOUBLE_EQ(*got, *c.want) << c.line;
    }
  }
}

// PATH is emptied so that an ffmpeg installed on the machine cannot be found and the message is
// the same everywhere.
TEST(FfmpegLocate, EnvironmentValueMissingIsFirstTriedThenExeFolders) {
  TempDir tmp;
  // The program sits two folders below app because one candidate is reached by going up from it:
  // app/lib/bin leads to app/binaries/ffmpeg.
  fs::path exe = tmp / "app/lib/bin";
  fs::create_directories(exe);
  CommandContext ctx;
  ctx.exe_dir = exe;
  ctx.resource_dir = tmp / "res";
  ScopedEnv env({{"QUORIX_FFMPEG", (tmp / "nope").string()}, {"PATH", ""}});
  auto r = locate_ffmpeg(ctx);
  ASSERT_FALSE(r.path);
  // The whole text is compared, so the order of the five candidates and the separator between them
  // are fixed as well as the wording.
  std::string want = "未找到 ffmpeg 可执行文件。合成成片需要它。\n已尝试：" +
                     (tmp / "nope").string() + "；" + (exe / "binaries/ffmpeg").string() + "；" +
                     (exe / "ffmpeg").string() + "；" + (tmp / "app/binaries/ffmpeg").string() +
                     "；" + (tmp / "res/binaries/ffmpeg").string();
  EXPECT_EQ(r.error, want);

  // Each place, in order, wins over the ones after it.
  write_script(tmp / "res/binaries/ffmpeg", "exit 0\n");
  // The scripts are made from the last candidate to the first and stay in place, so each lookup
  // also has all the lower ones to choose from. Made the other way round, the first would win
  // every time and the order of the rest would go untested.
  EXPECT_EQ(locate_ffmpeg(ctx).path, tmp / "res/binaries/ffmpeg");
  write_script(tmp / "app/binaries/ffmpeg", "exit 0\n");
  EXPECT_EQ(locate_ffmpeg(ctx).path, tmp / "app/binaries/ffmpeg");
  write_script(exe / "ffmpeg", "exit 0\n");
  EXPECT_EQ(locate_ffmpeg(ctx).path, exe / "ffmpeg");
  write_script(exe / "binaries/ffmpeg", "exit 0\n");
  EXPECT_EQ(locate_ffmpeg(ctx).path, exe / "binaries/ffmpeg");
  write_script(tmp / "nope", "exit 0\n");
  EXPECT_EQ(locate_ffmpeg(ctx).path, tmp / "nope");
}

TEST(FfmpegLocate, PathFoldersSkipEmptyAndRelativeEntriesAndAreNotListed) {
  TempDir tmp;
  write_script(tmp / "bin2/ffmpeg", "exit 0\n");
  fs::create_directories(tmp / "rel");
  write_script(tmp / "rel/ffmpeg", "exit 0\n");
  CommandContext ctx;  // no executable or resource folder
  {
    // Relative "rel" would resolve against the current folder: it must not be taken.
    std::error_code ec;
    fs::path old = fs::current_path();
    fs::current_path(tmp.path());
    // PATH splits into two empty entries, "rel", bin1 and bin2. The folder bin1 is never created,
    // so the search must also go past a folder that does not exist before it reaches bin2.
    ScopedEnv env({{"QUORIX_FFMPEG", std::nullopt},
                   {"PATH", "::rel:" + (tmp / "bin1").string() + ":" + (tmp / "bin2").string()}});
    auto r = locate_ffmpeg(ctx);
    // The old folder is restored before anything is checked, so the process does not stay in a
    // temporary folder that is about to be removed.
    fs::current_path(old);
    EXPECT_EQ(r.path, tmp / "bin2/ffmpeg");
  }
  {
    ScopedEnv env({{"QUORIX_FFMPEG", std::nullopt}, {"PATH", (tmp / "bin1").string()}});
    auto r = locate_ffmpeg(ctx);
    EXPECT_FALSE(r.path);
    // With no variable and no program folders the list after the label is empty: bin1 was searched
    // through PATH, yet the message does not name it.
    EXPECT_EQ(r.error, "未找到 ffmpeg 可执行文件。合成成片需要它。\n已尝试：");
  }
}

TEST(FfmpegRun, ProgressIsReportedAndTheLogRemovedOnSuccess) {
  TempDir tmp;
  std::vector<double> times;
  // Progress goes to standard output as key=value lines, which the runner turns into calls with
  // seconds, while messages go to standard error and so into the log.
  auto err = run_ffmpeg_with_progress(
      kFfmpeg,
      {"-hide_banner", "-loglevel", "error", "-progress", "pipe:1", "-nostats", "-f", "lavfi", "-i",
       "testsrc=size=64x64:rate=10:duration=2", "-c:v", "mpeg4", "-y", "out.mp4"},
      tmp.path(), [&](double t) { times.push_back(t); });
  ASSERT_TRUE(err) << err.error;
  EXPECT_TRUE(fs::exists(tmp / "out.mp4"));  // named relative to the work folder
  ASSERT_FALSE(times.empty());
  // The clip has 20 frames at 10 a second, so the last report may be the start of the last frame,
  // 1.9, or the end, 2.0. The tolerance takes both.
  EXPECT_NEAR(times.back(), 2.0, 0.15);
  EXPECT_EQ(count_logs(tmp.path()), 0u);
}

// The script writes 30 lines to standard error and one progress line to standard output. Only the
// former belong in the message, and only the last 14 of them.
TEST(FfmpegRun, FailureCarriesExitCodeAndLastFourteenLogLines) {
  TempDir tmp;
  fs::path fake = tmp / "fake/ffmpeg";
  write_script(fake,
               "i=1; while [ $i -le 30 ]; do echo \"error line $i\" >&2; i=$((i+1)); done\nprintf "
               "'out_time_us=5\\n'\nexit 3\n");
  auto err = run_ffmpeg_with_progress(fake, {}, tmp.path());
  ASSERT_FALSE(err);
  std::string want = "ffmpeg 退出码 3";
  // 30 - 14 + 1 = 17 is the first line kept.
  for (int i = 17; i <= 30; ++i) want += "\nerror line " + std::to_string(i);
  EXPECT_EQ(err.error, want);
  // The log goes after a failure too, once its tail is in the message.
  EXPECT_EQ(count_logs(tmp.path()), 0u);

  // A program that fails without a word leaves an empty log, and the message then carries a
  // placeholder where the tail would be.
  write_script(fake, "exit 1\n");
  EXPECT_EQ(run_ffmpeg_with_progress(fake, {}, tmp.path()).error, "ffmpeg 退出码 1\n（无日志）");

  // Real ffmpeg on an input it cannot read.
  auto real = run_ffmpeg_with_progress(
      kFfmpeg, {"-hide_banner", "-loglevel", "error", "-i", "file:missing.mp4", "-f", "null", "-"},
      tmp.path());
  ASSERT_FALSE(real);
  // Only the first line is compared exactly, since the rest is ffmpeg's own wording; the file's
  // name is enough to show that its log came through.
  EXPECT_EQ(real.error.rfind("ffmpeg 退出码 1\n", 0), 0u) << real.error;
  EXPECT_NE(real.error.find("missing.mp4"), std::string::npos) << real.error;
}

// The arguments are ones a shell would expand, split or run. Had a shell seen them, the file
// "pwned" would exist afterwards. The script's cat returns only at the end of its input, so a run
// that finishes also shows that standard input is closed or empty.
TEST(FfmpegRun, StdinIsEmptyAndArgumentsReachTheProgramUnchanged) {
  TempDir tmp;
  fs::path fake = tmp / "fake/ffmpeg";
  write_script(
      fake, "printf '%s\\n' \"$@\" > args.txt\ncat > stdin.txt\necho \"$EXTRA_VAR\" > env.txt\n");
  std::vector<std::string> args = {"a b", "$(touch pwned)", "; rm -rf x", "'\"", ""};
  auto err = run_ffmpeg_with_progress(fake, args, tmp.path(), {}, {{"EXTRA_VAR", "v1"}});
  ASSERT_TRUE(err) << err.error;
  // Each argument is printed with a newline after it, so the empty fifth one shows as the second
  // of the two newlines at the end.
  EXPECT_EQ(quorix::test::read_file(tmp / "args.txt"), "a b\n$(touch pwned)\n; rm -rf x\n'\"\n\n");
  EXPECT_EQ(quorix::test::read_file(tmp / "stdin.txt"), "");
  EXPECT_EQ(quorix::test::read_file(tmp / "env.txt"), "v1\n");
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(FfmpegRun, AFilterGraphTooLongForOneArgumentIsHandedOverInAFile) {
  TempDir tmp;
  // Longer than the 128 KiB the kernel takes as one argument: the sound job of a long edit.
  const std::string graph = "anullsrc=r=44100:cl=stereo," + std::string(140000, ' ') + "anull[a]";
  // The limit is 131,072 bytes and the spaces alone are 140,000, so this graph could not be passed
  // as an argument at all.
  ASSERT_GT(graph.size(), 128u * 1024);
  auto real = run_ffmpeg_with_progress(kFfmpeg,
                                       {"-hide_banner", "-loglevel", "error", "-filter_complex",
                                        graph, "-map", "[a]", "-t", "0.1", "-f", "null", "-"},
                                       tmp.path());
  EXPECT_TRUE(real) << real.error;

  // This program notes its arguments and copies the graph's file while it runs, because the file
  // is gone once the run returns. The variable prev holds the argument before the current one,
  // which picks out the path that follows the option.
  fs::path fake = tmp / "fake/ffmpeg";
  write_script(fake,
               "printf '%s\\n' \"$@\" > args.txt\nprev=\nfor a; do [ \"$prev\" = "
               "-filter_complex_script ] && cp \"$a\" graph.txt; prev=$a; done\n");
  // One long and one short graph in the same call: the choice is made for each graph, so the short
  // one must stay on the command line under its own option.
  auto err = run_ffmpeg_with_progress(
      fake, {"-filter_complex", graph, "-filter_complex", "[0:a]anull"}, tmp.path());
  ASSERT_TRUE(err) << err.error;
  const std::string args = quorix::test::read_file(tmp / "args.txt");
  // The file is named relative to the work folder, which is the child's current folder. The
  // printed part is cut to 200 characters in case the long graph is still among the arguments.
  EXPECT_EQ(args.rfind("-filter_complex_script\n_ff_", 0), 0u) << args.substr(0, 200);
  EXPECT_NE(args.find(".graph\n-filter_complex\n[0:a]anull\n"), std::string::npos) << args;
  EXPECT_EQ(quorix::test::read_file(tmp / "graph.txt"), graph);
  EXPECT_EQ(count_logs(tmp.path()), 0u);  // the graph's file goes with the log
}

// A run that reads more inputs than the usual soft limit leaves room for may open as many files
// as the hard limit lets; any other keeps the limit every child gets.
TEST(FfmpegRun, TheChildMayOpenAsManyFilesAsTheHardLimitLetsWhenItReadsManyInputs) {
  struct rlimit was {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max <= 64) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  // The raised limit is the hard one, but at most 65536: a hard limit of 4096 gives 4096, one of
  // 1048576 gives 65536.
  const std::string raised = std::to_string(std::min<rlim_t>(was.rlim_max, 65536)) + "\n";
  // With the soft limit at 64 a single "-i" is enough for the raised value; without one the child
  // keeps 64, whatever other options there are.
  struct Case {
    std::vector<std::string> args;
    std::string limit;
  } cases[] = {
      {{}, "64\n"},
      {{"-f", "lavfi", "-t", "1"}, "64\n"},
      {{"-i", "a.mp4"}, raised},
      {{"-i", "a.mp4", "-i", "b.mp4", "-filter_complex", "[0][1]concat"}, raised},
  };
  // Only the soft limit is lowered. An ordinary process cannot raise its hard limit again, so
  // lowering that would last for all later tests.
  struct rlimit low = was;
  low.rlim_cur = 64;
  for (const auto& c : cases) {
    TempDir tmp;
    fs::path fake = tmp / "fake/ffmpeg";
    // The limit is written twice because the two runners show different things: the first keeps
    // standard error in a log it removes, so the file is read, while the second returns standard
    // error itself.
    write_script(fake, "ulimit -Sn > limit.txt\nulimit -Sn >&2\n");
    // The low limit holds only round the two runs and is undone before any check that could leave
    // the test early.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto run = run_ffmpeg_with_progress(fake, c.args, tmp.path());
    auto captured = run_ffmpeg_capture(fake, c.args, tmp.path());
    ::setrlimit(RLIMIT_NOFILE, &was);
    ASSERT_TRUE(run) << run.error;
    EXPECT_EQ(quorix::test::read_file(tmp / "limit.txt"), c.limit) << c.args.size();
    EXPECT_EQ(captured.err, c.limit) << c.args.size();
  }
}

TEST(FfmpegRun, StartAndLogFailures) {
  TempDir tmp;
  auto err = run_ffmpeg_with_progress(tmp / "no-such-ffmpeg", {}, tmp.path());
  ASSERT_FALSE(err);
  // Both failures have the same system error, so only the words before the colon tell a program
  // that did not start from a log that could not be made.
  EXPECT_EQ(err.error, "启动 ffmpeg 失败: No such file or directory");
  auto log_err = run_ffmpeg_with_progress(kFfmpeg, {}, tmp / "missing-folder");
  ASSERT_FALSE(log_err);
  EXPECT_EQ(log_err.error, "建日志失败: No such file or directory");
}

TEST(FfmpegCapture, BothPipesDrainedConcurrently) {
  TempDir tmp;
  fs::path fake = tmp / "fake/ffmpeg";
  // 512 KiB to each stream, interleaved: a reader of only one pipe would block the child.
  write_script(fake,
               "i=0; while [ $i -lt 8 ]; do head -c 65536 /dev/zero | tr '\\0' o; head -c 65536 "
               "/dev/zero | tr '\\0' e >&2; i=$((i+1)); done\nexit 7\n");
  // Eight rounds of 65,536 bytes make 524,288 for each stream, far more than a pipe holds by
  // default, so neither can wait until the child has ended.
  auto r = run_ffmpeg_capture(fake, {}, tmp.path());
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out.size(), 8u * 65536);
  EXPECT_EQ(r.err.size(), 8u * 65536);
  auto missing = run_ffmpeg_capture(tmp / "none", {});
  // A program that never ran is told apart by this flag, with the reason in its own field; the
  // nonzero exit above still counts as started.
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(missing.start_error.empty());
}

TEST(FfmpegProbe, AudioStreamDetected) {
  TempDir tmp;
  const fs::path silent = quorix::test::shared_media(
      "silent.mp4",
      {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-c:v", "mpeg4"});
  const fs::path sound = quorix::test::shared_media(
      "sound.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-f", "lavfi",
                    "-i", "sine=duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"});
  EXPECT_FALSE(probe_has_audio(kFfmpeg, silent.string()));
  EXPECT_TRUE(probe_has_audio(kFfmpeg, sound.string()));
  // A probe that cannot start its program also answers false, so false means that no audio was
  // found, not that the file is silent.
  EXPECT_FALSE(probe_has_audio(tmp / "none", sound.string()));
  // A protocol prefix in the text is not honoured: the text is a local file name.
  EXPECT_FALSE(probe_has_audio(kFfmpeg, "subfile,,start,0,end,0,,:" + sound.string()));
}

// A local input is read as media only: a playlist or a concatenation script naming another file
// is no input ffmpeg opens, while a media file handed on by its open descriptor is read, by the
// child that inherits it.
TEST(FfmpegProbe, PlaylistsAndScriptsAreNotReadAndOpenFilesAre) {
  TempDir tmp;
  const fs::path sound = quorix::test::shared_media(
      "sound.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=1", "-f", "lavfi",
                    "-i", "sine=duration=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest"});
  quorix::test::write_file(tmp / "list.m3u8",
                           "#EXTM3U\n#EXTINF:1,\nfile://" + sound.string() + "\n#EXT-X-ENDLIST\n");
  quorix::test::write_file(tmp / "list.txt",
                           "ffconcat version 1.0\nfile '" + sound.string() + "'\n");
  // The clip opens by itself, so the two refusals that follow are due to the lists and not to the
  // file they name.
  EXPECT_TRUE(probe_media(kFfmpeg, sound.string()).opened);
  EXPECT_FALSE(probe_media(kFfmpeg, (tmp / "list.m3u8").string()).opened);
  EXPECT_FALSE(probe_media(kFfmpeg, (tmp / "list.txt").string()).opened);
  // O_CLOEXEC would close the descriptor when ffmpeg starts, and "self" in the path then means
  // ffmpeg's own process, so the probe has to let the child keep this descriptor under the same
  // number.
  const int fd = ::open(sound.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The holder owns the descriptor from here on and must outlive the probe, since its path is good
  // only while the file is open.
  quorix::HeldFd held(fd);
  EXPECT_TRUE(probe_has_audio(kFfmpeg, held.proc_path()));
}

TEST(FfmpegInput, LocalPathsAreAbsoluteFileAndWebAddressesWhitelisted) {
  auto web = input_args("https://example.com/a.mp4");
  EXPECT_EQ(web, (std::vector<std::string>{"-protocol_whitelist", "http,https,tcp,tls",
                                           "-rw_timeout", kInputIoTimeoutMicros, "-max_redirects",
                                           "0", "-i", "https://example.com/a.mp4"}));
  // The ".." is resolved although nothing creates /tmp/x, and the "file:" in front keeps the colon
  // in "a:b.mp4" from being read as the end of a protocol name.
  auto local = input_args("/tmp/x/../a:b.mp4");
  EXPECT_EQ(local, (std::vector<std::string>{"-protocol_whitelist", "file", "-format_whitelist",
                                             quorix::kMediaDemuxers, "-i", "file:/tmp/a:b.mp4"}));
  // This is ffmpeg's own syntax for joining files, but as an input here it is just an odd file
  // name in the current folder.
  auto rel = input_args("concat:a|b");
  EXPECT_EQ(rel.back(), "file:" + (fs::current_path() / "concat:a|b").string());
}

TEST(Clock, NowMsIsCurrent) {
  auto a = now_ms();
  // A clock that counted seconds would give about a thousandth of this bound and fail.
  EXPECT_GT(a, 1'600'000'000'000ull);
}

// An encoder is ended with the thread that started and waits for it, and so with the program,
// however the program ends: it is never left running on its own.
TEST(FfmpegRun, AChildEndsWithTheThreadThatStartedIt) {
  // It starts as a failure, so a spawn that never stored a result is caught by the assertion
  // below.
  quorix::Outcome<pid_t> pid = quorix::Outcome<pid_t>::fail("not started");
  std::thread([&] {
    platform::SpawnRequest request;
    request.argv = {"/bin/sleep", "300"};
    request.end_with_parent = true;
    pid = platform::spawn_process(request);
  }).join();
  ASSERT_TRUE(pid) << pid.error;
  int status = 0;
  // Any thread of the process may wait for the child. If the child were not killed, sleep would
  // end by itself after 300 seconds and the next check would fail, rather than the test hanging
  // for good.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(FfmpegProbeText, EachInputIsReadFromItsOwnLinesInOrder) {
  // The title of input 0 runs on to a second line that looks like an audio stream of input 1. It
  // is metadata, so it must not count as a stream.
  const std::string text =
      "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/a.mp4':\n"
      "  Metadata:\n"
      "    title           : x\n"
      "                    :   Stream #1:0: Audio: aac\n"
      "  Duration: 00:00:02.00, start: 0.000000, bitrate: 1 kb/s\n"
      "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, bt709, "
      "progressive), 720x1280 [SAR 1:1 DAR 9:16], 1205 kb/s, 30 fps, 30 tbr, 15360 tbn (default)\n"
      "  Stream #0:1[0x2](und): Video: png, rgb24(pc), 320x240, 90k tbr, 90k tbn (attached pic)\n"
      "Input #1, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/b.m4a':\n"
      "  Duration: 00:00:01.50, start: 0.000000, bitrate: 1 kb/s\n"
      "  Stream #1:0[0x1](und): Audio: aac (LC)\n"
      "Input #3, mov, from 'file:/d.mp4':\n"
      "  Stream #3:0: Video: h264\n";
  // Three results are asked for and three come back, though the text describes only inputs 0 and 1
  // of those; input 3 must not slip into the third place.
  auto probes = parse_media_probes(text, 3);
  ASSERT_EQ(probes.size(), 3u);
  EXPECT_TRUE(probes[0].opened);
  EXPECT_TRUE(probes[0].has_video);
  EXPECT_FALSE(probes[0].has_audio);
  EXPECT_EQ(probes[0].duration, 2.0);
  // The size of the first picture stream, not the codec's tag before it nor a cover picture.
  EXPECT_EQ(probes[0].width, 720u);
  // The codec's tag "0x31637661" also has the form of a size, 0 by 31637661, and the cover would
  // give 320 by 240.
  EXPECT_EQ(probes[0].height, 1280u);
  EXPECT_TRUE(probes[1].opened);
  EXPECT_FALSE(probes[1].has_video);
  EXPECT_TRUE(probes[1].has_audio);
  EXPECT_EQ(probes[1].duration, 1.5);
  // A width of 0 stands for an input without a picture.
  EXPECT_EQ(probes[1].width, 0u);
  // An input out of order is no description of the one missing.
  EXPECT_FALSE(probes[2].opened);
  EXPECT_FALSE(probes[2].has_video);
}

TEST(FfmpegProbe, AllInputsInOneRunAndThoseAfterAnUnreadableOne) {
  TempDir tmp;
  const fs::path tone =
      quorix::test::shared_media("tone.m4a", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac"});
  quorix::test::write_file(tmp / "bad.mp4", "not a video");
  // ffmpeg gives up at the first input it cannot open, so the last file is described only if the
  // probe goes on past the two bad ones. Results keep the order of the inputs, one for each, even
  // where a file is named twice.
  auto probes = probe_media_all(kFfmpeg, {tone.string(), (tmp / "bad.mp4").string(),
                                          (tmp / "missing.mp4").string(), tone.string()});
  ASSERT_EQ(probes.size(), 4u);
  for (size_t i : {0, 3}) {
    EXPECT_TRUE(probes[i].opened) << i;
    EXPECT_TRUE(probes[i].has_audio) << i;
    EXPECT_FALSE(probes[i].has_video) << i;
    ASSERT_TRUE(probes[i].duration) << i;
    // AAC holds whole frames of 1024 samples, about 0.023 s each at 44,100 Hz, so the length can
    // be off by a frame or two.
    EXPECT_NEAR(*probes[i].duration, 2.0, 0.05) << i;
  }
  EXPECT_FALSE(probes[1].opened);
  EXPECT_FALSE(probes[2].opened);
  // A picture's size.
  const fs::path clip = quorix::test::shared_media(
      "probe-size.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=180x320:d=0.2", "-c:v", "libx264", "-preset", "ultrafast"});
  const MediaProbe picture = probe_media(kFfmpeg, clip.string());
  EXPECT_TRUE(picture.has_video);
  EXPECT_EQ(picture.width, 180u);
  EXPECT_EQ(picture.height, 320u);
  EXPECT_EQ(probes[0].width, 0u);
}
