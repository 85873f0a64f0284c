// Edit rendering without ffmpeg: the timeline checks at their boundaries, the segment filter
// graphs, the output-name signature, the transition note, and the folders the render commands
// may reach.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/command.h"
#include "lib/picked_folders.h"
#include "test_support.h"
#include "video_compose/edl_render.h"

namespace fs = std::filesystem;
using namespace quorix;
using namespace quorix::video_compose;

namespace {

EdlSegmentIn seg(double at, double dur, std::uint32_t index = 1) {
  EdlSegmentIn s;
  s.index = index;
  s.asset_path = "/m/a.mp4";
  s.src_out = dur;
  s.at = at;
  s.dur = dur;
  return s;
}

RenderEdlRequest request(std::vector<EdlSegmentIn> segments, std::vector<EdlFillerIn> fillers = {},
                         double total = 0) {
  RenderEdlRequest r;
  r.title = "t";
  r.out_dir = "/tmp/nowhere";
  r.segments = std::move(segments);
  r.fillers = std::move(fillers);
  r.total_dur = total;
  return r;
}

RenderEdlRequest sized(std::uint32_t fps, std::uint32_t width, std::uint32_t height) {
  auto r = request({seg(0, 1)});
  r.fps = fps;
  r.width = width;
  r.height = height;
  return r;
}

std::string check(const RenderEdlRequest& r) {
  auto t = build_edl_timeline(r);
  return t.value ? "" : t.error;
}

const std::string kUnmade = "剪辑表做不出计划的长度：";

const std::string kGapTail =
    " 秒没被覆盖 —— 缺口必须由渲染计划显式给出，否则 ffmpeg 的 concat "
    "会把它静默吃掉（成片凭空变短）";

}  // namespace

