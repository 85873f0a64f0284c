// Clip diagnosis: what ffmpeg's detectors say about a clip's black, frozen, silent and
// scene-cut stretches, the in and out points that cut a defective head and tail away, and the
// verdict ok / trim / regenerate / invalid.
//
// The pure half (reading ffmpeg's output, the interval rules, the defects, the edge cuts, the
// verdict) is separate from the half that runs ffmpeg, so it can be checked with plain tables.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.h"

namespace quorix::trim_diag {

// Head and tail zone, cut margin, merge gap and comparison tolerance, in seconds.
inline constexpr double kEdgeZone = 0.6;
inline constexpr double kCutMargin = 0.15;
inline constexpr double kMergeGap = 0.08;
inline constexpr double kTolerance = 1e-6;

// Detector settings.
inline constexpr double kFreezeNoiseDb = -45;
inline constexpr double kFreezeMinSec = 0.3;
inline constexpr double kSilenceNoiseDb = -40;
inline constexpr double kSilenceMinSec = 0.4;
inline constexpr double kSceneThreshold = 10;

// Verdict thresholds.
inline constexpr double kMidBlackLongestSec = 0.5;
inline constexpr double kMidBlackShare = 0.05;
inline constexpr double kMinKeepSec = 1;
inline constexpr double kMinKeepPercent = 50;
inline constexpr double kMaxMidFrozenPercent = 50;

inline constexpr std::string_view kProbeFailedReason = "探测失败：拿不到时长（文件损坏或不是视频）";

struct Interval {
  double start = 0;
  double end = 0;
  bool operator==(const Interval&) const = default;
};

// What the probe learnt from ffmpeg's description of the input.
struct ProbeInfo {
  double duration = 0;  // seconds; 0 when not found
  double fps = 0;       // 0 when not found
  unsigned width = 0;   // 0 when not found
  unsigned height = 0;
  bool has_audio = false;
  int video_streams = 0;
  int audio_streams = 0;
  bool operator==(const ProbeInfo&) const = default;
};

// The raw numbers of the four detectors, in order of appearance.
struct DetectorReadings {
  std::vector<double> freeze_starts{}, freeze_ends{};
  std::vector<double> black_starts{}, black_ends{};
  std::vector<double> silence_starts{}, silence_ends{};
  std::vector<double> scene_scores{}, scene_times{};
  bool operator==(const DetectorReadings&) const = default;
};

struct ClipDefect {
  std::string kind;   // "freeze", "black", "silence", "scene"
  std::string label;  // "定格/卡帧", "黑帧", "静音段", "场景突变"
  double start = 0;
  double end = 0;
  double dur = 0;
  bool automatic = false;  // "auto": freeze and black move the in and out points
  std::string note;
};

struct ClipSuggestion {
  std::string verdict;  // "ok", "trim", "regenerate", "invalid"
  double in_sec = 0;
  double out_sec = 0;
  double keep = 0;
  double mid_frozen = 0;
  std::vector<std::string> reasons;
};

struct ClipDiagnosis {
  std::string path;
  double duration = 0;
  double fps = 0;
  std::string size = "0x0";
  bool has_audio = false;
  std::vector<ClipDefect> defects;
  ClipSuggestion suggest;
};

OJson to_json(const ClipDiagnosis& d);

// ---- Reading ffmpeg's output -------------------------------------------------------------

// At every occurrence of `key`, the run of 0-9, '-' and '.' after the white space that follows
// it, kept when it reads as a decimal number.
std::vector<double> scan_key_numbers(std::string_view text, std::string_view key);

// ffmpeg's log split into lines; progress lines end in a carriage return, so both end a line.
std::vector<std::string_view> output_lines(std::string_view text);

// The input as ffmpeg prints it (it turns most control characters into '?'), replaced by a
// fixed word wherever it occurs, so no line break inside a file name can start a line.
std::string without_input_name(std::string_view text, std::string_view input_url);

// Duration, frame rate, frame size and streams from the description of input #0: only the
// duration line and the stream lines, never the metadata blocks nor the file name.
ProbeInfo parse_probe(std::string_view text, std::string_view input_url);

// The detectors' numbers from their own log lines ("[blackdetect @ 0x…] …") only.
DetectorReadings parse_detector_lines(std::string_view text, std::string_view input_url);

// ---- Interval rules, defects and verdict --------------------------------------------------

// Interval i is (start i, end i); a missing end is u; an end below its start is the start.
std::vector<Interval> pair_detect_intervals(const std::vector<double>& starts,
                                            const std::vector<double>& ends, double u);
// Stable sort by start; an interval starting at most the merge gap after the last kept one
// extends it.
std::vector<Interval> merge_intervals(std::vector<Interval> intervals);

// Whole values without a decimal point, others the shortest text that reads back the same.
std::string shortest_decimal(double v);

// The diagnosis of an unmeasurable clip: the verdict invalid with the probe-failure reason.
ClipDiagnosis invalid_diagnosis(const std::string& path, const ProbeInfo& probe);

// Everything after the measuring: defects, edge cuts, in and out points, verdict and reasons.
ClipDiagnosis evaluate_clip(const std::string& path, const ProbeInfo& probe,
                            const DetectorReadings& readings);

// ---- Running ffmpeg ---------------------------------------------------------------------

// The input argument for a clip path: "file:" and the absolute path, when the path names an
// existing local regular file; nothing otherwise (the clip is then diagnosed invalid).
std::optional<std::string> clip_input_url(const std::string& path);

struct Measurements {
  ProbeInfo probe;
  DetectorReadings readings;
  bool operator==(const Measurements&) const = default;
};

// The probe and the four detector passes one after the other, each on its own.
Measurements measure_separately(const std::filesystem::path& ffmpeg, const std::string& input_url);
// One ffmpeg run that describes the input and feeds the same decoded frames to all four
// detectors. Valid for a clip with one video stream and at most one audio stream; `nullopt`
// for any other layout (the separate passes then give the values).
std::optional<Measurements> measure_in_one_pass(const std::filesystem::path& ffmpeg,
                                                const std::string& input_url);

// Measures one clip and gives its diagnosis; never fails (an unmeasurable clip is invalid).
ClipDiagnosis analyze_clip(const std::filesystem::path& ffmpeg, const std::string& path);

// Diagnoses several clips, up to `parallel` at a time; the answer keeps the order of `paths`.
std::vector<ClipDiagnosis> analyze_clips(const std::filesystem::path& ffmpeg,
                                         const std::vector<std::string>& paths, unsigned parallel);

}  // namespace quorix::trim_diag
