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
  media::ComposeRequest req = args.record("req", media::read_compose_request);
  // Task bodies already run on the blocking pool, so the composition runs right here.
  try {
    auto r = media::compose_episode_task(req, ctx);
    if (!r.value) return CommandResult::failure(r.error);
    return CommandResult::success(media::to_json(*r.value));
  } catch (const std::exception& e) {
    return CommandResult::failure(fmt::format("合成任务异常: {}", e.what()));
  }
}

CommandResult render_edl_body(const Args& args, CommandContext& ctx) {
  media::RenderEdlRequest req = args.record("req", media::read_render_edl_request);
  media::FfmpegLookup ff = media::locate_ffmpeg(ctx);
  if (!ff.path) return CommandResult::failure(ff.error);
  try {
    auto r = media::check_edl_timeline(req, *ff.path, ctx);
    if (!r.value) return CommandResult::failure(r.error);
    return CommandResult::success(media::to_json(*r.value));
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
