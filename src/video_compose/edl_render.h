// Edit rendering: the video editor's timeline into one MP4 in <outDir>/剪辑.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "video_compose/records.h"
#include "video_compose/render_common.h"

namespace quorix::video_compose {

struct TimelineItem {
  double at = 0;                          // the request's start, negative and NaN made 0
  double dur = 0;                         // the request's length, unchanged
  const EdlSegmentIn* segment = nullptr;  // null for a filler
};

// The checked request: frame defaults applied, items sorted, the covered end and the target total.
struct EdlTimeline {
  std::vector<TimelineItem> items;
  double covered = 0;
  double target_total = 0;
  std::uint32_t width = 1080, height = 1920, fps = 30;
};

// The frame rate and the size of each side a render may ask for (zero: the defaults, 30 and
// 1080×1920).
inline constexpr std::uint32_t kEdlMinFps = 1, kEdlMaxFps = 120;
inline constexpr std::uint32_t kEdlMinSide = 16, kEdlMaxSide = 4096;

// The checks in their order: no segments, no folder, the frame rate and size, gaps, overlaps, the
// total. Nothing is created.
// The timeline points into `req`, which must outlive it.
Outcome<EdlTimeline> build_edl_timeline(const RenderEdlRequest& req);
Outcome<EdlTimeline> build_edl_timeline(const RenderEdlRequest&& req) = delete;

struct EdlOptions {
  EdlOptions(size_t jobs_ = 0, std::string output_name_ = {})
      : jobs(jobs_), output_name(std::move(output_name_)) {}
  size_t jobs;              // encodes side by side; 0 takes edit_encode_split(items)
  std::string output_name;  // empty takes edl_output_name(req)
};

// Checks, prepares the folders, renders, and removes the temporary folder whatever happened.
Outcome<RenderEdlResult> render_edl(const RenderEdlRequest& req,
                                    const std::filesystem::path& ffmpeg, const CommandContext& ctx,
                                    const EdlOptions& options = {});

// Renders a checked timeline with `tmp_dir` as every run's work folder into `out_dir`.
Outcome<RenderEdlResult> render_edl_timeline(
    const EdlTimeline& timeline, const std::filesystem::path& ffmpeg, const CommandContext& ctx,
    const std::filesystem::path& tmp_dir, const RenderEdlRequest& req,
    const std::filesystem::path& out_dir, const EdlOptions& options = {});

bool is_fade_transition(std::string_view name);
std::optional<double> transition_fade_length(const EdlSegmentIn& seg);

// The filter graph of the segment clip at timeline position `position` ("{video};{audio}"), or the
// unknown-preset text, or the text for a speed too small to be written. Its look may read a table
// from the folder ffmpeg runs in (see write_look_table).
Outcome<std::string> edl_segment_filter_graph(const EdlSegmentIn& seg, size_t position,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps, bool source_has_audio);

// The colour table that a segment graph of the look `filter` reads from the folder its encode runs
// in (the looks that shift the colour of the shadows have one), written into `dir`; nothing for
// the other looks, the preset's refusal for an unknown one, the system's error text when it
// cannot be written.
Outcome<void> write_look_table(const std::filesystem::path& dir,
                               const std::optional<std::string>& filter);

// Segment values after their clamps.
double edl_segment_duration(double dur);
double edl_filler_duration(double dur);

// Transitions other than the fade-in are cut hard; the note names each of them once, in timeline
// order.
std::string edl_transition_note(const std::vector<TimelineItem>& items);

// How far the picture runs of an export have come: each item's share of its frames made, read
// from the progress of the run encoding it (several runs side by side, several items in a run).
// The whole moves with every run's frames, not only with the first item still open.
class EditRunsProgress {
 public:
  explicit EditRunsProgress(std::vector<std::uint64_t> frames);
  // Item i has come to f (0..1); a smaller f than before is ignored. Answers true when the whole
  // moved by at least `step` or the first open item changed (worth telling).
  bool advance(size_t i, double f, double step = 0.005);
  // Frames made of all frames, 0..1.
  double fraction() const;
  // The first item not finished yet; the item count when all are.
  size_t first_open() const;

 private:
  std::vector<std::uint64_t> frames_;
  std::vector<double> done_;
  std::uint64_t total_ = 0;
  double told_ = -1;
  size_t told_open_ = 0;
};

std::uint32_t fnv1a32(std::string_view bytes);
std::string edl_plan_signature(const RenderEdlRequest& req);
// "{title}_剪辑_{hash}.mp4"
std::string edl_output_name(const RenderEdlRequest& req);

}  // namespace quorix::video_compose
