// Edit rendering with the real ffmpeg on small clips made from lavfi sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "media_checks.h"
#include "test_support.h"
#include "video_compose/ass.h"
#include "video_compose/edl_render.h"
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

bool has_temp_folder(const fs::path& out_dir) {
  for (auto& e : fs::directory_iterator(out_dir))
    if (e.path().filename().string().rfind(".edl_tmp_", 0) == 0) return true;
  return false;
}

// Dark footage whose every frame differs, with a tone (2 s, 30 fps).
fs::path dark_footage() {
  return shared_media(
      "dark30.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=360x640:r=30:d=2,lutyuv=y=val/3", "-f", "lavfi", "-i",
       "sine=f=440:d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
}

// Landscape footage without sound (5 s, 30 fps).
fs::path silent_footage() {
  return shared_media("silent.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x180:r=30:d=5", "-c:v",
                                     "libx264", "-preset", "ultrafast"});
}

}  // namespace

TEST(EdlRenderFfmpeg, SegmentGapSegmentAtTwoSpeedsInBothOrientations) {
  TempDir tmp;
  const fs::path voiced =
      shared_media("voiced.mp4", {"-f", "lavfi", "-i", "testsrc2=s=360x640:r=25:d=3", "-f", "lavfi",
                                  "-i", "sine=f=440:d=3", "-c:v", "libx264", "-preset", "ultrafast",
                                  "-c:a", "aac", "-shortest"});
  const fs::path silent = silent_footage();
  ScopedEnv env({{"QUORIX_FFMPEG", kFfmpeg.string()}});

  // The answer is the length made, on the frame grid: 4.5 s is 112.5 frames at 25 fps, made 113.
  struct Case {
    int width, height, fps;
    int want_w, want_h;
    std::string want_rate;
    double want_seconds;
  } cases[] = {{1280, 720, 25, 1280, 720, "25/1", 4.52}, {0, 0, 0, 1080, 1920, "30/1", 4.5}};
  for (const auto& c : cases) {
    Json req = {{"title", "剪:辑"},
                {"outDir", (tmp / "archive").string()},
                {"width", c.width},
                {"height", c.height},
                {"fps", c.fps},
                {"totalDur", 4.5},
                {"segments",
                 {{{"index", 1},
                   {"assetPath", voiced.string()},
                   {"srcIn", 0.5},
                   {"srcOut", 1.5},
                   {"at", 0},
                   {"dur", 2},
                   {"speed", 0.5},
                   {"filter", "Warm"},
                   {"transitionIn", "fade"},
                   {"transDur", 0.5},
                   {"text", "第一段"}},
                  {{"index", 2},
                   {"assetPath", silent.string()},
                   {"srcIn", 0},
                   {"srcOut", 3},
                   {"at", 3},
                   {"dur", 1.5},
                   {"speed", 2},
                   {"volume", 2},
                   {"text", "第二段"}}}},
                {"fillers", {{{"at", 2}, {"dur", 1}}}}};
    quorix::test::RecordingEvents events;
    CommandContext ctx;
    ctx.events = &events;
    // The folders this test vouches for, as the folder dialog would have given them.
    ctx.caller_folders = {tmp.path(), voiced.parent_path(), silent.parent_path()};
    CommandResult r = quorix::test::dispatch_and_wait("render_edl", Json{{"req", req}}, ctx);
    ASSERT_TRUE(r.ok) << r.error;
    RenderEdlRequest parsed = read_render_edl_request(req);
    fs::path expected = tmp / "archive" / "剪辑" / edl_output_name(parsed);
    EXPECT_EQ(expected.filename().string().rfind("剪_辑_剪辑_", 0), 0u);
    EXPECT_EQ(dump_compact(r.value), dump_compact(OJson{{"output", expected.string()},
                                                        {"durationSec", c.want_seconds},
                                                        {"segments", 2},
                                                        {"fillers", 1},
                                                        {"note", "1 处空隙已用黑场填充"}}));
    Json info = probe(expected);
    const Json& v =
        info["streams"][0]["codec_type"] == "video" ? info["streams"][0] : info["streams"][1];
    EXPECT_EQ(v["width"], c.want_w);
    EXPECT_EQ(v["height"], c.want_h);
    EXPECT_EQ(v["r_frame_rate"], c.want_rate);
    EXPECT_EQ(info["streams"].size(), 2u);
    EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), c.want_seconds, 0.005);
    EXPECT_FALSE(has_temp_folder(tmp / "archive"));

    // The items' messages in item order (an item that ends before the one ahead of it is not
    // named), the percent never going back.
    const std::vector<std::string> order = {"正在处理第 1 / 3 段", "正在补第 1 处空隙",
                                            "正在处理第 3 / 3 段"};
    std::string phases, tail;
    double last = -1;
    size_t at = 0;
    for (auto& [name, p] : events.take()) {
      std::string phase = p["phase"];
      if (phases.empty() || phases.back() != phase[0]) phases.push_back(phase[0]);
      EXPECT_GE(p["percent"].get<double>(), last);
      last = p["percent"].get<double>();
      std::string m = p["message"];
      if (phase == "segment") {
        auto it = std::find(order.begin(), order.end(), m);
        ASSERT_NE(it, order.end()) << m;
        EXPECT_GE(size_t(it - order.begin()), at) << m;
        at = size_t(it - order.begin());
      } else if (tail.find(m) == std::string::npos) {
        tail += m + "|";
      }
    }
    EXPECT_EQ(phases, "smsd");
    EXPECT_EQ(tail, "正在拼接片段|正在叠加字幕与生成标识|成片已生成|");
  }
}

