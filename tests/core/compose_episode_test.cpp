// Episode composition with the real ffmpeg on small clips made from lavfi sources.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "media_checks.h"
#include "test_support.h"
#include "video_compose/ass.h"
#include "video_compose/compose.h"
#include "video_compose/ffmpeg.h"

namespace fs = std::filesystem;
using namespace quorix;
using namespace quorix::video_compose;
using quorix::test::bright_pixels;
using quorix::test::frame_hashes;
using quorix::test::kFfmpeg;
using quorix::test::probe;
using quorix::test::ScopedEnv;
using quorix::test::shared_media;
using quorix::test::stream_seconds;
using quorix::test::TempDir;

namespace {

// Small sources: portrait footage with a tone, landscape footage without sound, music.
struct Sources {
  fs::path voiced, silent, music;
};
Sources shared_sources() {
  return {shared_media("voiced.mp4", {"-f", "lavfi", "-i", "testsrc2=s=360x640:r=25:d=2", "-f",
                                      "lavfi", "-i", "sine=f=440:d=2", "-c:v", "libx264", "-preset",
                                      "ultrafast", "-c:a", "aac", "-shortest"}),
          shared_media("silent.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x180:r=30:d=3", "-c:v",
                                      "libx264", "-preset", "ultrafast"}),
          shared_media("music.m4a", {"-f", "lavfi", "-i", "sine=f=660:d=6", "-c:a", "aac"})};
}

// The loudest sample of the file's sound in dB.
double max_volume(const fs::path& file) {
  auto r = run_ffmpeg_capture(kFfmpeg, {"-hide_banner", "-i", file.string(), "-af", "volumedetect",
                                        "-vn", "-f", "null", "-"});
  auto pos = r.err.find("max_volume: ");
  if (pos == std::string::npos) return -1000;
  return std::stod(r.err.substr(pos + 12));
}

// Pixels brighter than 160 in the top-left corner (where the mark is drawn) of the frame at `t`,
// or in the crop "w:h:x:y" given.
size_t bright_pixels_top_left(const fs::path& file, double t,
                              const std::string& crop = "760:110:0:0") {
  return bright_pixels(file, t, crop);
}

// Where silence begins and ends in the file's sound (silencedetect at -50 dB, 0.1 s at least).
std::vector<std::pair<std::string, double>> silences(const fs::path& file) {
  auto r = run_ffmpeg_capture(kFfmpeg, {"-hide_banner", "-i", file.string(), "-af",
                                        "silencedetect=n=-50dB:d=0.1", "-vn", "-f", "null", "-"});
  std::vector<std::pair<std::string, double>> out;
  for (const char* key : {"silence_start: ", "silence_end: "}) {
    for (size_t pos = 0; (pos = r.err.find(key, pos)) != std::string::npos; ++pos)
      out.emplace_back(key, std::stod(r.err.substr(pos + std::strlen(key))));
  }
  return out;
}

bool has_temp_folder(const fs::path& out_dir) {
  if (!fs::exists(out_dir)) return false;
  for (auto& e : fs::directory_iterator(out_dir))
    if (e.path().filename().string().rfind(".compose_tmp_", 0) == 0) return true;
  return false;
}

}  // namespace

