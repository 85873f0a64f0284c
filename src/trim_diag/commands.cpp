// diagnose_clip, diagnose_clips and probe_ffmpeg.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "lib/command.h"
#include "platform/machine_share.h"
#include "trim_diag/clip_analysis.h"
#include "video_compose/ffmpeg.h"
#include "video_compose/media_reach.h"
#include "video_compose/render_common.h"

namespace quorix {

namespace {

// UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80                   ? 1
                 : (b >= 0xC2 && b <= 0xDF) ? 2
                 : (b >= 0xE0 && b <= 0xEF) ? 3
                 : (b >= 0xF0 && b <= 0xF4) ? 4
                                            : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      if (k == 1) {
        if (b == 0xE0 && c < 0xA0) ok = false;
        if (b == 0xED && c > 0x9F) ok = false;
        if (b == 0xF0 && c < 0x90) ok = false;
        if (b == 0xF4 && c > 0x8F) ok = false;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// How many clips of one batch are measured at once: each ffmpeg decodes with several threads
// of its own, so a few side by side are enough to fill the processors this process may use.
unsigned batch_parallelism() {
  return std::clamp(platform::machine_share().processors / 2, 1u, 4u);
}

// Clips taken with the render commands' reach: each one the open file that was checked, listed
// with its place among the paths; a path where there is nothing is left out (it is invalid), and
// so is one the reach refuses (outside the folders, no media file, ...), never opened, with why.
struct TakenClips {
  std::vector<std::string> opened;
  std::vector<size_t> places;
  std::map<size_t, std::string> refused;  // by place: the reach's reason
};
TakenClips take_clips(video_compose::MediaReach& reach, const std::vector<std::string>& paths) {
  TakenClips taken;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (paths[i].empty()) continue;
    auto source = reach.source(paths[i]);
    if (!source) {
      taken.refused.emplace(i, source.error);
      continue;
    }
    if (!*source || video_compose::is_web_address(**source)) continue;
    taken.opened.push_back(**source);
    taken.places.push_back(i);
  }
  return taken;
}

// The diagnoses of taken clips, each naming its clip as it was given.
std::vector<trim_diag::ClipDiagnosis> diagnose_taken(const std::filesystem::path& ffmpeg,
                                                     const std::vector<std::string>& paths,
                                                     const TakenClips& taken, unsigned parallel) {
  std::vector<trim_diag::ClipDiagnosis> out;
  for (const auto& p : paths) out.push_back(trim_diag::invalid_diagnosis(p, {}));
  for (const auto& [place, why] : taken.refused) out[place].suggest.reasons = {why};
  auto found = trim_diag::analyze_clips(ffmpeg, taken.opened, parallel);
  for (size_t k = 0; k < taken.places.size(); ++k) {
    out[taken.places[k]] = std::move(found[k]);
    out[taken.places[k]].path = paths[taken.places[k]];
  }
  return out;
}

}  // namespace

void register_diagnosis_commands(CommandRegistry& r) {
  r.add("diagnose_clip", RunKind::InCall, [](const Args& args, CommandContext& ctx) {
    const std::vector<std::string> paths = {args.text("path")};
    video_compose::FfmpegLookup ffmpeg = video_compose::locate_ffmpeg(ctx);
    if (!ffmpeg.path) return CommandResult::failure(ffmpeg.error);
    video_compose::MediaReach reach(ctx);
    return CommandResult::success(trim_diag::to_json(
        diagnose_taken(*ffmpeg.path, paths, take_clips(reach, paths), 1).front()));
  });

  r.add("diagnose_clips", RunKind::InCall, [](const Args& args, CommandContext& ctx) {
    const std::vector<std::string> paths = args.text_list("paths");
    video_compose::FfmpegLookup ffmpeg = video_compose::locate_ffmpeg(ctx);
    if (!ffmpeg.path) return CommandResult::failure(ffmpeg.error);
    video_compose::MediaReach reach(ctx);
    OJson list = OJson::array();
    for (const auto& d :
         diagnose_taken(*ffmpeg.path, paths, take_clips(reach, paths), batch_parallelism()))
      list.push_back(trim_diag::to_json(d));
    return CommandResult::success(std::move(list));
  });

  r.add("probe_ffmpeg", RunKind::InCall, [](const Args&, CommandContext& ctx) {
    video_compose::FfmpegLookup ffmpeg = video_compose::locate_ffmpeg(ctx);
    if (!ffmpeg.path) return CommandResult::failure(ffmpeg.error);
    video_compose::CaptureResult run =
        video_compose::run_ffmpeg_capture(*ffmpeg.path, {"-version"});
    if (!run.started) return CommandResult::failure("执行 ffmpeg 失败: " + run.start_error);
    std::string first = "ffmpeg";
    if (!run.out.empty()) {
      std::string_view out(run.out);
      std::string_view line = out.substr(0, out.find('\n'));
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      first = lossy_utf8(line);
    }
    return CommandResult::success(fmt::format("{} @ {}", first, ffmpeg.path->string()));
  });
}

}  // namespace quorix
