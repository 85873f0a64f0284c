// Clip diagnosis, the measuring half: the clip handed to ffmpeg, the passes, and several clips
// at once.
#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/media_input.h"
#include "trim_diag/clip_analysis.h"
#include "video_compose/ffmpeg.h"

namespace fs = std::filesystem;

namespace quorix::trim_diag {

namespace {

std::string freeze_filter() {
  return fmt::format("freezedetect=n={}dB:d={}", shortest_decimal(kFreezeNoiseDb),
                     shortest_decimal(kFreezeMinSec));
}
std::string black_filter() { return "blackdetect=d=0.1:pix_th=0.10"; }
std::string silence_filter() {
  return fmt::format("silencedetect=n={}dB:d={}", shortest_decimal(kSilenceNoiseDb),
                     shortest_decimal(kSilenceMinSec));
}
std::string scene_filter() {
  return fmt::format("scdet=threshold={}", shortest_decimal(kSceneThreshold));
}

// The arguments that open the clip: only the local file protocol, the path in "file:" form, read
// only by the demuxers of media containers.
std::vector<std::string> open_input(const std::string& input_url) {
  return {"-hide_banner", "-protocol_whitelist", "file", "-format_whitelist", kMediaDemuxers, "-i",
          input_url};
}

// ffmpeg's diagnostic output; a run that cannot be started says nothing.
std::string diagnostics(const fs::path& ffmpeg, const std::vector<std::string>& args) {
  video_compose::CaptureResult r = video_compose::run_ffmpeg_capture(ffmpeg, args);
  return r.started ? std::move(r.err) : std::string();
}

std::string detector_pass(const fs::path& ffmpeg, const std::string& input_url,
                          std::vector<std::string> tail) {
  std::vector<std::string> args = open_input(input_url);
  args.insert(args.end(), tail.begin(), tail.end());
  return diagnostics(ffmpeg, args);
}

}  // namespace

std::optional<std::string> clip_input_url(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  std::error_code ec;
  fs::path p(path);
  if (!fs::is_regular_file(fs::status(p, ec)) || ec) return std::nullopt;
  // Absolute, but not normalised: "a/../b" must keep naming what the system resolves it to.
  fs::path abs = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return "file:" + abs.string();
}

Measurements measure_separately(const fs::path& ffmpeg, const std::string& input_url) {
  Measurements m;
  m.probe = parse_probe(diagnostics(ffmpeg, open_input(input_url)), input_url);
  if (!(m.probe.duration > 0)) return m;

  auto freeze = parse_detector_lines(
      detector_pass(ffmpeg, input_url,
                    {"-an", "-vf", freeze_filter(), "-map", "0:v", "-f", "null", "-"}),
      input_url);
  auto black = parse_detector_lines(
      detector_pass(ffmpeg, input_url,
                    {"-an", "-vf", black_filter(), "-map", "0:v", "-f", "null", "-"}),
      input_url);
  auto silence = parse_detector_lines(
      detector_pass(ffmpeg, input_url, {"-vn", "-af", silence_filter(), "-f", "null", "-"}),
      input_url);
  auto scene = parse_detector_lines(
      detector_pass(ffmpeg, input_url,
                    {"-an", "-vf", scene_filter(), "-map", "0:v", "-f", "null", "-"}),
      input_url);

  m.readings.freeze_starts = std::move(freeze.freeze_starts);
  m.readings.freeze_ends = std::move(freeze.freeze_ends);
  m.readings.black_starts = std::move(black.black_starts);
  m.readings.black_ends = std::move(black.black_ends);
  m.readings.silence_starts = std::move(silence.silence_starts);
  m.readings.silence_ends = std::move(silence.silence_ends);
  m.readings.scene_scores = std::move(scene.scene_scores);
  m.readings.scene_times = std::move(scene.scene_times);
  return m;
}

std::optional<Measurements> measure_in_one_pass(const fs::path& ffmpeg,
                                                const std::string& input_url) {
  // The video detectors only read the frames (they attach their findings as metadata), so one
  // chain sees exactly what each would see on its own; the audio detector gets the one audio
  // stream, which is what the audio pass's own stream choice would pick.
  std::vector<std::string> args = open_input(input_url);
  for (const std::string& a :
       {std::string("-map"), std::string("0:v"), std::string("-map"), std::string("0:a?"),
        std::string("-vf"), freeze_filter() + "," + black_filter() + "," + scene_filter(),
        std::string("-af"), silence_filter(), std::string("-f"), std::string("null"),
        std::string("-")})
    args.push_back(a);
  std::string text = diagnostics(ffmpeg, args);

  Measurements m;
  m.probe = parse_probe(text, input_url);
  if (!(m.probe.duration > 0)) return m;  // nothing else is measured for such a clip
  if (m.probe.video_streams != 1 || m.probe.audio_streams > 1) return std::nullopt;
  m.readings = parse_detector_lines(text, input_url);
  return m;
}

ClipDiagnosis analyze_clip(const fs::path& ffmpeg, const std::string& path) {
  std::optional<std::string> url = clip_input_url(path);
  if (!url) return invalid_diagnosis(path, {});
  std::optional<Measurements> m = measure_in_one_pass(ffmpeg, *url);
  if (!m) m = measure_separately(ffmpeg, *url);
  return evaluate_clip(path, m->probe, m->readings);
}

std::vector<ClipDiagnosis> analyze_clips(const fs::path& ffmpeg,
                                         const std::vector<std::string>& paths, unsigned parallel) {
  std::vector<ClipDiagnosis> out(paths.size());
  unsigned workers =
      std::max(1u, std::min<unsigned>(parallel, static_cast<unsigned>(paths.size())));
  if (workers <= 1) {
    for (size_t i = 0; i < paths.size(); ++i) out[i] = analyze_clip(ffmpeg, paths[i]);
    return out;
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) out[i] = analyze_clip(ffmpeg, paths[i]);
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread still works through every clip
    }
  }
  work();
  for (auto& t : threads) t.join();
  return out;
}

}  // namespace quorix::trim_diag
