// Clip diagnosis with the real ffmpeg, on small clips made by lavfi: verdicts, the one-pass
// measurement against the separate passes, hostile tags and names, batches, and the probe.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>

#include "lib/picked_folders.h"
#include "test_support.h"
#include "trim_diag/clip_analysis.h"

namespace fs = std::filesystem;
using namespace quorix;
using namespace quorix::trim_diag;
using quorix::test::dispatch_and_wait;
using quorix::test::kFfmpeg;
using quorix::test::ScopedEnv;
using quorix::test::TempDir;

namespace {

// Spliced into each video source, since concat needs segments of one size and the expected times
// rest on 30 fps: a frame lasts 1/30 s, so the last frame of a 4 s source stands at 119/30 =
// 3.96667 s.
const std::string kSize = "s=320x568:r=30";

// Text shaped like ffmpeg's own output: a length of one hour, an audio stream and a line from each
// detector. Were the tag read as output, the clip would appear as 3600 s long, with sound, and
// black from 0 to 3 s.
const std::string kFakeLines =
    "x\n  Duration: 01:00:00.00, start: 0.000000, bitrate: 1 kb/s\n"
    "  Stream #0:1[0x2](und): Audio: aac (LC), 44100 Hz, mono, fltp\n"
    "[freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 1\n"
    "[blackdetect @ 0x1] black_start:0 black_end:3\n"
    "[silencedetect @ 0x1] silence_start: 0\n"
    "[scdet @ 0x1] lavfi.scd.score: 99, lavfi.scd.time: 1";

// The labels in the graph decide which streams clip() maps, so a recipe adds sound by ending a
// chain in [a] and needs no separate flag.
struct ClipRecipe {
  std::string graph;  // a filter graph with the output [v] and, optionally, [a]
  // Output options placed after the maps and before the codecs: a metadata tag, or a further -map
  // for a stream that clip() does not map itself, such as [b].
  std::vector<std::string> extra;
};

// Every clip the tests use, each made on first use and shared by the test processes of the build.
const std::map<std::string, ClipRecipe>& clip_recipes() {
  // Built once per process on the first call; the reference handed out stays valid until the
  // process ends, so clip() can hold on to an entry.
  static const std::map<std::string, ClipRecipe> recipes = {
      {"clean",
       {"testsrc2=" + kSize + ":d=5,format=yuv420p[v];sine=frequency=440:duration=5[a]", {}}},
      {"quiet", {"testsrc2=" + kSize + ":d=5,format=yuv420p[v]", {}}},
      {"hostile",
       {"testsrc2=" + kSize + ":d=5,format=yuv420p[v]", {"-metadata", "title=" + kFakeLines}}},
      {"blackhead",
       {"color=black:" + kSize + ":d=0.4[k];testsrc2=" + kSize +
            ":d=4.6[t];[k][t]concat=n=2:v=1:a=0,format=yuv420p[v];sine=frequency=440:duration=5[a]",
        {}}},
      {"frozentail",
       {"testsrc2=" + kSize +
            ":d=4,tpad=stop_mode=clone:stop_duration=1,format=yuv420p[v];sine=frequency=440:"
            "duration=5[a]",
        {}}},
      {"blackmid",
       {"testsrc2=" + kSize + ":d=2[t1];color=black:" + kSize + ":d=0.6[k];testsrc2=" + kSize +
            ":d=2.4[t2];[t1][k][t2]concat=n=3:v=1:a=0,format=yuv420p[v];sine=frequency=440:"
            "duration=5[a]",
        {}}},
      {"short",
       {"color=black:" + kSize + ":d=0.5[k];testsrc2=" + kSize +
            ":d=0.7[t];[k][t]concat=n=2:v=1:a=0,format=yuv420p[v];sine=frequency=440:duration=1.2["
            "a]",
        {}}},
      // A hard cut to a still picture, and audio that falls silent after 2 s.
      {"cutsilence",
       {"testsrc2=" + kSize + ":d=2.5[t];smptebars=" + kSize +
            ":d=2.5[b];[t][b]concat=n=2:v=1:a=0,format=yuv420p[v];"
            "aevalsrc='if(lt(t,2),sin(2*PI*440*t),0)':d=5:s=44100[a]",
        {}}},
      {"twoaudio",
       {"testsrc2=" + kSize +
            ":d=3,format=yuv420p[v];sine=frequency=440:duration=3[a];"
            "aevalsrc=0:d=3:s=44100[b]",
        {"-map", "[b]"}}},
  };
  return recipes;
}

// Turns a recipe into ffmpeg arguments and returns the path of the finished file. A name that has
// no recipe throws from at(), which ends the test rather than making an unintended clip.
std::string clip(const std::string& name) {
  const ClipRecipe& recipe = clip_recipes().at(name);
  std::vector<std::string> args = {"-filter_complex", recipe.graph, "-map", "[v]"};
  // A recipe without sound has no [a] in its graph, and ffmpeg refuses to map a label that does
  // not exist.
  if (recipe.graph.find("[a]") != std::string::npos) {
    args.push_back("-map");
    args.push_back("[a]");
  }
  // The order matters for "twoaudio": its "-map [b]" comes after the map of [a], so the tone is
  // the first audio stream and the silence the second.
  args.insert(args.end(), recipe.extra.begin(), recipe.extra.end());
  // The audio codec is named for clips without sound too; with no audio stream mapped it applies
  // to nothing.
  for (const char* a :
       {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"})
    args.push_back(a);
  SCOPED_TRACE(name);
  return quorix::test::shared_media(name + ".mp4", args).string();
}

// Goes through the command dispatch, so the reach check on folders and the JSON record are tested
// together with the measurement. A failed command is recorded with EXPECT, as ASSERT cannot be
// used in a function that returns a value, and the caller's own checks still run.
OJson diagnose(const std::string& path) {
  CommandContext ctx;
  // The folder of the clip, as if picked in the folder dialog.
  ctx.caller_folders = {fs::path(path).parent_path()};
  CommandResult r = dispatch_and_wait("diagnose_clip", Json{{"path", path}}, ctx);
  EXPECT_TRUE(r.ok) << r.error;
  return r.value;
}

// Copied into plain strings so that a test compares the whole list at once, wording, number and
// order included.
std::vector<std::string> reasons(const OJson& d) {
  return d["suggest"]["reasons"].get<std::vector<std::string>>();
}

}  // namespace

// The separate passes serve as the reference: each clip is measured both ways and the two results
// must be equal as a whole. The checks by clip name then make sure that equality was not reached
// by both ways finding nothing.
TEST(DiagFfmpeg, OnePassGivesTheValuesOfTheSeparatePasses) {
  for (const char* name : {"clean", "quiet", "hostile", "blackhead", "frozentail", "blackmid",
                           "short", "cutsilence"}) {
    std::string url = *clip_input_url(clip(name));
    Measurements separate = measure_separately(kFfmpeg, url);
    std::optional<Measurements> one = measure_in_one_pass(kFfmpeg, url);
    // ASSERT, because the optional is dereferenced from the next line on.
    ASSERT_TRUE(one.has_value()) << name;
    EXPECT_EQ(*one, separate) << name;
    // Black frames do not change from one to the next, so the freeze detector reports the head as
    // well. The raw measurement keeps both readings; folding them into one defect is left to the
    // verdict.
    if (std::string(name) == "blackhead") {
      EXPECT_EQ(one->readings.black_starts.size(), 1u);
      EXPECT_EQ(one->readings.freeze_starts.size(), 1u);  // the black run again, as a freeze
    }
    // The tone stops at 2 s, the picture jumps to colour bars at 2.5 s and then stands still, so
    // the silence, scene and freeze lists must each hold something.
    if (std::string(name) == "cutsilence") {
      EXPECT_FALSE(one->readings.silence_starts.empty());
      EXPECT_FALSE(one->readings.scene_times.empty());
      EXPECT_FALSE(one->readings.freeze_starts.empty());
    }
  }
  // Two audio streams: the separate audio pass would choose one of them itself, so the single
  // pass declines and the diagnosis measures pass by pass.
  std::string two = clip("twoaudio");
  EXPECT_EQ(measure_in_one_pass(kFfmpeg, *clip_input_url(two)), std::nullopt);
  // The second audio stream is silent throughout, yet the verdict stays "ok": whichever stream the
  // separate pass picks, silence is only a hint.
  ClipDiagnosis d = analyze_clip(kFfmpeg, two);
  EXPECT_EQ(d.suggest.verdict, "ok");
  EXPECT_TRUE(d.has_audio);
}

// Walks through the verdicts ok, trim, regenerate and invalid on real files, with the exact reason
// texts, since the user reads these.
TEST(DiagFfmpeg, VerdictsOfGeneratedClips) {
  OJson clean = diagnose(clip("clean"));
  EXPECT_EQ(clean["duration"], 5.0);
  EXPECT_EQ(clean["fps"], 30.0);
  EXPECT_EQ(clean["size"], "320x568");
  EXPECT_EQ(clean["hasAudio"], true);
  EXPECT_EQ(clean["defects"], OJson::array());
  EXPECT_EQ(clean["suggest"]["verdict"], "ok");
  EXPECT_EQ(reasons(clean), std::vector<std::string>{"未发现首尾客观缺陷，保持整段"});

  // The freeze that ffmpeg also reports over the black head is that same stretch: one black
  // defect, and the cut and the reason of a black head.
  OJson head = diagnose(clip("blackhead"));
  EXPECT_EQ(head["suggest"]["verdict"], "trim");
  // The cut lies 0.15 s beyond the end of the black: 0.40 + 0.15 = 0.55, which leaves 5 - 0.55 =
  // 4.45 s. The reason names the bare 0.40.
  EXPECT_NEAR(head["suggest"]["inSec"].get<double>(), 0.55, 1e-9);
  EXPECT_EQ(head["suggest"]["outSec"], 5.0);
  EXPECT_EQ(reasons(head), (std::vector<std::string>{"片头黑帧 ~0.40s → 入点推到 0.40s",
                                                     "可裁：保留 4.45s，裁掉 0.55s"}));
  // Guards the index below. More entries may follow, such as a scene hint for the jump out of
  // black, so only the first one is pinned and a freeze ruled out.
  ASSERT_GE(head["defects"].size(), 1u);
  EXPECT_EQ(head["defects"][0]["kind"], "black");
  for (const auto& defect : head["defects"]) EXPECT_NE(defect["kind"], "freeze");

  OJson tail = diagnose(clip("frozentail"));
  EXPECT_EQ(tail["suggest"]["verdict"], "trim");
  EXPECT_EQ(tail["suggest"]["inSec"], 0.0);
  // The clones repeat the frame at 3.96667 s, so the freeze begins there and not at 4 s. The cut
  // goes 0.15 s ahead of it, to 3.81667, which the reason prints as 3.82 kept and 1.18 cut.
  EXPECT_NEAR(tail["suggest"]["outSec"].get<double>(), 3.96667 - 0.15, 1e-9);
  EXPECT_EQ(reasons(tail), (std::vector<std::string>{"尾部定格 3.97s 起 → 出点收到 3.97s",
                                                     "可裁：保留 3.82s，裁掉 1.18s"}));
  EXPECT_EQ(tail["defects"][0]["note"], "贴着片尾，疑为 tpad 克隆补齐");

  OJson mid = diagnose(clip("blackmid"));
  // Trimming the ends cannot remove black from the middle, so in and out stay at the full clip.
  EXPECT_EQ(mid["suggest"]["verdict"], "regenerate");
  EXPECT_EQ(mid["suggest"]["inSec"], 0.0);
  EXPECT_EQ(mid["suggest"]["outSec"], 5.0);
  EXPECT_EQ(reasons(mid),
            (std::vector<std::string>{"中段有黑帧 0.60s（最长一段 0.60s）—— 全黑不可能是正常画面",
                                      "→ 建议重生成这一镜"}));

  // Both lower limits are missed at once: the in point is 0.50 + 0.15 = 0.65, which leaves 0.55 s
  // of 1.2 s. That is under 1 s and, at 45.83 %, under half, and each limit adds its own reason.
  OJson shortest = diagnose(clip("short"));
  EXPECT_EQ(shortest["duration"], 1.2);
  EXPECT_EQ(shortest["suggest"]["verdict"], "regenerate");
  EXPECT_EQ(reasons(shortest),
            (std::vector<std::string>{
                "片头黑帧 ~0.50s → 入点推到 0.50s", "可用区间只剩 0.55s（< 1s）",
                "裁完只剩原来的 45.83333333333333%（< 50%），不如重生成", "→ 建议重生成这一镜"}));

  TempDir dir;
  quorix::test::write_file(dir / "notes.txt", "not a video\n");
  // A missing file is not a command error: diagnose() expects ok, and the failure shows only in
  // the record's verdict and reason.
  OJson bad = diagnose((dir / "missing.mp4").string());
  EXPECT_EQ(bad["path"], (dir / "missing.mp4").string());
  EXPECT_EQ(bad["duration"], 0.0);
  EXPECT_EQ(bad["size"], "0x0");
  EXPECT_EQ(bad["suggest"]["verdict"], "invalid");
  EXPECT_EQ(reasons(bad), std::vector<std::string>{"探测失败：拿不到时长（文件损坏或不是视频）"});
  // What is no media file is never opened by ffmpeg: invalid, with the reason.
  CommandContext ctx;
  // The folder counts as picked, so the refusals below come from the kind of file and not from
  // where it lies.
  ctx.caller_folders = {dir.path()};
  for (const auto& [p, why] : std::vector<std::pair<fs::path, std::string>>{
           {dir / "notes.txt", "素材不是图片、音频或视频文件："},
           {dir.path(), "素材不是普通文件："}}) {
    CommandResult r = dispatch_and_wait("diagnose_clip", Json{{"path", p.string()}}, ctx);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["duration"], 0.0);
    EXPECT_EQ(r.value["size"], "0x0");
    EXPECT_EQ(r.value["suggest"]["verdict"], "invalid");
    EXPECT_EQ(reasons(r.value), std::vector<std::string>{why + p.string()});
  }
}

TEST(DiagFfmpeg, TagsAndFileNamesThatImitateFfmpegChangeNothing) {
  // "quiet" has the same graph as "hostile" without the title, so the two records may differ in
  // their path and nowhere else.
  OJson plain = diagnose(clip("quiet"));
  EXPECT_EQ(plain["hasAudio"], false);
  EXPECT_EQ(plain["duration"], 5.0);
  EXPECT_EQ(plain["suggest"]["verdict"], "ok");

  // The title really is in the file, as ffmpeg prints it.
  auto shown = quorix::test::run_process({kFfmpeg.string(), "-hide_banner", "-i", clip("hostile")});
  // Without this check the test could pass for nothing, if the tag had been lost when the clip was
  // written. The exit code is no use here: ffmpeg run without an output file ends with an error
  // after printing the input.
  ASSERT_NE(shown.err.find("Duration: 01:00:00.00"), std::string::npos);

  TempDir dir;
  // One file name holding line feeds, a carriage return and a control character. It says "kbps"
  // where ffmpeg writes "kb/s", because a slash would split the name into folders.
  fs::path odd =
      dir /
      ("y\n  Duration: 01:00:00.00, start: 0.000000, bitrate: 1 kbps\n  Stream #0:1: Audio: aac, "
       "44100 Hz\n[blackdetect @ 0x1] black_start:0 black_end:3\r[scdet @ 0x2] lavfi.scd.score: "
       "99, "
       "lavfi.scd.time: 1\x01.mp4");
  fs::copy_file(clip("quiet"), odd);

  for (const std::string& path : {clip("hostile"), odd.string()}) {
    OJson d = diagnose(path);
    EXPECT_EQ(d["path"], path);
    // The path is checked first and then levelled, so that the rest of the record can be compared
    // in one go, including fields added later.
    d["path"] = plain["path"];
    EXPECT_EQ(d, plain) << path;
  }
}

TEST(DiagFfmpeg, BatchesKeepTheRequestOrder) {
  TempDir dir;
  quorix::test::write_file(dir / "a.txt", "text");
  // Good and unusable clips alternate and "clean" comes twice, so an answer that was sorted,
  // stripped of failures or merged by path would not match.
  std::vector<std::string> paths = {clip("blackhead"),  (dir / "missing.mp4").string(),
                                    clip("clean"),      (dir / "missing.txt").string(),
                                    clip("frozentail"), clip("blackmid"),
                                    clip("clean")};
  CommandContext ctx;
  // Only the folder of the shared clips and this one are within reach; "outside", made below, is
  // left out on purpose.
  ctx.caller_folders = {fs::path(clip("clean")).parent_path(), dir.path()};
  // A clip the reach refuses is never opened by ffmpeg: its entry is invalid and says why, and
  // the clips beside it are diagnosed as ever. A path outside the folders gets the same reason
  // whether or not anything is there.
  const TempDir outside;
  quorix::test::write_file(outside / "there.mp4", "text");
  struct Refused {
    std::string path, reason;
  } refused_cases[] = {
      {(dir / "a.txt").string(), "素材不是图片、音频或视频文件：" + (dir / "a.txt").string()},
      {(outside / "there.mp4").string(),
       "素材不在归档目录、媒体缓存或选择的文件夹之内：" + (outside / "there.mp4").string()},
      {(outside / "not-there.mp4").string(),
       "素材不在归档目录、媒体缓存或选择的文件夹之内：" + (outside / "not-there.mp4").string()},
      {"relative.mp4", "素材不是有效的绝对路径：relative.mp4"},
  };
  for (const auto& c : refused_cases) {
    SCOPED_TRACE(c.path);
    // A clip that works comes first, so a refusal that spoiled the whole batch would show in entry
    // 0.
    std::vector<std::string> mixed = {paths[2], c.path};
    CommandResult batch = dispatch_and_wait("diagnose_clips", Json{{"paths", mixed}}, ctx);
    ASSERT_TRUE(batch.ok) << batch.error;
    ASSERT_EQ(batch.value.size(), 2u);
    EXPECT_EQ(batch.value[0]["suggest"]["verdict"], "ok");
    const OJson& entry = batch.value[1];
    EXPECT_EQ(entry["path"], c.path);
    EXPECT_EQ(entry["suggest"]["verdict"], "invalid");
    EXPECT_EQ(entry["duration"], 0.0);
    EXPECT_EQ(entry["size"], "0x0");
    EXPECT_EQ(reasons(entry), std::vector<std::string>{c.reason});
    // The single command must give the same record as the batch entry, so a refusal reads alike by
    // either way.
    CommandResult single = dispatch_and_wait("diagnose_clip", Json{{"path", c.path}}, ctx);
    ASSERT_TRUE(single.ok) << single.error;
    EXPECT_EQ(single.value, entry);
  }
  CommandResult r = dispatch_and_wait("diagnose_clips", Json{{"paths", paths}}, ctx);
  ASSERT_TRUE(r.ok) << r.error;
  std::vector<std::string> verdicts;
  // Path and position are tied together here; an answer with too few entries is caught by the
  // verdict list compared below.
  for (size_t i = 0; i < r.value.size(); ++i) {
    EXPECT_EQ(r.value[i]["path"], paths[i]);
    verdicts.push_back(r.value[i]["suggest"]["verdict"]);
  }
  EXPECT_EQ(verdicts, (std::vector<std::string>{"trim", "invalid", "ok", "invalid", "trim",
                                                "regenerate", "ok"}));
  // This path lies in a picked folder, so it gets past the reach check and fails only at the
  // probe, with that reason instead of a refusal.
  EXPECT_EQ(r.value[1]["duration"], 0.0);
  EXPECT_EQ(r.value[1]["size"], "0x0");
  EXPECT_EQ(reasons(r.value[1]),
            std::vector<std::string>{"探测失败：拿不到时长（文件损坏或不是视频）"});
  // Each entry is what the single command answers for that clip.
  EXPECT_EQ(r.value[0], diagnose(paths[0]));

  // An empty request is valid and answers an empty array, neither null nor an error.
  CommandResult empty = dispatch_and_wait("diagnose_clips", Json{{"paths", Json::array()}}, ctx);
  ASSERT_TRUE(empty.ok) << empty.error;
  EXPECT_EQ(empty.value, OJson::array());

  // A wrong type fails the whole command, unlike an unusable clip, which only makes its own entry
  // invalid.
  CommandResult text = dispatch_and_wait("diagnose_clips", Json{{"paths", "a.mp4"}}, ctx);
  EXPECT_FALSE(text.ok);
  EXPECT_EQ(text.error, invalid_args_text("paths", "diagnose_clips",
                                          "invalid type: string \"a.mp4\", expected a sequence"));
  CommandResult none = dispatch_and_wait("diagnose_clip", Json::object(), ctx);
  EXPECT_EQ(none.error, invalid_args_text("path", "diagnose_clip",
                                          "command diagnose_clip missing required key path"));
}

TEST(DiagFfmpeg, WithoutFfmpegTheLookupFailureIsTheAnswer) {
  ScopedEnv env({{"QUORIX_FFMPEG", std::nullopt}, {"PATH", "/nonexistent"}});
  CommandContext ctx;
  // The empty batch and the path that does not exist show that the lookup comes before any look at
  // the clips: neither gets its usual answer. Nothing follows the last colon, as no candidate was
  // there to be listed.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, Json>>{{"diagnose_clips", Json{{"paths", Json::array()}}},
                                                 {"diagnose_clip", Json{{"path", "/nowhere.mp4"}}},
                                                 {"probe_ffmpeg", Json::object()}}) {
    CommandResult r = dispatch_and_wait(name, args, ctx);
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, "未找到 ffmpeg 可执行文件。合成成片需要它。\n已尝试：") << name;
  }
}