TEST(EdlRenderCheck, TextsAtTheirBoundaries) {
  struct Case {
    RenderEdlRequest req;
    std::string want;
  } cases[] = {
      {request({}, {{0, 1}}), "时间轴上一段都没有，先点「还原」再导出。"},
      {[] {
         auto r = request({});
         r.out_dir = " ";
         return r;
       }(),
       "时间轴上一段都没有，先点「还原」再导出。"},
      {[] {
         auto r = request({seg(0, 1)});
         r.out_dir = "   ";
         return r;
       }(),
       "没有找到可保存的位置（归档目录还没就绪）。"},
      {request({seg(0, 3), seg(3.0005, 1)}), ""},
      {request({seg(0, 3), seg(3.002, 1)}), "时间轴在 3.000 秒处有 0.002" + kGapTail},
      {request({seg(1, 2)}), "时间轴在 0.000 秒处有 1.000" + kGapTail},
      {request({seg(0, 3), seg(2, 4)}), "时间轴在 2.000 秒处发生重叠，请先「贴齐」再导出"},
      {request({seg(0, 3), seg(1, 1)}), "时间轴在 1.000 秒处发生重叠，请先「贴齐」再导出"},
      {request({seg(0, 3), seg(2.9995, 1)}), ""},
      {request({seg(0, 3), seg(5, 5)}, {{3, 2}}), ""},
      {request({seg(0, 10)}, {}, 10.04), ""},
      {request({seg(0, 10)}, {}, 10.06),
       "剪辑表自相矛盾：各段合计 10.000 秒，但总时长写的是 10.060 秒"},
      {request({seg(0, 10)}, {}, 9.9),
       "剪辑表自相矛盾：各段合计 10.000 秒，但总时长写的是 9.900 秒"},
      {request({seg(-2, 3)}), ""},
      {request({seg(std::nan(""), 3)}), ""},
      {sized(1'000'000, 0, 0), "帧率 1000000 不在 1–120 之间"},
      {sized(120, 4096, 16), ""},
      {sized(30, 4097, 1920), "画面尺寸 4097×1920 不在每边 16–4096 像素之间"},
      {sized(30, 1080, 15), "画面尺寸 1080×15 不在每边 16–4096 像素之间"},
      // Plans the encodes cannot make as long as asked.
      {request({seg(0, 1)}, {{1, 100000}}),
       kUnmade + "计划 100001.000 秒，只能做出 601.000 秒：第 1 处空隙长 100000.000 秒，每处只能在 "
                 "0.05–600 秒之间"},
      {request({seg(0, 3700)}),
       kUnmade + "计划 3700.000 秒，只能做出 3600.000 秒：第 1 段长 3700.000 秒，每段只能在 "
                 "0.05–3600 秒之间"},
      {request({seg(0, 3600)}, {{3600, 600}}), ""},
      {request({seg(0, 3600.05)}), ""},  // within the tolerance: made 0.05 s shorter
      {request({seg(0, 1), seg(1, std::nan(""))}),
       kUnmade + "计划 1.000 秒，只能做出 2.000 秒：第 2 段的时长不是有效数字，每段只能在 "
                 "0.05–3600 秒之间"},
      {request({seg(0, 0.01), seg(0.01, 0.01), seg(0.02, 0.01), seg(0.03, 0.01), seg(0.04, 0.01)}),
       kUnmade +
           "计划 0.050 秒，只能做出 0.267 秒：第 1 段长 0.010 秒，每段只能在 0.05–3600 秒之间"},
      {request({seg(0, 0.01), seg(0.01, 1)}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.req), c.want);
}

TEST(EdlRenderCheck, TimelineOrderDefaultsAndTotal) {
  auto r = request({seg(4, 0, 2), seg(0, 4, 1)}, {{4, 1}});
  r.height = 720;
  auto t = build_edl_timeline(r);
  ASSERT_TRUE(t.value) << t.error;
  EXPECT_EQ(t.value->width, 1080u);
  EXPECT_EQ(t.value->height, 720u);
  EXPECT_EQ(t.value->fps, 30u);
  ASSERT_EQ(t.value->items.size(), 3u);
  EXPECT_EQ(t.value->items[0].segment->index, 1u);
  EXPECT_EQ(t.value->items[1].segment->index,
            2u);  // a segment stays ahead of a filler at the same time
  EXPECT_EQ(t.value->items[2].segment, nullptr);
  EXPECT_DOUBLE_EQ(t.value->covered, 5);
  EXPECT_DOUBLE_EQ(t.value->target_total, 5);
  const auto neg_req = request({seg(-2, 3)});
  auto neg = build_edl_timeline(neg_req);
  EXPECT_EQ(neg.value->items[0].at, 0);
}

TEST(EdlRenderCheck, RefusedRequestsCreateNothing) {
  quorix::test::TempDir tmp;
  auto r = request({seg(0, 3), seg(2, 4)});
  r.out_dir = (tmp / "out").string();
  CommandContext ctx;
  auto res = render_edl(r, "/usr/bin/ffmpeg", ctx);
  EXPECT_EQ(res.error, "时间轴在 2.000 秒处发生重叠，请先「贴齐」再导出");
  EXPECT_FALSE(fs::exists(tmp / "out"));
}

// The looks that shift the colour of the shadows get a colour table of 33 steps a side, red
// changing fastest: black takes 0.7 of the shift, a dark grey (lightness 0.25) 0.58 of it, white
// none; the other looks get no table, and an unknown one is refused as the graph refuses it.
TEST(EdlRenderCheck, LookTables) {
  quorix::test::TempDir tmp;
  struct Case {
    const char* look;
    const char* file;  // empty: no table
    const char* black;
    const char* dark_grey;  // 4/32 each
  } cases[] = {
      {"warm", "look_warm.cube", "0.049000 0.007000 0.000000", "0.165768 0.130824 0.084232"},
      {" Cool ", "look_cool.cube", "0.000000 0.007000 0.049000", "0.090056 0.130824 0.165768"},
      {"film", "look_film.cube", "0.028000 0.007000 0.000000", "0.148296 0.130824 0.107528"},
      {"vivid", "", "", ""},
      {"bw", "", "", ""},
      {"none", "", "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(write_look_table(tmp.path(), c.look)) << c.look;
    if (!*c.file) continue;
    const std::string text = quorix::test::read_file(tmp / c.file);
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(lines.size(), 1u + 33 * 33 * 33) << c.look;
    EXPECT_EQ(lines[0], "LUT_3D_SIZE 33");
    EXPECT_EQ(lines[1], c.black) << c.look;
    EXPECT_EQ(lines[1 + 4 * 33 * 33 + 4 * 33 + 4], c.dark_grey) << c.look;
    EXPECT_EQ(lines.back(), "1.000000 1.000000 1.000000") << c.look;
  }
  size_t tables = 0;
  for (const auto& entry : fs::directory_iterator(tmp.path())) tables += entry.is_regular_file();
  EXPECT_EQ(tables, 3u);
  EXPECT_EQ(write_look_table(tmp.path(), "sepia").error,
            "未知的画面滤镜预设「sepia」—— 合法值：none / warm / cool / vivid / bw / film");
}

TEST(EdlRenderCheck, SegmentFilterGraphs) {
  auto graph = [](EdlSegmentIn s) {
    auto g = edl_segment_filter_graph(s, 3, 1080, 1920, 30, true);
    return g.value ? *g.value : g.error;
  };
  const std::string head =
      "[0:v]scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/2:(oh-ih)/"
      "2:color=0x0b0b0e,setsar=1,";
  const std::string tail =
      "tpad=stop_mode=clone:stop_duration=90,format=yuv420p[v];[0:a]aformat=sample_fmts=fltp:"
      "channel_layouts=stereo";
  auto s = seg(0, 2);
  EXPECT_EQ(graph(s), head + "fps=30," + tail + ",apad,aresample=44100[a]");
  struct Case {
    std::optional<double> speed;
    std::string video, audio;
  } speeds[] = {
      {3, "setpts=PTS/3.000000,", ",atempo=2.0,atempo=1.500000"},
      {0.2, "setpts=PTS/0.200000,", ",atempo=0.5,atempo=0.5,atempo=0.800000"},
      {0.25, "setpts=PTS/0.250000,", ",atempo=0.5,atempo=0.500000"},
      {0.5, "setpts=PTS/0.500000,", ",atempo=0.500000"},
      {2, "setpts=PTS/2.000000,", ",atempo=2.000000"},
      {-1, "", ""},
      {std::nullopt, "", ""},
      {std::nan(""), "", ""},
  };
  for (const auto& c : speeds) {
    s.speed = c.speed;
    EXPECT_EQ(graph(s), head + c.video + "fps=30," + tail + c.audio + ",apad,aresample=44100[a]")
        << c.speed.value_or(-99);
  }
  s.speed = std::nullopt;
  s.volume = 7;
  EXPECT_NE(graph(s).find(",volume=4.0000,apad"), std::string::npos);
  s.volume = 1;
  EXPECT_EQ(graph(s).find("volume="), std::string::npos);
  s.volume = 0.5;
  EXPECT_NE(graph(s).find("stereo,volume=0.5000,apad"), std::string::npos);
  s.volume = std::nullopt;

  // A look is applied at the source's size (brought down to the frame when larger) on the
  // source padded to the frame's shape, then scaled to the frame; sped up, the frames are picked
  // first. The shift of the shadows is looked up in the look's table on RGB, and the picture is
  // back in YUV before it is scaled up.
  const std::string at_source =
      "[0:v]scale=w='if(gt(iw,1080)+gt(ih,1920),1080,iw)':h='if(gt(iw,1080)+gt(ih,1920),1920,ih)'"
      ":force_original_aspect_ratio=decrease,pad=w='max(iw,ceil(ih*1080/1920/2)*2)':"
      "h='max(ih,ceil(iw*1920/1080/2)*2)':x=(ow-iw)/2:y=(oh-ih)/2:color=0x0b0b0e,setsar=1,";
  const std::string to_frame = head.substr(5);
  s.filter = "  BW ";
  EXPECT_EQ(graph(s),
            at_source + "hue=s=0," + to_frame + "fps=30," + tail + ",apad,aresample=44100[a]");
  s.filter = "warm";
  const std::string warm =
      "eq=saturation=1.06,format=rgb24,format=gbrpf32le,lut3d=file=look_warm.cube,format=yuv420p,";
  EXPECT_NE(graph(s).find("setsar=1," + warm + "scale="), std::string::npos);
  s.speed = 2;
  EXPECT_EQ(graph(s).substr(0, graph(s).find("tpad")),
            "[0:v]setpts=PTS/2.000000,fps=30," + at_source.substr(5) + warm + to_frame);
  s.speed = 0.5;
  EXPECT_NE(graph(s).find(to_frame + "setpts=PTS/0.500000,fps=30,tpad"), std::string::npos);
  s.speed = std::nullopt;
  s.filter = "Sepia";
  EXPECT_EQ(graph(s),
            "未知的画面滤镜预设「sepia」—— 合法值：none / warm / cool / vivid / bw / film");
  s.filter = "none";
  s.speed = 1e-7;
  EXPECT_EQ(graph(s), "第 3 段的播放速度 1e-07 太小，无法渲染，请把速度调大后再导出");
  s.speed = 0.000001;
  EXPECT_NE(graph(s).find("setpts=PTS/0.000001"), std::string::npos);

  // Fade and dip: a fade-in of picture and sound; the length is bounded by the segment.
  EdlSegmentIn f = seg(0, 1);
  f.transition_in = " Fade ";
  f.trans_dur = 2;
  EXPECT_EQ(transition_fade_length(f), 1.0);
  EXPECT_NE(graph(f).find("fps=30,fade=t=in:st=0:d=1.000,tpad"), std::string::npos);
  EXPECT_NE(graph(f).find("stereo,afade=t=in:st=0:d=1.000,apad"), std::string::npos);
  f = seg(0, 0.01);
  f.transition_in = "dip";
  f.trans_dur = 0.02;
  EXPECT_EQ(transition_fade_length(f), 0.02);
  f.trans_dur = 0;
  EXPECT_EQ(transition_fade_length(f), std::nullopt);
  f.transition_in = "wipe";
  f.trans_dur = 0.4;
  EXPECT_EQ(transition_fade_length(f), std::nullopt);

  auto no_audio = edl_segment_filter_graph(seg(0, 1), 1, 1280, 720, 25, false);
  EXPECT_NE(no_audio.value->find("[1:a]aformat"), std::string::npos);
  EXPECT_NE(
      no_audio.value->find("scale=1280:720:force_original_aspect_ratio=decrease,pad=1280:720:"),
      std::string::npos);
}

TEST(EdlRenderCheck, DurationClamps) {
  EXPECT_EQ(edl_segment_duration(0.01), 0.05);
  EXPECT_EQ(edl_segment_duration(5000), 3600);
  EXPECT_EQ(edl_segment_duration(std::nan("")), 1.0);
  EXPECT_EQ(edl_filler_duration(1000), 600);
  EXPECT_EQ(edl_filler_duration(0), 0.05);
}

TEST(EdlRenderCheck, OutputNameSignature) {
  RenderEdlRequest r;
  r.title = "a/b";
  EdlSegmentIn s = seg(0, 2);
  s.asset_path = "/m/a.mp4?token=1";
  s.text = "你好";
  r.segments = {s};
  EXPECT_EQ(edl_plan_signature(r), "0x0@0|0.000S1:0.000-2.000@0.000x1.0000v1.0000|/m/a.mp4|你好");
  EXPECT_EQ(edl_output_name(r), "a_b_剪辑_b5cd6643.mp4");
  EXPECT_EQ(fnv1a32(""), 0x811c9dc5u);

  RenderEdlRequest with_filler = r;
  with_filler.fillers = {{2, 1.5}};
  EXPECT_EQ(edl_output_name(with_filler), "a_b_剪辑_2f097433.mp4");

  // Filters, transitions and music are not part of the name.
  RenderEdlRequest restyled = r;
  restyled.segments[0].filter = "film";
  restyled.segments[0].transition_in = "fade";
  restyled.segments[0].trans_dur = 0.5;
  restyled.bgm = "/m/music.mp3";
  EXPECT_EQ(edl_output_name(restyled), edl_output_name(r));

  RenderEdlRequest c;
  c.title = "";
  c.width = 1280;
  c.height = 720;
  c.fps = 25;
  c.total_dur = 4;
  EdlSegmentIn cs = seg(0, 1, 3);
  cs.src_in = 0.25;
  cs.src_out = 1.25;
  cs.speed = 0.5;
  cs.volume = 1.2;
  cs.asset_path = "https://cdn.example.com/c.mp4";
  c.segments = {cs};
  EXPECT_EQ(edl_plan_signature(c),
            "1280x720@25|4.000S3:0.250-1.250@0.000x0.5000v1.2000|https://cdn.example.com/c.mp4|");
  EXPECT_EQ(edl_output_name(c), "未命名_剪辑_4b8c157c.mp4");
}

TEST(EdlRenderCheck, TransitionNote) {
  auto a = seg(0, 1, 1), b = seg(1, 1, 2), c = seg(2, 1, 3), d = seg(3, 1, 4), e = seg(4, 1, 5);
  a.transition_in = "wipe";
  a.trans_dur = 0.4;
  b.transition_in = "Dissolve";
  b.trans_dur = 0.4;
  c.transition_in = " WIPE ";
  c.trans_dur = 0.4;
  d.transition_in = "zoom";
  d.trans_dur = 0;  // no length: nothing to note
  e.transition_in = "fade";
  e.trans_dur = 0.5;
  auto r = request({a, b, c, d, e});
  auto t = build_edl_timeline(r);
  ASSERT_TRUE(t.value);
  EXPECT_EQ(edl_transition_note(t.value->items),
            "转场 wipe / dissolve 按硬切处理（目前实现了 fade / dip "
            "的淡入；交叉溶解与划像需要改拼接架构）");
  const auto plain_req = request({seg(0, 1)});
  auto plain = build_edl_timeline(plain_req);
  EXPECT_EQ(edl_transition_note(plain.value->items), "");
}

// The render commands and clip diagnosis as the page reaches them: they write only inside the
// archive roots and picked folders (while each is still the folder picked) and read local media
// files only from those and the media cache, every path resolved; web inputs keep off this
// computer and the local network but for the service origin, and an address of the service's
// saved base the user has not trusted yet is refused in words that say so.
TEST(RenderCommandReach, OnlyTheArchivePickedFoldersAndTheCache) {
  test::TempDir home;
  CommandContext ctx;
  ctx.dirs = test::dirs_for_home(home.path());
  ctx.service_origin = [] { return std::string("http://127.0.0.1:8787"); };
  ctx.unconfirmed_base_reason = [](std::string_view url) {
    return url.rfind("http://127.0.0.1:8788/", 0) == 0 ? std::string("保存的地址还没有确认")
                                                       : std::string();
  };
  const fs::path picked = home / "disk/VELORA";
  const fs::path swapped = home / "disk/shared";
  const fs::path cache = ctx.dirs.app_local_data / "media-cache";
  fs::create_directories(picked);
  fs::create_directories(swapped);
  fs::create_directories(cache);
  fs::create_directories(home / ".ssh");
  fs::create_directories(home / "Private");
  remember_picked_folder(ctx.dirs, picked);
  remember_picked_folder(ctx.dirs, swapped);
  test::write_file(picked / "clip.mp4", test::kMp4Head);
  test::write_file(cache / "clip.mp4", test::kMp4Head);
  test::write_file(home / "secret.mp4", test::kMp4Head);
  test::write_file(home / "Private/holiday.mp4", test::kMp4Head);
  test::write_file(home / ".ssh/clip.mp4", test::kMp4Head);
  test::write_file(picked / "shot.mp4",
                   "#EXTM3U\n#EXTINF:2,\nfile://" + (home / "Private/holiday.mp4").string() + "\n");
  test::write_file(picked / "list.mp4", "ffconcat version 1.0\nfile '" +
                                            (home / "Private/holiday.mp4").string() + "'\n");
  fs::create_symlink(home / "secret.mp4", picked / "link.mp4");
  fs::create_symlink(home / ".ssh", picked / "esc");
  ASSERT_EQ(::mkfifo((picked / "fifo.mp4").c_str(), 0600), 0);
  // A picked folder later replaced by a link to the key folder.
  fs::remove(swapped);
  fs::create_directory_symlink(home / ".ssh", swapped);
  // Past the reach the commands look for ffmpeg, which is not there.
  test::ScopedEnv env({{"QUORIX_FFMPEG", (home / "none").string()}, {"PATH", ""}});
  const std::string no_ffmpeg = "未找到 ffmpeg 可执行文件。";

  const std::string out_refused = "保存位置不在归档目录或选择的文件夹之内：";
  const std::string in_refused = "素材不在归档目录、媒体缓存或选择的文件夹之内：";
  const std::string not_media = "素材不是图片、音频或视频文件：";
  const std::string local_web = "素材网址不能使用（不能读取本机或局域网的地址）：";
  const std::string unconfirmed_web = "素材网址不能使用（保存的地址还没有确认）：";
  struct Case {
    const char* command;
    fs::path out_dir;
    std::string media;
    std::string error;  // what the answer begins with
  } cases[] = {
      {"render_edl", home / ".ssh", (picked / "clip.mp4").string(), out_refused},
      {"render_edl", picked / "esc", (picked / "clip.mp4").string(), out_refused},
      {"render_edl", home.path(), (picked / "clip.mp4").string(),
       "不能保存到这里（不能使用主目录本身）"},
      {"render_edl", picked, (home / ".ssh/id_ed25519").string(), in_refused},
      {"render_edl", picked, (picked / "link.mp4").string(), in_refused},
      {"render_edl", picked, (picked / "fifo.mp4").string(), "素材不是普通文件："},
      {"render_edl", picked, "relative.mp4", "素材不是有效的绝对路径："},
      {"render_edl", picked, (picked / "list.mp4").string(), not_media},
      {"render_edl", picked, (swapped / "clip.mp4").string(), in_refused},
      {"render_edl", picked / "剪辑", (picked / "clip.mp4").string(), no_ffmpeg},
      {"render_edl", picked, (cache / "clip.mp4").string(), no_ffmpeg},
      {"render_edl", picked, "https://93.184.216.34/a.mp4", no_ffmpeg},
      {"compose_episode", home / ".ssh", (picked / "clip.mp4").string(), out_refused},
      {"compose_episode", swapped, (picked / "clip.mp4").string(), out_refused},
      {"compose_episode", picked, (home / "secret.mp4").string(), in_refused},
      {"compose_episode", picked, (picked / "shot.mp4").string(), not_media},
      {"compose_episode", picked, "http://127.0.0.1:9/internal-admin?delete=all", local_web},
      {"compose_episode", picked, "http://localhost:8787/a.mp4", local_web},
      {"compose_episode", picked, "http://127.0.0.1:8787/media/a.mp4", no_ffmpeg},
      {"compose_episode", picked, "http://127.0.0.1:8788/media/a.mp4", unconfirmed_web},
      {"render_edl", picked, "http://127.0.0.1:8788/media/a.mp4", unconfirmed_web},
      {"compose_episode", picked, (cache / "clip.mp4").string(), no_ffmpeg},
      // Clip diagnosis answers a refused clip as an invalid entry that says why.
      {"diagnose_clip", {}, "/etc/shadow", in_refused},
      {"diagnose_clip", {}, (home / "secret.mp4").string(), in_refused},
      {"diagnose_clip", {}, (home / "nothing-here.mp4").string(), in_refused},
      {"diagnose_clip", {}, (picked / "shot.mp4").string(), not_media},
      {"diagnose_clip", {}, (picked / "esc/clip.mp4").string(), in_refused},
      {"diagnose_clips", {}, (home / "Private/holiday.mp4").string(), in_refused},
      {"diagnose_clips", {}, "http://127.0.0.1:9/a.mp4", local_web},
      {"diagnose_clip", {}, "http://127.0.0.1:8788/media/a.mp4", unconfirmed_web},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.command, c.out_dir.string(), c.media));
    const std::string command = c.command;
    Json args;
    if (command == "render_edl")
      args = {{"req",
               {{"title", "t"},
                {"outDir", c.out_dir.string()},
                {"segments",
                 {{{"index", 1},
                   {"assetPath", c.media},
                   {"srcIn", 0},
                   {"srcOut", 1},
                   {"at", 0},
                   {"dur", 1}}}}}}};
    else if (command == "compose_episode")
      args = {{"req",
               {{"workTitle", "t"},
                {"episodeNo", 1},
                {"outDir", c.out_dir.string()},
                {"shots", {{{"index", 1}, {"video", c.media}, {"duration", 1}}}}}}};
    else if (command == "diagnose_clip")
      args = {{"path", c.media}};
    else
      args = {{"paths", {(picked / "clip.mp4").string(), c.media}}};
    // Clip diagnosis looks for ffmpeg first.
    std::optional<test::ScopedEnv> found;
    if (command.rfind("diagnose", 0) == 0)
      found.emplace(
          std::map<std::string, std::optional<std::string>>{{"QUORIX_FFMPEG", "/usr/bin/ffmpeg"}});
    auto r = test::dispatch_and_wait(command, args, ctx);
    if (command.rfind("diagnose", 0) == 0) {
      ASSERT_TRUE(r.ok) << r.error;
      const OJson& entry = command == "diagnose_clip" ? r.value : r.value.back();
      EXPECT_EQ(entry["suggest"]["verdict"], "invalid");
      const std::string why = entry["suggest"]["reasons"][0];
      EXPECT_EQ(why, c.error + c.media);
      continue;
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error.rfind(c.error, 0), 0u) << r.error;
  }
  for (const char* made : {"剪辑", "成片"}) {
    EXPECT_FALSE(fs::exists(home / ".ssh" / made)) << made;
    EXPECT_FALSE(fs::exists(picked / "esc" / made)) << made;
  }
}

// Two runs side by side, the first of three items: the whole follows the frames of every item,
// also those of a run's later items and of the second run, while the first item is still open.
TEST(EdlRenderCheck, RunsProgressFollowsEveryItemsFrames) {
  EditRunsProgress p({30, 30, 30, 60});
  struct Step {
    size_t item;
    double f;
    bool told;
    double whole;
    size_t open;
  } steps[] = {
      // the second run has made half of its 60 frames
      {3, 0.5, true, 0.2, 0},
      // a later item of the first run is done, the first is not
      {1, 1.0, true, 0.4, 0},
      // a fraction going back is ignored, too little is not told
      {1, 0.5, false, 0.4, 0},
      {0, 0.001, false, 0.4, 0},
      {0, 1.0, true, 0.6, 2},
      {2, 1.0, true, 0.8, 3},
      {3, 1.0, true, 1.0, 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << "item " << s.item << " at " << s.f);
    EXPECT_EQ(p.advance(s.item, s.f), s.told);
    EXPECT_NEAR(p.fraction(), s.whole, 1e-3);
    EXPECT_EQ(p.first_open(), s.open);
  }
  EXPECT_FALSE(p.advance(9, 1.0));
}
