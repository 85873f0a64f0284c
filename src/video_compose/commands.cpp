// compose_episode and render_edl.
#include "lib/command.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/archive.h"
#include "lib/picked_folders.h"
#include "lib/workspace_files.h"

#include "video_compose/compose.h"
#include "video_compose/edl_render.h"
#include "video_compose/ffmpeg.h"
#include "video_compose/records.h"
#include "video_compose/render_common.h"

namespace quorix {

namespace {

namespace fs = std::filesystem;

// Where the render commands may write (the archive roots, picked folders and the caller's own
// folders) and, with the media cache besides, read; every path resolved, symlinks followed.
class MediaReach {
 public:
  explicit MediaReach(const CommandContext& ctx) : ctx_(ctx) {
    for (const auto& f : remembered_folders(ctx.dirs)) add(write_, f);
    for (const auto& f : ctx.caller_folders) add(write_, f);
    read_ = write_;
    for (const auto& f :
         {ctx.dirs.app_local_data / "media-cache", ctx.dirs.app_data / "media-cache"})
      add(read_, f);
  }

  // Done when `out_dir` may be written to (an empty one is the body's to say), else why not.
  Outcome<void> output_allowed(const std::string& out_dir) const {
    using R = Outcome<void>;
    const std::string t = trim_text(out_dir);
    if (t.empty()) return R::ok();
    const fs::path raw(t);
    auto resolved = raw.is_absolute() ? resolved_path(raw) : std::nullopt;
    if (!resolved) return R::fail(fmt::format("保存位置不是有效的绝对路径：{}", t));
    if (auto why = forbidden_folder_reason(ctx_, *resolved))
      return R::fail(fmt::format("不能保存到这里（{}）：{}", *why, t));
    if (!within(write_, *resolved))
      return R::fail(fmt::format("保存位置不在归档目录或选择的文件夹之内：{}", t));
    return R::ok();
  }

  // Done when the media file `source` may be read, else why not. A web address is read by
  // ffmpeg; a local file must be a regular file inside the reach. A file that is not there is
  // left to the command (a shot without footage becomes a card).
  Outcome<void> source_allowed(const std::optional<std::string>& source) const {
    using R = Outcome<void>;
    if (!source) return R::ok();
    const std::string t = trim_text(*source);
    if (t.empty() || video_compose::is_web_address(t)) return R::ok();
    const fs::path raw(t);
    auto resolved = raw.is_absolute() ? resolved_path(raw) : std::nullopt;
    if (!resolved) return R::fail(fmt::format("素材不是有效的绝对路径：{}", t));
    if (!within(read_, *resolved))
      return R::fail(fmt::format("素材不在归档目录、媒体缓存或选择的文件夹之内：{}", t));
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0 && !S_ISREG(st.st_mode))
      return R::fail(fmt::format("素材不是普通文件：{}", t));
    return R::ok();
  }

 private:
  static void add(std::vector<fs::path>& list, const fs::path& folder) {
    if (auto r = resolved_path(folder)) list.push_back(*r);
  }
  static bool within(const std::vector<fs::path>& list, const fs::path& p) {
    for (const auto& f : list)
      if (path_within(p, f)) return true;
    return false;
  }
  const CommandContext& ctx_;
  std::vector<fs::path> write_, read_;
};

Outcome<void> compose_allowed(const video_compose::ComposeRequest& req, const CommandContext& ctx) {
  const MediaReach reach(ctx);
  if (auto allowed = reach.output_allowed(req.out_dir); !allowed) return allowed;
  for (const auto& shot : req.shots)
    if (auto allowed = reach.source_allowed(shot.video); !allowed) return allowed;
  return reach.source_allowed(req.bgm);
}

Outcome<void> render_edl_allowed(const video_compose::RenderEdlRequest& req,
                                 const CommandContext& ctx) {
  const MediaReach reach(ctx);
  if (auto allowed = reach.output_allowed(req.out_dir); !allowed) return allowed;
  for (const auto& seg : req.segments)
    if (auto allowed = reach.source_allowed(seg.asset_path); !allowed) return allowed;
  return reach.source_allowed(req.bgm);
}

CommandResult compose_episode_body(const Args& args, CommandContext& ctx) {
  video_compose::ComposeRequest req = args.record("req", video_compose::read_compose_request);
  if (auto allowed = compose_allowed(req, ctx); !allowed)
    return CommandResult::failure(allowed.error);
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
  if (auto allowed = render_edl_allowed(req, ctx); !allowed)
    return CommandResult::failure(allowed.error);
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
