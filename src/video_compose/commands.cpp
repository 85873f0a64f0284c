// compose_episode and render_edl.
#include "lib/command.h"

#include <fmt/format.h>

#include "video_compose/compose.h"
#include "video_compose/edl_render.h"
#include "video_compose/ffmpeg.h"
#include "video_compose/records.h"

namespace quorix {

namespace {

CommandResult compose_episode_body(const Args& args, CommandContext& ctx) {
  video_compose::ComposeRequest req = args.record("req", video_compose::read_compose_request);
  // Task bodies already run on the blocking pool, so the composition runs right here.
  try {
    auto r = video_compose::compose_episode_task(req, ctx);
    if (!r.value) return CommandResult::failure(r.error);
    return CommandResult::success(video_compose::to_json(*r.value));
  } catch (const std::exception& e) {
    return CommandResult::failure(fmt::format("合成任务异常: {}", e.what()));
  }
}

CommandResult render_edl_body(const Args& args, CommandContext& ctx) {
  video_compose::RenderEdlRequest req = args.record("req", video_compose::read_render_edl_request);
  video_compose::FfmpegLookup ff = video_compose::locate_ffmpeg(ctx);
  if (!ff.path) return CommandResult::failure(ff.error);
  try {
    auto r = video_compose::render_edl(req, *ff.path, ctx);
    if (!r.value) return CommandResult::failure(r.error);
    return CommandResult::success(video_compose::to_json(*r.value));
  } catch (const std::exception& e) {
    return CommandResult::failure(fmt::format("剪辑渲染任务异常: {}", e.what()));
  }
}

}  // namespace

void register_compose_commands(CommandRegistry& r) {
  r.add("compose_episode", RunKind::Task, compose_episode_body);
  r.add("render_edl", RunKind::Task, render_edl_body);
}

}  // namespace quorix