TEST(EdlRenderFfmpeg, SubtitlesAndMarkFollowTheClampedLengths) {
  TempDir tmp;
  const fs::path src = shared_media("src.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x180:r=30:d=2",
                                                "-c:v", "libx264", "-preset", "ultrafast"});
  quorix::test::write_file(tmp / "noise.mp3", "not music");
  RenderEdlRequest req;
  req.title = "短";
  req.out_dir = (tmp / "out").string();
  req.width = 320;
  req.height = 180;
  EdlSegmentIn a;
  a.index = 1;
  a.asset_path = src.string();
  a.at = 0;
  a.dur = 0.01;  // encoded as 0.05 s
  a.text = "一闪";
  EdlSegmentIn b = a;
  b.index = 2;
  b.at = 0.01;
  b.dur = 1;
  b.text = "第二段\n两行";
  req.segments = {a, b};
  req.bgm = (tmp / "noise.mp3").string();
  auto timeline = build_edl_timeline(req);
  ASSERT_TRUE(timeline.value) << timeline.error;
  fs::create_directories(tmp / "work");
  fs::create_directories(tmp / "out/剪辑");
  CommandContext ctx;
  // One encode per item on any machine (with fewer encoders, consecutive items share a run), so
  // each item's clip can be read on its own.
  auto r = render_edl_timeline(*timeline.value, kFfmpeg, ctx, tmp / "work", req, tmp / "out/剪辑",
                               EdlOptions{2});
  ASSERT_TRUE(r.value) << r.error;
  EXPECT_EQ(r.value->note, "背景音乐无法读取，已按无配乐生成");
  // Each segment burns its own text and the mark, timed on the frame grid: 0.05 s is two frames
  // at 30 fps, and the second segment ends on frame 32 (1.05 s).
  const std::string mark = ",Mark,,0,0,0,,{\\an7\\pos(44,44)}AI 生成内容 · 澜川坊AI短剧\n";
  std::string first = quorix::test::read_file(tmp / "work/seg_001.ass");
  std::string second = quorix::test::read_file(tmp / "work/seg_002.ass");
  EXPECT_NE(first.find("\nDialogue: 0,0:00:00.00,0:00:00.07,Sub,,0,0,0,,一闪\n"
                       "Dialogue: 0,0:00:00.00,0:00:00.07" +
                       mark),
            std::string::npos)
      << first;
  EXPECT_NE(second.find("\nDialogue: 0,0:00:00.00,0:00:01.00,Sub,,0,0,0,,第二段\\N两行\n"
                        "Dialogue: 0,0:00:00.00,0:00:01.00" +
                        mark),
            std::string::npos)
      << second;
  EXPECT_NE(first.find("PlayResX: 1080\nPlayResY: 1920\n"), std::string::npos);
  EXPECT_TRUE(fs::exists(tmp / "work/seg_001.mp4"));
  EXPECT_TRUE(fs::exists(tmp / "work/seg_002.mp4"));
}

