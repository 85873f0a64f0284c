// Locating and running ffmpeg: the one outside program that does all media work.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/outcome.h"
#include "lib/command.h"
#include "platform/process.h"

namespace quorix::video_compose {

// Milliseconds since 1970-01-01 UTC; 0 when the clock reads earlier.
std::uint64_t now_ms();

// QUORIX_FFMPEG, the folders beside the executable, the resource folder, then PATH.
// Answers the path, or the error text that lists what was tried.
struct FfmpegLookup {
  std::optional<std::filesystem::path> path;
  std::string error;  // set when path is empty
};
FfmpegLookup locate_ffmpeg(const CommandContext& ctx);

using ProgressFn = std::function<void(double out_time_sec)>;

// Variables added to (or replacing) the environment of one ffmpeg child.
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;

// Runs one ffmpeg step in `work_dir` with its diagnostics in a per-run log file there.
// Done, or the error text.
Outcome<void> run_ffmpeg_with_progress(const std::filesystem::path& ffmpeg,
                                       const std::vector<std::string>& args,
                                       const std::filesystem::path& work_dir,
                                       const ProgressFn& progress = {});

// The same, with variables set for this one child (the subtitle font configuration, say).
Outcome<void> run_ffmpeg_with_progress(const std::filesystem::path& ffmpeg,
                                       const std::vector<std::string>& args,
                                       const std::filesystem::path& work_dir,
                                       const ProgressFn& progress, const EnvOverrides& extra_env);

// The same, also answering the last "frame=" count of the run's progress output (the video frames
// it wrote) in `frames`, left empty when the run printed none.
Outcome<void> run_ffmpeg_counting_frames(const std::filesystem::path& ffmpeg,
                                         const std::vector<std::string>& args,
                                         const std::filesystem::path& work_dir,
                                         const ProgressFn& progress, const EnvOverrides& extra_env,
                                         std::optional<std::uint64_t>* frames);

// How long an http(s) input may send nothing before ffmpeg gives it up (microseconds).
inline constexpr const char* kInputIoTimeoutMicros = "30000000";

// The arguments that name one input to ffmpeg: an http(s) address with a whitelist of web
// protocols and the I/O time-out, anything else as an absolute local "file:" path read only by
// the demuxers of media containers, so no input text can select another protocol or demuxer
// ("concat:", "subfile,", a playlist, ...). A "/proc/self/fd/N" path is inherited by the run.
std::vector<std::string> input_args(const std::string& input);

// "out_time_us=…" / "out_time_ms=…" → seconds.
std::optional<double> parse_progress_line(std::string_view line);

// What ffmpeg reports of `input` (a local path or an http(s) address): only its duration line and
// the stream lines of input #0 are read, never its name or metadata.
struct MediaProbe {
  bool opened = false;  // ffmpeg described the input
  bool has_video = false;
  bool has_audio = false;
  std::optional<double> duration;  // seconds, when ffmpeg knows the length
  // The size of its first picture stream, 0 × 0 when ffmpeg gave none.
  std::uint32_t width = 0, height = 0;
};
MediaProbe probe_media(const std::filesystem::path& ffmpeg, const std::string& input);
// The description part of that, from ffmpeg's diagnostics.
MediaProbe parse_media_probe(std::string_view diagnostics);

// What ffmpeg reports of each of `inputs`, in their order, from one ffmpeg that opens them all (an
// input it cannot open ends that run, so the ones after it are asked in another).
std::vector<MediaProbe> probe_media_all(const std::filesystem::path& ffmpeg,
                                        const std::vector<std::string>& inputs);
// The descriptions of inputs #0 .. #count - 1 in ffmpeg's diagnostics.
std::vector<MediaProbe> parse_media_probes(std::string_view diagnostics, size_t count);

// True when ffmpeg reports an audio stream in `input` (a local path or an http(s) address).
bool probe_has_audio(const std::filesystem::path& ffmpeg, const std::string& input);

// A run whose both outputs are captured (drained concurrently, so neither pipe can fill).
using CaptureResult = platform::CapturedRun;
CaptureResult run_ffmpeg_capture(
    const std::filesystem::path& ffmpeg, const std::vector<std::string>& args,
    const std::optional<std::filesystem::path>& work_dir = std::nullopt);

}  // namespace quorix::video_compose