TEST(DiagFfmpeg, ProbeNamesTheVersionAndThePath) {
  CommandContext ctx;
  CommandResult r = dispatch_and_wait("probe_ffmpeg", Json::object(), ctx);
  ASSERT_TRUE(r.ok) << r.error;
  std::string answer = r.value.get<std::string>();
  // rfind with position 0 tests for a prefix: the text must begin with these words.
  EXPECT_EQ(answer.rfind("ffmpeg version ", 0), 0u) << answer;
  std::string suffix = " @ " + kFfmpeg.string();
  // Without this the subtraction below would wrap around for a short answer, and substr would
  // throw.
  ASSERT_GE(answer.size(), suffix.size());
  EXPECT_EQ(answer.substr(answer.size() - suffix.size()), suffix);
  EXPECT_EQ(answer.find('\n'), std::string::npos);

  // An ffmpeg that cannot be started: the probe says why; a diagnosis finds no duration.
  TempDir dir;
  // The file exists but mode 0644 gives nobody the right to execute it, so starting it fails with
  // "Permission denied" and the lookup itself succeeds.
  quorix::test::write_file(dir / "ffmpeg", "not a program");
  ::chmod((dir / "ffmpeg").c_str(), 0644);
  ScopedEnv env({{"QUORIX_FFMPEG", (dir / "ffmpeg").string()}});
  CommandResult failed = dispatch_and_wait("probe_ffmpeg", Json::object(), ctx);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "执行 ffmpeg 失败: Permission denied");
  // The same broken ffmpeg does not make this command fail: a good clip comes back as an invalid
  // record.
  OJson d = diagnose(clip("clean"));
  EXPECT_EQ(d["suggest"]["verdict"], "invalid");
}

TEST(DiagFfmpeg, TheHarnessAnswersTheRecordInItsKeyOrder) {
  TempDir home;
  std::string path = clip("clean");
  // No CommandContext is passed to this call, so the clip's folder is brought within reach by
  // remembering it under the same home.
  quorix::remember_picked_folder(quorix::test::dirs_for_home(home.path()),
                                 fs::path(path).parent_path());
  auto r = quorix::test::invoke("diagnose_clip", dump_compact(OJson{{"path", path}}), home.path());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Compared as text, which also fixes what a comparison of values might let through: the key
  // order, 5.0 written with its decimal, and the closing line feed.
  EXPECT_EQ(r.out,
            R"({"path":")" + path +
                R"(","duration":5.0,"fps":30.0,"size":"320x568","hasAudio":true,"defects":[],)"
                R"("suggest":{"verdict":"ok","inSec":0.0,"outSec":5.0,"keep":5.0,"midFrozen":0.0,)"
                R"("reasons":["未发现首尾客观缺陷，保持整段"]}})"
                "\n");
}
