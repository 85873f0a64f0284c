// Clip diagnosis without ffmpeg: reading its output, the interval rules, defects and verdicts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.h"
#include "trim_diag/clip_analysis.h"

namespace fs = std::filesystem;
using namespace quorix;
using namespace quorix::trim_diag;
using quorix::test::TempDir;

namespace {

// What ffmpeg 5.1 prints for an MP4 whose title tag imitates its own lines.
const char* kHostileProbe =
    "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'file:/clips/a.mp4':\n"
    "  Metadata:\n"
    "    major_brand     : isom\n"
    "    title           : x\n"
    "                    :   Duration: 01:00:00.00, start: 0.000000, bitrate: 1 kb/s\n"
    "                    :   Stream #0:1[0x2](und): Audio: aac (LC), 44100 Hz, mono, fltp\n"
    "                    : [freezedetect @ 0x1] lavfi.freezedetect.freeze_start: 1\n"
    "    encoder         : Lavf59.27.100\n"
    "  Duration: 00:00:05.00, start: 0.000000, bitrate: 355 kb/s\n"
    "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), "
    "320x240 [SAR 1:1 DAR 4:3], 274 kb/s, 29.97 fps, 30 tbr, 15360 tbn (default)\n"
    "    Metadata:\n"
    "      handler_name    : VideoHandler\n"
    "      title           : Audio: Stream #0:5: Audio: aac\n"
    "At least one output file must be specified\n";

// A plain portrait clip without sound in which only the length varies, so a verdict in the tables
// below follows from the length and the readings alone.
ProbeInfo probe(double u) {
  ProbeInfo p;
  p.duration = u;
  p.fps = 30;
  p.width = 1080;
  p.height = 1920;
  p.video_streams = 1;
  return p;
}

}  // namespace