TEST(EdlRenderFfmpeg, OneEncodePerItemKeepsFramesSoundAndTextOnThePlan) {
  TempDir tmp;
  const fs::path dark = dark_footage();
  RenderEdlRequest req;
  req.title = "对齐";
  req.out_dir = (tmp / "out").string();
  req.width = 540;
  req.height = 960;
  EdlSegmentIn a;
  a.index = 1;
  a.asset_path = dark.string();
  a.at = 0;
  a.dur = 0.7;
  a.text = "甲";
  EdlSegmentIn b = a;
  b.index = 2;
  b.at = 1.2;
  b.dur = 0.6;
  b.speed = 2;
  b.filter = "warm";
  b.text = "乙";
  req.segments = {a, b};
  req.fillers = {EdlFillerIn{0.7, 0.5}};
  auto timeline = build_edl_timeline(req);
  ASSERT_TRUE(timeline.value) << timeline.error;
  fs::create_directories(tmp / "work");
  fs::create_directories(tmp / "out/剪辑");
  CommandContext ctx;
  // One encode per item on any machine, so each item's clip can be read on its own.
  auto r = render_edl_timeline(*timeline.value, kFfmpeg, ctx, tmp / "work", req, tmp / "out/剪辑",
                               EdlOptions{3});
  ASSERT_TRUE(r.value) << r.error;
  const fs::path out = r.value->output;

  // The items end on frames 21, 36 and 54; every frame is its item's own clip frame.
  auto frames = frame_hashes(out);
  ASSERT_EQ(frames.size(), 54u);
  EXPECT_EQ(frames[0].pts, 0);
  for (size_t k = 1; k < frames.size(); ++k)
    ASSERT_EQ(frames[k].pts - frames[k - 1].pts, frames[1].pts - frames[0].pts) << k;
  const std::vector<std::pair<std::string, int>> clips = {
      {"seg_001.mp4", 21}, {"gap_002.mp4", 36}, {"seg_003.mp4", 54}};
  int from = 0;
  for (const auto& [name, end] : clips) {
    auto clip = frame_hashes(tmp / "work" / name);
    ASSERT_EQ(clip.size(), size_t(end - from)) << name;
    for (size_t k = 0; k < clip.size(); ++k)
      EXPECT_EQ(frames[from + k].md5, clip[k].md5) << name << " frame " << k;
    from = end;
  }
  Json info = probe(out);
  EXPECT_NEAR(stream_seconds(info, "video"), 1.8, 0.001);
  EXPECT_NEAR(stream_seconds(info, "audio"), 1.8, 1.0 / 30);

  // The mark on every item, the gap's black included; the subtitles on the segments only.
  for (const auto& [t, subtitle] : {std::pair{0.35, true}, {0.95, false}, {1.5, true}}) {
    EXPECT_GT(bright_pixels(out, t, "30:25:20:20"), 5u) << "mark at " << t;
    size_t lit = bright_pixels(out, t, "540:100:0:770");
    if (subtitle)
      EXPECT_GT(lit, 30u) << "subtitle at " << t;
    else
      EXPECT_EQ(lit, 0u) << "no subtitle at " << t;
  }

  // The gap's silence lies exactly under its frames.
  auto detect =
      run_ffmpeg_capture(kFfmpeg, {"-hide_banner", "-i", out.string(), "-af",
                                   "silencedetect=n=-50dB:d=0.1", "-vn", "-f", "null", "-"});
  auto at = [&](const std::string& key) {
    auto pos = detect.err.find(key);
    return pos == std::string::npos ? -1.0 : std::stod(detect.err.substr(pos + key.size()));
  };
  EXPECT_NEAR(at("silence_start: "), 0.7, 0.01);
  EXPECT_NEAR(at("silence_end: "), 1.2, 0.01);
}