TEST(ComposeEpisode, FourShotEpisodeThroughTheDispatcher) {
  TempDir tmp;
  Sources src = shared_sources();
  // A media-cache entry whose file was removed: a dangling link.
  fs::create_directories(tmp / "media-cache");
  quorix::test::write_file(tmp / "media-cache" / "clip.mp4", "removed below");
  fs::create_symlink(tmp / "media-cache" / "clip.mp4", tmp / "media-cache" / "link.mp4");
  fs::remove(tmp / "media-cache" / "clip.mp4");
  fs::path out = tmp / "archive";
  fs::create_directories(out / "成片");
  fs::path expected = out / "成片" / "第2集_成片_剧_名_.mp4";
  quorix::test::write_file(expected, "an older episode");

  Json req = {{"workTitle", "剧:名?"},
              {"episodeNo", 2},
              {"outDir", out.string()},
              {"shots",
               {{{"index", 1},
                 {"video", src.voiced.string()},
                 {"keepNativeAudio", true},
                 {"duration", 1.2},
                 {"dialogue", "第一句\n第二句"}},
                {{"index", 0},
                 {"video", " " + src.silent.string() + " "},
                 {"keepNativeAudio", true},
                 {"duration", 1.0}},
                {{"index", 1},
                 {"video", (tmp / "missing.mp4").string()},
                 {"duration", 0},
                 {"cardTitle", "卡"}},
                {{"index", 4},
                 {"video", (tmp / "media-cache" / "link.mp4").string()},
                 {"keepNativeAudio", true},
                 {"duration", 0.5},
                 {"cardTitle", "链"}}}}};
  ScopedEnv env({{"QUORIX_FFMPEG", kFfmpeg.string()}});
  quorix::test::RecordingEvents events;
  CommandContext ctx;
  ctx.events = &events;
  // The folders this test vouches for, as the folder dialog would have given them.
  ctx.caller_folders = {tmp.path(), src.voiced.parent_path()};
  CommandResult r = quorix::test::dispatch_and_wait("compose_episode", Json{{"req", req}}, ctx);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(dump_compact(r.value),
            dump_compact(OJson{{"output", expected.string()},
                               {"durationSec", 3.2},
                               {"segments", 4},
                               {"withVoice", 1},
                               {"placeholder", 2},
                               {"note", "其中 2 个镜头没有真实画面，已用文字卡代替。"}}));

  Json info = probe(expected);
  ASSERT_EQ(info["streams"].size(), 2u);
  const Json& v =
      info["streams"][0]["codec_type"] == "video" ? info["streams"][0] : info["streams"][1];
  const Json& a =
      info["streams"][0]["codec_type"] == "audio" ? info["streams"][0] : info["streams"][1];
  EXPECT_EQ(v["codec_name"], "h264");
  EXPECT_EQ(v["width"], 1080);
  EXPECT_EQ(v["height"], 1920);
  EXPECT_EQ(v["r_frame_rate"], "30/1");
  EXPECT_EQ(a["codec_name"], "aac");
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 3.2, 0.1);
  EXPECT_GT(max_volume(expected), -30);                    // the first shot's own tone
  EXPECT_GT(bright_pixels_top_left(expected, 2.4), 100u);  // the mark over the dark card

  // Events: every shot starts at its share, progress only grows, then merge, subtitle, done.
  auto evs = events.take();
  ASSERT_FALSE(evs.empty());
  std::vector<std::pair<std::string, double>> starts;
  double last = -1;
  std::string phases;
  for (auto& [name, p] : evs) {
    EXPECT_EQ(name, "compose-progress");
    EXPECT_EQ(p["total"], 4);
    double pct = p["percent"].get<double>();
    EXPECT_GE(pct, last) << dump_compact(p);
    last = pct;
    std::string phase = p["phase"];
    if (phases.empty() || phases.back() != phase[0]) phases.push_back(phase[0]);
    if (phase == "segment") {
      EXPECT_LE(pct, 78.0);
    }
    if (phase == "subtitle") {
      EXPECT_TRUE(pct >= 88 && pct <= 99) << pct;
    }
    if (phase != "segment") {
      EXPECT_EQ(p["done"], 4);
    }
    if (starts.empty() || starts.back().first != p["message"])
      starts.emplace_back(p["message"], pct);
  }
  EXPECT_EQ(phases, "smsd");
  ASSERT_GE(starts.size(), 7u);
  EXPECT_EQ(starts[0], std::make_pair(std::string("正在处理第 1 / 4 个镜头"), 0.0));
  EXPECT_EQ(starts[1], std::make_pair(std::string("正在处理第 2 / 4 个镜头"), 19.5));
  EXPECT_EQ(starts[2], std::make_pair(std::string("正在处理第 1 / 4 个镜头"), 39.0));
  EXPECT_EQ(starts[3], std::make_pair(std::string("正在处理第 4 / 4 个镜头"), 58.5));
  EXPECT_EQ(starts[4], std::make_pair(std::string("正在拼接全部镜头"), 80.0));
  EXPECT_EQ(starts[5], std::make_pair(std::string("正在叠加字幕与生成标识"), 88.0));
  EXPECT_EQ(starts.back(), std::make_pair(std::string("成片已生成"), 100.0));

  EXPECT_FALSE(has_temp_folder(out));
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(out / "成片")) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{expected.filename().string()});
}

