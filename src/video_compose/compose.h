// Episode composition: the shots of one chapter into one portrait episode in <outDir>/成片.
#pragma once

#include <filesystem>

#include "video_compose/records.h"
#include "video_compose/render_common.h"

namespace quorix::video_compose {

struct ComposeOptions {
  size_t jobs = 0;  // picture encodes side by side; 0 takes default_encode_split()
  size_t runs = 0;  // picture encodes the shots are cut into (at least); 0 takes the default split
};

// Prepares the folders, renders, and removes the temporary folder whatever happened.
Outcome<ComposeResult> compose_episode_task(const ComposeRequest& req, const CommandContext& ctx,
                                            const ComposeOptions& options = {});

// Renders into the episode folder `episode_dir` using `tmp_dir` as every run's work folder.
Outcome<ComposeResult> compose_episode_shots(const ComposeRequest& req,
                                             const std::filesystem::path& ffmpeg,
                                             const CommandContext& ctx,
                                             const std::filesystem::path& episode_dir,
                                             const std::filesystem::path& tmp_dir,
                                             const ComposeOptions& options = {});

// The shot's length: raised to 0.5 s, lowered to 60 s.
double clamp_shot_duration(double d);

// "正在处理第 {k} / {n} 个镜头" and its like are sent through this.
void report_compose_progress(const CommandContext& ctx, const char* phase, std::uint64_t done,
                             std::uint64_t total, double percent, const std::string& message);

}  // namespace quorix::video_compose