TEST(EdlRenderFfmpeg, FailuresLeaveNoTemporaryFolder) {
  TempDir tmp;
  CommandContext ctx;
  RenderEdlRequest req;
  req.title = "缺";
  req.out_dir = (tmp / "out").string();
  EdlSegmentIn a;
  a.index = 1;
  a.asset_path = "  " + (tmp / "missing.mp4").string() + " ";
  a.dur = 1;
  req.segments = {a};
  auto r = render_edl(req, kFfmpeg, ctx);
  EXPECT_EQ(r.error, "第 1 段的素材找不到：" + (tmp / "missing.mp4").string());
  EXPECT_TRUE(fs::is_directory(tmp / "out/剪辑"));
  EXPECT_FALSE(has_temp_folder(tmp / "out"));

  req.segments[0].asset_path = tmp.path().string();  // a folder is not a source
  EXPECT_EQ(render_edl(req, kFfmpeg, ctx).error, "第 1 段的素材找不到：" + tmp.path().string());
  req.segments[0].asset_path = " ";
  EXPECT_EQ(render_edl(req, kFfmpeg, ctx).error, "第 1 段没有素材地址");

  // Sources that would give a clip without pictures: refused before the join, never reported
  // as a render of the requested length.
  const std::string two =
      shared_media("two.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x180:r=30:d=2", "-f", "lavfi",
                               "-i", "sine=d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                               "aac", "-shortest"})
          .string();
  const std::string tone =
      shared_media("tone.m4a", {"-f", "lavfi", "-i", "sine=d=2", "-c:a", "aac"}).string();
  struct Case {
    std::string asset;
    double src_in;
    std::string error;
  } cases[] = {
      {two, 10, "第 1 段的入点 10.000 秒超出了素材的长度 2.000 秒"},
      {two, 2, "第 1 段的入点 2.000 秒超出了素材的长度 2.000 秒"},
      {two, 1.99, "第 1 段没有渲染出画面：入点 1.990 秒已在素材的结尾"},  // after the last frame
      {tone, 0, "第 1 段的素材没有画面：" + tone},
  };
  for (const auto& c : cases) {
    req.segments[0].asset_path = c.asset;
    req.segments[0].src_in = c.src_in;
    EXPECT_EQ(render_edl(req, kFfmpeg, ctx).error, c.error) << c.src_in;
    EXPECT_FALSE(has_temp_folder(tmp / "out"));
  }
  req.segments[0].asset_path = two;
  req.segments[0].src_in = 1.5;  // within the source: rendered, its last frame held
  auto inside = render_edl(req, kFfmpeg, ctx);
  ASSERT_TRUE(inside.value) << inside.error;
  EXPECT_EQ(probe(inside.value->output)["streams"].size(), 2u);

  // Without ffmpeg the command answers the lookup text before anything else, even for no segments.
  ScopedEnv env({{"QUORIX_FFMPEG", (tmp / "none").string()}, {"PATH", ""}});
  auto res = quorix::test::dispatch_and_wait(
      "render_edl", Json{{"req", {{"title", "x"}, {"outDir", " "}, {"segments", Json::array()}}}},
      ctx);
  EXPECT_EQ(res.error,
            "未找到 ffmpeg 可执行文件。合成成片需要它。\n已尝试：" + (tmp / "none").string());
}

namespace {

using Colour = std::array<double, 3>;

// The mean red, green and blue of each crop ("w:h:x:y") of the first frame each picture graph
// makes from `file` at 0.5 s, all from one decode: per graph, per crop. A graph is the picture
// part of a segment's graph, "[0:v]...[v]"; ffmpeg runs in `dir`, where the graphs find their
// tables.
std::vector<std::vector<Colour>> mean_colours(const fs::path& file,
                                              const std::vector<std::string>& graphs,
                                              const std::vector<std::string>& crops,
                                              const fs::path& dir) {
  std::string filter = fmt::format("[0:v]split={}", graphs.size());
  for (size_t g = 0; g < graphs.size(); ++g) filter += fmt::format("[in{}]", g);
  std::vector<std::string> outputs;
  for (size_t g = 0; g < graphs.size(); ++g) {
    std::string picture = graphs[g].substr(0, graphs[g].find(';'));
    EXPECT_EQ(picture.rfind("[0:v]", 0), 0u) << picture;
    EXPECT_EQ(picture.substr(picture.size() - 3), "[v]") << picture;
    picture = fmt::format("[in{}]", g) + picture.substr(5, picture.size() - 8);
    filter += fmt::format(";{},split={}", picture, crops.size());
    for (size_t c = 0; c < crops.size(); ++c) filter += fmt::format("[s{}_{}]", g, c);
    for (size_t c = 0; c < crops.size(); ++c) {
      filter += fmt::format(";[s{0}_{1}]crop={2}[c{0}_{1}]", g, c, crops[c]);
      const fs::path raw = dir / fmt::format("{}_{}.rgb", g, c);
      outputs.insert(outputs.end(), {"-map", fmt::format("[c{}_{}]", g, c), "-frames:v", "1",
                                     "-pix_fmt", "rgb24", "-f", "rawvideo", "-y", raw.string()});
    }
  }
  std::vector<std::string> args = {"-hide_banner",
                                   "-loglevel",
                                   "error",
                                   "-threads",
                                   "1",
                                   "-ss",
                                   "0.5",
                                   "-i",
                                   file.string(),
                                   "-filter_complex_threads",
                                   "1",
                                   "-filter_complex",
                                   filter};
  args.insert(args.end(), outputs.begin(), outputs.end());
  auto r = run_ffmpeg_capture(kFfmpeg, args, dir);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<Colour>> out(graphs.size(), std::vector<Colour>(crops.size()));
  for (size_t g = 0; g < graphs.size(); ++g)
    for (size_t c = 0; c < crops.size(); ++c) {
      const std::string bytes = quorix::test::read_file(dir / fmt::format("{}_{}.rgb", g, c));
      EXPECT_FALSE(bytes.empty()) << "graph " << g << " crop " << crops[c];
      Colour sum{};
      for (size_t k = 0; k < bytes.size(); ++k) sum[k % 3] += static_cast<unsigned char>(bytes[k]);
      const double pixels = std::max<double>(double(bytes.size()) / 3, 1);
      out[g][c] = {sum[0] / pixels, sum[1] / pixels, sum[2] / pixels};
    }
  return out;
}

}  // namespace

// Each look, applied at the source's size before the picture is scaled to the frame, gives the
// colours of the look applied to the frame itself: on the picture and on the border around a
// source of another shape, for bright and for dark footage (the warm and cool looks act on the
// shadows), sped up as well. Every look of one source and speed, and its reference, comes from
// one decode.
TEST(EdlRenderFfmpeg, LooksAtTheSourceSizeKeepTheFramesColours) {
  const fs::path portrait =
      shared_media("looks-portrait.mp4", {"-f", "lavfi", "-i", "testsrc2=s=360x640:r=30:d=1",
                                          "-c:v", "libx264", "-preset", "ultrafast"});
  const fs::path dark = shared_media(
      "looks-dark.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=1,lutyuv=y=val/3", "-c:v",
                         "libx264", "-preset", "ultrafast"});
  const fs::path large =
      shared_media("looks-large.mp4", {"-f", "lavfi", "-i", "testsrc2=s=1280x720:r=30:d=1", "-c:v",
                                       "libx264", "-preset", "ultrafast"});
  const std::map<std::string, std::string> looks = {
      {"warm", "eq=saturation=1.06,colorbalance=rs=.07:gs=.01:bs=-.07"},
      {"cool", "colorbalance=rs=-.06:gs=.01:bs=.07"},
      {"vivid", "eq=saturation=1.35:contrast=1.08"},
      {"bw", "hue=s=0"},
      {"film", "eq=contrast=1.12:saturation=0.88,colorbalance=rs=.04:gs=.01:bs=-.03"}};
  struct Case {
    fs::path source;
    std::uint32_t width, height;
    std::vector<std::string> crops;  // the whole frame, then the border where there is one
  } cases[] = {{portrait, 540, 960, {"540:960:0:0"}},
               {dark, 540, 960, {"540:960:0:0", "540:300:0:0"}},
               {large, 540, 960, {"540:960:0:0", "540:300:0:0"}}};
  TempDir tmp;
  for (const auto& [name, look] : looks) ASSERT_TRUE(write_look_table(tmp.path(), name)) << name;
  for (const auto& c : cases) {
    for (double speed : {1.0, 1.5}) {
      // Per look: the segment's graph, then the look applied to the frame itself.
      std::vector<std::string> graphs, names;
      for (const auto& [name, look] : looks) {
        EdlSegmentIn seg;
        seg.filter = name;
        seg.speed = speed;
        auto graph = edl_segment_filter_graph(seg, 1, c.width, c.height, 30, false);
        ASSERT_TRUE(graph.value) << graph.error;
        graphs.push_back(*graph.value);
        graphs.push_back(fmt::format(
            "[0:v]scale={0}:{1}:force_original_aspect_ratio=decrease,pad={0}:{1}:(ow-iw)/2:(oh-ih)/"
            "2:color=0x0b0b0e,setsar=1,{2},setpts=PTS/{3:.6f},fps=30,format=yuv420p[v]",
            c.width, c.height, look, speed));
        names.push_back(name);
      }
      auto colours = mean_colours(c.source, graphs, c.crops, tmp.path());
      for (size_t l = 0; l < names.size(); ++l)
        for (size_t k = 0; k < c.crops.size(); ++k) {
          const Colour& got = colours[2 * l][k];
          const Colour& want = colours[2 * l + 1][k];
          for (int ch = 0; ch < 3; ++ch)
            EXPECT_NEAR(got[ch], want[ch], 1.5)
                << names[l] << " on " << c.source.filename() << " x" << speed << " crop "
                << c.crops[k] << " channel " << ch;
        }
    }
  }
}