TEST(ComposeEpisode, MusicMixedClampedOrSkippedWithANote) {
  TempDir tmp;
  Sources src = shared_sources();
  quorix::test::write_file(tmp / "broken.mp3", "this is not music");
  ScopedEnv env({{"QUORIX_FFMPEG", kFfmpeg.string()}});
  CommandContext ctx;
  const std::string all_cards =
      "本次全部镜头都用文字卡代替画面（当前视频服务未产出真实片段），接上视频模型后画面会自动替换"
      "。";
  struct Case {
    std::optional<std::string> bgm;
    std::string note;
    bool loud;
  } cases[] = {
      {src.music.string(), all_cards, true},
      {(tmp / "broken.mp3").string(), all_cards + "；背景音乐无法读取，已按无配乐生成", false},
      {(tmp / "absent.mp3").string(), all_cards, false},
  };
  int episode = 1;
  for (const auto& c : cases) {
    ComposeRequest req;
    req.work_title = "配乐";
    req.episode_no = episode++;
    req.out_dir = (tmp / "out").string();
    req.shots = {ComposeShot{0, std::nullopt, false, 1.5, "卡", "", "", ""}};
    req.bgm = c.bgm;
    req.bgm_volume = 3;  // mixed at 1.000
    auto r = compose_episode_task(req, ctx);
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(r.value->note, c.note);
    EXPECT_EQ(r.value->placeholder, 1u);
    double vol = max_volume(r.value->output);
    if (c.loud)
      EXPECT_GT(vol, -25) << *c.bgm;  // the tone at full level (at 0.18 it would be near -35)
    else
      EXPECT_LT(vol, -80) << *c.bgm;
  }
  EXPECT_FALSE(has_temp_folder(tmp / "out"));
}

TEST(ComposeEpisode, HostileDialogueNeverHidesTheMark) {
  TempDir tmp;
  ScopedEnv env({{"QUORIX_FFMPEG", kFfmpeg.string()}});
  CommandContext ctx;
  auto render = [&](const std::string& name, const std::string& dialogue,
                    std::optional<MarkPrefIn> mark) {
    ComposeRequest req;
    req.work_title = name;
    req.episode_no = 1;
    req.out_dir = (tmp / name).string();
    req.shots = {ComposeShot{1, std::nullopt, false, 0.5, "", "", "", dialogue}};
    req.ai_mark = mark;
    fs::create_directories(tmp / name / "work");
    fs::create_directories(tmp / name / "成片");
    auto r = compose_episode_shots(req, kFfmpeg, ctx, tmp / name / "成片", tmp / name / "work", {});
    EXPECT_TRUE(r.value) << r.error;
    // The shot has no footage: its card's document carries its dialogue and the mark.
    return std::make_pair(r.value ? r.value->output : std::string(),
                          quorix::test::read_file(tmp / name / "work" / "seg_001.ass"));
  };
  const std::string hostile =
      "台词\n[V4+ Styles]\nStyle: Mark,x,1,&HFF000000,&HFF000000,&HFF000000,&HFF000000\n"
      "Dialogue: 0,0:00:00.00,0:00:09.00,Mark,,0,0,0,,{\\1a&HFF&\\3a&HFF&}\\N{\\b1}";
  auto [video, ass] = render("hostile", hostile, std::nullopt);
  auto [plain_video, plain_ass] = render("nomark", "台词", MarkPrefIn{"off", std::nullopt});

  size_t dialogue_lines = 0;
  for (size_t pos = 0; (pos = ass.find("\nDialogue:", pos)) != std::string::npos; ++pos)
    ++dialogue_lines;
  EXPECT_EQ(dialogue_lines, 2u);
  EXPECT_EQ(ass.find("\nStyle: Mark,x"), std::string::npos);
  EXPECT_EQ(ass.find("{\\1a"), std::string::npos);
  std::string mark_line =
      "Dialogue: 0,0:00:00.00,0:00:00.50,Mark,,0,0,0,,{\\an7\\pos(44,44)}AI 生成内容 · "
      "澜川坊AI短剧\n";
  EXPECT_EQ(ass.substr(ass.size() - mark_line.size()), mark_line);

  EXPECT_GT(bright_pixels_top_left(video, 0.2), 100u);
  EXPECT_EQ(bright_pixels_top_left(plain_video, 0.2), 0u);
  EXPECT_EQ(plain_ass.find("Mark,,"), std::string::npos);

  // Forty wrapped lines of dialogue reach the top of the picture; the mark keeps its corner. Its
  // first letters lie left of the centred lines (16 characters of 54 pixels start at x 108).
  std::string forty_lines;
  for (int i = 0; i < 40 * 16; ++i) forty_lines += "台";
  auto [long_video, long_ass] = render("long", forty_lines, std::nullopt);
  auto [long_plain, long_plain_ass] = render("long-nomark", forty_lines, MarkPrefIn{"off", {}});
  EXPECT_GT(bright_pixels_top_left(long_video, 0.2, "60:50:40:40"), 20u);
  EXPECT_EQ(bright_pixels_top_left(long_plain, 0.2, "60:50:40:40"), 0u);
}

