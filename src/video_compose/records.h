// The requests of the two render commands, their results and the progress event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/command.h"

namespace quorix::video_compose {

struct MarkPrefIn {
  std::optional<std::string> mode;
  std::optional<std::string> text;
};

struct ComposeShot {
  std::uint32_t index = 0;
  std::optional<std::string> video;
  bool keep_native_audio = false;
  double duration = 0;
  std::string card_title;
  std::string card_sub;
  std::string card_desc;
  std::string dialogue;
};

struct ComposeRequest {
  std::string work_title;
  std::uint32_t episode_no = 0;
  std::string out_dir;
  std::vector<ComposeShot> shots;
  std::optional<std::string> bgm;
  std::optional<double> bgm_volume;
  std::optional<MarkPrefIn> ai_mark;
};

struct EdlSegmentIn {
  std::uint32_t index = 0;
  std::string asset_path;
  double src_in = 0;
  double src_out = 0;
  double at = 0;
  double dur = 0;
  std::optional<double> speed;
  std::optional<double> volume;
  std::string text;
  std::string transition_in;
  std::optional<double> trans_dur;
  std::optional<std::string> filter;
};

struct EdlFillerIn {
  double at = 0;
  double dur = 0;
};

struct RenderEdlRequest {
  std::string title;
  std::string out_dir;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  double total_dur = 0;
  std::vector<EdlSegmentIn> segments;
  std::vector<EdlFillerIn> fillers;
  std::optional<std::string> bgm;
  std::optional<double> bgm_volume;
  std::optional<MarkPrefIn> ai_mark;
};

// Readers with the JSON reader's messages; they throw RecordError. An object is read by key
// (unknown keys skipped), an array by position in field order.
ComposeRequest read_compose_request(const Json& v);
RenderEdlRequest read_render_edl_request(const Json& v);

struct ComposeResult {
  std::string output;
  double duration_sec = 0;
  std::uint64_t segments = 0;
  std::uint64_t with_voice = 0;
  std::uint64_t placeholder = 0;
  std::string note;
};
OJson to_json(const ComposeResult& r);

struct RenderEdlResult {
  std::string output;
  double duration_sec = 0;
  std::uint64_t segments = 0;
  std::uint64_t fillers = 0;
  std::string note;
};
OJson to_json(const RenderEdlResult& r);

struct ComposeProgress {
  std::string phase;  // "segment", "merge", "subtitle", "done"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double percent = 0;
  std::string message;
};
OJson to_json(const ComposeProgress& p);

inline constexpr const char* kProgressEvent = "compose-progress";

// Sends one progress event; false when it could not be sent. Callers ignore the answer.
bool emit_compose_progress(const CommandContext& ctx, const ComposeProgress& p);

}  // namespace quorix::video_compose