// More items than encoders: consecutive items share one encode, and each keeps its frames on the
// plan, its own text, the mark and its sound; a failure inside a run names its item.
TEST(EdlRenderFfmpeg, RunsOfConsecutiveItemsKeepEachItemsFramesTextAndSound) {
  TempDir tmp;
  const fs::path dark = dark_footage();
  const fs::path silent = silent_footage();
  RenderEdlRequest req;
  req.title = "成组";
  req.out_dir = (tmp / "out").string();
  req.width = 540;
  req.height = 960;
  auto segment = [&](std::uint32_t index, const fs::path& src, double at, double dur,
                     const char* text) {
    EdlSegmentIn s;
    s.index = index;
    s.asset_path = src.string();
    s.at = at;
    s.dur = dur;
    s.text = text;
    return s;
  };
  EdlSegmentIn sped = segment(3, dark, 1.2, 0.6, "乙");
  sped.speed = 2;
  sped.filter = "warm";
  EdlSegmentIn faded = segment(4, silent, 1.8, 0.5, "丙");
  faded.transition_in = "fade";
  faded.trans_dur = 0.2;
  req.segments = {segment(1, dark, 0, 0.7, "甲"), sped, faded, segment(6, dark, 2.7, 0.5, "丁")};
  req.fillers = {EdlFillerIn{0.7, 0.5}, EdlFillerIn{2.3, 0.4}};
  auto timeline = build_edl_timeline(req);
  ASSERT_TRUE(timeline.value) << timeline.error;
  fs::create_directories(tmp / "work");
  fs::create_directories(tmp / "out/剪辑");
  CommandContext ctx;
  auto r = render_edl_timeline(*timeline.value, kFfmpeg, ctx, tmp / "work", req, tmp / "out/剪辑",
                               EdlOptions{2});
  ASSERT_TRUE(r.value) << r.error;
  const fs::path out = r.value->output;
  // Six items in two encodes.
  std::string list = quorix::test::read_file(tmp / "work/list.txt");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;

  // The items end on frames 21, 36, 54, 69, 81 and 96; no frame is repeated or missing where two
  // items meet, within a run or between runs.
  auto frames = frame_hashes(out);
  ASSERT_EQ(frames.size(), 96u);
  for (size_t k = 1; k < frames.size(); ++k)
    ASSERT_EQ(frames[k].pts - frames[k - 1].pts, frames[1].pts - frames[0].pts) << k;
  const std::vector<std::pair<int, int>> footage = {{0, 21}, {36, 54}, {54, 69}, {81, 96}};
  for (const auto& [from, to] : footage)
    for (int k = from + 1; k < to; ++k)
      EXPECT_NE(frames[k].md5, frames[k - 1].md5) << "frame " << k;
  for (int k : {36, 54, 81}) EXPECT_NE(frames[k].md5, frames[k - 1].md5) << "join at " << k;

  // The mark on every item; each segment's own subtitle, none on the gaps.
  for (const auto& [t, subtitle] : {std::pair{0.35, true},
                                    {0.95, false},
                                    {1.5, true},
                                    {2.05, true},
                                    {2.5, false},
                                    {2.95, true}}) {
    EXPECT_GT(bright_pixels(out, t, "30:25:20:20"), 5u) << "mark at " << t;
    size_t lit = bright_pixels(out, t, "540:100:0:770");
    if (subtitle)
      EXPECT_GT(lit, 30u) << "subtitle at " << t;
    else
      EXPECT_EQ(lit, 0u) << "no subtitle at " << t;
  }

  // The sound: as long as the picture, silent exactly under the first gap and from the silent
  // source through the second gap.
  Json info = probe(out);
  EXPECT_NEAR(stream_seconds(info, "video"), 3.2, 0.001);
  EXPECT_NEAR(stream_seconds(info, "audio"), 3.2, 1.0 / 30);
  auto detect =
      run_ffmpeg_capture(kFfmpeg, {"-hide_banner", "-i", out.string(), "-af",
                                   "silencedetect=n=-50dB:d=0.1", "-vn", "-f", "null", "-"});
  std::vector<double> starts, ends;
  for (size_t pos = 0; (pos = detect.err.find("silence_start: ", pos)) != std::string::npos; ++pos)
    starts.push_back(std::stod(detect.err.substr(pos + 15)));
  for (size_t pos = 0; (pos = detect.err.find("silence_end: ", pos)) != std::string::npos; ++pos)
    ends.push_back(std::stod(detect.err.substr(pos + 13)));
  ASSERT_EQ(starts.size(), 2u) << detect.err;
  ASSERT_GE(ends.size(), 1u) << detect.err;
  // (The detector reports the end of a silence up to a few milliseconds late.)
  EXPECT_NEAR(starts[0], 0.7, 0.01);
  EXPECT_NEAR(ends[0], 1.2, 0.015);
  EXPECT_NEAR(starts[1], 1.8, 0.01);
  if (ends.size() > 1) {
    EXPECT_NEAR(ends[1], 2.7, 0.015);
  }

  // A segment inside a run that gives no picture, or whose source is missing, is named.
  const std::string two =
      shared_media("two.mp4", {"-f", "lavfi", "-i", "testsrc=s=320x180:r=30:d=2", "-f", "lavfi",
                               "-i", "sine=d=2", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                               "aac", "-shortest"})
          .string();
  struct Case {
    std::string asset;
    double src_in;
    std::string error;
  } cases[] = {
      {two, 1.99, "第 3 段没有渲染出画面：入点 1.990 秒已在素材的结尾"},
      {(tmp / "missing.mp4").string(), 0, "第 3 段的素材找不到：" + (tmp / "missing.mp4").string()},
  };
  for (const auto& c : cases) {
    RenderEdlRequest bad = req;
    bad.segments[1].asset_path = c.asset;
    bad.segments[1].src_in = c.src_in;
    EXPECT_EQ(render_edl(bad, kFfmpeg, ctx, EdlOptions{1}).error, c.error) << c.asset;
    EXPECT_FALSE(has_temp_folder(tmp / "out"));
  }
}