// A number may carry a minus sign and may lack digits on one side of the point: ".5" is 0.5 and
// "7." is 7. A run that is no number, such as "1.2.3" or a lone "-", gives nothing at all instead
// of its readable start.
TEST(DiagScanKeyNumbers, Table) {
  struct Case {
    const char* text;
    const char* key;
    std::vector<double> want;
  } cases[] = {
      {"freeze_start: 1.5\nfreeze_start:2\n", "freeze_start:", {1.5, 2}},
      {"black_start:0 black_end:0.4 black_duration:0.4", "black_end:", {0.4}},
      {"a: -3 a:\t.5 a: 7.", "a:", {-3, 0.5, 7}},
      {"a: x a: 1.2.3 a: - a: . a:", "a:", {}},
      {"a:12abc", "a:", {12}},  // the run stops at the first other character
      {"silence_end: 3.5 | silence_duration: 1.2", "silence_end:", {3.5}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_key_numbers(c.text, c.key), c.want) << c.text;
}

TEST(DiagIntervals, PairingAndMerging) {
  using V = std::vector<Interval>;
  // A missing end is the clip's end; an end below its start is the start; extra ends are ignored.
  EXPECT_EQ(pair_detect_intervals({1, 4.2}, {2}, 5), (V{{1, 2}, {4.2, 5}}));
  // Ends are matched by position: 2.5 belongs to the first start although it lies before it, and 9
  // is not taken in its place. The result is an empty stretch at 3, not one that runs backwards.
  EXPECT_EQ(pair_detect_intervals({3}, {2.5, 9}, 5), (V{{3, 3}}));
  // An end without a start gives no stretch.
  EXPECT_EQ(pair_detect_intervals({}, {1}, 5), V{});

  struct Case {
    V in, want;
  } cases[] = {
      {{{1.00, 1.05}, {1.10, 1.50}}, {{1.00, 1.50}}},          // 0.05 s apart: one stretch
      {{{1.10, 1.50}, {1.00, 1.05}}, {{1.00, 1.50}}},          // sorted first
      {{{1.0, 2.0}, {2.09, 3.0}}, {{1.0, 2.0}, {2.09, 3.0}}},  // more than the gap apart
      {{{1.0, 3.0}, {1.5, 2.0}}, {{1.0, 3.0}}},                // contained: the larger end stays
      {{{2.0, 2.5}, {2.0, 2.2}, {0.5, 0.6}}, {{0.5, 0.6}, {2.0, 2.5}}},
  };
  // In the last row two stretches share the start 2.0 and the longer one absorbs the other, while
  // 0.5 to 0.6 moves to the front and stays apart.
  for (const auto& c : cases) EXPECT_EQ(merge_intervals(c.in), c.want);
}

// These digits end up in the reason texts, for instance in the percentage kept, so whole numbers
// must come without ".0".
TEST(DiagShortestDecimal, Table) {
  EXPECT_EQ(shortest_decimal(50), "50");
  EXPECT_EQ(shortest_decimal(-45), "-45");
  EXPECT_EQ(shortest_decimal(0.3), "0.3");
  EXPECT_EQ(shortest_decimal(45.5), "45.5");
  // As many digits as are needed to read back the same double, and no more; rounding to fewer
  // would change the value.
  EXPECT_EQ(shortest_decimal(100.0 / 3), "33.333333333333336");
  // Small values are written out in full; exponent form would be the shorter text here.
  EXPECT_EQ(shortest_decimal(0.00001), "0.00001");
}

TEST(DiagProbe, ReadsOnlyTheDurationAndStreamLines) {
  ProbeInfo p = parse_probe(kHostileProbe, "file:/clips/a.mp4");
  // The title claims an hour, but its lines are printed as continuations that begin with blanks
  // and a colon, so only the real duration line counts.
  EXPECT_DOUBLE_EQ(p.duration, 5.0);
  // The rate comes from the figure before "fps", not from the 30 before "tbr" beside it.
  EXPECT_DOUBLE_EQ(p.fps, 29.97);
  EXPECT_EQ(p.width, 320u);
  EXPECT_EQ(p.height, 240u);
  // Two imitations must fail here: the stream line within the file's title, and the video stream's
  // own title, which names an audio stream as well.
  EXPECT_FALSE(p.has_audio);
  EXPECT_EQ(p.video_streams, 1);
  EXPECT_EQ(p.audio_streams, 0);
  // Nor do the detector readings see the tag's imitation.
  EXPECT_EQ(parse_detector_lines(kHostileProbe, "file:/clips/a.mp4"), DetectorReadings{});
}

TEST(DiagProbe, AFileNameCannotStartALine) {
  // Each line feed in the name puts forged text at the start of a line, where a real duration,
  // stream or detector line would stand.
  std::string url =
      "file:/clips/x\n  Duration: 01:00:00.00, start: 0\n  Stream #0:1: Audio: aac\n"
      "[blackdetect @ 0x1] black_start:1 black_end:3\x01.mp4";
  std::string printed = url;
  // ".mp4" takes the last four characters, so the fifth from the end is the \x01. The parser is
  // given the unaltered url and must still recognise the name in this printed form.
  printed[printed.size() - 5] = '?';  // ffmpeg prints the control character as '?'
  // The name appears twice, in the input header and in a component's message further down, so
  // removing only its first appearance would let the second one through.
  std::string text = "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from '" + printed +
                     "':\n"
                     "  Duration: 00:00:02.50, start: 0.000000, bitrate: 355 kb/s\n"
                     "  Stream #0:0(und): Video: h264, yuv420p, 640x360, 25 fps, 25 tbr\n"
                     "[mov,mp4 @ 0x55aa] " +
                     printed + ": something\n";
  // A forged line taken as real would give 3600 s and an audio stream.
  ProbeInfo p = parse_probe(text, url);
  EXPECT_DOUBLE_EQ(p.duration, 2.5);
  EXPECT_FALSE(p.has_audio);
  EXPECT_EQ(p.audio_streams, 0);
  // The name's detector line claims black from 1 to 3 s; not a single reading may come of it.
  EXPECT_EQ(parse_detector_lines(text, url), DetectorReadings{});
}

TEST(DiagProbe, Table) {
  // The expected values are listed as duration, fps, width, height, has_audio, video_streams and
  // audio_streams. The whole record is compared, so a row also states what must stay at zero.
  struct Case {
    const char* name;
    std::string text;
    ProbeInfo want;
  };
  // The name in this header has to match the url given to parse_probe below.
  auto input = [](const std::string& body) { return "Input #0, mov, from 'file:/a':\n" + body; };
  // A time such as 00:01:02.50 becomes 62.5 s. In the row about sides, 8x8 is too small, 10000x20
  // too wide and "1k fps" is not read, so size and rate come from the second stream, 20x30 at 24
  // fps, while both streams are counted.
  std::vector<Case> cases = {
      {"audio and video",
       input("  Duration: 00:01:02.50, start: 0.000000, bitrate: 1 kb/s\n"
             "  Stream #0:0[0x1](und): Video: h264, yuv420p(tv, bt709), 1080x1920 [SAR 1:1 DAR "
             "9:16], 30 fps\n"
             "  Stream #0:1[0x2](eng): Audio: aac (LC) (mp4a / 0x6134706D), 48000 Hz, stereo\n"),
       {62.5, 30, 1080, 1920, true, 1, 1}},
      {"no duration",
       input(
           "  Duration: N/A, start: 0.000000, bitrate: N/A\n  Stream #0:0: Video: h264, 640x360\n"),
       {0, 0, 640, 360, false, 1, 0}},
      {"a later duration line that reads",
       input("  Duration: N/A\n  Duration: 00:00:03.00, start: 0\n"),
       {3, 0, 0, 0, false, 0, 0}},
      {"sides outside 16..8192 and a thousand-fold rate",
       input("  Duration: 00:00:01.00\n  Stream #0:0: Video: rawvideo, 8x8, 10000x20, 1k fps\n"
             "  Stream #0:1: Video: h264, 20x30, 24 fps\n"),
       {1, 24, 20, 30, false, 2, 0}},
      {"streams of a program",
       input("  Duration: 00:00:04.00, start: 1.4\n  Program 1 \n    Metadata:\n      service_name "
             "   : S\n"
             "    Stream #0:0[0x100]: Video: h264, yuv420p, 720x1280, 25 fps\n"
             "    Stream #0:1[0x101](chi): Audio: aac, 48000 Hz\n"),
       {4, 25, 720, 1280, true, 1, 1}},
      {"a language with a blank is no stream line",
       input("  Duration: 00:00:04.00\n  Stream #0:0(a b): Audio: aac\n"),
       {4, 0, 0, 0, false, 0, 0}},
      {"not a video", "/tmp/a.txt: Invalid data found when processing input\n", {}},
      {"nothing before the input header counts",
       "  Duration: 00:00:09.00\nInput #0, mov, from 'file:/a':\n  Duration: 00:00:01.00\n",
       {1, 0, 0, 0, false, 0, 0}},
      {"only input #0",
       input("  Duration: 00:00:01.00\nOutput #0, null, to 'pipe:':\n"
             "  Stream #0:0: Video: wrapped_avframe, 320x240, 30 fps\n  Stream #0:1: Audio: "
             "pcm_s16le\n"),
       {1, 0, 0, 0, false, 0, 0}},
  };
  // Text without an input header, as for a file that is no video, leaves the record at its
  // defaults.
  for (const auto& c : cases) EXPECT_EQ(parse_probe(c.text, "file:/a"), c.want) << c.name;
}

// A reading counts only if the line begins with the name of the matching filter and an address.
// The values 9, 7 and 8 in the last lines are decoys: another component, a tag, and an address
// that is not a number.
TEST(DiagDetectorLines, ReadsEachFiltersOwnLines) {
  // Progress lines end in a carriage return, so a detector line may follow one on the same line.
  std::string text =
      "frame=    1 fps=0.0 q=-0.0 size=N/A time=00:00:00.27 bitrate=N/A speed=  12x    \r"
      "[freezedetect @ 0x555d4b7645c0] lavfi.freezedetect.freeze_start: 0\n"
      "[freezedetect @ 0x555d4b7645c0] lavfi.freezedetect.freeze_duration: 0.4\n"
      "[freezedetect @ 0x555d4b7645c0] lavfi.freezedetect.freeze_end: 0.4\n"
      "[Parsed_blackdetect_1 @ 0x555d4b762640] black_start:0 black_end:0.4 black_duration:0.4\n"
      "[scdet @ 0x555d4b7648c0] lavfi.scd.score: 41.448, lavfi.scd.time: 0.4\n"
      "[silencedetect @ 0xabc] silence_start: 1.2\n"
      "[silencedetect @ 0xabc] silence_end: 3.5 | silence_duration: 2.3\n"
      "[h264 @ 0x1] black_start:9 freeze_start: 9\n"               // another component's line
      "    title           : [blackdetect @ 0x1] black_start:7\n"  // a tag
      "[blackdetect @ nowhere] black_start:8\n";
  DetectorReadings r = parse_detector_lines(text, "file:/a");
  // Found although a progress line precedes it, because a carriage return ends a line just as a
  // line feed does.
  EXPECT_EQ(r.freeze_starts, std::vector<double>{0});
  EXPECT_EQ(r.freeze_ends, std::vector<double>{0.4});
  // The filter signs as "Parsed_blackdetect_1" here, the name ffmpeg gives a filter within a
  // graph, and has to be accepted like the plain "blackdetect".
  EXPECT_EQ(r.black_starts, std::vector<double>{0});
  EXPECT_EQ(r.black_ends, std::vector<double>{0.4});
  EXPECT_EQ(r.silence_starts, std::vector<double>{1.2});
  // The duration 2.3 on the same line must not be taken for a second end.
  EXPECT_EQ(r.silence_ends, std::vector<double>{3.5});
  // Score and time stand on one line but go into two lists, which belong together by index.
  EXPECT_EQ(r.scene_scores, std::vector<double>{41.448});
  EXPECT_EQ(r.scene_times, std::vector<double>{0.4});
}

TEST(DiagVerdict, EdgeCasesAndReasons) {
  // u is the clip's length in seconds; in and out are the expected cut. Where the verdict is not
  // "trim", they span the whole clip.
  struct Case {
    const char* name;
    double u;
    DetectorReadings r;
    std::string verdict;
    double in, out;
    std::vector<std::string> reasons;
  };
  // A cut keeps 0.15 s clear of the defect: black to 0.4 gives in 0.55, a freeze from 4.2 gives
  // out 4.05. Black to 4.96667 reaches the tail, as that is the last frame of 5 s at 30 fps. In
  // the middle, 0.3 s of black is 6 % of the clip and condemns it, 0.2 s is 4 % and does not. The
  // frozen stretches of 1.0 and 1.1 s add up to 2.1 of 4 s, or 52.5 %; joined across their gap
  // they would be 55 %.
  std::vector<Case> cases = {
      {"black head",
       5,
       {.black_starts = {0}, .black_ends = {0.4}},
       "trim",
       0.55,
       5,
       {"片头黑帧 ~0.40s → 入点推到 0.40s", "可裁：保留 4.45s，裁掉 0.55s"}},
      {"black head that the freeze detector also reports",
       5,
       {.freeze_starts = {0}, .freeze_ends = {0.4}, .black_starts = {0}, .black_ends = {0.4}},
       "trim",
       0.55,
       5,
       {"片头黑帧 ~0.40s → 入点推到 0.40s", "可裁：保留 4.45s，裁掉 0.55s"}},
      {"frozen last frame, no end reported",
       5,
       {.freeze_starts = {4.2}},
       "trim",
       0,
       4.05,
       {"尾部定格 4.20s 起 → 出点收到 4.20s", "可裁：保留 4.05s，裁掉 0.95s"}},
      {"frozen head",
       5,
       {.freeze_starts = {0}, .freeze_ends = {0.5}},
       "trim",
       0.65,
       5,
       {"首部定格 0.00~0.50s → 入点推到 0.50s", "可裁：保留 4.35s，裁掉 0.65s"}},
      {"black tail",
       5,
       {.black_starts = {4.5}, .black_ends = {4.96667}},
       "trim",
       0,
       4.35,
       {"片尾黑帧 4.50s 起 → 出点收到 4.50s", "可裁：保留 4.35s，裁掉 0.65s"}},
      {"black tail with the freeze that runs on to the end",
       5,
       {.freeze_starts = {4.5}, .black_starts = {4.5}, .black_ends = {4.96667}},
       "trim",
       0,
       4.35,
       {"片尾黑帧 4.50s 起 → 出点收到 4.50s", "可裁：保留 4.35s，裁掉 0.65s"}},
      {"0.6 s black in the middle",
       5,
       {.black_starts = {2}, .black_ends = {2.6}},
       "regenerate",
       0,
       5,
       {"中段有黑帧 0.60s（最长一段 0.60s）—— 全黑不可能是正常画面", "→ 建议重生成这一镜"}},
      {"0.3 s black in the middle is 6 % of the clip",
       5,
       {.black_starts = {2}, .black_ends = {2.3}},
       "regenerate",
       0,
       5,
       {"中段有黑帧 0.30s（最长一段 0.30s）—— 全黑不可能是正常画面", "→ 建议重生成这一镜"}},
      {"0.2 s black in the middle is 4 %",
       5,
       {.black_starts = {2}, .black_ends = {2.2}},
       "ok",
       0,
       5,
       {"未发现首尾客观缺陷，保持整段"}},
      {"1.2 s clip with black 0 to 0.5 s",
       1.2,
       {.black_starts = {0}, .black_ends = {0.5}},
       "regenerate",
       0,
       1.2,
       {"片头黑帧 ~0.50s → 入点推到 0.50s", "可用区间只剩 0.55s（< 1s）",
        "裁完只剩原来的 45.83333333333333%（< 50%），不如重生成", "→ 建议重生成这一镜"}},
      {"clean", 5, {}, "ok", 0, 5, {"未发现首尾客观缺陷，保持整段"}},
      {"0.8 s pause in the middle",
       5,
       {.freeze_starts = {2}, .freeze_ends = {2.8}},
       "ok",
       0,
       5,
       {"中段有 0.80s 静止（属正常表演停顿，不动）", "未发现首尾客观缺陷，保持整段"}},
      {"mostly frozen",
       4,
       {.freeze_starts = {1, 2.1}, .freeze_ends = {2, 3.2}},
       "regenerate",
       0,
       4,
       {"中段静止 2.10s 占 52.5%（> 50%），裁了也不够用", "→ 建议重生成这一镜"}},
      {"silence and scene cuts are hints only",
       5,
       {.silence_starts = {0},
        .silence_ends = {5},
        .scene_scores = {41.448, 12},
        .scene_times = {2}},
       "ok",
       0,
       5,
       {"未发现首尾客观缺陷，保持整段"}},
  };
  for (const auto& c : cases) {
    // No file is touched: the path is only carried into the record, so the rules run on made-up
    // readings.
    ClipDiagnosis d = evaluate_clip("/c.mp4", probe(c.u), c.r);
    EXPECT_EQ(d.suggest.verdict, c.verdict) << c.name;
    // A tolerance is needed because sums such as 0.4 + 0.15 are not exact in binary.
    EXPECT_NEAR(d.suggest.in_sec, c.in, 1e-9) << c.name;
    EXPECT_NEAR(d.suggest.out_sec, c.out, 1e-9) << c.name;
    // Holds for each verdict: a clip to be regenerated still reports its full length as kept.
    EXPECT_NEAR(d.suggest.keep, d.suggest.out_sec - d.suggest.in_sec, 1e-9) << c.name;
    EXPECT_EQ(d.suggest.reasons, c.reasons) << c.name;
  }
}

TEST(DiagVerdict, DefectsInKindOrderWithTheirNotes) {
  // The readings are filled in from scene back to freeze, and the freezes out of time order, so
  // the expected order cannot come from the input.
  DetectorReadings r;
  r.scene_scores = {41.448};
  r.scene_times = {2.5};
  r.silence_starts = {1};
  r.silence_ends = {2};
  r.black_starts = {3};
  r.black_ends = {3.1};
  // Starts and ends are paired by index first and sorted after; sorting each list alone would give
  // the same pairs here, since both run in the same order.
  r.freeze_starts = {4.6, 0.2, 2.0};
  r.freeze_ends = {5.0, 0.55, 2.4};
  ClipDiagnosis d = evaluate_clip("/c.mp4", probe(5), r);
  // Freeze and black are marked automatic, silence and scene are not and say in their note that
  // they are hints. The note of a freeze depends on its place: 0.2 s still counts as touching the
  // head, 2.0 to 2.4 s as a pause in the middle.
  struct Want {
    const char* kind;
    const char* label;
    double start, end;
    bool automatic;
    const char* note;
  } want[] = {
      {"freeze", "定格/卡帧", 0.2, 0.55, true, "贴着片头，疑为前段遗留"},
      {"freeze", "定格/卡帧", 2.0, 2.4, true, "中段停顿"},
      {"freeze", "定格/卡帧", 4.6, 5.0, true, "贴着片尾，疑为 tpad 克隆补齐"},
      {"black", "黑帧", 3, 3.1, true, ""},
      {"silence", "静音段", 1, 2, false, "仅提示：可能是无对白镜头"},
      {"scene", "场景突变", 2.5, 2.5, false, "仅提示：score=41.4，可能是一景一镜的正常剪切"},
  };
  // ASSERT, since the loop indexes the defects by the length of the expected table.
  ASSERT_EQ(d.defects.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const auto& got = d.defects[i];
    EXPECT_EQ(got.kind, want[i].kind) << i;
    EXPECT_EQ(got.label, want[i].label) << i;
    EXPECT_DOUBLE_EQ(got.start, want[i].start) << i;
    EXPECT_DOUBLE_EQ(got.end, want[i].end) << i;
    // A scene change is a moment, so its start equals its end and the length is 0.
    EXPECT_DOUBLE_EQ(got.dur, want[i].end - want[i].start) << i;
    EXPECT_EQ(got.automatic, want[i].automatic) << i;
    EXPECT_EQ(got.note, want[i].note) << i;
  }
}

TEST(DiagVerdict, InvalidClipAndRecordLayout) {
  ProbeInfo p;
  p.fps = 25;  // what the probe found besides a duration is kept
  // The freeze reading is there to be ignored: without a duration nothing can be placed in the
  // clip, so the defects stay empty and the verdict is invalid.
  ClipDiagnosis d = evaluate_clip("/a.txt", p, {.freeze_starts = {1}});
  EXPECT_EQ(
      dump_compact(to_json(d)),
      R"({"path":"/a.txt","duration":0.0,"fps":25.0,"size":"0x0","hasAudio":false,"defects":[],)"
      R"("suggest":{"verdict":"invalid","inSec":0.0,"outSec":0.0,"keep":0.0,"midFrozen":0.0,)"
      R"("reasons":["探测失败：拿不到时长（文件损坏或不是视频）"]}})");

  // A length that does not round evenly shows which fields are rounded: "duration" becomes 4.0,
  // while "outSec" and "keep" retain 4.0004.
  ProbeInfo good = probe(4.0004);
  good.has_audio = true;
  ClipDiagnosis ok = evaluate_clip("/b.mp4", good, {.black_starts = {1}, .black_ends = {1.05}});
  // The long "dur" is what 1.05 - 1 gives in doubles and is written unrounded. The 0.05 s of black
  // is listed as a defect, yet at about 1 % of the clip it leaves the verdict at "ok".
  EXPECT_EQ(
      dump_compact(to_json(ok)),
      R"({"path":"/b.mp4","duration":4.0,"fps":30.0,"size":"1080x1920","hasAudio":true,"defects":[)"
      R"({"kind":"black","label":"黑帧","start":1.0,"end":1.05,"dur":0.050000000000000044,"auto":true,"note":""}],)"
      R"("suggest":{"verdict":"ok","inSec":0.0,"outSec":4.0004,"keep":4.0004,"midFrozen":0.0,)"
      R"("reasons":["未发现首尾客观缺陷，保持整段"]}})");
}

TEST(DiagInput, OnlyExistingLocalRegularFiles) {
  TempDir dir;
  quorix::test::write_file(dir / "clip.mp4", "x");
  fs::create_directory(dir / "folder");
  fs::create_symlink(dir / "clip.mp4", dir / "link.mp4");
  ::mkfifo((dir / "fifo").c_str(), 0644);

  // The "file:" prefix makes ffmpeg take the rest as a local path, even where the name itself
  // looks like a protocol.
  EXPECT_EQ(clip_input_url((dir / "clip.mp4").string()), "file:" + (dir / "clip.mp4").string());
  // A link to a regular file is accepted, and the url keeps the link's own name instead of its
  // target.
  EXPECT_EQ(clip_input_url((dir / "link.mp4").string()), "file:" + (dir / "link.mp4").string());
  // A folder, a pipe and a device exist but are not regular files; opening a pipe could wait
  // forever for a writer. The length 2 keeps the zero byte in the string: cut at that byte, the
  // path would name the existing clip.mp4.
  for (const std::string& bad :
       {(dir / "missing.mp4").string(), (dir / "folder").string(), (dir / "fifo").string(),
        std::string(), (dir / "clip.mp4").string() + std::string("\0x", 2),
        std::string("https://example.com/a.mp4"), std::string("/dev/null")})
    EXPECT_EQ(clip_input_url(bad), std::nullopt) << bad;

  // A relative path is made absolute as it stands, without folding "..".
  fs::path here = fs::current_path();
  // The working folder belongs to the whole process, so it is put back before the result is
  // checked and before the temporary folder is removed.
  fs::current_path(dir.path());
  auto rel = clip_input_url("folder/../clip.mp4");
  fs::current_path(here);
  // Folding ".." in the text could name another file where "folder" is a link, because the system
  // resolves the link first.
  EXPECT_EQ(rel, "file:" + (dir.path() / "folder/../clip.mp4").string());
}
