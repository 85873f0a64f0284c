#include "shell/window/startup.h"

#include "lib/app_config.h"
#include "lib/log.h"
#include "lib/picked_folders.h"
#include "lib/works.h"
#include "lib/workspace_files.h"
#include "platform/app_dirs.h"
#include "shell/window/clamp.h"
#include "video_compose/render_common.h"

namespace quorix::shell {

namespace {

// The part files of saves that an ended run left beside the works, the settings and the records,
// and in the archive folders (the boards, the case library, the edit projects, the videos).
void remove_stale_part_files_of(const platform::AppDirs& dirs) {
  struct Place {
    const std::filesystem::path& folder;
    int depth;
  };
  std::vector<std::filesystem::path> archives = remembered_folders(dirs);
  std::vector<Place> places = {{dirs.app_data, 1}, {dirs.app_config, 1}, {dirs.app_state, 0}};
  for (const auto& folder : archives) places.push_back({folder, 3});
  for (const auto& place : places)
    if (const auto n = remove_stale_part_files(place.folder, place.depth))
      QLOG_INFO("已清理上次运行留下的 {} 个未写完的临时文件: {}", n, place.folder.string());
}

}  // namespace

Outcome<void> on_setup(const AppContext& app, SetupWindow* win) {
  QLOG_INFO("澜川坊 AI 短剧智能体 v{} 启动", app_version());
  QLOG_INFO("运行平台: {} {} | {} {}", kBuildOsFamily, build_arch(), kShellName, shell_version());
  for (const auto& refused : platform::prepare_app_folders(app.dirs))
    QLOG_WARN("程序的目录不可用: {}", refused);

  if (auto workspace = workspace_dir(app.dirs)) {
    QLOG_INFO("本地工作区已就绪");
  } else {
    QLOG_WARN("工作区目录初始化失败: {}", workspace.error);
  }
  // Work folders of compositions and edit renders that an earlier run left when it was ended.
  for (const auto& folder : remembered_folders(app.dirs))
    if (const auto n = video_compose::remove_stale_temp_dirs(folder))
      QLOG_INFO("已清理上次运行留下的 {} 个临时目录: {}", n, folder.string());
  remove_stale_part_files_of(app.dirs);

  if (!win) return Outcome<void>::fail(std::string(kMissingMainWindowText));
  win->set_title(std::string(kFinalTitle));

  auto monitor = win->current_monitor();
  if (!monitor) return Outcome<void>::ok();
  ClampInput in;
  in.work_width = monitor->work_area.width;
  in.work_height = monitor->work_area.height;
  in.scale = win->scale_factor().value_or(monitor->scale);
  auto inner = win->inner_size().value_or(PhysicalSize{});
  auto outer = win->outer_size().value_or(PhysicalSize{});
  in.inner_width = inner.width;
  in.inner_height = inner.height;
  in.outer_width = outer.width;
  in.outer_height = outer.height;

  ClampDecision d = compute_clamp(in);
  if (!d.clamp) return Outcome<void>::ok();
  win->set_min_size(d.min_width, d.min_height);
  win->set_size(d.width, d.height);
  win->center();
  QLOG_INFO("{}", clamp_log_text(d));
  return Outcome<void>::ok();
}

}  // namespace quorix::shell