namespace {

// Beeps of 1 kHz at half scale, 0.1 s on and 0.1 s off from the very first sample, on the left,
// over a steady tone of 200 Hz at a fifth of full scale on the right, with pictures (4 s). The
// sound at 256 kb/s, where the encoding spreads less than 0.02 of a beep into the silence before
// it (at 128 kb/s up to 0.04).
fs::path beep_footage() {
  return shared_media(
      "beeps.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=180x320:r=30:d=4", "-f", "lavfi", "-i",
       "aevalsrc='if(lt(mod(t,0.2),0.1),0.5*sin(2*PI*1000*t),0)|0.2*sin(2*PI*200*t)':s=44100:d=4",
       "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-b:a", "256k", "-shortest"});
}

// The file's sound at 44.1 kHz: the samples of its left and of its right channel.
struct StereoSound {
  std::vector<float> left, right;
};
StereoSound sound_samples(const fs::path& file) {
  auto r = run_ffmpeg_capture(
      kFfmpeg, {"-hide_banner", "-loglevel", "error", "-threads", "1", "-i", file.string(), "-map",
                "0:a", "-ac", "2", "-ar", "44100", "-f", "f32le", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<float> both(r.out.size() / sizeof(float));
  std::memcpy(both.data(), r.out.data(), both.size() * sizeof(float));
  StereoSound sound;
  for (size_t k = 0; k + 1 < both.size(); k += 2) {
    sound.left.push_back(both[k]);
    sound.right.push_back(both[k + 1]);
  }
  return sound;
}

// The loudest of samples[from, to) and where it is.
std::pair<float, size_t> loudest(const std::vector<float>& samples, size_t from, size_t to) {
  std::pair<float, size_t> top{0.0f, from};
  for (size_t k = from; k < to; ++k)
    if (std::fabs(samples[k]) > top.first) top = {std::fabs(samples[k]), k};
  return top;
}

}  // namespace

// Each segment's sound lies on its own samples: it is heard from the segment's first sample
// (cut at zero, within the source's first second and past it) and up to its cut, slowed down or
// sped up too (the tone under the beeps sounds to 2 ms before the cut, where the fade into the
// gap has taken it down to 40 %), and not after it, where the gap that follows stays silent (no
// beep running on into it, no click where the two meet); nothing of the source past its out-point
// is heard before the cut (a beep just after the out-point stays out of the segment's last
// 30 ms). All the cases in one render: each segment after a gap of its own.
TEST(EdlRenderFfmpeg, EachSegmentsSoundStartsOnItsFirstSampleAndStopsAtItsCut) {
  const fs::path beeps = beep_footage();
  struct Case {
    const char* what;
    double src_in, dur, speed;
    bool quiet_before_cut = false;  // no beep in the source for the segment's last 30 ms
  } cases[] = {
      {"cut at zero", 0, 0.5, 1},
      {"cut within the first second", 0.05, 0.4, 1},
      {"cut past the first second", 1.0, 0.5, 1},
      {"half speed, cut in a beep", 0.05, 0.4, 0.5},
      {"double speed, cut in a beep", 1.234, 0.4, 2},
      {"double speed from zero", 0, 0.4, 2},
      {"half speed, out-point just before a beep", 1.0, 0.4, 0.5, true},
      {"half speed within the first second, out-point just before a beep", 0.6, 0.4, 0.5, true},
      {"double speed, out-point just before a beep", 1.0, 0.4, 2, true},
      {"one and a half times the speed, out-point just before a beep", 1.0, 0.4, 1.5, true},
      {"half speed, out-point at the source's end", 3.8, 0.4, 0.5, true},
  };
  constexpr double kGap = 0.3;
  TempDir tmp;
  RenderEdlRequest req;
  req.title = "声";
  req.out_dir = (tmp / "out").string();
  req.width = 180;
  req.height = 320;
  double at = 0;
  for (const auto& c : cases) {
    req.fillers.push_back(EdlFillerIn{at, kGap});
    at += kGap;
    EdlSegmentIn seg;
    seg.index = std::uint32_t(req.segments.size() + 1);
    seg.asset_path = beeps.string();
    seg.src_in = c.src_in;
    seg.src_out = c.src_in + c.dur * c.speed;
    seg.at = at;
    seg.dur = c.dur;
    seg.speed = c.speed;
    req.segments.push_back(seg);
    at += c.dur;
  }
  req.fillers.push_back(EdlFillerIn{at, kGap});
  CommandContext ctx;
  auto r = render_edl(req, kFfmpeg, ctx);
  ASSERT_TRUE(r.value) << r.error;
  const StereoSound sound = sound_samples(r.value->output);
  const std::vector<float>& beep = sound.left;
  const std::vector<float>& tone = sound.right;
  // Every length is a whole number of frames: 1470 samples each.
  auto sample = [](double t) { return size_t(std::lround(t * 30)) * 1470; };
  for (size_t i = 0; i < req.segments.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const size_t from = sample(req.segments[i].at);
    const size_t cut = sample(req.segments[i].at + req.segments[i].dur);
    const size_t gap_end = sample(req.segments[i].at + req.segments[i].dur + kGap);
    ASSERT_GE(beep.size(), gap_end);
    size_t first = from;
    while (first < cut && std::fabs(beep[first]) < 0.05f) ++first;
    EXPECT_LE(first - from, 44u) << "first beep heard " << first - from << " samples late";
    // The tone's up to the last AAC frame before the next segment, where that segment's start
    // (the tone at any phase) is encoded.
    for (const auto& [channel, end] :
         {std::pair{&beep, gap_end}, std::pair{&tone, gap_end - 1024}}) {
      const auto [after, heard] = loudest(*channel, cut, end);
      EXPECT_LT(after, 0.02f) << "sound " << heard - cut << " samples past the cut";
    }
    // The tone in every 2.5 ms (half its period, which holds one of its peaks) of the last 30 ms,
    // up to 2 ms (88 samples) before the cut.
    for (size_t w = cut - 1323; w + 110 <= cut - 88; w += 22) {
      const float level = loudest(tone, w, w + 110).first;
      EXPECT_GT(level, 0.04f) << "the tone at " << level << " " << cut - w
                              << " samples before the cut";
      if (level <= 0.04f) break;
    }
    if (!cases[i].quiet_before_cut) continue;
    const auto [before, heard] = loudest(beep, cut - 1323, cut);
    EXPECT_LT(before, 0.02f) << "a beep " << cut - heard << " samples before the cut";
  }
}
