// compose_episode and render_edl.
#include "lib/command.h"

#include <fmt/format.h>

#include "base/text.h"
#include "lib/workspace_files.h"

#include "video_compose/compose.h"
#include "video_compose/edl_render.h"
#include "video_compose/ffmpeg.h"
#include "video_compose/media_reach.h"
#include "video_compose/records.h"
#include "video_compose/render_common.h"

namespace quorix {

namespace {

namespace fs = std::filesystem;

// An optional input taken through `reach`: the open file that was checked, or nothing when
// nothing is there.
Outcome<void> take_source(std::optional<std::string>& source, video_compose::MediaReach& reach) {
  if (!source) return Outcome<void>::ok();
  auto taken = reach.source(*source);
  if (!taken) return Outcome<void>::fail(taken.error);
  source = *taken;
  return Outcome<void>::ok();
}

// The output folder taken through `reach` (what is missing of it is made by the render).
Outcome<void> take_output(std::string& out_dir, const char* sub, video_compose::MediaReach& reach) {
  auto out = reach.output(out_dir, sub);
  if (!out) return Outcome<void>::fail(out.error);
  out_dir = *out;
  return Outcome<void>::ok();
}

// The request with its local inputs and its output folder taken through `reach`: each of them
// the open file or folder that was checked.
Outcome<void> take_compose_inputs(video_compose::ComposeRequest& req,
                                  video_compose::MediaReach& reach) {
  if (auto taken = take_output(req.out_dir, "成片", reach); !taken) return taken;
  for (auto& shot : req.shots)
    if (auto taken = take_source(shot.video, reach); !taken) return taken;  // nothing: a card
  return take_source(req.bgm, reach);
}

Outcome<void> take_render_edl_inputs(video_compose::RenderEdlRequest& req,
                                     video_compose::MediaReach& reach) {
  if (auto taken = take_output(req.out_dir, "剪辑", reach); !taken) return taken;
  for (auto& seg : req.segments) {
    auto taken = reach.source(seg.asset_path);
    if (!taken) return Outcome<void>::fail(taken.error);
    // Nothing there: the render says so in its place among the plan's faults.
    seg.asset_path = *taken ? **taken : reach.nothing(seg.asset_path);
  }
  return take_source(req.bgm, reach);
}

// A web input allowed by `reach` replaced by the file it was fetched into.
Outcome<void> fetch_source(std::string& source, video_compose::MediaReach& reach) {
  if (!video_compose::is_web_address(trim_text(source))) return Outcome<void>::ok();
  auto file = reach.fetched(source);
  if (!file) return Outcome<void>::fail(file.error);
  source = *file;
  return Outcome<void>::ok();
}

Outcome<void> fetch_source(std::optional<std::string>& source, video_compose::MediaReach& reach) {
  return source ? fetch_source(*source, reach) : Outcome<void>::ok();
}

// The request's web inputs fetched before ffmpeg runs, once ffmpeg is there: ffmpeg gets no
// address it could look up again.
Outcome<void> fetch_compose_inputs(video_compose::ComposeRequest& req,
                                   video_compose::MediaReach& reach, const CommandContext& ctx) {
  if (!reach.has_web_inputs()) return Outcome<void>::ok();
  video_compose::FfmpegLookup ff = video_compose::locate_ffmpeg(ctx);
  if (!ff.path) return Outcome<void>::fail(ff.error);
  for (auto& shot : req.shots)
    if (auto got = fetch_source(shot.video, reach); !got) return got;
  return fetch_source(req.bgm, reach);
}

Outcome<void> fetch_render_edl_inputs(video_compose::RenderEdlRequest& req,
                                      video_compose::MediaReach& reach) {
  for (auto& seg : req.segments)
    if (auto got = fetch_source(seg.asset_path, reach); !got) return got;
  return fetch_source(req.bgm, reach);
}

CommandResult compose_episode_body(const Args& args, CommandContext& ctx) {
  video_compose::ComposeRequest req = args.record("req", video_compose::read_compose_request);
  video_compose::MediaReach reach(ctx);
  if (auto taken = take_compose_inputs(req, reach); !taken)
    return CommandResult::failure(taken.error);
  if (auto got = fetch_compose_inputs(req, reach, ctx); !got)
    return CommandResult::failure(got.error);
  // Task bodies already run on the blocking pool, so the composition runs right here.
  try {
    auto r = video_compose::compose_episode_task(req, ctx);
    if (!r.value) return CommandResult::failure(reach.shown(r.error));
    r.value->output = reach.shown(r.value->output);
    return CommandResult::success(video_compose::to_json(*r.value));
  } catch (const std::exception& e) {
    return CommandResult::failure(reach.shown(fmt::format("合成任务异常: {}", e.what())));
  }
}

CommandResult render_edl_body(const Args& args, CommandContext& ctx) {
  video_compose::RenderEdlRequest req = args.record("req", video_compose::read_render_edl_request);
  // The output is named after the plan as the page sent it.
  video_compose::EdlOptions options;
  options.output_name = video_compose::edl_output_name(req);
  video_compose::MediaReach reach(ctx);
  if (auto taken = take_render_edl_inputs(req, reach); !taken)
    return CommandResult::failure(taken.error);
  video_compose::FfmpegLookup ff = video_compose::locate_ffmpeg(ctx);
  if (!ff.path) return CommandResult::failure(ff.error);
  if (auto got = fetch_render_edl_inputs(req, reach); !got)
    return CommandResult::failure(got.error);
  try {
    auto r = video_compose::render_edl(req, *ff.path, ctx, options);
    if (!r.value) return CommandResult::failure(reach.shown(r.error));
    r.value->output = reach.shown(r.value->output);
    return CommandResult::success(video_compose::to_json(*r.value));
  } catch (const std::exception& e) {
    return CommandResult::failure(reach.shown(fmt::format("剪辑渲染任务异常: {}", e.what())));
  }
}

}  // namespace

void register_compose_commands(CommandRegistry& r) {
  r.add("compose_episode", RunKind::Task, compose_episode_body);
  r.add("render_edl", RunKind::Task, render_edl_body);
}

}  // namespace quorix