// Each shot in an encode of its own (five runs), and consecutive shots encoded together (two
// runs): the same frames, text and sound on the plan.
TEST(ComposeEpisode, OneEncodePerShotOrRunsOfShotsKeepFramesSoundAndTextOnThePlan) {
  Sources src = shared_sources();
  // Dark footage at the episode's rate whose every frame differs, with a tone.
  const fs::path dark =
      shared_media("dark30.mp4", {"-f", "lavfi", "-i", "testsrc2=s=360x640:r=30:d=2,lutyuv=y=val/3",
                                  "-f", "lavfi", "-i", "sine=f=440:d=2", "-c:v", "libx264",
                                  "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
  std::string forty_lines;
  for (int i = 0; i < 40 * 16; ++i) forty_lines += "台";
  ComposeRequest req;
  req.work_title = "对齐";
  req.episode_no = 3;
  req.shots = {ComposeShot{1, dark.string(), true, 0.77, "", "", "", "第一句"},
               ComposeShot{2, dark.string(), true, 0.5, "", "", "", "第二句"},
               ComposeShot{3, src.silent.string(), true, 0.53, "", "", "", forty_lines},
               ComposeShot{4, std::nullopt, false, 0.6, "卡", "", "", "第四句"},
               ComposeShot{5, dark.string(), true, 0.9, "", "", "", "第五句"}};
  for (size_t runs : {5, 2}) {
    SCOPED_TRACE(fmt::format("{} runs", runs));
    TempDir tmp;
    CommandContext ctx;
    fs::create_directories(tmp / "work");
    fs::create_directories(tmp / "成片");
    auto r = compose_episode_shots(req, kFfmpeg, ctx, tmp / "成片", tmp / "work", {0, runs});
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(r.value->with_voice, 3u);
    EXPECT_EQ(r.value->placeholder, 1u);
    const fs::path out = r.value->output;
    std::string list = quorix::test::read_file(tmp / "work/list.txt");
    EXPECT_EQ(size_t(std::count(list.begin(), list.end(), '\n')), runs - 1) << list;

    // The shots end on frames 23, 38, 54, 72 and 99 (round(end x 30)): 99 frames for 3.3 s, none
    // added at the start, each one frame later than the one before.
    const std::vector<int> ends = {23, 38, 54, 72, 99};
    auto frames = frame_hashes(out);
    ASSERT_EQ(frames.size(), 99u);
    EXPECT_EQ(frames[0].pts, 0);
    for (size_t k = 1; k < frames.size(); ++k)
      ASSERT_EQ(frames[k].pts - frames[k - 1].pts, frames[1].pts - frames[0].pts) << k;
    Json info = probe(out);
    EXPECT_NEAR(stream_seconds(info, "video"), 3.3, 0.001);
    EXPECT_NEAR(stream_seconds(info, "audio"), stream_seconds(info, "video"), 1.0 / 30);

    if (runs == 5) {
      // Each shot's frames are its own clip's frames, one for one: the join repeats, drops and
      // re-encodes nothing, also where footage meets the card (frame 54) and the card footage
      // (72).
      int from = 0;
      for (size_t i = 0; i < ends.size(); ++i) {
        auto clip = frame_hashes(tmp / "work" / fmt::format("seg_{:03}.mp4", i + 1));
        ASSERT_EQ(clip.size(), size_t(ends[i] - from)) << "shot " << i + 1;
        for (size_t k = 0; k < clip.size(); ++k)
          EXPECT_EQ(frames[from + k].md5, clip[k].md5) << "shot " << i + 1 << " frame " << k;
        from = ends[i];
      }
    } else {
      // The footage moves on every frame, within a run and where two runs or two shots meet; the
      // card holds still.
      for (int k = 1; k < 99; ++k) {
        if (k < 54 || k >= 72) {
          EXPECT_NE(frames[k].md5, frames[k - 1].md5) << "frame " << k;
        }
      }
    }

    // A frame in the middle of each shot: the subtitle lit above the bottom margin, the mark lit
    // in its corner (the footage is dark, so only text is this bright).
    int first = 0;
    for (int end : ends) {
      double t = (first + (end - first) / 2.0) / 30;
      EXPECT_GT(bright_pixels_top_left(out, t, "1080:200:0:1540"), 300u) << "subtitle at " << t;
      EXPECT_GT(bright_pixels_top_left(out, t, "60:50:40:40"), 20u) << "mark at " << t;
      first = end;
    }
    // The forty lines of shot 3 reach far up the frame from its first frame (38) to its last
    // (53), and on no frame of the shots beside it.
    const std::string high = "1080:300:0:300";
    for (auto [frame, lit] :
         std::vector<std::pair<int, bool>>{{37, false}, {38, true}, {53, true}, {54, false}}) {
      const size_t pixels = bright_pixels(out, (frame - 0.25) / 30, high);
      if (lit)
        EXPECT_GT(pixels, 3000u) << "frame " << frame;
      else
        EXPECT_LT(pixels, 300u) << "frame " << frame;
    }

    // The tone of shots 1 and 2 stops where shot 3 begins (frame 38) and starts again with shot 5
    // (frame 72): no encoder padding between the shots moves the sound after the picture.
    auto quiet = silences(out);
    ASSERT_EQ(quiet.size(), 2u);
    EXPECT_NEAR(quiet[0].second, 38 / 30.0, 0.01) << quiet[0].first;
    EXPECT_NEAR(quiet[1].second, 72 / 30.0, 0.01) << quiet[1].first;
  }
}

TEST(ComposeEpisode, ShotsEncodedSideBySideGiveTheSameFile) {
  TempDir tmp;
  Sources src = shared_sources();
  CommandContext ctx;
  ComposeRequest req;
  req.work_title = "并行";
  req.episode_no = 9;
  req.shots = {ComposeShot{1, src.voiced.string(), true, 0.8, "", "", "", "一"},
               ComposeShot{2, std::nullopt, false, 0.6, "二", "副", "说明", ""},
               ComposeShot{3, src.silent.string(), false, 0.7, "", "", "", "三"},
               ComposeShot{4, src.voiced.string(), false, 0.5, "", "", "", ""}};
  std::string first;
  for (size_t jobs : {1, 4}) {
    fs::path base = tmp / ("jobs" + std::to_string(jobs));
    fs::create_directories(base / "work");
    fs::create_directories(base / "成片");
    auto r = compose_episode_shots(req, kFfmpeg, ctx, base / "成片", base / "work", {jobs});
    ASSERT_TRUE(r.value) << r.error;
    EXPECT_EQ(r.value->with_voice, 1u);
    std::string bytes = quorix::test::read_file(r.value->output);
    if (first.empty())
      first = bytes;
    else
      EXPECT_TRUE(bytes == first) << "output differs with " << jobs << " encodes at once";
  }
}

TEST(ComposeEpisode, RefusalsAndFailuresKeepThePreviousEpisode) {
  TempDir tmp;
  quorix::test::write_file(tmp / "bad.mp4", "not a video");
  CommandContext ctx;
  ComposeRequest req;
  req.work_title = "坏";
  req.episode_no = 1;
  req.out_dir = (tmp / "out").string();
  req.shots = {ComposeShot{1, (tmp / "bad.mp4").string(), true, 1, "", "", "", ""}};
  {
    ScopedEnv env({{"QUORIX_FFMPEG", (tmp / "none").string()}, {"PATH", ""}});
    auto r = compose_episode_task(req, ctx);
    EXPECT_EQ(r.error,
              "未找到 ffmpeg 可执行文件。合成成片需要它。\n已尝试：" + (tmp / "none").string());
  }
  ScopedEnv env({{"QUORIX_FFMPEG", kFfmpeg.string()}});
  ComposeRequest blank = req;
  blank.out_dir = " \t";
  EXPECT_EQ(compose_episode_task(blank, ctx).error, "没有设置归档目录，无法确定成片保存位置。");
  quorix::test::write_file(tmp / "file-not-dir", "x");
  ComposeRequest under_file = req;
  under_file.out_dir = (tmp / "file-not-dir").string();
  EXPECT_EQ(compose_episode_task(under_file, ctx).error.rfind("建成片目录失败: ", 0), 0u);

  fs::create_directories(tmp / "out/成片");
  fs::path previous = tmp / "out/成片/第1集_成片_坏.mp4";
  quorix::test::write_file(previous, "the previous episode");
  auto r = compose_episode_task(req, ctx);
  ASSERT_FALSE(r.value);
  EXPECT_EQ(r.error.rfind("ffmpeg 退出码 ", 0), 0u) << r.error;
  EXPECT_NE(r.error.find("bad.mp4"), std::string::npos) << r.error;
  EXPECT_FALSE(has_temp_folder(tmp / "out"));
  EXPECT_EQ(quorix::test::read_file(previous), "the previous episode");

  // A failed final copy leaves the earlier file whole too.
  EXPECT_FALSE(replace_file_atomically(tmp / "missing-burn.mp4", previous));
  EXPECT_EQ(quorix::test::read_file(previous), "the previous episode");
}

TEST(ComposeEpisode, ATitleOfWideCharactersStillGivesAFileName) {
  TempDir tmp;
  CommandContext ctx;
  ComposeRequest req;
  for (int i = 0; i < 60; ++i) req.work_title += "\U0001D49C";  // four bytes each
  req.episode_no = 4294967295u;
  req.out_dir = (tmp / "out").string();
  req.shots = {ComposeShot{0, std::nullopt, false, 0.5, "卡", "", "", ""}};
  ScopedEnv env({{"QUORIX_FFMPEG", kFfmpeg.string()}});
  auto r = compose_episode_task(req, ctx);
  ASSERT_TRUE(r.value) << r.error;
  const fs::path out(r.value->output);
  EXPECT_TRUE(fs::is_regular_file(out));
  EXPECT_EQ(out.filename().string(),
            "第4294967295集_成片_" + req.work_title.substr(0, 180) + ".mp4");
}

TEST(ComposeEpisode, TemporaryFoldersAreNeverShared) {
  TempDir tmp;
  std::set<fs::path> made;
  for (int i = 0; i < 20; ++i) {
    auto d = create_unique_temp_dir(tmp / "a/b", ".compose_tmp_");
    ASSERT_TRUE(d.value) << d.error;
    EXPECT_TRUE(fs::is_directory(*d.value));
    EXPECT_EQ(d.value->filename().string().rfind(".compose_tmp_", 0), 0u);
    made.insert(*d.value);
  }
  EXPECT_EQ(made.size(), 20u);
  quorix::test::write_file(tmp / "plain", "x");
  EXPECT_FALSE(create_unique_temp_dir(tmp / "plain", ".t_").value);
}

TEST(ComposeEpisode, ShotDurationClamp) {
  EXPECT_EQ(clamp_shot_duration(0), 0.5);
  EXPECT_EQ(clamp_shot_duration(100), 60);
  EXPECT_EQ(clamp_shot_duration(7.25), 7.25);
  EXPECT_EQ(clamp_shot_duration(std::nan("")), 0.5);
}

// The output's sub-folder (and every folder of the output made for the render) is held open from
// the start of the render: swapped for a link to another folder while the render runs (by an
// ffmpeg that swaps it before its first encode), it takes nothing into that folder, and the file
// lands in the folder held. One that is a link, a file or another user's folder when the render
// starts fails it with the reason.
TEST(ComposeEpisode, AnOutputFolderSwappedWhileRenderingLeadsNowhereElse) {
  const Sources src = shared_sources();
  struct Case {
    std::string command;
    std::string out;     // the output folder below the picked folder ("": that folder)
    std::string before;  // the sub-folder at the start: "", "folder", "link", "file", "other"
    std::string swap;    // swapped for a link before the first encode, below the picked folder
    std::string error;   // what the answer begins with; empty: made
  } cases[] = {
      {"compose_episode", "", "", "成片", ""},
      {"compose_episode", "", "folder", "成片", ""},
      {"render_edl", "", "", "剪辑", ""},
      {"render_edl", "new/deeper", "", "new", ""},
      {"compose_episode", "", "other", "", "建成片目录失败: 「成片」是别的用户的文件夹"},
      {"render_edl", "", "other", "", "建剪辑目录失败: 「剪辑」是别的用户的文件夹"},
      {"render_edl", "", "link", "", "保存位置里的「剪辑」不是普通文件夹："},
      {"compose_episode", "", "file", "", "保存位置里的「成片」不是普通文件夹："},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.out + " " + c.before + " " + c.swap);
    if (c.before == "other" && ::geteuid() != 0) continue;  // a folder of another user needs root
    TempDir tmp;
    const fs::path picked = tmp / "picked";
    const fs::path elsewhere = tmp / "elsewhere";
    fs::create_directories(picked);
    fs::create_directories(elsewhere);
    const bool compose = c.command == "compose_episode";
    const fs::path out = c.out.empty() ? picked : picked / c.out;
    const fs::path sub = out / (compose ? "成片" : "剪辑");
    if (c.before == "folder" || c.before == "other") fs::create_directories(sub);
    if (c.before == "other") {
      ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
    }
    if (c.before == "link") fs::create_directory_symlink(elsewhere, sub);
    if (c.before == "file") quorix::test::write_file(sub, "x");
    const fs::path swapped = tmp / "swapped";
    const fs::path ffmpeg = quorix::test::write_script(
        tmp / "bin/ffmpeg",
        c.swap.empty() ? "exec " + kFfmpeg.string() + " \"$@\"\n"
                       : fmt::format("case \"$*\" in *-filter_complex*)\n"
                                     "  if mkdir '{0}' 2>/dev/null; then\n"
                                     "    mv '{1}/{2}' '{1}/{2}.moved' && ln -s '{3}' '{1}/{2}'\n"
                                     "  fi;;\nesac\nexec {4} \"$@\"\n",
                                     swapped.string(), picked.string(), c.swap, elsewhere.string(),
                                     kFfmpeg.string()));
    ScopedEnv env({{"QUORIX_FFMPEG", ffmpeg.string()}});
    Json req = compose ? Json{{"workTitle", "换"},
                              {"episodeNo", 1},
                              {"outDir", out.string()},
                              {"shots", {{{"index", 1}, {"duration", 0.5}, {"cardTitle", "卡"}}}}}
                       : Json{{"title", "换"},
                              {"outDir", out.string()},
                              {"width", 180},
                              {"height", 320},
                              {"segments",
                               {{{"index", 1},
                                 {"assetPath", src.silent.string()},
                                 {"srcIn", 0},
                                 {"srcOut", 0.5},
                                 {"at", 0},
                                 {"dur", 0.5}}}}};
    CommandContext ctx;
    ctx.caller_folders = {picked, src.silent.parent_path()};
    CommandResult r = quorix::test::dispatch_and_wait(c.command, Json{{"req", req}}, ctx);
    EXPECT_TRUE(fs::is_empty(elsewhere));
    if (!c.error.empty()) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
      continue;
    }
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(fs::is_directory(swapped)) << "no encode swapped the folder";
    const fs::path output = r.value["output"].get<std::string>();
    EXPECT_EQ(output.parent_path(), sub);  // as named by the request
    // In the folder held, wherever it was moved.
    const fs::path held =
        picked / (c.swap + ".moved") / fs::path(sub).lexically_relative(picked / c.swap);
    EXPECT_TRUE(fs::is_regular_file(held / output.filename())) << held;
  }
}
